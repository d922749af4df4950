// The manager's reports over listeners whose traffic the test sets: per-listener statistics,
// details and records, the per-resource totals, and the tables behind "show_remote_address".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/recording_log.h"
#include "net/expression_match.h"
#include "platform/testing/test_sockets.h"
#include "platform/utf.h"
#include "tunnel/ip_server.h"
#include "tunnel/tie_pool.h"
#include "tunnelmgr/tunnel_manager.h"

namespace {

// Converts to UTF-8 so gtest can print and compare the manager's texts.
std::string U8(const CString& text) { return vemto_platform::Utf16ToUtf8(text); }

// A listener whose traffic counts the test sets; Open() only when it must be listening.
class ReportListener : public UIPServer {
 public:
  // Auto-increment is off so Open binds exactly m_nPort, which Listen sets first.
  ReportListener(LPCWSTR host, USHORT port, int type) {
    m_strHost = host;
    m_nPort = port;
    m_nTunnelType = type;
    m_bPortAutoIncrement = 0;
  }
  ~ReportListener() override { Close(); }
  ULONGLONG totals[4] = {0, 0, 0, 0};  // top read, top written, bottom read, bottom written
  ULONGLONG delta[4] = {0, 0, 0, 0};   // server egress_out, server ingress_in, tunnel ingress_in, tunnel egress_out

  // Answers the cumulative counts as the test set them, the same on every call.
  int getTraffic(ULONGLONG* a, ULONGLONG* b, ULONGLONG* c, ULONGLONG* d) override {
    *a = totals[0];
    *b = totals[1];
    *c = totals[2];
    *d = totals[3];
    return 0;
  }
  // Hands out the deltas and zeroes them, so a second UpdateStats with nothing newly set adds
  // nothing.
  int getTrafficDelta(ULONGLONG* a, ULONGLONG* b, ULONGLONG* c, ULONGLONG* d) override {
    *a = delta[0];
    *b = delta[1];
    *c = delta[2];
    *d = delta[3];
    for (ULONGLONG& v : delta) v = 0;
    return 0;
  }
  // Fixed details let the test compare the whole list text.
  int getTunnelDetails(UPropertyList* details) override {
    details->setProperty(u"TunnelTransportProto_0", u"TCP");
    details->setProperty(u"active_tunnel_connections", 1);
    return 0;
  }

