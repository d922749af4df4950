// Settings, host resolution and the opening of tunnels with the control channel on: the host
// answers every policy question, so nothing here talks to a gateway (tests against the testbed
// gateway are in tests/integration/tunnel_open_testbed_test.cpp).
#include <gtest/gtest.h>

#include <ctime>

#include "base/base64.h"
#include "base/crypted_string.h"
#include "base/exception.h"
#include "base/recording_log.h"
#include "base/system_info.h"
#include "platform/testing/test_root.h"
#include "platform/testing/test_sockets.h"
#include "tunnel/ip_server.h"
#include "tunnelmgr/tunnel_manager.h"
#include "tunnelmgr/tunnel_open_test_util.h"
#include "tunnelmgr/tunnel_settings_resolver.h"

namespace {

using tunnelmgr_test::PolicyHost;
using tunnelmgr_test::TestWindow;

// Tests for UTunnelManager's settings refresh, codec rules, tunnel opening for types 0 to 3,
// loopback address mapping and host resolution. The fixture gives each test a fresh manager whose
// event handler is a PolicyHost; the host answers settings, name and application-configuration
// questions and counts them. Each test builds a command line of '&'-separated key=value pairs and
// passes it to openTunnel, then checks the returned code, the listener's properties and the
// manager's scopes. Changing the host's rules or generation only takes effect at the manager's
// next settings read.
const WCHAR kLZO[] = u"NegotiateLZOCompression";

class TunnelOpenTest : public ::testing::Test {
 protected:
  // The host is attached as event handler before the session, and the rules seeded below are what
  // the manager's first settings read returns.
  void SetUp() override {
    manager = new UTunnelManager;
    manager->setEventHandler(&host);
    tunnelmgr_test::AttachTestSession(*manager, 443, 1);
    manager->m_strClientUUID = u"uuid-1";
    host.tcp = {{u"127.0.0.0/255.0.0.0:1-65535", kLZO}};
    host.dns = {{u"*.corp.example:443", u"NegotiateBZIP2Compression"}};
  }
  // Tunnels are closed while the host is still the handler; the handler is then detached so the
  // manager holds no pointer to the fixture's host, and assigning nullptr drops the fixture's
  // reference to the manager.
  void TearDown() override {
    manager->closeTunnels(255);
    manager->setEventHandler(nullptr);
    manager = nullptr;
  }

  UPropertyList Open(const CString& line) {
    UPropertyList p;
    p.ParsePairs(line, u'&', u'=');
    return p;
  }
  // In these tests 0 means a listener was opened and stored in *server, -1 means the destination
  // was refused, and 2 means nothing was tunneled and *server stays nullptr.
  int OpenTunnel(const CString& line, UIPServer** server) {
    UPropertyList p = Open(line);
    return manager->openTunnel(&p, server);
  }
  // A TCP connection to the listener is accepted.
  bool Reachable(UIPServer* server) {
    // A host text containing a colon, such as "0:0:0:0:0:0:0:1", selects IPv6.
    const bool v6 = server->m_strHost.Find(u':') >= 0;
    SOCKET s = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_storage address = {};
    int length = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&address);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(server->m_nPort);
      // The IPv6 branch always connects to ::1 (all bytes zero except the last), whatever
      // m_strHost holds.
      a->sin6_addr.s6_addr[15] = 1;
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&address);
      a->sin_family = AF_INET;
      a->sin_port = htons(server->m_nPort);
      std::string text;
      for (LPCWSTR c = server->m_strHost; *c; ++c) text += static_cast<char>(*c);
      inet_pton(AF_INET, text.c_str(), &a->sin_addr);
      length = sizeof *a;
    }
    // Success means only that connect returned 0; the socket is closed either way.
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), length) == 0;
    closesocket(s);
    return ok;
  }

  vemto_platform::TestRoot root;
  PolicyHost host;
  UAutoRefPtr<UTunnelManager> manager;
};

