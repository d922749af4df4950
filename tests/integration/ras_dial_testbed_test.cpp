// Dialing end to end in network namespaces the test makes: RasDialW from a test window dials the
// VPN loopback listener, whose tie reaches the testbed's PPP peer over TLS or DTLS; the link
// negotiates LCP, IPCP and IPv6CP in HDLC-like or fast framing and carries IP packets through its
// TUN device to a host behind the testbed. The test thread lives in the client's namespace (the
// listener, the link and the TUN device with it); the testbed runs in a namespace of its own,
// reached over a veth pair, with the far host behind it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/crypted_string.h"
#include "base/recording_log.h"
#include "channel/http_channel.h"
#include "platform/cng.h"
#include "platform/iphlpapi.h"
#include "platform/ras.h"
#include "platform/ras/ras_dial_test_util.h"
#include "platform/registry.h"
#include "platform/testing/test_child.h"
#include "platform/testing/test_netns.h"
#include "platform/testing/test_root.h"
#include "platform/testing/test_sockets.h"
#include "platform/vpn_device.h"
#include "ras_testbed_util.h"
#include "testbed_client.h"
#include "tunnel/ip_server.h"
#include "tunnel/tie_pool.h"

namespace {

using testbed::json;
using testbed::Testbed;
using vemto_platform::RasDialWindow;
using vemto_platform::RasEventText;
using vemto_platform::TestNetns;

const char16_t kEntry[] = u"Testbed VPN";
const char16_t kDevice[] = u"Vemto Networks VPN Adapter";
const char kGatewayAddress[] = "10.88.0.1";
const char kSession[] = "S1D";

// SHA-256 of a stream, as hex text.
class Sha256 {
 public:
  Sha256() {
    BCryptOpenAlgorithmProvider(&algorithm_, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    BCryptCreateHash(algorithm_, &hash_, nullptr, 0, nullptr, 0, 0);
  }
  ~Sha256() {
    BCryptDestroyHash(hash_);
    BCryptCloseAlgorithmProvider(algorithm_, 0);
  }
  void Update(const void* data, size_t size) {
    BCryptHashData(hash_, static_cast<PUCHAR>(const_cast<void*>(data)), static_cast<ULONG>(size), 0);
  }
  std::string Hex() {
    UCHAR digest[32];
    BCryptFinishHash(hash_, digest, sizeof digest, 0);
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < sizeof digest; ++i) {
      out += kDigits[digest[i] >> 4];
      out += kDigits[digest[i] & 15];
    }
    return out;
  }

 private:
  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

size_t TransferBytes() {
  const char* mib = getenv("VEMTO_RAS_E2E_MIB");
  return static_cast<size_t>(mib ? atoi(mib) : 64) << 20;
}

// The far host's TCP peer: takes `bytes` and prints their count and hash, then sends as many
// bytes of a fixed 1 MiB block and prints their hash.
const char kFarPeer[] =
    "import hashlib,socket,sys\n"
    "n=int(sys.argv[1]);s=socket.socket(socket.AF_INET,socket.SOCK_STREAM)\n"
    "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1);s.bind(('10.99.1.2',5001));s.listen(1)\n"
    "print('ready',flush=True)\n"
    "c,_=s.accept();h=hashlib.sha256();got=0\n"
    "while got<n:\n"
    "  d=c.recv(1<<20)\n"
    "  if not d: break\n"
    "  h.update(d);got+=len(d)\n"
    "print(got,h.hexdigest(),flush=True)\n"
    "b=bytes(range(256))*4096;h=hashlib.sha256();sent=0\n"
    "while sent<n:\n"
    "  k=min(len(b),n-sent);c.sendall(b[:k]);h.update(b[:k]);sent+=k\n"
    "print(h.hexdigest(),flush=True);c.shutdown(socket.SHUT_WR);c.recv(1)\n";

struct Mode {
  const char* name;
  bool fast;
  bool dtls;
  bool ipv6;
};

class RasDialTestbed : public ::testing::TestWithParam<Mode> {
 protected:
  RasDialTestbed() : client("rc"), gateway("rg"), far("rf") {}

