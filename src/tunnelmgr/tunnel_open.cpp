// Opening a tunnel: one "open" command becomes a loopback listener (UIPServer) whose
// connections travel through a channel chain to the gateway. The destination is admitted by
// the split and access scopes (type 0) or a resource's application configuration (type 1); the
// listener gets a loopback address of its own per remote host and a property list that tells
// its chains where and how to connect.
#include <cstdlib>

#include "base/base64.h"
#include "base/exception.h"
#include "base/m_strings.h"
#include "base/m_type_conversion.h"
#include "base/message_format.h"
#include "base/remote_access_settings.h"
#include "base/scope_log.h"
#include "base/system_info.h"
#include "channel/channel_chain.h"
#include "gateway/gateway_text.h"
#include "gateway/lumbrix.h"
#include "net/ip_address.h"
#include "tunnel/ip_server.h"
#include "tunnelmgr/session_gateway.h"
#include "tunnelmgr/tunnel_manager.h"
#include "tunnelmgr/tunnel_settings_resolver.h"

namespace {

const WCHAR kOpenName[] = u"UTunnelManager::OpenTunnel";
const WCHAR kIPv6Loopback[] = u"0:0:0:0:0:0:0:1";
const WCHAR kHostMask6[] = u"/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:";
const UINT kOpenFailedMessage = WM_USER + 24;  // 0x418

// A failure of the open that carries its code: a gateway or listener code, or -1.
[[noreturn]] void fail(int code, unsigned line, LPCWSTR text, LPCWSTR detail = nullptr) {
  if (detail)
    throw UException(code, UCutSourcePath(__FILE__), kOpenName, line, u"EXCEPTION - %s, %s", text, detail);
  throw UException(code, UCutSourcePath(__FILE__), kOpenName, line, u"EXCEPTION - %s", text);
}

// The destination refused by policy: 2 "do not Tunnel" or 5 "access denied", the open's result.
class OpenRefused : public UException {
 public:
  explicit OpenRefused(const UException& e) : UException(e) {}
};

[[noreturn]] void refuse(int reason, unsigned line, LPCWSTR text, LPCWSTR detail) {
  throw OpenRefused(UException(reason, UCutSourcePath(__FILE__), kOpenName, line, u"EXCEPTION - %s, %s", text, detail));
}

// For example ("protocol", 2) gives "protocol2", the key of entry 2 in the application
// configuration.
CString indexed(LPCWSTR name, int i) {
  CString key;
  key.Format(u"%s%d", name, i);
  return key;
}

// Widens the int property through INT_PTR to a window handle.
HWND toWindow(int value) { return reinterpret_cast<HWND>(static_cast<INT_PTR>(value)); }

}  // namespace

// Everything the open reads of the manager, copied under the manager lock.
struct UTunnelManager::OpenSessionState {
  CString gatewayHost;
  USHORT gatewayPort = 0;
  CString sessionId;  // protected form
  int ssl = 1, twyne = 0, http = 1, ctrlChannel = 0;
  CString clientUUID;
  CString commandAddress;
  USHORT commandPort = 0;
  HWND notifyWindow = nullptr;
};

// Resolves through the event handler; a failed call and a non-zero server result both throw -1,
// the second with the host and server code as detail, e.g. "app.local, 3".
CString UTunnelManager::resolveThroughHost(const CString& host) {
  CString address;
  int serverResult = 0;
  const int result = uEventHandlerTunnelRemoteHostResolve(m_pEventHandler, host, 0, &address, &serverResult);
  if (result != 0) fail(-1, __LINE__, u"host resolution failed", host);
  if (serverResult != 0) {
    CString detail;
    detail.Format(u"%s, %d", static_cast<LPCWSTR>(host), serverResult);
    fail(-1, __LINE__, u"host resolution failed", detail);
  }
  return address;
}

