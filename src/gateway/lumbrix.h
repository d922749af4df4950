// ULumbrix: the gateway client of one web session (server, port, request flags, session
// identifier), and the gateway request layer every exchange with the gateway goes through.
//
// A request builds a fresh channel chain (socket; TLS unless REQUEST_PLAIN_HTTP; the proxy hop
// unless REQUEST_NO_PROXY), writes one HTTP/1.0 GET by hand, reads one answer and destroys the
// chain. Redirects (302 only) are followed to http or https locations, at most five, never
// from https to http.
//
// Secrets: request texts carrying the session or a password are wiped after use; the log shows
// the session values of a request as "***". Values the caller hands in (host names, addresses)
// are checked and percent-encoded before they join a request carrying the session cookie.
//
// Threads: the object belongs to its creator's thread; the static operations keep no state
// (the process-wide User-Agent has its own lock).
#pragma once

#include "base/cstring.h"
#include "base/hash_table.h"
#include "base/object.h"
#include "channel/event_handler.h"
#include "channel/http.h"

enum : DWORD {
  REQUEST_NO_BODY = 0x1,
  REQUEST_PLAIN_HTTP = 0x2,
  REQUEST_NO_PROXY = 0x4,
  REQUEST_NO_COOKIE = 0x8,
};

// Where an administrator sets the pre-logon signing key: 128 hexadecimal digits (64 bytes) in
// this REG_SZ value under HKEY_LOCAL_MACHINE\SOFTWARE\Vemto Networks\RemoteAccess. There is no
// built-in key: without it the pre-logon is not signed and not sent.
constexpr WCHAR kPrelogonKeyValueName[] = u"PrelogonSigningKey";

class ULumbrix : public UObject {
 public:
  static constexpr int kMaxRedirects = 5;

  ULumbrix(const CString& server, USHORT port, DWORD flags);
  ~ULumbrix() override;
  ULumbrix(const ULumbrix&) = delete;
  ULumbrix& operator=(const ULumbrix&) = delete;

  // One GET without following redirects: the body of a 200 (empty with REQUEST_NO_BODY), empty
  // for a 302 (the Location is in response); raises UException for anything else.
  static CString doGetRequestWithoutRedirect(const CString& host, USHORT port, const CString& session,
                                             const CString& path, DWORD flags, UHTTPResponse& response,
                                             IUEventHandler* handler);
  // Follows up to redirectLimit (at most 5) 302 answers; host, port and scheme come back as
  // those of the last location followed (scheme 0 for a bare path).
  static CString doGetRequest(CString& host, USHORT& port, int& scheme, const CString& session, const CString& path,
                              DWORD flags, int redirectLimit, UHTTPResponse& response, IUEventHandler* handler);
  static CString doGetRequestBody(LPCWSTR host, USHORT port, LPCWSTR session, const CString& path, DWORD flags,
                                  int redirectLimit, IUEventHandler* handler);
  // The port above 65535 raises.
  static CString doGetRequestBody(LPCWSTR host, UINT port, LPCWSTR session, const CString& path, DWORD flags,
                                  int redirectLimit);

  // Restarts of the full logon on another gateway named by a redirect; one more fails with -1.
  static constexpr int kMaxLogonRestarts = 5;

  // The full logon: pre-logon, the logon form, the host's credentials when no password is known,
  // the POST and its 302 chain (at most kMaxRedirects; a location on another host restarts the
  // whole logon there, at most kMaxLogonRestarts times). 0 with the session identifier in
  // m_strSessionId and session, the user in m_strUserName; else -2001 (pre-logon), -2002 (no
  // session), -2003 (the host cancelled), -1, a channel error code or another caught code.
  // "Logon is successfull" or "Logon failed" goes to standard output.
  int DoLumbrixLogin(CString& session);
  // The short logon with given credentials: 0 and the session identifier, -2001 when the
  // pre-logon failed, -2002 when the answer set no session, or an error code.
  int DoLumbrixLogin(LPCWSTR user, LPCWSTR password, CString& session);
  // The pre-filled user name and password of the gateway's logon form (both emptied first);
  // 0 or the caught code.
  int GetLumbrixLogonForm(CString& user, CString& password);
  // The hang-up of m_strSessionId (with the code when not 0); 0 or an error code.
  int DoLumbrixLogout(DWORD hangupCode);
  // The hang-up of a session on a gateway of its own; a port above 65535 gives -1 and sends
  // nothing.
  static int LogoutSession(LPCWSTR server, LPCWSTR session, UINT port, DWORD flags, DWORD hangupCode);

