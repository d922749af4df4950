// The platform's socket names come before the crypto library's headers, and its CryptoAPI
// names after them (each side defines names the other uses).
#include "platform/openssl_dgram.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "base/exception.h"
#include "base/m_strings.h"
#include "base/message_format.h"
#include "base/remote_access_settings.h"
#include "base/system_info.h"
#include "channel/dtls_channel_impl.h"
#include "channel/event_handler.h"
#include "channel/openssl.h"
#include "net/ip_address.h"
#include "net/m_inet.h"
#include "net/socket_helper.h"
#include "platform/registry.h"
#include "platform/wincrypt.h"
#include "platform/sspi.h"
#include "servicehost/cert_info.h"

namespace {

const WCHAR kOpen[] = u"UDTLSChannelImpl::Open()";
const WCHAR kRead[] = u"UDTLSChannelImpl::Read()";
const WCHAR kWrite[] = u"UDTLSChannelImpl::Write()";
const WCHAR kWatch[] = u"UDTLSChannelImpl::UnicastIPAddressChangeCallback()";

// Wraps the exception macro so callers can raise with a prebuilt text. Being noreturn, a check
// such as if (!p) Raise(...) leaves p set on the following lines.
[[noreturn]] void Raise(LPCWSTR function, const CString& text) { U_THROW(function, u"%s", static_cast<LPCWSTR>(text)); }

// A function bound by name, as its own type.
template <typename F>
F Bind(FARPROC proc) {
  // GetProcAddress returns a generic FARPROC. Copying its bytes into the target type gives the
  // typed function without a cast between function pointer types, and a missing export yields a
  // null F that callers test before use.
  F f = nullptr;
  static_assert(sizeof f == sizeof proc, "function pointers of one size");
  memcpy(&f, &proc, sizeof f);
  return f;
}

CString Join(LPCWSTR text, const CString& detail) { return CString(text) + u", " + detail; }

CString Decimal(long long value) { return createString(static_cast<LONGLONG>(value)); }

// The registry's time-out in microseconds, clamped, as a time value.
timeval TimeoutFromRegistry(LPCWSTR name) {
  // A missing value uses kDefaultTimeoutUs, and any value is clamped into
  // kMinTimeoutUs..kMaxTimeoutUs before the split.
  RemoteAccessDword v = ReadRemoteAccessDword(name, HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY);
  DWORD us = v.found ? v.value : UDTLSChannelImpl::kDefaultTimeoutUs;
  if (us < UDTLSChannelImpl::kMinTimeoutUs) us = UDTLSChannelImpl::kMinTimeoutUs;
  if (us > UDTLSChannelImpl::kMaxTimeoutUs) us = UDTLSChannelImpl::kMaxTimeoutUs;
  timeval t;
  // Splits microseconds into seconds and a remainder; for example, 2500000 gives tv_sec 2 and
  // tv_usec 500000.
  t.tv_sec = static_cast<time_t>(us / 1000000);
  t.tv_usec = static_cast<suseconds_t>(us % 1000000);
  return t;
}

// 16 and 28 are the sizes of sockaddr_in and sockaddr_in6. Any other family gives an empty text,
// which openOnce treats as no source address.
CString AddressText(const SOCKADDR_INET& a) {
  if (a.si_family == AF_INET) return sock_ntop(reinterpret_cast<const SOCKADDR*>(&a), 16);
  if (a.si_family == AF_INET6) return sock_ntop(reinterpret_cast<const SOCKADDR*>(&a), 28);
  return CString();
}

CString NotificationTypeName(MIB_NOTIFICATION_TYPE type) {
  switch (type) {
    case MibParameterNotification: return u"MibParameterNotification";
    case MibAddInstance: return u"MibAddInstance";
    case MibDeleteInstance: return u"MibDeleteInstance";
    case MibInitialNotification: return u"MibInitialNotification";
  }
  return CString(u"MibNotificationUnknown(") + Decimal(type) + u")";
}

CString DadStateName(int state) {
  switch (state) {
    case IpDadStateInvalid: return u"IpDadStateInvalid";
    case IpDadStateTentative: return u"IpDadStateTentative";
    case IpDadStateDuplicate: return u"IpDadStateDuplicate";
    case IpDadStateDeprecated: return u"IpDadStateDeprecated";
    case IpDadStatePreferred: return u"IpDadStatePreferred";
  }
  return CString(u"IpDadStateUnknown(") + Decimal(state) + u")";
}

// Prints the LUID's raw bytes in memory order as two lowercase hex digits each (a byte 0x2a prints
// as 2a), then its index and interface type.
CString NetLuidText(const NET_LUID& luid) {
  static const char kHex[] = "0123456789abcdef";
  const BYTE* bytes = reinterpret_cast<const BYTE*>(&luid);
  CString text(u"Value=");
  for (size_t i = 0; i < sizeof luid; ++i) {
    const WCHAR pair[3] = {static_cast<WCHAR>(kHex[bytes[i] >> 4]), static_cast<WCHAR>(kHex[bytes[i] & 15]), 0};
    text += pair;
  }
  return text + u",Index=" + Decimal(luid.Info.NetLuidIndex) + u",Type=" + NetIfTypeToString(luid.Info.IfType);
}

// An unknown origin prints as IpPrefixOriginUnknown(n); SuffixOriginName below works the same way.
CString PrefixOriginName(int origin) {
  switch (origin) {
    case 0: return u"IpPrefixOriginOther";
    case 1: return u"IpPrefixOriginManual";
    case 2: return u"IpPrefixOriginWellKnown";
    case 3: return u"IpPrefixOriginDhcp";
    case 4: return u"IpPrefixOriginRouterAdvertisement";
    case 16: return u"IpPrefixOriginUnchanged";
  }
  return CString(u"IpPrefixOriginUnknown(") + Decimal(origin) + u")";
}

CString SuffixOriginName(int origin) {
  switch (origin) {
    case 0: return u"IpSuffixOriginOther";
    case 1: return u"IpSuffixOriginManual";
    case 2: return u"IpSuffixOriginWellKnown";
    case 3: return u"IpSuffixOriginDhcp";
    case 4: return u"IpSuffixOriginLinkLayerAddress";
    case 5: return u"IpSuffixOriginRandom";
    case 16: return u"IpSuffixOriginUnchanged";
  }
  return CString(u"IpSuffixOriginUnknown(") + Decimal(origin) + u")";
}

// Dumps the row's address, interface, origin, lifetime and state fields on one line, for the
// level-48 notification log only.
CString RowText(const MIB_UNICASTIPADDRESS_ROW& row) {
  return CString(u"Address=(") + AddressText(row.Address) + u"), InterfaceLuid=(" + NetLuidText(row.InterfaceLuid) +
         u"), InterfaceIndex=(" + Decimal(row.InterfaceIndex) + u"), PrefixOrigin=(" +
         PrefixOriginName(row.PrefixOrigin) + u"), SuffixOrigin=(" + SuffixOriginName(row.SuffixOrigin) +
         u"), ValidLifetime=(" + Decimal(row.ValidLifetime) + u"), PreferredLifetime=(" +
         Decimal(row.PreferredLifetime) + u"), OnLinkPrefixLength=(" + Decimal(row.OnLinkPrefixLength) +
         u"), SkipAsSource=(" + Decimal(row.SkipAsSource) + u"), DadState=(" + DadStateName(row.DadState) +
         u"), ScopeId=(" + Decimal(row.ScopeId.Value) + u"), CreationTimeStamp=(" +
         Decimal(row.CreationTimeStamp.QuadPart) + u")";
}

}  // namespace

