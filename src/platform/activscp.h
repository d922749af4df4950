// Active Scripting: the layer's JScript engine (CLSIDFromProgID("JScript"), then
// CoCreateInstance). Each engine runs its scripts in a process of its own, the script host
// program built beside the layer: the script cannot be stopped inside a process, so the layer
// kills it at the deadline. The host is started by absolute path with one socket and no other
// descriptor of the caller, its address space capped, and as the account nobody when the caller
// is root. Calls of a named item's members come back over that socket and run on the thread that
// waits for the script, the thread of the engine's caller.
//
// Values cross as the engine gives them: strings VT_BSTR, integers VT_I4, other numbers VT_R8,
// booleans VT_BOOL, undefined VT_EMPTY, null VT_NULL; in the other direction the integer types,
// VT_R4 and VT_R8 become numbers. A value of another type is refused (DISP_E_BADVARTYPE towards
// the service, a TypeError in the script).
//
// A named item with SCRIPTITEM_GLOBALMEMBERS answers, through its GetIDsOfNames, the names the
// script's text uses that neither the script nor the engine define; its members are methods
// (called with DISPATCH_METHOD). A SCRIPTITEM_ISVISIBLE item is a global object of its name
// whose members are looked up the same way when the script reads them.
#pragma once

#include <cstddef>

#include "platform/dispex.h"
#include "platform/oleauto.h"

typedef enum tagSCRIPTSTATE {
  SCRIPTSTATE_UNINITIALIZED = 0,
  SCRIPTSTATE_STARTED = 1,
  SCRIPTSTATE_CONNECTED = 2,
  SCRIPTSTATE_DISCONNECTED = 3,
  SCRIPTSTATE_CLOSED = 4,
  SCRIPTSTATE_INITIALIZED = 5,
} SCRIPTSTATE;

#define SCRIPTITEM_ISVISIBLE 0x00000002
#define SCRIPTITEM_ISSOURCE 0x00000004
#define SCRIPTITEM_GLOBALMEMBERS 0x00000008
#define SCRIPTITEM_ISPERSISTENT 0x00000040

#define SCRIPTINFO_IUNKNOWN 0x00000001
#define SCRIPTINFO_ITYPEINFO 0x00000002

#define SCRIPTTEXT_ISVISIBLE 0x00000002
#define SCRIPTTEXT_ISEXPRESSION 0x00000020
#define SCRIPTTEXT_ISPERSISTENT 0x00000040

typedef DWORD SCRIPTTHREADID;

extern const IID IID_IActiveScript;
extern const IID IID_IActiveScriptParse32;
extern const IID IID_IActiveScriptSite;
extern const IID IID_IActiveScriptError;
#define IID_IActiveScriptParse IID_IActiveScriptParse32

// An error in a script, handed to the site's OnScriptError.
struct IActiveScriptError : IUnknown {
  // The error's description in bstrDescription (the caller frees the strings), scode the result.
  virtual HRESULT GetExceptionInfo(EXCEPINFO* pexcepinfo) = 0;
  // Line counted from 0 (the starting line given with the text added); the engine knows no
  // column, so the character position is 0.
  virtual HRESULT GetSourcePosition(DWORD* pdwSourceContext, ULONG* pulLineNumber, LONG* plCharacterPosition) = 0;
  virtual HRESULT GetSourceLineText(BSTR* pbstrSourceLine) = 0;

 protected:
  ~IActiveScriptError() = default;
};

struct IActiveScriptSite : IUnknown {
  virtual HRESULT GetLCID(LCID* plcid) = 0;
  virtual HRESULT GetItemInfo(LPCOLESTR pstrName, DWORD dwReturnMask, IUnknown** ppiunkItem, ITypeInfo** ppti) = 0;
  virtual HRESULT GetDocVersionString(BSTR* pbstrVersion) = 0;
  virtual HRESULT OnScriptTerminate(const VARIANT* pvarResult, const EXCEPINFO* pexcepinfo) = 0;
  virtual HRESULT OnStateChange(SCRIPTSTATE ssScriptState) = 0;
  virtual HRESULT OnScriptError(IActiveScriptError* pscripterror) = 0;
  virtual HRESULT OnEnterScript() = 0;
  virtual HRESULT OnLeaveScript() = 0;

 protected:
  ~IActiveScriptSite() = default;
};

struct IActiveScript : IUnknown {
  virtual HRESULT SetScriptSite(IActiveScriptSite* pass) = 0;
  virtual HRESULT GetScriptSite(REFIID riid, void** ppvObject) = 0;
  // STARTED and CONNECTED run the texts parsed so far; CLOSED is Close.
  virtual HRESULT SetScriptState(SCRIPTSTATE ss) = 0;
  virtual HRESULT GetScriptState(SCRIPTSTATE* pssState) = 0;
  // Ends the script process and releases the site and the named items.
  virtual HRESULT Close() = 0;
  virtual HRESULT AddNamedItem(LPCOLESTR pstrName, DWORD dwFlags) = 0;
  // The script's global object (IDispatchEx); pstrItemName must be null.
  virtual HRESULT GetScriptDispatch(LPCOLESTR pstrItemName, IDispatch** ppdisp) = 0;

 protected:
  ~IActiveScript() = default;
};

struct IActiveScriptParse32 : IUnknown {
  virtual HRESULT InitNew() = 0;
  // Runs the text at once when the engine is started, else keeps it for SetScriptState.
  // A script error goes to the site's OnScriptError and answers SCRIPT_E_REPORTED.
  virtual HRESULT ParseScriptText(LPCOLESTR pstrCode, LPCOLESTR pstrItemName, IUnknown* punkContext,
                                  LPCOLESTR pstrDelimiter, DWORD dwSourceContextCookie, ULONG ulStartingLineNumber,
                                  DWORD dwFlags, VARIANT* pvarResult, EXCEPINFO* pexcepinfo) = 0;

 protected:
  ~IActiveScriptParse32() = default;
};
typedef IActiveScriptParse32 IActiveScriptParse;

namespace vemto_platform {

// Limits of every script process started from now on.
struct ScriptLimits {
  // How long the service waits for one answer of the script (time spent in the service's own
  // member calls does not count). At the end the process is killed and reaped, and the pending
  // call answers HRESULT_FROM_WIN32(ERROR_TIMEOUT).
  DWORD deadlineMs = 5000;
  // RLIMIT_AS of the script process.
  size_t addressSpaceBytes = 256u * 1024 * 1024;
};
void SetScriptLimits(const ScriptLimits& limits);
ScriptLimits GetScriptLimits();

}  // namespace vemto_platform