  void SetUp() override {
    for (TestNetns* ns : {&client, &gateway, &far})
      if (!ns->skipReason().empty()) GTEST_SKIP() << ns->skipReason();
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is missing";
    ASSERT_TRUE(client.ip("link add vc type veth peer name vg netns " + gateway.name()));
    ASSERT_TRUE(client.ip("addr add 10.88.0.2/24 dev vc"));
    ASSERT_TRUE(client.ip("link set vc up"));
    ASSERT_TRUE(gateway.ip("addr add 10.88.0.1/24 dev vg"));
    ASSERT_TRUE(gateway.ip("link set vg up"));
    ASSERT_TRUE(ConnectFarHost(gateway, far));
    // The test thread, and every thread it starts, lives in the client's namespace.
    ASSERT_TRUE(client.Enter());

    // Present for the whole run: the listener's driver helper keeps the handle it opened once.
    vemto_platform::VpnDeviceSetPresent(true);
    USetDefaultEventHandler(&host);
    UCryptedString::Init();
    UHTTPChannel::resetPreconfigStateForTest(1);
    phonebook = u"C:\\rasphone.pbk";
    vemto_platform::SetRasSetting(RAS_LINK_PPP_KEY, u"RestartTimerMs", 300);
    vemto_platform::SetRasSetting(RAS_LINK_PPP_KEY, u"EchoIntervalMs", 1000);
  }

  void TearDown() override {
    if (server) {
      server->Close();
      delete server;
      server = nullptr;
    }
    UTiePoolManager::setInstance(nullptr);
    UHTTPChannel::resetPreconfigStateForTest(0);
    USetDefaultEventHandler(nullptr);
    client.Leave();
  }

  json Config(const json& ppp = json::object()) {
    json settings = {{"restart", 0.3}, {"dns", {"10.77.0.53", "10.77.0.54"}}, {"ipv6", GetParam().ipv6}};
    settings.update(ppp);
    return json{{"allow", {"10.88.0.0/24", "10.77.0.0/24", "10.99.1.0/24", "fd00:77::/64", "fd00:99::/64"}},
                {"timeouts", {{"idle", 30}}},
                {"listeners", json::array({json{{"name", "gw"}, {"role", "gateway"}, {"host", kGatewayAddress},
                                                {"tls", {{"versions", {"1.2", "1.3"}}}}},
                                           json{{"name", "dtls"}, {"role", "dtls"}, {"host", kGatewayAddress},
                                                {"tls", {{"versions", {"1.2"}}}}}})},
                {"gateway",
                 {{"sessions", json::array({kSession})},
                  {"myvpn", {{"mode", "ppp"}}},
                  {"ppp", settings},
                  {"tunnel",
                   {{"client_ip", "10.77.0.2"}, {"server_ip", "10.77.0.1"}, {"client_ipv6", "fd00:77::2"},
                    {"server_ipv6", "fd00:77::1"}}}}}};
  }

  // The testbed in its namespace and the VPN listener that reaches it.
  void StartGateway(const json& ppp = json::object()) {
    tb.reset(new Testbed(Config(ppp), std::chrono::milliseconds(15000), gateway.name()));
    CString session(u"S1D");
    UCryptedString::EncryptString(session);
    server = new UIPServer;
    UPropertyList& p = server->m_properties;
    p.setProperty(u"TunnelHost", u"10.88.0.1");
    p.setProperty(u"TunnelPort", tb->port("gw"));
    p.setProperty(u"ServerName", u"localhost");
    p.setProperty(u"SessionID", session);
    p.setProperty(u"TunnelTypeInt", BV_TUNNEL_TYPE_VPN);
    p.setProperty(u"ChannelConnectionFlags", 0x0F);
    p.setProperty(u"UserAgent", u"ras-test");
    p.setProperty(u"FastPPPMode", GetParam().fast ? 1 : 0);
    if (GetParam().dtls) {
      p.setProperty(u"TunnelDTLSPort", tb->port("dtls"));
      p.setProperty(u"dtls_v1_2_supported", u"1");
    }
    server->m_nTunnelType = BV_TUNNEL_TYPE_VPN;
    server->m_strHost = u"127.0.0.1";
    server->m_nPort = 20000 + static_cast<USHORT>(GetCurrentProcessId() % 20000);
    server->m_bPortAutoIncrement = 1;
    server->setEventHandler(&host);
    ASSERT_EQ(0, server->Open());
  }