// Names the SSL_get_error codes 0 to 8 for logs and exception texts; any other code prints as
// SSL_ERROR-n, so 9 gives SSL_ERROR-9.
CString UDTLSChannelImpl::SSLErrorToString(int code) {
  switch (code) {
    case 0: return u"SSL_ERROR_NONE";
    case 1: return u"SSL_ERROR_SSL";
    case 2: return u"SSL_ERROR_WANT_READ";
    case 3: return u"SSL_ERROR_WANT_WRITE";
    case 4: return u"SSL_ERROR_WANT_X509_LOOKUP";
    case 5: return u"SSL_ERROR_SYSCALL";
    case 6: return u"SSL_ERROR_ZERO_RETURN";
    case 7: return u"SSL_ERROR_WANT_CONNECT";
    case 8: return u"SSL_ERROR_WANT_ACCEPT";
  }
  return CString(u"SSL_ERROR-") + Decimal(code);
}

// All handles and pointers start null and the channel starts closed. Certificate checking is on
// until setProperties says otherwise, and the mode starts as client (0).
UDTLSChannelImpl::UDTLSChannelImpl()
    : m_nTunnelPort(0),
      m_nLocalPort(0),
      m_bCheckServerCert(true),
      m_bDTLS12Supported(false),
      m_pCtx(nullptr),
      m_pSSL(nullptr),
      m_pUDPSocket(nullptr),
      m_nMode(0),
      m_hNotification(nullptr),
      m_clNotifyAccess(false),
      m_open(0),
      m_pfnGetBestRoute2(nullptr),
      m_pfnInitializeIpForwardEntry(nullptr),
      m_pfnNotifyUnicastIpAddressChange(nullptr),
      m_pfnGetUnicastIpAddressEntry(nullptr),
      m_pfnCancelMibChangeNotify2(nullptr),
      m_hIpHlpApi(nullptr) {
  memset(&m_srcAddress, 0, sizeof m_srcAddress);
  // The IP helper functions are bound at run time. Each pointer stays null when the library or
  // export is missing, and each user checks its pointer and logs ERROR_CALL_NOT_IMPLEMENTED
  // instead of calling it.
  m_hIpHlpApi = LoadLibraryW(u"IPHLPAPI.DLL");
  if (m_hIpHlpApi) {
    m_pfnInitializeIpForwardEntry =
        Bind<InitializeIpForwardEntryFn>(GetProcAddress(m_hIpHlpApi, "InitializeIpForwardEntry"));
    m_pfnGetBestRoute2 = Bind<GetBestRoute2Fn>(GetProcAddress(m_hIpHlpApi, "GetBestRoute2"));
    m_pfnNotifyUnicastIpAddressChange =
        Bind<NotifyUnicastIpAddressChangeFn>(GetProcAddress(m_hIpHlpApi, "NotifyUnicastIpAddressChange"));
    m_pfnGetUnicastIpAddressEntry =
        Bind<GetUnicastIpAddressEntryFn>(GetProcAddress(m_hIpHlpApi, "GetUnicastIpAddressEntry"));
    m_pfnCancelMibChangeNotify2 =
        Bind<CancelMibChangeNotify2Fn>(GetProcAddress(m_hIpHlpApi, "CancelMibChangeNotify2"));
  }
  UOpenSSL::init();
}

// Teardown exceptions are swallowed because a destructor must not throw. Close runs first to
// cancel the address watch, whose cancel function lives in the helper library, so FreeLibrary must
// come last. freeResources releases the SSL objects and socket that Close leaves in place.
UDTLSChannelImpl::~UDTLSChannelImpl() {
  try {
    Close();
    freeResources();
    if (m_hIpHlpApi) FreeLibrary(m_hIpHlpApi);
    U_LOG(80, u"UDTLSChannelImpl::~UDTLSChannelImpl()", u"exit");
  } catch (...) {
  }
}

// Frees in dependency order: the SSL object first, which also frees the BIO given to it by
// SSL_set_bio, then its context, then the socket. The BIO uses BIO_NOCLOSE, so only the UUDPSocket
// closes the handle. Both free functions accept null, and each pointer is reset, so a repeated
// call does nothing.
void UDTLSChannelImpl::freeResources() {
  SSL_free(m_pSSL);
  m_pSSL = nullptr;
  SSL_CTX_free(m_pCtx);
  m_pCtx = nullptr;
  delete m_pUDPSocket;
  m_pUDPSocket = nullptr;
}

// A null list changes nothing. The settings take effect at the next Open, not on a session already
// up.
int UDTLSChannelImpl::setProperties(UPropertyList* properties) {
  if (!properties) return 0;
  m_strTunnelRealIP = properties->getProperty(u"TunnelRealIPDTLS");
  m_strTunnelHost = properties->getProperty(u"TunnelHost");
  // Ports are truncated to 16 bits, so 70000 becomes 4464.
  m_nTunnelPort = static_cast<USHORT>(properties->getProperty(u"TunnelPort", 0));
  m_strLocalHost = properties->getProperty(u"LocalHost");
  m_nLocalPort = static_cast<USHORT>(properties->getProperty(u"LocalPort", 0));
  // DTLS 1.2 is allowed only for an exact value of 1. Any other or missing value caps a client at
  // DTLS 1.0 and lowers its security level in openOnce.
  m_bDTLS12Supported = properties->getProperty(u"dtls_v1_2_supported", static_cast<DWORD>(0)) == 1;
  m_strServerName = properties->getProperty(u"ServerName");
  // An empty server name falls back to the tunnel host. That name is then used for SNI, for the
  // client-certificate prompt and for certificate validation.
  if (m_strServerName.GetLength() == 0) m_strServerName = m_strTunnelHost;
  // A text that does not read as a number keeps the check on.
  m_bCheckServerCert = properties->getProperty(u"CheckServerSSLCertificate", 1) == 1;
  return 0;
}

