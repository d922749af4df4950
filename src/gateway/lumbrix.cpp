/*
 * Talks HTTP to the gateway over a channel chain built anew for each exchange. It covers GET
 * requests with session and virtual-host cookies, redirects followed within a limit, the logon
 * POST, the hangup request and a bare channel open for pinging. The gateway_detail helpers build
 * and check request text, and Send runs one exchange; doGetRequestWithoutRedirect turns the
 * outcome into a body or an exception, and doGetRequest follows redirects on top of it.
 * DoLumbrixLogin runs the prelogon, posts the credentials and keeps the session cookie in
 * m_strSessionId, which DoLumbrixLogout sends with the hangup, so logon has to come first.
 */
#include "gateway/lumbrix.h"

#include <cstdio>
#include <string>

#include "base/auto_memory.h"
#include "base/auto_ref.h"
#include "base/exception.h"
#include "base/m_strings.h"
#include "base/m_type_conversion.h"
#include "base/message_format.h"
#include "base/url.h"
#include "channel/channel_chain.h"
#include "channel/http_channel.h"
#include "gateway/gateway_text.h"
#include "gateway/request_parts.h"

namespace gateway_detail {

// Always throws; the three-detail message is used only when more is given.
void Raise(int code, unsigned int line, LPCWSTR function, LPCWSTR what, LPCWSTR detail, LPCWSTR more) {
  if (more)
    throw UException(code, UCutSourcePath(__FILE__), function, line, u"EXCEPTION - %s, %s, %s", what, detail, more);
  throw UException(code, UCutSourcePath(__FILE__), function, line, u"EXCEPTION - %s, %s", what, detail);
}

// Control characters (CR and LF among them) and DEL would break the request line or start a new
// header, so any of them raises. Blanks raise too unless blanksAllowed is true, because a blank
// would split the request line. The error names doGetRequestWithoutRedirect whichever caller ran
// the check.
void CheckRequestText(const CString& text, LPCWSTR what, bool blanksAllowed) {
  for (int i = 0; i < text.GetLength(); ++i) {
    const WCHAR c = text[i];
    if (c < 0x20 || c == 0x7F || (c == u' ' && !blanksAllowed))
      Raise(-1, __LINE__, u"ULumbrix::doGetRequestWithoutRedirect", u"invalid character in request value", what);
  }
}

// The socket channel is always on, while TLS and proxy stay on unless their request flags turn
// them off: flags 0 give socket, TLS and proxy.
DWORD ChannelFlags(DWORD requestFlags) {
  DWORD flags = U_ENABLE_SOCKET_CHANNEL;
  if (!(requestFlags & REQUEST_PLAIN_HTTP)) flags |= U_ENABLE_SSL_CHANNEL;
  if (!(requestFlags & REQUEST_NO_PROXY)) flags |= U_ENABLE_PROXY_CHANNEL;
  return flags;
}

// The port is written only when it is not the scheme's default: TLS on 443 gives "Host: gw", while
// plain HTTP on 443 gives "Host: gw:443".
CString HostHeader(const CString& host, USHORT port, DWORD flags) {
  const bool tls = !(flags & REQUEST_PLAIN_HTTP);
  CString line;
  if ((tls && port == 443) || (!tls && port == 80))
    line.Format(u"Host: %s\r\n", static_cast<LPCWSTR>(host));
  else
    line.Format(u"Host: %s:%u\r\n", static_cast<LPCWSTR>(host), static_cast<unsigned>(port));
  return line;
}

// Text after the first slash names a virtual host: "gw/portal" gives host "gw" and virtual host
// "portal". With no slash, the virtual host is emptied.
void SplitHost(const CString& text, CString& host, CString& virtualHost) {
  const int slash = text.Find(u'/');
  if (slash < 0) {
    host = Trimmed(text);
    virtualHost.Empty();
  } else {
    host = Trimmed(text.Left(slash));
    virtualHost = Trimmed(text.Mid(slash + 1));
  }
}

UPropertyList ChainProperties(const CString& host, USHORT port, const CString& path) {
  UPropertyList list;
  list.setProperty(u"TunnelHost", host);
  CString text;
  text.Format(u"%d", static_cast<int>(port));
  list.setProperty(u"TunnelPort", text);
  list.setProperty(u"Location", path);
  return list;
}

// Each call builds a new chain, and its top channel carries the HTTP exchange. Without a top
// channel the result is -1 and nothing is sent. The status is copied from the response in every
// case, so it is whatever the response held when no answer arrived.
Exchange Send(DWORD channelFlags, const UPropertyList& properties, const CString& request, AutoMemory& body,
              UHTTPResponse& response, IUEventHandler* handler) {
  Exchange out;
  UAutoRefPtr<UChannelChain> chain(new UChannelChain());
  chain->BuildChannels(channelFlags, properties);
  IUChannel* top = chain->top();
  if (handler && top) top->setEventHandler(handler);
  if (top) {
    UHTTP http(top);
    out.result = http.makeRequest(request, body, response);
    out.channelError = top->getLastError();
  } else {
    out.result = -1;
  }
  out.status = response.m_statusCode;
  return out;
}

// Only the user and password are percent-encoded. The client data goes into the body as given,
// after the check for control characters and blanks.
void BuildLogonRequest(const CString& host, const CString& virtualHost, USHORT port, DWORD flags, LPCWSTR user,
                       LPCWSTR password, const CString& clientData, CString& request) {
  CheckRequestText(host, u"host");
  CheckRequestText(virtualHost, u"virtual host");
  RequestText body;
  body.text = u"username=";
  body.text += SURLEncode(user ? user : u"");
  body.text += u"&password=";
  body.text += SURLEncode(password ? password : u"");
  body.text +=
      u"&login=Logon&state=&qmxlogonform=1&miniui=1&tzoffsetmin=1&sessContentType=HTML&overpass=&lang=en&charset=iso-"
      u"8859-1";
  if (clientData.GetLength()) {
    CheckRequestText(clientData, u"client data");
    body.text += u"&client_data=";
    body.text += clientData;
  }
  ClearString(request);
  // Content-Length is the body's character count, fixed before any header is added.
  request.Format(u"POST %s HTTP/1.1\r\nContent-Length: %d\r\n", kLogonPath, body.text.GetLength());
  request += HostHeader(host, port, flags);
  request += u"Content-Type: application/x-www-form-urlencoded\r\n";
  CString agent = GetUserAgentString();
  CheckRequestText(agent, u"User-Agent", true);
  request += u"User-Agent: ";
  request += agent;
  request += u"\r\nConnection: Keep-Alive\r\n";
  // The virtual host travels in a VHOST cookie; the logon request carries no session cookie.
  if (virtualHost.GetLength()) {
    request += u"Cookie: VHOST=";
    request += virtualHost;
    request += u"\r\n";
  }
  request += u"\r\n";
  request += body.text;
}

}  // namespace gateway_detail

