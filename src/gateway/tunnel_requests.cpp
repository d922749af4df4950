// The five questions the tunnel manager asks the gateway's tunnel request handler, each one GET
// carrying the session cookie, answered by a small XML text.
#include "base/exception.h"
#include "base/m_strings.h"
#include "base/message_format.h"
#include "base/scope_log.h"
#include "gateway/gateway_text.h"
#include "gateway/lumbrix.h"
#include "net/ip_address.h"

namespace {

// Each request path is this prefix followed by the command and its query parameters.
constexpr WCHAR kHandler[] = u"/qnook/portfw/tunnel_request_handler.php3?cmd=";

// Raises code -1, naming the refused value, before any request is sent.
[[noreturn]] void Refuse(LPCWSTR function, unsigned int line, LPCWSTR what) {
  throw UException(-1, UCutSourcePath(__FILE__), function, line, u"EXCEPTION - %s, %s", u"invalid request value", what);
}

// A host name of letters, digits, "-", "_" and "." only: nothing in it needs encoding in a query.
CString HostNameValue(LPCWSTR function, LPCWSTR host) {
  // A null host reads as empty, which is refused.
  const CString text(host ? host : u"");
  if (text.GetLength() == 0) Refuse(function, __LINE__, u"host name");
  for (int i = 0; i < text.GetLength(); ++i) {
    const WCHAR c = text[i];
    const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' ||
                    c == u'_' || c == u'.';
    if (!ok) Refuse(function, __LINE__, u"host name");
  }
  return text;
}

// A numeric IPv4 or IPv6 address: digits, hex digits, "." and ":" only.
CString AddressValue(LPCWSTR function, LPCWSTR address) {
  const CString text(address ? address : u"");
  const int type = HostAddressType::Parse(text);
  if (type != HostAddressType::HOST_ADDRESS_IPV4 && type != HostAddressType::HOST_ADDRESS_IPV6)
    Refuse(function, __LINE__, u"address");
  // Control characters, blanks, "&", "#", "%" and non-ASCII units are refused because they would
  // alter the query string.
  for (int i = 0; i < text.GetLength(); ++i)
    if (text[i] <= u' ' || text[i] == u'&' || text[i] == u'#' || text[i] == u'%' || text[i] >= 0x7F)
      Refuse(function, __LINE__, u"address");
  return text;
}

}  // namespace

// Sends one GET with the session cookie and keeps the answer's result element in result. Any code
// other than 0 raises with that code and the whole answer body. -1 is passed as the value for a
// missing or non-numeric code, so that case raises too. Returns 0 otherwise.
int ULumbrix::tunnelRequest(LPCWSTR function, const CString& path, LPCWSTR failure, CString& result) {
  const CString body = doGetRequestBody(m_strServer, m_nPort, m_strSessionId, path, m_dwFlags, 0, m_pEventHandler);
  result = getNode(body, u"result", 0, CString());
  const int code = toInt(Trimmed(getNode(result, u"code", 0, CString())), -1, nullptr);
  if (code != 0)
    throw UException(code, UCutSourcePath(__FILE__), function, __LINE__, u"EXCEPTION - %s, %s", failure,
                     static_cast<LPCWSTR>(body));
  return 0;
}

// Closes a try block in a function that declares saved and code, and returns code as the boundary
// leaves it.
#define TUNNEL_REQUEST_BOUNDARY(name)                                           \
  U_CATCH_BOUNDARY_RESULT(name, name u" - EXCEPTION", saved, code)              \
  return code;

int ULumbrix::LumbrixCheckTunnelAccess(LPCWSTR address, USHORT port) {
  static const WCHAR kName[] = u"ULumbrix::LumbrixCheckTunnelAccess";
  U_SCOPE_LOG(U_LOG_DEBUG, kName);
  int code = 0;
  UException saved;
  try {
    CString path = kHandler;
    CString query;
    // The address is checked first, so a refused address raises before any request. The port goes
    // out in decimal.
    query.Format(u"checkforaccess&ip=%s&port=%u", static_cast<LPCWSTR>(AddressValue(kName, address)),
                 static_cast<unsigned>(port));
    path += query;
    CString result;
    // On success, the handler's 0 is returned straight from the try block.
    return tunnelRequest(kName, path, u"Lumbrix reported error", result);
  }
  TUNNEL_REQUEST_BOUNDARY(u"ULumbrix::LumbrixCheckTunnelAccess")
}