// Repeats openOnce with a growing attempt number, which goes to the host's name resolution. A
// retry happens only for a client whose name the host resolved (code 0) but whose session then
// failed. The result is returned at once on success, in server mode, after an unhandled or failed
// resolution, or after a failure before resolution, where resolved is still -1.
int UDTLSChannelImpl::Open() {
  for (DWORD attempt = 0;; ++attempt) {
    int resolved = -1;
    const int result = openOnce(attempt, &resolved);
    if (result == 0 || m_nMode != 0 || resolved != 0) return result;
    U_LOG(48, kOpen, u"Retry with next IP address");
  }
}

// Performs one full open: it discards any earlier session, builds the context, chooses and binds
// the socket, and runs the handshake before marking the channel open. The boundary catch turns any
// raise into the returned result. *resolved tells Open whether trying the next address makes
// sense.
int UDTLSChannelImpl::openOnce(DWORD attempt, int* resolved) {
  // An open channel is left as it is and reports success, so Open's loop returns too.
  if (m_open.load()) return 0;
  int result = 0;
  UException saved;
  try {
    U_LOG(80, kOpen, u"free previous resources");
    // The watch is stopped before anything is freed, which also zeroes the old session's source
    // address.
    StopAddressChangeNotifications();
    freeResources();
    m_pUDPSocket = new (std::nothrow) UUDPSocket();
    if (!m_pUDPSocket) Raise(kOpen, u"new UUDPSocket() failed");
    if (m_nMode == 1)
      m_pCtx = SSL_CTX_new(DTLS_server_method());
    else
      m_pCtx = SSL_CTX_new(DTLS_client_method());
    if (!m_pCtx) Raise(kOpen, u"SSL_CTX_new() failed");
    // The DTLS 1.0-only method is the version-flexible one capped at DTLS 1.0.
    if (m_nMode == 0 && !m_bDTLS12Supported && SSL_CTX_set_max_proto_version(m_pCtx, DTLS1_VERSION) != 1)
      Raise(kOpen, u"SSL_CTX_new() failed");
    // AUTO_RETRY makes SSL_read and SSL_write retry internally after handshake records instead of
    // returning a want-read error.
    SSL_CTX_set_options(m_pCtx, SSL_OP_ALL | SSL_OP_NO_SSLv3);
    SSL_CTX_set_mode(m_pCtx, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_read_ahead(m_pCtx, 1);
    // The library has no engine that reaches the certificate store; the callback asks the host.
    U_LOG(1, kOpen, u"failed to obtain capi engine");
    // The callback finds this object in ex_data slot 0, which is set below before any handshake
    // starts.
    SSL_CTX_set_client_cert_cb(m_pCtx, &UDTLSChannelImpl::client_cert_cb);
    if (!m_bDTLS12Supported && m_nMode == 0) {
      // DTLS 1.0 peers use suites below the library's default security level.
      SSL_CTX_set_security_level(m_pCtx, 0);
      U_LOG(48, kOpen, u"DTLS 1.0 only: security level 0");
    }
    if (m_nMode != 0) {
      // A server loads both its certificate chain and its key from server.pem in the working
      // directory, and either failure aborts the open.
      if (SSL_CTX_use_certificate_chain_file(m_pCtx, "server.pem") != 1)
        Raise(kOpen, u"SSL_CTX_use_certificate_chain_file() failed");
      if (SSL_CTX_use_PrivateKey_file(m_pCtx, "server.pem", SSL_FILETYPE_PEM) != 1)
        Raise(kOpen, u"SSL_CTX_use_PrivateKey_file() failed");
    }

    CString resolvedText;
    CString source;
    if (m_nMode != 0) {
      m_pUDPSocket->setLocalHost(m_strLocalHost);
      m_pUDPSocket->setLocalPort(m_nLocalPort);
      m_pUDPSocket->bind();
    } else {
      // The client passes the attempt number to the host's resolver. Code 0 means it filled
      // resolvedText; U_EVENT_NOT_HANDLED makes the bare host name the text; any other code
      // raises, and Open does not retry.
      m_pUDPSocket->setPeerPort(m_nTunnelPort);
      *resolved = uEventHandlerResolveHostName(m_pEventHandler, m_strTunnelHost, attempt, &resolvedText);
      if (*resolved != 0 && *resolved != U_EVENT_NOT_HANDLED)
        Raise(kOpen, Join(u"Name resolution failed", Decimal(static_cast<unsigned>(*resolved))));
      if (*resolved == U_EVENT_NOT_HANDLED) resolvedText = m_strTunnelHost;
      CString peer;
      // The configured real IP wins when it is set and differs, ignoring case, from the resolved
      // text. Otherwise the resolved text is used, and the bare host only when that text is empty.
      if (m_strTunnelRealIP.GetLength() != 0 && m_strTunnelRealIP.CompareNoCase(resolvedText) != 0)
        peer = m_strTunnelRealIP;
      else if (resolvedText.GetLength() != 0)
        peer = resolvedText;
      else
        peer = m_strTunnelHost;
      m_pUDPSocket->setPeerHost(peer);
      // An empty source means no best local address was found, and the socket is then not bound
      // here.
      source = GetBestSourceAddress(peer);
      if (source.GetLength() != 0) {
        if (ULogEnabled(80))
          ULogWrite(80, __FILE__, __LINE__, kOpen,
                    formatMessage(u"UDP bind to local address (local address , remote address)", source, resolvedText));
        m_pUDPSocket->setLocalHost(source);
        // Port 0 lets the system pick the local port, so only the address is pinned. This same
        // source is watched for removal once the session is up.
        m_pUDPSocket->setLocalPort(0);
        m_pUDPSocket->bind();
      }
    }
    const SOCKET handle = m_pUDPSocket->getHandle();
    if (handle == INVALID_SOCKET) Raise(kOpen, u"UUDPSocket->getHandle() is INVALID_SOCKET");
    // BIO_NOCLOSE keeps the handle owned by the UUDPSocket, so freeing the BIO never closes it.
    BIO* bio = BIO_new_dgram(handle, BIO_NOCLOSE);
    if (!bio) Raise(kOpen, u"BIO_new_dgram failed");
    // Both time-outs are read from the registry on every open, so a changed value applies from the
    // next connection.
    timeval receiveTimeout = TimeoutFromRegistry(u"DTLSRecvTimeout");
    BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_RECV_TIMEOUT, 0, &receiveTimeout);
    timeval sendTimeout = TimeoutFromRegistry(u"DTLSSendTimeout");
    BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_SEND_TIMEOUT, 0, &sendTimeout);
    m_pSSL = SSL_new(m_pCtx);
    if (!m_pSSL) {
      // No SSL object owns the BIO yet, so it must be freed by hand.
      BIO_free(bio);
      char text[256];
      ERR_error_string_n(ERR_get_error(), text, sizeof text);
      Raise(kOpen, Join(u"Failed to initialize new SSL connection", createString(text)));
    }
    const long minimum = DTLS_get_link_min_mtu(m_pSSL);
    if (ULogEnabled(48))
      ULogWrite(48, __FILE__, __LINE__, kOpen,
                formatMessage(u"Setting DTLS link MTU (minimum link MTU, new link MTU value)", static_cast<int>(minimum),
                              kLinkMtu));
    // The MTU is raised only when the library's minimum is below kLinkMtu. NO_QUERY_MTU stops the
    // library from replacing the set value with one queried from the socket. A failed set is only
    // logged.
    if (minimum < kLinkMtu) {
      SSL_set_options(m_pSSL, SSL_OP_NO_QUERY_MTU);
      if (DTLS_set_link_mtu(m_pSSL, kLinkMtu) == 0)
        U_LOG(1, kOpen, u"DTLS_set_link_mtu Failed to set DTLS socket MTU (value), 1280");
    }
    // One datagram BIO serves both directions. From here the SSL object owns it, so freeResources
    // releases it through SSL_free.
    SSL_set_bio(m_pSSL, bio, bio);
    // The server name is sent as the SNI host name in UTF-8; a null conversion becomes an empty
    // name.
    UUTF8String name(m_strServerName);
    std::string host(name.data() ? name.data() : "", static_cast<size_t>(name.length()));
    SSL_set_tlsext_host_name(m_pSSL, host.c_str());
    // Slot 0 carries this object for client_cert_cb, which receives only the SSL pointer.
    SSL_set_ex_data(m_pSSL, 0, this);

    if (m_nMode != 0) {
      U_LOG(48, kOpen, u"waiting for client to connect");
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(handle, &readable);
      // The server blocks with no time-out until the first datagram arrives, then runs the
      // handshake; only a negative SSL_accept result aborts.
      select(0, &readable, nullptr, nullptr, nullptr);
      U_LOG(48, kOpen, u"client connected");
      SSL_set_accept_state(m_pSSL);
      const int r = SSL_accept(m_pSSL);
      if (r < 0) Raise(kOpen, Join(u"SSL_accept() failed", Decimal(r)));
    } else {
      // The client connects the socket to the peer, then passes the address that getsockname
      // reports to the BIO's connected state.
      m_pUDPSocket->connect();
      sockaddr_storage local;
      int localLength = 28;
      memset(&local, 0, sizeof local);
      if (getsockname(handle, reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
        Raise(kOpen, Join(u"getsockname() error", Decimal(WSAGetLastError())));
      BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &local);
      SSL_set_connect_state(m_pSSL);
      const int r = SSL_connect(m_pSSL);
      // The socket error is read right after SSL_connect, before later calls can overwrite it, so
      // it can go into the exception text.
      const int wsa = WSAGetLastError();
      if (r <= 0)
        Raise(kOpen, CString(u"SSL_connect() failed (ssl error, sys error), ") +
                         SSLErrorToString(SSL_get_error(m_pSSL, r)) + u", " + Decimal(wsa));
      // Validation runs only after a finished handshake. A negative result, which comes from an
      // empty chain, aborts here; VerifySSLCert raises every other failure itself.
      if (m_bCheckServerCert) {
        const int verified = VerifySSLCert();
        if (verified < 0) Raise(kOpen, Join(u"Server SSL certificate validation failure", Decimal(verified)));
      }
    }
    if (ULogEnabled(48))
      ULogWrite(48, __FILE__, __LINE__, kOpen, createString(SSL_get_version(m_pSSL)) + u" session established");
    // The host records the address only when it resolved the name itself and the session came up
    // through it.
    if (m_nMode == 0 && *resolved == 0 && resolvedText.GetLength() != 0)
      uEventHandlerSetPreferredIPForHostName(m_pEventHandler, m_strTunnelHost, resolvedText);
    // m_open is the atomic flag that Read, Write and isAvailable test and that the address watch
    // clears; m_bOpen is the base class's flag, set alongside it.
    m_open.store(1);
    m_bOpen = 1;
    // The watch starts only after the channel is marked open, and only when a source address was
    // bound.
    if (source.GetLength() != 0) StartAddressChangeNotifications(source);
  }
  // A raise anywhere above becomes result here. Partly built SSL objects and the socket remain
  // until the next open or destruction frees them.
  U_CATCH_BOUNDARY_RESULT(kOpen, u"UDTLSChannelImpl::Open() - EXCEPTION", saved, result)
  return result;
}

