// The gateway's answers about a session: the resource list, the connection parameters of one
// resource and the client's IPv6 address in the tunnel.
#include <cstring>

#include "base/auto_memory.h"
#include "base/exception.h"
#include "base/m_strings.h"
#include "base/m_type_conversion.h"
#include "base/message_format.h"
#include "gateway/gateway_text.h"
#include "gateway/lumbrix.h"
#include "gateway/request_parts.h"
#include "gateway/session_params.h"

using namespace gateway_detail;

int ULumbrix::GetLumbrixConnectionParams(LPCWSTR query, UPropertyList& list) {
  static const WCHAR kName[] = u"ULumbrix::GetLumbrixConnectionParams";
  int result = 0;
  UException saved;
  try {
    CString path;
    // The caller's query is placed in the path unchanged, between "?" and the fixed parameters. A
    // null query leaves "?&outform=...".
    path.Format(u"/qnook/vpn/connect.php3?%s&outform=xml&client_version=2.0", query ? query : u"");
    const CString body = doGetRequestBody(m_strServer, m_nPort, m_strSessionId, path, m_dwFlags, 0, m_pEventHandler);
    if (ULogEnabled(U_LOG_DEBUG)) U_LOG(U_LOG_DEBUG, kName, formatMessage(u"HTTP response,\n%1", body));
    UPropertyList settings;
    // A non-zero result from the parser is returned as is, and list is left untouched. On 0 the
    // normalized parameters are appended to whatever list already holds.
    result = ParseFavoriteSettings(body, settings);
    if (result == 0) list += NormalizeConnectionParams(settings);
    // Logs the whole list, including entries from earlier calls.
    if (ULogEnabled(U_LOG_DEBUG)) U_LOG(U_LOG_DEBUG, kName, formatMessage(u"VPN settigs\n%1", list.toString(u'\n', u'=')));
  }
  U_CATCH_BOUNDARY_RESULT(kName, u"ULumbrix::GetLumbrixConnectionParams - EXCEPTION", saved, result)
  return result;
}

int ULumbrix::GetLumbrixFavList(UPropertyList& list) {
  static const WCHAR kName[] = u"ULumbrix::GetLumbrixFavList";
  int result = 0;
  UException saved;
  RequestText request, forLog;
  try {
    CString host, virtualHost;
    SplitHost(m_strServer, host, virtualHost);
    const CString path = u"/qnook/vpn/index.php3?outform=xml&client_version=2.0";
    // Each value is checked before it joins the request text, because the text carries the session
    // cookie.
    CheckRequestText(host, u"host");
    CheckRequestText(virtualHost, u"virtual host");
    CheckRequestText(m_strSessionId, u"session");
    const CString agent = GetUserAgentString();
    CheckRequestText(agent, u"User-Agent", true);
    // The same text twice: once to send, once for the log with the session as "***".
    auto build = [&](CString& text, const CString& session) {
      text.Format(u"GET %s HTTP/1.0\r\nContent-Length: 0\r\n", static_cast<LPCWSTR>(path));
      text += HostHeader(host, m_nPort, m_dwFlags);
      text += u"Cookie: QMXSession=";
      text += session;
      if (virtualHost.GetLength()) {
        text += u"; VHOST=";
        text += virtualHost;
      }
      text += u"\r\nUser-Agent: ";
      text += agent;
      text += u"\r\nConnection: closed\r\n\r\n";
    };
    build(request.text, m_strSessionId);
    if (ULogEnabled(U_LOG_DEBUG)) {
      build(forLog.text, u"***");
      U_LOG(U_LOG_DEBUG, kName, formatMessage(u"%1, %2", u"request", forLog.text));
    }
    AutoMemory body(1000);
    UHTTPResponse response;
    const Exchange done =
        Send(ChannelFlags(m_dwFlags), ChainProperties(host, m_nPort, path), request.text, body, response, nullptr);
    ClearString(request.text);
    U_LOG(U_LOG_INFO, kName, formatMessage(u"%1, %2", u"HTTP return code", done.status));
    if (done.status != 200) {
      // A complete answer is judged by its status, as in the request layer: the channel may have
      // met the peer's close after it.
      if (done.channelError != 0 && (done.status == 0 || done.result != 0))
        Raise(done.channelError, __LINE__, kName, u"Channel error", createString(static_cast<INT>(done.channelError)));
      Raise(-1, __LINE__, kName, u"wrong response HTTP code", createString(static_cast<INT>(done.status)));
    }
    // The body may lack a terminating zero, so its length is bounded by the block size. A missing
    // block gives length 0, which the parser judges.
    const char* bytes = reinterpret_cast<const char*>(body.getBlock());
    const size_t length = bytes ? strnlen(bytes, static_cast<size_t>(body.getSize())) : 0;
    if (ParseFavorite(bytes, length, list) != 0)
      throw UException(-1, UCutSourcePath(__FILE__), kName, __LINE__, u"EXCEPTION - %s", u"ParseFavorites error");
    result = 0;
  }
  U_CATCH_BOUNDARY_RESULT(kName, u"ULumbrix::GetLumbrixFavList - EXCEPTION", saved, result)
  return result;
}

int ULumbrix::GetSessionFavList(LPCWSTR server, UINT port, LPCWSTR session, UPropertyList& list, DWORD flags) {
  // The port conversion runs before GetLumbrixFavList's own boundary, so a port above 65535 raises
  // to the caller instead of becoming a result code.
  ULumbrix gateway(CString(server ? server : u""), UINT32ToUINT16(port), flags);
  gateway.m_strSessionId = session ? session : u"";
  return gateway.GetLumbrixFavList(list);
}

CString ULumbrix::getMyVpnClientIpv6Addr(const CString& server, USHORT port, const CString& session, const CString& z) {
  static const WCHAR kName[] = u"ULumbrix::getMyVpnClientIpv6Addr";
  RequestText path;
  try {
    // The session goes both into the query, as sess, and into the cookie of
    // doGetRequestWithoutRedirect. Flags 0 select TLS and the proxy hop, and a 302 is not
    // followed.
    path.text = u"/myvpn?sess=";
    path.text += session;
    path.text += u"&ipv4=yes&ipv6=yes&Z=";
    path.text += z;
    UHTTPResponse response;
    doGetRequestWithoutRedirect(server, port, session, path.text, 0, response, UGetDefaultEventHandler());
    CString value;
    // A missing header is logged and gives an empty result, just as any caught exception does at
    // the end.
    if (!response.GetValue(u"X-VPN-client-IPv6", value)) {
      U_LOG(U_LOG_ERROR, kName, u"Failed to read client IPv6 from header");
      return CString();
    }
    return Trimmed(value);
  }
  U_CATCH_FORCED_UNWIND
  catch (const UException& e) {
    U_LOG(U_LOG_ERROR, kName, formatMessage(u"EXCEPTION caught: %1", e.getMessage()));
  }
  catch (...) {
    U_LOG(U_LOG_ERROR, kName, u"Exception while trying to get client IPv6 address");
  }
  return CString();
}