// Returns 2 or 5 for a refusal, -1 for any other failure and 0 on success or reuse; *listener gets
// the listener used, or null.
int UTunnelManager::openTunnel(UPropertyList* params, UIPServer** listener) {
  U_SCOPE_LOG(U_LOG_DEBUG, kOpenName);
  // Thrown before the try, so this failure reaches the caller instead of being turned into a
  // result.
  if (!params) U_THROW(kOpenName, u"EXCEPTION - %s", u"_cmdProp is NULL");
  if (listener) *listener = nullptr;
  U_LOG(U_LOG_DEBUG, kOpenName, params->toString(u'&', u'='));

  UIPServer* server = nullptr;
  int errorCode = 0;
  int reason = 0;
  UException saved;
  try {
    const CString host = params->getProperty(u"host");
    const USHORT port = IntToUSHORT(params->getProperty(u"port", 0));
    const int hostType = HostAddressType::Parse(host);
    const int localPort = params->getProperty(u"local_port", 8000);
    const int type = params->getProperty(u"type", 0);
    CString localHost = params->getProperty(u"local_host", u"127.0.0.5");
    // An IPv6 destination of type 0 always listens on the IPv6 loopback, whatever local_host says.
    if (hostType == HostAddressType::HOST_ADDRESS_IPV6 && type == 0) localHost = kIPv6Loopback;
    CString compression = params->getProperty(u"compression");
    const int portAutoIncrement = params->getProperty(u"port_auto_increment", 1);
    CString extraParams = params->getProperty(u"params");
    // E.g. "a=1|b=2" becomes "a=1&b=2".
    extraParams.Replace(u'|', u'&');
    CString remoteHost = host;
    CString resourceId;
    int baseFlags = U_ENABLE_SOCKET_CHANNEL | U_ENABLE_PROXY_CHANNEL | U_ENABLE_SSL_CHANNEL | U_ENABLE_HTTP_CHANNEL;

    // The manager's fields are copied once under the lock, so the gateway calls below run without
    // holding it.
    OpenSessionState state;
    {
      UAutoSync lock(m_lock.getCriticalSection(), INFINITE);
      state.gatewayHost = m_strGatewayHost;
      state.gatewayPort = m_nGatewayPort;
      state.sessionId = m_strSessionId;
      state.ssl = m_bSSLEnabled;
      state.twyne = m_bTwyneEnabled;
      state.http = m_bHTTPEnabled;
      state.ctrlChannel = m_bCtrlChannelEnabled;
      state.clientUUID = m_strClientUUID;
      state.commandAddress = m_strCommandAddress;
      state.commandPort = m_nCommandPort;
    }
    if (state.gatewayHost.GetLength() == 0) fail(-1, __LINE__, u"TunnelHost is unknown!");
    if (state.gatewayPort == 0) fail(-1, __LINE__, u"TunnelPort is unknown!");
    if (state.sessionId.GetLength() == 0) fail(-1, __LINE__, u"SessionID is unknown!");

    // Settings are refreshed for the control channel or for any type 0 open.
    if (state.ctrlChannel || type == 0) updateSettings();

    // Type 2 stores its notify window, type 1 reuses an open listener to the same host and port,
    // type 3 takes its resource id and type 0 maps the host and checks the scopes.
    if (type == 2) {
      m_hNotifyWindow = toWindow(params->getProperty(u"ntfy_wnd", 0));
    } else if (type == 1) {
      const CString lookup = params->getProperty(u"remote_host_ip", host);
      server = haveListenerRemote(lookup, port);
      if (server) {
        U_LOG(U_LOG_INFO, kOpenName, formatMessage(u"Found existing tunnel to %1:%2, reusing", lookup, port));
        // Not an error: the catch below ends the try with `server` set, so the listing check adds
        // the reference and the result is 0.
        throw UBreakException();
      }
    } else if (type == 3) {
      resourceId = params->getProperty(u"TwyneResourceID");
    } else if (type == 0) {
      UAutoSync lock(m_lock.getCriticalSection(), INFINITE);
      // A mapped address of type 0 replaces the destination before the reuse and scope checks.
      if (const UHashTableItem* mapped = m_hostMapper10.m_addressMap.findItem(host)) {
        remoteHost = mapped->m_value;
        U_LOG(U_LOG_DEBUG, kOpenName, formatMessage(u"%1 %2", u"Replace remote host with new value", remoteHost));
      }
      server = haveListenerRemote(remoteHost, port);
      if (server) throw UBreakException();
      CString key;
      if (hostType == HostAddressType::HOST_ADDRESS_IPV4) {
        key.Format(u"%s:%u", static_cast<LPCWSTR>(remoteHost), static_cast<unsigned>(port));
        if (!m_spLAN4Split.match(key)) refuse(2, __LINE__, u"do not Tunnel", key);
        if (!m_spLAN4Access.match(key)) refuse(5, __LINE__, u"access denied", key);
      } else if (hostType == HostAddressType::HOST_ADDRESS_IPV6) {
        key.Format(u"[%s]:%u", static_cast<LPCWSTR>(remoteHost), static_cast<unsigned>(port));
        if (!m_spLAN6Split.match(key)) refuse(2, __LINE__, u"do not Tunnel", key);
        if (!m_spLAN6Access.match(key)) refuse(5, __LINE__, u"access denied", key);
      } else {
        // A host name is refused for type 0 with -1.
        fail(-1, __LINE__, u"wrong host ip address", remoteHost);
      }
      // Compression comes from the settings resolver with the control channel, else from the
      // tunnel settings if those set one, else from the command.
      if (state.ctrlChannel) {
        compression = getSettingsResolver().getCompressionSettingsForHost(remoteHost, port);
        U_LOG(U_LOG_INFO, kOpenName, formatMessage(u"%1 %2", u"settings from conflict resolver", compression));
      } else {
        const CString configured = m_tunnelSettings.getProperty(u"compression");
        if (configured.GetLength()) compression = configured;
      }
      resourceId = m_strResourceId;
    }

    // Type 1 with the control channel: with no resource id the destination is used as given (a DNS
    // name resolved through the host); with one, the application configuration decides host,
    // compression and flags.
    if (type == 1 && state.ctrlChannel) {
      resourceId = params->getProperty(u"resource_id");
      if (resourceId.GetLength() == 0) {
        if (compression.GetLength() == 0) compression = u"NegotiateNULLCompression";
        if (remoteHost.GetLength() == 0) fail(-1, __LINE__, u"No destination host specified");
        if (port == 0) fail(-1, __LINE__, u"Invalid destination port specified");
        if (hostType == HostAddressType::HOST_ADDRESS_HOSTNAME) {
          U_LOG(U_LOG_INFO, kOpenName, formatMessage(u"%1 %2", u"Destination is a dns name", remoteHost));
          remoteHost = resolveThroughHost(remoteHost);
        }
      } else {
        // The flags returned replace the default set, and the reuse check is made again for the
        // host the configuration chose.
        baseFlags = openByAppConfiguration(resourceId, host, hostType, port, remoteHost, compression);
        server = haveListenerRemote(remoteHost, port);
        if (server) throw UBreakException();
      }
    }

    if (type == 0 && !state.ctrlChannel) {
      // A refusal (or no answer) of the gateway's own access check keeps the tunnel shut.
      const int access = SessionGateway(*this)->LumbrixCheckTunnelAccess(remoteHost, port);
      if (access != 0) {
        CString detail;
        detail.Format(u"%s:%u, %d", static_cast<LPCWSTR>(remoteHost), static_cast<unsigned>(port), access);
        refuse(5, __LINE__, u"access denied", detail);
      }
    } else if (type >= 1 && type <= 3) {
      bool ping = false;
      {
        // The stale flag is read and cleared under one lock, so only one open pings per staleness.
        UAutoSync lock(m_lock.getCriticalSection(), INFINITE);
        ping = m_bSettingsStale != 0;
        m_bSettingsStale = 0;
      }
      // A failed ping throws, failing the open with the ping's code.
      if (ping) pingGateway(state);
    }

    CString loopback;
    {
      UAutoSync lock(m_lock.getCriticalSection(), INFINITE);
      srand(GetTickCount());
      // Type 0 and the other types map hosts through two separate mappers; an IPv6 type 0
      // destination takes the fixed loopback.
      if (type == 0 && hostType == HostAddressType::HOST_ADDRESS_IPV6)
        loopback = kIPv6Loopback;
      else if (type == 0)
        loopback = m_hostMapper10.mapHost(remoteHost, localHost);
      else
        loopback = m_hostMapper11.mapHost(remoteHost, localHost);
      state.notifyWindow = m_hNotifyWindow;
    }

    U_LOG(U_LOG_INFO, kOpenName, u"open a new server");
    server = check_new(new UIPServer);
    server->setEventHandler(m_pEventHandler);
    server->m_strHost = loopback;
    server->m_nPort = IntToUSHORT(localPort);

    UPropertyList& p = server->m_properties;
    p.setProperty(u"LocalHost", loopback);
    p.setProperty(u"LocalPort", localPort);
    p.setProperty(u"TunnelHost", state.gatewayHost);
    p.setProperty(u"TunnelPort", static_cast<DWORD>(state.gatewayPort));
    p.setProperty(u"CompressionString", compression);
    if (type == 2) p.setProperty(u"FastPPPMode", params->getProperty(u"fastpppmode", 0));
    if (state.twyne && type != 2) {
      p.setProperty(u"TwyneTunnelType", 3);
      p.setProperty(u"TwyneResourceID", resourceId);
    }
    // Each non-empty codec name of the comma list is set to "Negotiate", e.g. "A,B" sets A and B;
    // empty items are skipped.
    UStrings codecs(compression, u',', 0);
    for (int i = 0; i < codecs.getCount(); ++i)
      if (codecs.getItem(i)[0]) p.setProperty(codecs.getItem(i), u"Negotiate");
    const DWORD flags = channelFlags(baseFlags, state, type, codecs.getCount() > 0, params->getProperty(u"bv_client"));
    p.setProperty(u"ChannelConnectionFlags", flags);
    p.setProperty(u"RemoteHost", remoteHost);
    p.setProperty(u"RemotePort", static_cast<DWORD>(port));
    p.setProperty(u"SessionID", state.sessionId);
    p.setProperty(u"UserAgent", GetUserAgentString());
    p.setProperty(u"TunnelTypeInt", type);
    p.setProperty(u"EnableReconnect", type == 2 ? 1 : 0);
    if (type == 2) {
      p.setProperty(u"ReconnectTimeout", params->getProperty(u"tcp_reconnect_timeout"));
      p.setProperty(u"ReconnectDelay", params->getProperty(u"tcp_reconnect_delay"));
      p.setProperty(u"WorkstationHostname", EncodeBase64(UGetComputerNameEx(ComputerNamePhysicalDnsHostname)));
      p.setProperty(u"TunnelDTLSPort", params->getProperty(u"tunnel_port_dtls", 0));
      p.setProperty(u"TunnelRealIPDTLS", params->getProperty(u"real_ip"));
      p.setProperty(u"dtls_v1_2_supported", params->getProperty(u"dtls_v1_2_supported", static_cast<DWORD>(0)));
    } else {
      p.setProperty(u"TwyneUUID", state.clientUUID);
    }
    p.setProperty(u"Params", extraParams);
    // The command's ntfy_wnd wins; without it the window stored on the manager is used.
    p.setProperty(u"NtfyWndHandle",
                  params->getProperty(u"ntfy_wnd", static_cast<int>(reinterpret_cast<INT_PTR>(state.notifyWindow))));
    p.setProperty(u"bv_client", params->getProperty(u"bv_client"));
    p.setProperty(u"TunnelServerHost", state.commandAddress);
    p.setProperty(u"TunnelServerPort", static_cast<DWORD>(state.commandPort));
    U_LOG(U_LOG_INFO, kOpenName, formatMessage(u"%1 %2", u"compression", compression));
    // The server side is 1 only when a DTLS port was given; the client side is always 1.
    const CString dtls = formatMessage(u"DTLS Support: server: %1, client: %2",
                                       params->getProperty(u"tunnel_port_dtls", 0) != 0 ? 1 : 0, 1)
                             .str();
    U_LOG(U_LOG_INFO, kOpenName, dtls);

    server->m_nTunnelType = p.getProperty(u"TunnelTypeInt", 0);
    server->m_bPortAutoIncrement = portAutoIncrement;
    const int opened = server->Open();
    // The failed listener is deleted and nulled before throwing, so the code below sees no
    // listener and Open's code becomes errorCode.
    if (opened != 0) {
      delete server;
      server = nullptr;
      CString code;
      code.Format(u"%d", opened);
      fail(opened, __LINE__, u"m_pWebServer->Open() error", code);
    }
    addListener(server);
  }
  U_CATCH_FORCED_UNWIND
  catch (const UBreakException&) {
  }
  catch (const OpenRefused& e) {
    // Must precede the UException handler, as OpenRefused derives from it; the refusal code is
    // kept both as error and as the result.
    errorCode = reason = e.getErrorCode();
    saved = e;
    ULogCaught(__FILE__, __LINE__, kOpenName, u"UTunnelManager::OpenTunnel() - EXCEPTION");
  }
  catch (const UException& e) {
    // A code of 0 becomes -1, so a thrown failure never reads as success.
    errorCode = e.getErrorCode() ? e.getErrorCode() : -1;
    saved = e;
    ULogCaught(__FILE__, __LINE__, kOpenName, u"UTunnelManager::OpenTunnel() - EXCEPTION");
  }
  catch (...) {
    errorCode = -1;
    ULogCaught(__FILE__, __LINE__, kOpenName, u"UTunnelManager::OpenTunnel() - EXCEPTION");
  }

  // Read again because the try's copy is out of scope here.
  const int type = params->getProperty(u"type", 0);
  if (server) {
    // A listener found or added is used only while it is still on the list: another command
    // may have closed it since.
    CString line;
    {
      UAutoSync lock(m_lock.getCriticalSection(), INFINITE);
      bool listed = false;
      // The listener counts only if it is still in the manager's list; the search runs under the
      // lock.
      for (int i = 0; i < m_listeners.getCount() && !listed; ++i) listed = m_listeners.getObject(i) == server;
      if (!listed) {
        server = nullptr;
      } else {
        // Types 1 and 2 take one reference for each open, reused or new; types 0 and 3 take none.
        if (type == 1 || type == 2) ++server->m_nRefCount;
        line.Format(u"redirected (%s:%d => %s:%d)", static_cast<LPCWSTR>(server->m_strHost),
                    static_cast<int>(server->m_nPort),
                    static_cast<LPCWSTR>(server->m_properties.getProperty(u"RemoteHost")),
                    server->m_properties.getProperty(u"RemotePort", 0));
      }
    }
    if (server) U_LOG(U_LOG_INFO, kOpenName, line);
  }
  if (!server) {
    // Every path without a listener is a failure, e.g. a reused listener closed meanwhile gives
    // -1.
    if (errorCode == 0) errorCode = -1;
    U_LOG(U_LOG_ERROR, kOpenName, u"tunnel was not opened");
    const HWND window = toWindow(params->getProperty(u"ntfy_wnd", 0));
    // The failure is posted only to a live window, with errorCode as wParam.
    if (window && IsWindow(window)) {
      U_LOG(U_LOG_INFO, kOpenName, formatMessage(u"%1, %2", u"notify  Host", errorCode));
      PostMessageW(window, kOpenFailedMessage, static_cast<WPARAM>(static_cast<INT_PTR>(errorCode)), 0);
    }
  }
  if (listener) *listener = server;
  // E.g. a refusal returns 5, while an Open failure with 10048 returns -1.
  if (reason) return reason;
  return errorCode != 0 ? -1 : 0;
}