// A peer that does not parse as IPv6 goes to the socket helper; only an IPv6 peer uses the routing
// table through GetBestRoute2. Each failure is logged and returns an empty text, and openOnce then
// skips the explicit bind.
CString UDTLSChannelImpl::GetBestSourceAddress(const CString& peer) {
  static const WCHAR kName[] = u"UDTLSChannelImpl::GetBestSourceAddress()";
  if (HostAddressType::Parse(peer) != HostAddressType::HOST_ADDRESS_IPV6)
    return USocketHelper::getBestSourceIPForHost(peer);
  if (!m_pfnInitializeIpForwardEntry) {
    U_LOG(1, kName, u"ERROR_CALL_NOT_IMPLEMENTED");
    if (ULogEnabled(1))
      ULogWrite(1, __FILE__, __LINE__, kName,
                formatMessage(u"failed to initialize windows API(error)", peer, ERROR_CALL_NOT_IMPLEMENTED));
    return CString();
  }
  MIB_IPFORWARD_ROW2 route;
  memset(&route, 0, sizeof route);
  m_pfnInitializeIpForwardEntry(&route);
  SOCKADDR_INET destination;
  memset(&destination, 0, sizeof destination);
  int length = 28;
  if (sock_pton(peer, reinterpret_cast<SOCKADDR*>(&destination), &length) != 0) {
    if (ULogEnabled(1)) ULogWrite(1, __FILE__, __LINE__, kName, formatMessage(u"Cannot parse destination address (address)", peer));
    return CString();
  }
  SOCKADDR_INET best;
  memset(&best, 0, sizeof best);
  // Asks for the route to the destination with no interface or source given; best receives the
  // local address the system would use.
  const DWORD rc = GetBestRoute2(nullptr, 0, nullptr, &destination, 0, &route, &best);
  if (rc != NO_ERROR) {
    if (ULogEnabled(1)) ULogWrite(1, __FILE__, __LINE__, kName, formatMessage(u"No route information recived (error:)", peer, rc));
    return CString();
  }
  return AddressText(best);
}

