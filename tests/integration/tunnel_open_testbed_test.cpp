// Opening tunnels against the testbed gateway (its own process): with the control channel off
// the split and access scopes, the tunnel settings and name resolution come from the gateway's
// tunnel requests, its access check can refuse a destination, and application tunnels ping the
// gateway first; with it on, a destination no codec rule names still carries data through the
// session protocol's null codec. Every listener is reached by a real local client.
#include <gtest/gtest.h>

#include <string>

#include "base/crypted_string.h"
#include "base/recording_log.h"
#include "channel/http_channel.h"
#include "platform/testing/test_root.h"
#include "platform/testing/test_sockets.h"  // Winsock started for the program's run
#include "platform/windows.h"
#include "testbed_client.h"
#include "tunnel/ip_server.h"
#include "tunnel/tie_pool.h"
#include "twyne/codec_manager.h"
#include "tunnelmgr/tunnel_manager.h"
#include "tunnelmgr/tunnel_open_test_util.h"
#include "tunnelmgr/tunnel_settings_resolver.h"

namespace {

using testbed::json;
using testbed::Testbed;
using tunnelmgr_test::PolicyHost;
using tunnelmgr_test::TestWindow;

// Sends text to the listener and reads as many bytes back: what the echo returned.
std::string EchoThrough(UIPServer* server, const std::string& text) {
  std::string host;
  for (LPCWSTR c = server->m_strHost; *c; ++c) host += static_cast<char>(*c);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(server->m_nPort);
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closesocket(s);
    return "connect failed";
  }
  DWORD timeout = 20000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  send(s, text.data(), static_cast<int>(text.size()), 0);
  std::string back;
  char buffer[4096];
  while (back.size() < text.size()) {
    const int n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    back.append(buffer, static_cast<size_t>(n));
  }
  closesocket(s);
  return back;
}

void SetMachineDword(LPCWSTR name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vemto Networks\\RemoteAccess", 0, nullptr, 0,
                                           KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr));
  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(key);
}

class TunnelOpenTestbed : public ::testing::Test {
 protected:
  void SetUp() override {
    UCryptedString::Init();
    UHTTPChannel::resetPreconfigStateForTest(1);
    USetDefaultEventHandler(&host);
    host.resolving = false;  // names and settings are the gateway's business
    host.settingsAnswer = U_EVENT_NOT_HANDLED;
    manager = new UTunnelManager;
    manager->setEventHandler(&host);
    tunnelmgr_test::AttachTestSession(*manager, static_cast<USHORT>(tb.port("gw")), 0);
    manager->m_strClientUUID = u"fd00:0:0:0:0:0:0:42";  // the session protocol's peer id form
  }
  void TearDown() override {
    manager->closeTunnels(255);
    manager->setEventHandler(nullptr);
    manager = nullptr;
    UHTTPChannel::resetPreconfigStateForTest(0);
    USetDefaultEventHandler(nullptr);
  }

  int Open(const std::string& line, UIPServer** server) {
    UPropertyList p;
    p.ParsePairs(CString(line.c_str()), u'&', u'=');
    return manager->openTunnel(&p, server);
  }
  int Requests(const std::string& cmd) { return static_cast<int>(tb.records("tunnel_request", {{"cmd", cmd}}).size()); }
  std::string Echo() { return std::to_string(tb.port("echo")); }

  vemto_platform::TestRoot root;
  PolicyHost host;
  Testbed tb{json{{"listeners", json::array({json{{"name", "gw"}, {"role", "gateway"}, {"tls", {{"versions", {"1.2", "1.3"}}}}},
                                              json{{"name", "echo"}, {"role", "echo"}},
                                              json{{"name", "px"}, {"role", "proxy"}}})},
                  {"gateway",
                   {{"sessions", json::array({"S1D"})},
                    {"twyne", {{"target", "connect"}}},
                    {"requests",
                     {{"getdyntunnelsplitscope",
                       {{"code", 0}, {"dns_scope", "*.corp.example:443"}, {"lan_scope", "127.0.0.0/255.0.0.0:1-65535"}}},
                      {"getdyntunnelaccscope",
                       {{"code", 0}, {"dns_scope", "*.corp.example:443"},
                        {"lan_scope", "127.0.0.1/255.255.255.255:1-65535"}}},
                      {"checkforaccess", {{"code", 0}, {"deny", json::array({"127.0.0.1:9"})}}},
                      {"gethostbyname", {{"code", 0}, {"hosts", {{"db.corp.example", "127.0.0.1"}}}}}}}}}}};
  UAutoRefPtr<UTunnelManager> manager;
};

