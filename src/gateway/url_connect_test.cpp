#include "gateway/url_connect.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "base/m_strings.h"
#include "base/recording_log.h"
#include "gateway/url_connect_test_peers.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/testing/test_root.h"
#include "platform/utf.h"
#include "platform/wininet.h"

using namespace vemto_platform;
using namespace url_connect_testing;

namespace {

const DWORD kDefaultFlags = 0x80410100u;
const DWORD kLooseFlags = 0x8441F383u;

std::string ThreadNames() {
  std::string out;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(in, name);
      out += name + " ";
    }
    closedir(dir);
  }
  return out;
}

int ThreadCount();
// The thread count once it is at most `expected` (a joined thread's last instructions may still
// run for a moment after its handle is signalled), or what it is after two seconds.
int SettledThreadCount(int expected) {
  int n = 0;
  for (int i = 0; i < 200 && (n = ThreadCount()) > expected; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return n;
}

int ThreadCount() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') ++n;
    closedir(dir);
  }
  return n;
}

CString Url(const std::string& text) { return toCString(text); }
// A Linux file as the Windows path the product is given.
CString WinPath(const std::string& linuxPath) { return CString(WindowsPathFromLinux(linuxPath).c_str()); }

void PutDword(HKEY root, LPCWSTR subkey, LPCWSTR name, DWORD value, REGSAM view) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(root, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS | view,
                                           nullptr, &key, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4));
  RegCloseKey(key);
}

void PutText(HKEY root, const std::u16string& subkey, LPCWSTR name, const std::u16string& text) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(root, subkey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * 2));
  RegCloseKey(key);
}

// One nginx for the file: the test PKI's server identities, one site each, and a plain site.
class UrlConnectWeb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = StartWeb();
    if (skip_.empty()) {
      std::string body(3000, 'x');
      body.replace(0, 5, "first");
      body.replace(2995, 5, "last.");
      WebWrite("file3000", body);
      WebWrite("empty", "");
    }
  }
  static void TearDownTestSuite() { StopWeb(); }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    TrustTestRoot(root_.path());
  }
  static std::string At(const char* site, const char* host = "127.0.0.1") {
    return std::string(host) + ":" + std::to_string(WebPort(site));
  }

  static std::string skip_;
  TestRoot root_{0755};
  URecordingLog log_{112};
};
std::string UrlConnectWeb::skip_;

}  // namespace

// Certificates of the test PKI under both security flag sets and both request flag sets: which
// pass, and the number each failure is logged with (the dialog cancels it: last error 1223).
TEST_F(UrlConnectWeb, CertificateMatrix) {
  struct Site {
    const char* name;
    const char* site;
    const char* host;
    DWORD error;           // with no flag that skips it
    bool loosePasses;      // 0x8441F383 skips dates and names
  };
  const Site sites[] = {{"valid", "valid", "127.0.0.1", 0, true},
                        {"expired", "expired", "127.0.0.1", ERROR_INTERNET_SEC_CERT_DATE_INVALID, true},
                        {"wrong name", "valid", "127.0.0.2", ERROR_INTERNET_SEC_CERT_CN_INVALID, true},
                        {"unknown authority", "selfsigned", "127.0.0.1", ERROR_INTERNET_INVALID_CA, false}};
  for (const Site& s : sites) {
    for (DWORD security : {0u, 0x3100u}) {
      for (DWORD request : {kDefaultFlags, kLooseFlags}) {
        SCOPED_TRACE(std::string(s.name) + " security " + std::to_string(security) + " request " + std::to_string(request));
        log_.lines.clear();
        URLConnectEx c(INTERNET_OPEN_TYPE_DIRECT);
        c.SetOption(URLCONNECT_OPTION_SECURITY_FLAGS, security);
        c.SetOption(URLCONNECT_OPTION_REQUEST_FLAGS, request);
        CString text;
        const int got = c.GetConfig(Url("https://" + At(s.site, s.host) + "/file3000"), text);
        const bool passes = s.error == 0 || security == 0x3100u || (request == kLooseFlags && s.loosePasses);
        if (passes) {
          EXPECT_EQ(got, 3000);
          EXPECT_EQ(text.GetLength(), 3000);
          EXPECT_EQ(c.LastError(), 0u);
        } else {
          EXPECT_EQ(got, -1);
          EXPECT_EQ(c.LastError(), static_cast<DWORD>(ERROR_CANCELLED));
          const std::string number = std::to_string(s.error);
          // The Part's message ranges: 12037 is no "certificate" number there.
          const std::string line = s.error >= 12038 ? "Invalid certificate (error: " + number + ")."
                                                    : "HttpSendRequest failed (error: " + number + ").";
          EXPECT_TRUE(log_.contains(line)) << line;
          EXPECT_TRUE(log_.contains("Connection failed (URL: https://"));
        }
      }
    }
  }
}