using namespace gateway_detail;

namespace {

constexpr LPCWSTR kRequest = u"ULumbrix::doGetRequestWithoutRedirect";
constexpr LPCWSTR kRedirect = u"ULumbrix::doGetRequest";

// The pre-configuration fetch of the tunnel-open channel goes through this request layer.
CString PreconfigBody(const CString& host, USHORT port, const CString& path, DWORD flags, int redirectLimit) {
  // The empty session still yields a "QMXSession=" cookie with no value unless the flags include
  // REQUEST_NO_COOKIE.
  return ULumbrix::doGetRequestBody(host, port, u"", path, flags, redirectLimit, nullptr);
}
CString NodeText(const CString& xml, LPCWSTR element, int occurrence, const CString& defaultText) {
  return getNode(xml, element, occurrence, defaultText);
}
const UGatewayWebHooks kHooks = {&PreconfigBody, &NodeText};
// The hooks are installed during static initialization and again by each constructor. Both install
// the same table, so the order makes no difference.
struct InstallHooks {
  InstallHooks() { USetGatewayWebHooks(&kHooks); }
} g_installHooks;

}  // namespace

// m_nScheme follows REQUEST_PLAIN_HTTP: http when the flag is set, else https.
ULumbrix::ULumbrix(const CString& server, USHORT port, DWORD flags)
    : m_pEventHandler(UGetDefaultEventHandler()),
      m_strServer(server),
      m_nPort(port),
      m_dwFlags(flags),
      m_nScheme((flags & REQUEST_PLAIN_HTTP) ? URL_SCHEME_HTTP : URL_SCHEME_HTTPS) {
  USetGatewayWebHooks(&kHooks);
}

ULumbrix::~ULumbrix() { ClearString(m_strSessionId); }

