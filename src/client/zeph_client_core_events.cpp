// The client core's answers to the tunnel stack's host events: the control channel's start,
// close and configuration, the per-resource tunnel and codec settings read from that
// configuration, host resolution over the gateway, the port redirector's switch, the exit
// command, credentials and client certificates from the configured store.
//
// Every override may run on any thread. The control channel is reached only through counted
// references to it and to its chain, taken together under the base's lock; the session is
// changed only by messages to the worker.
#include <mutex>
#include <new>

#include "base/exception.h"
#include "base/lock_callback.h"
#include "base/message_format.h"
#include "base/restart_flag.h"
#include "client/zeph_client_core.h"
#include "lithweave/xer_encoder.h"
#include "servicehost/service_module.h"
#include "tunnelmgr/compression_string.h"

namespace vemto {
namespace clientAPI {

namespace {

using ULithweaveClient::CtrlChannelClient;

// The tunnel manager reads "show_remote_address" from it; the same text for every request.
const WCHAR kTunnelSettings[] =
    u"<?xml version=\"1.0\"?> <result><code>0</code><show_remote_address>1</show_remote_address></result>";

// Offered as the control channel's CompressionString in mEventHandlerLithweaveStart: one
// comma-separated list, in this order, for every start.
const WCHAR kChannelCompression[] = u"NegotiateNULLCompression,NegotiateLZOCompression,NegotiateBZIP2Compression";
// The connect wait bounds client->connect in mEventHandlerLithweaveStart; the close wait below
// bounds retireCtrlChannel's close of a replaced client.
const DWORD kCtrlChannelConnectTimeoutMs = 30000;
const DWORD kCtrlChannelCloseTimeoutMs = 10000;

// The result code of a remote resolution nobody answered (WSAHOST_NOT_FOUND).
const int kHostNotFound = 11001;

// Adds this file's name to PrintAndLog; callers pass __LINE__ and their own function name, so the
// record points at the caller rather than here.
void printAndLog(int line, LPCWSTR function, const CString& text) { PrintAndLog(__FILE__, line, function, text); }

// One message's XER text as a level-48 record of its own.
void logXer(int line, LPCWSTR function, UDataBase* message) {
  // A null message is skipped, as is the XER encoding itself while info logging is off, so a
  // missing FEC or route message logs nothing.
  if (!message || !ULogEnabled(U_LOG_INFO)) return;
  UDataXEREncoder xer;
  message->acceptVisitor(&xer);
  ULogWrite(U_LOG_INFO, __FILE__, line, function, formatMessage(u"\n%1", xer.getText()));
}

// The resolver's answer for one record type, into reply; the code it reports.
int resolveOverChannel(CtrlChannelClient* client, const CString& host, DWORD recordType, UDNSReplyMsg& reply) {
  // Seeded with the not-found code, so if resolveDNSName leaves the out value alone the caller
  // reads not found rather than an undefined number.
  DWORD code = static_cast<DWORD>(kHostNotFound);
  ULithweaveClient::resolveDNSName(client, host, recordType, reply, code);
  return static_cast<int>(code);
}

}  // namespace

// Both references are copied under the lock, so the caller keeps a client and its chain alive
// together after the lock is released, even if a start event exchanges them meanwhile.
ZephClientCore::CtrlChannelRef ZephClientCore::takeCtrlChannel() const {
  std::lock_guard<std::mutex> guard(m_ctrlChannelLock);
  return CtrlChannelRef{m_ctrlChannelTransport, m_LithweaveCtrlClient};
}

// The counter stays above zero only while close runs, which is when CTRL_CLOSE_REQUESTED in
// mEventHandlerLithweaveCtrlChannelOnClose must not post a reconnect. As a count, overlapping
// replacements each keep it raised until the last one ends.
void ZephClientCore::retireCtrlChannel(const UAutoRefPtr<CtrlChannelClient>& client) {
  m_replacingCtrlChannel.fetch_add(1);
  client->close(kCtrlChannelCloseTimeoutMs);
  m_replacingCtrlChannel.fetch_sub(1);
  // Whoever still holds the old client finds it without a transport rather than with one
  // that is about to go.
  client->setTransport(nullptr);
}

// ---- the exit command and the events nobody else takes ---------------------------------------

int ZephClientCore::mEventHandlerUnknownEvent(UEventType type, DWORD number, void* pContext1, void* pContext2,
                                              LPCWSTR szDescr) {
  // Open-connection events are answered not handled, leaving them to other handlers; the exit
  // command sets m_stop and is handled here; every other type goes to the base handler.
  if (type == EVENT_TYPE_IS_OPEN_CONNECTION) return U_EVENT_NOT_HANDLED;
  if (type == EVENT_TYPE_EXIT_CMD) {
    U_LOG(U_LOG_INFO, u"vemto::clientAPI::ZephClientCore::mEventHandlerUnknownEvent", u"EXIT_CMD - closing app");
    m_stop.exchange(true);
    return U_EVENT_HANDLED;
  }
  return UEventHandlerImplBase::mEventHandlerUnknownEvent(type, number, pContext1, pContext2, szDescr);
}

// ---- the control channel ---------------------------------------------------------------------

int ZephClientCore::mEventHandlerLithweaveStart(const CString& host, USHORT port, const CString& session,
                                                DWORD flags) {
  static const WCHAR kName[] = u"vemto::clientAPI::ZephClientCore::mEventHandlerLithweaveStart";
  // Only the tail of the session id reaches the log.
  U_LOG(U_LOG_INFO, kName,
        formatMessage(u"host=%1, port=%2, session=%3, flags=%4", host, static_cast<unsigned>(port), session.Right(8),
                      static_cast<unsigned>(flags)));
  printAndLog(__LINE__, kName, u"establishing control channel connection");

  // A copy of the parameters; the remote host and client UUID below are read from it.
  const client_params_t params = getParams();
  // Allocation failure yields null rather than std::bad_alloc, and is turned into a thrown
  // UException with the function's name.
  UAutoRefPtr<UChannelChain> transport(new (std::nothrow) UChannelChain());
  if (!transport) U_THROW(kName, u"EXCEPTION - %s", u"new UChannelChain() failed");
  UPropertyList properties;
  properties.setProperty(u"SessionID", session);
  properties.setProperty(u"TunnelTypeInt", u"1");
  properties.setProperty(u"TunnelHost", host);
  properties.setProperty(u"TunnelPort", static_cast<DWORD>(port));
  properties.setProperty(u"RemoteHost", params.ctrlChannelRemoteHost);
  properties.setProperty(u"RemotePort", u"3701");
  properties.setProperty(u"TwyneTunnelType", u"4");
  properties.setProperty(u"TwyneUUID", params.clientUUID);
  properties.setProperty(u"CompressionString", kChannelCompression);
  // The chain is built from the event's flags and the property list above; the client then talks
  // through the chain's top channel.
  transport->BuildChannels(flags, properties);

  UAutoRefPtr<CtrlChannelClient> client(check_new(new (std::nothrow) CtrlChannelClient()));
  client->setTransport(transport->top());
  client->setEventHandler(UGetDefaultEventHandler());

  // The new pair goes in before the connect, so that the configuration the channel delivers
  // while connect waits finds its client. A client still held from before runs on its own
  // chain: it is closed before that chain goes, and its close is not taken for the new
  // channel's (no reconnect is asked for a channel replaced on purpose).
  UAutoRefPtr<CtrlChannelClient> previousClient = client;
  UAutoRefPtr<UChannelChain> previousTransport = transport;
  // These copies are what the exchange swaps: afterwards they hold the pair the base had before,
  // which is null on the first start, so only a real predecessor is retired.
  exchangeCtrlChannel(previousClient, previousTransport);
  // The old client is closed while previousTransport still holds its chain; resetting the chain
  // first could drop it under a client that is still closing.
  if (previousClient) retireCtrlChannel(previousClient);
  previousClient.reset();
  previousTransport.reset();

  // Blocks up to the connect wait. On a nonzero result the code is logged and thrown, but the new
  // pair stays installed in the base, since nothing here exchanges it back.
  const int result = client->connect(kCtrlChannelConnectTimeoutMs);
  if (result != 0) {
    CString line;
    line.Format(u"error: failed to open control channel to the server error=%d\n", result);
    printAndLog(__LINE__, kName, line);
    CString code;
    code.Format(u"%d", result);
    U_THROW(kName, u"EXCEPTION - %s, %s", u"m_LithweaveCtrlClient->connect() failed", static_cast<LPCWSTR>(code));
  }
  U_LOG(U_LOG_INFO, kName, u"exit");
  printAndLog(__LINE__, kName, u"control channel established");
  return U_EVENT_HANDLED;
}

// Nothing is done on stop; closing the channel and any reconnect are left to the close event
// below.
int ZephClientCore::mEventHandlerLithweaveStop() { return U_EVENT_HANDLED; }

// Each reason is answered only by posting messages to the worker; the session itself is never
// changed on this thread.
int ZephClientCore::mEventHandlerLithweaveCtrlChannelOnClose(DWORD reason) {
  static const WCHAR kName[] = u"vemto::clientAPI::ZephClientCore::mEventHandlerLithweaveCtrlChannelOnClose";
  U_LOG(U_LOG_INFO, kName, formatMessage(u"reason", static_cast<unsigned>(reason)));
  switch (reason) {
    // An invalid session posts the invalid notice first and the logout after it, so the worker
    // sees them in that order.
    case ULithweaveClient::CTRL_CLOSE_SESSION_INVALID: {
      printAndLog(__LINE__, kName, u"session is not valid - server disconnected");
      msg_session_invalid_t invalid;
      postMessage(invalid);
      msg_logout_t logout;
      postMessage(logout);
      break;
    }
    case ULithweaveClient::CTRL_CLOSE_BY_SERVER: {
      printAndLog(__LINE__, kName, u"server closed control channel connection");
      msg_ctrl_channel_reconnect_t reconnect;
      postMessage(reconnect);
      break;
    }
    case ULithweaveClient::CTRL_CLOSE_REQUESTED: {
      printAndLog(__LINE__, kName, u"client closed control channel connection");
      // The channel the start event replaced ends while the new one is already in place.
      if (m_replacingCtrlChannel.load() > 0) break;
      msg_ctrl_channel_reconnect_t reconnect;
      postMessage(reconnect);
      break;
    }
    // Any unlisted reason asks for a reconnect as well, and this is the only branch that sets
    // bCanRestartSNService.
    default: {
      CString line;
      line.Format(u"Control channel closed with error: %u", static_cast<unsigned>(reason));
      printAndLog(__LINE__, kName, line);
      msg_ctrl_channel_reconnect_t reconnect;
      postMessage(reconnect);
      bCanRestartSNService = true;
      break;
    }
  }
  return U_EVENT_HANDLED;
}

// Marks the configuration as received, logs it when info logging is on, and only then sets the
// channel ready, which mEventHandlerLithweaveConfGenerationGet reports as generation 1.
int ZephClientCore::mEventHandlerLithweaveCtrlChannelOnNewConfiguration() {
  static const WCHAR kName[] =
      u"vemto::clientAPI::ZephClientCore::mEventHandlerLithweaveCtrlChannelOnNewConfiguration";
  U_LOG(U_LOG_INFO, kName, u"EVENT_TYPE_LITHWEAVE_CTRL_CHANNEL_NEW_CONFIG event");
  const CtrlChannelRef channel = takeCtrlChannel();
  CtrlChannelClient* client = channel.client.get();
  // Without a client nothing is marked, so m_bConfigurationReceived and readiness stay as they
  // were.
  if (!client) return U_EVENT_HANDLED;
  m_bConfigurationReceived = true;
  if (ULogEnabled(U_LOG_INFO)) {
    // Indexes from 0 upward until the client returns null; every network access message present is
    // logged, and the application access loop below ends the same way.
    for (int i = 0;; ++i) {
      UAutoRefPtr<UNetworkAccessMsg> message = client->makeNetworkAccessMsgAt(i);
      if (!message) break;
      logXer(__LINE__, kName, message.get());
    }
    for (int i = 0;; ++i) {
      UAutoRefPtr<UApplicationAccessMsg> message = client->makeApplicationAccessMsgAt(i);
      if (!message) break;
      logXer(__LINE__, kName, message.get());
    }
    UAutoRefPtr<UFecTunnelMsg> fec = client->makeFecTunnelMsg();
    logXer(__LINE__, kName, fec.get());
    UAutoRefPtr<URouteInfoMsg> routes = client->makeRouteInfoMsg();
    logXer(__LINE__, kName, routes.get());
  }
  setCtrlChannelReady();
  return U_EVENT_HANDLED;
}

int ZephClientCore::mEventHandlerLithweaveConfGenerationGet(int* generation) {
  *generation = isCtrlChannelReady() ? 1 : 0;
  return U_EVENT_HANDLED;
}

// ---- settings read from the configuration ----------------------------------------------------

int ZephClientCore::mEventHandlerTunnelSettingsGet(CString* settings) {
  *settings = kTunnelSettings;
  return U_EVENT_HANDLED;
}

int ZephClientCore::mEventHandlerNAResourceConfigGet(const CString& resourceId, void* settings, void* second) {
  // Both void pointers are taken as property lists; a caller must pass UPropertyList objects for
  // both, or the casts misread memory.
  UPropertyList& layer4 = *static_cast<UPropertyList*>(settings);
  UPropertyList& dns = *static_cast<UPropertyList*>(second);
  // The DNS list is the caller's to empty.
  layer4.deleteAll();
  const CtrlChannelRef channel = takeCtrlChannel();
  CtrlChannelClient* client = channel.client.get();
  if (!client) return U_EVENT_HANDLED;
  UAutoRefPtr<UNetworkAccessMsg> access = client->makeNetworkAccessMsg(resourceId);
  // Each split-tunnel scope maps its TCP and DNS include filters to the scope's codec string; a
  // scope with an empty filter adds nothing to that list.
  for (int i = 0; i < access->tunnels.getElementCount(); ++i) {
    const auto* scope = static_cast<const USplitTunnelScope*>(access->tunnels.getElementAt(i));
    const CString codecs = makeCompressionString(scope->codecs);
    const CString& tcpFilter = scope->tcpSplitIncludeFilter.m_value;
    const CString& dnsFilter = scope->dnsSplitIncludeFilter.m_value;
    if (tcpFilter.GetLength() != 0) layer4.setProperty(tcpFilter, codecs);
    if (dnsFilter.GetLength() != 0) dns.setProperty(dnsFilter, codecs);
  }
  return U_EVENT_HANDLED;
}

int ZephClientCore::mEventHandlerAppResourceConfigGet(const CString& resourceId, UPropertyList* settings) {
  static const WCHAR kName[] = u"vemto::clientAPI::ZephClientCore::mEventHandlerAppResourceConfigGet";
  // Stays handled unless an exception below changes it.
  int answer = U_EVENT_HANDLED;
  try {
    // Cleared first, so no earlier contents mix in; a throw partway through the loop leaves the
    // entries set up to that tunnel.
    settings->deleteAll();
    const CtrlChannelRef channel = takeCtrlChannel();
  CtrlChannelClient* client = channel.client.get();
    if (!client) U_THROW(kName, u"EXCEPTION - %s", u"m_pLithweaveCtrlClient is NULL");
    // Requires that the new-configuration event has run for some channel; before that the call
    // fails rather than reading an empty configuration.
    if (!m_bConfigurationReceived.load()) U_THROW(kName, u"EXCEPTION - %s", u"no configuration");
    UAutoRefPtr<UApplicationAccessMsg> access = client->makeApplicationAccessMsg(resourceId);
    if (!access)
      U_THROW(kName, u"EXCEPTION - %s, %s", u"requested resource was not found", static_cast<LPCWSTR>(resourceId));
    settings->setProperty(u"resource_id", access->id.m_value);
    // Keys carry the tunnel's index: tunnel 0 yields remote_host0, remote_port0, compression0,
    // protocol0; tunnel 1 yields the same names ending in 1.
    const int count = access->tunnels.getElementCount();
    settings->setProperty(u"tunnel_count", count);
    CString key;
    for (int i = 0; i < count; ++i) {
      const auto* tunnel = static_cast<const UApplicationAccessTunnel*>(access->tunnels.getElementAt(i));
      // The single address wins; otherwise the first entry of the address list is used, and with
      // neither the address stays empty.
      CString address;
      if (tunnel->address)
        address = tunnel->address->m_value;
      else if (tunnel->addresses && tunnel->addresses->getElementCount() > 0)
        address = static_cast<const UDataIPAddress*>(tunnel->addresses->getElementAt(0))->m_value;
      CString host;
      if (tunnel->host) host = tunnel->host->m_value;
      if (host.GetLength() == 0) host = address;
      if (host.GetLength() == 0)
        U_THROW(kName, u"EXCEPTION - %s, %s", u"invalid configuration with empty host and address values",
                static_cast<LPCWSTR>(resourceId));
      key.Format(u"remote_host%d", i);
      settings->setProperty(key, host);
      // remote_host_ip is written only when an address is known, so its absence means the host was
      // given by name alone.
      if (address.GetLength() != 0) {
        key.Format(u"remote_host_ip%d", i);
        settings->setProperty(key, address);
      }
      key.Format(u"remote_port%d", i);
      settings->setProperty(key, tunnel->port.m_value);
      key.Format(u"compression%d", i);
      settings->setProperty(key, makeCompressionString(tunnel->codecs));
      // Only a Windows application has a path and parameters to start.
      if (tunnel->osType && tunnel->osType->getValue() == UDataEnumOSType::os_windows) {
        if (tunnel->path) {
          key.Format(u"app_path%d", i);
          settings->setProperty(key, tunnel->path->m_value);
        }
        if (tunnel->param) {
          key.Format(u"app_param%d", i);
          settings->setProperty(key, tunnel->param->m_value);
        }
      }
      key.Format(u"protocol%d", i);
      settings->setProperty(key, tunnel->protocol.getValue());
    }
  } catch (const UBreakException&) {
    answer = -1;
  } catch (const UException& e) {
    ULogCaught(__FILE__, __LINE__, u"vemto::clientAPI::ZephClientCore::mEventHandlerAppResourceConfigGet - EXCEPTION",
               e.getMessage());
    answer = e.getErrorCode() == 0 ? U_EVENT_HANDLED : -1;
  } catch (const std::exception& e) {
    ULogCaughtStandard(__FILE__, __LINE__,
                       u"vemto::clientAPI::ZephClientCore::mEventHandlerAppResourceConfigGet - EXCEPTION", e.what());
    answer = -1;
  }
  return answer;
}

// Cleared first; with no client or no FEC message the list stays empty and the call still reports
// handled.
int ZephClientCore::mEventHandlerFECConfigGet(UPropertyList* settings) {
  settings->deleteAll();
  const CtrlChannelRef channel = takeCtrlChannel();
  CtrlChannelClient* client = channel.client.get();
  if (!client) return U_EVENT_HANDLED;
  UAutoRefPtr<UFecTunnelMsg> fec = client->makeFecTunnelMsg();
  if (!fec) return U_EVENT_HANDLED;
  settings->setProperty(u"FECSourcePackets", static_cast<DWORD>(fec->sourcePackets.m_value));
  settings->setProperty(u"FECRepairPackets", static_cast<DWORD>(fec->repairPackets.m_value));
  settings->setProperty(u"FECDecodeQueueSize", static_cast<DWORD>(fec->decodeQueueSize.m_value));
  settings->setProperty(u"FECDecodeKeepAliveInterval", static_cast<DWORD>(fec->keepAliveInterval.m_value));
  // The LZO codec is offered only when the FEC message carries lzoCodec; the null codec is always
  // first.
  settings->setProperty(u"FECCodecs", fec->lzoCodec ? u"NegotiateNULLCompression,NegotiateLZOCompression"
                                                    : u"NegotiateNULLCompression");
  return U_EVENT_HANDLED;
}

// ---- host resolution over the gateway --------------------------------------------------------

int ZephClientCore::mEventHandlerTunnelRemoteHostResolve(const CString& host, DWORD family, CString* address,
                                                         int* resultCode) {
  *resultCode = -1;
  // With no client the call ends not handled, with result -1 and an empty address.
  address->Empty();
  const CtrlChannelRef channel = takeCtrlChannel();
  CtrlChannelClient* client = channel.client.get();
  if (!client) return U_EVENT_NOT_HANDLED;
  *resultCode = kHostNotFound;
  UDNSReplyMsg v6, v4;
  const UDNSReplyMsg* reply = nullptr;
  // Family 0 asks for A records. Family 1 asks for AAAA and falls back to A when that answer is
  // not ok. Any other family leaves reply null, so the result stays not found with an empty
  // address, yet the event counts as handled.
  if (family == 0) {
    *resultCode = resolveOverChannel(client, host, UDNSRecordType::a, v4);
    reply = &v4;
  } else if (family == 1) {
    *resultCode = resolveOverChannel(client, host, UDNSRecordType::aaaa, v6);
    reply = &v6;
    if (v6.code.getValue() != UDataEnumResultCode::ok) {
      *resultCode = resolveOverChannel(client, host, UDNSRecordType::a, v4);
      reply = &v4;
    }
  }
  // An address is returned only for an ok reply with at least one entry, and only the first; the
  // result code is that of the last query made.
  if (reply && reply->code.getValue() == UDataEnumResultCode::ok && reply->addresses &&
      reply->addresses->getElementCount() > 0)
    *address = static_cast<const UDataIPAddress*>(reply->addresses->getElementAt(0))->m_value;
  return U_EVENT_HANDLED;
}

// ---- reconnects and the port redirector ------------------------------------------------------

int ZephClientCore::mEventHandlerNotifyReconnect(WPARAM value, HWND) {
  U_LOG(U_LOG_INFO, u"vemto::clientAPI::ZephClientCore::mEventHandlerNotifyReconnect",
        u"Notify about tunnel reconnect");
  // The worker is told through a posted message first; the route check then runs on this thread
  // with the event's value as an int.
  msg_tunnel_reconnect_t reconnect;
  postMessage(reconnect);
  checkBetterRouteOnResources(static_cast<int>(value));
  return U_EVENT_HANDLED;
}

int ZephClientCore::mEventHandlerPortRedirectorStateSet(int enable) {
  static const WCHAR kName[] = u"vemto::clientAPI::ZephClientCore::mEventHandlerPortRedirectorStateSet";
  int result;
  if (enable) {
    U_LOG(U_LOG_INFO, kName, u"Connecting to Filter service ... ");
    printAndLog(__LINE__, kName, u"Enabling Port Redirector ... ");
    result = PortRedirectorEnable();
  } else {
    printAndLog(__LINE__, kName, u"Shutting down to Port Redirector ... ");
    result = PortRedirectorDisable();
  }
  // Any nonzero result from enabling or disabling ends with -1 and without the complete line.
  if (result != 0) return -1;
  printAndLog(__LINE__, kName, u"complete");
  return U_EVENT_HANDLED;
}

// ---- certificates ----------------------------------------------------------------------------

int ZephClientCore::mEventHandlerSelectClientCert(LPCWSTR host, SecPkgContext_IssuerListInfoEx* issuers, DWORD,
                                                  PCCERT_CONTEXT* certificate, LPCWSTR) {
  // The store location and name come from the client parameters; the DWORD argument and the
  // trailing text passed in are ignored.
  const client_params_t params = getParams();
  return UEventHandlerImpl::mEventHandlerSelectClientCert(host, issuers, params.clientCertStoreLocation, certificate,
                                                          params.clientCertStoreName.c_str());
}

int ZephClientCore::mEventHandlerVerifyServerChainUI(LPCWSTR host, const _CERT_CHAIN_CONTEXT* chain) {
  // The UI variant applies the same chain check as the non-UI handler, with no prompt.
  return mEventHandlerVerifyServerChain(host, chain);
}

// ---- the second interface --------------------------------------------------------------------

int ZephClientCore::GetStringPair(CString& first, CString& second) {
  // Credentials are read from a copy of the parameters; the call always returns 0.
  const client_params_t params = getParams();
  first = params.userName;
  second = params.password;
  return 0;
}

int ZephClientCore::GetInfoRecord(UEventInfoRecord& record) {
  const client_params_t params = getParams();
  // Resetting first clears whatever the caller's record held, so only the two strings set below
  // carry values.
  record = UEventInfoRecord();
  // The last two texts are the application's id and version.
  record.strings[10] = params.clientType;
  record.strings[11] = params.clientVersion;
  return 0;
}

// ---- back to the primary gateway -------------------------------------------------------------

void ZephClientCore::restorePrimaryServer() {
  // Only when a changed primary address was flagged are the local DNS cache and the server
  // certificate cache emptied before the base restores the primary server.
  if (m_primaryAddressChanged.load()) {
    // Names and certificates learnt on the other gateway are not the primary one's.
    mEventHandlerClearLocalDNSCache();
    {
      // The cache lock is taken before m_certDecisions; taking the two in the same order elsewhere
      // avoids a deadlock between them.
      CacheLock lock(*this);
      std::lock_guard<std::recursive_mutex> decisions(m_certDecisions);
      m_serverCertCache.deleteAll();
    }
    ZephClientCoreBase::restorePrimaryServer();
  }
  // Runs whether or not the address changed, reinstalling the default lock callback with this
  // core, as its base, as the context.
  mEventHandlerSetLockCallback(DefaultLockCallback, static_cast<ZephClientCoreBase*>(this));
}

}  // namespace clientAPI
}  // namespace vemto