TEST_F(UrlConnectWeb, UntrustedCertificateSettingInTheMachines32BitView) {
  const struct {
    HKEY hive;
    REGSAM view;
    DWORD value;
    DWORD expected;
  } cases[] = {{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, 1, 0x3100u},
               {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, 0, 0u},
               {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, 1, 0u},
               {HKEY_CURRENT_USER, KEY_WOW64_32KEY, 1, 0u}};
  for (const auto& c : cases) {
    TestRoot root;
    PutDword(c.hive, u"SOFTWARE\\Vemto Networks\\RemoteAccess", u"AskAboutUntrustedSSLCert", c.value, c.view);
    URLConnectEx connection(INTERNET_OPEN_TYPE_DIRECT);
    EXPECT_EQ(connection.GetOption(URLCONNECT_OPTION_SECURITY_FLAGS), c.expected);
  }
  URLConnectEx connection(INTERNET_OPEN_TYPE_DIRECT);
  EXPECT_EQ(connection.GetOption(URLCONNECT_OPTION_SECURITY_FLAGS), 0u);
}

// A 404: last error 1223, its log line, Connect 0; URLConnect asks twice, URLConnectEx once.
TEST_F(UrlConnectWeb, NotFound) {
  const CString plainUrl = Url("http://" + At("plain") + "/missing-a");
  {
    URLConnect c(INTERNET_OPEN_TYPE_DIRECT);
    EXPECT_EQ(c.Connect(plainUrl), 0);
    EXPECT_EQ(c.LastError(), static_cast<DWORD>(ERROR_CANCELLED));
    EXPECT_EQ(c.HttpStatus(), 404u);
    EXPECT_FALSE(c.WorkerRunning());
  }
  EXPECT_TRUE(log_.contains("HttpSendRequest failed with HTTP 404."));
  const CString exUrl = Url("https://" + At("valid") + "/missing-b");
  {
    URLConnectEx c(INTERNET_OPEN_TYPE_DIRECT);
    EXPECT_EQ(c.Connect(exUrl), 0);
    EXPECT_EQ(c.LastError(), static_cast<DWORD>(ERROR_CANCELLED));
  }
  EXPECT_EQ(WebCount("/missing-a", 2), 2);
  EXPECT_EQ(WebCount("/missing-b", 1), 1);
}

