/*
 * Opens a tunnel through an HTTP proxy over an underlying transport channel. Open checks the host
 * and port and calls beginConnection. That loop opens the transport, sends CONNECT, reads the
 * answer header byte by byte and acts on the status: 200 finishes, 300–304 aims the transport
 * straight at the Location host, 305 aims it at a new proxy and retries, and 407 runs
 * DoAuthentication, retrying on kAgain. Authentication picks Basic or NTLM from
 * Proxy-Authenticate, asks the event handler for credentials and keeps the plug-in's protected
 * header for the next CONNECT. m_redirectCount, m_credentialRequests and m_legs bound the retries,
 * and each Open resets them.
 */
#include "channel/proxy_channel.h"

#include <cstring>
#include <string>

#include "base/byte_buffer.h"
#include "base/crypted_string.h"
#include "base/exception.h"
#include "base/m_strings.h"
#include "base/message_format.h"
#include "base/reg_access.h"
#include "base/scope_log.h"
#include "base/url.h"
#include "net/ip_address.h"

namespace {

constexpr LPCWSTR kOpen = u"UProxyChannel::Open";
constexpr LPCWSTR kBegin = u"UProxyChannel::beginConnection";
constexpr LPCWSTR kAuth = u"UProxyChannel::DoAuthentication";
// Used when the registry holds no UserAgentString value.
constexpr WCHAR kDefaultUserAgent[] =
    u"Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.1; Trident/6.0; Vemto Networks Client)";

// Every failure in this file throws an UException whose code is -1 or the HTTP status, and the
// enclosing boundary macro handles it.
[[noreturn]] void Fail(LPCWSTR function, unsigned int line, LPCWSTR text, int code = -1) {
  throw UException(code, UCutSourcePath(__FILE__), function, line, u"%s", text);
}
#define PROXY_FAIL(function, ...) Fail((function), __LINE__, __VA_ARGS__)

// Zeroes a std::string or std::u16string through a volatile pointer, so the stores are not
// dropped.
template <typename Text>
void Wipe(Text& s) {
  using Char = typename Text::value_type;
  volatile Char* p = s.empty() ? nullptr : &s[0];
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
}

// Only these four characters count as blanks for the two trim helpers.
bool IsBlank(WCHAR c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

CString TrimLeft(const CString& text) {
  int i = 0;
  while (i < text.GetLength() && IsBlank(text[i])) ++i;
  return text.Mid(i);
}

CString TrimRight(const CString& text) {
  int n = text.GetLength();
  while (n > 0 && IsBlank(text[n - 1])) --n;
  return text.Left(n);
}

// The Location of a redirection as host and port; only http locations are followed.
bool ParseLocation(const UHTTPResponse& answer, CString& host, int& port) {
  CString location;
  if (!answer.GetValue(u"Location", location)) return false;
  int scheme = 0;
  CString path;
  // Accepts only a Location that parses with the http scheme and a non-empty host.
  return ParseURL(Trimmed(location), scheme, host, path, port, false) && scheme == URL_SCHEME_HTTP &&
         host.GetLength() != 0;
}

}  // namespace

// All counters start at zero, and there is no plug-in until the first 407 needs one.
UProxyChannel::UProxyChannel(IUChannel* transport)
    : IUChannelImpl(transport),
      m_port(0),
      m_redirectCount(0),
      m_connectedThroughProxy(0),
      m_credentialRequests(0),
      m_legs(0),
      m_fingerprint{},
      m_plugin(nullptr) {}

// An exception from _close is swallowed so destruction goes on; the plug-in is then deleted and
// the stored header wiped.
UProxyChannel::~UProxyChannel() {
  try {
    if (m_bOpen) _close();
  } catch (...) {
  }
  delete m_plugin;
  m_plugin = nullptr;
  ClearString(m_proxyAuthorization);
}

// Also clears m_connectedThroughProxy, so getProperties then reports the proxy connection as
// disabled.
int UProxyChannel::_close() {
  m_bOpen = 0;
  if (m_iTransport) m_iTransport->Close();
  m_connectedThroughProxy = 0;
  return 0;
}

// Closes only the transport and leaves m_bOpen alone, for use during the handshake.
void UProxyChannel::closeTransport() {
  if (m_iTransport) m_iTransport->Close();
}

int UProxyChannel::Close() {
  int result = 0;
  UException saved;
  try {
    result = _close();
  }
  U_CATCH_BOUNDARY_RESULT(u"UProxyChannel::Close", u"UProxyChannel::Close() - EXCEPTION", saved, result)
  return result;
}

// A header made for the previous host must not go to a new one, so it is wiped.
int UProxyChannel::setHost(const CString& host) {
  m_host = Trimmed(host);
  ClearString(m_proxyAuthorization);
  return 0;
}

int UProxyChannel::setPort(int port) {
  // Keeps the low 16 bits: 65979 (65536 + 443) becomes 443, and 65536 becomes 0, which Open
  // rejects.
  m_port = port & 0xFFFF;
  return 0;
}

int UProxyChannel::setProperties(UPropertyList* list) {
  if (list) {
    setHost(list->getProperty(u"TunnelHost"));
    setPort(static_cast<int>(list->getProperty(u"TunnelPort", static_cast<DWORD>(0))));
    m_targetURL = list->getProperty(u"TargetURL");
    m_proxyHost = list->getProperty(u"ProxyHost");
  }
  // The same list is passed down, and the transport's result is returned.
  return m_iTransport ? m_iTransport->setProperties(list) : 0;
}

int UProxyChannel::getProperties(UPropertyList* list) {
  const int result = m_iTransport ? m_iTransport->getProperties(list) : 0;
  if (!list) return result;
  if (m_connectedThroughProxy) {
    list->setProperty(u"ProxyConnection", u"Enabled");
    // The scheme is reported only when a plug-in exists.
    if (m_plugin) list->setProperty(u"ProxyAuthentication", m_plugin->getScheme());
  } else {
    list->setProperty(u"ProxyConnection", u"Disabled");
  }
  return result;
}

// Resets every retry counter and the fingerprint before the checks, so each Open gets fresh
// limits. Returns 0 when already open or after a 200 answer; any other outcome closes the channel
// and returns -1.
int UProxyChannel::Open() {
  U_SCOPE_LOG(80, kOpen);
  int result = 0;
  UException saved;
  try {
    resetError();
    m_redirectCount = 0;
    m_credentialRequests = 0;
    m_legs = 0;
    std::memset(m_fingerprint, 0, sizeof m_fingerprint);
    if (!m_iTransport) PROXY_FAIL(kOpen, u"UProxyChannel::Open() - m_iTransport is NULL\n");
    if (m_host.GetLength() == 0) PROXY_FAIL(kOpen, u"UProxyChannel::Open() - server is not specified\n");
    if (m_port == 0) PROXY_FAIL(kOpen, u"UProxyChannel::Open() - port is not specified\n");
    if (m_bOpen) return 0;
    m_connectedThroughProxy = 0;
    // beginConnection returns 0 after a 3xx redirection and 407 when authentication stops; Open
    // treats both as failure.
    if (beginConnection() == 200) {
      m_bOpen = 1;
      return 0;
    }
    PROXY_FAIL(kOpen, u"UProxyChannel::Open() - beginConnection() error\n");
  }
  U_CATCH_BOUNDARY_RESULT(kOpen, u"UProxyChannel::Open() - EXCEPTION", saved, result)
  _close();
  return -1;
}

// Builds and writes one CONNECT request. An IPv6 literal is bracketed: host ::1 with port 443
// gives "CONNECT [::1]:443 HTTP/1.0" and "Host: [::1]". A control character or space in the host
// aborts before anything is sent, while control characters in the user agent become spaces.
void UProxyChannel::sendRequest() {
  std::u16string host(static_cast<LPCWSTR>(m_host));
  const int type = HostAddressType::Parse(m_host);
  if (type == HostAddressType::HOST_ADDRESS_IPV6) {
    host = u"[" + host + u"]";
  } else if (type == HostAddressType::HOST_ADDRESS_INVALID) {
    U_LOG(U_LOG_WARNING, kBegin, formatMessage(u"%1, %2", u"Unknown type of address", m_host));
  }
  // The target goes into the request line and a header: nothing in it may end a line.
  for (char16_t c : host)
    if (c < 0x20 || c == 0x7F || c == u' ') PROXY_FAIL(kBegin, u"UProxyChannel::beginConnection() - invalid target host");

  const CString agent = SGetRegistryAsString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vemto Networks\\RemoteAccess",
                                             u"UserAgentString", kDefaultUserAgent, KEY_WOW64_64KEY);
  std::u16string text;
  text.reserve(512);
  text += u"CONNECT " + host + u":" + std::u16string(static_cast<LPCWSTR>(createString(static_cast<INT>(m_port)))) +
          u" HTTP/1.0\r\n";
  text += u"User-Agent: ";
  for (char16_t c : std::u16string(static_cast<LPCWSTR>(agent))) text += (c < 0x20 || c == 0x7F) ? u' ' : c;
  text += u"\r\nHost: " + host + u"\r\n";
  text += u"Content-Length: 0\r\nProxy-Connection: Keep-Alive\r\nPragma: no-cache\r\n";
  if (m_proxyAuthorization.GetLength()) {
    USecureString value(m_proxyAuthorization);
    text += u"Proxy-Authorization: ";
    text += static_cast<LPCWSTR>(value);
    text += u"\r\n";
  }
  text += u"\r\n";
  std::string bytes(text.size(), '\0');
  // Keeps the low 8 bits of each UTF-16 unit, so ASCII text passes unchanged.
  for (size_t i = 0; i < text.size(); ++i) bytes[i] = static_cast<char>(text[i] & 0xFF);
  // Both copies held the authorization value, so each is wiped as soon as it is no longer needed.
  Wipe(text);
  const int length = static_cast<int>(bytes.size());
  const int written = m_iTransport->Write(reinterpret_cast<const BYTE*>(bytes.data()), 0, length);
  Wipe(bytes);
  // A short write counts as failure, and the message reports the number of bytes written.
  if (written != length) {
    CString message;
    message.Format(u"UProxyChannel::beginConnection() - send request error, count=%d", written);
    PROXY_FAIL(kBegin, message);
  }
  m_sent += static_cast<ULONGLONG>(written);
  countEgressOut(static_cast<ULONGLONG>(written));
  U_LOG(U_LOG_DEBUG, kBegin, formatMessage(u"%1, %2", u"write return", written));
}

