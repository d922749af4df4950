#include "notarix/notarix_service_module.h"

#include "base/exception.h"

namespace {

const WCHAR kAppId[] = u"{90C44075-CF90-47EC-B242-BEB011481E31}";

#define EVENT_SOURCES u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application"
const ATL::RegistryScriptKey kEventSourceKeys[] = {
    {HKEY_LOCAL_MACHINE, u"SYSTEM", true},
    {HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet", true},
    {HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services", true},
    {HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\EventLog", true},
    {HKEY_LOCAL_MACHINE, EVENT_SOURCES, true},
    {HKEY_LOCAL_MACHINE, EVENT_SOURCES u"\\NotarixService", false},
};
const ATL::RegistryScriptValue kEventSourceValues[] = {
    {HKEY_LOCAL_MACHINE, EVENT_SOURCES u"\\NotarixService", u"EventMessageFile", REG_SZ, u"%MODULE%"},
    {HKEY_LOCAL_MACHINE, EVENT_SOURCES u"\\NotarixService", u"TypesSupported", REG_DWORD, u"7"},
};
const ATL::RegistryScript kEventSourceScript = {kEventSourceKeys, sizeof kEventSourceKeys / sizeof kEventSourceKeys[0],
                                                kEventSourceValues,
                                                sizeof kEventSourceValues / sizeof kEventSourceValues[0]};

}  // namespace

LPCWSTR CNotarixServiceModule::GetAppIdT() { return kAppId; }

HRESULT CNotarixServiceModule::UpdateRegistryAppId(BOOL bRegister) {
  return UpdateRegistryFromScript(kEventSourceScript, bRegister != FALSE);
}

void CNotarixServiceModule::RunMessageLoop() {
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue exists before it is named
  m_loopThread = GetCurrentThreadId();
  if (m_stopRequested) return;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void CNotarixServiceModule::RequestStop() {
  m_stopRequested = true;
  const DWORD thread = m_loopThread;
  if (thread) PostThreadMessageW(thread, WM_QUIT, 0, 0);
}
