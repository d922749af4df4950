// Proxy scripts: fetching and running them needs the script engine, which this build does not
// have yet. Both operations fail with a clear log line, so the lookup switches the script modes
// off and goes on to the fixed proxy or a direct connection.
#include "base/message_format.h"
#include "hostevents/event_handler_impl.h"

int UEventHandlerImpl::DownloadAutoconfigScript(LPCWSTR, CString&) {
  U_LOG(U_LOG_WARNING, u"UEventHandlerImpl::DownloadAutoconfigScript",
        u"Proxy auto-configuration scripts are not supported by this build");
  return ERROR_NOT_SUPPORTED;
}

int UEventHandlerImpl::ExecuteAutoconfigScript(LPCWSTR, LPCWSTR, UProxyInfo* answer) {
  if (answer) answer->useProxy = 0;
  U_LOG(U_LOG_WARNING, u"UEventHandlerImpl::ExecuteAutoconfigScript",
        u"Proxy auto-configuration scripts are not supported by this build");
  return ERROR_NOT_SUPPORTED;
}