 protected:
  UAutoRefPtr<UTiePoolManager> acquireTiePool() override { return UAutoRefPtr<UTiePoolManager>(); }
};

// Binds the listener on a loopback port free at this moment.
void Listen(ReportListener* listener) {
  // The helper fills port with one it bound; that socket is closed so the listener can bind the
  // same port.
  USHORT port = 0;
  closesocket(vemto_test::Listen(AF_INET, &port));
  listener->m_nPort = port;
  ASSERT_EQ(0, listener->Open());
  ASSERT_NE(0, listener->isListening());
}

class TunnelReportsTest : public ::testing::Test {
 protected:
  // Listeners are kept in the order added, and the tables and lookups walk them in that order. The
  // tests use the returned pointer only until closeTunnels.
  ReportListener* Add(LPCWSTR host, USHORT port, int type, bool listening = false) {
    auto* listener = new ReportListener(host, port, type);
    if (listening) Listen(listener);
    manager->addListener(listener);
    return listener;
  }
  // A null value removes the setting, so the case where it is missing is covered too.
  void ShowRemoteAddress(LPCWSTR value) {
    if (value)
      manager->m_tunnelSettings.setProperty(u"show_remote_address", value);
    else
      manager->m_tunnelSettings.deleteItem(u"show_remote_address");
  }
  void SetUp() override { manager = new UTunnelManager; }
  // closeTunnels(255) stops all listeners before the manager reference is dropped.
  void TearDown() override {
    manager->closeTunnels(255);
    manager = nullptr;
  }
  UAutoRefPtr<UTunnelManager> manager;
};

TEST_F(TunnelReportsTest, StatisticsOfOneListener) {
  URecordingLog log(U_LOG_ERROR);
  ReportListener* live = Add(u"127.0.0.5", 0, 1, true);
  live->totals[0] = 1;
  live->totals[1] = 2;
  live->totals[2] = 3;
  live->totals[3] = 4;
  ReportListener* dead = Add(u"127.0.0.6", 8001, 1);

  UPropertyList list;
  list.setProperty(u"kept", u"1");
  // An unknown host:port gives -1 and leaves the caller's list untouched, since it is cleared only
  // after the lookups succeed.
  EXPECT_EQ(-1, manager->getTunnelStatistics(u"127.0.0.9", 8000, list));
  EXPECT_EQ("kept=1", U8(list.toString(u'&', u'=')));
  EXPECT_TRUE(log.contains("no tunnel for this ip:port, 127.0.0.9, 8000"));

  // Names in this order whatever the values; the host matched without regard to case.
  dead->m_strHost = u"LocalHost";
  // "localhost" finds "LocalHost" and reaches the listening check, which fails because this
  // listener was never opened.
  EXPECT_EQ(-1, manager->getTunnelStatistics(u"localhost", 8001, list));
  EXPECT_TRUE(log.contains("tunnel for ip:port is already dead, localhost, 8001"));
  EXPECT_EQ(0, manager->getTunnelStatistics(u"127.0.0.5", live->m_nPort, list));
  // The totals 1, 2, 3, 4 appear with the last two swapped: recv_server=4 and send_server=3.
  EXPECT_EQ("recv_client=1&send_client=2&recv_server=4&send_server=3", U8(list.toString(u'&', u'=')));
  live->m_strHost = u"Loopback.Example";
  EXPECT_EQ(0, manager->getTunnelStatistics(u"LOOPBACK.EXAMPLE", live->m_nPort, list));
  // A port 65536 above the real one does not wrap around to it.
  EXPECT_EQ(-1, manager->getTunnelStatistics(u"loopback.example", static_cast<DWORD>(live->m_nPort) + 65536, list));

  // Details refuse a dead listener too; the record does not.
  UPropertyList details;
  EXPECT_EQ(0, manager->getTunnelDetails(u"loopback.example", live->m_nPort, details));
  EXPECT_EQ("TunnelTransportProto_0=TCP&active_tunnel_connections=1", U8(details.toString(u'&', u'=')));
  EXPECT_EQ(-1, manager->getTunnelDetails(u"localhost", 8001, details));
  EXPECT_TRUE(log.contains("UTunnelManager::getTunnelDetails() - tunnel for localhost:8001 is already dead"));
  EXPECT_EQ(-1, manager->getTunnelDetails(u"localhost", 8002, details));
  EXPECT_TRUE(log.contains("UTunnelManager::getTunnelDetails() - no tunnel for localhost:8002"));

  dead->m_properties.setProperty(u"RemoteHost", u"10.1.2.3");
  dead->m_properties.setProperty(u"RemotePort", u"443");
  CString text;
  // The record still comes back for the never-opened listener, carrying its host, port and remote
  // target.
  EXPECT_EQ(0, manager->getTunnelStatisticsExt(u"localhost", 8001, text));
  const std::string xer = U8(text);
  EXPECT_EQ(0u, xer.find("<UStatsVServerTie>\n    <address>LocalHost:8001</address>\n"
                         "    <target>10.1.2.3:443</target>\n    <type>1</type>\n"))
      << xer;
  EXPECT_NE(std::string::npos, xer.find("    <cumulative>\n        <server>\n            <ingress_in>0</ingress_in>\n"))
      << xer;
  // The closing tag plus its newline is 20 characters, so this checks that the text ends with it.
  EXPECT_EQ(xer.size() - 20, xer.rfind("</UStatsVServerTie>\n")) << xer;
  EXPECT_EQ(-1, manager->getTunnelStatisticsExt(u"localhost", 8002, text));
}

TEST_F(TunnelReportsTest, ResourceTotals) {
  URecordingLog log(U_LOG_ERROR);
  ReportListener* a = Add(u"127.0.0.5", 8000, 1);
  ReportListener* b = Add(u"127.0.0.5", 8001, 1);
  ReportListener* c = Add(u"127.0.0.5", 8002, 3);
  // The property is set in lower case and still counted under "/Common/app", so the
  // TwyneResourceID lookup ignores case.
  c->m_properties.setProperty(u"twyneresourceid", u"/Common/app");
  a->delta[0] = 1;  // server egress_out: recv_client
  a->delta[1] = 2;  // server ingress_in: send_client
  a->delta[2] = 4;  // tunnel ingress_in: recv_server
  a->delta[3] = 8;  // tunnel egress_out: send_server
  b->delta[0] = 16;
  b->delta[3] = 32;
  c->delta[1] = 64;
  c->delta[2] = ~0ULL;  // wraps in the total
  manager->UpdateStats();
  c->delta[2] = 2;
  manager->UpdateStats();
  manager->UpdateStats();  // nothing new: the deltas were taken

  UResourceTraffic totals;
  // The empty id gathers a and b: recv_client 1+16=17, send_client 2, recv_server 4, send_server
  // 8+32=40. For "/Common/app", send_client is 64 and recv_server is ~0 plus 2, which wraps to 1.
  ASSERT_EQ(0, manager->getResourceStatistics(u"", totals));
  EXPECT_EQ(17u, totals.recv_client);
  EXPECT_EQ(2u, totals.send_client);
  EXPECT_EQ(4u, totals.recv_server);
  EXPECT_EQ(40u, totals.send_server);
  ASSERT_EQ(0, manager->getResourceStatistics(u"/Common/app", totals));
  EXPECT_EQ(0u, totals.recv_client);
  EXPECT_EQ(64u, totals.send_client);
  EXPECT_EQ(1u, totals.recv_server);
  EXPECT_EQ(0u, totals.send_server);

  // Resource ids, unlike property names, must match including their case.
  EXPECT_EQ(-1, manager->getResourceStatistics(u"/Common/APP", totals));
  EXPECT_TRUE(log.contains("no resource found"));

  // A resource keeps its entry once its listeners are gone.
  EXPECT_EQ(0, manager->closeTunnels(255));
  // With no listeners left, the pass adds nothing, but the entry stays.
  manager->UpdateStats();
  EXPECT_EQ(0, manager->getResourceStatistics(u"/Common/app", totals));
  EXPECT_EQ(64u, totals.send_client);
}

TEST_F(TunnelReportsTest, ResourcesInCodeUnitOrder) {
  // U+FFFD is one unit above the surrogates of U+1F600: in code-point order it would come first.
  const std::vector<std::u16string> ids = {u"b", u"B", u"", u"\u00e9", u"\U0001F600", u"\uFFFD", u"a"};
  USHORT port = 9000;
  for (const auto& id : ids) Add(u"127.0.0.5", port++, 1)->m_properties.setProperty(u"TwyneResourceID", id.c_str());
  manager->UpdateStats();
  std::vector<std::u16string> order;
  for (const auto& entry : manager->m_resourceStats) order.push_back(entry.first);
  // In UTF-16 units: "" comes first, then 'B' 0x42, 'a' 0x61, 'b' 0x62, é 0xE9, the lead surrogate
  // 0xD83D, and 0xFFFD last.
  EXPECT_EQ((std::vector<std::u16string>{u"", u"B", u"a", u"b", u"\u00e9", u"\U0001F600", u"\uFFFD"}), order);
}

TEST_F(TunnelReportsTest, TablesNeedShowRemoteAddress) {
  Add(u"127.0.0.5", 8000, 1)->m_properties.setProperty(u"RemoteHost", u"10.1.2.3");
  // Missing, zero, non-numeric and empty values all hide the tables: the tunnels table gives empty
  // text and the others give "access denied".
  for (LPCWSTR value : {static_cast<LPCWSTR>(nullptr), u"0", u"x", u""}) {
    SCOPED_TRACE(value ? U8(value) : "missing");
    ShowRemoteAddress(value);
    EXPECT_EQ("", U8(manager->getTunnelsTable()));
    EXPECT_EQ("access denied", U8(manager->getHostTable()));
    EXPECT_EQ("access denied", U8(manager->showTable(u"")));
    EXPECT_EQ("access denied", U8(manager->showTable(u"all")));
  }
}

TEST_F(TunnelReportsTest, TunnelTable) {
  URecordingLog log(U_LOG_ERROR);
  // Any non-zero number shows the tables.
  ShowRemoteAddress(u"2");
  struct Row {
    LPCWSTR host;
    USHORT port;
    int type;
    LPCWSTR remoteHost;  // null: no RemoteHost
    LPCWSTR remotePort;  // null: no RemotePort
  } rows[] = {
      {u"127.0.0.5", 8000, 1, u"10.1.2.3", u"443"},
      {u"::1", 8001, 1, u"fe80::1", u"80"},
      {u"localhost", 8002, 2, nullptr, nullptr},
      {u"127.1.2.10", 8003, 0, u"app.example", nullptr},
  };
  for (const Row& r : rows) {
    ReportListener* l = Add(r.host, r.port, r.type);
    if (r.remoteHost) l->m_properties.setProperty(u"RemoteHost", r.remoteHost);
    if (r.remotePort) l->m_properties.setProperty(u"RemotePort", r.remotePort);
  }
  // IPv6 hosts are bracketed on both sides, the type 2 row shows 0:0, a missing RemotePort shows
  // 0, and each remote column ends in d, as the format writes it.
  const std::string lines =
      "127.0.0.5:8000 => 10.1.2.3:443d\n"
      "[::1]:8001 => [fe80::1]:80d\n"
      "localhost:8002 => 0:0\n"
      "127.1.2.10:8003 => app.example:0d\n";
  EXPECT_EQ(lines, U8(manager->getTunnelsTable()));

  // A listener without a remote host, or with a port out of range, ends the table at its line.
  struct Stop {
    LPCWSTR remoteHost;
    LPCWSTR remotePort;
    const char* logged;
  } stops[] = {{nullptr, u"80", "invalid host"},
               {u"10.0.0.1", u"-1", "input value is negative"},
               {u"10.0.0.1", u"65536", "input value is greater then USHORT_MAX"},
               {u"bad host!", u"80", "invalid host"}};
  USHORT port = 8100;
  // Each round adds a listener that throws, then a valid one after it; the table still equals
  // lines because the failing row and every row after it are left out. The tunnels are then closed
  // and the four rows re-added, so the next round starts from the same list.
  for (const Stop& s : stops) {
    SCOPED_TRACE(s.logged);
    ReportListener* l = Add(u"127.0.0.7", port++, 0);
    if (s.remoteHost) l->m_properties.setProperty(u"RemoteHost", s.remoteHost);
    l->m_properties.setProperty(u"RemotePort", s.remotePort);
    Add(u"127.0.0.8", port++, 1)->m_properties.setProperty(u"RemoteHost", u"10.0.0.2");
    EXPECT_EQ(lines, U8(manager->getTunnelsTable()));
    EXPECT_TRUE(log.contains(s.logged));
    manager->closeTunnels(255);
    for (const Row& r : rows) {
      ReportListener* again = Add(r.host, r.port, r.type);
      if (r.remoteHost) again->m_properties.setProperty(u"RemoteHost", r.remoteHost);
      if (r.remotePort) again->m_properties.setProperty(u"RemotePort", r.remotePort);
    }
  }
}

TEST_F(TunnelReportsTest, HostTableAndShowTable) {
  ShowRemoteAddress(u"1");
  // With both maps empty, the host table is empty text, not "access denied".
  EXPECT_EQ("", U8(manager->getHostTable()));
  manager->m_hostMapper10.setProperty(u"a.example", u"127.1.0.10");
  manager->m_hostMapper10.setProperty(u"b.example", u"127.1.1.10");
  manager->m_hostMapper11.setProperty(u"c.example", u"127.1.0.11");
  // The two maps meet on one line.
  EXPECT_EQ("a.example=127.1.0.10\nb.example=127.1.1.10c.example=127.1.0.11", U8(manager->getHostTable()));

  // Only these two scopes get expressions; the others stay empty and show empty tables.
  ASSERT_EQ(0, manager->m_spLAN4Split.setExpression(u"10.0.0.0/8;192.168.1.0/24", IPSUBNET_EXPRESSION_TYPE, u';'));
  ASSERT_EQ(0, manager->m_spDNSAccess.setExpression(u"*.example", DNSHOST_EXPRESSION_TYPE, u';'));
  const std::string split = U8(manager->m_spLAN4Split.toString() + manager->m_spLAN6Split.toString());
  const std::string accessDns = U8(manager->m_spDNSAccess.toString());
  ASSERT_NE("", split);
  ASSERT_NE("", accessDns);

  struct Case {
    LPCWSTR keyword;
    std::string table;
  } cases[] = {
      {u"", "access;access_dns;all;host;split;split_dns;tunnels"},
      {u"split", split},
      {u"access_dns", accessDns},
      {u"access", ""},
      {u"split_dns", ""},
      {u"host", "a.example=127.1.0.10\nb.example=127.1.1.10c.example=127.1.0.11"},
      {u"tunnels", ""},
      {u"ALL", "access denied"},
      {u"Split", "access denied"},
      {u"routes", "access denied"},
      {u"all", "=== access ===\r\n\r\n\r\n=== access_dns ===\r\n" + accessDns + "\r\n\r\n=== host ===\r\n" +
                   "a.example=127.1.0.10\nb.example=127.1.1.10c.example=127.1.0.11\r\n\r\n=== split ===\r\n" + split +
                   "\r\n\r\n=== split_dns ===\r\n\r\n\r\n=== tunnels ===\r\n\r\n\r\n"},
  };
  // The empty keyword lists the scope keywords, "all" included, in the order the manager holds
  // them. For "all", each other keyword gives "=== word ===\r\n", its table and "\r\n\r\n", so an
  // empty table leaves three line breaks after its header.
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.keyword));
    EXPECT_EQ(c.table, U8(manager->showTable(c.keyword)));
  }
}