// Sends one HTTP/1.0 GET with "Connection: close" and turns the outcome into a result. A 200 gives
// the body text, or empty under REQUEST_NO_BODY. A 302 gives empty text for doGetRequest to
// follow. Anything else raises.
CString ULumbrix::doGetRequestWithoutRedirect(const CString& hostText, USHORT port, const CString& session,
                                              const CString& pathIn, DWORD flags, UHTTPResponse& response,
                                              IUEventHandler* handler) {
  CString host, virtualHost;
  SplitHost(hostText, host, virtualHost);
  CString path = pathIn;
  CheckRequestText(path, u"path");
  CheckRequestText(host, u"host");
  CheckRequestText(virtualHost, u"virtual host");
  const UPropertyList properties = ChainProperties(host, port, path);
  const DWORD channelFlags = ChannelFlags(flags);

  RequestText request;
  request.text.Format(u"GET %s HTTP/1.0\r\n", static_cast<LPCWSTR>(path));
  request.text += HostHeader(host, port, flags);
  // The request is logged before the Cookie header is added, so the session value never reaches
  // the debug log.
  if (ULogEnabled(U_LOG_DEBUG)) U_LOG(U_LOG_DEBUG, kRequest, HTTPTextForLog(request.text));
  CString cookie;
  // With REQUEST_NO_COOKIE, no session cookie is sent and the session is not checked. When both
  // cookies are present, the VHOST cookie is joined with "; ".
  if (!(flags & REQUEST_NO_COOKIE)) {
    CheckRequestText(session, u"session");
    cookie = u"QMXSession=";
    cookie += session;
  }
  if (virtualHost.GetLength()) {
    if (cookie.GetLength()) cookie += u"; ";
    cookie += u"VHOST=";
    cookie += virtualHost;
  }
  if (cookie.GetLength()) {
    request.text += u"Cookie: ";
    request.text += cookie;
    request.text += u"\r\n";
  }
  ClearString(cookie);
  CString agent = GetUserAgentString();
  CheckRequestText(agent, u"User-Agent", true);
  request.text += u"User-Agent: ";
  request.text += agent;
  request.text += u"\r\nConnection: close\r\n\r\n";

  AutoMemory body(1000);
  const Exchange done = Send(channelFlags, properties, request.text, body, response, handler);
  // The request and path are emptied right after the exchange, before any raise below.
  ClearString(request.text);
  ClearString(path);
  if (ULogEnabled(U_LOG_INFO))
    U_LOG(U_LOG_INFO, kRequest, formatMessage(u"%1, %2, %3", u"server returned HTTP code, return code", done.status, done.result));

  if (done.status == 200) {
    if (flags & REQUEST_NO_BODY) return CString();
    const char* bytes = reinterpret_cast<const char*>(body.getBlock());
    return bytes ? createString(bytes) : CString();
  }
  if (done.status == 302) return CString();
  // The code text shows the channel error when an answer arrived, and the exchange's result
  // otherwise.
  const CString code = createString(static_cast<INT>(done.status ? done.channelError : done.result));
  // A complete answer is judged by its status: the channel may have met the peer's close after
  // it, which is no failure of this exchange. Without an answer the channel's error is the cause.
  if (done.channelError != 0 && (done.status == 0 || done.result != 0))
    Raise(done.channelError, __LINE__, kRequest, u"Channel error", code);
  // An answer other than 200 or 302 raises with the status as the code and the status line as
  // detail.
  if (done.status != 0)
    Raise(done.status, __LINE__, kRequest, u"wrong response HTTP code", createString(static_cast<INT>(done.status)),
          response.m_statusLine);
  Raise(done.result, __LINE__, kRequest, u"HTTP request failed", createString(static_cast<INT>(done.result)), u"");
}