  HRASCONN Dial(RasDialWindow& window) {
    static const BYTE kIpv6[16] = {0xfd, 0, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    EXPECT_EQ(0u, vemto_platform::WriteRasTestEntry(phonebook, kEntry, kDevice,
                                                    GetParam().ipv6 ? RASNP_Ip | RASNP_Ipv6 : RASNP_Ip,
                                                    GetParam().ipv6 ? kIpv6 : nullptr));
    RASDIALPARAMSW params = vemto_platform::RasTestParams(kEntry, vemto_platform::RasLoopbackNumber(server->m_nPort));
    HRASCONN handle = nullptr;
    EXPECT_EQ(0u, RasDialW(nullptr, phonebook.c_str(), &params, 0xFFFFFFFFu, window.hwnd(), &handle));
    return handle;
  }

  std::string TunName() { return RasTunName(client); }

  DWORD if_index(const std::string& name) {
    const std::string out = client.ipOutput("-o link show " + name);
    return static_cast<DWORD>(atoi(out.c_str()));
  }

  bool Ping(const std::string& address, bool six = false) { return PingFrom(client, address, six); }

  // Hangs up; the status answers until the link has let go of everything, then the handle
  // goes: no TUN device, no descriptor of the device or of the link's connection left. (The
  // listener's own end of the connection is the tie's to close, in its own time.)
  void HangUpAndCheckGone(HRASCONN handle, USHORT localPort) {
    RASCONNSTATUSW status;
    memset(&status, 0, sizeof status);
    status.dwSize = sizeof status;
    ASSERT_EQ(0u, RasGetConnectStatusW(handle, &status));
    EXPECT_EQ(0u, RasHangUpW(handle));
    EXPECT_TRUE(vemto_platform::RasWaitReleased(handle, 5000));
    EXPECT_EQ(std::string(), TunName());
    EXPECT_EQ(0, vemto_platform::DescriptorsTo("/dev/net/tun"));
    EXPECT_FALSE(vemto_platform::HoldsTcpPort(localPort));
  }

  // The local port of the link's connection (the one established TCP connection to the
  // listener's port), which the process holds.
  USHORT LinkLocalPort() {
    FILE* f = fopen("/proc/thread-self/net/tcp", "r");
    USHORT found = 0;
    char line[512];
    while (f && fgets(line, sizeof line, f)) {
      unsigned local = 0, remote = 0, state = 0;
      if (sscanf(line, " %*d: %*8x:%4x %*8x:%4x %x", &local, &remote, &state) == 3 && remote == server->m_nPort &&
          state == 1)
        found = static_cast<USHORT>(local);
    }
    if (f) fclose(f);
    EXPECT_TRUE(vemto_platform::HoldsTcpPort(found)) << found;
    return found;
  }

  // The warnings and errors of the product's log, for a failing test's message.
  std::string Problems() {
    std::string out;
    for (const std::string& line : log.snapshot())
      if (line.rfind("1,", 0) == 0 || line.rfind("2,", 0) == 0) out += line;
    return out;
  }

  URecordingLog log{48};
  TestNetns client, gateway, far;
  vemto_platform::TestRoot root{vemto_platform::TestRoot::WithDrive{}};
  TestbedHost host{u"10.88.0.1"};
  std::unique_ptr<Testbed> tb;
  UIPServer* server = nullptr;
  std::u16string phonebook;
};

TEST_P(RasDialTestbed, DialsCarriesTrafficAndHangsUp) {
  StartGateway();
  RasDialWindow window;
  HRASCONN handle = Dial(window);
  ASSERT_NE(nullptr, handle);
  ASSERT_TRUE(window.PumpUntilState(RASCS_Connected, 30000)) << RasEventText(window.events()) << tb->log();
  const USHORT linkPort = LinkLocalPort();
  std::vector<RASCONNSTATE> states;
  for (const auto& e : window.events()) {
    EXPECT_EQ(0u, e.error) << RasEventText(window.events());
    states.push_back(e.state);
  }
  EXPECT_EQ(vemto_platform::RasConnectedStates(), states) << RasEventText(window.events());
  const json ppp = tb->call("status")["ppp"];
  ASSERT_EQ(1u, ppp.size()) << ppp.dump();
  EXPECT_EQ(GetParam().fast ? "fast" : "hdlc", ppp[0].value("framing", "")) << ppp.dump();
  EXPECT_EQ("10.77.0.2", ppp[0].value("client_ip", "")) << ppp.dump();
  EXPECT_EQ(GetParam().dtls, !tb->records("dtls").empty());

  // The projection gives the testbed's addresses, which the TUN device carries.
  RASPPPIPW ip;
  memset(&ip, 0, sizeof ip);
  ip.dwSize = sizeof ip;
  DWORD size = sizeof ip;
  ASSERT_EQ(0u, RasGetProjectionInfoW(handle, RASP_PppIp, &ip, &size));
  EXPECT_EQ(0u, ip.dwError);
  EXPECT_EQ(std::u16string(u"10.77.0.2"), ip.szIpAddress);
  EXPECT_EQ(std::u16string(u"10.77.0.1"), ip.szServerIpAddress);
  const std::string tun = TunName();
  ASSERT_FALSE(tun.empty());
  const std::string addresses = client.ipOutput("-o addr show dev " + tun);
  EXPECT_NE(std::string::npos, addresses.find("inet 10.77.0.2 peer 10.77.0.1/32")) << addresses;
  if (GetParam().ipv6) {
    EXPECT_NE(std::string::npos, addresses.find("inet6 fd00:77::2/64")) << addresses;
    EXPECT_NE(std::string::npos, addresses.find("inet6 fe80::")) << addresses;
  }

  // IP Helper shows the link as a PPP interface described by the device's name.
  ULONG infoSize = 0;
  GetAdaptersInfo(nullptr, &infoSize);
  std::vector<BYTE> info(infoSize);
  ASSERT_EQ(static_cast<ULONG>(NO_ERROR), GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(info.data()), &infoSize));
  bool described = false;
  for (const IP_ADAPTER_INFO* a = reinterpret_cast<IP_ADAPTER_INFO*>(info.data()); a; a = a->Next)
    if (tun == a->AdapterName)
      described = a->Type == MIB_IF_TYPE_PPP && std::string("Vemto Networks VPN Adapter") == a->Description;
  EXPECT_TRUE(described);