// Two refreshes in a row make one question of each kind, so the manager caches the settings by
// generation and resource id.
TEST_F(TunnelOpenTest, SettingsAreReadOncePerGenerationAndResource) {
  manager->updateSettings();
  manager->updateSettings();
  EXPECT_EQ(1, host.count(EVENT_TYPE_LITHWEAVE_NA_RESOURCE_CONF_GET));
  EXPECT_EQ(1, host.count(EVENT_TYPE_TUNNEL_SETTINGS_GET));
  EXPECT_EQ(CString(u"1"), manager->m_tunnelSettings.getProperty(u"show_remote_address"));
  EXPECT_EQ(CString(u""), manager->m_tunnelSettings.getProperty(u"compression"));
  // Split scopes from the rules, access to everything.
  EXPECT_TRUE(manager->m_spLAN4Split.match(u"127.1.2.3:80"));
  EXPECT_FALSE(manager->m_spLAN4Split.match(u"10.1.2.3:80"));
  EXPECT_TRUE(manager->m_spDNSSplit.match(u"www.corp.example"));
  EXPECT_TRUE(manager->m_spLAN4Access.match(u"10.1.2.3:80"));
  EXPECT_TRUE(manager->m_spLAN6Access.match(u"[fd00::1]:80"));
  EXPECT_TRUE(manager->m_spDNSAccess.match(u"any.where"));
  EXPECT_EQ(CString(kLZO), manager->getSettingsResolver().getCompressionSettingsForHost(u"127.1.2.3", 80));

  // Another resource id reads again, for that resource.
  manager->m_strResourceId = u"res-2";
  manager->updateSettings();
  manager->updateSettings();
  // The count rises from 1 to 2 over two refreshes: one new read for res-2.
  EXPECT_EQ(2, host.count(EVENT_TYPE_LITHWEAVE_NA_RESOURCE_CONF_GET));
  EXPECT_EQ(std::u16string(u"res-2"), host.resourceIds.back());
  // A new generation reads again.
  host.generation = 2;
  manager->updateSettings();
  EXPECT_EQ(3, host.count(EVENT_TYPE_LITHWEAVE_NA_RESOURCE_CONF_GET));
  // A failing generation question fails the refresh and leaves the stored generation.
  host.generation = 3;
  // An answer of 7 from the host makes the codec question fail.
  host.codecsAnswer = 7;
  EXPECT_THROW(manager->updateSettings(), UException);
  EXPECT_EQ(2, manager->m_nConfGeneration);
}

// With no codec rules, the access scopes still admit everything, but no destination is tunneled.
TEST_F(TunnelOpenTest, EmptyCodecRulesTunnelNothingButAllowEverything) {
  host.tcp.clear();
  host.dns.clear();
  TestWindow window;
  UIPServer* server = nullptr;
  CString line;
  // ntfy_wnd carries the window handle as a decimal number.
  line.Format(u"type=0&host=10.1.2.3&port=80&ntfy_wnd=%d", window.handle());
  EXPECT_EQ(2, OpenTunnel(line, &server));
  EXPECT_EQ(nullptr, server);
  WPARAM code = 0;
  // The notify window receives message 0x418 whose WPARAM repeats the returned code 2.
  ASSERT_TRUE(window.Next(0x418, &code));
  EXPECT_EQ(2, static_cast<int>(code));
  EXPECT_TRUE(manager->m_spLAN4Access.match(u"10.1.2.3:80"));
  EXPECT_EQ(0, manager->getListenerCount());
}