DWORD UDTLSChannelImpl::GetBestRoute2(NET_LUID* luid, NET_IFINDEX index, const SOCKADDR_INET* source,
                                      const SOCKADDR_INET* destination, ULONG sortOptions, PMIB_IPFORWARD_ROW2 route,
                                      SOCKADDR_INET* bestSource) {
  // Returns ERROR_CALL_NOT_IMPLEMENTED when the export was not found, so callers get an error code
  // instead of calling through a null pointer.
  if (!m_pfnGetBestRoute2) {
    U_LOG(1, u"UDTLSChannelImpl::GetBestRoute2()", u"ERROR_CALL_NOT_IMPLEMENTED");
    return ERROR_CALL_NOT_IMPLEMENTED;
  }
  const DWORD rc = m_pfnGetBestRoute2(luid, index, source, destination, sortOptions, route, bestSource);
  if (rc != NO_ERROR && ULogEnabled(1))
    ULogWrite(1, __FILE__, __LINE__, u"UDTLSChannelImpl::GetBestRoute2()", formatMessage(u"failed (error, description)", rc));
  return rc;
}

// The library calls this during a client handshake when the server asks for a certificate. It
// encodes the server's accepted issuer names, asks the host to pick a certificate from the system
// store, and converts the choice and its private key for the library. It returns 1 with both
// outputs set. It returns 0, and no certificate is presented, on any failure or when the host
// picks none.
int UDTLSChannelImpl::client_cert_cb(SSL* ssl, X509** certificate, EVP_PKEY** key) {
  static const WCHAR kName[] = u"UDTLSChannelImpl::client_cert_cb()";
  U_LOG(48, kName, u"Enter. Client certificate requested.");
  int code = 0;
  PCCERT_CONTEXT chosen = nullptr;
  std::vector<CERT_NAME_BLOB> issuers;
  X509* x = nullptr;
  EVP_PKEY* privateKey = nullptr;
  UException saved;
  try {
    if (!certificate || !key) Raise(kName, u"Invalid argument");
    *certificate = nullptr;
    *key = nullptr;
    auto* self = static_cast<UDTLSChannelImpl*>(SSL_get_ex_data(ssl, 0));
    if (!self) Raise(kName, u"Invalid context");
    STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(ssl);
    if (!names) {
      U_LOG(2, kName, u"Error querying client CA list info. ");
    } else if (sk_X509_NAME_num(names) == 0) {
      U_LOG(2, kName, u"No client CA issuers info in list.");
    } else {
      try {
        // Each CA name gets one blob. Entries whose encoding fails stay empty but are still passed
        // to the host.
        issuers.assign(static_cast<size_t>(sk_X509_NAME_num(names)), CERT_NAME_BLOB{0, nullptr});
      } catch (const std::bad_alloc&) {
        Raise(kName, u"Can't alloc memory for trusted issuers info. Skip client certificate");
      }
      for (size_t i = 0; i < issuers.size(); ++i) {
        X509_NAME* name = sk_X509_NAME_value(names, static_cast<int>(i));
        unsigned char* der = nullptr;
        // i2d allocates the DER buffer when der is null; the buffer is released with OPENSSL_free
        // after the host has answered.
        const int length = name ? i2d_X509_NAME(name, &der) : 0;
        if (length <= 0) continue;
        issuers[i].cbData = static_cast<DWORD>(length);
        issuers[i].pbData = der;
      }
    }
    SecPkgContext_IssuerListInfoEx issuerList = {issuers.empty() ? nullptr : issuers.data(),
                                                 static_cast<DWORD>(issuers.size())};
    // No engine of the library reaches the store; the store location goes to the host alone.
    const DWORD location = IsProcessLocalSystem() ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
    const int answer = uEventHandlerSelectClientCert(self->m_pEventHandler, self->m_strServerName,
                                                     issuers.empty() ? nullptr : &issuerList, location, &chosen);
    if (ULogEnabled(48))
      ULogWrite(48, __FILE__, __LINE__, kName,
                formatMessage(u"uEventHandlerSelectClientCert return", answer, static_cast<const void*>(chosen)));
    // Only a success answer that comes with a certificate is used; its DER encoding is copied into
    // a library X509.
    if (answer == 0 && chosen) {
      const unsigned char* der = chosen->pbCertEncoded;
      x = d2i_X509(nullptr, &der, static_cast<long>(chosen->cbCertEncoded));
      if (!x) Raise(kName, u"Can't convert certificate from DER format. Skip client certificate");
      // The library presents a certificate only with its key, which the store gives here.
      privateKey = CertContextPrivateKeyForOpenSSL(chosen);
      if (!privateKey) {
        if (ULogEnabled(2))
          ULogWrite(2, __FILE__, __LINE__, kName,
                    formatMessage(u"no private key for the chosen certificate; none is presented (error)",
                                  static_cast<unsigned>(GetLastError())));
        X509_free(x);
        x = nullptr;
      }
    }
  }
  U_CATCH_BOUNDARY_RESULT(kName, u"UDTLSChannelImpl::client_cert_cb() - EXCEPTION", saved, code)
  int result = 0;
  // On success the library takes both objects; otherwise any partly converted certificate or key
  // is freed here.
  if (code == 0 && x && privateKey) {
    *certificate = x;
    *key = privateKey;
    result = 1;
  } else {
    X509_free(x);
    EVP_PKEY_free(privateKey);
  }
  // The store context and issuer buffers are released on every path, including after a raise.
  if (chosen) CertFreeCertificateContext(chosen);
  for (CERT_NAME_BLOB& blob : issuers) OPENSSL_free(blob.pbData);
  if (ULogEnabled(48)) ULogWrite(48, __FILE__, __LINE__, kName, formatMessage(u"Exit", result));
  return result;
}