// The garbage thread's statistics pass and the command threads' reports meet under the manager
// lock while listeners come and go.
TEST_F(TunnelReportsTest, PassesAndReportsFromSeveralThreads) {
  ShowRemoteAddress(u"1");
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // One thread adds listeners over 50 ports and closes them all every tenth round, while three
  // others run the statistics pass and the reports; all of them meet at the manager lock.
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      auto* l = new ReportListener(u"127.0.0.5", static_cast<USHORT>(10000 + i % 50), 1);
      l->m_properties.setProperty(u"TwyneResourceID", u"/Common/r");
      l->m_properties.setProperty(u"RemoteHost", u"10.0.0.1");
      l->delta[0] = 1;  // set before the manager shares it
      manager->addListener(l);
      if (i % 10 == 9) manager->closeTunnels(255);
    }
  });
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        manager->UpdateStats();
        UPropertyList list;
        manager->getTunnelStatistics(u"127.0.0.5", 10001, list);
        manager->getTunnelsTable();
        manager->showTable(u"all");
        UResourceTraffic totals;
        manager->getResourceStatistics(u"/Common/r", totals);
      }
    });
  }
  // The threads run for about 300 ms before being told to stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  for (auto& t : threads) t.join();
  // A last pass after the join collects deltas still held by listeners that remain open; the test
  // then expects at least one delta of 1 to have reached recv_client.
  manager->UpdateStats();
  UResourceTraffic totals;
  EXPECT_EQ(0, manager->getResourceStatistics(u"/Common/r", totals));
  EXPECT_GT(totals.recv_client, 0u);
}

}  // namespace