TEST_F(TunnelOpenTest, DynamicTunnelGetsItsCompressionAddressAndFlags) {
  UIPServer* server = nullptr;
  // A host name is no dynamic destination.
  EXPECT_EQ(-1, OpenTunnel(u"type=0&host=www.corp.example&port=443", &server));

  // CheckServerSSLCertificate must not reach the listener, and the '|' separators of params come
  // back as '&' in the Params property.
  ASSERT_EQ(0, OpenTunnel(u"type=0&host=127.0.0.1&port=7&local_port=21000&CheckServerSSLCertificate=0&params=a=1|b=2",
                          &server));
  ASSERT_NE(nullptr, server);
  const UPropertyList& p = server->m_properties;
  EXPECT_EQ(CString(kLZO), p.getProperty(u"CompressionString"));
  // The compression name is also stored as a property key with the value "Negotiate".
  EXPECT_EQ(CString(u"Negotiate"), p.getProperty(kLZO));
  EXPECT_EQ(0x1Fu, p.getProperty(u"ChannelConnectionFlags", 0u));  // 15 and the compression channel
  EXPECT_EQ(CString(u"a=1&b=2"), p.getProperty(u"Params"));
  EXPECT_EQ(nullptr, p.findItem(u"CheckServerSSLCertificate"));
  EXPECT_EQ(CString(u"127.0.0.1"), p.getProperty(u"RemoteHost"));
  EXPECT_EQ(CString(u"uuid-1"), p.getProperty(u"TwyneUUID"));
  // Type 0 gets EnableReconnect 0, while the type-2 tunnel below gets 1.
  EXPECT_EQ(0, p.getProperty(u"EnableReconnect", -1));
  EXPECT_EQ(CString(u"127.0.0.5"), server->m_strHost);  // the default address, still free
  EXPECT_TRUE(Reachable(server));
  // The same destination again: the same listener, no reference taken for type 0.
  UIPServer* again = nullptr;
  EXPECT_EQ(0, OpenTunnel(u"type=0&host=127.0.0.1&port=7", &again));
  EXPECT_EQ(server, again);
  // The reuse took no reference, so the count stays 0.
  EXPECT_EQ(0, server->m_nRefCount);
  // Another remote host: the default address is taken, so one of 127.x.y.10 is drawn.
  UIPServer* second = nullptr;
  // The same local_port 21000 opens again because the listener gets a different loopback address.
  ASSERT_EQ(0, OpenTunnel(u"type=0&host=127.0.0.2&port=7&local_port=21000", &second));
  EXPECT_EQ(CString(u"127."), second->m_strHost.Left(4));
  EXPECT_EQ(CString(u".10"), second->m_strHost.Right(3));
  // m_hostMapper10 maps the handed-out address back to its remote host.
  EXPECT_EQ(CString(u"127.0.0.2"), manager->m_hostMapper10.m_addressMap.getProperty(second->m_strHost));
  EXPECT_TRUE(Reachable(second));
  // A type-0 open for a handed-out loopback address stands for its remote host.
  UIPServer* mapped = nullptr;
  CString line;
  line.Format(u"type=0&host=%s&port=7", static_cast<LPCWSTR>(second->m_strHost));
  ASSERT_EQ(0, OpenTunnel(line, &mapped));
  EXPECT_EQ(second, mapped);
}

// Settings are refreshed first so the scopes come from the 127/8 rule; since a refresh reads only
// once per generation, the resolver entries replaced below stay in place for the open.
TEST_F(TunnelOpenTest, NoCodecRuleMatchingGivesNone) {
  host.tcp = {{u"127.0.0.0/255.0.0.0:1-65535", kLZO}};
  manager->updateSettings();
  // The split scope lets 127.0.0.9:80 in; a narrower rule elsewhere does not decide it.
  manager->getSettingsResolver().clearEntries();
  manager->getSettingsResolver().addEntryTCP(u"10.0.0.0/255.0.0.0:1-65535", kLZO);
  UIPServer* server = nullptr;
  ASSERT_EQ(0, OpenTunnel(u"type=0&host=127.0.0.9&port=80", &server));
  EXPECT_EQ(CString(u"none"), server->m_properties.getProperty(u"CompressionString"));
  // Even the "none" codec is stored as a key with value "Negotiate", and the flags stay 0x1F.
  EXPECT_EQ(CString(u"Negotiate"), server->m_properties.getProperty(u"none"));
  EXPECT_EQ(0x1Fu, server->m_properties.getProperty(u"ChannelConnectionFlags", 0u));
}

