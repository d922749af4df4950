/*
 * Exercises the platform's WinInet-style HTTP layer against local peers: a test nginx serving one
 * site per certificate from the test PKI plus a plain one, a test squid proxy with Basic accounts,
 * and SilentServer, a raw loopback socket that records the request and then stalls. Most tests
 * walk one path: InternetOpenW gives a session, InternetConnectW a connection, HttpOpenRequestW a
 * request, then HttpSendRequestW, HttpQueryInfoW and InternetReadFile, and
 * LastInternetTransferForTesting shows what the transfer used. Closing a session also closes its
 * connections and requests, which Handles relies on. State crosses tests: the suite's one nginx,
 * proxy values written under the current user's connection key, process proxy variables, and the
 * g_events list filled by the status callback. The last tests call the proxy-selection and
 * header-parsing helpers directly.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/testing/test_nginx.h"
#include "platform/testing/test_pki.h"
#include "platform/testing/test_root.h"
#include "platform/testing/test_squid.h"
#include "platform/wininet.h"
#include "platform/wininet/http_headers.h"
#include "platform/wininet/internet_proxy.h"
#include "platform/winuser.h"

using namespace vemto_platform;

namespace {

// Owns one session with its connection and request; only the session is closed, because closing it
// also ends its children, as OptionsRoundTripAndReachTheTransfer shows when a request fails with
// ERROR_INVALID_HANDLE after its session closed.
struct Handles {
  HINTERNET session = nullptr, connection = nullptr, request = nullptr;
  ~Handles() {
    if (session) InternetCloseHandle(session);
  }
};

// Opens session, connection and request for GET `path` on host:port.
void Open(Handles& h, const char16_t* host, int port, const char16_t* path, DWORD requestFlags,
          DWORD access = INTERNET_OPEN_TYPE_DIRECT) {
  h.session = InternetOpenW(u"vemto-test", access, nullptr, nullptr, 0);
  ASSERT_NE(h.session, nullptr);
  // The port is narrowed to INTERNET_PORT; ports from getsockname and nginx fit in 16 bits.
  h.connection = InternetConnectW(h.session, host, static_cast<INTERNET_PORT>(port), nullptr, nullptr,
                                  INTERNET_SERVICE_HTTP, 0, 0);
  ASSERT_NE(h.connection, nullptr);
  h.request = HttpOpenRequestW(h.connection, u"GET", path, nullptr, nullptr, nullptr, requestFlags, 0);
  ASSERT_NE(h.request, nullptr);
}

// Returns the numeric status, or 0 when the query fails (for instance before a send); 0 is no HTTP
// status, so the caller's comparison against a real one then fails.
DWORD Status(HINTERNET request) {
  DWORD status = 0, size = sizeof(status);
  if (!HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr)) return 0;
  return status;
}

// Drains the body in reads of at most `chunk` bytes, asking how much is available before each
// read; a failure returns a marker string instead of the body, so length checks at the callers
// fail and the message carries the error number.
std::string ReadAll(HINTERNET request, DWORD chunk = 1023) {
  std::string all;
  std::vector<char> buffer(chunk);
  for (;;) {
    DWORD available = 0;
    if (!InternetQueryDataAvailable(request, &available, 0, 0)) return "<available failed " + std::to_string(GetLastError()) + ">";
    // Zero available is taken as the end of the body.
    if (available == 0) break;
    DWORD got = 0;
    // Never asks for more than the buffer holds: with 3000 bytes and chunk 1023, reads go 1023,
    // 1023, 954 if each query reports all that is left.
    if (!InternetReadFile(request, buffer.data(), std::min<DWORD>(available, chunk), &got))
      return "<read failed " + std::to_string(GetLastError()) + ">";
    // The layer must never report more bytes than it was allowed to write.
    EXPECT_LE(got, chunk);
    all.append(buffer.data(), got);
  }
  return all;
}

// A web server that takes a request and then says nothing (or only `prefix`) until it is closed:
// the peer for time-outs and closes during a transfer.
class SilentServer {
 public:
  // Binds to an ephemeral port on the IPv4 loopback only, reads the chosen port back with
  // getsockname, and serves one connection on a background thread.
  explicit SilentServer(std::string prefix = std::string()) : prefix_(std::move(prefix)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(listener_, 4);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int fd = accept(listener_, nullptr, nullptr);
      // accept fails once the destructor shuts the listener down, so a server nobody connected to
      // still ends its thread.
      if (fd < 0) return;
      // The whole request: its head, and the body its Content-Length announces.
      std::string got;
      char buffer[4096];
      for (;;) {
        // Reads until the blank line ends the head and then until Content-Length bytes of body
        // follow; a head ending at offset 100 with "Content-Length: 9" needs 100 + 4 + 9 = 113
        // bytes.
        const size_t end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
          const size_t cl = got.find("Content-Length: ");
          // A "Content-Length: " found only past the head, inside the body, counts as no body; the
          // match is case-sensitive and exact in spelling.
          const size_t body = cl == std::string::npos || cl > end ? 0 : std::stoul(got.substr(cl + 16));
          if (got.size() >= end + 4 + body) break;
        }
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        // A closed or failed socket ends the read with whatever arrived.
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> guard(lock_);
        // The request is stored before the prefix is sent, so once the client has its answer the
        // test can read request() without racing the thread.
        request_ = got;
      }
      // Any send error is ignored; MSG_NOSIGNAL keeps a closed client from raising SIGPIPE.
      if (!prefix_.empty()) (void)!send(fd, prefix_.data(), prefix_.size(), MSG_NOSIGNAL);
      // The connection stays open and silent so the client keeps waiting; polling every 10 ms lets
      // the destructor end the wait.
      while (!stop_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      close(fd);
    });
  }
  // stop_ is set before the shutdown so a thread already serving leaves its loop, while shutdown
  // wakes a thread still in accept; the join must come before the listener the thread uses is
  // closed.
  ~SilentServer() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  std::string request() const {
    std::lock_guard<std::mutex> guard(lock_);
    return request_;
  }

 private:
  // Guards request_, which the server thread writes and request() reads; mutable so the const
  // getter can lock it.
  mutable std::mutex lock_;
  std::string request_;
  std::string prefix_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One nginx for the file's tests: the test PKI's server identities, each a site of its own.
class WebServer : public ::testing::Test {
 protected:
  // Starts one nginx for the whole suite; when it cannot start, skipReason is set, no files are
  // written and every test skips in SetUp.
  static void SetUpTestSuite() {
    const TestPki& pki = TestPki::Get();
    // /moved redirects relative to the same https site; /down names plain http on the same port
    // ($server_port), the https-to-http step Redirects checks.
    const std::string redirects =
        "    location = /moved { return 302 /file3000; }\n"
        "    location = /down { return 302 http://127.0.0.1:$server_port/file3000; }\n";
    nginx_ = new TestNginx({{"valid", &pki.server, redirects},
                            {"expired", &pki.expiredServer, ""},
                            {"wrongusage", &pki.wrongUsageServer, ""},
                            {"selfsigned", &pki.selfSignedServer, ""},
                            {"plain", nullptr, ""}});
    if (nginx_->skipReason().empty()) {
      // 3000 'x' bytes whose first five become "first", so a reader can check the start as well as
      // the length.
      nginx_->WriteFile("file3000", std::string(3000, 'x').replace(0, 5, "first"));
      nginx_->WriteFile("empty", "");
      std::string big(1 << 20, '\0');
      // Byte i is 'a' + (i*7 + i/1000) % 26: i=0 gives 'a', i=1 gives 'h', i=1000 gives (7000+1) %
      // 26 = 7, 'h'; the i/1000 term shifts the pattern every 1000 bytes, so a lost or repeated
      // chunk shows up.
      for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
      nginx_->WriteFile("big", big);
    }
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    if (!nginx_->skipReason().empty()) GTEST_SKIP() << nginx_->skipReason();
    // Each test adds the test PKI's root to the "Root" machine store kept under its own root_, the
    // authority the "valid" site's certificate must chain to.
    AddToMachineStore(u"Root", TestPki::Get().root.cert.get(), root_.path());
  }
  // The port nginx gave the named site.
  static int Port(const char* site) { return nginx_->port(site); }

  static TestNginx* nginx_;
  TestRoot root_{0755};
};
TestNginx* WebServer::nginx_ = nullptr;

}  // namespace

// Each certificate class fails with its own number, and exactly its flag lets it pass, whether
// the flag comes from the session, the request's options or HttpOpenRequestW's flags.
TEST_F(WebServer, CertificateClassesAndTheFlagsThatSkipThem) {
  struct Case {
    const char* site;
    const char16_t* host;
    DWORD sessionFlags;  // INTERNET_OPTION_SECURITY_FLAGS on the session
    DWORD openFlags;     // HttpOpenRequestW flags beside INTERNET_FLAG_SECURE
    DWORD errorMask;
    DWORD expected;      // 0: passes
  };
  const DWORD kPartDefault = 0x80410100u, kPartLoose = 0x8441F383u;
  // The date, name and unknown-authority ignore flags together; none of them covers wrong usage,
  // as the wrongusage cases show.
  const DWORD k3100 = SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                      SECURITY_FLAG_IGNORE_UNKNOWN_CA;
  const Case cases[] = {
      {"valid", u"127.0.0.1", 0, kPartDefault, 0, 0},
      {"valid", u"localhost", 0, 0, 0, 0},
      {"valid", u"127.0.0.2", 0, kPartDefault, 0, ERROR_INTERNET_SEC_CERT_CN_INVALID},
      {"valid", u"127.0.0.2", SECURITY_FLAG_IGNORE_CERT_CN_INVALID, 0, 0, 0},
      {"valid", u"127.0.0.2", 0, kPartLoose, 0, 0},
      {"valid", u"127.0.0.2", SECURITY_FLAG_IGNORE_CERT_DATE_INVALID, 0, 0, ERROR_INTERNET_SEC_CERT_CN_INVALID},
      {"expired", u"127.0.0.1", 0, kPartDefault, 0, ERROR_INTERNET_SEC_CERT_DATE_INVALID},
      {"expired", u"127.0.0.1", SECURITY_FLAG_IGNORE_CERT_DATE_INVALID, 0, 0, 0},
      {"expired", u"127.0.0.1", SECURITY_FLAG_IGNORE_UNKNOWN_CA, 0, 0, ERROR_INTERNET_SEC_CERT_DATE_INVALID},
      {"expired", u"127.0.0.1", 0, kPartLoose, 0, 0},
      {"expired", u"127.0.0.1", k3100, kPartDefault, 0, 0},
      // Two classes: the first of them, or the combined number under the error mask.
      {"expired", u"127.0.0.2", 0, 0, 0, ERROR_INTERNET_SEC_CERT_CN_INVALID},
      {"expired", u"127.0.0.2", 0, 0, INTERNET_ERROR_MASK_COMBINED_SEC_CERT, ERROR_INTERNET_SEC_CERT_ERRORS},
      {"expired", u"127.0.0.2", SECURITY_FLAG_IGNORE_CERT_CN_INVALID, 0, INTERNET_ERROR_MASK_COMBINED_SEC_CERT,
       ERROR_INTERNET_SEC_CERT_DATE_INVALID},
      {"selfsigned", u"127.0.0.1", 0, kPartDefault, 0, ERROR_INTERNET_INVALID_CA},
      {"selfsigned", u"127.0.0.1", 0, kPartLoose, 0, ERROR_INTERNET_INVALID_CA},
      {"selfsigned", u"127.0.0.1", SECURITY_FLAG_IGNORE_UNKNOWN_CA, 0, 0, 0},
      {"selfsigned", u"127.0.0.1", k3100, kPartLoose, 0, 0},
      {"selfsigned", u"127.0.0.1", SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID, 0,
       0, ERROR_INTERNET_INVALID_CA},
      {"wrongusage", u"127.0.0.1", 0, 0, 0, ERROR_INTERNET_SEC_INVALID_CERT},
      {"wrongusage", u"127.0.0.1", k3100, kPartLoose, 0, ERROR_INTERNET_SEC_INVALID_CERT},
      {"wrongusage", u"127.0.0.1", SECURITY_FLAG_IGNORE_WRONG_USAGE, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.site) + " at " + Utf16ToUtf8(c.host) + " session flags " +
                 std::to_string(c.sessionFlags) + " open flags " + std::to_string(c.openFlags));
    HINTERNET session = InternetOpenW(u"t", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    // The session's current flags are read first and the case's flags ORed in, so the existing
    // defaults are kept.
    DWORD flags = 0, size = sizeof(flags);
    ASSERT_TRUE(InternetQueryOptionW(session, INTERNET_OPTION_SECURITY_FLAGS, &flags, &size));
    flags |= c.sessionFlags;
    ASSERT_TRUE(InternetSetOptionW(session, INTERNET_OPTION_SECURITY_FLAGS, &flags, sizeof(flags)));
    HINTERNET connection = InternetConnectW(session, c.host, static_cast<INTERNET_PORT>(Port(c.site)), nullptr,
                                            nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    HINTERNET request = HttpOpenRequestW(connection, u"GET", u"/file3000", nullptr, nullptr, nullptr,
                                         c.openFlags | INTERNET_FLAG_SECURE, 0);
    ASSERT_NE(request, nullptr);
    // With a mask of 0 only one certificate class is reported;
    // INTERNET_ERROR_MASK_COMBINED_SEC_CERT lets several come back together as
    // ERROR_INTERNET_SEC_CERT_ERRORS.
    DWORD mask = c.errorMask;
    ASSERT_TRUE(InternetSetOptionW(request, INTERNET_OPTION_ERROR_MASK, &mask, sizeof(mask)));
    const BOOL sent = HttpSendRequestW(request, nullptr, 0, nullptr, 0);
    const DWORD error = sent ? 0 : GetLastError();
    EXPECT_EQ(error, c.expected);
    if (sent) {
      EXPECT_EQ(Status(request), 200u);
      EXPECT_EQ(ReadAll(request).size(), 3000u);
      // After a success there is no error for the dialog to handle, so it returns 0.
      EXPECT_EQ(InternetErrorDlg(nullptr, request, 0, FLAGS_ERROR_UI_FILTER_FOR_ERRORS, nullptr), 0u);
    } else {
      // No user can let it pass: the dialog cancels, and never asks for the request again.
      EXPECT_EQ(InternetErrorDlg(GetForegroundWindow(), request, error,
                                 FLAGS_ERROR_UI_FILTER_FOR_ERRORS | FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS |
                                     FLAGS_ERROR_UI_FLAGS_GENERATE_DATA,
                                 nullptr),
                static_cast<DWORD>(ERROR_CANCELLED));
    }
    // Closing the session also closes this case's connection and request before the next case
    // opens new ones.
    EXPECT_TRUE(InternetCloseHandle(session));
  }
}

TEST_F(WebServer, AnswersBodiesAndNumbers) {
  struct Case {
    const char* path;
    DWORD status;
    size_t length;
    DWORD chunk;
  };
  // The 1 MiB body is read once in 1023-byte chunks and once with a 200000-byte buffer, so reads
  // allowed more than is available are covered too.
  const Case cases[] = {{"/file3000", 200, 3000, 1023}, {"/empty", 200, 0, 1023}, {"/big", 200, 1 << 20, 1023},
                        {"/big", 200, 1 << 20, 200000}, {"/missing", 404, 0, 1023}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Handles h;
    const std::u16string path = Utf8ToUtf16(c.path);
    Open(h, u"localhost", Port("valid"), path.c_str(), 0x80410100u | INTERNET_FLAG_SECURE);
    ASSERT_TRUE(HttpSendRequestW(h.request, nullptr, 0, nullptr, 0)) << GetLastError();
    EXPECT_EQ(Status(h.request), c.status);
    if (c.status == 200) {
      DWORD length = 0, size = sizeof(length);
      ASSERT_TRUE(HttpQueryInfoW(h.request, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &length, &size,
                                 nullptr));
      EXPECT_EQ(length, c.length);
      const std::string body = ReadAll(h.request, c.chunk);
      ASSERT_EQ(body.size(), c.length);
      if (c.length == 3000) {
        EXPECT_EQ(body.substr(0, 5), "first");
      }
      if (c.length == (1u << 20)) {
        bool same = true;
        // Recomputes the generator from SetUpTestSuite and stops at the first wrong byte.
        for (size_t i = 0; i < body.size() && same; ++i) same = body[i] == static_cast<char>('a' + (i * 7 + i / 1000) % 26);
        EXPECT_TRUE(same);
      }
    } else {
      // A status is no error to ask about.
      EXPECT_EQ(InternetErrorDlg(nullptr, h.request, 0, FLAGS_ERROR_UI_FILTER_FOR_ERRORS, nullptr), 0u);
    }
    // The same request sent again gets a new answer of its own.
    if (c.length == 3000) {
      ASSERT_TRUE(HttpSendRequestW(h.request, nullptr, 0, nullptr, 0)) << GetLastError();
      EXPECT_EQ(Status(h.request), 200u);
      EXPECT_EQ(ReadAll(h.request).size(), 3000u);
    }
    // Text form of the status, and the buffer-size protocol.
    WCHAR text[8];
    // Two bytes cannot hold the text, so the call fails and writes back the size needed: "200" is
    // three UTF-16 characters plus a terminator, 4 × 2 = 8 bytes, and "404" needs the same.
    DWORD bytes = 2;
    EXPECT_FALSE(HttpQueryInfoW(h.request, HTTP_QUERY_STATUS_CODE, text, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(bytes, 8u);
    // bytes now holds 8, which the 8-WCHAR buffer covers.
    ASSERT_TRUE(HttpQueryInfoW(h.request, HTTP_QUERY_STATUS_CODE, text, &bytes, nullptr));
    EXPECT_EQ(std::u16string(text), Utf8ToUtf16(std::to_string(c.status).c_str()));
    // None of these responses carries a Location header, so the query fails with header-not-found.
    DWORD none = 0, noneSize = sizeof(none);
    EXPECT_FALSE(HttpQueryInfoW(h.request, HTTP_QUERY_LOCATION, &none, &noneSize, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HTTP_HEADER_NOT_FOUND));
  }
  // A 404 is final: nginx's log shows a single GET /missing, so the layer made no second attempt.
  EXPECT_EQ(nginx_->CountRequests("GET /missing", 1), 1);
}

// Redirects are followed, except without automatic redirects, and never from https down to
// plain http unless that is allowed.
TEST_F(WebServer, Redirects) {
  struct Case {
    const char16_t* path;
    DWORD flags;
    DWORD error;
    DWORD status;
  };
  // Without automatic redirects each answer stays a 302 for the caller to read; with them, /moved
  // ends at /file3000 and /down fails in the send.
  const Case cases[] = {
      {u"/moved", 0, 0, 200},
      {u"/moved", INTERNET_FLAG_NO_AUTO_REDIRECT, 0, 302},
      {u"/down", 0, ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR, 0},
      {u"/down", INTERNET_FLAG_NO_AUTO_REDIRECT, 0, 302},
      // Allowed: plain HTTP to the TLS port, which nginx answers with 400.
      {u"/down", INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP, 0, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.path) + " flags " + std::to_string(c.flags));
    Handles h;
    Open(h, u"localhost", Port("valid"), c.path, c.flags | INTERNET_FLAG_SECURE);
    const BOOL sent = HttpSendRequestW(h.request, nullptr, 0, nullptr, 0);
    EXPECT_EQ(sent ? 0u : GetLastError(), c.error);
    // A failed send leaves no response to check.
    if (!sent) continue;
    EXPECT_EQ(Status(h.request), c.status);
    if (c.status == 200) {
      EXPECT_EQ(ReadAll(h.request).size(), 3000u);
    }
    if (c.status == 302) {
      WCHAR location[256];
      DWORD bytes = sizeof(location);
      ASSERT_TRUE(HttpQueryInfoW(h.request, HTTP_QUERY_LOCATION, location, &bytes, nullptr));
      // Both targets end in /file3000: /moved's as a relative path, /down's as a full http URL.
      EXPECT_NE(std::u16string(location).find(u"/file3000"), std::u16string::npos);
    }
  }
}

// The process's proxy variables never reroute a request: a direct session stays direct.
TEST_F(WebServer, EnvironmentProxyIsNotUsed) {
  // Port 9 on loopback, where nothing listens; a request routed there would fail or show up as the
  // transfer's proxy.
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  setenv("https_proxy", "http://127.0.0.1:9", 1);
  setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  // Neither a direct nor a preconfigured session may take its proxy from these variables.
  for (DWORD access : {INTERNET_OPEN_TYPE_DIRECT, INTERNET_OPEN_TYPE_PRECONFIG}) {
    Handles h;
    Open(h, u"127.0.0.1", Port("plain"), u"/file3000", 0, access);
    EXPECT_TRUE(HttpSendRequestW(h.request, nullptr, 0, nullptr, 0)) << GetLastError();
    EXPECT_EQ(Status(h.request), 200u);
    EXPECT_EQ(LastInternetTransferForTesting().proxy, "");
  }
  // Removed afterwards so later tests in the process don't see them.
  unsetenv("http_proxy");
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
}

// The per-connection values pick the proxy; the bypass list sends matching hosts direct; Basic
// credentials are those set on the request, and a refusal is a 407 the dialog cancels.
TEST_F(WebServer, PreconfiguredProxyWithBasicAccounts) {
  // The proxy accepts one account, whose password contains a space.
  TestSquid squid(std::map<std::string, std::string>{{"proxyuser", "proxy pass"}});
  if (!squid.skipReason().empty()) GTEST_SKIP() << squid.skipReason();
  HKEY key = nullptr;
  // The default connection's subkey under the per-user connections key, which preconfigured
  // sessions read when they are opened (see InternetSettingsRefresh), so it is written before any
  // session here.
  const std::u16string path = std::u16string(INTERNET_SETTINGS_CONNECTIONS_KEY) + u"\\" + INTERNET_DEFAULT_CONNECTION_NAME;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const DWORD flags = PROXY_TYPE_PROXY;
  RegSetValueExW(key, INTERNET_CONNECTION_VALUE_FLAGS, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flags), 4);
  const std::u16string server = u"127.0.0.1:" + Utf8ToUtf16(std::to_string(squid.port()).c_str());
  RegSetValueExW(key, INTERNET_CONNECTION_VALUE_PROXY_SERVER, 0, REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()),
                 static_cast<DWORD>((server.size() + 1) * 2));
  const std::u16string bypass = u"<local>;*.example";
  RegSetValueExW(key, INTERNET_CONNECTION_VALUE_PROXY_BYPASS, 0, REG_SZ, reinterpret_cast<const BYTE*>(bypass.c_str()),
                 static_cast<DWORD>((bypass.size() + 1) * 2));
  RegCloseKey(key);

  struct Case {
    const char16_t* host;
    bool secure;  // through a tunnel the proxy opens
    const char16_t* user;
    const char16_t* password;
    DWORD status;
    bool proxied;
  };
  // Plain requests go from no credentials to a wrong password to the right one; secure ones still
  // need the account; localhost matches "<local>" and goes direct.
  const Case cases[] = {
      {u"127.0.0.1", false, nullptr, nullptr, 407, true},
      {u"127.0.0.1", false, u"proxyuser", u"wrong", 407, true},
      {u"127.0.0.1", false, u"proxyuser", u"proxy pass", 200, true},
      {u"127.0.0.1", true, nullptr, nullptr, 407, true},
      {u"127.0.0.1", true, u"proxyuser", u"proxy pass", 200, true},
      {u"localhost", false, nullptr, nullptr, 200, false},  // "<local>": no dot
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.host) + (c.secure ? " https " : " http ") + Utf16ToUtf8(c.user ? c.user : u"-"));
    Handles h;
    // Plain cases use nginx's plain site, secure ones the valid TLS site.
    Open(h, c.host, Port(c.secure ? "valid" : "plain"), u"/file3000",
         0x80410100u | (c.secure ? INTERNET_FLAG_SECURE : 0u), INTERNET_OPEN_TYPE_PRECONFIG);
    if (c.user) {
      // The strings are passed with length 0; reading the name back through InternetQueryOptionW
      // shows it was stored whole.
      ASSERT_TRUE(InternetSetOptionW(h.request, INTERNET_OPTION_PROXY_USERNAME, const_cast<char16_t*>(c.user), 0));
      ASSERT_TRUE(InternetSetOptionW(h.request, INTERNET_OPTION_PROXY_PASSWORD, const_cast<char16_t*>(c.password), 0));
      WCHAR back[1024] = {};
      DWORD size = sizeof(back);
      ASSERT_TRUE(InternetQueryOptionW(h.request, INTERNET_OPTION_PROXY_USERNAME, back, &size));
      EXPECT_EQ(std::u16string(back), c.user);
    }
    ASSERT_TRUE(HttpSendRequestW(h.request, nullptr, 0, nullptr, 0)) << GetLastError();
    EXPECT_EQ(Status(h.request), c.status);
    // A bypassed host leaves the transfer's proxy empty; every other case must record one.
    EXPECT_EQ(LastInternetTransferForTesting().proxy.empty(), !c.proxied);
    // A 407 is cancelled by the dialog, as no user can supply credentials; a 200 leaves nothing to
    // ask.
    const DWORD expectedDialog = c.status == 407 ? static_cast<DWORD>(ERROR_CANCELLED) : 0u;
    EXPECT_EQ(InternetErrorDlg(nullptr, h.request, 0, FLAGS_ERROR_UI_FILTER_FOR_ERRORS, nullptr), expectedDialog);
    if (c.status == 200) {
      EXPECT_EQ(ReadAll(h.request).size(), 3000u);
    }
  }
  // The proxy's own log: the password never shows there, the user name does.
  EXPECT_NE(squid.accessLog().find("proxyuser"), std::string::npos);
  EXPECT_EQ(squid.accessLog().find("proxy pass"), std::string::npos);
}

TEST(WinInet, OptionsRoundTripAndReachTheTransfer) {
  // The peer announces 5 bytes of body but sends only 2; the send still succeeds because it needs
  // only the head.
  SilentServer peer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab");
  HINTERNET session = InternetOpenW(u"t", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  HINTERNET connection = InternetConnectW(session, u"127.0.0.1", static_cast<INTERNET_PORT>(peer.port()), nullptr,
                                          nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  // Set on the session before the request is opened: the request takes them.
  DWORD sessionFlags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
  ASSERT_TRUE(InternetSetOptionW(session, INTERNET_OPTION_SECURITY_FLAGS, &sessionFlags, sizeof(sessionFlags)));
  // Open flags carry INTERNET_FLAG_IGNORE_CERT_CN_INVALID and context 7; the query below finds the
  // request's security flags are the session's flag ORed with the matching one from these.
  HINTERNET request = HttpOpenRequestW(connection, nullptr, u"/x", nullptr, nullptr, nullptr,
                                       INTERNET_FLAG_IGNORE_CERT_CN_INVALID, 7);
  ASSERT_NE(request, nullptr);
  struct Option {
    DWORD option;
    DWORD value;
  };
  // Each DWORD option must read back exactly as set, with its size reported as 4 bytes.
  for (const Option& o : {Option{INTERNET_OPTION_CONNECT_TIMEOUT, 59000}, Option{INTERNET_OPTION_RECEIVE_TIMEOUT, 59000},
                          Option{INTERNET_OPTION_ERROR_MASK, INTERNET_ERROR_MASK_COMBINED_SEC_CERT}}) {
    DWORD value = o.value;
    ASSERT_TRUE(InternetSetOptionW(request, o.option, &value, sizeof(value)));
    DWORD back = 0, size = sizeof(back);
    ASSERT_TRUE(InternetQueryOptionW(request, o.option, &back, &size));
    EXPECT_EQ(back, o.value);
    EXPECT_EQ(size, 4u);
  }
  DWORD flags = 0, size = sizeof(flags);
  ASSERT_TRUE(InternetQueryOptionW(request, INTERNET_OPTION_SECURITY_FLAGS, &flags, &size));
  EXPECT_EQ(flags, SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID);
  // Wrong sizes, options and handle kinds.
  DWORD small = 0;
  // A 2-byte value for a DWORD option is refused with ERROR_INTERNET_BAD_OPTION_LENGTH rather than
  // read in part.
  EXPECT_FALSE(InternetSetOptionW(request, INTERNET_OPTION_CONNECT_TIMEOUT, &small, 2));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_BAD_OPTION_LENGTH));
  // Option number 10 is not one this layer accepts for setting.
  EXPECT_FALSE(InternetSetOptionW(request, 10, &small, 4));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INVALID_OPTION));
  // A request handle cannot stand in for a session.
  EXPECT_FALSE(InternetConnectW(request, u"h", 80, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INCORRECT_HANDLE_TYPE));
  DWORD_PTR context = 0;
  size = sizeof(context);
  // The context given to HttpOpenRequestW is kept per request and returned as a DWORD_PTR.
  ASSERT_TRUE(InternetQueryOptionW(request, INTERNET_OPTION_CONTEXT_VALUE, &context, &size));
  EXPECT_EQ(context, 7u);
  DWORD status = 0;
  size = sizeof(status);
  // Before HttpSendRequestW there is no response, so a status query is refused with
  // ERROR_INTERNET_INCORRECT_HANDLE_STATE.
  EXPECT_FALSE(HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INCORRECT_HANDLE_STATE));

  ASSERT_TRUE(HttpSendRequestW(request, nullptr, 0, nullptr, 0)) << GetLastError();
  // The record shows the timeouts set above reached the transfer, the URL built from host, port
  // and object name, and no proxy for a direct session.
  const InternetTransferRecord record = LastInternetTransferForTesting();
  EXPECT_EQ(record.connectTimeoutMs, 59000u);
  EXPECT_EQ(record.receiveTimeoutMs, 59000u);
  EXPECT_EQ(record.url, "http://127.0.0.1:" + std::to_string(peer.port()) + "/x");
  EXPECT_EQ(record.proxy, "");
  InternetCloseHandle(session);
  EXPECT_FALSE(InternetCloseHandle(request));  // closed with its session
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  // Host names that would change the URL are refused; a bracketed IPv6 address is taken.
  session = InternetOpenW(u"t", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  // Each would change the URL if put into it: a path, user info, a space, a CR LF, or an unclosed
  // bracket.
  for (const char16_t* bad : {u"a/b", u"user@host", u"h h", u"a\r\nb", u"[::1"})
    EXPECT_EQ(InternetConnectW(session, bad, 80, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0), nullptr)
        << Utf16ToUtf8(bad);
  SilentServer six;  // IPv4 only: the IPv6 loopback refuses
  // The bracketed address is accepted and kept in brackets in the URL.
  HINTERNET c6 = InternetConnectW(session, u"[::1]", static_cast<INTERNET_PORT>(six.port()), nullptr, nullptr,
                                  INTERNET_SERVICE_HTTP, 0, 0);
  ASSERT_NE(c6, nullptr);
  // A null verb and null object name; the recorded URL shows the object as "/". The send fails
  // because nothing listens on the IPv6 loopback, yet a transfer record is still written.
  HINTERNET r6 = HttpOpenRequestW(c6, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0);
  EXPECT_FALSE(HttpSendRequestW(r6, nullptr, 0, nullptr, 0));
  EXPECT_EQ(LastInternetTransferForTesting().url, "http://[::1]:" + std::to_string(six.port()) + "/");
  InternetCloseHandle(session);
}

// Status codes seen by RecordStatus in arrival order; RequestBytesAndStatusCallbacks compares them
// after closing its session.
std::vector<DWORD> g_events;
std::mutex g_eventsLock;
void CALLBACK RecordStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  std::lock_guard<std::mutex> guard(g_eventsLock);
  // Only context 42, the one RequestBytesAndStatusCallbacks gives its request, is kept, so
  // callbacks for other handles add nothing.
  if (context == 42) g_events.push_back(status);
}

// The bytes on the wire are the caller's: its verb, body and headers (replaced, coalesced), the
// session's agent, and none of libcurl's own defaults; the status callback sees the steps.
TEST(WinInet, RequestBytesAndStatusCallbacks) {
  SilentServer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Two: a\r\nX-Two: b\r\n\r\nok");
  HINTERNET session = InternetOpenW(u"Agent/1.0", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  HINTERNET connection = InternetConnectW(session, u"127.0.0.1", static_cast<INTERNET_PORT>(peer.port()), nullptr,
                                          nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  HINTERNET request = HttpOpenRequestW(connection, u"POST", u"/post?q=1", nullptr, nullptr, nullptr, 0, 42);
  ASSERT_NE(request, nullptr);
  // The callback is set on the request itself; a null return means none was set before.
  ASSERT_EQ(InternetSetStatusCallbackW(request, RecordStatus), nullptr);
  // A length of -1 means the header text is NUL-terminated.
  ASSERT_TRUE(HttpAddRequestHeadersW(request, u"X-A: 1\r\nX-B: 2\r\n", static_cast<DWORD>(-1),
                                     HTTP_ADDREQ_FLAG_ADD));
  // REPLACE with ADD turns X-A: 1 into X-A: 3.
  ASSERT_TRUE(HttpAddRequestHeadersW(request, u"X-A: 3", static_cast<DWORD>(-1),
                                     HTTP_ADDREQ_FLAG_REPLACE | HTTP_ADDREQ_FLAG_ADD));
  // COALESCE appends to the existing X-B, giving "X-B: 2, 4" on the wire.
  ASSERT_TRUE(HttpAddRequestHeadersW(request, u"X-B: 4", static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_COALESCE));
  EXPECT_FALSE(HttpAddRequestHeadersW(request, u"X-B: 5", static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_ADD_IF_NEW));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HTTP_HEADER_ALREADY_EXISTS));
  // A bare CR would split the line into two headers on the wire; the call fails and neither X-C
  // nor X-D is sent.
  EXPECT_FALSE(HttpAddRequestHeadersW(request, u"X-C: 1\rX-D: 2", static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_ADD));
  char body[] = "a=1&b=%20";
  ASSERT_TRUE(HttpSendRequestW(request, nullptr, 0, body, 9)) << GetLastError();
  // SilentServer read the head and then the 9-byte body by its Content-Length, so the body ends
  // the captured text.
  const std::string wire = peer.request();
  EXPECT_EQ(wire.substr(0, wire.find("\r\n")), "POST /post?q=1 HTTP/1.1");
  EXPECT_NE(wire.find("\r\nX-A: 3\r\n"), std::string::npos) << wire;
  EXPECT_NE(wire.find("\r\nX-B: 2, 4\r\n"), std::string::npos) << wire;
  EXPECT_NE(wire.find("\r\nUser-Agent: Agent/1.0\r\n"), std::string::npos) << wire;
  EXPECT_NE(wire.find("\r\nContent-Length: 9\r\n"), std::string::npos) << wire;
  EXPECT_EQ(wire.substr(wire.size() - 9), "a=1&b=%20");
  // Headers the caller didn't add must be absent, including these common defaults.
  for (const char* absent : {"Accept:", "Content-Type:", "Expect:", "X-C", "X-D"})
    EXPECT_EQ(wire.find(absent), std::string::npos) << absent;
  // Both values of a repeated answer header, by index.
  WCHAR value[16];
  DWORD index = 0;
  for (const char16_t* expected : {u"a", u"b"}) {
    DWORD bytes = sizeof(value);
    // The buffer carries the header name in and the value out, so it is rewritten before each
    // query: "X-Two" is five UTF-16 characters plus a terminator, 6 × 2 = 12 bytes.
    std::memcpy(value, u"X-Two", 12);
    // index picks the occurrence and is advanced by the call: 0 gives "a", 1 gives "b", and it
    // ends at 2.
    ASSERT_TRUE(HttpQueryInfoW(request, HTTP_QUERY_CUSTOM, value, &bytes, &index));
    EXPECT_EQ(std::u16string(value), expected);
  }
  EXPECT_EQ(index, 2u);
  InternetCloseHandle(session);
  std::lock_guard<std::mutex> guard(g_eventsLock);
  // Connect, send and receive in that order, REQUEST_SENT only after the response arrived, and
  // HANDLE_CLOSING when the session close reaches the request.
  const std::vector<DWORD> expected = {INTERNET_STATUS_CONNECTING_TO_SERVER, INTERNET_STATUS_CONNECTED_TO_SERVER,
                                       INTERNET_STATUS_SENDING_REQUEST,      INTERNET_STATUS_RECEIVING_RESPONSE,
                                       INTERNET_STATUS_RESPONSE_RECEIVED,    INTERNET_STATUS_REQUEST_SENT,
                                       INTERNET_STATUS_HANDLE_CLOSING};
  EXPECT_EQ(g_events, expected);
}

// The receive time-out bounds each wait for the peer: the header block, then each read.
TEST(WinInet, ReceiveTimeOutPerWait) {
  for (bool headers : {false, true}) {
    SCOPED_TRACE(headers ? "body stalls" : "headers stall");
    // With headers, the head and ten bytes arrive and the other 90 of Content-Length 100 never do;
    // without, nothing comes back at all.
    SilentServer peer(headers ? "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789" : "");
    Handles h;
    Open(h, u"127.0.0.1", peer.port(), u"/", 0);
    // 300 ms per wait; the call that waits ends with ERROR_INTERNET_TIMEOUT: the send for a
    // missing head, InternetReadFile for a missing body.
    DWORD timeout = 300;
    ASSERT_TRUE(InternetSetOptionW(h.request, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof(timeout)));
    const auto start = std::chrono::steady_clock::now();
    if (!headers) {
      EXPECT_FALSE(HttpSendRequestW(h.request, nullptr, 0, nullptr, 0));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_TIMEOUT));
    } else {
      ASSERT_TRUE(HttpSendRequestW(h.request, nullptr, 0, nullptr, 0)) << GetLastError();
      char buffer[100];
      DWORD got = 0;
      EXPECT_FALSE(InternetReadFile(h.request, buffer, sizeof(buffer), &got));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_TIMEOUT));
    }
    // A loose upper bound that still fails a test hanging far past the 300 ms time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
}

// A listener whose queue is full takes no more connections: the connect time-out ends the wait.
TEST(WinInet, ConnectTimeOut) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // Backlog 0; the four non-blocking connects below fill the accept queue, and their results go
  // unchecked since they complete in the background.
  ASSERT_EQ(listen(listener, 0), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    fillers.push_back(fd);
  }
  // Gives the filler connections time to reach the queue before the request's own connect starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Handles h;
  Open(h, u"127.0.0.1", ntohs(a.sin_port), u"/", 0);
  DWORD timeout = 300;
  ASSERT_TRUE(InternetSetOptionW(h.request, INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, sizeof(timeout)));
  const auto start = std::chrono::steady_clock::now();
  // The connect waits behind the full queue until the 300 ms connect time-out ends it.
  EXPECT_FALSE(HttpSendRequestW(h.request, nullptr, 0, nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_TIMEOUT));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  for (int fd : fillers) close(fd);
  close(listener);
}

// A port nobody listens on.
TEST(WinInet, RefusedConnection) {
  // The server is destroyed at the end of this block, so its port has no listener when the request
  // is sent.
  int port = 0;
  {
    SilentServer gone;
    port = gone.port();
  }
  Handles h;
  Open(h, u"127.0.0.1", port, u"/", 0);
  EXPECT_FALSE(HttpSendRequestW(h.request, nullptr, 0, nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_CANNOT_CONNECT));
  // A refused connection is not an error the dialog handles, so it returns 0.
  EXPECT_EQ(InternetErrorDlg(nullptr, h.request, ERROR_INTERNET_CANNOT_CONNECT, FLAGS_ERROR_UI_FILTER_FOR_ERRORS,
                             nullptr),
            0u);
}

// Closing the session from another thread ends a send or a read in progress with 12017.
TEST(WinInet, CloseEndsATransferOnAnotherThread) {
  for (bool reading : {false, true}) {
    SCOPED_TRACE(reading ? "in a read" : "in the send");
    SilentServer peer(reading ? "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789" : "");
    HINTERNET session = InternetOpenW(u"t", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET connection = InternetConnectW(session, u"127.0.0.1", static_cast<INTERNET_PORT>(peer.port()), nullptr,
                                            nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    HINTERNET request = HttpOpenRequestW(connection, u"GET", u"/", nullptr, nullptr, nullptr, 0, 0);
    std::atomic<bool> started{false};
    std::atomic<DWORD> error{0};
    // The worker makes the blocking call; when reading it first completes a send, and a failed
    // send is marked with error 1 so the main thread's wait ends.
    std::thread worker([&] {
      if (reading && !HttpSendRequestW(request, nullptr, 0, nullptr, 0)) {
        error = 1;
        return;
      }
      // Set just before the blocking call; the main thread then sleeps 100 ms so the worker is
      // inside it when the session closes.
      started = true;
      char buffer[100];
      DWORD got = 0;
      const BOOL ok = reading ? InternetReadFile(request, buffer, sizeof(buffer), &got)
                              : HttpSendRequestW(request, nullptr, 0, nullptr, 0);
      error = ok ? 0 : GetLastError();
    });
    while (!started && error == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    // Closing the session from this thread must wake the worker's send or read with
    // ERROR_INTERNET_OPERATION_CANCELLED within five seconds.
    EXPECT_TRUE(InternetCloseHandle(session));
    worker.join();
    EXPECT_EQ(error.load(), static_cast<DWORD>(ERROR_INTERNET_OPERATION_CANCELLED));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    DWORD available = 0;
    // The request closed with its session, so later calls on it fail with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(InternetQueryDataAvailable(request, &available, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
}

TEST(WinInet, ErrorDialogAnswers) {
  HINTERNET session = InternetOpenW(u"t", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  HINTERNET connection =
      InternetConnectW(session, u"127.0.0.1", 80, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  HINTERNET request = HttpOpenRequestW(connection, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0);
  const DWORD flags = FLAGS_ERROR_UI_FILTER_FOR_ERRORS | FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS |
                      FLAGS_ERROR_UI_FLAGS_GENERATE_DATA;
  // The request is never sent; the dialog answers by the error code given. Each code in this list
  // gets ERROR_CANCELLED, as there is no user to answer.
  for (DWORD asks : {12037u, 12038u, 12044u, 12045u, 12055u, 12056u, 12057u, 12169u, 12040u})
    EXPECT_EQ(InternetErrorDlg(nullptr, request, asks, flags, nullptr), static_cast<DWORD>(ERROR_CANCELLED)) << asks;
  // These codes, and 0, leave the dialog nothing to do: it returns 0.
  for (DWORD nothing : {0u, 12002u, 12029u, 12007u})
    EXPECT_EQ(InternetErrorDlg(nullptr, request, nothing, flags, nullptr), 0u) << nothing;
  // The dialog needs a request handle; a session is refused even with a code it would otherwise
  // cancel.
  EXPECT_EQ(InternetErrorDlg(nullptr, session, 12045, flags, nullptr), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // No dialog window was left in the foreground.
  EXPECT_EQ(GetForegroundWindow(), nullptr);
  InternetCloseHandle(session);
}

TEST(WinInet, ProxySelectionAndBypass) {
  struct Case {
    const char* server;
    const char* bypass;
    const char* scheme;
    const char* host;
    const char* proxy;
  };
  const Case cases[] = {
      {"", "", "http", "a.example", ""},
      {"p:8080", "", "http", "a.example", "http://p:8080"},
      {"p:8080", "", "https", "a.example", "http://p:8080"},
      {"http=h:1;https=s:2", "", "https", "a.example", "http://s:2"},
      {"http=h:1;https=s:2", "", "http", "a.example", "http://h:1"},
      {"ftp=f:1", "", "http", "a.example", ""},
      {"p:1", "<local>", "http", "intranet", ""},
      {"p:1", "<local>", "http", "a.example", "http://p:1"},
      {"p:1", "*.example; other", "http", "A.EXAMPLE", ""},
      {"p:1", "*.example", "http", "example", "http://p:1"},
      {"p:1", "http://10.*:8080", "http", "10.1.2.3", ""},
      {"p:1", "10.*", "http", "110.1.2.3", "http://p:1"},
  };
  for (const Case& c : cases) {
    // Settings hold the server and bypass strings as the registry gives them; ProxyFor then needs
    // only the scheme and host.
    wininet::ProxySettings settings{c.server, c.bypass};
    EXPECT_EQ(settings.ProxyFor(c.scheme, c.host), c.proxy) << c.server << " | " << c.bypass << " | " << c.host;
  }
}

TEST(WinInet, HeaderBlocks) {
  wininet::HeaderBlockParser parser;
  // Lines are fed one at a time with their CRLF; until the blank line each feed returns More,
  // including a continuation line and a line without a colon.
  for (const char* line : {"HTTP/1.1 407 Proxy Authentication Required\r\n", "Proxy-Authenticate: Basic\r\n",
                           "X-Folded: one\r\n", "\t two\r\n", "no colon here\r\n", "Content-Length:  12 \r\n"})
    ASSERT_EQ(parser.Feed(line, strlen(line)), wininet::HeaderBlockParser::Result::More);
  // The blank line ends the block; Take then hands over the parsed head.
  ASSERT_EQ(parser.Feed("\r\n", 2), wininet::HeaderBlockParser::Result::BlockEnd);
  const wininet::ResponseHead head = parser.Take();
  EXPECT_EQ(head.status, 407);
  EXPECT_EQ(head.reason, "Proxy Authentication Required");
  ASSERT_NE(head.Find("x-folded"), nullptr);
  // The folded "\t two" joins the previous value with one space, "one two"; the lookup uses a
  // lower-case name for the header sent as "X-Folded".
  EXPECT_EQ(*head.Find("x-folded"), "one two");
  unsigned long long n = 0;
  // The value "  12 " gives 12, so surrounding spaces don't stop ParseDecimal.
  EXPECT_TRUE(wininet::ParseDecimal(*head.Find("content-length"), n));
  EXPECT_EQ(n, 12u);
  EXPECT_FALSE(wininet::ParseDecimal("12a", n));
  // Twenty nines exceed 2^64 − 1 = 18446744073709551615, so the value would overflow and is
  // refused.
  EXPECT_FALSE(wininet::ParseDecimal("99999999999999999999", n));
  // A caller's header with a bare CR would split on the wire: refused.
  std::vector<std::pair<std::string, std::string>> lines;
  EXPECT_FALSE(wininet::ParseHeaderLines("X-A: 1\rInjected: 2", lines));
  EXPECT_TRUE(wininet::ParseHeaderLines("X-A: 1\r\nX-B:2\r\n", lines));
  EXPECT_EQ(lines.size(), 2u);
}

namespace {

// Points the default connection at a proxy by writing only the flags and server values.
void SetLanProxy(const std::u16string& server) {
  HKEY key = nullptr;
  const std::u16string path = std::u16string(INTERNET_SETTINGS_CONNECTIONS_KEY) + u"\\" + INTERNET_DEFAULT_CONNECTION_NAME;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const DWORD flags = PROXY_TYPE_PROXY;
  RegSetValueExW(key, INTERNET_CONNECTION_VALUE_FLAGS, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flags), 4);
  RegSetValueExW(key, INTERNET_CONNECTION_VALUE_PROXY_SERVER, 0, REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()),
                 static_cast<DWORD>((server.size() + 1) * 2));
  RegCloseKey(key);
}

// The proxy a new request of the session is given (the request itself fails: nothing listens
// on the discard port).
std::string ProxyOfNextRequest(HINTERNET session) {
  HINTERNET connection = InternetConnectW(session, u"127.0.0.1", 9, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  HINTERNET request = HttpOpenRequestW(connection, u"GET", u"/", nullptr, nullptr, nullptr, 0, 0);
  // The send's failure is expected and ignored; the transfer record still holds the proxy that was
  // chosen.
  HttpSendRequestW(request, nullptr, 0, nullptr, 0);
  // Closing the connection also closes its request; the session stays open for the next call.
  InternetCloseHandle(connection);
  return LastInternetTransferForTesting().proxy;
}

}  // namespace

// A refresh makes the sessions that follow the registry read it again; the notice alone and
// sessions with a proxy of their own are not changed by it.
TEST(InternetSettingsRefresh, SessionsFollowingTheRegistryTakeItsNewProxy) {
  TestRoot root;
  SetLanProxy(u"127.0.0.1:9");
  HINTERNET preconfigured = InternetOpenW(u"t", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  HINTERNET own = InternetOpenW(u"t", INTERNET_OPEN_TYPE_PROXY, u"127.0.0.1:7", nullptr, 0);
  HINTERNET direct = InternetOpenW(u"t", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  ASSERT_TRUE(preconfigured && own && direct);
  EXPECT_EQ(ProxyOfNextRequest(preconfigured), "http://127.0.0.1:9");

  SetLanProxy(u"127.0.0.1:10");
  EXPECT_EQ(ProxyOfNextRequest(preconfigured), "http://127.0.0.1:9") << "read when the session was opened";
  EXPECT_TRUE(InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0));
  EXPECT_EQ(ProxyOfNextRequest(preconfigured), "http://127.0.0.1:9") << "the notice alone reads nothing";
  // A null handle refreshes every session that follows the registry; the own-proxy and direct
  // sessions keep what they were opened with.
  EXPECT_TRUE(InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0));
  EXPECT_EQ(ProxyOfNextRequest(preconfigured), "http://127.0.0.1:10");
  EXPECT_EQ(ProxyOfNextRequest(own), "http://127.0.0.1:7");
  EXPECT_EQ(ProxyOfNextRequest(direct), "");

  // One session by its handle; any other kind of handle is refused.
  SetLanProxy(u"127.0.0.1:11");
  // A session handle refreshes that session alone.
  EXPECT_TRUE(InternetSetOptionW(preconfigured, INTERNET_OPTION_REFRESH, nullptr, 0));
  EXPECT_EQ(ProxyOfNextRequest(preconfigured), "http://127.0.0.1:11");
  HINTERNET connection = InternetConnectW(direct, u"192.0.2.1", 80, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  // A connection handle is neither null nor a session, so the refresh is refused.
  EXPECT_FALSE(InternetSetOptionW(connection, INTERNET_OPTION_REFRESH, nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INCORRECT_HANDLE_TYPE));
  for (HINTERNET h : {preconfigured, own, direct}) InternetCloseHandle(h);
  // A null handle with no session open still succeeds.
  EXPECT_TRUE(InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0)) << "with no session open";
}