  // The link's own DNS values (IPCP's servers, the entry's suffix) and the entry's metric.
  EXPECT_EQ("10.77.0.53,10.77.0.54", vemto_platform::LinkDnsValue(tun, u"NameServer"));
  EXPECT_EQ("corp.example", vemto_platform::LinkDnsValue(tun, u"Domain"));
  MIB_IPINTERFACE_ROW row;
  memset(&row, 0, sizeof row);
  row.Family = AF_INET;
  row.InterfaceIndex = if_index(tun);
  ASSERT_EQ(0u, GetIpInterfaceEntry(&row));
  EXPECT_EQ(7u, row.Metric);

  // The status record with the TCP connection's ends.
  RASCONNSTATUSW status;
  memset(&status, 0, sizeof status);
  status.dwSize = sizeof status;
  ASSERT_EQ(0u, RasGetConnectStatusW(handle, &status));
  EXPECT_EQ(RASCS_Connected, status.rasconnstate);
  EXPECT_EQ(1u, status.remoteEndPoint.dwType);
  EXPECT_EQ(0x0100007Fu, status.remoteEndPoint.ipv4.s_addr);

  // With a route the test adds, a host behind the testbed answers, and TCP carries the same
  // bytes each way.
  ASSERT_TRUE(client.ip("route add 10.99.1.0/24 dev " + tun));
  EXPECT_TRUE(Ping("10.99.1.2")) << tb->log();
  if (GetParam().ipv6) {
    ASSERT_TRUE(client.ip("-6 route add fd00:99::/64 dev " + tun));
    EXPECT_TRUE(Ping("fd00:99::2", true)) << tb->log();
  }
  const size_t total = TransferBytes();
  vemto_platform::TestChild peer;
  ASSERT_TRUE(peer.Start({"/usr/sbin/ip", "netns", "exec", far.name(), "/usr/bin/python3", "-c", kFarPeer,
                          std::to_string(total)}));
  ASSERT_EQ("ready", peer.ReadLine());
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons(5001);
  inet_pton(AF_INET, "10.99.1.2", &to.sin_addr);
  ASSERT_EQ(0, connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to)) << WSAGetLastError();
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i);
  Sha256 up;
  for (size_t sent = 0; sent < total;) {
    const size_t n = std::min(block.size(), total - sent);
    for (size_t done = 0; done < n;) {
      const int k = send(s, block.data() + done, static_cast<int>(n - done), 0);
      ASSERT_GT(k, 0) << WSAGetLastError();
      done += static_cast<size_t>(k);
    }
    up.Update(block.data(), n);
    sent += n;
  }
  EXPECT_EQ(std::to_string(total) + " " + up.Hex(), peer.ReadLine(300000));
  Sha256 down;
  size_t received = 0;
  std::vector<char> buffer(1 << 16);
  while (received < total) {
    const int k = recv(s, buffer.data(), static_cast<int>(buffer.size()), 0);
    if (k <= 0) break;
    down.Update(buffer.data(), static_cast<size_t>(k));
    received += static_cast<size_t>(k);
  }
  EXPECT_EQ(total, received);
  EXPECT_EQ(peer.ReadLine(300000), down.Hex());
  closesocket(s);