// Worked flags: ssl and http on give 0x1F; ssl off drops 0x04 (0x1B); http off drops 0x08 (0x17);
// twyne on drops 0x10 and adds 0x200 (0x20F); both "ftp" and "FTP (Passive)" add 0x20 (0x3F,
// 0x22F).
TEST_F(TunnelOpenTest, FlagsFollowTheSessionSwitches) {
  struct Case {
    int ssl, twyne, http;
    const char16_t* client;
    DWORD flags;
  } cases[] = {
      {1, 0, 1, u"", 0x1F},         {0, 0, 1, u"", 0x1B},    {1, 0, 0, u"", 0x17},
      {1, 1, 1, u"", 0x20F},        {0, 1, 0, u"", 0x203},   {1, 0, 1, u"ftp", 0x3F},
      {1, 1, 1, u"FTP (Passive)", 0x22F},
  };
  // Each case uses a new port so it opens a fresh listener; the same destination would reuse the
  // earlier listener with its old flags.
  int port = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(port);
    manager->m_bSSLEnabled = c.ssl;
    manager->m_bTwyneEnabled = c.twyne;
    manager->m_bHTTPEnabled = c.http;
    UIPServer* server = nullptr;
    CString line;
    line.Format(u"type=0&host=127.0.0.1&port=%d&bv_client=%s", port++, c.client);
    ASSERT_EQ(0, OpenTunnel(line, &server));
    EXPECT_EQ(c.flags, server->m_properties.getProperty(u"ChannelConnectionFlags", 0u));
  }
}

TEST_F(TunnelOpenTest, ApplicationTunnelsDirectAndByConfiguration) {
  UIPServer* server = nullptr;
  // Direct form (no resource): a name resolved by the host, the null codec by default.
  host.names[u"app.corp.example"] = {u"127.0.0.1", 0};
  // With no resource_id the NULL codec is used; the listener is placed on a 127.x.y.11 address,
  // not on local_host, and type 1 takes a reference.
  ASSERT_EQ(0, OpenTunnel(u"type=1&host=app.corp.example&port=7&local_port=21100&local_host=10.0.0.1", &server));
  EXPECT_EQ(CString(u"127.0.0.1"), server->m_properties.getProperty(u"RemoteHost"));
  EXPECT_EQ(CString(u"NegotiateNULLCompression"), server->m_properties.getProperty(u"CompressionString"));
  EXPECT_EQ(CString(u".11"), server->m_strHost.Right(3));
  EXPECT_EQ(1, server->m_nRefCount);
  EXPECT_TRUE(Reachable(server));
  // Reused with its count.
  UIPServer* again = nullptr;
  // The reuse adds a reference, so the count becomes 2.
  ASSERT_EQ(0, OpenTunnel(u"type=1&host=app.corp.example&remote_host_ip=127.0.0.1&port=7", &again));
  EXPECT_EQ(server, again);
  EXPECT_EQ(2, server->m_nRefCount);
  // A name the host does not know is refused.
  EXPECT_EQ(-1, OpenTunnel(u"type=1&host=unknown.corp.example&port=7", &again));

  // By configuration: entry 0 is FTP for another address, entry 1 names the destination.
  UPropertyList& app = host.app;
  // Entries are numbered 0 to tunnel_count-1, and each key carries its entry index as a suffix.
  app.setProperty(u"tunnel_count", 2);
  app.setProperty(u"protocol0", 21);
  app.setProperty(u"remote_host_ip0", u"127.0.0.2");
  app.setProperty(u"remote_port0", u"21");
  app.setProperty(u"compression0", u"c0");
  app.setProperty(u"protocol1", 6);
  app.setProperty(u"remote_host_ip1", u"127.0.0.1");
  app.setProperty(u"remote_port1", u"1-100");
  app.setProperty(u"compression1", u"c1");
  ASSERT_EQ(0, OpenTunnel(u"type=1&resource_id=r1&host=127.0.0.1&port=50", &server));
  EXPECT_EQ(CString(u"c1"), server->m_properties.getProperty(u"CompressionString"));
  EXPECT_EQ(0x1Fu, server->m_properties.getProperty(u"ChannelConnectionFlags", 0u));
  // Port 200 is outside both entries, so nothing is tunneled and code 2 is returned.
  EXPECT_EQ(2, OpenTunnel(u"type=1&resource_id=r1&host=127.0.0.1&port=200", &server));
  EXPECT_EQ(nullptr, server);
  app.setProperty(u"tunnel_count", 3);
  app.setProperty(u"protocol2", 21);
  app.setProperty(u"remote_host2", u"files.ftp.example");
  app.setProperty(u"remote_port2", u"21");
  app.setProperty(u"compression2", u"c2");
  // A name entry: the address the host resolves is recorded for the name; FTP adds 0x020.
  host.names[u"files.ftp.example"] = {u"127.0.0.1", 0};
  ASSERT_EQ(0, OpenTunnel(u"type=1&resource_id=r1&host=files.ftp.example&port=21", &server));
  EXPECT_EQ(CString(u"c2"), server->m_properties.getProperty(u"CompressionString"));
  EXPECT_EQ(0x3Fu, server->m_properties.getProperty(u"ChannelConnectionFlags", 0u));
  // The resolved address is kept in m_resolvedHosts and also written back as remote_host_ip2 of
  // the configuration read below.
  EXPECT_EQ(CString(u"127.0.0.1"), manager->m_resolvedHosts.getProperty(u"files.ftp.example"));
  UPropertyList read;
  manager->getAppResourceConfiguration(u"r1", read);
  EXPECT_EQ(CString(u"127.0.0.1"), read.getProperty(u"remote_host_ip2"));

  // A default entry (135) admits what nothing else does, with its compression.
  app.setProperty(u"protocol0", 135);
  ASSERT_EQ(0, OpenTunnel(u"type=1&resource_id=r1&host=127.0.0.1&port=300", &server));
  EXPECT_EQ(CString(u"c0"), server->m_properties.getProperty(u"CompressionString"));
}

