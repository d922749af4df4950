// Switching the host's port redirector on and off for a resource. The host is asked without the
// manager lock; only the reading of the resolver's entry counts takes it.
#include "base/exception.h"
#include "base/message_format.h"
#include "base/restart_flag.h"
#include "base/sync.h"
#include "channel/event_handler.h"
#include "tunnelmgr/tunnel_manager.h"
#include "tunnelmgr/tunnel_settings_resolver.h"

void UTunnelManager::enablePortRedirector(const CString& resourceId) {
  static const WCHAR kName[] = u"UTunnelManager::enablePortRedirector";
  {
    UAutoSync guard(m_lock.getCriticalSection(), INFINITE);
    m_strResourceId = resourceId;
  }
  updateSettings();
  if (getConfGeneration() == 0) U_THROW(kName, u"%s", u"configuration has not been received yet");
  size_t entries = 0;
  {
    UAutoSync guard(m_lock.getCriticalSection(), INFINITE);
    UTunnelSettingsResolver& resolver = getSettingsResolver();
    entries = resolver.tcpEntries().size() + resolver.tcp6Entries().size() + resolver.dnsEntries().size();
  }
  if (entries == 0) {
    U_LOG(U_LOG_WARNING, kName, u"no route configuration");
    return;
  }
  const int result = uEventHandlerStartPortRedirector(m_pEventHandler, 1);
  if (result != 0)
    U_THROW(kName, u"uEventHandlerPortRedirectorEnable() failed, %lu",
            static_cast<unsigned long>(static_cast<DWORD>(result)));
}

void UTunnelManager::disablePortRedirector(const CString& resourceId) {
  static const WCHAR kName[] = u"UTunnelManager::disablePortRedirector";
  (void)resourceId;  // the stop reads every setting again, for whatever resource comes next
  {
    UAutoSync guard(m_lock.getCriticalSection(), INFINITE);
    m_strResourceId.Empty();
  }
  updateSettings();
  const int result = uEventHandlerStartPortRedirector(m_pEventHandler, 0);
  if (result != 0) {
    U_LOG(U_LOG_DEBUG, kName,
          u"uEventHandlerPortRedirectorStateSet failed, enabling bCanRestartSNService flag to restart the SN Service ");
    bCanRestartSNService = true;
    U_THROW(kName, u"uEventHandlerPortRedirectorEnable() failed, %lu",
            static_cast<unsigned long>(static_cast<DWORD>(result)));
  }
  U_LOG(U_LOG_DEBUG, kName, u"uEventHandlerPortRedirectorStateSet successful ");
  closeTunnels(0);
}