TEST_F(UrlConnectWeb, GetConfigReadsAndEmptyAnswer) {
  const CString url = Url("https://" + At("valid") + "/file3000");
  {
    URLConnectEx c(INTERNET_OPEN_TYPE_DIRECT);
    CString text = u"kept:";
    EXPECT_EQ(c.GetConfig(url, text), 3000);
    const std::string got = toStdString(text);
    EXPECT_EQ(got.size(), 3005u);
    EXPECT_EQ(got.substr(0, 10), "kept:first");
    EXPECT_EQ(got.substr(got.size() - 5), "last.");
  }
  {
    // The reads GetConfig makes, one by one: never above the size asked.
    URLConnectEx c(INTERNET_OPEN_TYPE_DIRECT);
    ASSERT_EQ(c.Connect(url), 1);
    EXPECT_EQ(c.GetContentLength(), 3000u);
    BYTE buffer[1024];
    int total = 0, n = 0;
    while ((n = c.Read(buffer, 1023)) > 0) {
      EXPECT_LE(n, 1023);
      total += n;
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(total, 3000);
  }
  URLConnectEx c(INTERNET_OPEN_TYPE_DIRECT);
  CString text;
  EXPECT_EQ(c.GetConfig(Url("http://" + At("plain") + "/empty"), text), 0);
  EXPECT_EQ(text.GetLength(), 0);
}

// Bytes above 0x7F come through the "C" locale one character each.
TEST_F(UrlConnectWeb, GetConfigWidensEachByte) {
  WebWrite("latin", std::string("a\xE9\xFF" "z"));
  URLConnectEx c(INTERNET_OPEN_TYPE_DIRECT);
  CString text;
  EXPECT_EQ(c.GetConfig(Url("http://" + At("plain") + "/latin"), text), 4);
  ASSERT_EQ(text.GetLength(), 4);
  EXPECT_EQ(text[1], 0xE9);
  EXPECT_EQ(text[2], 0xFF);
}

TEST_F(UrlConnectWeb, UnreachableHostLocalFilesAndOptions) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
  {
    URLConnectEx c(INTERNET_OPEN_TYPE_DIRECT);
    CString text;
    EXPECT_EQ(c.GetConfig(Url(closed), text), -1);
    EXPECT_TRUE(log_.contains("Connection failed (URL: " + closed + ")"));
    // The send fails with 12029; with no answer (status 0) the request ends cancelled.
    EXPECT_TRUE(log_.contains("HttpSendRequest failed (error: 12029)."));
    EXPECT_EQ(c.LastError(), static_cast<DWORD>(ERROR_CANCELLED));
  }
  {
    const std::string path = WebDir() + "/file3000";
    URLConnectEx c(INTERNET_OPEN_TYPE_DIRECT);
    ASSERT_EQ(c.Connect(WinPath(path)), 1);
    EXPECT_EQ(c.Scheme(), 4);
    EXPECT_TRUE(c.IsOpen());
    EXPECT_EQ(c.GetContentLength(), 3000u);
    EXPECT_EQ(c.Read(), -1);
    URLConnectEx again(INTERNET_OPEN_TYPE_DIRECT);
    CString text;
    EXPECT_EQ(again.GetConfig(WinPath(path), text), 3000);
  }
  {
    URLConnectEx c(INTERNET_OPEN_TYPE_DIRECT);
    const CString missing = WinPath(WebDir() + "/no-such-file");
    EXPECT_EQ(c.Connect(missing), 0);
    EXPECT_EQ(c.LastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(log_.contains("Invalid URL (" + toStdString(missing) + ")"));
  }
  {
    URLConnectEx c(INTERNET_OPEN_TYPE_DIRECT);
    BYTE buffer[16];
    EXPECT_EQ(c.Read(buffer, sizeof(buffer)), -2);
    EXPECT_EQ(c.Read(), 0);
    for (int option = 1; option <= 9; ++option) {
      const DWORD_PTR before = c.GetOption(option);
      EXPECT_EQ(c.SetOption(10, 12345), 0);
      EXPECT_EQ(c.SetOption(0, 12345), 0);
      EXPECT_EQ(c.GetOption(option), before);
    }
    EXPECT_EQ(c.GetOption(URLCONNECT_OPTION_REQUEST_FLAGS), kDefaultFlags);
    EXPECT_EQ(c.GetOption(URLCONNECT_OPTION_CONNECT_TIMEOUT), 60000u);
  }
}

// Options 2 and 3 reach the transfer less 1000 when above 1000, unchanged otherwise.
TEST_F(UrlConnectWeb, TimeoutsReachTheClient) {
  const struct {
    DWORD connect, receive, platformConnect, platformReceive;
  } cases[] = {{60000, 60000, 59000, 59000}, {1500, 30000, 500, 29000}, {1000, 900, 1000, 900}};
  for (const auto& c : cases) {
    URLConnectEx connection(INTERNET_OPEN_TYPE_DIRECT);
    connection.SetOption(URLCONNECT_OPTION_CONNECT_TIMEOUT, c.connect);
    connection.SetOption(URLCONNECT_OPTION_RECEIVE_TIMEOUT, c.receive);
    EXPECT_EQ(connection.Connect(Url("http://" + At("plain") + "/file3000")), 1);
    const InternetTransferRecord record = LastInternetTransferForTesting();
    EXPECT_EQ(record.connectTimeoutMs, c.platformConnect);
    EXPECT_EQ(record.receiveTimeoutMs, c.platformReceive);
  }
}

namespace {
struct ProxySeen {
  std::atomic<int> calls{0};
  std::u16string user, password;
};
void CALLBACK OnProxyCredentials(HINTERNET, DWORD_PTR context, LPCWSTR user, LPCWSTR password) {
  auto* seen = reinterpret_cast<ProxySeen*>(context);
  ++seen->calls;
  seen->user = user;
  seen->password = password;
}
// Sets a proxy account on the request (URLConnect sets none of its own); set while the request
// goes out it is too late for the wire, and the credentials callback reads it back.
void CALLBACK OnStatus(HINTERNET handle, DWORD_PTR, DWORD status, LPVOID, DWORD) {
  if (status != INTERNET_STATUS_SENDING_REQUEST) return;
  InternetSetOptionW(handle, INTERNET_OPTION_PROXY_USERNAME, const_cast<char16_t*>(u"proxyuser"), 0);
  InternetSetOptionW(handle, INTERNET_OPTION_PROXY_PASSWORD, const_cast<char16_t*>(u"wrong"), 0);
}
}  // namespace

// Through the system's proxy settings to a Basic proxy: the 407 goes to the credentials
// callback with the request's proxy user name; the second 407 of the object ends in 1223.
TEST_F(UrlConnectWeb, ProxyRefusal) {
  const std::string skip = StartSquid({{"proxyuser", "proxy pass"}});
  if (!skip.empty()) GTEST_SKIP() << skip;
  const std::u16string path = std::u16string(INTERNET_SETTINGS_CONNECTIONS_KEY) + u"\\" + INTERNET_DEFAULT_CONNECTION_NAME;
  PutDword(HKEY_CURRENT_USER, path.c_str(), INTERNET_CONNECTION_VALUE_FLAGS, PROXY_TYPE_PROXY, 0);
  PutText(HKEY_CURRENT_USER, path, INTERNET_CONNECTION_VALUE_PROXY_SERVER,
          u"127.0.0.1:" + Utf8ToUtf16(std::to_string(SquidPort()).c_str()));
  ProxySeen seen;
  URLConnect c(INTERNET_OPEN_TYPE_PRECONFIG);
  c.SetOption(URLCONNECT_OPTION_PROXY_CRED_CALLBACK, reinterpret_cast<DWORD_PTR>(&OnProxyCredentials));
  c.SetOption(URLCONNECT_OPTION_STATUS_CALLBACK, reinterpret_cast<DWORD_PTR>(&OnStatus));
  c.SetOption(URLCONNECT_OPTION_CALLBACK_CONTEXT, reinterpret_cast<DWORD_PTR>(&seen));
  EXPECT_EQ(c.Connect(Url("http://" + At("plain") + "/file3000")), 0);
  EXPECT_EQ(c.LastError(), static_cast<DWORD>(ERROR_CANCELLED));
  EXPECT_EQ(c.HttpStatus(), 407u);
  // First attempt: the 407 is reported and the callback told; the second ends at the counter.
  EXPECT_EQ(seen.calls.load(), 1);
  EXPECT_EQ(seen.user, u"proxyuser");
  int lines = 0;
  for (const auto& l : log_.snapshot()) lines += l.find("HttpSendRequest failed with HTTP 407.") != std::string::npos;
  EXPECT_EQ(lines, 1);
  EXPECT_NE(SquidLog().find("407"), std::string::npos);
  StopSquid();
}

// A silent peer: Connect gives up after its option (-2), a Read after its option (-2, with the
// hard stop's lines), and no worker thread remains either time.
TEST_F(UrlConnectWeb, SilentPeerTimeoutsLeaveNoThread) {
  const std::string base = "http://127.0.0.1:" + std::to_string(StartSilentPeer());
  {
    // The layer's own threads start on first use: they are there before counting.
    URLConnectEx warm(INTERNET_OPEN_TYPE_DIRECT);
    CString text;
    ASSERT_EQ(warm.GetConfig(Url("http://" + At("plain") + "/file3000"), text), 3000);
  }
  const int before = ThreadCount();
  {
    URLConnectEx c(INTERNET_OPEN_TYPE_DIRECT);
    c.SetOption(URLCONNECT_OPTION_CONNECT_TIMEOUT, 400);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(c.Connect(Url(base + "/silent")), -2);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_FALSE(c.WorkerRunning());
    EXPECT_FALSE(c.IsOpen());
    EXPECT_TRUE(log_.contains("Worker thread did not exit. Force thread termination"));
    EXPECT_LE(SettledThreadCount(before), before) << ThreadNames();
  }
  {
    // Receive option 0: the client itself waits without limit, and the caller's wait ends at
    // once; a body that never comes keeps the worker in its read until the hard stop.
    URLConnectEx c(INTERNET_OPEN_TYPE_DIRECT);
    c.SetOption(URLCONNECT_OPTION_RECEIVE_TIMEOUT, 0);
    ASSERT_EQ(c.Connect(Url(base + "/stall")), 1);
    BYTE buffer[1024];
    int n = 0, reads = 0;
    while ((n = c.Read(buffer, 1023)) > 0 && ++reads < 10) {
    }
    EXPECT_EQ(n, -2);
    EXPECT_FALSE(c.WorkerRunning());
    EXPECT_FALSE(c.IsOpen());
    EXPECT_LE(SettledThreadCount(before), before) << ThreadNames();
    EXPECT_TRUE(log_.contains("Worker thread did not exit. Forcing thread termination"));
    EXPECT_TRUE(log_.contains("Performing thread hard stop"));
    EXPECT_TRUE(log_.contains("Thread hard stop done"));
    EXPECT_EQ(c.Read(buffer, 1023), -2);
  }
  StopSilentPeer();
}

TEST_F(UrlConnectWeb, DownloadAndPost) {
  const std::string file = root_.path() + "/download.bin";
  URLConnectEx c(INTERNET_OPEN_TYPE_DIRECT);
  EXPECT_EQ(c.DownloadFile(Url("https://" + At("valid") + "/file3000"), WinPath(file)), 0);
  std::ifstream in(file, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got.size(), 3000u);
  EXPECT_EQ(got.substr(0, 5), "first");
  URLConnectEx poster(INTERNET_OPEN_TYPE_DIRECT);
  // nginx refuses a POST to a static file (405): the Post fails with Connect's 0.
  EXPECT_EQ(poster.Post(Url("http://" + At("plain") + "/file3000"), {'a', '=', '1'}), 0);
  EXPECT_EQ(poster.HttpStatus(), 405u);
  EXPECT_TRUE(log_.contains("Failed to perform connect"));
}