TEST_F(TunnelOpenTest, ApplicationConfigurationTextIsPercentEncoded) {
  // The expected text keeps the pairs in insertion order and encodes space, '.', '-', '=' and '&'
  // as %XX; for example "-x=1&y" becomes "%2Dx%3D1%26y".
  host.app.setProperty(u"resource_id", u"r 1");
  host.app.setProperty(u"tunnel_count", 1);
  host.app.setProperty(u"remote_host0", u"a.example");
  host.app.setProperty(u"app_param0", u"-x=1&y");
  EXPECT_EQ(CString(u"resource_id=r%201&tunnel_count=1&remote_host0=a%2Eexample&app_param0=%2Dx%3D1%26y"),
            manager->getAppResourceConfigurationText(u"r 1"));
  // An answer of 5 to the configuration question makes the text request throw.
  host.appAnswer = 5;
  EXPECT_THROW(manager->getAppResourceConfigurationText(u"r 1"), UException);
}

TEST_F(TunnelOpenTest, IPv6ApplicationDestinationIsTestedAgainstEachEntry) {
  UPropertyList& app = host.app;
  app.setProperty(u"tunnel_count", 2);
  // Entry 0 covers every port but has another address, so its codec must not be chosen.
  app.setProperty(u"remote_host_ip0", u"fd00::9");
  app.setProperty(u"remote_port0", u"1-65535");
  app.setProperty(u"compression0", u"wrong");
  app.setProperty(u"remote_host_ip1", u"0:0:0:0:0:0:0:1");
  app.setProperty(u"remote_port1", u"7");
  app.setProperty(u"compression1", u"right");
  UIPServer* server = nullptr;
  // The compressed ::1 matches the eight-group form of entry 1 on port 7; port 8 then matches no
  // entry.
  ASSERT_EQ(0, OpenTunnel(u"type=1&resource_id=r6&host=::1&port=7", &server));
  EXPECT_EQ(CString(u"right"), server->m_properties.getProperty(u"CompressionString"));
  EXPECT_EQ(2, OpenTunnel(u"type=1&resource_id=r6&host=::1&port=8", &server));
  EXPECT_EQ(nullptr, server);
}