  // The connection parameters of one resource (its favParams query text, sent unchanged),
  // appended to list: 0, 1 when the answer does not parse (list unchanged), or the caught code.
  int GetLumbrixConnectionParams(LPCWSTR query, UPropertyList& list);
  // The resource list into list (favName%d, favParams%d, favCount): 0 or the caught code (-1
  // also for an answer that does not parse).
  int GetLumbrixFavList(UPropertyList& list);
  // GetLumbrixFavList of a session on a gateway of its own; a port above 65535 raises.
  static int GetSessionFavList(LPCWSTR server, UINT port, LPCWSTR session, UPropertyList& list, DWORD flags);
  // The client's IPv6 address in the tunnel as the gateway's "X-VPN-client-IPv6" header gives
  // it (trimmed), else empty. Never raises.
  static CString getMyVpnClientIpv6Addr(const CString& server, USHORT port, const CString& session, const CString& z);

  // Signed pre-logon: 0 when done or skipped (no token), else the caught code.
  int DoPrelogon(CString& clientData, CString& user, CString& password);
  CString getLumbrixToken();
  CString sendPrelogonClientData(LPCWSTR value, CString& user, CString& password);

  // Tunnel requests: 0, the gateway's non-zero code, or the request's error code.
  int LumbrixCheckTunnelAccess(LPCWSTR address, USHORT port);
  int GetLumbrixDynTunnellsAccessScope(CString& dnsScope, CString& networkScope);
  int GetLumbrixDynTunnellsSettings(UPropertyList& settings);
  int GetLumbrixDynTunnellsSplitScope(CString& dnsScope, CString& networkScope);
  int GetLumbrixHostByName(LPCWSTR host, CString& address);

  IUEventHandler* m_pEventHandler;
  CString m_strServer;
  USHORT m_nPort;
  CString m_strSessionId;
  CString m_strUserName;
  DWORD m_dwFlags;
  int m_nScheme;

 private:
  // The body of a tunnel request's answer, its result element and its code (-1 when absent).
  int tunnelRequest(LPCWSTR function, const CString& path, LPCWSTR failure, CString& result);
  // The two scope questions: DNS scope and network scope out of the answer.
  int scopeRequest(LPCWSTR name, LPCWSTR command, LPCWSTR failure, LPCWSTR logFormat, CString& dnsScope,
                   CString& networkScope);
};

// 0 when the chain to the gateway (socket, and proxy and TLS as the flags select) opens, else
// its error code or -1. Sends no request.
int pingServer(LPCWSTR server, USHORT port, DWORD flags);

// The "DoNotTryNextDevice" switch: the current user's value when set, else the machine's.
bool IsDoNotTryNextDevice();

// The user name and password parameters of a logon form answer (both emptied first); other
// parameters are ignored. Never raises.
void ReadLogonFormParameters(const CString& xml, CString& user, CString& password);

// The agent information of the pre-logon: the full form from the host's device record, and the
// fixed-set form without one.
CString BuildAgentInfo(LPCWSTR version, LPCWSTR type, const UEventInfoRecord* device, LPCWSTR landingUri);
CString BuildAgentInfoShort(LPCWSTR version, LPCWSTR type, int javascript, const int* lockedMode, LPCWSTR landingUri,
                            LPCWSTR appId);
// Base64 of HMAC-MD5 over the message's UTF-8 bytes under the configured 64-byte key; empty
// when there is no valid key or the message is empty.
CString SignPrelogonMessage(const CString& message);