// Hands the server's certificate to the host for validation. The leaf becomes a certificate
// context and the intermediates go into that context's store, so the host can build the chain;
// without a chain from the library, only the peer certificate is used. Returns 0 when the host
// accepts and -1 for an empty chain, and raises for any other failure.
int UDTLSChannelImpl::VerifySSLCert() {
  static const WCHAR kName[] = u"UDTLSChannelImpl::VerifySSLCert()";
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(m_pSSL);
  PCCERT_CONTEXT context = nullptr;
  // The first call, with a null output, returns the size; the second writes the DER and advances
  // p.
  auto encode = [&](X509* x, std::vector<BYTE>* out) {
    const int size = i2d_X509(x, nullptr);
    if (size <= 0) Raise(kName, Join(u"Could not alloc bytes", Decimal(size)));
    out->resize(static_cast<size_t>(size));
    BYTE* p = out->data();
    i2d_X509(x, &p);
  };
  if (chain) {
    const int count = sk_X509_num(chain);
    if (ULogEnabled(48))
      ULogWrite(48, __FILE__, __LINE__, kName, formatMessage(u"Certificate chain obtained. # of certs in chain", count));
    if (count < 1) return -1;
    for (int i = 0; i < count; ++i) {
      std::vector<BYTE> der;
      encode(sk_X509_value(chain, i), &der);
      // Entry 0 is the peer's own certificate. A failure to add an intermediate is only logged.
      if (i == 0) {
        context = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                               static_cast<DWORD>(der.size()));
        if (!context) Raise(kName, Join(u"Could not create peer certificate context. Code", Decimal(GetLastError())));
      } else if (!CertAddEncodedCertificateToStore(context->hCertStore, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                   der.data(), static_cast<DWORD>(der.size()),
                                                   CERT_STORE_ADD_ALWAYS, nullptr)) {
        if (ULogEnabled(2))
          ULogWrite(2, __FILE__, __LINE__, kName,
                    formatMessage(u"Could not add intermediate certificate into the store", GetLastError()));
      }
    }
  } else {
    U_LOG(48, kName, u"Failed to obtained certificate chain.");
    // SSL_get1_peer_certificate returns a new reference, so it is freed after encoding on both the
    // normal and the raising path.
    X509* peer = SSL_get1_peer_certificate(m_pSSL);
    if (!peer) Raise(kName, u"Could not obtain peer certificate");
    U_LOG(48, kName, u"Peer certificate obtained.");
    std::vector<BYTE> der;
    try {
      encode(peer, &der);
    } catch (...) {
      X509_free(peer);
      throw;
    }
    X509_free(peer);
    context = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                           static_cast<DWORD>(der.size()));
    if (!context) Raise(kName, Join(u"Could not create certificate context. Code", Decimal(GetLastError())));
  }
  const int answer = uEventHandlerVerifySSLCert(m_pEventHandler, m_strServerName, context);
  CertFreeCertificateContext(context);
  if (answer != 0) Raise(kName, Join(u"Certificate was not validated", Decimal(static_cast<unsigned>(answer))));
  return 0;
}

// Returns the number of bytes decrypted. It returns 0 when nothing was read, either for length 0
// or when the library wants more I/O, for example after a receive time-out. It returns -1 when
// closed or on other errors, including right after the address watch clears m_open.
int UDTLSChannelImpl::Read(BYTE* buffer, int length) {
  if (!m_open.load()) {
    U_LOG(48, kRead, u"channel is not open");
    return -1;
  }
  if (length == 0) return 0;
  const int n = SSL_read(m_pSSL, buffer, length);
  if (n > 0) {
    if (ULogEnabled(112)) ULogWrite(112, __FILE__, __LINE__, kRead, formatMessage(u"read data", n));
    m_received += static_cast<ULONGLONG>(n);
    countIngressIn(static_cast<ULONGLONG>(n));
    countIngressOut(static_cast<ULONGLONG>(n));
    return n;
  }
  const int wsa = WSAGetLastError();
  const int code = SSL_get_error(m_pSSL, n);
  if (ULogEnabled(1)) {
    ULogWrite(1, __FILE__, __LINE__, kRead, formatMessage(u"SSL_read() error (ssl error, wsa error) ", SSLErrorToString(code), wsa));
    ULogWrite(1, __FILE__, __LINE__, kRead, formatMessage(u"buf size to read", length));
  }
  switch (code) {
    case SSL_ERROR_NONE:
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: return 0;
    // A system error, including a datagram too large for the buffer, is treated as a closed
    // transport.
    case SSL_ERROR_SYSCALL:
      if (wsa == WSAEMSGSIZE) U_LOG(2, kRead, u"EMSGSIZE recieved");
      U_LOG(1, kRead, u"Transport connectection closed");
      return -1;
    case SSL_ERROR_ZERO_RETURN: U_LOG(1, kRead, u"Transport connectection closed"); return -1;
    default: return -1;
  }
}

// Returns the bytes written. The full length is returned when the library wants more I/O or the
// system reports EMSGSIZE or ENOBUFS, and 0 for SSL_ERROR_NONE. It returns -1 when closed or on
// other system errors, and -2 on a peer close or any other library error.
int UDTLSChannelImpl::Write(const BYTE* data, int offset, int length) {
  // Requested bytes are counted before the open check, so refused writes still appear in the
  // egress input count; a negative length counts as 0.
  countEgressIn(static_cast<ULONGLONG>(length > 0 ? length : 0));
  if (!m_open.load()) {
    U_LOG(48, kWrite, u"channel is not open");
    return -1;
  }
  if (length == 0) return 0;
  // The offset is applied here, so data must hold offset + length bytes.
  const int n = SSL_write(m_pSSL, data + offset, length);
  if (n > 0) {
    if (ULogEnabled(112)) ULogWrite(112, __FILE__, __LINE__, kWrite, formatMessage(u"write data", n));
    m_sent += static_cast<ULONGLONG>(n);
    countEgressOut(static_cast<ULONGLONG>(n));
    return n;
  }
  const int wsa = WSAGetLastError();
  const int code = SSL_get_error(m_pSSL, n);
  if (ULogEnabled(1)) {
    ULogWrite(1, __FILE__, __LINE__, kWrite, formatMessage(u"SSL_write() error (ssl error, wsa error)", SSLErrorToString(code), wsa));
    ULogWrite(1, __FILE__, __LINE__, kWrite, formatMessage(u"buf size to write", length));
  }
  switch (code) {
    case SSL_ERROR_NONE: return 0;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: return length;
    case SSL_ERROR_SYSCALL:
      if (wsa == WSAEMSGSIZE) {
        U_LOG(2, kWrite,
              u"EMSGSIZE recieved: The socket requires that message be sent atomically, and the size of the message "
              u"to be sent makes this impossible.");
        return length;
      }
      if (wsa == WSAENOBUFS) {
        U_LOG(2, kWrite, u"ENOBUFS recieved: The output queue for a network interface was full.");
        return length;
      }
      return -1;
    case SSL_ERROR_ZERO_RETURN: U_LOG(1, kWrite, u"Transport connectection closed"); return -2;
    default: return -2;
  }
}

