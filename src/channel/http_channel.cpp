/*
 * Opens the tunnel of an HTTP channel layer: one GET request is sent over the transport, and only
 * the answer header is read back. setProperties fills the fields and getProperties reports them.
 * Open checks them, may first fetch the gateway preconfig through the hooks set by
 * USetGatewayWebHooks, then calls beginConnection. beginConnection takes the session from the
 * event handler and builds the request with buildRequest. It writes the request, reads the header
 * with readAnswerHeader and hands it to checkAnswer, which rejects a status other than 200 and
 * keeps the addresses the answer names. Buffers that hold the session are wiped once used.
 */
#include "channel/http_channel.h"

#include <cstring>
#include <string>

#include "base/crypted_string.h"
#include "base/exception.h"
#include "base/m_strings.h"
#include "base/message_format.h"
#include "base/reg_access.h"
#include "base/scope_log.h"
#include "base/url.h"
#include "platform/utf.h"

namespace {

constexpr LPCWSTR kOpen = u"UHTTPChannel::Open";
constexpr LPCWSTR kBegin = u"UHTTPChannel::beginConnection";
constexpr LPCWSTR kPreconfig = u"UHTTPChannel::getPreconfig";

// 0 until a preconfig answer has arrived, 1 after one, 2 once it asked for the cookie. It is
// shared by every channel in the process, and beginConnection reads it to choose cookie mode.
std::atomic<int> g_preconfigState{0};
// Not owned. USetGatewayWebHooks may replace it at any time, so each use loads it once into a
// local.
std::atomic<const UGatewayWebHooks*> g_webHooks{nullptr};

[[noreturn]] void Fail(LPCWSTR function, unsigned int line, LPCWSTR text, int code = -1) {
  throw UException(code, UCutSourcePath(__FILE__), function, line, u"EXCEPTION - %s", text);
}
#define CHANNEL_FAIL(function, ...) Fail((function), __LINE__, __VA_ARGS__)

bool Present(const UPropertyList& list, LPCWSTR key) { return list.findItem(key) != nullptr; }

// A value that goes into the request line or a header: no control character and no blank,
// so that it can neither end the line nor start another piece.
void CheckValue(const std::u16string& value, LPCWSTR what) {
  // Rejects C0 controls, DEL and the blank. A CR or LF in a session or host would end the header
  // line and start another, and a blank would end the request target.
  for (char16_t c : value)
    if (c < 0x20 || c == 0x7F || c == u' ') {
      throw UException(-1, UCutSourcePath(__FILE__), kBegin, __LINE__, u"EXCEPTION - %s, %s",
                       u"invalid character in request value", what);
    }
}

// A query value: "&", "=", "#", "%" and non-ASCII characters (as UTF-8) percent-encoded.
void AppendQueryValue(std::u16string& out, const std::u16string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string utf8 = vemto_platform::Utf16ToUtf8(value.data(), value.size());
  // All bytes pass unchanged except non-ASCII and these four delimiters; "+" and "?" pass too. For
  // example, "a&b" becomes "a%26b", and é, UTF-8 C3 A9, becomes "%C3%A9".
  for (unsigned char c : utf8) {
    if (c >= 0x80 || c == '&' || c == '=' || c == '#' || c == '%') {
      out += u'%';
      out += static_cast<char16_t>(kHex[c >> 4]);
      out += static_cast<char16_t>(kHex[c & 15]);
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  for (auto& c : utf8) c = 0;
}

void WipeBytes(std::string& s) {
  volatile char* p = s.empty() ? nullptr : &s[0];
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
}
void WipeText(std::u16string& s) {
  volatile char16_t* p = s.empty() ? nullptr : &s[0];
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
}

bool IPv6Capable() {
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  // IPv6 is offered only on a Windows major version of 6 or above that can also create an IPv6 UDP
  // socket; the socket is closed at once.
  if (!GetVersionExW(&version) || version.dwMajorVersion < 6) return false;
  SOCKET s = socket(AF_INET6, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) return false;
  closesocket(s);
  return true;
}

std::u16string Text(const CString& s) { return std::u16string(static_cast<LPCWSTR>(s)); }

}  // namespace

const WCHAR UHTTPChannel::kDefaultUserAgent[] =
    u"Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.1; Trident/6.0; Vemto Networks Client)";

void USetGatewayWebHooks(const UGatewayWebHooks* hooks) { g_webHooks.store(hooks); }

int UHTTPChannel::getPreconfigState() { return g_preconfigState.load(); }
void UHTTPChannel::resetPreconfigStateForTest(int state) { g_preconfigState.store(state); }

UHTTPChannel::UHTTPChannel(IUChannel* transport)
    : IUChannelImpl(transport),
      m_remotePort(0),
      m_csTunnelPort(0),
      m_tunnelType(0),
      m_bUseTWyne(false),
      m_bFastPPPMode(0),
      m_gzip(false),
      m_clientKeepAlive(false),
      m_stop(false) {
  m_userAgent = SGetRegistryAsString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vemto Networks\\RemoteAccess",
                                     u"UserAgentString", kDefaultUserAgent, KEY_WOW64_64KEY);
}

UHTTPChannel::~UHTTPChannel() {
  if (m_bOpen) _close();
  ClearString(m_sessionID);
}

int UHTTPChannel::_close() {
  m_bOpen = 0;
  // Setting m_stop makes a readAnswerHeader running on another thread give up after its current
  // 100 ms poll.
  m_stop.store(true);
  if (m_iTransport) m_iTransport->Close();
  return 0;
}

int UHTTPChannel::Close() {
  int result = 0;
  UException saved;
  try {
    result = _close();
  }
  U_CATCH_BOUNDARY_RESULT(u"UHTTPChannel::Close", u"UHTTPChannel::Close() - EXCEPTION", saved, result)
  return result;
}

int UHTTPChannel::Open() {
  U_SCOPE_LOG(80, kOpen);
  int result = 0;
  UException saved;
  try {
    resetError();
    // A stop left over from an earlier Close is cleared first, so this attempt can wait for its
    // answer.
    m_stop.store(false);
    if (!m_iTransport) CHANNEL_FAIL(kOpen, u"m_iTransport is NULL");
    // Tunnel type 2, the /myvpn request, needs no remote host, port or session here; the session
    // may still come from the event handler in beginConnection.
    if (m_tunnelType != 2) {
      if (m_remoteHost.GetLength() == 0) CHANNEL_FAIL(kOpen, u"server is not specified");
      if (m_remotePort == 0) CHANNEL_FAIL(kOpen, u"port is not specified");
      if (m_sessionID.GetLength() == 0) CHANNEL_FAIL(kOpen, u"SessionID is not specified");
    }
    if (m_bOpen) return 0;
    // The preconfig is fetched only while no answer has come yet. Its failure is only logged, and
    // the tunnel still opens in query mode.
    if (g_preconfigState.load() == 0 && getPreconfig() != 0) U_LOG(U_LOG_ERROR, kOpen, u"getPreconfig() error");
    const int rc = beginConnection();
    if (rc != 0) CHANNEL_FAIL(kOpen, u"beginConnection() error", rc);
    if (m_companion) {
      UPropertyList addresses;
      addresses.setProperty(u"X-VPN-client-IP", m_clientIPv4);
      addresses.setProperty(u"X-VPN-client-IPv6", m_clientIPv6);
      m_companion->setProperties(&addresses, 0);
    }
    m_bOpen = 1;
    return 0;
  }
  U_CATCH_BOUNDARY_RESULT(kOpen, u"UHTTPChannel::Open() - EXCEPTION", saved, result)
  _close();
  return result;
}

int UHTTPChannel::getPreconfig() {
  int result = 0;
  UException saved;
  try {
    const UGatewayWebHooks* hooks = g_webHooks.load();
    if (!hooks || !hooks->doGetRequestBody) CHANNEL_FAIL(kPreconfig, u"gateway web session not available");
    const CString body = hooks->doGetRequestBody(m_tunnelHost, m_csTunnelPort, u"/pre/config.php?version=2.0", 8, 0);
    int expected = 0;
    // This moves 0 to 1 only, so a 2 set meanwhile by another channel is kept. An empty body still
    // counts as an answer and is not asked for again; a throw above leaves 0, so the next Open
    // retries.
    g_preconfigState.compare_exchange_strong(expected, 1);
    if (body.GetLength() == 0) {
      U_LOG(U_LOG_ERROR, kPreconfig, u"pre/config.php response not received");
      return 0;
    }
    U_LOG(U_LOG_INFO, kPreconfig, u"pre/config.php response received.");
    const CString value = hooks->getNode ? hooks->getNode(body, u"HEADER_COOKIE", 0, CString()) : CString();
    // Only a HEADER_COOKIE node equal to "yes", in any case, switches every later request in the
    // process to cookie mode. Without getNode the node reads as absent.
    if (value.CompareNoCase(u"yes") == 0) {
      g_preconfigState.store(2);
      U_LOG(U_LOG_INFO, kPreconfig, u"HEADER_COOKIE PRESENT");
    } else {
      U_LOG(U_LOG_ERROR, kPreconfig, u"HEADER_COOKIE ABSENT");
    }
  }
  U_CATCH_BOUNDARY_RESULT(kPreconfig, u"Exception while getting preconfig to get HEADER_COOKIE", saved, result)
  return result;
}

std::string UHTTPChannel::buildRequest(bool cookieMode) {
  std::u16string r;
  r.reserve(1024);
  struct WipeOnExit {
    std::u16string& text;
    ~WipeOnExit() { WipeText(text); }
  } wipe{r};

  bool tunnelPath = false;
  // Type 2 asks for /myvpn. Types 0 to 3 otherwise ask for /twyne or /tunnel by m_bUseTWyne. Any
  // other type throws before anything is sent.
  if (m_tunnelType == 2) {
    r += u"GET /myvpn?";
  } else if (m_tunnelType >= 0 && m_tunnelType <= 3) {
    tunnelPath = !m_bUseTWyne;
    r += m_bUseTWyne ? u"GET /twyne?" : u"GET /tunnel?";
  } else {
    throw UException(-1, UCutSourcePath(__FILE__), kBegin, __LINE__, u"EXCEPTION - %s, %d", u"invalid tunnel type",
                     m_tunnelType);
  }
  if (tunnelPath) cookieMode = false;  // this path never carries the cookie
  r += IPv6Capable() ? u"ipv4=yes&ipv6=yes" : u"ipv4=yes&ipv6=no";
  if (tunnelPath) {
    CheckValue(Text(m_remoteHost), u"RemoteHost");
    r += u"&host=";
    AppendQueryValue(r, Text(m_remoteHost));
    r += u"&port=";
    r += Text(createString(static_cast<INT>(m_remotePort)));
  }
  if (m_tunnelType == 2) {
    if (m_clientIPv4.GetLength()) {
      CheckValue(Text(m_clientIPv4), u"X-VPN-client-IP");
      r += u"&IP=";
      AppendQueryValue(r, Text(m_clientIPv4));
    }
    if (m_workstation.GetLength()) {
      CheckValue(Text(m_workstation), u"WorkstationHostname");
      r += u"&hostname=";
      AppendQueryValue(r, Text(m_workstation));
    }
  }
  if (m_gzip) r += u"&gzip=yes";
  if (m_tunnelType == 2) {
    r += m_bFastPPPMode ? u"&hdlc_framing=no" : u"&hdlc_framing=yes";
    U_LOG(U_LOG_INFO, kBegin, m_bFastPPPMode ? u"hdlc_framing=no" : u"hdlc_framing=yes");
  }
  if (m_tunnelType == 0) r += u"&apptype=nimbet";
  if (m_clientKeepAlive) r += u"&client_keepalive=yes";
  // Params is checked but appended as is, not encoded, so it can carry several parameters of its
  // own, such as "a=1&b=2".
  if (m_params.GetLength()) {
    CheckValue(Text(m_params), u"Params");
    r += u"&";
    r += Text(m_params);
  }
  {
    USecureString session(m_sessionID);
    std::u16string plain(static_cast<LPCWSTR>(session));
    struct WipePlain {
      std::u16string& text;
      ~WipePlain() { WipeText(text); }
    } wipePlain{plain};
    CheckValue(plain, u"SessionID");
    // In cookie mode the request line ends before the session, and a Cookie header carries it.
    // Otherwise the session is the last query parameter, percent-encoded, and the line ends after
    // it.
    if (cookieMode) {
      r += u" HTTP/1.0\r\nCookie: QMXSession=";
      r += plain;
      r += u"\r\n";
    } else {
      r += u"&sess=";
      AppendQueryValue(r, plain);
      r += u" HTTP/1.0\r\n";
    }
  }
  r += u"User-Agent: ";
  r += Text(m_userAgent);
  r += u"\r\n";
  if (m_tunnelHost.GetLength()) {
    CheckValue(Text(m_tunnelHost), u"TunnelHost");
    r += u"Host: ";
    r += Text(m_tunnelHost);
    r += u"\r\n";
  }
  r += u"\r\n";
  if (ULogEnabled(U_LOG_DEBUG))
    U_LOG(U_LOG_DEBUG, kBegin, formatMessage(u"%1, %2", u"request", HTTPTextForLog(CString(r.c_str()))));
  std::string bytes(r.size(), '\0');
  // Each UTF-16 unit keeps only its low byte; the percent-encoded parts are plain ASCII by then.
  for (size_t i = 0; i < r.size(); ++i) bytes[i] = static_cast<char>(r[i] & 0xFF);
  return bytes;
}

int UHTTPChannel::readAnswerHeader(BYTE* buffer) {
  int count = 0;
  // Reads one byte at a time, so nothing after the blank line is taken from the transport. start
  // is reset for each byte, so kAnswerWaitMs limits the wait for each byte, not for the whole
  // header. m_stop is checked after every 100 ms poll, whether data came or not.
  while (count < kMaxAnswerHeader) {
    const DWORD start = GetTickCount();
    for (;;) {
      const int ready = m_iTransport->isAvailable(100);
      if (m_stop.load()) CHANNEL_FAIL(kBegin, u"requested to stop. abort");
      if (ready != 0) break;
      const DWORD waited = GetTickCount() - start;
      if (waited > kAnswerWaitMs)
        throw UException(-1, UCutSourcePath(__FILE__), kBegin, __LINE__, u"EXCEPTION - %s, %u, %u",
                         u"response wait timeout (timeout ms, time passed ms)", kAnswerWaitMs, waited);
    }
    const int n = m_iTransport->Read(buffer + count, 1);
    if (n < 0) CHANNEL_FAIL(kBegin, u"m_iTransport->Read() error");
    if (n == 0) continue;
    ++count;
    // Uses the same end test as makeRequest, a line feed two bytes after another. The returned
    // count includes that final line feed.
    if (count >= 3 && buffer[count - 1] == '\n' && buffer[count - 3] == '\n') return count;
  }
  return -count;  // full without an end
}

void UHTTPChannel::checkAnswer(const BYTE* header, int length, bool found) {
  U_LOG(U_LOG_INFO, kBegin, formatMessage(u"%1, %2", u"find header pos", length));
  if (ULogEnabled(U_LOG_DEBUG)) {
    std::u16string text(header, header + (length > 0 ? length : 0));
    U_LOG(U_LOG_DEBUG, kBegin, HTTPTextForLog(CString(text.c_str())));
  }
  const BYTE* end = header + length;
  const BYTE* http = nullptr;
  // Without an end, or with fewer than four bytes, no search is made and the answer fails below.
  if (found && length >= 4)
    for (const BYTE* p = header; p + 4 <= end && !http; ++p)
      if (std::memcmp(p, "HTTP", 4) == 0) http = p;
  if (!http) CHANNEL_FAIL(kBegin, u"Could not find valid HTTP response");
  if (http > header) {
    U_LOG(U_LOG_INFO, kBegin, formatMessage(u"Packet(s) with %1 bytes arrived reordered", static_cast<int>(http - header)));
    U_LOG(U_LOG_WARNING, kBegin, u"Reordering handling is not compiled in");
  }
  const std::string text(reinterpret_cast<const char*>(http), static_cast<size_t>(end - http));
  UHTTPResponse response;
  if (!response.ParseHeaders(CByteBuffer(text.c_str()))) CHANNEL_FAIL(kBegin, u"Could not parse HTTP header");
  const int status = response.m_statusCode;
  U_LOG(U_LOG_INFO, kBegin, formatMessage(u"%1, %2", u"server returned HTTP code", status));
  // A 504 is reported as kSessionNotAccepted, both in m_errorCode and as the exception code that
  // beginConnection returns. Any other status except 200 is kept in m_errorCode, with code -1.
  if (status == 504) {
    m_errorCode = static_cast<LONG>(kSessionNotAccepted);
    throw UException(static_cast<int>(kSessionNotAccepted), UCutSourcePath(__FILE__), kBegin, __LINE__,
                     u"EXCEPTION - %s, %d", u"wrong response HTTP code", status);
  }
  if (status != 200) {
    m_errorCode = status;
    throw UException(-1, UCutSourcePath(__FILE__), kBegin, __LINE__, u"EXCEPTION - %s, %d", u"wrong response HTTP code",
                     status);
  }
  // gzip stays on only if it was asked for and the answer's gzip header, trimmed, is "yes" in any
  // case.
  if (m_gzip) {
    CString value;
    m_gzip = response.GetValue(u"gzip", value) && Trimmed(value).CompareNoCase(u"yes") == 0;
    U_LOG(U_LOG_INFO, kBegin, formatMessage(u"%1, %2", u"gzip", value));
  }
  CString value;
  if (response.GetValue(u"X-VPN-client-IP", value)) m_clientIPv4 = value;
  if (response.GetValue(u"X-VPN-server-IP", value)) m_serverIPv4 = value;
  if (response.GetValue(u"X-VPN-client-IPv6", value)) m_clientIPv6 = value;
  if (response.GetValue(u"X-VPN-server-IPv6", value)) m_serverIPv6 = value;
  // Header values keep the blank after the colon and a trailing CR, hence the trims. A field the
  // answer does not name keeps its earlier value.
  m_clientIPv4 = Trimmed(m_clientIPv4);
  m_serverIPv4 = Trimmed(m_serverIPv4);
  m_clientIPv6 = Trimmed(m_clientIPv6);
  m_serverIPv6 = Trimmed(m_serverIPv6);
}

void UHTTPChannel::keepErrorPage() {
  // After a failed start the peer may have sent an error page behind the header. If data is ready
  // within the 10 ms poll, up to 1000 bytes of it are kept in m_errorText and counted as received.
  if (!m_iTransport || m_iTransport->isAvailable(10) <= 0) return;
  BYTE page[1000];
  const int n = m_iTransport->Read(page, sizeof page);
  if (n <= 0) return;
  m_errorText = createString(reinterpret_cast<LPCSTR>(page), n);
  m_received += static_cast<ULONGLONG>(n);
  countIngressIn(static_cast<ULONGLONG>(n));
}

int UHTTPChannel::beginConnection() {
  int result = 0;
  UException saved;
  try {
    m_errorCode = 0;
    const bool cookieMode = g_preconfigState.load() == 2;
    if (!m_iTransport) CHANNEL_FAIL(kBegin, u"invalid transport");

    const CString before = m_sessionID;
    CString current, url;
    if (!m_pEventHandler)
      U_LOG(U_LOG_WARNING, kBegin, u"WARNING: m_pEventHandler is NULL");
    else
      m_pEventHandler->HandleEvent(EVENT_TYPE_LX_SESSION_GET_CURRENT, 0, &current, &url, nullptr);
    // A session named by the event handler replaces the configured one, and current is cleared
    // right after.
    if (current.GetLength()) {
      UCryptedString::EncryptString(current);
      m_sessionID = current;
      ClearString(current);
    }
    if (m_sessionID.GetLength() == 0) {
      m_errorCode = static_cast<LONG>(kSessionNotAccepted);
      CHANNEL_FAIL(kBegin, u"invalid session", static_cast<int>(kSessionNotAccepted));
    }
    // A changed session drops the client address kept from earlier, so a /myvpn request does not
    // send it as IP.
    if (m_sessionID != before && m_clientIPv4.GetLength()) m_clientIPv4.Empty();
    // A URL from the event handler redirects the transport: its host and port are set as
    // TunnelHost and TunnelPort. A URL that does not parse is ignored.
    if (url.GetLength()) {
      int scheme = 0, port = 0;
      CString host, path;
      if (ParseURL(url, scheme, host, path, port, true)) {
        UPropertyList target;
        target.setProperty(u"TunnelHost", host);
        target.setProperty(u"TunnelPort", static_cast<DWORD>(port));
        m_iTransport->setProperties(&target);
      }
    }

    // Built, and every value checked, before the transport opens: a refused value sends nothing.
    std::string request = buildRequest(cookieMode);
    struct WipeOnExit {
      std::string& bytes;
      ~WipeOnExit() { WipeBytes(bytes); }
    } wipe{request};

    if (m_iTransport->Open() != 0) CHANNEL_FAIL(kBegin, u"m_iTransport->Open() error");
    if (m_stop.load()) CHANNEL_FAIL(kBegin, u"requested to stop. abort");
    const int length = static_cast<int>(request.size());
    const int written = m_iTransport->Write(reinterpret_cast<const BYTE*>(request.data()), 0, length);
    if (written != length)
      throw UException(-1, UCutSourcePath(__FILE__), kBegin, __LINE__, u"EXCEPTION - %s, %d", u"send request error, count",
                       written);
    m_sent += static_cast<ULONGLONG>(written);
    countEgressOut(static_cast<ULONGLONG>(written));
    U_LOG(U_LOG_DEBUG, kBegin, formatMessage(u"%1, %2", u"write return", written));
    // The request is wiped right after the write as well as on exit, so the session bytes are gone
    // while the answer is awaited.
    WipeBytes(request);

    BYTE header[kMaxAnswerHeader] = {};
    const int count = readAnswerHeader(header);
    const int read = count < 0 ? -count : count;
    m_received += static_cast<ULONGLONG>(read);
    countIngressIn(static_cast<ULONGLONG>(read));
    if (m_stop.load()) CHANNEL_FAIL(kBegin, u"requested to stop. abort");
    // For a complete header the final line feed is left out, as in makeRequest; count 120 gives
    // length 119. A negative count passes the bytes read with found false, which fails in
    // checkAnswer.
    checkAnswer(header, count > 0 ? count - 1 : read, count > 0);
  }
  U_CATCH_BOUNDARY_RESULT(kBegin, u"UHTTPChannel::beginConnection() - EXCEPTION", saved, result)
  if (result < 0) keepErrorPage();
  return result;
}

int UHTTPChannel::setProperties(UPropertyList* properties) { return setProperties(properties, 1); }

int UHTTPChannel::setProperties(UPropertyList* list, int mode) {
  if (!list) return m_iTransport ? m_iTransport->setProperties(list, mode) : 0;
  // A non-zero mode replaces the whole configuration: a key missing from list empties its field or
  // sets it to 0. UserAgent is the exception and is replaced only by a non-empty value. The tunnel
  // port is taken from VsPort, or from TunnelPort when VsPort is 0.
  if (mode != 0) {
    m_sessionID = list->getProperty(u"SessionID");
    m_params = list->getProperty(u"Params");
    m_tunnelType = list->getProperty(u"TunnelTypeInt", 0);
    if (list->getProperty(u"UserAgent").GetLength()) m_userAgent = list->getProperty(u"UserAgent");
    m_remoteHost = list->getProperty(u"RemoteHost");
    m_remotePort = static_cast<USHORT>(list->getProperty(u"RemotePort", 0));
    m_workstation = list->getProperty(u"WorkstationHostname");
    m_tunnelHost = list->getProperty(u"TunnelHost");
    m_csTunnelPort = static_cast<USHORT>(list->getProperty(u"VsPort", 0));
    if (m_csTunnelPort == 0) m_csTunnelPort = static_cast<USHORT>(list->getProperty(u"TunnelPort", 0));
    m_gzip = list->getProperty(u"NegotiateGZIPCompression") == u"Negotiate";
    m_bFastPPPMode = list->getProperty(u"FastPPPMode", 0);
    m_bUseTWyne = Present(*list, u"TwyneTunnelType") && list->getProperty(u"TwyneTunnelType", -1) != -1;
    m_clientIPv4 = list->getProperty(u"X-VPN-client-IP");
    m_clientIPv6 = list->getProperty(u"X-VPN-client-IPv6");
    m_clientKeepAlive = list->getProperty(u"TunnelKeepAliveRequests", 0) == 1;
    if (ULogEnabled(U_LOG_DEBUG))
      U_LOG(U_LOG_DEBUG, u"UHTTPChannel::setProperties",
            formatMessage(u"%1, %2, %3, %4", static_cast<unsigned int>(m_csTunnelPort), m_gzip, m_bFastPPPMode, m_bUseTWyne));
    return m_iTransport ? m_iTransport->setProperties(list) : 0;
  }
  // Mode 0 merges. Text fields change only for non-empty values, and numbers only when present and
  // not -1, or for RemotePort when not 0. gzip changes only for "Negotiate" or "Disabled". Tunnel
  // port, Twyne and keep-alive are left as they are.
  auto replaceText = [&](LPCWSTR key, CString& field) {
    const CString value = list->getProperty(key);
    if (value.GetLength()) field = value;
  };
  replaceText(u"SessionID", m_sessionID);
  replaceText(u"Params", m_params);
  if (Present(*list, u"TunnelTypeInt") && list->getProperty(u"TunnelTypeInt", -1) != -1)
    m_tunnelType = list->getProperty(u"TunnelTypeInt", -1);
  replaceText(u"UserAgent", m_userAgent);
  replaceText(u"RemoteHost", m_remoteHost);
  if (const int port = list->getProperty(u"RemotePort", 0)) m_remotePort = static_cast<USHORT>(port);
  replaceText(u"WorkstationHostname", m_workstation);
  replaceText(u"TunnelHost", m_tunnelHost);
  const CString gzip = list->getProperty(u"NegotiateGZIPCompression");
  if (gzip == u"Negotiate") m_gzip = true;
  if (gzip == u"Disabled") m_gzip = false;
  if (Present(*list, u"FastPPPMode") && list->getProperty(u"FastPPPMode", -1) != -1)
    m_bFastPPPMode = list->getProperty(u"FastPPPMode", -1);
  replaceText(u"X-VPN-client-IP", m_clientIPv4);
  replaceText(u"X-VPN-client-IPv6", m_clientIPv6);
  // The current keep-alive setting is written back into list, so both the caller and the transport
  // that receives list see it.
  list->setProperty(u"TunnelKeepAliveRequests", m_clientKeepAlive ? u"1" : u"0");
  return m_iTransport ? m_iTransport->setProperties(list, 0) : 0;
}

int UHTTPChannel::getProperties(UPropertyList* list) {
  const int result = m_iTransport ? m_iTransport->getProperties(list) : 0;
  if (!list) return result;
  list->setProperty(u"Params", m_params);
  list->setProperty(u"TunnelTypeInt", m_tunnelType);
  list->setProperty(u"X-VPN-client-IP", m_clientIPv4);
  list->setProperty(u"X-VPN-server-IP", m_serverIPv4);
  list->setProperty(u"X-VPN-client-IPv6", m_clientIPv6);
  list->setProperty(u"X-VPN-server-IPv6", m_serverIPv6);
  list->setProperty(u"SessionID", m_sessionID);
  list->setProperty(u"TunnelKeepAliveRequests", m_clientKeepAlive ? u"1" : u"0");
  list->setProperty(u"NegotiateGZIPCompression", m_gzip ? u"Enabled" : u"Disabled");
  return result;
}