// Twyne is added before the compression test, so with Twyne on, codecs never add the compression
// channel; "FTP" and "FTP (Passive)" match in any case.
DWORD UTunnelManager::channelFlags(DWORD base, const OpenSessionState& state, int type, bool haveCodecs,
                                   const CString& client) {
  DWORD flags = base;
  if (!state.ssl) flags &= ~static_cast<DWORD>(U_ENABLE_SSL_CHANNEL);
  if (state.twyne && type != 2) flags |= U_ENABLE_TWYNE_CHANNEL;
  if (!state.http) flags &= ~static_cast<DWORD>(U_ENABLE_HTTP_CHANNEL);
  if (haveCodecs && !(flags & U_ENABLE_TWYNE_CHANNEL)) flags |= U_ENABLE_COMPRESSION_CHANNEL;
  if (client.CompareNoCase(u"FTP") == 0 || client.CompareNoCase(u"FTP (Passive)") == 0)
    flags |= U_ENABLE_PASSIVE_FTP_CHANNEL;
  return flags;
}

void UTunnelManager::pingGateway(const OpenSessionState& state) {
  // Disabled pings count as passing.
  if (!IsTlsPingEnabled()) {
    U_LOG(U_LOG_INFO, kOpenName, u"TLS/TCP ping is disabled in registry, skipping");
    return;
  }
  U_LOG(U_LOG_INFO, kOpenName,
        formatMessage(u"Performing %1 ping: %2:%3", state.ssl ? u"TLS" : u"TCP", state.gatewayHost, state.gatewayPort));
  // Plain HTTP is requested only when SSL is off.
  const int result = pingServer(state.gatewayHost, state.gatewayPort, state.ssl ? 0u : static_cast<DWORD>(REQUEST_PLAIN_HTTP));
  // The gateway answering "/" with 404, or closing after the handshake, still shows it serves.
  if (result == 0 || result == 404 || result == 10053) return;
  CString code;
  code.Format(u"%d", result);
  // Any other result fails the open with that result as code; openTunnel then returns -1.
  fail(result, __LINE__, u"session not available", code);
}