// The response is cleared first so that a status left over from an earlier exchange cannot pass
// for a 302. On a redirect this recurses with one hop fewer. The final host, port and scheme are
// written back only after the nested call returns, so a raise leaves the caller's values
// untouched.
CString ULumbrix::doGetRequest(CString& host, USHORT& port, int& scheme, const CString& session, const CString& path,
                               DWORD flags, int redirectLimit, UHTTPResponse& response, IUEventHandler* handler) {
  response.m_headers.deleteAll();
  response.m_statusLine.Empty();
  response.m_protocolVersion.Empty();
  response.m_statusCode = 0;
  const CString body = doGetRequestWithoutRedirect(host, port, session, path, flags, response, handler);
  if (response.m_statusCode != 302) return body;

  if (redirectLimit > kMaxRedirects) {
    U_LOG(U_LOG_WARNING, kRedirect, u"Invalid parameter.  Only a maximum of 5 redirection is allowed.");
    redirectLimit = kMaxRedirects;
  }
  // A limit of 0 turns any 302 into an error with code 302; the logout passes 0.
  if (redirectLimit <= 0)
    Raise(302, __LINE__, kRedirect, u"Maximum number of redirections reached.", u"302", response.m_statusLine);
  CString location;
  if (!response.GetValue(u"Location", location))
    Raise(302, __LINE__, kRedirect, u"Unable to obtain Location header", u"302", response.m_statusLine);
  location = Trimmed(location);

  CString nextHost = host, nextPath;
  int nextPort = port, nextScheme = 0;
  // A location starting with "/" keeps the host, port and TLS choice and replaces only the path.
  if (location.GetLength() && location[0] == u'/') {
    nextPath = location;
  } else {
    // Only http and https are followed: another scheme would send this request elsewhere.
    if (!ParseURL(location, nextScheme, nextHost, nextPath, nextPort, false) ||
        (nextScheme != URL_SCHEME_HTTP && nextScheme != URL_SCHEME_HTTPS))
      Raise(302, __LINE__, kRedirect, u"Unable to parse redirect location", u"302", location);
    // A move to https drops REQUEST_PLAIN_HTTP for the next hop. A move to http is allowed only
    // when this hop was already plain.
    if (nextScheme == URL_SCHEME_HTTPS) flags &= ~static_cast<DWORD>(REQUEST_PLAIN_HTTP);
    if (nextScheme == URL_SCHEME_HTTP && !(flags & REQUEST_PLAIN_HTTP))
      Raise(-1, __LINE__, kRedirect, u"Redirect from HTTPS to HTTP is not allowed", location);
  }
  U_LOG(U_LOG_INFO, kRedirect, formatMessage(u"%1, %2", u"following redirection request", HTTPTextForLog(location)));
  USHORT innerPort = UINT32ToUINT16(static_cast<UINT>(nextPort));
  int innerScheme = nextScheme;
  const CString result =
      doGetRequest(nextHost, innerPort, innerScheme, session, nextPath, flags, redirectLimit - 1, response, handler);
  host = nextHost;
  port = innerPort;
  scheme = innerScheme;
  return result;
}

// Host and port are copied, so the redirect's final location is dropped and only the body is
// returned.
CString ULumbrix::doGetRequestBody(LPCWSTR host, USHORT port, LPCWSTR session, const CString& path, DWORD flags,
                                   int redirectLimit, IUEventHandler* handler) {
  UHTTPResponse response;
  CString hostCopy(host ? host : u"");
  USHORT portCopy = port;
  int scheme = 0;
  return doGetRequest(hostCopy, portCopy, scheme, CString(session ? session : u""), path, flags, redirectLimit,
                      response, handler);
}

// The UINT port is narrowed through UINT32ToUINT16, and no event handler is used.
CString ULumbrix::doGetRequestBody(LPCWSTR host, UINT port, LPCWSTR session, const CString& path, DWORD flags,
                                   int redirectLimit) {
  return doGetRequestBody(host, UINT32ToUINT16(port), session, path, flags, redirectLimit, nullptr);
}

// Checks reachability by opening the channel chain only; no HTTP is sent. It gives -1 when the
// chain has no top channel.
int pingServer(LPCWSTR server, USHORT port, DWORD flags) {
  int result = -1;
  UException saved;
  try {
    CString host, virtualHost;
    SplitHost(CString(server ? server : u""), host, virtualHost);
    UAutoRefPtr<UChannelChain> chain(new UChannelChain());
    chain->BuildChannels(ChannelFlags(flags), ChainProperties(host, port, u"/"));
    IUChannel* top = chain->top();
    CString errorText;
    if (top) {
      result = top->Open();
      errorText = top->getLastErrorText();
      // A 0 or -1 from Open gives way to a nonzero last error, so an open that returned 0 while
      // the channel recorded an error still reports that error.
      if (result == 0 || result == -1) {
        const int error = top->getLastError();
        if (error != 0) result = error;
      }
    }
    if (result != 0)
      U_LOG(U_LOG_WARNING, u"pingServer", formatMessage(u"Channel error: %1 (result: %2)", errorText, result));
  }
  U_CATCH_BOUNDARY_RESULT(u"pingServer", u"pingServer() - EXCEPTION", saved, result)
  return result;
}

