// COM start-up and object creation. Initialisation is counted per thread, with the concurrency
// model of the thread's first call; no apartment or message pump is behind it. The layer
// registers one COM class, its JScript engine (platform/activscp.h); CoCreateInstance answers
// REGDB_E_CLASSNOTREG for every other class on an initialised thread (CO_E_NOTINITIALIZED on one
// that is not), so callers take their documented without-the-class path.
#pragma once

#include "platform/errors.h"
#include "platform/types.h"

typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
typedef const GUID& REFGUID;
typedef CLSID* LPCLSID;
typedef WCHAR OLECHAR;
typedef const OLECHAR* LPCOLESTR;

// The base of every COM interface; objects delete themselves on their last Release.
struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};
typedef IUnknown* LPUNKNOWN;

#define COINIT_MULTITHREADED 0x0
#define COINIT_APARTMENTTHREADED 0x2

#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_REMOTE_SERVER 0x10
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

// S_OK for the thread's first initialisation, S_FALSE for each further one (each needs its own
// CoUninitialize); RPC_E_CHANGED_MODE, not counted, when the model differs from the first.
HRESULT CoInitialize(LPVOID pvReserved);  // apartment-threaded
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
// Takes one initialisation of the calling thread back; nothing when it has none.
void CoUninitialize();
// The class of a program identifier: "JScript" is the layer's engine; CO_E_CLASSSTRING for
// every other one (E_INVALIDARG for null arguments).
HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid);
// The engine's interface for its class (E_NOINTERFACE for one it lacks, CLASS_E_NOAGGREGATION
// with an outer object, REGDB_E_CLASSNOTREG without CLSCTX_INPROC_SERVER); *ppv null and
// REGDB_E_CLASSNOTREG for every other class (E_POINTER for a null ppv).
HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);

inline bool IsEqualGUID(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         a.Data4[0] == b.Data4[0] && a.Data4[1] == b.Data4[1] && a.Data4[2] == b.Data4[2] &&
         a.Data4[3] == b.Data4[3] && a.Data4[4] == b.Data4[4] && a.Data4[5] == b.Data4[5] &&
         a.Data4[6] == b.Data4[6] && a.Data4[7] == b.Data4[7];
}

namespace vemto_platform {

// The calling thread's count of initialisations not yet taken back.
ULONG ComInitializeCount();

}  // namespace vemto_platform