// Reads one byte at a time, so nothing after the header's blank line is taken from the transport.
// It stops when the last byte and the byte two before it are both '\n', as at the end of
// "\r\n\r\n". It returns the index of that final '\n'.
int UProxyChannel::readAnswerHeader(BYTE* header) {
  int count = 0;
  for (;;) {
    // Checked before each byte, so at most kMaxAnswerHeader bytes are stored and the caller's
    // extra byte stays free.
    if (count >= kMaxAnswerHeader) PROXY_FAIL(kBegin, u"UProxyChannel::beginConnection() - Invalid HTTP header\n");
    // Each byte gets its own kAnswerWaitMs window, polled in steps of 100 ms. The unsigned
    // subtraction keeps the elapsed time right when GetTickCount wraps.
    const DWORD start = GetTickCount();
    while (m_iTransport->isAvailable(100) == 0) {
      if (GetTickCount() - start > kAnswerWaitMs) PROXY_FAIL(kBegin, u"UProxyChannel::beginConnection() - response wait timeout");
    }
    if (m_iTransport->Read(header + count, 1) < 1)
      PROXY_FAIL(kBegin, u"UProxyChannel::beginConnection() - m_iTransport->Read() error");
    ++count;
    m_received += 1;
    if (count >= 3 && header[count - 1] == '\n' && header[count - 3] == '\n') return count - 1;
  }
}