  HangUpAndCheckGone(handle, linkPort);
  EXPECT_EQ("", vemto_platform::LinkDnsValue(tun, u"NameServer"));
  window.PumpUntilState(RASCS_Disconnected, 3000);
  ASSERT_FALSE(window.events().empty());
  EXPECT_EQ(RASCS_Disconnected, window.events().back().state);
  EXPECT_EQ(0u, window.events().back().error);
  tb->wait("ppp_tun", {{"open", false}});
}

// A hang-up while IPCP waits for a peer that does not answer it: the status answers, then the
// handle goes within the restart timer's bound, with no TUN device and no descriptor left.
TEST_P(RasDialTestbed, HangUpDuringIpcp) {
  StartGateway({{"script", json::array({json{{"do", "silent"}, {"protocol", "ipcp"}}})}});
  RasDialWindow window;
  HRASCONN handle = Dial(window);
  ASSERT_TRUE(window.PumpUntilState(RASCS_AuthProject, 30000)) << RasEventText(window.events()) << tb->log();
  const USHORT linkPort = LinkLocalPort();
  EXPECT_EQ(RASCS_AuthProject, window.events().back().state) << RasEventText(window.events());
  HangUpAndCheckGone(handle, linkPort);
  for (const auto& e : window.events()) EXPECT_NE(RASCS_Disconnected, e.state);
}

// The peer ends the link: RASCS_Disconnected comes once with the error, the TUN device goes, and
// the handle answers until it is hung up.
TEST_P(RasDialTestbed, PeerTerminateEndsTheLink) {
  StartGateway();
  RasDialWindow window;
  HRASCONN handle = Dial(window);
  ASSERT_TRUE(window.PumpUntilState(RASCS_Connected, 30000)) << RasEventText(window.events()) << tb->log();
  const USHORT linkPort = LinkLocalPort();
  ASSERT_FALSE(TunName().empty()) << RasEventText(window.events()) << Problems();
  tb->call("inject", {{"actions", json::array({json{{"do", "terminate"}}})}});
  ASSERT_TRUE(window.PumpUntilState(RASCS_Disconnected, 10000)) << RasEventText(window.events());
  EXPECT_EQ(static_cast<DWORD>(ERROR_PPP_REMOTE_TERMINATED), window.events().back().error);
  EXPECT_EQ(std::string(), TunName());
  RASCONNSTATUSW status;
  memset(&status, 0, sizeof status);
  status.dwSize = sizeof status;
  ASSERT_EQ(0u, RasGetConnectStatusW(handle, &status));
  EXPECT_EQ(RASCS_Disconnected, status.rasconnstate);
  HangUpAndCheckGone(handle, linkPort);
  int disconnected = 0;
  for (const auto& e : window.events()) disconnected += e.state == RASCS_Disconnected;
  EXPECT_EQ(1, disconnected);
}

INSTANTIATE_TEST_SUITE_P(Framings, RasDialTestbed,
                         ::testing::Values(Mode{"HdlcOverTlsIpv6", false, false, true},
                                           Mode{"FastOverTls", true, false, false},
                                           Mode{"HdlcOverDtls", false, true, false},
                                           Mode{"FastOverDtlsIpv6", true, true, true}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

}  // namespace
