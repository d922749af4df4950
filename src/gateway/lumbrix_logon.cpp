// The full logon (pre-logon, logon form, the host's credentials, the POST and its redirects),
// the logon form, the logout of a session on a gateway of its own and the DoNotTryNextDevice
// switch.
#include <cstdio>

#include "base/auto_memory.h"
#include "base/exception.h"
#include "base/m_strings.h"
#include "base/m_type_conversion.h"
#include "base/message_format.h"
#include "base/remote_access_settings.h"
#include "base/url.h"
#include "gateway/gateway_text.h"
#include "gateway/lumbrix.h"
#include "gateway/request_parts.h"

using namespace gateway_detail;

namespace {

constexpr WCHAR kLogin[] = u"ULumbrix::DoLumbrixLogin";
constexpr WCHAR kTooManyRedirects[] = u"Failed to login. Only a limited number redirection is allowed.";

// Every failure in the logon throws a UException that carries the given code. The boundary macro
// at the end of DoLumbrixLogin turns it into the returned result, so these codes (-1, -2001,
// -2002, -2003) become the method's result.
[[noreturn]] void Fail(int code, unsigned int line, LPCWSTR text) {
  throw UException(code, UCutSourcePath(__FILE__), kLogin, line, u"EXCEPTION - %s", text);
}

// The host part of a server text as a redirect's host is compared with it: before the first
// "/", trimmed, without one trailing "/" or "\".
CString ServerHostForCompare(const CString& server) {
  // For example, "gw.example.com/vh/" gives "gw.example.com" and " gw.example.com\" gives
  // "gw.example.com". Only the part before the first slash is kept, so a redirect's host is never
  // compared with a virtual-host path.
  const int slash = server.Find(u'/');
  CString host = Trimmed(slash < 0 ? server : server.Left(slash));
  const int n = host.GetLength();
  if (n && (host[n - 1] == u'/' || host[n - 1] == u'\\')) host = host.Left(n - 1);
  return host;
}

// Removes one trailing separator only, so "host/path//" becomes "host/path/". Empty text is
// returned unchanged.
CString WithoutTrailingSlash(const CString& text) {
  const int n = text.GetLength();
  if (n && (text[n - 1] == u'/' || text[n - 1] == u'\\')) return text.Left(n - 1);
  return text;
}

// The result line on standard output and in the log at every level.
void Announce(LPCWSTR text) {
  // The line is flushed at once, so a process reading this one's standard output sees the result
  // before the process goes on or ends.
  std::fprintf(stdout, "%s\n", toStdString(CString(text)).c_str());
  std::fflush(stdout);
  U_LOG(0, u"", text);
}

}  // namespace

// Reads only the first form at data/forms/form/parameters. The walk stops at the first parameter
// occurrence that is empty. When a name repeats, its last value wins. Each value and parameter
// text is wiped after it is read, so the password exists only in the output argument.
void ReadLogonFormParameters(const CString& xml, CString& user, CString& password) {
  ClearString(user);
  ClearString(password);
  const CString data = getNode(xml, u"data", 0, CString());
  const CString forms = getNode(data, u"forms", 0, CString());
  const CString form = getNode(forms, u"form", 0, CString());
  CString parameters = getNode(form, u"parameters", 0, CString());
  for (int i = 0;; ++i) {
    CString parameter = getNode(parameters, u"parameter", i, CString());
    if (parameter.GetLength() == 0) break;
    const CString name = getNode(parameter, u"name", 0, CString());
    CString value = getNode(parameter, u"value", 0, CString());
    if (name == u"username") user = value;
    else if (name == u"password") password = value;
    ClearString(value);
    ClearString(parameter);
  }
  ClearString(parameters);
}

int ULumbrix::GetLumbrixLogonForm(CString& user, CString& password) {
  static const WCHAR kName[] = u"ULumbrix::GetLumbrixLogonForm";
  int result = 0;
  UException saved;
  ClearString(user);
  ClearString(password);
  CString answer;
  try {
    // The random 16-bit-free hex suffix makes each request text differ. The request carries no
    // session cookie because there is no session before logon, and its redirect limit of 0 means a
    // 302 is not followed.
    CString path = u"/my.logon.php3?outform=xml&client_version=2.0&unique=";
    path += SGetRandomHexString(8);
    answer = doGetRequestBody(m_strServer, m_nPort, u"", path, m_dwFlags | REQUEST_NO_COOKIE, 0, m_pEventHandler);
    ReadLogonFormParameters(answer, user, password);
    // The pre-filled password stays out of the log.
    if (ULogEnabled(U_LOG_DEBUG))
      U_LOG(U_LOG_DEBUG, kName, formatMessage(u"Username: \"%1\", password: \"***\"", user));
  }
  U_CATCH_BOUNDARY_RESULT(kName, u"ULumbrix::GetLumbrixLogonForm - EXCEPTION", saved, result)
  ClearString(answer);
  return result;
}