// Returns 1 when data can be read, 0 when none arrives within waitMs, and -1 when closed. Records
// already decrypted and buffered in the SSL object are checked first, because waiting on the
// socket would not see them.
int UDTLSChannelImpl::isAvailable(DWORD waitMs) {
  if (!m_open.load()) {
    U_LOG(48, u"UDTLSChannelImpl::isAvailable()", u"channel is not open");
    return -1;
  }
  if (m_pSSL && SSL_pending(m_pSSL) > 0) return 1;
  if (!m_pUDPSocket) return 0;
  return m_pUDPSocket->isAvailable(waitMs) != 0 ? 1 : 0;
}

int UDTLSChannelImpl::isWriteable() { return m_pUDPSocket ? m_pUDPSocket->isWriteable() : 0; }

// The direction argument is ignored. An open session sends its close notification and then shuts
// the socket in both directions. m_open stays set, and the result is always 0.
int UDTLSChannelImpl::shutdown(int) {
  U_LOG(80, u"UDTLSChannelImpl::shutdown()", u"enter");
  if (m_open.load() && m_pSSL) {
    SSL_shutdown(m_pSSL);
    if (m_pUDPSocket) {
      // A failure to get the handle is absorbed here, so shutdown still returns 0.
      UException saved;
      int result = 0;
      try {
        ::shutdown(m_pUDPSocket->getHandle(), SD_BOTH);
      }
      U_CATCH_BOUNDARY_RESULT(u"UDTLSChannelImpl::shutdown()", u"UDTLSChannelImpl::shutdown() - EXCEPTION", saved,
                              result)
    }
  }
  U_LOG(80, u"UDTLSChannelImpl::shutdown()", u"exit");
  return 0;
}

// Stops the watch before closing the socket, then marks the channel closed. The SSL object and
// context stay until the next open or destruction, so getProperties can still report the last
// cipher.
int UDTLSChannelImpl::Close() {
  U_LOG(80, u"UDTLSChannelImpl::Close()", u"enter");
  StopAddressChangeNotifications();
  if (m_pUDPSocket) m_pUDPSocket->close();
  m_open.store(0);
  m_bOpen = 0;
  U_LOG(80, u"UDTLSChannelImpl::Close()", u"exit");
  return 0;
}

// Starts from the transport's properties and overwrites them with this channel's settings. Once a
// cipher is negotiated, it adds the protocol version, the cipher strength and the algorithms
// parsed from the cipher description.
int UDTLSChannelImpl::getProperties(UPropertyList* properties) {
  if (!properties) return 0;
  if (m_iTransport) m_iTransport->getProperties(properties);
  properties->setProperty(u"TunnelHost", m_strTunnelHost);
  properties->setProperty(u"TunnelPort", static_cast<DWORD>(m_nTunnelPort));
  properties->setProperty(u"LocalHost", m_strLocalHost);
  properties->setProperty(u"LocalPort", static_cast<DWORD>(m_nLocalPort));
  properties->setProperty(u"ServerName", m_strServerName);
  properties->setProperty(u"TunnelTransportProto", u"UDP");
  // The flag is written only when checking is off, so an absent value means on, which matches
  // setProperties' default.
  if (!m_bCheckServerCert) properties->setProperty(u"CheckServerSSLCertificate", u"0");
  const SSL_CIPHER* cipher = m_pSSL ? SSL_get_current_cipher(m_pSSL) : nullptr;
  if (cipher) {
    properties->setProperty(u"TunnelTransportSecurityProto", createString(SSL_get_version(m_pSSL), -1, u""));
    properties->setProperty(u"TunnelTransportSecurityCipherStrengthInt", SSL_CIPHER_get_bits(cipher, nullptr));
    char description[256];
    SSL_CIPHER_description(cipher, description, sizeof description);
    std::string text(description);
    size_t at = 0;
    // Splits the description at spaces, tabs and newlines and keeps only name=value words. For
    // example, Enc=AESGCM(256) sets the cipher algorithm to AESGCM(256); words without = are
    // skipped.
    while (at < text.size()) {
      while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '\t')) ++at;
      size_t end = at;
      while (end < text.size() && text[end] != ' ' && text[end] != '\n' && text[end] != '\t') ++end;
      const std::string word = text.substr(at, end - at);
      at = end;
      const size_t eq = word.find('=');
      if (eq == std::string::npos) continue;
      const std::string name = word.substr(0, eq);
      const CString value = createString(word.substr(eq + 1));
      if (name == "Kx") properties->setProperty(u"TunnelTransportSecurityExchAlgo", value);
      else if (name == "Enc") properties->setProperty(u"TunnelTransportSecurityCipherAlgo", value);
      else if (name == "Mac") properties->setProperty(u"TunnelTransportSecurityHashAlgo", value);
    }
  }
  return 0;
}

// Returns INVALID_SOCKET when there is no socket or its handle cannot be obtained.
SOCKET UDTLSChannelImpl::getReadSocket() {
  if (!m_pUDPSocket) return INVALID_SOCKET;
  SOCKET s = INVALID_SOCKET;
  UException saved;
  int result = 0;
  try {
    s = m_pUDPSocket->getHandle();
  }
  U_CATCH_BOUNDARY_RESULT(u"UDTLSChannelImpl::getReadSocket()", u"UDTLSChannelImpl::getReadSocket() - EXCEPTION",
                          saved, result)
  return s;
}

SOCKET UDTLSChannelImpl::getWriteSocket() { return getReadSocket(); }

// Watches unicast address changes for the bound source. Any earlier watch is stopped first, and
// the source is parsed into m_srcAddress, which the callback compares against. Returns 1 when the
// watch is registered, and 0 with no handle when parsing or registration fails.
int UDTLSChannelImpl::StartAddressChangeNotifications(const CString& source) {
  static const WCHAR kName[] = u"UDTLSChannelImpl::StartAddressChangeNotifications()";
  StopAddressChangeNotifications();
  int length = 28;
  if (sock_pton(source, reinterpret_cast<SOCKADDR*>(&m_srcAddress), &length) != 0) {
    if (ULogEnabled(1)) ULogWrite(1, __FILE__, __LINE__, kName, formatMessage(u"Failed to convert source address.", source));
    memset(&m_srcAddress, 0, sizeof m_srcAddress);
    return 0;
  }
  DWORD rc = ERROR_CALL_NOT_IMPLEMENTED;
  // AF_UNSPEC covers both families, FALSE skips the initial notification, and this is the context
  // the callback receives.
  if (m_pfnNotifyUnicastIpAddressChange) {
    rc = m_pfnNotifyUnicastIpAddressChange(AF_UNSPEC, &UDTLSChannelImpl::UnicastIPAddressChangeCallback, this, FALSE,
                                           &m_hNotification);
    if (rc == NO_ERROR) {
      if (ULogEnabled(48))
        ULogWrite(48, __FILE__, __LINE__, kName,
                  formatMessage(u"Start IP address change notifications(address)", source,
                                static_cast<const void*>(m_hNotification)));
      return 1;
    }
  } else {
    U_LOG(1, kName, u"ERROR_CALL_NOT_IMPLEMENTED");
  }
  m_hNotification = nullptr;
  if (ULogEnabled(1))
    ULogWrite(1, __FILE__, __LINE__, kName, formatMessage(u"Cannot start IP address change notifications(error)", rc));
  return 0;
}

