// Proxy scripts with real peers around them: automatic detection against a DNS server of the
// test in a network namespace of its own, and a chain with the proxy flag whose lookup runs a
// script from the web server that names Squid, which demands Basic credentials.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "hostevents/event_handler_impl.h"
#include "hostevents/pac_script_test_peers.h"
#include "hostevents/proxy_squid_test_util.h"
#include "platform/testing/test_dnsmasq.h"
#include "platform/testing/test_hosts.h"
#include "platform/testing/test_netns.h"
#include "platform/testing/test_root.h"
#include "platform/testing/test_sockets.h"
#include "platform/utf.h"
#include "platform/windns.h"

namespace {

class DetectingHandler : public UEventHandlerImpl {
 public:
  UProxyInfo& settings() { return m_proxyInfo; }
};

std::string Answering(const std::string& answer) {
  return "function FindProxyForURL(url, host) { return '" + answer + "'; }\n";
}

// The search domain a.b.corp.example: the detection asks for the "wpad" names down to two labels
// and never for wpad.example; the first name that resolves gives the script's address, the
// script is fetched from port 80 of that name and its answer is the lookup's.
TEST(ProxyScriptDetection, WpadNamesOfTheSearchDomainDownToTwoLabels) {
  vemto_platform::TestNetns ns("pacwpad");
  if (!ns.skipReason().empty()) GTEST_SKIP() << ns.skipReason();
  ASSERT_TRUE(ns.Enter());
  vemto_platform::TestHostsFile hosts("127.0.0.1 wpad.corp.example\n");
  if (!hosts.skipReason().empty()) GTEST_SKIP() << hosts.skipReason();
  vemto_platform::TestDnsmasq dns({"--log-queries", "--local=/example/", "--host-record=wpad.corp.example,127.0.0.1"},
                                  ns.name());
  if (!dns.skipReason().empty()) GTEST_SKIP() << dns.skipReason();
  vemto_platform::TestRoot root;
  ASSERT_EQ(0, system(("mkdir -p " + root.path() + "/etc").c_str()));
  std::ofstream(root.path() + "/etc/resolv.conf") << "nameserver 127.0.0.1\nsearch a.b.corp.example\n";
  ASSERT_TRUE(vemto_platform::SetDnsQueryServers({dns.server()}));
  const std::string web = pac_script_peers::StartWeb(true);
  if (!web.empty()) GTEST_SKIP() << web;
  USHORT proxyPort = 0;
  SOCKET proxy = vemto_test::Listen(AF_INET, &proxyPort);
  pac_script_peers::WebWrite("wpad.dat", Answering("PROXY 127.0.0.1:" + std::to_string(proxyPort)));

  DetectingHandler handler;
  UProxyInfo settings;
  settings.useSystemSettings = 0;
  settings.autoDetect = 1;
  ASSERT_EQ(0, handler.mEventHandlerSetProxy(&settings));
  UProxyInfo answer;
  EXPECT_EQ(0, handler.mEventHandlerFindProxyForUrl(u"https://gw.example.com/", &answer));
  EXPECT_EQ(1, answer.useProxy);
  EXPECT_EQ(proxyPort, answer.proxyPort);
  EXPECT_EQ(1, handler.settings().autoDetect);
  EXPECT_EQ("http://wpad.corp.example/wpad.dat", vemto_platform::Utf16ToUtf8(handler.settings().autoDetectScriptUrl));

  const std::string log = dns.LogText();
  for (const char* asked : {"wpad.a.b.corp.example", "wpad.b.corp.example", "wpad.corp.example"})
    EXPECT_NE(std::string::npos, log.find(std::string("query[A] ") + asked + " ")) << asked << "\n" << log;
  EXPECT_EQ(std::string::npos, log.find("query[A] wpad.example ")) << log;
  EXPECT_EQ(1, pac_script_peers::WebCount("GET /wpad.dat ", 1));

  closesocket(proxy);
  pac_script_peers::StopWeb();
  vemto_platform::SetDnsQueryServers({});
}

// A chain with the proxy flag: its lookup fetches the configured script, which names Squid;
// Squid demands Basic credentials and the ones the owner handed over without a key answer; the
// tunnel then carries bytes to a listener of the test.
TEST(ProxyScriptSquid, ScriptNamesSquidAndTheOwnersCredentialsAnswer) {
  const std::string skip = proxy_squid_peer::Start("tm-user", "tm-pass");
  if (!skip.empty()) GTEST_SKIP() << skip;
  const std::string web = pac_script_peers::StartWeb();
  if (!web.empty()) {
    proxy_squid_peer::Stop();
    GTEST_SKIP() << web;
  }
  pac_script_peers::WebWrite("squid.pac", "function FindProxyForURL(url, host) {\n"
                                          "  if (isPlainHostName(host)) return 'DIRECT';\n"
                                          "  return 'PROXY 127.0.0.1:" + std::to_string(proxy_squid_peer::Port()) +
                                              "; DIRECT';\n}\n");

  DetectingHandler handler;
  handler.mEventHandlerSetWindowHandle(reinterpret_cast<HWND>(INVALID_HANDLE_VALUE));
  UProxyInfo settings;
  settings.useSystemSettings = 0;
  settings.autoConfig = 1;
  settings.autoConfigUrl =
      CString(vemto_platform::Utf8ToUtf16(
                  ("http://127.0.0.1:" + std::to_string(pac_script_peers::WebPort("plain")) + "/squid.pac").c_str())
                  .c_str());
  ASSERT_EQ(0, handler.mEventHandlerSetProxy(&settings));
  proxy_squid_testing::HandOverCredentials(handler, u"tm-user", u"tm-pass");

  int proxyPort = 0;
  EXPECT_EQ("olleh", proxy_squid_testing::EchoThroughChain(handler, &proxyPort));
  EXPECT_EQ(proxy_squid_peer::Port(), proxyPort);
  EXPECT_EQ(1, pac_script_peers::WebCount("GET /squid.pac ", 1));
  EXPECT_EQ(1, handler.settings().autoConfig);
  pac_script_peers::StopWeb();
  const std::string log = proxy_squid_testing::AccessLogNaming("tm-user");
  proxy_squid_peer::Stop();
  EXPECT_NE(std::string::npos, log.find("TCP_DENIED/407")) << log;
  EXPECT_NE(std::string::npos, log.find("tm-user")) << log;
}

}  // namespace
