// Starting and stopping the host's port redirector, and opening every application tunnel of a
// resource, with the host answering the policy events from the test's fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypted_string.h"
#include "base/recording_log.h"
#include "base/restart_flag.h"
#include "platform/testing/test_root.h"
#include "platform/testing/test_sockets.h"
#include "platform/utf.h"
#include "tunnel/ip_server.h"
#include "tunnelmgr/tunnel_manager.h"
#include "tunnelmgr/tunnel_open_test_util.h"
#include "tunnelmgr/tunnel_settings_resolver.h"

namespace {

using tunnelmgr_test::PolicyHost;

// Converts replies and messages so they can be compared with std::string literals.
std::string U8(const CString& text) { return vemto_platform::Utf16ToUtf8(text); }

// The policy host that also answers the redirector's state event, recording each request.
class RedirectorHost : public PolicyHost {
 public:
  // Only the redirector state event is taken over; its number is the requested state, 1 from
  // enablePortRedirector and 0 from disablePortRedirector. Each request is recorded under the
  // lock, and redirectorAnswer becomes the host's result.
  int HandleEvent(UEventType type, DWORD number, void* c1, void* c2, LPCWSTR text) override {
    if (type != EVENT_TYPE_PORT_REDIRECTOR_STATE_SET) return PolicyHost::HandleEvent(type, number, c1, c2, text);
    std::lock_guard<std::mutex> hold(lock);
    states.push_back(static_cast<int>(number));
    return redirectorAnswer;
  }
  std::vector<int> states;
  // Any nonzero answer makes the start or stop throw with that code.
  int redirectorAnswer = 0;
};

class ManagerWithHost : public ::testing::Test {
 protected:
  // The control channel is enabled so the settings come from this host's policy fields. By default
  // there is one TCP route, which makes the entry count nonzero.
  void SetUp() override {
    UCryptedString::Init();
    manager = new UTunnelManager;
    manager->setEventHandler(&host);
    CString session(u"S1D");
    UCryptedString::EncryptString(session);
    manager->m_strGatewayHost = u"127.0.0.1";
    manager->m_nGatewayPort = 443;
    manager->m_strSessionId = session;
    manager->m_bCtrlChannelEnabled = 1;
    host.tcp = {{u"10.0.0.0/255.0.0.0:1-65535", u"NegotiateLZOCompression"}};
  }
  // bCanRestartSNService is reset here because disablePortRedirector sets it and it outlives each
  // test.
  void TearDown() override {
    manager->closeTunnels(255);
    manager->setEventHandler(nullptr);
    manager = nullptr;
    bCanRestartSNService = false;
  }
  // Registers a listener on 127.0.0.5. The Stop test shows that tunnel type 0 listeners are closed
  // by a successful stop, while type 1 stays.
  UIPServer* AddListener(int type, USHORT port) {
    auto* listener = new UIPServer();
    listener->m_strHost = u"127.0.0.5";
    listener->m_nPort = port;
    listener->m_nTunnelType = type;
    manager->addListener(listener);
    return listener;
  }
  // Returns the UException message as UTF-8, or an empty string when nothing is thrown; other
  // exception types pass through.
  std::string Thrown(void (UTunnelManager::*operation)(const CString&), const CString& resource) {
    try {
      (manager.get()->*operation)(resource);
    } catch (const UException& e) {
      return U8(e.getMessage());
    }
    return "";
  }

