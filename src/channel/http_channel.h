// UHTTPChannel: turns a connection to the gateway into a tunnel. Its Open opens the transport,
// sends one HTTP/1.0 GET whose path and query name the kind of tunnel and the session, reads
// the answer's header (at most 2000 bytes) and checks it; from then on every read and write
// passes through unchanged. It keeps what the gateway answered about the tunnel (addresses,
// gzip) and offers it as properties.
//
// Once per process it first asks the gateway for its pre-configuration, to learn whether the
// session ID may travel in a cookie. That fetch belongs to the gateway web session, a library
// above this one: it fills UGatewayWebHooks when it is linked; while they are empty the fetch
// fails, which only leaves the session ID in the query.
//
// No value reaches the request raw: a remote host, tunnel host, workstation name, session ID or
// parameters text holding a control character or a blank fails Open before anything is sent,
// and "&", "=", "#", "%" and non-ASCII characters of the host, workstation and session values
// of the query are percent-encoded. The log shows no session ID.
//
// Threads: one thread opens and uses the channel; Close may come from another thread while
// Open waits for the answer, which then ends within about 100 ms.
#pragma once

#include <atomic>
#include <string>

#include "base/cstring.h"
#include "base/hash_table.h"
#include "channel/channel.h"
#include "channel/http.h"

// The gateway web session's operations the pre-configuration fetch uses.
struct UGatewayWebHooks {
  // The body of a GET of path on host and port over a chain of its own (request flags as the
  // session's; no cookie, no redirect followed). Raises UException on failure.
  CString (*doGetRequestBody)(const CString& host, USHORT port, const CString& path, DWORD requestFlags,
                              int redirectLimit);
  // The text of the element's occurrence-th start tag to its end tag, or the default.
  CString (*getNode)(const CString& xml, LPCWSTR element, int occurrence, const CString& defaultText);
};
// Installs the hooks (null empties them); the table must outlive every channel.
void USetGatewayWebHooks(const UGatewayWebHooks* hooks);

class UHTTPChannel : public IUChannelImpl {
 public:
  static constexpr DWORD kSessionNotAccepted = 0xC0000520;
  static constexpr int kMaxAnswerHeader = 2000;
  static constexpr DWORD kAnswerWaitMs = 200000;  // per byte
  static const WCHAR kDefaultUserAgent[];

  explicit UHTTPChannel(IUChannel* transport);
  ~UHTTPChannel() override;

  ChannelType::Type getType() override { return ChannelType::HTTPChannel; }
  int Open() override;
  int Close() override;
  int setProperties(UPropertyList* properties, int mode) override;
  int setProperties(UPropertyList* properties) override;
  int getProperties(UPropertyList* properties) override;

  // Marks the channel closed, asks a running Open to stop, closes the transport. 0.
  int _close();

  // The process-wide pre-configuration state: 0 not fetched, 1 fetched (session in the
  // query), 2 fetched and a cookie allowed. It only moves from 0; tests put it back.
  static int getPreconfigState();
  static void resetPreconfigStateForTest(int state = 0);

 private:
  int beginConnection();
  int getPreconfig();
  // The request's bytes (the UTF-16 text's low bytes), or a UException for a value that must
  // not go on the wire.
  std::string buildRequest(bool cookieMode);
  // Reads the answer's header one byte at a time; its length, -1 when no end was found.
  int readAnswerHeader(BYTE* buffer);
  void checkAnswer(const BYTE* header, int length, bool found);
  void keepErrorPage();

  CString m_remoteHost;
  USHORT m_remotePort;
  CString m_tunnelHost;
  USHORT m_csTunnelPort;
  CString m_sessionID;  // protected form
  CString m_userAgent;
  CString m_clientIPv4, m_serverIPv4, m_clientIPv6, m_serverIPv6;
  CString m_workstation;
  int m_tunnelType;
  bool m_bUseTWyne;
  int m_bFastPPPMode;
  bool m_gzip;
  bool m_clientKeepAlive;
  CString m_params;
  std::atomic<bool> m_stop;
};