TEST_F(TunnelOpenTest, NetworkAccessAndPassiveFtpTunnels) {
  TestWindow window;
  UIPServer* vpn = nullptr;
  CString line;
  line.Format(u"type=2&local_port=21200&ntfy_wnd=%d&tcp_reconnect_timeout=60&tcp_reconnect_delay=3&fastpppmode=1"
              u"&tunnel_port_dtls=4433&real_ip=127.0.0.1&dtls_v1_2_supported=1&CheckServerSSLCertificate=0",
              window.handle());
  // ntfy_wnd becomes the manager's notify window, the reconnect values are copied as text, and the
  // workstation name is sent Base64-encoded.
  ASSERT_EQ(0, OpenTunnel(line, &vpn));
  const UPropertyList& p = vpn->m_properties;
  EXPECT_EQ(window.window, manager->m_hNotifyWindow.load());
  EXPECT_EQ(1, p.getProperty(u"EnableReconnect", 0));
  EXPECT_EQ(CString(u"60"), p.getProperty(u"ReconnectTimeout"));
  EXPECT_EQ(CString(u"3"), p.getProperty(u"ReconnectDelay"));
  EXPECT_EQ(1, p.getProperty(u"FastPPPMode", 0));
  EXPECT_EQ(4433, p.getProperty(u"TunnelDTLSPort", 0));
  EXPECT_EQ(EncodeBase64(UGetComputerNameEx(ComputerNamePhysicalDnsHostname)), p.getProperty(u"WorkstationHostname"));
  // Unlike type 0, the network-access tunnel carries no TwyneUUID.
  EXPECT_EQ(nullptr, p.findItem(u"TwyneUUID"));
  // An extra item of the command never reaches the listener's chains (the DTLS channel among them).
  EXPECT_EQ(nullptr, p.findItem(u"CheckServerSSLCertificate"));
  EXPECT_EQ(2, vpn->m_nTunnelType);
  // Type 2 takes a reference on open.
  EXPECT_EQ(1, vpn->m_nRefCount);

  // Passive-FTP data tunnels are never shared.
  UIPServer* a = nullptr;
  UIPServer* b = nullptr;
  ASSERT_EQ(0, OpenTunnel(u"type=3&host=127.0.0.1&port=2121&local_port=21300&TwyneResourceID=ftp1", &a));
  // Two identical type-3 commands give two listeners on different ports, so the requested
  // local_port cannot hold for both.
  ASSERT_EQ(0, OpenTunnel(u"type=3&host=127.0.0.1&port=2121&local_port=21300&TwyneResourceID=ftp1", &b));
  EXPECT_NE(a, b);
  EXPECT_NE(a->m_nPort, b->m_nPort);
  EXPECT_EQ(CString(u".11"), a->m_strHost.Right(3));
  // Type-3 listeners also get a .11 address, and take no reference.
  EXPECT_EQ(0, a->m_nRefCount);

  // IPv6 dynamic tunnels listen on ::1.
  host.tcp = {{u"[0:0:0:0:0:0:0:1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:1-65535", kLZO}};
  // The generation is raised so the next open rereads the rules and picks up the IPv6 TCP rule.
  host.generation = 5;
  UIPServer* six = nullptr;
  ASSERT_EQ(0, OpenTunnel(u"type=0&host=::1&port=7&local_port=21400", &six));
  // The listener address is the eight-group form of ::1.
  EXPECT_EQ(CString(u"0:0:0:0:0:0:0:1"), six->m_strHost);
  EXPECT_EQ(CString(kLZO), six->m_properties.getProperty(u"CompressionString"));
  EXPECT_TRUE(Reachable(six));
}

// An expired mapping whose address still serves a listener stays, unless it is the oldest.
TEST_F(TunnelOpenTest, ShrinkKeepsMappingsOfListeningAddresses) {
  UIPServer* server = nullptr;
  ASSERT_EQ(0, OpenTunnel(u"type=3&host=127.0.0.1&port=2121&local_port=21500&local_host=10.0.0.1", &server));
  UTunnelManager::HostMapper& mapper = manager->m_hostMapper11;
  // The mapper is edited directly, so the manager's lock is held for the rest of the test.
  UAutoSync lock(manager->m_lock.getCriticalSection(), INFINITE);
  const long long now = static_cast<long long>(time(nullptr));
  CString old;
  old.Format(u"%I64d", now - 5000);
  // The mapper maps a name to its address, m_addressMap maps the address back, and m_creationTimes
  // holds the creation time in seconds as text; gone.example is entered in all three below.
  mapper.m_creationTimes.setProperty(u"127.0.0.1", old);
  old.Format(u"%I64d", now - 6000);
  mapper.addItem(u"gone.example", u"127.0.0.99");
  mapper.m_addressMap.addItem(u"127.0.0.99", u"gone.example");
  mapper.m_creationTimes.addItem(u"gone.example", old);
  mapper.shrink(1200);
  EXPECT_EQ(server->m_strHost, mapper.getProperty(u"127.0.0.1"));
  EXPECT_EQ(nullptr, mapper.findItem(u"gone.example"));
  // As the oldest, it goes even with its listener.
  mapper.shrink(1200);
  EXPECT_EQ(nullptr, mapper.findItem(u"127.0.0.1"));
  EXPECT_EQ(0, mapper.m_addressMap.getCount());
}