// Success is judged by the session cookie alone: any answer with a nonzero status goes on.
// m_strSessionId is emptied before parsing, so an answer with no cookie, a deleted one or one over
// 999 characters ends in -2002.
int ULumbrix::DoLumbrixLogin(LPCWSTR user, LPCWSTR password, CString& session) {
  static const WCHAR kName[] = u"ULumbrix::DoLumbrixLogin";
  int result = 0;
  UException saved;
  CString clientData, preUser, prePassword, host, virtualHost;
  RequestText request;
  try {
    if (ULogEnabled(U_LOG_DEBUG))
      U_LOG(U_LOG_DEBUG, kName, formatMessage(u"%1, %2, %3, %4", u"enter", m_strServer, m_nPort, CString(user ? user : u"")));
    U_LOG(U_LOG_INFO, kName, u"execute prelogon sequence");
    // The prelogon supplies the client data appended to the form. The prelogon user and password
    // are only cleared below.
    if (DoPrelogon(clientData, preUser, prePassword) < 0)
      throw UException(-2001, UCutSourcePath(__FILE__), kName, __LINE__, u"EXCEPTION - %s", u"prelogon failed");

    SplitHost(m_strServer, host, virtualHost);
    const UPropertyList properties = ChainProperties(host, m_nPort, kLogonPath);
    BuildLogonRequest(host, virtualHost, m_nPort, m_dwFlags, user, password, clientData, request.text);

    U_LOG(U_LOG_INFO, kName, u"send request for authentication");
    AutoMemory answerBody(1000);
    UHTTPResponse response;
    const Exchange done = Send(ChannelFlags(m_dwFlags), properties, request.text, answerBody, response, m_pEventHandler);
    ClearString(request.text);
    U_LOG(U_LOG_INFO, kName, formatMessage(u"%1, %2", u"server returned HTTP code", done.status));
    // Status 0 means no answer: the channel error is the code when there is one, else -1.
    if (done.status == 0) {
      if (done.channelError != 0)
        Raise(done.channelError, __LINE__, kName, u"makeRequest() failed", createString(static_cast<INT>(done.channelError)));
      Raise(-1, __LINE__, kName, u"wrong response HTTP code", u"0");
    }
    ClearString(m_strSessionId);
    ParseSessionCookie(response, m_strSessionId);
    if (m_strSessionId.GetLength() == 0)
      throw UException(-2002, UCutSourcePath(__FILE__), kName, __LINE__, u"EXCEPTION - %s", u"logon failed");
    // The user name and the caller's session are set only on success; after a raise, session keeps
    // its old text.
    m_strUserName = user ? user : u"";
    session = m_strSessionId;
    result = 0;
  }
  U_CATCH_BOUNDARY_RESULT(kName, u"ULumbrix::DoLumbrixLogin - EXCEPTION", saved, result)
  ClearString(virtualHost);
  ClearString(preUser);
  ClearString(prePassword);
  ClearString(clientData);
  if (result == 0) U_LOG(U_LOG_INFO, kName, u"logon is successful");
  return result;
}

// Requests the hangup page with the stored session and no body. Its redirect limit of 0 makes a
// 302 answer an error.
int ULumbrix::DoLumbrixLogout(DWORD hangupCode) {
  static const WCHAR kName[] = u"ULumbrix::DoLumbrixLogout";
  int result = 0;
  UException saved;
  try {
    CString path = u"/qnook/hangup.php3";
    // A nonzero code goes into the query: 5 gives "/qnook/hangup.php3?hangup_error=5".
    if (hangupCode != 0) path.Format(u"/qnook/hangup.php3?hangup_error=%u", static_cast<unsigned>(hangupCode));
    doGetRequestBody(m_strServer, m_nPort, m_strSessionId, path, m_dwFlags | REQUEST_NO_BODY, 0, m_pEventHandler);
    result = 0;
  }
  U_CATCH_BOUNDARY_RESULT(kName, u"ULumbrix::DoLumbrixLogout - EXCEPTION", saved, result)
  if (result == WSAECONNRESET && hangupCode != 0) {
    U_LOG(U_LOG_WARNING, kName,
          u"WSAECONNRESET: An existing connection was forcibly closed by the remote host. Will retry without hangup "
          u"code.");
    return DoLumbrixLogout(0);
  }
  if (result == 0) U_LOG(U_LOG_INFO, kName, u"logout is successful");
  return result;
}
