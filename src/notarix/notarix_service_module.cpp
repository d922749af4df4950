/*
 * Fills in the service template for NotarixService: its AppID, an install step that also makes the
 * callers' group, the event-source registry entry, and a message loop on the service thread.
 * RunMessageLoop and RequestStop share m_loopThread and m_stopRequested, so a stop asked for from
 * another thread ends the loop whether it comes before or after the loop starts.
 */
#include "notarix/notarix_service_module.h"

#include "base/exception.h"
#include "base/message_format.h"
#include "platform/accounts.h"

namespace {

const WCHAR kAppId[] = u"{90C44075-CF90-47EC-B242-BEB011481E31}";

}  // namespace

LPCWSTR CNotarixServiceModule::GetAppIdT() { return kAppId; }

bool CNotarixServiceModule::Install() {
  if (!VemtoAtlBasedRPCService::Install()) return false;
  if (vemto_platform::EnsureSystemGroup(kNxCallerGroup)) return true;
  U_LOG(U_LOG_ERROR, u"CNotarixServiceModule::Install",
        formatMessage(u"Could not create the group %1 of the service's callers", CString(kNxCallerGroup)));
  return false;
}

HRESULT CNotarixServiceModule::UpdateRegistryAppId(BOOL bRegister) {
  return UpdateEventSourceRegistry(u"NotarixService", bRegister != FALSE);
}

void CNotarixServiceModule::RunMessageLoop() {
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue exists before it is named
  m_loopThread = GetCurrentThreadId();
  // The flag is checked only after m_loopThread is set. A RequestStop that ran earlier found no
  // thread to post WM_QUIT to, so without this check the loop would wait for good.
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