TEST_F(TunnelOpenTest, ResolvingThroughTheTunnelWidensTheScopesOnce) {
  host.names[u"www.corp.example"] = {u"10.9.8.7", 0};
  host.names[u"v6.corp.example"] = {u"fd00::7", 0};
  host.names[u"v4only.corp.example"] = {u"10.9.8.8", 0};
  host.names[u"bad.corp.example"] = {u"", 11001};
  CString address;
  // The name lies outside the DNS split *.corp.example:443, so code 2 is returned and the address
  // is left empty.
  EXPECT_EQ(2, manager->resolveHost4(u"www.elsewhere.example", address));
  EXPECT_EQ(CString(u""), address);
  // The resolved address is added as a single-host rule on the DNS rule's port 443 to the split
  // and access scopes, with that rule's BZIP2 compression.
  ASSERT_EQ(0, manager->resolveHost4(u"www.corp.example", address));
  EXPECT_EQ(CString(u"10.9.8.7"), address);
  const CString split = manager->m_strLAN4Split;
  EXPECT_NE(-1, split.Find(u"10.9.8.7/255.255.255.255:443"));
  EXPECT_TRUE(manager->m_spLAN4Split.match(u"10.9.8.7:443"));
  EXPECT_TRUE(manager->m_spLAN4Access.match(u"10.9.8.7:443"));
  EXPECT_EQ(CString(u"NegotiateBZIP2Compression"),
            manager->getSettingsResolver().getCompressionSettingsForHost(u"10.9.8.7", 443));
  const CString access = manager->m_strLAN4Access;
  // A second resolve of the same name leaves both scope strings unchanged.
  ASSERT_EQ(0, manager->resolveHost4(u"www.corp.example", address));
  EXPECT_EQ(split, manager->m_strLAN4Split);
  EXPECT_EQ(access, manager->m_strLAN4Access);
  // A failing answer from the host returns 1.
  EXPECT_EQ(1, manager->resolveHost4(u"bad.corp.example", address));

  // IPv6: the host's compressed answer; the rules carry the eight-group form.
  ASSERT_EQ(0, manager->resolveHost6(u"v6.corp.example", address));
  EXPECT_EQ(CString(u"fd00::7"), address);
  EXPECT_TRUE(manager->m_spLAN6Split.match(u"[fd00::7]:443"));
  EXPECT_TRUE(manager->m_spLAN6Access.match(u"[fd00::7]:443"));
  const CString split6 = manager->m_strLAN6Split;
  ASSERT_EQ(0, manager->resolveHost6(u"v6.corp.example", address));
  EXPECT_EQ(split6, manager->m_strLAN6Split);
  EXPECT_EQ(1u, host.families.back());
  // An IPv4 answer to the IPv6 question changes no scope.
  ASSERT_EQ(0, manager->resolveHost6(u"v4only.corp.example", address));
  EXPECT_EQ(split6, manager->m_strLAN6Split);
  EXPECT_EQ(1, manager->resolveHost6(u"bad.corp.example", address));

  // A DNS split entry without ports cannot make an IPv6 rule.
  host.dns = {{u"*.noport.example", kLZO}};
  // The generation is raised so the new DNS rule is read before the resolve.
  host.generation = 9;
  host.names[u"a.noport.example"] = {u"fd00::8", 0};
  EXPECT_THROW(manager->resolveHost6(u"a.noport.example", address), UException);
}

}  // namespace