// Drops everything tied to the current proxy except m_credentialRequests, which only Open resets.
void UProxyChannel::forgetProxyCredentials() {
  ClearString(m_proxyAuthorization);
  delete m_plugin;
  m_plugin = nullptr;
  std::memset(m_fingerprint, 0, sizeof m_fingerprint);
  m_legs = 0;
}

// Parses Location, failing with the HTTP status as the exception code, forgets the credentials,
// then closes the transport and re-aims it. For 305 it sets ProxyHost and ProxyPort and leaves the
// transport closed until the loop reopens it. For 300–304 it sets TunnelHost and TunnelPort (port
// 0 becomes 80) and opens the transport at once.
void UProxyChannel::aimTransport(const UHTTPResponse& answer, int status, bool newProxy, CString& host, int& port) {
  if (!ParseLocation(answer, host, port))
    PROXY_FAIL(kBegin,
               newProxy ? u"UProxyChannel::beginConnection() - cannot parse new proxy location"
                        : u"UProxyChannel::beginConnection() - cannot parse new location",
               status);
  // Credentials for this proxy never go to the next one, nor to a host reached directly.
  forgetProxyCredentials();
  UPropertyList aim;
  if (newProxy) {
    aim.setProperty(u"ProxyHost", host);
    aim.setProperty(u"ProxyPort", static_cast<DWORD>(port));
  } else {
    aim.setProperty(u"TunnelHost", host);
    aim.setProperty(u"TunnelPort", static_cast<DWORD>(port ? port : 80));
  }
  // A target redirection connects straight to the host now; a new proxy is connected to by the
  // next CONNECT.
  if (m_iTransport->Close() != 0 || m_iTransport->setProperties(&aim) != 0 || (!newProxy && m_iTransport->Open() != 0))
    PROXY_FAIL(kBegin, u"UProxyChannel::beginConnection() - cannot close transport", status);
}