// Cancels under m_clNotifyAccess, so overlapping stops cancel a handle only once. Afterwards the
// handle is null and the source is zeroed, so any late notification fails the family comparison.
void UDTLSChannelImpl::StopAddressChangeNotifications() {
  static const WCHAR kName[] = u"UDTLSChannelImpl::StopAddressChangeNotifications()";
  UAutoSync guard(&m_clNotifyAccess, INFINITE);
  if (!m_hNotification) return;
  if (ULogEnabled(48))
    ULogWrite(48, __FILE__, __LINE__, kName,
              formatMessage(u"Stop IP address change notifications(address)", AddressText(m_srcAddress)));
  // Returns once a running notification has returned, so nothing reads the address after this.
  if (m_pfnCancelMibChangeNotify2)
    m_pfnCancelMibChangeNotify2(m_hNotification);
  else
    U_LOG(1, kName, u"ERROR_CALL_NOT_IMPLEMENTED");
  m_hNotification = nullptr;
  memset(&m_srcAddress, 0, sizeof m_srcAddress);
}

void UDTLSChannelImpl::UnicastIPAddressChangeCallback(PVOID context, PMIB_UNICASTIPADDRESS_ROW row,
                                                      MIB_NOTIFICATION_TYPE type) {
  if (ULogEnabled(112)) ULogWrite(112, __FILE__, __LINE__, kWatch, formatMessage(u"ENTER", static_cast<int>(type)));
  if (!context)
    U_LOG(1, kWatch, u"CallerContext is NULL");
  else
    static_cast<UDTLSChannelImpl*>(context)->handleAddressChange(row, type);
  U_LOG(112, kWatch, u"EXIT");
}

// Disconnects the session when its source address goes away. It refreshes the row, then ignores
// non-IP families, notifications other than a parameter change or a deletion, rows of another
// family, rows marked SkipAsSource, and parameter changes to any state but Invalid. Of the rest,
// only a row equal to the source clears m_open. For example, deleting the source disconnects,
// while a change to Preferred is ignored.
void UDTLSChannelImpl::handleAddressChange(PMIB_UNICASTIPADDRESS_ROW row, MIB_NOTIFICATION_TYPE type) {
  if (ULogEnabled(80)) ULogWrite(80, __FILE__, __LINE__, kWatch, formatMessage(u"ENTER", static_cast<int>(type)));
  if (!row) {
    U_LOG(1, kWatch, u"No address information (Row is NULL)");
    return;
  }
  // The row is refreshed so the checks below see the address's current state.
  if (m_pfnGetUnicastIpAddressEntry)
    m_pfnGetUnicastIpAddressEntry(row);
  else
    U_LOG(1, kWatch, u"ERROR_CALL_NOT_IMPLEMENTED");
  const ADDRESS_FAMILY family = row->Address.si_family;
  if (family != AF_INET && family != AF_INET6) {
    if (ULogEnabled(80))
      ULogWrite(80, __FILE__, __LINE__, kWatch, formatMessage(u"Address class is not INET (si_family)", static_cast<int>(family)));
    return;
  }
  const CString address = AddressText(row->Address);
  const CString typeName = NotificationTypeName(type);
  if (ULogEnabled(48))
    ULogWrite(48, __FILE__, __LINE__, kWatch,
              CString(u"IP address state notification (MIB_NOTIFICATION_TYPE=") + typeName +
                  u", MIB_UNICASTIPADDRESS_ROW=[" + RowText(*row) + u"])");
  const CString ignore = CString(u"Ignore IP address state change (address=") + address + u", notification=" +
                         typeName + u", state=" + DadStateName(row->DadState) + u")";
  if (type != MibParameterNotification && type != MibDeleteInstance) {
    if (ULogEnabled(80)) ULogWrite(80, __FILE__, __LINE__, kWatch, formatMessage(u"EXIT - ignore", typeName));
    return;
  }
  if (family != m_srcAddress.si_family) {
    if (ULogEnabled(80))
      ULogWrite(80, __FILE__, __LINE__, kWatch,
                formatMessage(u"Address class does not match (source addr family, notification addr family)",
                              static_cast<int>(m_srcAddress.si_family), static_cast<int>(family)));
    if (ULogEnabled(48)) ULogWrite(48, __FILE__, __LINE__, kWatch, ignore);
    return;
  }
  if (row->SkipAsSource) {
    if (ULogEnabled(80)) ULogWrite(80, __FILE__, __LINE__, kWatch, formatMessage(u"SkipAsSource", address));
    if (ULogEnabled(48)) ULogWrite(48, __FILE__, __LINE__, kWatch, ignore);
    return;
  }
  if (type == MibParameterNotification && row->DadState != IpDadStateInvalid) {
    if (row->DadState == IpDadStateDeprecated && ULogEnabled(48))
      ULogWrite(48, __FILE__, __LINE__, kWatch,
                CString(u"IP address changed state to 'Deprecated' (address=") + address +
                    u" valid life time is about to expire).");
    if (ULogEnabled(48)) ULogWrite(48, __FILE__, __LINE__, kWatch, ignore);
    return;
  }
  if (SIN_ADDR_EQUAL(reinterpret_cast<const SOCKADDR*>(&row->Address), reinterpret_cast<const SOCKADDR*>(&m_srcAddress))) {
    if (ULogEnabled(48))
      ULogWrite(48, __FILE__, __LINE__, kWatch,
                CString(type == MibDeleteInstance ? u"IP address removed. Disconnecting DTLS (address="
                                                  : u"IP address changed state to 'Invalid'. Disconnecting DTLS (address=") +
                    address + u").");
    // Only the flag is cleared: Read, Write and isAvailable then return -1, and the socket and SSL
    // objects stay until Close or the next open.
    m_open.store(0);
  } else if (ULogEnabled(48)) {
    ULogWrite(48, __FILE__, __LINE__, kWatch, CString(u"IP address removed from a system (address=") + address + u").");
  }
}