// Entries are tried in order up to tunnel_count until one matches; an entry of protocol 135 or 136
// marks a default and sets compression even if nothing matches later.
int UTunnelManager::openByAppConfiguration(const CString& resourceId, const CString& host, int hostType, USHORT port,
                                           CString& remoteHost, CString& compression) {
  UPropertyList conf;
  getAppResourceConfiguration(resourceId, conf);
  const int count = conf.getProperty(u"tunnel_count", 0);
  bool matched = false;
  bool haveDefault = false;
  int protocol = 0;
  for (int i = 0; i < count && !matched; ++i) {
    protocol = conf.getProperty(indexed(u"protocol", i), 0);
    const CString entryHost = conf.getProperty(indexed(u"remote_host", i));
    const CString entryPorts = conf.getProperty(indexed(u"remote_port", i));
    const CString entryAddress = conf.getProperty(indexed(u"remote_host_ip", i));
    const CString entryCompression = conf.getProperty(indexed(u"compression", i));
    if (protocol == 135 || protocol == 136) {
      haveDefault = true;
      compression = entryCompression;
    }
    if (hostType == HostAddressType::HOST_ADDRESS_HOSTNAME) {
      UExpressionMatch names, ports;
      // A bad host or port expression skips only this entry, while an IPv4 entry with a bad
      // expression fails the whole open.
      if (names.setExpression(entryHost, DNSHOST_EXPRESSION_TYPE, u';') != 0) {
        if (HostAddressType::Parse(entryHost) != HostAddressType::HOST_ADDRESS_IPV6)
          U_LOG(U_LOG_ERROR, kOpenName,
                formatMessage(u"setExpression(DNSHOST_EXPRESSION_TYPE) failed (%1) ", entryHost));
        continue;
      }
      if (ports.setExpression(entryPorts, DWORD_RANGE_EXPRESSION_TYPE, u';') != 0) {
        U_LOG(U_LOG_ERROR, kOpenName,
              formatMessage(u"setExpression(DWORD_RANGE_EXPRESSION_TYPE) failed (%1) ", entryPorts));
        continue;
      }
      CString portText;
      portText.Format(u"%u", static_cast<unsigned>(port));
      if (!names.match(host) || !ports.match(portText)) continue;
      CString address = entryAddress;
      // A host name in the address field is dropped, so the host is resolved instead.
      if (HostAddressType::Parse(address) == HostAddressType::HOST_ADDRESS_HOSTNAME) {
        U_LOG(U_LOG_ERROR, kOpenName, formatMessage(u"invalid IP address in app tunnel configuration (%1)", address));
        address.Empty();
      }
      if (address.GetLength() == 0) {
        address = resolveThroughHost(host);
        // The resolved address is kept per host name, under the manager lock.
        UAutoSync lock(m_lock.getCriticalSection(), INFINITE);
        m_resolvedHosts.setProperty(host, address);
      }
      remoteHost = address;
      compression = entryCompression;
      matched = true;
    } else if (hostType == HostAddressType::HOST_ADDRESS_IPV4) {
      const CString pattern = entryAddress + u"/255.255.255.255:" + entryPorts;
      UExpressionMatch rule;
      if (rule.setExpression(pattern, TCP_EXPRESSION_TYPE, u';') != 0) fail(-1, __LINE__, u"setExpression() failed");
      CString key;
      key.Format(u"%s:%d", static_cast<LPCWSTR>(remoteHost), static_cast<int>(port));
      if (rule.match(key)) {
        compression = entryCompression;
        matched = true;
      } else {
        U_LOG(U_LOG_DEBUG, kOpenName, formatMessage(u"Did no match (%1, %2)", key, pattern));
      }
    } else if (hostType == HostAddressType::HOST_ADDRESS_IPV6) {
      // Each entry is tested like an IPv4 one: a destination outside it goes on to the next.
      CString expanded;
      try {
        // The expanded form is what the full-length mask and the key are matched against.
        expanded = UIPv6Address::Expand(entryAddress);
      } catch (const UException&) {
        expanded = entryAddress;  // the rule refuses it below
      }
      const CString pattern = u"[" + expanded + kHostMask6 + entryPorts;
      UExpressionMatch rule;
      CString key;
      key.Format(u"[%s]:%d", static_cast<LPCWSTR>(remoteHost), static_cast<int>(port));
      if (rule.setExpression(pattern, TCP6_EXPRESSION_TYPE, u';') == 0 && rule.match(key)) {
        compression = entryCompression;
        matched = true;
      } else {
        U_LOG(U_LOG_DEBUG, kOpenName, formatMessage(u"Did no match (%1, %2)", key, pattern));
      }
    } else {
      U_LOG(U_LOG_ERROR, kOpenName, formatMessage(u"wrong host type (%1)", host));
      // Any other host type ends the loop; without a default entry the open is refused.
      break;
    }
  }
  // With a default entry but no match, the destination is left as given and compression is that of
  // the last default entry.
  if (!matched && !haveDefault) refuse(2, __LINE__, u"do not Tunnel", host);
  // `protocol` is the matched entry's, or the last entry read when none matched.
  return protocol == 21 ? 47 : 15;
}
