// COM initialisation counts (platform/objbase.h; the classes are made in script/) and the
// identifiers of urlmon.h.
#include "platform/objbase.h"
#include "platform/urlmon.h"

namespace {

// Per-thread record of how many CoInitializeEx calls succeeded and have not yet been undone; model
// is meaningful only while count is above zero.
struct ComThreadState {
  ULONG count = 0;
  DWORD model = 0;  // of the first initialisation, while count > 0
};

ComThreadState& threadState() {
  // thread_local gives each thread its own count and model, so one thread's initialisation never
  // affects another's.
  thread_local ComThreadState state;
  return state;
}

}  // namespace

const CLSID CLSID_InternetSecurityManager = {0x7B8A2D94, 0x0AC9, 0x11D1, {0x89, 0x6C, 0x00, 0xC0, 0x4F, 0xB6, 0xBF, 0xC4}};
const IID IID_IInternetSecurityManager = {0x79EAC9EE, 0xBAF9, 0x11CE, {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};

HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

HRESULT CoInitializeEx(LPVOID, DWORD dwCoInit) {
  ComThreadState& state = threadState();
  // Only the COINIT_APARTMENTTHREADED bit decides the model; any other flags in dwCoInit are
  // ignored.
  const DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
  // A refused call leaves the count unchanged.
  if (state.count > 0 && state.model != model) return RPC_E_CHANGED_MODE;
  if (state.count++ == 0) {
    state.model = model;
    return S_OK;
  }
  return S_FALSE;
}

void CoUninitialize() {
  ComThreadState& state = threadState();
  if (state.count > 0) --state.count;
}

ULONG vemto_platform::ComInitializeCount() { return threadState().count; }