// Shared by the two scope requests. Sends the command, reads dns_scope and lan_scope into the
// outputs, and logs them with logFormat, whose %1 and %2 take the two scopes. Returns 0, or the
// boundary's code after a failure.
int ULumbrix::scopeRequest(LPCWSTR name, LPCWSTR command, LPCWSTR failure, LPCWSTR logFormat, CString& dnsScope,
                           CString& networkScope) {
  UScopeLog scope(__FILE__, __LINE__, name, U_LOG_DEBUG);
  // Built at run time because name is a parameter and cannot be joined to a literal as the macro
  // does.
  const CString caught = CString(name) + u" - EXCEPTION";
  int code = 0;
  UException saved;
  try {
    CString result;
    tunnelRequest(name, CString(kHandler) + command, failure, result);
    dnsScope = getNode(result, u"dns_scope", 0, CString());
    networkScope = getNode(result, u"lan_scope", 0, CString());
    U_LOG(U_LOG_DEBUG, name, formatMessage(logFormat, dnsScope, networkScope));
    return 0;
  }
  U_CATCH_BOUNDARY_RESULT(name, static_cast<LPCWSTR>(caught), saved, code)
  return code;
}

int ULumbrix::GetLumbrixDynTunnellsAccessScope(CString& dnsScope, CString& networkScope) {
  return scopeRequest(u"ULumbrix::GetLumbrixDynTunnellsAccessScope", u"getdyntunnelaccscope", u" SERVER reported a error",
                      u"Obtained dynamic tunnel access scope (DNS: %1, TCP: %2)", dnsScope, networkScope);
}

int ULumbrix::GetLumbrixDynTunnellsSettings(UPropertyList& settings) {
  static const WCHAR kName[] = u"ULumbrix::GetLumbrixDynTunnellsSettings";
  U_SCOPE_LOG(U_LOG_DEBUG, kName);
  int code = 0;
  UException saved;
  try {
    CString result;
    tunnelRequest(kName, CString(kHandler) + u"getsettings", u"Lumbrix reported error", result);
    // Only these two values are read, and each is set even when the answer leaves it empty.
    settings.setProperty(u"show_remote_address", getNode(result, u"show_remote_address", 0, CString()));
    settings.setProperty(u"compression", getNode(result, u"compression", 0, CString()));
    return 0;
  }
  TUNNEL_REQUEST_BOUNDARY(u"ULumbrix::GetLumbrixDynTunnellsSettings")
}

int ULumbrix::GetLumbrixDynTunnellsSplitScope(CString& dnsScope, CString& networkScope) {
  return scopeRequest(u"ULumbrix::GetLumbrixDynTunnellsSplitScope", u"getdyntunnelsplitscope", u"server reported error = ",
                      u"Obtained dynamic tunnel split scope (DNS: %1, IP: %2)", dnsScope, networkScope);
}

int ULumbrix::GetLumbrixHostByName(LPCWSTR host, CString& address) {
  static const WCHAR kName[] = u"ULumbrix::GetLumbrixHostByName";
  U_SCOPE_LOG(U_LOG_DEBUG, kName);
  int code = 0;
  UException saved;
  try {
    CString path = kHandler;
    path += u"gethostbyname&param=";
    // The host is checked and then appended without encoding, which the character check allows.
    path += HostNameValue(kName, host);
    CString result;
    tunnelRequest(kName, path, u"server reported error = ", result);
    // An ip element that is missing or blank after trimming raises with the result text, so
    // address is written only on success.
    const CString ip = Trimmed(getNode(result, u"ip", 0, CString()));
    U_LOG(U_LOG_DEBUG, kName, ip);
    if (ip.GetLength() == 0) {
      CString detail;
      detail.Format(u"IP is empty = (%s)", static_cast<LPCWSTR>(result));
      throw UException(-1, UCutSourcePath(__FILE__), kName, __LINE__, u"EXCEPTION - %s, %s", static_cast<LPCWSTR>(detail),
                       static_cast<LPCWSTR>(result));
    }
    address = ip;
    return 0;
  }
  TUNNEL_REQUEST_BOUNDARY(u"ULumbrix::GetLumbrixHostByName")
}