  vemto_platform::TestRoot root;
  RedirectorHost host;
  UAutoRefPtr<UTunnelManager> manager;
};

using PortRedirectorTest = ManagerWithHost;

TEST_F(PortRedirectorTest, Start) {
  URecordingLog log(U_LOG_WARNING);
  // No configuration generation yet: nothing reaches the host.
  host.generation = 0;
  EXPECT_EQ("configuration has not been received yet", Thrown(&UTunnelManager::enablePortRedirector, u"r1"));
  EXPECT_TRUE(host.states.empty());
  // The resource id is stored before the generation check, so it stays set even though the start
  // failed.
  EXPECT_EQ(CString(u"r1"), manager->m_strResourceId);

  // No route at all: not switched on, no failure.
  host.generation = 1;
  // Without TCP or DNS routes the entry sum is zero, so no state event reaches the host and only a
  // warning is logged.
  host.tcp.clear();
  host.dns.clear();
  EXPECT_EQ("", Thrown(&UTunnelManager::enablePortRedirector, u"r1"));
  EXPECT_TRUE(host.states.empty());
  EXPECT_TRUE(log.contains("no route configuration"));

  // Routes: switched on; the host's failure code reaches the caller.
  host.generation = 2;
  host.dns = {{u"*.corp.example", u"NegotiateLZOCompression"}};
  EXPECT_EQ("", Thrown(&UTunnelManager::enablePortRedirector, u"r2"));
  EXPECT_EQ(std::vector<int>{1}, host.states);
  EXPECT_EQ(std::u16string(u"r2"), host.resourceIds.back());
  host.redirectorAnswer = 87;
  EXPECT_EQ("uEventHandlerPortRedirectorEnable() failed, 87", Thrown(&UTunnelManager::enablePortRedirector, u"r2"));
  // The code is cast to DWORD before printing, so -1 appears as 4294967295.
  host.redirectorAnswer = -1;
  EXPECT_EQ("uEventHandlerPortRedirectorEnable() failed, 4294967295",
            Thrown(&UTunnelManager::enablePortRedirector, u"r2"));
  // A refused start never marks the service for a restart.
  EXPECT_FALSE(bCanRestartSNService.load());
}

TEST_F(PortRedirectorTest, StartWithoutHostFailsWithThree) {
  manager->m_bCtrlChannelEnabled = 0;  // generation 1 without the host
  // The entry goes straight into the resolver so the count is nonzero. With no event handler set,
  // the start call yields 3.
  manager->getSettingsResolver().addEntryTCP(u"10.0.0.0/8:80", u"none");
  manager->setEventHandler(nullptr);
  EXPECT_EQ("uEventHandlerPortRedirectorEnable() failed, 3", Thrown(&UTunnelManager::enablePortRedirector, u"r1"));
}

TEST_F(PortRedirectorTest, Stop) {
  AddListener(0, 8000);
  AddListener(1, 8001);
  AddListener(0, 8002);
  manager->m_strResourceId = u"r1";

  // The host cannot switch it off: the service is marked for a restart, the tunnels stay.
  host.redirectorAnswer = 5;
  // The resource id is cleared before the host is asked, and tunnels close only after the host
  // agrees.
  EXPECT_EQ("uEventHandlerPortRedirectorEnable() failed, 5", Thrown(&UTunnelManager::disablePortRedirector, u"r1"));
  EXPECT_TRUE(bCanRestartSNService.load());
  EXPECT_EQ(3, manager->getListenerCount());
  EXPECT_EQ(CString(), manager->m_strResourceId);

  // Switched off: every dynamic tunnel goes, the others stay.
  bCanRestartSNService = false;
  host.redirectorAnswer = 0;
  EXPECT_EQ("", Thrown(&UTunnelManager::disablePortRedirector, u"r1"));
  EXPECT_FALSE(bCanRestartSNService.load());
  // Both stop requests sent state 0, the refused one included.
  EXPECT_EQ((std::vector<int>{0, 0}), host.states);
  EXPECT_EQ(1, manager->getListenerCount());
  EXPECT_NE(nullptr, manager->haveListener(u"127.0.0.5", 8001));
}

// The commands' replies: a failure of either operation leaves "result=-1&error=error".
TEST_F(PortRedirectorTest, CommandReplies) {
  struct Case {
    const char* name;
    int generation;
    bool routes;
    int answer;
    LPCWSTR line;
    const char* reply;
    std::vector<int> states;
  } cases[] = {
      {"no generation", 0, true, 0, u"cmd=start_port_redirector&resource_id=r1", "result=-1&error=error", {}},
      {"no routes", 1, false, 0, u"cmd=start_port_redirector&resource_id=r1", "result=0", {}},
      {"started", 1, true, 0, u"cmd=start_port_redirector&resource_id=r1", "result=0", {1}},
      {"host refuses the start", 1, true, 5, u"cmd=start_port_redirector&resource_id=r1", "result=-1&error=error", {1}},
      {"stopped", 1, true, 0, u"cmd=stop_port_redirector&resource_id=r1", "result=0", {0}},
      {"host refuses the stop", 1, true, 5, u"cmd=stop_port_redirector&resource_id=r1", "result=-1&error=error", {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.states.clear();
    // Each case gets a distinct generation (case index times 10) so settings are read again; the
    // "no generation" case is forced back to 0.
    host.generation = c.generation + 10 * static_cast<int>(&c - cases);  // a new generation reads again
    if (c.generation == 0) host.generation = 0;
    host.tcp = c.routes ? decltype(host.tcp){{u"10.0.0.0/255.0.0.0:1-65535", u"none"}} : decltype(host.tcp){};
    host.dns.clear();
    host.redirectorAnswer = c.answer;
    CString reply;
    // Any exception from either operation turns into "result=-1&error=error", whatever its
    // message.
    UTunnelManager::executeCommand(c.line, manager.get(), reply);
    EXPECT_EQ(c.reply, U8(reply));
    EXPECT_EQ(c.states, host.states);
  }
  // Set by the "host refuses the stop" case and never reset inside the loop.
  EXPECT_TRUE(bCanRestartSNService.load());
}

using OpenAllTunnelsTest = ManagerWithHost;

// One application tunnel per remote port, through openTunnel with the host's application
// configuration; ports taken on the loopback while the test runs.
TEST_F(OpenAllTunnelsTest, RepliesNumberEveryListenerTried) {
  URecordingLog log(U_LOG_WARNING);
  USHORT base = 0;
  // Binding to port 0 and closing gives a port number the system had free. Values of 60000 and
  // above are replaced by 40000, so local+10 and the three-port range stay below 65536.
  closesocket(vemto_test::Listen(AF_INET, &base));
  const USHORT local = static_cast<USHORT>(base < 60000 ? base : 40000);
  auto text = [](unsigned n) { return CString(std::to_string(n).c_str()); };

  // No tunnels.
  UPropertyList params;
  params.setProperty(u"compression", u"x");
  EXPECT_EQ("result0=7", U8(manager->openAllTunnels(&params, u"r1")));
  EXPECT_TRUE(log.contains("No tunnels avaliable for current platform under specified resource"));
  // A negative count runs no tunnel and returns an empty reply, not "result0=7".
  host.app.setProperty(u"tunnel_count", u"-1");
  EXPECT_EQ("", U8(manager->openAllTunnels(&params, u"r1")));

  host.app.deleteAll();
  host.app.setProperty(u"tunnel_count", 5);
  // 0: a range of three remote ports from a configured local port.
  host.app.setProperty(u"remote_host_ip0", u"127.0.0.1");
  host.app.setProperty(u"remote_host0", u"127.0.0.1");
  host.app.setProperty(u"remote_port0", u"1000-1002");
  host.app.setProperty(u"local_port0", text(local));
  host.app.setProperty(u"local_host0", u"127.0.0.1");
  // 1: an unreadable remote port.
  host.app.setProperty(u"remote_host1", u"127.0.0.1");
  // 70000 does not fit 16 bits, so it reads as 0 and gives result 6.
  host.app.setProperty(u"remote_port1", u"70000");
  // 2: a local port that is no number falls back to the remote port.
  host.app.setProperty(u"remote_host_ip2", u"127.0.0.1");
  host.app.setProperty(u"remote_host2", u"127.0.0.1");
  host.app.setProperty(u"remote_port2", text(local + 10));
  host.app.setProperty(u"local_port2", u"any");
  host.app.setProperty(u"local_host2", u"127.0.0.1");
  // 3: a reversed range adds nothing.
  host.app.setProperty(u"remote_host3", u"127.0.0.1");
  // A reversed range runs no loop pass and takes no item number.
  host.app.setProperty(u"remote_port3", u"1002-1000");
  // 4: a remote host whose name does not resolve.
  host.app.setProperty(u"remote_host4", u"unknown.corp.example");
  host.app.setProperty(u"remote_port4", u"80");
  const std::string reply = U8(manager->openAllTunnels(&params, u"r1"));

  UPropertyList items;
  items.ParsePairs(CString(reply.c_str()), u'&', u'=');
  // Numbers 0 to 2 are tunnel 0's three ports, 3 is tunnel 1's rejected port, 4 is tunnel 2,
  // tunnel 3 takes none, and 5 is tunnel 4's failure.
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    const CString i = text(static_cast<unsigned>(n));
    EXPECT_EQ(CString(u"0"), items.getProperty(u"result" + i));
    EXPECT_EQ(text(local + n), items.getProperty(u"desired_local_port" + i));
    EXPECT_EQ(CString(u"127.0.0.1"), items.getProperty(u"desired_local_host" + i));
    EXPECT_EQ(text(1000 + n), items.getProperty(u"port" + i));
    EXPECT_EQ(CString(u"127.0.0.1"), items.getProperty(u"host" + i));
    // The actual local host and port in the reply must name a listener the manager now holds.
    EXPECT_NE(nullptr, manager->haveListener(items.getProperty(u"local_host" + i),
                                             static_cast<USHORT>(items.getProperty(u"local_port" + i, 0))));
  }
  EXPECT_EQ(CString(u"6"), items.getProperty(u"result3"));
  EXPECT_EQ(nullptr, items.findItem(u"host3"));
  EXPECT_TRUE(log.contains("Failed to parse remote port '70000'"));
  EXPECT_EQ(CString(u"0"), items.getProperty(u"result4"));
  // 0 because tunnel 2's local port fell back to the remote one.
  EXPECT_EQ(CString(u"0"), items.getProperty(u"desired_local_port4"));
  EXPECT_TRUE(log.contains("Failed to parse local port 'any', falling back to"));
  EXPECT_NE("0", U8(items.getProperty(u"result5"))) << reply;
  EXPECT_EQ(nullptr, items.findItem(u"local_host5"));
  EXPECT_EQ(CString(u"unknown.corp.example"), items.getProperty(u"host5"));
  EXPECT_EQ(CString(u"80"), items.getProperty(u"port5"));
  EXPECT_EQ(nullptr, items.findItem(u"result6"));
  // The first item is result0, directly followed by the success items.
  EXPECT_EQ(0u, reply.find("result0=0&local_host0="));
}

}  // namespace