TEST_F(TunnelOpenTestbed, DynamicTunnelsFollowTheGatewaysScopesAndAccessCheck) {
  URecordingLog log(80);
  TestWindow window;
  UIPServer* server = nullptr;
  ASSERT_EQ(0, Open("type=0&host=127.0.0.1&port=" + Echo() + "&local_port=22000", &server)) << tb.log();
  ASSERT_NE(nullptr, server);
  // The gateway's tunnel settings name the codecs.
  EXPECT_EQ(CString(u"NegotiateNULLCompression,NegotiateLZOCompression"),
            server->m_properties.getProperty(u"CompressionString"));
  EXPECT_EQ("tunnelled bytes", EchoThrough(server, "tunnelled bytes")) << tb.log();

  const std::string w = "&ntfy_wnd=" + std::to_string(window.handle());
  UIPServer* none = nullptr;
  EXPECT_EQ(2, Open("type=0&host=10.0.0.1&port=80" + w, &none));
  EXPECT_EQ(5, Open("type=0&host=127.0.0.2&port=80" + w, &none));  // split, but not access
  // The gateway's own access check refuses 127.0.0.1:9.
  EXPECT_EQ(5, Open("type=0&host=127.0.0.1&port=9" + w, &none));
  EXPECT_EQ(nullptr, none);
  WPARAM code = 0;
  for (int expected : {2, 5, 5}) {
    ASSERT_TRUE(window.Next(0x418, &code));
    EXPECT_EQ(expected, static_cast<int>(code));
  }
  EXPECT_FALSE(window.Next(0x418, &code));
  EXPECT_EQ(1, manager->getListenerCount());
  // Scopes and settings were asked once for the session.
  EXPECT_EQ(1, Requests("getdyntunnelsplitscope"));
  EXPECT_EQ(1, Requests("getdyntunnelaccscope"));
  EXPECT_EQ(1, Requests("getsettings"));
  EXPECT_EQ(2, Requests("checkforaccess"));
  // The IPv6 scopes are empty after a gateway refresh.
  EXPECT_EQ(2, Open("type=0&host=::1&port=80", &none));
}

TEST_F(TunnelOpenTestbed, NamesResolvedByTheGatewayWidenTheScopes) {
  CString address;
  ASSERT_EQ(0, manager->resolveHost4(u"db.corp.example", address)) << tb.log();
  EXPECT_EQ(CString(u"127.0.0.1"), address);
  EXPECT_NE(-1, manager->m_strLAN4Split.Find(u"127.0.0.1/255.255.255.255:443"));
  EXPECT_NE(-1, manager->m_strLAN4Access.Find(u"127.0.0.1/255.255.255.255:443"));
  EXPECT_NE(0, manager->resolveHost4(u"nope.corp.example", address));
  EXPECT_EQ(2, manager->resolveHost4(u"db.elsewhere.example", address));
  EXPECT_EQ(2, Requests("gethostbyname"));
}

