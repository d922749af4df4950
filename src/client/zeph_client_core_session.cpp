// The session's gateway work on the worker: connect (stored session or a new logon, the tunnel
// manager with the session, the wait for the control channel's first configuration),
// disconnect, logout, and the default Network Access resource on a task thread. Also the
// tunnel manager's start and stop and the control channel's stop, which connect and
// disconnect drive.
#include <algorithm>

#include "base/exception.h"
#include "base/message_format.h"
#include "base/scope_log.h"
#include "client/zeph_client_core_base.h"
#include "gateway/lumbrix.h"
#include "platform/windows.h"
#include "platform/winuser.h"
#include "servicehost/service_module.h"

namespace vemto {
namespace clientAPI {

namespace {

const WCHAR kConnect[] = u"vemto::clientAPI::ZephClientCoreBase::session_t::connectInternal";
const WCHAR kDisconnect[] = u"vemto::clientAPI::ZephClientCoreBase::session_t::disconnectInternal";
const WCHAR kLogout[] = u"vemto::clientAPI::ZephClientCoreBase::session_t::logoutInternal";
const WCHAR kDefaultResource[] = u"vemto::clientAPI::ZephClientCoreBase::session_t::getDefaultNAResourceIdInternal";
const WCHAR kProcessEvents[] = u"vemto::clientAPI::ZephClientCoreBase::processEvents";

[[noreturn]] void Throw(int code, LPCWSTR function, int line, const CString& text) {
  throw UException(code, UCutSourcePath(__FILE__), function, static_cast<unsigned>(line), u"EXCEPTION - %s",
                   static_cast<LPCWSTR>(text));
}

// Plain HTTP only for an http gateway; every other scheme goes over TLS.
DWORD RequestFlags(const vemto::Uri& server) { return server.service == 1 ? DWORD{REQUEST_PLAIN_HTTP} : DWORD{0}; }

CString PortText(USHORT port) {
  CString text;
  text.Format(u"%u", static_cast<unsigned>(port));
  return text;
}

// One line on standard output and in the log whatever its level.
void Report(const CString& text) { PrintAndLog(__FILE__, __LINE__, u"", text); }

}  // namespace

// ---- connect ------------------------------------------------------------------------------------

void ZephClientCoreBase::session_t::connectInternal(std::atomic<bool>& cancel) {
  U_SCOPE_LOG(U_LOG_INFO, kConnect);
  const state::value now = m_state.load();
  if (now == state::connected) {
    U_LOG(U_LOG_WARNING, kConnect, u"Already connected");
    return;
  }
  if (now != state::disconnected && now != state::logged_out) {
    U_LOG(U_LOG_ERROR, kConnect, u"wrong state");
    return;
  }
  ZephClientCoreBase& core = *m_core;
  core.clearStopForConnect();
  core.m_primaryAddressChanged.store(false);

  client_params_t params = core.getParams();
  U_LOG(U_LOG_INFO, kConnect,
        formatMessage(u"establishing connection with server([%1]:%2", params.server.host, PortText(params.server.port)));
  setState(state::connecting, 0);

  const DWORD flags = RequestFlags(params.server);
  if (pingServer(params.server.host, params.server.port, flags) != 0)
    Throw(100, kConnect, __LINE__, u"server is not available");

  if (params.sessionId.GetLength() != 0) {
    Report(u"existing session id found, verify it");
    UPropertyList favourites;
    if (ULumbrix::GetSessionFavList(params.server.host, params.server.port, params.sessionId, favourites, flags) != 0) {
      Report(u"the exisitng session id is NOT valid");
      ClearString(params.sessionId);
      core.updateParams([](client_params_t& p) { ClearString(p.sessionId); });
    } else {
      Report(u"the exisitng session id is valid");
    }
  }

  if (params.sessionId.GetLength() == 0) logOn(params, flags);

  U_LOG(U_LOG_INFO, kConnect, u"starting Tunnel Server");
  core.startTunnelManager();
  U_LOG(U_LOG_INFO, kConnect, u"waiting for control channel connection");
  waitForControlChannel(cancel);
  setState(state::connected, 0);
}

void ZephClientCoreBase::session_t::logOn(client_params_t& params, DWORD flags) {
  ZephClientCoreBase& core = *m_core;
  Report(u"creating a new session");
  CString serverText = params.server.host;
  serverText += u"/";
  serverText += params.server.path;
  ULumbrix lumbrix(serverText, params.server.port, flags);
  CString session;
  if (lumbrix.DoLumbrixLogin(session) != 0) Throw(-1, kConnect, __LINE__, u"Authentication failed");
  core.updateParams([&session](client_params_t& p) { p.sessionId = session; });
  params.sessionId = session;
  ClearString(session);

  // The address the configured gateway resolves to now, so that a reconnect can tell when the
  // machine reaches it elsewhere.
  CString address;
  const int resolved = uEventHandlerResolveHostName(UGetDefaultEventHandler(), core.m_primaryServer.host, 0, &address);
  if (resolved != 0) {
    CString text;
    text.Format(u"Failed to resolve primary host %s. Error: 0x%llx", static_cast<LPCWSTR>(core.m_primaryServer.host),
                static_cast<unsigned long long>(static_cast<LONGLONG>(resolved)));
    Throw(-1, kConnect, __LINE__, text);
  }
  core.m_primaryServerAddress = address;

  // The gateway the logon ended at (it follows redirects to other gateways) serves the session.
  const CString finalServer = lumbrix.m_strServer;
  CString host = finalServer;
  const int slash = finalServer.Find(u'/');
  if (slash >= 0) host = finalServer.Left(slash);
  host.TrimLeft();
  host.TrimRight();
  if (finalServer.GetLength() == 0 || host.GetLength() == 0) {
    CString text;
    text.Format(u"Failed to handle redirect url (if any). Server: %s, Port %u", static_cast<LPCWSTR>(finalServer),
                static_cast<unsigned>(lumbrix.m_nPort));
    Throw(-1, kConnect, __LINE__, text);
  }
  const USHORT port = lumbrix.m_nPort;
  const int scheme = lumbrix.m_nScheme;
  core.updateParams([&](client_params_t& p) {
    p.server.host = host;
    p.server.port = port;
    p.server.service = scheme;
  });
  params.server.host = host;
  params.server.port = port;
  params.server.service = scheme;
}

// Waits for the first configuration, dispatching the worker's window messages meanwhile. A
// control channel that never delivers one (the tunnel manager only logs a failed start) would
// otherwise hold the worker for good, so the wait is bounded.
void ZephClientCoreBase::session_t::waitForControlChannel(std::atomic<bool>& cancel) {
  ZephClientCoreBase& core = *m_core;
  const ULONGLONG limit = core.m_timings.ctrlChannelConfigWaitMs;
  const ULONGLONG start = GetTickCount64();
  HANDLE ready = core.m_ctrlChannelReadyEvent.getHandle();
  while (!core.m_ctrlChannelReady.load()) {
    if (core.m_stop.load()) {
      U_LOG(U_LOG_INFO, kProcessEvents, u"request to stop detected");
      Throw(kResultCancelled, kConnect, __LINE__, u"cancelled");
    }
    core.dispatchWindowMessages();
    if (cancel.load()) Throw(kResultCancelled, kConnect, __LINE__, u"cancelled");
    const ULONGLONG waited = GetTickCount64() - start;
    if (waited >= limit) Throw(kResultFailed, kConnect, __LINE__, u"control channel configuration not received");
    // Cancellation sets no event: it is looked at again after each poll step.
    const DWORD step = static_cast<DWORD>(std::min<ULONGLONG>(limit - waited, core.m_timings.statePollMs));
    if (MsgWaitForMultipleObjects(1, &ready, FALSE, step, QS_ALLINPUT) == WAIT_FAILED) Sleep(step);
  }
}

// ---- disconnect and logout ----------------------------------------------------------------------

void ZephClientCoreBase::session_t::disconnectInternal(std::atomic<bool>&) {
  U_SCOPE_LOG(U_LOG_INFO, kDisconnect);
  const state::value now = m_state.load();
  if (now == state::disconnected || now == state::logged_out) {
    U_LOG(U_LOG_WARNING, kDisconnect, u"Already disconnected");
    return;
  }
  if (now != state::connected) {
    U_LOG(U_LOG_ERROR, kDisconnect, formatMessage(u"%1, %2", u"wrong state", state::valueToString(now)));
    return;
  }
  setState(state::disconnecting, 0);
  m_core->disconnectResources(m_cancel);
  U_LOG(U_LOG_INFO, kDisconnect, u"stop Tunnel Manager");
  m_core->stopTunnelManager();
  U_LOG(U_LOG_INFO, kDisconnect, u"stop Control Channel");
  m_core->stopQELD();
  m_core->restorePrimaryServer();
  setState(state::disconnected, 0);
}

void ZephClientCoreBase::session_t::logoutInternal(std::atomic<bool>&) {
  U_SCOPE_LOG(U_LOG_INFO, kLogout);
  const state::value now = m_state.load();
  if (now != state::disconnected) {
    U_LOG(U_LOG_ERROR, kLogout, formatMessage(u"%1, %2", u"wrong state", state::valueToString(now)));
    return;
  }
  setState(state::logging_out, 0);
  U_LOG(U_LOG_INFO, kLogout, u"logging out form VPN server");
  const client_params_t params = m_core->getParams();
  if (params.sessionId.GetLength() != 0) {
    if (params.server.service == 1 || params.server.service == 2) {
      U_LOG(U_LOG_INFO, kLogout,
            formatMessage(u"logging out from server([%1]:%2", params.server.host, PortText(params.server.port)));
      try {
        if (ULumbrix::LogoutSession(params.server.host, params.sessionId, params.server.port,
                                    RequestFlags(params.server), 0) != 0)
          U_LOG(U_LOG_ERROR, kLogout, u"logout failed");
      }
      U_CATCH_FORCED_UNWIND
      catch (const UBreakException&) {
      }
      catch (const UException&) {
        ULogCaught(__FILE__, __LINE__, kLogout, kLogout);
      }
      catch (const std::exception& e) {
        ULogCaughtStandard(__FILE__, __LINE__, kLogout, e.what());
      }
      catch (...) {
        ULogCaught(__FILE__, __LINE__, kLogout, kLogout);
      }
    }
  } else {
    U_LOG(U_LOG_WARNING, kLogout, u"no active session found");
  }
  m_core->updateParams([](client_params_t& p) { ClearString(p.sessionId); });
  setState(state::logged_out, 0);
}

// ---- the default Network Access resource ----------------------------------------------------------

CString ZephClientCoreBase::session_t::getDefaultNAResourceIdInternal(std::atomic<bool>&) {
  U_SCOPE_LOG(U_LOG_INFO, kDefaultResource);
  const client_params_t params = m_core->getParams();
  ULumbrix lumbrix(params.server.host, params.server.port, RequestFlags(params.server));
  lumbrix.m_strSessionId = params.sessionId;
  U_LOG(U_LOG_INFO, kDefaultResource, u"get a list of NA resources");
  UPropertyList favourites;
  const int result = lumbrix.GetLumbrixFavList(favourites);
  if (result != 0)
    throw UException(result, UCutSourcePath(__FILE__), kDefaultResource, __LINE__, u"EXCEPTION - %s",
                     u"GetLumbrixFavList() failed");
  // A missing count, one that is no number and 0 all mean the same: nothing to connect.
  if (favourites.getProperty(u"favCount", 0) == 0) Throw(-1, kDefaultResource, __LINE__, u"no VPN resources found");
  U_LOG(U_LOG_INFO, kDefaultResource, favourites.toString(u'\n', u'='));
  return favourites.getProperty(u"favParams0", u"");
}

// ---- tunnel manager and control channel --------------------------------------------------------

void ZephClientCoreBase::startTunnelManager() {
  static const WCHAR kName[] = u"vemto::clientAPI::ZephClientCoreBase::startTunnelManager";
  U_SCOPE_LOG(U_LOG_INFO, kName);
  // A manager held from an earlier connect keeps its command port and its tunnels: it stops
  // before the new one binds.
  if (getTunnelManager()) stopTunnelManager();
  UAutoRefPtr<UTunnelManager> manager(check_new(new (std::nothrow) UTunnelManager()));
  {
    std::lock_guard<std::mutex> guard(m_tunnelManagerLock);
    m_tunnelManager = manager;
  }
  manager->setEventHandler(UGetDefaultEventHandler());
  const client_params_t params = getParams();
  manager->m_strClientUUID = params.clientUUID;
  manager->m_strCommandAddress = params.tunnelManagerHost;
  manager->m_nCommandPort = params.tunnelManagerPort;
  if (manager->startListener() != 0) {
    CString text;
    text.Format(u"Failed to start Tunnel Manager listner at address:[%s] port:%d",
                static_cast<LPCWSTR>(manager->m_strCommandAddress), static_cast<int>(manager->m_nCommandPort));
    Throw(-1, kName, __LINE__, text);
  }
  U_LOG(U_LOG_INFO, kName,
        formatMessage(u"Listening for incoming control connections ([%1]:%2)", manager->m_strCommandAddress,
                      PortText(manager->m_nCommandPort)));
  sendSessionCommand(params.server.host, params.server.port, params.sessionId);
}

void ZephClientCoreBase::stopTunnelManager() {
  U_SCOPE_LOG(U_LOG_INFO, u"vemto::clientAPI::ZephClientCoreBase::stopTunnelManager");
  PortRedirectorDisable();
  UAutoRefPtr<UTunnelManager> manager;
  {
    std::lock_guard<std::mutex> guard(m_tunnelManagerLock);
    manager = std::move(m_tunnelManager);
  }
  if (manager) {
    manager->closeTunnels(255);
    manager->stopListener();
  }
}

void ZephClientCoreBase::stopQELD() {
  U_SCOPE_LOG(U_LOG_INFO, u"vemto::clientAPI::ZephClientCoreBase::stopQELD");
  UAutoRefPtr<ULithweaveClient::CtrlChannelClient> client;
  UAutoRefPtr<UChannelChain> transport;
  exchangeCtrlChannel(client, transport);
  // Closed without the lock: the channel's thread may be raising an event that reads it.
  if (client) client->close(10000);
  client.reset();
  transport.reset();
}

}  // namespace clientAPI
}  // namespace vemto