// Returns 200 once a tunnel stands, 0 after a target redirection and 407 when authentication
// stops. It loops again after a 305 or an authentication retry, and any other status throws.
int UProxyChannel::beginConnection() {
  int result = 0;
  UException saved;
  try {
    for (;;) {
      m_errorCode = 0;
      if (m_iTransport->Open() != 0) PROXY_FAIL(kBegin, u"UProxyChannel::beginConnection() - m_iTransport->Open() error");
      sendRequest();

      // One byte beyond kMaxAnswerHeader so the terminator always fits.
      BYTE header[kMaxAnswerHeader + 1] = {};
      const int length = readAnswerHeader(header);
      // length + 1 also counts the final '\n', which the next line overwrites with 0.
      countIngressIn(static_cast<ULONGLONG>(length + 1));
      header[length] = 0;
      UHTTPResponse answer;
      if (!answer.ParseHeaders(CByteBuffer(reinterpret_cast<const char*>(header))))
        PROXY_FAIL(kBegin, u"UProxyChannel::beginConnection() - Could not parse HTTP header\n");
      const int status = answer.m_statusCode;
      {
        CString line;
        line.Format(u"UProxyChannel::beginConnection()   server return HTTP code=%d\n", status);
        U_LOG(U_LOG_INFO, kBegin, line);
      }

      if (status == 200) {
        m_connectedThroughProxy = 1;
        resetError();
        return 200;
      }
      // The transport now reaches the target directly, so the caller gets 0 rather than 200, and
      // the event handler is asked to look up the proxy for the target URL again.
      if (status >= 300 && status <= 304) {
        setError(status, u"Redirection to host required");
        U_LOG(U_LOG_INFO, kBegin, u"UProxyChannel::beginConnection: change location");
        CString host;
        int port = 0;
        aimTransport(answer, status, false, host, port);
        if (m_targetURL.GetLength()) uEventHandlerFindProxyForUrl(m_pEventHandler, m_targetURL, static_cast<LPCWSTR>(nullptr), 0);
        return 0;
      }
      if (status == 305) {
        setError(305, u"Proxy redirection required");
        // At most kMaxRedirects proxy redirections per Open; only Open resets the counter.
        if (m_redirectCount >= kMaxRedirects)
          PROXY_FAIL(kBegin, u"UProxyChannel::beginConnection() - exceeded maximum redirect count (5)", status);
        ++m_redirectCount;
        U_LOG(U_LOG_INFO, kBegin, u"UProxyChannel::beginConnection: change proxy location");
        CString host;
        int port = 0;
        aimTransport(answer, status, true, host, port);
        m_proxyHost = host;
        if (m_targetURL.GetLength()) uEventHandlerFindProxyForUrl(m_pEventHandler, m_targetURL, static_cast<LPCWSTR>(host), static_cast<int>(port));
        // The loop reopens the transport, now aimed at the new proxy, and sends CONNECT there
        // without the old proxy's credentials.
        continue;
      }
      if (status == 407) {
        setError(407, u"Authentication required");
        U_LOG(U_LOG_WARNING, kBegin, u"Proxy server requires authentication");
        // kAgain means a fresh header value is waiting for the next CONNECT; kDone ends the
        // handshake with 407.
        if (DoAuthentication(answer) == kAgain) continue;
        return 407;
      }
      // The transport is closed, and the status becomes both the error code and the exception
      // code.
      m_errorCode = status;
      closeTransport();
      CString message;
      message.Format(u"UProxyChannel::beginConnection() - unknown response - %d", status);
      PROXY_FAIL(kBegin, message, status);
    }
  }
  U_CATCH_BOUNDARY_RESULT(kBegin, u"UProxyChannel::beginConnection() - EXCEPTION", saved, result)
  return result;
}