TEST_F(TunnelOpenTestbed, ApplicationTunnelsPingTheGatewayOncePerSession) {
  URecordingLog log(80);
  UIPServer* server = nullptr;
  ASSERT_EQ(0, Open("type=1&host=127.0.0.1&port=" + Echo() + "&local_port=22100", &server)) << tb.log();
  EXPECT_TRUE(log.contains("Performing TLS ping"));
  EXPECT_EQ("app bytes", EchoThrough(server, "app bytes"));
  UIPServer* second = nullptr;
  ASSERT_EQ(0, Open("type=3&host=127.0.0.1&port=" + Echo() + "&local_port=22100", &second));
  EXPECT_NE(server, second);

  // A new session pings again; with the gateway gone the open fails, unless the ping is off.
  manager->m_bSettingsStale = 1;
  USHORT closed = 0;
  closesocket(vemto_test::Listen(AF_INET, &closed));
  manager->m_nGatewayPort = closed;
  TestWindow window;
  const std::string w = "&ntfy_wnd=" + std::to_string(window.handle());
  EXPECT_EQ(-1, Open("type=3&host=127.0.0.1&port=21" + w, &second));
  EXPECT_TRUE(log.contains("session not available"));
  WPARAM code = 0;
  ASSERT_TRUE(window.Next(0x418, &code));
  EXPECT_NE(0, static_cast<int>(code));
  SetMachineDword(u"EnableTlsPing", 0);
  manager->m_bSettingsStale = 1;
  EXPECT_EQ(0, Open("type=3&host=127.0.0.1&port=21", &second));
  EXPECT_TRUE(log.contains("TLS/TCP ping is disabled in registry, skipping"));
}

// The ping's answer through a proxy: the gateway's "/" not found (404) still shows it serves;
// a refusal (403) fails the open with that code.
TEST_F(TunnelOpenTestbed, PingPassesNotFoundAndFailsOtherAnswers) {
  URecordingLog log(80);
  tb.configure("px", {{"script", json::array({json{{"status", 404}}, json{{"status", 403}}})}});
  host.proxyPort = tb.port("px");
  UIPServer* server = nullptr;
  ASSERT_EQ(0, Open("type=1&host=127.0.0.1&port=" + Echo() + "&local_port=22300", &server)) << tb.log();
  EXPECT_FALSE(tb.records("proxy_request").empty());
  TestWindow window;
  manager->m_bSettingsStale = 1;
  EXPECT_EQ(-1, Open("type=3&host=127.0.0.1&port=21&ntfy_wnd=" + std::to_string(window.handle()), &server));
  WPARAM code = 0;
  ASSERT_TRUE(window.Next(0x418, &code));
  EXPECT_EQ(403, static_cast<int>(code));
  EXPECT_TRUE(log.contains("session not available"));
}

// The control channel on: a destination in the split scope that no codec rule names travels
// with the compression "none", which the session protocol meets with its null codec.
TEST_F(TunnelOpenTestbed, NoneCompressionCarriesDataThroughTheNullCodec) {
  UCodecManager::Init();  // registers the session channel with the chain
  manager->m_bCtrlChannelEnabled = 1;
  manager->m_bTwyneEnabled = 1;
  host.tcp = {{u"127.0.0.0/255.0.0.0:1-65535", u"NegotiateLZOCompression"}};
  manager->updateSettings();
  // Split scope and codec rules come from the same list; a resolver without entries stands for
  // a destination that no codec rule matches.
  {
    UAutoSync lock(manager->m_lock.getCriticalSection(), INFINITE);
    manager->getSettingsResolver().clearEntries();
  }
  UIPServer* server = nullptr;
  ASSERT_EQ(0, Open("type=0&host=127.0.0.1&port=" + Echo() + "&local_port=22200", &server)) << tb.log();
  EXPECT_EQ(CString(u"none"), server->m_properties.getProperty(u"CompressionString"));
  EXPECT_EQ(0x20Fu, server->m_properties.getProperty(u"ChannelConnectionFlags", 0u));
  EXPECT_EQ("through the session", EchoThrough(server, "through the session")) << tb.log();
  // The client's data frames came in the null codec.
  EXPECT_FALSE(tb.records("twyne_frame", {{"dir", "in"}, {"name", "COMPRESSION_NULL_CODEC"}}).empty())
      << tb.records("twyne_frame").dump();
}

}  // namespace