int ULumbrix::DoLumbrixLogin(CString& session) {
  int result = 0;
  UException saved;
  CString clientData, user, password, cookie, preUser, prePassword, host, virtualHost, location;
  RequestText request;
  try {
    if (ULogEnabled(U_LOG_DEBUG))
      U_LOG(U_LOG_DEBUG, kLogin,
            formatMessage(u"ENTER (server: %1:%2)", m_strServer, createString(static_cast<UINT>(m_nPort))));
    // Counts the restarts on other gateways across the whole logon. The restart flag is set inside
    // the redirect loop and read by the outer do-while.
    int restarts = 0;
    bool restart = false;
    do {
      // Two gateways that name each other would restart for ever.
      if (restart && ++restarts > kMaxLogonRestarts) Fail(-1, __LINE__, kTooManyRedirects);
      restart = false;

      // Runs again on each restart, against the gateway named by the redirect. A skipped pre-logon
      // (no token) returns 0 and leaves clientData empty.
      if (DoPrelogon(clientData, preUser, prePassword) < 0) Fail(-2001, __LINE__, u"prelogon failed");
      // Credentials that the pre-logon returns replace any from an earlier pass. Empty ones keep
      // what is already known.
      if (preUser.GetLength() || prePassword.GetLength()) {
        user = preUser;
        password = prePassword;
      }
      ClearString(preUser);
      ClearString(prePassword);
      // The logon form is fetched only when the pre-logon produced no client data. Its result code
      // is ignored, and on failure it leaves user and password empty.
      if (clientData.GetLength() == 0) GetLumbrixLogonForm(user, password);
      // Without a password the host is asked through the second event-handler interface. A result
      // of 2 from GetStringPair is treated as cancel and gives -2003.
      if (password.GetLength() == 0) {
        IUEventHandler2* second = m_pEventHandler ? m_pEventHandler->GetEventHandler2() : nullptr;
        if (!second) Fail(-1, __LINE__, u"event handler is not set");
        if (second->GetStringPair(user, password) == 2) Fail(-2003, __LINE__, u"user cancelled logon");
      }

      SplitHost(m_strServer, host, virtualHost);
      const UPropertyList properties = ChainProperties(host, m_nPort, kLogonPath);
      BuildLogonRequest(host, virtualHost, m_nPort, m_dwFlags, user, password, clientData, request.text);
      AutoMemory body(1000);
      UHTTPResponse response;
      const Exchange done = Send(ChannelFlags(m_dwFlags), properties, request.text, body, response, m_pEventHandler);
      ClearString(request.text);
      U_LOG(U_LOG_INFO, kLogin, formatMessage(u"%1, %2", u"HTTP RESPONSE code", done.status));
      // The allowance is reset on each restart, so up to five 302 answers are followed for every
      // gateway tried.
      int allowance = kMaxRedirects;

      ClearString(cookie);
      // Any session cookie in the POST answer becomes m_strSessionId, whatever the status. That is
      // why a 302 can carry the session on to the redirect chain.
      if (ParseSessionCookie(response, cookie)) m_strSessionId = cookie;
      if (done.status == 200) {
        ParseSessionCookie(response, m_strSessionId);
      } else if (done.status == 0) {
        if (done.channelError != 0)
          Raise(done.channelError, __LINE__, kLogin, u"channel error", createString(static_cast<INT>(done.channelError)));
        Raise(-1, __LINE__, kLogin, u"wrong response HTTP code", u"0");
      } else if (done.status == 302) {
        if (!response.GetValue(u"Location", location))
          Raise(-1, __LINE__, kLogin, u"Unable to obtain Location header", response.m_statusLine);
        int status = 302;
        while (status == 302) {
          if (allowance < 1) Fail(-1, __LINE__, kTooManyRedirects);
          --allowance;
          location = Trimmed(location);
          // A location that starts with "/" is a path on the current server and port. Only
          // absolute URLs are parsed.
          CString nextHost = m_strServer, nextPath = location;
          USHORT nextPort = m_nPort;
          if (!(location.GetLength() && location[0] == u'/')) {
            int scheme = 0, port = 0;
            CString parsedHost, parsedPath;
            // Only http and https locations are followed.
            if (!ParseURL(location, scheme, parsedHost, parsedPath, port, false) ||
                (scheme != URL_SCHEME_HTTP && scheme != URL_SCHEME_HTTPS))
              Raise(-1, __LINE__, kLogin, u"Unable to parse redirect location", location);
            U_LOG(U_LOG_INFO, kLogin, formatMessage(u"%1, %2", u"received redirect", location));
            if (scheme == URL_SCHEME_HTTP && !(m_dwFlags & REQUEST_PLAIN_HTTP))
              Raise(-1, __LINE__, kLogin, u"Redirect from HTTPS to HTTP is not allowed", location);
            // A plain-HTTP logon sent to an https location goes on over TLS, as the request
            // layer's redirects do, and the caller keeps that scheme.
            if (scheme == URL_SCHEME_HTTPS) {
              m_dwFlags &= ~static_cast<DWORD>(REQUEST_PLAIN_HTTP);
              m_nScheme = URL_SCHEME_HTTPS;
            }
            // A location on another host ends this pass. The new server text is host plus path,
            // without its trailing slash, and the break skips the session check because restart is
            // set.
            if (parsedHost.CompareNoCase(ServerHostForCompare(m_strServer)) != 0) {
              // UINT32ToUINT16 raises for a value above 65535, as the logout test shows, so an
              // unusable port ends the logon with an error.
              const USHORT newPort = UINT32ToUINT16(static_cast<UINT>(port));
              m_strServer = WithoutTrailingSlash(parsedHost + parsedPath);
              m_nPort = newPort;
              restart = true;
              break;
            }
            nextHost = parsedHost;
            nextPath = parsedPath;
            nextPort = UINT32ToUINT16(static_cast<UINT>(port));
          }
          UHTTPResponse next;
          // Raises for any answer other than 200 or 302, which ends the logon. Each hop sends the
          // session known so far, and a cookie on the hop replaces it.
          doGetRequestWithoutRedirect(nextHost, nextPort, m_strSessionId, nextPath, m_dwFlags, next, m_pEventHandler);
          ClearString(cookie);
          if (ParseSessionCookie(next, cookie)) m_strSessionId = cookie;
          // A 200 ends the loop. A further 302 needs its Location, or the logon fails.
          status = next.m_statusCode;
          if (status == 302 && !next.GetValue(u"Location", location))
            Raise(-1, __LINE__, kLogin, u"Unable to obtain Location header", next.m_statusLine);
        }
      }
      if (!restart && m_strSessionId.GetLength() == 0) Fail(-2002, __LINE__, u"logon failed");
    } while (restart);
    // The user name and session are stored only when a pass ends without a restart and with a
    // session.
    m_strUserName = user;
    session = m_strSessionId;
    result = 0;
  }
  U_CATCH_BOUNDARY_RESULT(kLogin, u"ULumbrix::DoLumbrixLogin - EXCEPTION", saved, result)
  ClearString(clientData);
  ClearString(user);
  ClearString(password);
  ClearString(preUser);
  ClearString(prePassword);
  ClearString(cookie);
  ClearString(request.text);
  Announce(result == 0 ? u"Logon is successfull" : u"Logon failed");
  return result;
}

int ULumbrix::LogoutSession(LPCWSTR server, LPCWSTR session, UINT port, DWORD flags, DWORD hangupCode) {
  static const WCHAR kName[] = u"ULumbrix::LogoutSession";
  int result = 0;
  UException saved;
  try {
    // The 16-bit port check runs inside the try. A port such as 70000 therefore becomes the result
    // -1 with the boundary's log line, and no request is sent.
    ULumbrix gateway(CString(server ? server : u""), UINT32ToUINT16(port), flags);
    gateway.m_strSessionId = session ? session : u"";
    result = gateway.DoLumbrixLogout(hangupCode);
  }
  U_CATCH_BOUNDARY_RESULT(kName, u"ULumbrix::LogoutSession - EXCEPTION", saved, result)
  return result;
}

bool IsDoNotTryNextDevice() { return IsDoNotTryNextDeviceSet(); }