// Goes through every Proxy-Authenticate header. NTLM wins at once, while BASIC may be overwritten
// by a later BASIC. The realm is parsed only when the parameters begin with "realm"; otherwise all
// the parameter text is returned as the realm. Example: 'Basic realm="corp"' gives BASIC and corp.
void UProxyChannel::GetAuthenticationScheme(const UHTTPResponse& answer, CString& scheme, CString& realm) {
  scheme.Empty();
  realm.Empty();
  CString value;
  for (int i = 0; answer.GetValues(u"Proxy-Authenticate", i, value); ++i) {
    // The stored value keeps the line's CR, which is no part of it.
    while (value.GetLength() && (value[value.GetLength() - 1] == u'\r' || value[value.GetLength() - 1] == u'\n'))
      value = value.Left(value.GetLength() - 1);
    const CString text = TrimLeft(value);
    const int space = text.Find(u' ');
    CString token = space < 0 ? text : text.Left(space);
    CString parameters = space < 0 ? CString() : TrimLeft(text.Mid(space));
    token = TrimRight(token);
    token.MakeUpper();
    CString thisRealm = parameters;
    if (parameters.GetLength() >= 5 && parameters.Left(5).CompareNoCase(u"realm") == 0) {
      thisRealm = Trimmed(parameters.Mid(5));
      if (thisRealm.GetLength() && thisRealm[0] == u'=') thisRealm = thisRealm.Mid(1);
      if (thisRealm.GetLength() && thisRealm[0] == u'"') thisRealm = thisRealm.Mid(1);
      if (thisRealm.GetLength() > 1 && thisRealm[thisRealm.GetLength() - 1] == u'"')
        thisRealm = thisRealm.Left(thisRealm.GetLength() - 1);
    }
    U_LOG(U_LOG_DEBUG, u"UProxyChannel::GetAuthenticationScheme",
          formatMessage(u"%1, %2", u"Server's suggested authentification scheme", token));
    if (token == u"BASIC") {
      scheme = u"BASIC";
      realm = thisRealm;
    } else if (token == u"NTLM") {
      scheme = u"NTLM";
      realm = thisRealm;
      return;
    }
  }
}

// An existing plug-in of the same scheme is kept, so an NTLM exchange in progress survives between
// legs. A scheme change replaces it and clears the fingerprint. Returns false for an unsupported
// scheme.
bool UProxyChannel::CreateAuthenticationPlugin(const CString& scheme) {
  if (m_plugin && m_plugin->getScheme() != scheme) {
    delete m_plugin;
    m_plugin = nullptr;
    std::memset(m_fingerprint, 0, sizeof m_fingerprint);
  }
  if (m_plugin) return true;
  m_plugin = UCreateProxyAuthenticationPlugin(scheme);
  return m_plugin != nullptr;
}

// Reads and discards the 407 body so that the next answer on the kept-alive connection starts at
// its header. Without Content-Length the length stays 0 and nothing is read. An unparsable value,
// a negative one or one above kMaxDrainedBody closes the transport instead.
void UProxyChannel::drainBody(const UHTTPResponse& answer) {
  CString text;
  int length = 0;
  if (answer.GetValue(u"Content-Length", text)) {
    int ok = 0;
    length = toInt(Trimmed(text), -1, &ok);
    if (!ok) length = -1;  // a body of unknown length cannot be skipped
  }
  if (length < 0 || length > kMaxDrainedBody) {
    U_LOG(U_LOG_WARNING, kAuth, u"drop big proxy response");
    closeTransport();
    return;
  }
  BYTE piece[2048];
  const DWORD start = GetTickCount();
  // The whole body shares one kDrainWaitMs window, and each read is capped at the 2048-byte
  // buffer. A negative read stops draining without closing the transport.
  while (length > 0) {
    if (GetTickCount() - start > kDrainWaitMs) {
      U_LOG(U_LOG_WARNING, kAuth, u"connection timed out");
      closeTransport();
      return;
    }
    if (m_iTransport->isAvailable(100) == 0) continue;
    const int n = m_iTransport->Read(piece, length < 2048 ? length : 2048);
    if (n < 0) return;
    length -= n;
    m_received += static_cast<ULONGLONG>(n);
  }
}

