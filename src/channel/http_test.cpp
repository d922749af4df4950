/*
 * Exercises UHTTPResponse's header parsing and lookups, HTTPTextForLog's masking of secrets, and
 * UHTTP::makeRequest run against scripted channels that expect one given write and hand back given
 * reads. Parse and Request turn one parse or one request into plain values, so the table-driven
 * cases compare strings. Limits, timeouts and failures are checked through the messages a
 * recording log caught. The timing test runs its waits on a manual clock that the channel's empty
 * polls move on, so tens of seconds pass at once.
 */
#include "channel/http.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/recording_log.h"
#include "channel/http_test_util.h"
#include "platform/utf.h"

namespace {

using vemto_platform::ManualClock;

// UTF-16 to UTF-8, so that EXPECT_EQ compares std::string values and prints them readably when a
// case fails.
std::string U8(const CString& s) { return vemto_platform::Utf16ToUtf8(s); }

// A plain copy of everything one ParseHeaders call leaves behind, in a form that gtest can
// compare.
struct Parsed {
  bool ok;
  std::string statusLine, version;
  int code;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The text goes in through c_str(), so the parser stops at the first zero byte. Headers are copied
// in index order, which keeps their order and any repeats.
Parsed Parse(const std::string& text) {
  UHTTPResponse r;
  Parsed p;
  p.ok = r.ParseHeaders(CByteBuffer(text.c_str()));
  p.statusLine = U8(r.m_statusLine);
  p.version = U8(r.m_protocolVersion);
  p.code = r.m_statusCode;
  for (int i = 0; i < r.getHeaderCount(); ++i) p.headers.emplace_back(U8(r.getHeader(i)->m_name), U8(r.getHeader(i)->m_value));
  return p;
}

// The table pins the parser's rules. The status line is upper-cased and keeps its \r. A line that
// does not start with HTTP/ gives an empty version and code 0. A code that is not a number gives
// 0, and one too large stops at 0x7FFFFFFF. A header's name is what comes before its first colon,
// and its value is everything after that colon, leading space and \r included. Lines without a
// colon and a last line without \n are dropped. Without any \n the parse fails.
TEST(UHTTPResponse, ParsesStatusLineAndHeaders) {
  typedef std::vector<std::pair<std::string, std::string>> H;
  struct Case {
    std::string text;
    bool ok;
    std::string statusLine, version;
    int code;
    H headers;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r", true, "HTTP/1.1 200 OK\r", "HTTP/1.1", 200,
       H{{"Content-Length", " 5\r"}}},
      {"http/1.0 302 found\r\nLocation: https://gw:8443/x?a=b\r\nX-VPN-client-IPv6: fd00::1\r\n", true,
       "HTTP/1.0 302 FOUND\r", "HTTP/1.0", 302,
       H{{"Location", " https://gw:8443/x?a=b\r"}, {"X-VPN-client-IPv6", " fd00::1\r"}}},  // later colons kept
      {"HTTP/1.0  404  Not Found\r\nno colon here\r\nA:\r\n", true, "HTTP/1.0  404  NOT FOUND\r", "HTTP/1.0", 404,
       H{{"A", "\r"}}},
      {"GARBAGE\nName: v\n", true, "GARBAGE", "", 0, H{{"Name", " v"}}},
      {"HTTP/1.1 200 OK\nA: 1\nB: runs to the end", true, "HTTP/1.1 200 OK", "HTTP/1.1", 200, H{{"A", " 1"}}},
      {"HTTP/1.1 200 OK\nA:", true, "HTTP/1.1 200 OK", "HTTP/1.1", 200, H{}},
      {"HTTP/1.1 abc\n", true, "HTTP/1.1 ABC", "HTTP/1.1", 0, H{}},
      {"HTTP/1.1 99999999999999\n", true, "HTTP/1.1 99999999999999", "HTTP/1.1", 0x7FFFFFFF, H{}},
      {"HTTP/1.1 200 OK", false, "", "", 0, H{}},
      {"", false, "", "", 0, H{}},
  };
  // Each expectation streams the input text, so a failure names the case it came from.
  for (const Case& c : cases) {
    Parsed p = Parse(c.text);
    EXPECT_EQ(c.ok, p.ok) << c.text;
    EXPECT_EQ(c.statusLine, p.statusLine) << c.text;
    EXPECT_EQ(c.version, p.version) << c.text;
    EXPECT_EQ(c.code, p.code) << c.text;
    EXPECT_EQ(c.headers, p.headers) << c.text;
  }
}

// GetValue matches names in any case and returns the first match. GetValues counts matches from 0,
// so index 1 is the second Proxy-Authenticate and index 2 is past the end. Both calls that fail
// leave v as it was.
TEST(UHTTPResponse, LookupIgnoresCaseAndWalksRepeats) {
  UHTTPResponse r;
  ASSERT_TRUE(r.ParseHeaders(CByteBuffer("HTTP/1.1 407 X\r\nProxy-Authenticate: NTLM\r\n"
                                         "proxy-authenticate: Basic realm=\"r\"\r\nOther: 1\r\n")));
  CString v(u"unchanged");
  EXPECT_TRUE(r.GetValue(u"PROXY-AUTHENTICATE", v));
  EXPECT_EQ(" NTLM\r", U8(v));
  EXPECT_TRUE(r.GetValues(u"proxy-authenticate", 1, v));
  EXPECT_EQ(" Basic realm=\"r\"\r", U8(v));
  v = u"unchanged";
  EXPECT_FALSE(r.GetValues(u"Proxy-Authenticate", 2, v));
  EXPECT_FALSE(r.GetValue(u"Missing", v));
  EXPECT_EQ("unchanged", U8(v));
}

// The values of Set-Cookie, cookie, Authorization and Proxy-Authorization become ***, whatever the
// name's case and even with a space before the colon. Values after sess= and QMXSession= become
// *** up to the next & or space. xsess=keep stays as it is, and a sess= at the very end still gets
// ***.
TEST(HTTPTextForLog, SecretsBecomeStars) {
  struct Case {
    const char16_t* text;
    const char16_t* logged;
  } cases[] = {
      {u"HTTP/1.1 200 OK\r\nSet-Cookie: QMXSession=abc; path=/\r\nServer: x\r\n",
       u"HTTP/1.1 200 OK\r\nSet-Cookie: ***\r\nServer: x\r\n"},
      {u"GET / HTTP/1.0\r\ncookie: a=b\r\nAuthorization: Basic dXNlcjpwYXNz\r\nProxy-Authorization : NTLM TlRM\r\n\r\n",
       u"GET / HTTP/1.0\r\ncookie: ***\r\nAuthorization: ***\r\nProxy-Authorization : ***\r\n\r\n"},
      {u"GET /myvpn?ipv4=yes&sess=0123abcd HTTP/1.0\r\n", u"GET /myvpn?ipv4=yes&sess=*** HTTP/1.0\r\n"},
      {u"GET /twyne?sess=S&x=1 HTTP/1.0", u"GET /twyne?sess=***&x=1 HTTP/1.0"},
      {u"X-Note: QMXSession=zz&tail", u"X-Note: QMXSession=***&tail"},
      {u"Location: /a?xsess=keep&sess=", u"Location: /a?xsess=keep&sess=***"},
      {u"Plain: nothing secret\n", u"Plain: nothing secret\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(U8(c.logged), U8(HTTPTextForLog(c.text))) << U8(c.text);
}

// Each scripted peer below expects exactly these bytes as the request's one write.
const std::string kRequest = "GET /x HTTP/1.0\r\nHost: gw\r\n\r\n";

struct Outcome {
  int result;
  std::string body;  // up to the zero byte
  int status;
};

// A fresh UHTTP is built around the transport for each call. The body is cut at its first zero
// byte within getSize(), and a null block gives an empty body.
Outcome Request(IUChannel* transport, AutoMemory& body, const std::string& request = kRequest) {
  UHTTP http(transport);
  UHTTPResponse response;
  const int result = http.makeRequest(CString(request.c_str()), body, response);
  const char* block = reinterpret_cast<const char*>(body.getBlock());
  return {result, block ? std::string(block, strnlen(block, static_cast<size_t>(body.getSize()))) : std::string(),
          response.m_statusCode};
}

// The body is copied in and followed by a zero byte, which is why six bytes are compared. The
// transport is opened once and closed once.
TEST(UHTTP, ContentLengthBodyAndTheTransportClosed) {
  UScriptedChannel peer;
  peer.ExpectWrite(kRequest);
  peer.Read("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  AutoMemory body(1000);
  UHTTP http(&peer);
  UHTTPResponse response;
  EXPECT_EQ(0, http.makeRequest(CString(kRequest.c_str()), body, response));
  EXPECT_EQ(200, response.m_statusCode);
  EXPECT_EQ("HTTP/1.1", U8(response.m_protocolVersion));
  ASSERT_EQ(1, response.getHeaderCount());
  EXPECT_EQ(" 5\r", U8(response.getHeader(0)->m_value));
  EXPECT_EQ(std::string("hello\0", 6), std::string(reinterpret_cast<char*>(body.getBlock()), 6));
  EXPECT_EQ(1, peer.openCalls);
  EXPECT_EQ(1, peer.closeCalls);
  EXPECT_TRUE(peer.Done()) << (peer.Mismatches().empty() ? "" : peer.Mismatches()[0]);
}

// head is 43 bytes and tail is 4, so exact pads X-Pad with 32721 'a's and reaches 32768 bytes
// through its last line feed. That size is accepted.
TEST(UHTTP, HeaderLimitCountsTheFinalLineFeed) {
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nX-Pad: ";
  const std::string tail = "\r\n\r\n";
  const std::string exact = head + std::string(UHTTP::kMaxHeaderLength - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(32768u, exact.size());
  {
    UScriptedChannel peer;
    peer.ExpectWrite(kRequest);
    peer.Read(exact + "ok");
    AutoMemory body(10);
    Outcome o = Request(&peer, body);
    EXPECT_EQ(0, o.result);
    EXPECT_EQ("ok", o.body);
  }
  {
    URecordingLog log(U_LOG_ERROR);
    UScriptedChannel peer;
    peer.ExpectWrite(kRequest);
    // One more 'a' gives 32769 bytes. The request fails, logs the limit message, leaves the 'Z'
    // body alone and does not close the transport.
    const std::string over = head + std::string(UHTTP::kMaxHeaderLength - head.size() - tail.size() + 1, 'a') + tail;
    peer.Read(over);
    AutoMemory body(10);
    std::memset(body.getBlock(), 'Z', 10);
    Outcome o = Request(&peer, body);
    EXPECT_LT(o.result, 0);
    EXPECT_TRUE(log.contains("header length exceeded maximum allowed value. Abort."));
    EXPECT_EQ(0, peer.closeCalls) << "a header failure leaves the transport to the caller";
    EXPECT_EQ(std::string(10, 'Z'), std::string(reinterpret_cast<char*>(body.getBlock()), 10)) << "body untouched";
  }
}

// The body AutoMemory starts at 1000 bytes and must grow. A body of 511999 bytes comes through
// whole. At 512000 the request fails and only the 511000 bytes stored before the read that crossed
// the limit remain. Shutdown() ends the stream, which ends a body that has no Content-Length.
TEST(UHTTP, BodyLimitIs511999Bytes) {
  for (size_t size : {size_t{511999}, size_t{512000}}) {
    URecordingLog log(U_LOG_ERROR);
    UScriptedChannel peer;
    peer.ExpectWrite(kRequest);
    std::string payload(size, 'b');
    payload[0] = 'B';
    peer.Read("HTTP/1.0 200 OK\r\n\r\n" + payload);
    peer.Shutdown();
    AutoMemory body(1000);
    Outcome o = Request(&peer, body);
    EXPECT_EQ(1, peer.closeCalls);
    if (size == 511999) {
      EXPECT_EQ(0, o.result);
      EXPECT_EQ(payload, o.body);
    } else {
      EXPECT_LT(o.result, 0);
      EXPECT_TRUE(log.contains("response length exceeded maximum allowed value. Abort."));
      EXPECT_EQ(511000u, o.body.size()) << "what came before the chunk over the limit stays";
      EXPECT_EQ('B', o.body[0]);
    }
  }
}

// When a body is shorter than its Content-Length, the request fails but keeps the bytes it got.
// Without a length, the end of the stream ends the body. The 4-byte buffer grows to hold "not
// here", and a 404 still returns 0.
TEST(UHTTP, ABodyShorterThanItsContentLengthFails) {
  URecordingLog log(U_LOG_ERROR);
  UScriptedChannel peer;
  peer.ExpectWrite(kRequest);
  peer.Read("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  peer.Shutdown();
  AutoMemory body(1000);
  Outcome o = Request(&peer, body);
  EXPECT_LT(o.result, 0);
  EXPECT_EQ("abc", o.body) << "the bytes received stay";
  EXPECT_EQ(1, peer.closeCalls);
  EXPECT_TRUE(log.contains("response body ended before Content-Length"));

  UScriptedChannel untilClose;
  untilClose.ExpectWrite(kRequest);
  untilClose.Read("HTTP/1.1 404 Not Found\r\n\r\nnot here");
  untilClose.Shutdown();
  AutoMemory second(4);
  o = Request(&untilClose, second);
  EXPECT_EQ(0, o.result) << "without a length the end of the stream ends the body; a 404 is no failure";
  EXPECT_EQ(404, o.status);
  EXPECT_EQ("not here", o.body);
}

// One body is shared by all four failures: no transport, an Open() that returns non-zero, a write
// that takes one byte too few, and a read error in the middle of the status line. None of them
// writes into the body, and the refused open sends nothing.
TEST(UHTTP, FailuresBeforeTheAnswer) {
  URecordingLog log(U_LOG_ERROR);
  AutoMemory body(3);
  std::memcpy(body.getBlock(), "ZZ", 3);
  EXPECT_LT(Request(nullptr, body).result, 0);
  EXPECT_TRUE(log.contains("m_iTransport is NULL"));

  UScriptedChannel refusing;
  refusing.openResult = 10061;
  EXPECT_LT(Request(&refusing, body).result, 0);
  EXPECT_TRUE(log.contains("error m_iTransport->Open()"));
  EXPECT_EQ("", refusing.written);

  UScriptedChannel shortWrite;
  shortWrite.RecordWrites([](int length) { return length - 1; });
  EXPECT_LT(Request(&shortWrite, body).result, 0);
  EXPECT_TRUE(log.contains("send request error"));

  UScriptedChannel broken;
  broken.ExpectWrite(kRequest);
  broken.Read("HTTP/1.1 2");
  broken.ReadFails(-5);
  EXPECT_LT(Request(&broken, body).result, 0);
  EXPECT_TRUE(log.contains("m_iTransport->Read() error"));
  EXPECT_EQ("ZZ", std::string(reinterpret_cast<char*>(body.getBlock()))) << "the body is not touched";
}

// The header has 50 s from its start, however its bytes trickle in; the body waits 30 s for
// each piece. Each empty poll takes its 100 ms on the test's clock.
TEST(UHTTP, WaitsRunOnTheProcessClock) {
  // Worked numbers: 240 header bytes at 200 ms each take 48 s, under the 50 s limit. 300 bytes
  // would take 60 s. A body gap of 299 polls is 29.9 s, under 30 s, and 301 polls is 30.1 s.
  struct Case {
    int header;          // header bytes, each after two empty polls (200 ms)
    bool headerEnds;
    int bodyGap;         // empty polls before the second body byte
    const char* failure;  // null: success
  } cases[] = {
      {240, true, 299, nullptr},                       // 48 s of header, 29.9 s between body bytes
      {300, false, 0, "response wait timeout"},          // still no end after 50 s
      {100, true, 301, "response body wait timeout"},  // 30.1 s without a body byte
  };
  for (const Case& c : cases) {
    ManualClock clock;
    URecordingLog log(U_LOG_ERROR);
    UClockedScriptedChannel peer(clock);
    peer.ExpectWrite(kRequest);
    std::string header = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nX: ";
    // The padding leaves room for the 4 closing bytes, so the header is exactly c.header bytes
    // long. Without "\r\n\r\n" it never ends.
    header += std::string(static_cast<size_t>(c.header) - header.size() - 4, 'x');
    header += c.headerEnds ? "\r\n\r\n" : "xxxx";
    for (char ch : header) {
      peer.Silence(2);
      peer.Read(std::string(1, ch));
    }
    peer.Read("a");
    peer.Silence(c.bodyGap);
    peer.Read("b");
    // took is compared with the 50 s wait, so these expectations rely on GetTickCount64 following
    // the ManualClock that the empty polls advance.
    const ULONGLONG start = GetTickCount64();
    AutoMemory body(10);
    Outcome o = Request(&peer, body);
    const ULONGLONG took = GetTickCount64() - start;
    if (!c.failure) {
      EXPECT_EQ(0, o.result) << c.header;
      EXPECT_EQ("ab", o.body);
      EXPECT_TRUE(peer.Done());
    } else {
      EXPECT_LT(o.result, 0) << c.failure;
      EXPECT_TRUE(log.contains(c.failure)) << c.failure;
    }
    // Only the header-timeout case checks how long it took. Polls move time on in 100 ms steps, so
    // giving up at the first poll past 50 s lands between 50000 and 50200 ms.
    if (c.failure && !c.headerEnds) {
      EXPECT_GT(took, 50000u);
      EXPECT_LE(took, 50200u) << "it gives up at the first poll past 50 s";
    }
  }
}

// At trace level the response header is logged. It must show Set-Cookie masked, and no line
// anywhere may hold the cookie's value.
TEST(UHTTP, TheLogShowsNoCookie) {
  URecordingLog log(U_LOG_TRACE);
  UScriptedChannel peer;
  peer.ExpectWrite(kRequest);
  peer.Read("HTTP/1.1 200 OK\r\nSet-Cookie: QMXSession=TOPSECRET\r\nContent-Length: 0\r\n\r\n");
  AutoMemory body(10);
  EXPECT_EQ(0, Request(&peer, body).result);
  EXPECT_TRUE(log.contains("Set-Cookie: ***"));
  for (const auto& line : log.lines) EXPECT_EQ(std::string::npos, line.find("TOPSECRET")) << line;
}

}  // namespace
