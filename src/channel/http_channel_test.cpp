/*
 * Tests UHTTPChannel over a scripted transport. Each test configures a channel through property
 * lists, scripts the gateway's answer, calls Open, and then checks the bytes written, the result,
 * the last error, the log lines and the properties. The pre-configuration state is process-wide,
 * so the fixture sets it to 1 (fetched, session in the query) before each test and sets it back to
 * 0, with the hooks emptied, afterwards. Cases that need cookie mode or a fetch set the state
 * themselves. FakeGateway stands in for the gateway web session's hooks and keeps its state in
 * statics, which each case sets again.
 */
#include "channel/http_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/crypted_string.h"
#include "base/exception.h"
#include "base/recording_log.h"
#include "channel/http_test_util.h"
#include "platform/utf.h"
#include "platform/testing/test_sockets.h"  // Winsock started for the program's run

namespace {

// Turns a UTF-16 CString into UTF-8 so it can be compared with narrow literals and searched in the
// recorded writes.
std::string U8(const CString& s) { return vemto_platform::Utf16ToUtf8(s); }

// The session ID in the protected form the SessionID property carries. Init runs on every call,
// and the expectation fails the current test if encryption fails.
CString Protected(const char16_t* plain) {
  CString text(plain);
  UCryptedString::Init();
  EXPECT_TRUE(UCryptedString::EncryptString(text));
  return text;
}

// Cases build Settings by aggregate initialization in field order. For example, {2, false, true}
// means type 2, no twyne and gzip on, so inserting or reordering a field shifts every case table
// below.
struct Settings {
  int type = 2;
  bool twyne = false;
  bool gzip = false;
  int fastPPP = 0;
  const char16_t* params = u"";
  const char16_t* session = u"S1D";
  const char16_t* workstation = u"";
  const char16_t* clientIP = u"";
  const char16_t* remoteHost = u"app.local";
  const char16_t* tunnelHost = u"gw.test";
  bool keepAlive = false;
};

// RemotePort 8080 and UserAgent UA/1 are fixed and appear in the expected request lines. The
// twyne, gzip and keep-alive properties are set only when asked for, so their absence is also
// tested. The full form of setProperties is used.
void Configure(UHTTPChannel& channel, const Settings& s) {
  UPropertyList list;
  list.setProperty(u"TunnelTypeInt", s.type);
  if (s.twyne) list.setProperty(u"TwyneTunnelType", 1);
  if (s.gzip) list.setProperty(u"NegotiateGZIPCompression", u"Negotiate");
  list.setProperty(u"FastPPPMode", s.fastPPP);
  list.setProperty(u"Params", s.params);
  list.setProperty(u"SessionID", Protected(s.session));
  list.setProperty(u"WorkstationHostname", s.workstation);
  list.setProperty(u"X-VPN-client-IP", s.clientIP);
  list.setProperty(u"RemoteHost", s.remoteHost);
  list.setProperty(u"RemotePort", 8080);
  list.setProperty(u"TunnelHost", s.tunnelHost);
  list.setProperty(u"UserAgent", u"UA/1");
  if (s.keepAlive) list.setProperty(u"TunnelKeepAliveRequests", 1);
  channel.setProperties(&list);
}

class HTTPChannelTest : public ::testing::Test {
 protected:
  // State 1 keeps Open from trying the pre-configuration fetch in tests that are not about it.
  void SetUp() override { UHTTPChannel::resetPreconfigStateForTest(1); }
  // Leaves later tests in the process with "not fetched" and no hooks, as a process starts.
  void TearDown() override {
    UHTTPChannel::resetPreconfigStateForTest(0);
    USetGatewayWebHooks(nullptr);
  }
};

// The smallest accepted answer: a status line and the blank line that ends the header.
const std::string kOk = "HTTP/1.0 200 OK\r\n\r\n";

TEST_F(HTTPChannelTest, RequestLinesByTunnelTypeAndSettings) {
  struct Case {
    Settings s;
    bool cookie;
    std::string request;
  } cases[] = {
      {{2, false, true}, false,
       "GET /myvpn?{ip}&gzip=yes&hdlc_framing=yes&sess=S1D HTTP/1.0\r\nUser-Agent: UA/1\r\nHost: gw.test\r\n\r\n"},
      {{1}, true,  // the /tunnel? path never takes the cookie
       "GET /tunnel?{ip}&host=app.local&port=8080&sess=S1D HTTP/1.0\r\nUser-Agent: UA/1\r\nHost: gw.test\r\n\r\n"},
      {{0, true}, true,
       "GET /twyne?{ip}&apptype=nimbet HTTP/1.0\r\nCookie: QMXSession=S1D\r\nUser-Agent: UA/1\r\nHost: gw.test\r\n\r\n"},
      {{0, true, true}, false,
       "GET /twyne?{ip}&gzip=yes&apptype=nimbet&sess=S1D HTTP/1.0\r\nUser-Agent: UA/1\r\nHost: gw.test\r\n\r\n"},
      {{2, false, false, 1, u"", u"S1D", u"WS-7", u"10.0.0.5"}, true,
       "GET /myvpn?{ip}&IP=10.0.0.5&hostname=WS-7&hdlc_framing=no HTTP/1.0\r\nCookie: QMXSession=S1D\r\n"
       "User-Agent: UA/1\r\nHost: gw.test\r\n\r\n"},
      {{3, true, false, 1, u"a=1&b=2", u"S1D", u"WS", u"10.0.0.5", u"x", u"", true}, false,
       "GET /twyne?{ip}&client_keepalive=yes&a=1&b=2&sess=S1D HTTP/1.0\r\nUser-Agent: UA/1\r\n\r\n"},
      {{1, false, false, 0, u"", u"ab=/+&#%", u"", u"", u"h&x=1#%\u00fc"}, false,
       "GET /tunnel?{ip}&host=h%26x%3D1%23%25%C3%BC&port=8080&sess=ab%3D/+%26%23%25 HTTP/1.0\r\n"
       "User-Agent: UA/1\r\nHost: gw.test\r\n\r\n"},
      {{2, false, false, 0, u"", u"SID", u"Caf\u00e9&Co"}, false,
       "GET /myvpn?{ip}&hostname=Caf%C3%A9%26Co&hdlc_framing=yes&sess=SID HTTP/1.0\r\nUser-Agent: UA/1\r\n"
       "Host: gw.test\r\n\r\n"},
  };
  for (const Case& c : cases) {
    // Each case sets its own state because the state outlives the channel.
    UHTTPChannel::resetPreconfigStateForTest(c.cookie ? 2 : 1);
    UScriptedChannel peer;
    peer.RecordWrites();
    peer.Read(kOk);
    UHTTPChannel channel(&peer);
    Configure(channel, c.s);
    EXPECT_EQ(0, channel.Open()) << c.request;
    // The request must reach the transport as a single write.
    ASSERT_EQ(1u, peer.writes.size()) << "one write of the whole request";
    EXPECT_EQ(c.request, RequestWithoutIPVersions(peer.written));
    EXPECT_TRUE(channel.isOpened());
  }
}

// A blank, CR, LF or other control character in any checked value fails Open before the transport
// is even opened. The error log names the offending property.
TEST_F(HTTPChannelTest, RawValuesFailOpenBeforeAnythingIsSent) {
  struct Case {
    Settings s;
    const char* field;
  } cases[] = {
      {{1, false, false, 0, u"", u"S", u"", u"", u"evil\r\nX: 1"}, "RemoteHost"},
      {{1, false, false, 0, u"", u"S", u"", u"", u"a b"}, "RemoteHost"},
      {{2, false, false, 0, u"", u"S", u"", u"", u"x", u"gw\r\nInjected: 1"}, "TunnelHost"},
      {{2, false, false, 0, u"", u"S", u"ws\n"}, "WorkstationHostname"},
      {{2, false, false, 0, u"", u"S D"}, "SessionID"},
      {{2, false, false, 0, u"a=1 HTTP/1.1\r\n"}, "Params"},
      {{2, false, false, 0, u"a=\x01"}, "Params"},
  };
  for (const Case& c : cases) {
    URecordingLog log(U_LOG_ERROR);
    UScriptedChannel peer;
    peer.RecordWrites();
    UHTTPChannel channel(&peer);
    Configure(channel, c.s);
    EXPECT_NE(0, channel.Open()) << c.field;
    EXPECT_EQ("", peer.written) << c.field;
    EXPECT_EQ(0, peer.openCalls) << "not even connected: " << c.field;
    EXPECT_TRUE(log.contains(std::string("invalid character in request value, ") + c.field)) << c.field;
  }
}

// Captures what the test needs from a channel that OpenWith destroys on return.
struct Answered {
  int result;
  LONG lastError;
  std::string errorText;
  int closes;
  UPropertyList properties;
};

// Optional extra 'T' bytes after the answer stand for data the channel must not consume.
Answered OpenWith(const std::string& answer, Settings s = Settings(), size_t extraBytes = 0) {
  UScriptedChannel peer;
  peer.RecordWrites();
  peer.Read(answer + std::string(extraBytes, 'T'));
  UHTTPChannel channel(&peer);
  Configure(channel, s);
  Answered a;
  a.result = channel.Open();
  a.lastError = channel.getLastError();
  a.errorText = U8(channel.getLastErrorText());
  a.closes = peer.closeCalls;
  channel.getProperties(&a.properties);
  return a;
}

TEST_F(HTTPChannelTest, AnswerChecks) {
  {
    URecordingLog log(U_LOG_INFO);
    // "\x01junk\r\n" is 7 bytes, all skipped before "HTTP" is found and reported as reordered
    // packets. The trailing blank and CR of the header value are trimmed.
    Answered a = OpenWith("\x01junk\r\nHTTP/1.1 200 OK\r\nX-VPN-client-IP: 10.2.0.9 \r\n\r\n");
    EXPECT_EQ(0, a.result) << "stray bytes before HTTP are skipped";
    EXPECT_TRUE(log.contains("Packet(s) with 7 bytes arrived reordered"));
    EXPECT_EQ("10.2.0.9", U8(a.properties.getProperty(u"X-VPN-client-IP"))) << "no trailing CR or blank";
  }
  // Both answers fail with -1 and a closed transport. The first does not start with HTTP. The
  // second is a 17-byte status line plus 2000 'a' bytes, so no header end is found within the
  // 2000-byte limit.
  for (const std::string& bad : {std::string("FOO 200 OK\r\n\r\n"), std::string("HTTP/1.0 200 OK\r\n") +
                                                                      std::string(2000, 'a')}) {
    URecordingLog log(U_LOG_ERROR);
    Answered a = OpenWith(bad);
    EXPECT_EQ(-1, a.result);
    EXPECT_TRUE(log.contains("Could not find valid HTTP response"));
    EXPECT_GE(a.closes, 1);
  }
  {
    // A 504 status yields kSessionNotAccepted as both the result and the last error.
    Answered a = OpenWith("HTTP/1.0 504 Gateway Timeout\r\n\r\n");
    EXPECT_EQ(static_cast<int>(0xC0000520), a.result);
    EXPECT_EQ(static_cast<LONG>(0xC0000520), a.lastError);
    EXPECT_GE(a.closes, 1);
  }
  {
    // Any other failing status gives -1. The status becomes the last error, and the body after the
    // header becomes the error text.
    Answered a = OpenWith("HTTP/1.0 403 Forbidden\r\n\r\n<html>no tunnel for you</html>");
    EXPECT_EQ(-1, a.result);
    EXPECT_EQ(403, a.lastError);
    EXPECT_EQ("<html>no tunnel for you</html>", a.errorText) << "the gateway's page is kept";
    EXPECT_GE(a.closes, 1);
  }
}

// The answer is 17 + 3 + 3000 = 3020 bytes. The header read takes 2000 of them without finding an
// end, the error page takes 1000 more, and 20 stay unread in the transport.
TEST_F(HTTPChannelTest, TheHeaderReadStopsAt2000BytesAndLeavesTheRest) {
  UScriptedChannel peer;
  peer.RecordWrites();
  peer.Read("HTTP/1.0 200 OK\r\nX: " + std::string(3000, 'p'));
  UHTTPChannel channel(&peer);
  Configure(channel, Settings());
  EXPECT_EQ(-1, channel.Open());
  ULONGLONG received = 0, sent = 0;
  channel.getTraffic(&received, &sent);
  EXPECT_EQ(2000u + 1000u, received) << "2000 header bytes, then the error page's 1000";
}

TEST_F(HTTPChannelTest, GzipAndAddressesFromTheAnswer) {
  Settings s;
  s.gzip = true;
  s.clientIP = u"10.9.9.9";
  // The gzip value "  YeS  " is accepted after trimming and without regard to case. Addresses the
  // answer gives replace the configured ones.
  Answered yes = OpenWith("HTTP/1.0 200 OK\r\ngzip:   YeS  \r\nX-VPN-server-IP: 10.0.0.1\r\n"
                          "X-VPN-client-IPv6: fd00::2\r\nX-VPN-server-IPv6: fd00::1\r\n\r\n",
                          s);
  EXPECT_EQ(0, yes.result);
  EXPECT_EQ("Enabled", U8(yes.properties.getProperty(u"NegotiateGZIPCompression")));
  EXPECT_EQ("10.9.9.9", U8(yes.properties.getProperty(u"X-VPN-client-IP"))) << "absent header: the given address";
  EXPECT_EQ("10.0.0.1", U8(yes.properties.getProperty(u"X-VPN-server-IP")));
  EXPECT_EQ("fd00::2", U8(yes.properties.getProperty(u"X-VPN-client-IPv6")));
  EXPECT_EQ("fd00::1", U8(yes.properties.getProperty(u"X-VPN-server-IPv6")));
  // Negotiating gzip alone is not enough: without a gzip header in the answer it reports Disabled.
  Answered none = OpenWith(kOk, s);
  EXPECT_EQ("Disabled", U8(none.properties.getProperty(u"NegotiateGZIPCompression")));
}

// The pre-configuration fetch: the gateway web session's hooks, as a test gives them.
struct FakeGateway {
  // Static so the plain function pointers in the hook table can reach them; calls shows whether
  // the channel fetched at all.
  static std::string body;
  static bool raise;
  static int calls;
  // Checks the arguments the channel passes: the tunnel host, the VsPort value 8443, the versioned
  // path, flags 8 and no redirects. It throws when raise is set, as the hook contract allows.
  static CString Fetch(const CString& host, USHORT port, const CString& path, DWORD flags, int redirects) {
    ++calls;
    EXPECT_EQ("gw.test", U8(host));
    EXPECT_EQ(8443, port);
    EXPECT_EQ("/pre/config.php?version=2.0", U8(path));
    EXPECT_EQ(8u, flags);
    EXPECT_EQ(0, redirects);
    if (raise) throw UException(-1, u"EXCEPTION - %s", u"no route");
    return CString(body.c_str());
  }
  // Finds only the first occurrence and ignores the occurrence argument. It falls back when either
  // tag is missing; for example, "<c><HEADER_COOKIE>Yes</HEADER_COOKIE></c>" gives "Yes".
  static CString Node(const CString& xml, LPCWSTR element, int, const CString& fallback) {
    const std::string x = U8(xml), open = "<" + U8(element) + ">", close = "</" + U8(element) + ">";
    const size_t a = x.find(open), b = x.find(close);
    if (a == std::string::npos || b == std::string::npos) return fallback;
    return CString(x.substr(a + open.size(), b - a - open.size()).c_str());
  }
};
std::string FakeGateway::body;
bool FakeGateway::raise = false;
int FakeGateway::calls = 0;

TEST_F(HTTPChannelTest, PreconfigurationStates) {
  // Static because an installed hook table must outlive every channel.
  static const UGatewayWebHooks hooks = {&FakeGateway::Fetch, &FakeGateway::Node};
  struct Case {
    bool hooked;
    bool raise;
    std::string body;
    int state;
    const char* logged;
    bool cookie;
  } cases[] = {
      {false, false, "", 0, "getPreconfig() error", false},  // not linked yet: the fetch fails, Open goes on
      {true, true, "", 0, "getPreconfig() error", false},
      {true, false, "", 1, "pre/config.php response not received", false},
      {true, false, "<c><HEADER_COOKIE>no</HEADER_COOKIE></c>", 1, "HEADER_COOKIE ABSENT", false},
      {true, false, "<c><HEADER_COOKIE>Yes</HEADER_COOKIE></c>", 2, "HEADER_COOKIE PRESENT", true},
  };
  for (const Case& c : cases) {
    // State 0 makes each case's Open run the fetch.
    UHTTPChannel::resetPreconfigStateForTest(0);
    USetGatewayWebHooks(c.hooked ? &hooks : nullptr);
    FakeGateway::body = c.body;
    FakeGateway::raise = c.raise;
    URecordingLog log(U_LOG_INFO);
    UScriptedChannel peer;
    peer.RecordWrites();
    peer.Read(kOk);
    UHTTPChannel channel(&peer);
    Settings s;
    s.type = 0;
    s.twyne = true;
    Configure(channel, s);
    // A second full-form list repeats every value Open needs, because the full form resets absent
    // values (see PropertyForms). It also adds VsPort, which Configure does not set.
    UPropertyList port;
    port.setProperty(u"VsPort", 8443);
    port.setProperty(u"TunnelTypeInt", 0);
    port.setProperty(u"TwyneTunnelType", 1);
    port.setProperty(u"SessionID", Protected(u"S1D"));
    port.setProperty(u"TunnelHost", u"gw.test");
    port.setProperty(u"RemoteHost", u"app.local");
    port.setProperty(u"RemotePort", 1);
    channel.setProperties(&port);
    // Every case opens: a failed or missing fetch only leaves the session in the query.
    EXPECT_EQ(0, channel.Open()) << c.logged;
    // Without hooks, or when the fetch throws, the state stays 0; an empty body or a cookie answer
    // of "no" gives 1, and "Yes" gives 2.
    EXPECT_EQ(c.state, UHTTPChannel::getPreconfigState()) << c.logged;
    EXPECT_TRUE(log.contains(c.logged)) << c.logged;
    EXPECT_EQ(c.cookie, peer.written.find("Cookie: QMXSession=S1D") != std::string::npos) << c.logged;
  }
  // The loop ends with the state at 2, so a new channel must not fetch again.
  FakeGateway::calls = 0;
  UScriptedChannel again;
  again.RecordWrites();
  again.Read(kOk);
  UHTTPChannel second(&again);
  Configure(second, Settings());
  EXPECT_EQ(0, second.Open());
  EXPECT_EQ(0, FakeGateway::calls) << "fetched once per process";
}

// In both states the session reaches the query or the cookie, and the answer's Set-Cookie repeats
// it. The trace log must show only the "***" mask and never the ID.
TEST_F(HTTPChannelTest, NoSessionIDInTheLog) {
  for (int state : {1, 2}) {
    UHTTPChannel::resetPreconfigStateForTest(state);
    URecordingLog log(U_LOG_TRACE);
    Settings s;
    s.type = 0;
    s.twyne = true;
    s.session = u"SESSION0123456789abcdef";
    EXPECT_EQ(0, OpenWith("HTTP/1.0 200 OK\r\nSet-Cookie: QMXSession=SESSION0123456789abcdef\r\n\r\n", s).result);
    EXPECT_TRUE(log.contains("***"));
    for (const auto& line : log.lines) EXPECT_EQ(std::string::npos, line.find("SESSION0123456789")) << line;
  }
}

// A host handler can supply a fresh session together with a gateway URL. Open then uses that
// session, drops the configured client address and gives the URL's host and port to the
// transport's properties.
TEST_F(HTTPChannelTest, RequiredValuesAndTheHostsSession) {
  struct SessionHost : IUEventHandler {
    int HandleEvent(UEventType type, DWORD, void* a, void* b, LPCWSTR) override {
      // Other events go unhandled, so the channel's other host queries take their default path.
      if (type != EVENT_TYPE_LX_SESSION_GET_CURRENT) return U_EVENT_NOT_HANDLED;
      *static_cast<CString*>(a) = u"FRESH";
      *static_cast<CString*>(b) = u"https://other.test:9443/x";
      return 0;
    }
    IUEventHandler2* GetEventHandler2() override { return nullptr; }
  } host;
  UScriptedChannel peer;
  peer.RecordWrites();
  peer.Read(kOk);
  UHTTPChannel channel(&peer);
  channel.setEventHandler(&host);
  Settings s;
  s.clientIP = u"10.0.0.5";
  Configure(channel, s);
  EXPECT_EQ(0, channel.Open());
  EXPECT_NE(std::string::npos, peer.written.find("&sess=FRESH ")) << peer.written;
  EXPECT_EQ(std::string::npos, peer.written.find("&IP=")) << "a new session drops the old client address";
  EXPECT_EQ("other.test", U8(peer.properties.getProperty(u"TunnelHost")));
  EXPECT_EQ("9443", U8(peer.properties.getProperty(u"TunnelPort")));

  // Each refusal is an empty remote host on type 1, an empty session, or an unknown tunnel type 7.
  // Each fails Open with its log text and writes nothing.
  struct Refusal {
    Settings s;
    const char* text;
  } refusals[] = {
      {{1, false, false, 0, u"", u"S", u"", u"", u""}, "server is not specified"},
      {{1, false, false, 0, u"", u""}, "SessionID is not specified"},
      {{7}, "invalid tunnel type"},
  };
  for (const Refusal& r : refusals) {
    URecordingLog log(U_LOG_ERROR);
    UScriptedChannel quiet;
    quiet.RecordWrites();
    UHTTPChannel refused(&quiet);
    Configure(refused, r.s);
    EXPECT_NE(0, refused.Open()) << r.text;
    EXPECT_TRUE(log.contains(r.text)) << r.text;
    EXPECT_EQ("", quiet.written);
  }
}

// A transport that never answers; its polls take a little real time, and Close may come from
// any thread.
class SilentTransport : public UScriptedChannel {
 public:
  // Sleeps 5 ms and reports nothing ready, so Open keeps waiting until it is stopped. The count
  // tells the test that the wait has begun.
  int isAvailable(DWORD) override {
    ++polls;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 0;
  }
  // Counts closes only, so the test can see that Close reached the transport.
  int Close() override {
    ++closes;
    return 0;
  }
  // Atomic because the opener thread writes these while the test thread reads them.
  std::atomic<int> polls{0};
  std::atomic<int> closes{0};
};

// Close runs on the test thread after three polls, while Open waits on the opener thread.
TEST_F(HTTPChannelTest, CloseFromAnotherThreadStopsTheAnswerWait) {
  URecordingLog log(U_LOG_ERROR);
  SilentTransport peer;
  peer.RecordWrites();
  UHTTPChannel channel(&peer);
  Configure(channel, Settings());
  std::atomic<int> result{1};
  std::thread opener([&] { result = channel.Open(); });
  while (peer.polls.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(0, channel.Close());
  const int pollsAtClose = peer.polls.load();
  opener.join();
  EXPECT_EQ(-1, result.load());
  // The stop flag is checked between polls, so at most one more poll follows Close.
  EXPECT_LE(peer.polls.load(), pollsAtClose + 1) << "the wait ends at its next check";
  EXPECT_TRUE(log.contains("requested to stop. abort"));
  EXPECT_GE(peer.closes.load(), 1);
}

// The update form (mode 0) changes only the values it is given, and -1 leaves the tunnel type as
// it was. It also writes TunnelKeepAliveRequests back into the caller's list. The full form resets
// an absent type to 0, and "negotiate" in lower case does not enable gzip.
TEST_F(HTTPChannelTest, PropertyForms) {
  UScriptedChannel peer;
  UHTTPChannel channel(&peer);
  Configure(channel, Settings());
  UPropertyList update;
  update.setProperty(u"NegotiateGZIPCompression", u"Negotiate");
  update.setProperty(u"TunnelTypeInt", -1);
  channel.setProperties(&update, 0);
  EXPECT_EQ("0", U8(update.getProperty(u"TunnelKeepAliveRequests"))) << "written by the update form";
  UPropertyList out;
  channel.getProperties(&out);
  EXPECT_EQ("2", U8(out.getProperty(u"TunnelTypeInt"))) << "-1 leaves the type";
  EXPECT_EQ("Enabled", U8(out.getProperty(u"NegotiateGZIPCompression")));

  UPropertyList full;
  full.setProperty(u"NegotiateGZIPCompression", u"negotiate");
  channel.setProperties(&full);
  out.deleteAll();
  channel.getProperties(&out);
  EXPECT_EQ("0", U8(out.getProperty(u"TunnelTypeInt"))) << "absent in the full form: 0";
  EXPECT_EQ("Disabled", U8(out.getProperty(u"NegotiateGZIPCompression"))) << "the exact case only";
}

}  // namespace