// Returns kAgain once a new header value is stored, and kDone when it gives up. Mid-exchange it
// counts legs and keeps or drops the connection. Otherwise it closes the connection and asks the
// event handler for fresh credentials, counting each request in m_credentialRequests.
UProxyChannel::Next UProxyChannel::DoAuthentication(const UHTTPResponse& answer) {
  CString scheme, realm;
  GetAuthenticationScheme(answer, scheme, realm);
  if (scheme.GetLength() == 0) {
    U_LOG(U_LOG_ERROR, kAuth, u"No supported authentication scheme");
    closeTransport();
    return kDone;
  }
  {
    CString line;
    line.Format(u"UProxyChannel::DoAuthentication(): Use authentification scheme (type=%s\n", static_cast<LPCWSTR>(scheme));
    U_LOG(U_LOG_INFO, kAuth, line);
  }
  if (!CreateAuthenticationPlugin(scheme)) {
    U_LOG(U_LOG_ERROR, kAuth, formatMessage(u"Failed to initialize support for %1 scheme", scheme));
    closeTransport();
    return kDone;
  }
  // In the code shown, only the NTLM plug-in sets m_continueNeeded, after a leg that expects a
  // challenge.
  if (m_plugin->isContinueNeeded()) {
    // A proxy that keeps challenging an exchange in progress must not keep us here.
    if (++m_legs > kMaxLegsPerCredentials) {
      U_LOG(U_LOG_ERROR, kAuth, u"Too many failed authentication attempts");
      closeTransport();
      return kDone;
    }
    // An NTLM exchange belongs to its connection. HTTP/1.1 proxies keep it with "Connection"
    // rather than "Proxy-Connection"; either one keeps it open.
    CString connection, proxyConnection;
    answer.GetValue(u"Proxy-Connection", proxyConnection);
    answer.GetValue(u"Connection", connection);
    // Proxy-Connection decides when it is present, and Connection counts only without it; e.g.
    // "Proxy-Connection: close" with "Connection: keep-alive" closes.
    if (Trimmed(proxyConnection).CompareNoCase(u"keep-alive") == 0 ||
        (proxyConnection.GetLength() == 0 && Trimmed(connection).CompareNoCase(u"keep-alive") == 0)) {
      drainBody(answer);
    } else {
      U_LOG(U_LOG_DEBUG, kAuth, u"close not keep-alived connection");
      // After this close, the next leg's CONNECT goes over a new connection.
      closeTransport();
    }
  } else {
    U_LOG(U_LOG_DEBUG, kAuth, formatMessage(u"%1, %2", u"do authentication", m_credentialRequests));
    // Closed before the prompt, so no connection stays open while the user answers.
    closeTransport();
    // At most kMaxCredentialRequests prompts per Open.
    if (++m_credentialRequests > kMaxCredentialRequests) {
      U_LOG(U_LOG_ERROR, kAuth, u"Too many failed authentication attempts");
      return kDone;
    }
    // A fresh set of credentials gets a fresh leg count.
    m_legs = 0;
    CString user, domain, password;
    ProxyCredentialsRequest request;
    request.keyText = m_host;
    request.realm = realm;
    request.prompt = m_proxyHost;
    request.scheme = scheme;
    // The handler gets a pointer to the channel's fingerprint buffer, not a copy.
    request.digest = m_fingerprint;
    request.user = &user;
    request.domain = &domain;
    request.password = &password;
    // A nonzero result means the request was refused, and no header is built.
    if (uEventHandlerRequestProxyCredentials(m_pEventHandler, &request) != 0) {
      ClearString(password);
      U_LOG(U_LOG_WARNING, kAuth, u"User cancelled proxy credentials dialog. Access denied");
      return kDone;
    }
    m_plugin->setCredentials(user, domain, password);
    // The plug-in now holds its own copy, so the local password is wiped.
    ClearString(password);
  }
  ClearString(m_proxyAuthorization);
  // Both paths end here: on the NTLM leg the answer carries the challenge, and an empty result
  // makes the retried CONNECT go without Proxy-Authorization.
  m_proxyAuthorization = m_plugin->getProxyAuthorization(m_host, realm, answer);
  return kAgain;
}
