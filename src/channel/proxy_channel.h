// UProxyChannel: turns a TCP connection to an HTTP proxy into a tunnel to the gateway. The
// chain puts it right above the socket channel when the host names a proxy for the chain's
// target; the socket channel then connects to the proxy. Open sends an HTTP/1.0 CONNECT for the
// target host and port, answers authentication challenges through a plug-in (Basic or NTLM),
// follows proxy redirections (305) and aims the socket straight at a new host on 300 to 304.
// After the proxy's 200 every operation passes through to the transport.
//
// The exchange is one loop, not a chain of nested calls, and every way round it is bounded: at
// most five 305 answers, three credential requests to the host and three NTLM legs for each
// set of credentials; the end of the authentication is 407.
//
// Credentials for one proxy never reach another: a 305 or 300 to 304 answer drops the stored
// Proxy-Authorization value, the plug-in and the fingerprint before the next CONNECT. The value
// is kept protected; the plain copy in a request is wiped once sent, and nothing of it is
// logged.
//
// The answer header is read one byte at a time (at most 2000), so bytes after it stay in the
// transport for the tunnel. No thread, no lock: it runs on the thread that opens the chain,
// and the credential request blocks that thread until the host answers.
#pragma once

#include "base/cstring.h"
#include "base/hash_table.h"
#include "channel/channel.h"
#include "channel/http.h"
#include "channel/proxy_authentication.h"

class UProxyChannel : public IUChannelImpl {
 public:
  static constexpr int kMaxAnswerHeader = 2000;
  static constexpr DWORD kAnswerWaitMs = 200000;  // for each byte of the header
  static constexpr int kMaxRedirects = 5;
  static constexpr int kMaxCredentialRequests = 3;
  static constexpr int kMaxLegsPerCredentials = 3;
  static constexpr int kMaxDrainedBody = 20480;
  static constexpr DWORD kDrainWaitMs = 200000;  // for the whole body

  explicit UProxyChannel(IUChannel* transport);
  ~UProxyChannel() override;

  ChannelType::Type getType() override { return ChannelType::ProxyChannel; }
  int Open() override;
  int Close() override;
  using IUChannelImpl::setProperties;
  int setProperties(UPropertyList* properties) override;
  int getProperties(UPropertyList* properties) override;
  virtual int setPort(int port);
  virtual int setHost(const CString& host);

  // Marks the channel closed, closes the transport, clears the connected flag. 0.
  int _close();

  // The scheme ("NTLM" or "BASIC", empty for none) and realm the proxy's "Proxy-Authenticate"
  // headers ask for: the first NTLM challenge, else the last Basic one.
  static void GetAuthenticationScheme(const UHTTPResponse& answer, CString& scheme, CString& realm);

  // What tests look at.
  const BYTE* getFingerprint() const { return m_fingerprint; }
  UIProxyAuthenticationPlugin* getPlugin() const { return m_plugin; }
  bool hasProxyAuthorization() const { return m_proxyAuthorization.GetLength() != 0; }

 private:
  enum Next { kDone, kAgain };

  // The CONNECT exchange: 200 when the proxy opened the tunnel, else 0, a status or -1.
  int beginConnection();
  void sendRequest();
  // The header's length, without its last line feed.
  int readAnswerHeader(BYTE* header);
  // kAgain to send the next CONNECT, kDone when authentication ended (407).
  Next DoAuthentication(const UHTTPResponse& answer);
  bool CreateAuthenticationPlugin(const CString& scheme);
  void drainBody(const UHTTPResponse& answer);
  // The credentials of one proxy must not follow the connection elsewhere.
  void forgetProxyCredentials();
  // The transport aimed at the answer's http Location: the new proxy (305) or, connected at
  // once, the target host (300 to 304). Raises with the status when it cannot be done.
  void aimTransport(const UHTTPResponse& answer, int status, bool newProxy, CString& host, int& port);
  void closeTransport();

  int m_port;
  CString m_host;
  CString m_targetURL;
  int m_redirectCount;
  int m_connectedThroughProxy;
  int m_credentialRequests;
  int m_legs;  // NTLM legs since the last credential request
  BYTE m_fingerprint[16];
  CString m_proxyHost;
  CString m_proxyAuthorization;  // protected form
  UIProxyAuthenticationPlugin* m_plugin;
};
