// The loopback listener end to end against the testbed gateway (its own process): a local TCP
// client, the listener, a tie and its chain of socket, TLS and tunnel-open request to the
// gateway, which relays to its echo service; the admission answers of the gateway; the pools;
// the VPN listener with its DTLS tie carrying PPP frames; and connections of another account.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/crypted_string.h"
#include "base/recording_log.h"
#include "channel/channel_chain.h"
#include "channel/http_channel.h"
#include "platform/accounts.h"
#include "platform/testing/test_child.h"
#include "platform/testing/test_root.h"
#include "platform/testing/test_sockets.h"  // Winsock started for the program's run
#include "testbed_client.h"
#include "tunnel/ip_server.h"
#include "platform/vpn_device.h"
#include "ras_testbed_util.h"
#include "tunnel/tie_pool.h"
#include "twyne/codec_manager.h"

namespace {

using testbed::json;
using testbed::Testbed;

SOCKET Connect(USHORT port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in6 address;
  const int length = vemto_test::LoopbackAddress(AF_INET, port, &address);
  EXPECT_EQ(0, connect(s, reinterpret_cast<sockaddr*>(&address), length)) << WSAGetLastError();
  DWORD timeout = 30000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  return s;
}

bool SendAll(SOCKET s, const char* data, size_t size) {
  while (size > 0) {
    const int n = send(s, data, static_cast<int>(std::min<size_t>(size, 1 << 20)), 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// What the client meets after sending nothing or a little: "eof", "reset", "timeout" or data.
std::string NextEvent(SOCKET s) {
  char c[64];
  const int n = recv(s, c, sizeof c, 0);
  if (n > 0) return std::string(c, static_cast<size_t>(n));
  if (n == 0) return "eof";
  const int error = WSAGetLastError();
  if (error == WSAECONNRESET || error == WSAECONNABORTED) return "reset";
  if (error == WSAETIMEDOUT) return "timeout";
  return "error " + std::to_string(error);
}

struct Transfer {
  size_t received = 0;
  size_t firstMismatch = SIZE_MAX;  // offset of the first byte that differs from what was sent
  bool sendOk = false;
};

// Sends `total` bytes of a seeded pattern in writes of `chunk`, reads the echo at the same
// time and compares it byte for byte, until all of it came back or the connection ends.
Transfer EchoThrough(SOCKET s, size_t total, size_t chunk) {
  std::vector<char> block(1 << 20);
  std::mt19937 rng(7);
  for (auto& b : block) b = static_cast<char>(rng());
  Transfer t;
  std::thread reader([&] {
    std::vector<char> buffer(1 << 16);
    while (t.received < total) {
      const int n = recv(s, buffer.data(), static_cast<int>(buffer.size()), 0);
      if (n <= 0) break;
      for (int i = 0; i < n && t.firstMismatch == SIZE_MAX; ++i)
        if (buffer[static_cast<size_t>(i)] != block[(t.received + static_cast<size_t>(i)) % block.size()])
          t.firstMismatch = t.received + static_cast<size_t>(i);
      t.received += static_cast<size_t>(n);
    }
  });
  size_t sent = 0;
  t.sendOk = true;
  while (sent < total && t.sendOk) {
    const size_t offset = sent % block.size();
    const size_t n = std::min({chunk, total - sent, block.size() - offset});
    t.sendOk = SendAll(s, block.data() + offset, n);
    sent += n;
  }
  reader.join();
  return t;
}

// The warnings and errors of the log, for a failing test's message.
std::string Problems(URecordingLog& log) {
  std::string out;
  for (const std::string& line : log.snapshot())
    if (line.rfind("1,", 0) == 0 || line.rfind("2,", 0) == 0 || line.find("tunnel") != std::string::npos) out += line;
  return out;
}

size_t TransferBytes() {
  const char* mib = getenv("VEMTO_TUNNEL_E2E_MIB");
  return static_cast<size_t>(mib ? atoi(mib) : 256) << 20;
}

class TunnelTestbed : public ::testing::Test {
 protected:
  void SetUp() override {
    USetDefaultEventHandler(&host);
    UCryptedString::Init();
    UHTTPChannel::resetPreconfigStateForTest(1);
  }
  void TearDown() override {
    UTiePoolManager::setInstance(nullptr);
    UHTTPChannel::resetPreconfigStateForTest(0);
    USetDefaultEventHandler(nullptr);
  }

  void Configure(UIPServer& server, int type, DWORD flags, const std::string& target = "echo") {
    CString session(u"S1D");
    UCryptedString::EncryptString(session);
    UPropertyList& p = server.m_properties;
    p.setProperty(u"TunnelHost", u"127.0.0.1");
    p.setProperty(u"TunnelPort", tb.port("gw"));
    p.setProperty(u"ServerName", u"localhost");
    p.setProperty(u"SessionID", session);
    p.setProperty(u"RemoteHost", u"127.0.0.1");
    p.setProperty(u"RemotePort", tb.port(target));
    p.setProperty(u"TunnelTypeInt", type);
    p.setProperty(u"ChannelConnectionFlags", flags);
    p.setProperty(u"UserAgent", u"tunnel-test");
    server.m_nTunnelType = type;
    server.m_strHost = u"127.0.0.1";
    server.m_nPort = 20000 + static_cast<USHORT>(GetCurrentProcessId() % 20000);
    server.m_bPortAutoIncrement = 1;
    server.setEventHandler(&host);
  }

  vemto_platform::TestRoot root;  // the settings the listener reads
  TestbedHost host{u"127.0.0.1"};
  Testbed tb{json{{"listeners", json::array({json{{"name", "gw"}, {"role", "gateway"}, {"tls", {{"versions", {"1.2", "1.3"}}}}},
                                              json{{"name", "echo"}, {"role", "echo"}},
                                              json{{"name", "source"}, {"role", "source"},
                                                   {"config", {{"bytes", 3 << 20}, {"pattern", "text"}}}},
                                              json{{"name", "dtls"}, {"role", "dtls"}, {"tls", {{"versions", {"1.2"}}}}}})},
                  {"gateway",
                   {{"sessions", json::array({"S1D"})},
                    {"myvpn", {{"mode", "echo"}}},
                    {"twyne", {{"target", "connect"}}}}}}};
};

TEST_F(TunnelTestbed, BytesGoBothWaysWholeInBothSocketModes) {
  const size_t total = TransferBytes();
  URecordingLog log(48);
  for (DWORD flags : {0x40Fu, 0x00Fu}) {
    SCOPED_TRACE(flags);
    UIPServer server;
    Configure(server, 1, flags);
    ASSERT_EQ(0, server.Open());
    SOCKET s = Connect(server.m_nPort);
    const Transfer t = EchoThrough(s, total, 16384);
    closesocket(s);
    EXPECT_TRUE(t.sendOk);
    EXPECT_EQ(total, t.received) << tb.log() << Problems(log) << tb.records().dump();
    EXPECT_EQ(SIZE_MAX, t.firstMismatch);
    // The gateway relayed all of it both ways.
    json done = tb.wait("relay_done", json::object(), testbed::milliseconds(30000));
    EXPECT_NE(std::string::npos, done.dump().find(std::to_string(total))) << done.dump();
    tb.call("clear");
    server.Close();
  }
}

// The gateway side ends first: the local client still receives every byte, then the end.
TEST_F(TunnelTestbed, GatewayEndReachesTheClientAfterAllItsBytes) {
  URecordingLog log(48);
  UIPServer server;
  Configure(server, 1, 0x40F, "source");
  ASSERT_EQ(0, server.Open());
  SOCKET s = Connect(server.m_nPort);
  size_t received = 0;
  char buffer[65536];
  for (int n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) received += static_cast<size_t>(n);
  EXPECT_EQ(static_cast<size_t>(3 << 20), received) << Problems(log);
  EXPECT_TRUE(log.contains("<< Remote peer shutdown"));
  closesocket(s);
  server.Close();
}

// The local client ends its sending first: everything it sent still comes back, then the end.
TEST_F(TunnelTestbed, LocalHalfCloseStillReceivesTheWholeAnswer) {
  URecordingLog log(48);
  const size_t total = 8u << 20;
  for (DWORD flags : {0x40Fu, 0x00Fu}) {
    SCOPED_TRACE(flags);
    UIPServer server;
    Configure(server, 1, flags);
    ASSERT_EQ(0, server.Open());
    SOCKET s = Connect(server.m_nPort);
    size_t received = 0;
    std::thread reader([&] {
      char buffer[65536];
      for (int n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) received += static_cast<size_t>(n);
    });
    const std::string block(65536, 'h');
    bool sendOk = true;
    for (size_t sent = 0; sent < total && sendOk; sent += block.size()) sendOk = SendAll(s, block.data(), block.size());
    EXPECT_EQ(0, shutdown(s, SD_SEND));
    reader.join();
    closesocket(s);
    EXPECT_TRUE(sendOk);
    EXPECT_EQ(total, received) << Problems(log);
    tb.call("clear");
    server.Close();
  }
}

// A connection that ends is followed, before the sweep, by one that reuses the running tie. A
// connection while another is active takes a tie from the pool; once swept back into the pool,
// that tie serves the next such connection.
TEST_F(TunnelTestbed, TiesAreReusedBeforeTheSweepAndPooledAfterIt) {
  URecordingLog log(48);
  UTiePoolManager::setInstance(new UTiePoolManager(&host));
  UIPServer server;
  Configure(server, 1, 0x40F);
  ASSERT_EQ(0, server.Open());
  auto exchange = [&](SOCKET s, size_t size) { return EchoThrough(s, size, 1000).received; };
  auto count = [&](const std::string& text) {
    int n = 0;
    for (const std::string& line : log.snapshot()) n += line.find(text) != std::string::npos;
    return n;
  };
  // The first connection is a verified accept: a tie of the listener's own.
  SOCKET a = Connect(server.m_nPort);
  EXPECT_EQ(5000u, exchange(a, 5000));
  EXPECT_EQ(1, count("create tunnel ourselves"));
  // While it is active, the next one takes a new pooled tie (handed out once).
  SOCKET b = Connect(server.m_nPort);
  EXPECT_EQ(6000u, exchange(b, 6000));
  EXPECT_EQ(1, count("get tunnel from the pool"));
  closesocket(b);
  // The sweep gives it back to its pool.
  ASSERT_TRUE(log.WaitForLine("Tie released", 5000));
  auto pools = UTiePoolManager::getInstance()->getStats();
  ASSERT_EQ(1, pools->pools.getCount());
  EXPECT_EQ(1u, pools->pools.getAt(0)->total.m_value);
  EXPECT_EQ(1u, pools->pools.getAt(0)->available.m_value);
  SOCKET c = Connect(server.m_nPort);
  EXPECT_EQ(7000u, exchange(c, 7000));
  EXPECT_EQ(2, count("get tunnel from the pool"));
  pools = UTiePoolManager::getInstance()->getStats();
  EXPECT_EQ(1u, pools->pools.getAt(0)->total.m_value);  // the same item, handed out again
  bool second = false;
  for (const std::string& line : log.snapshot())
    second |= line.find("Tie provided (Tie, reuse count)") != std::string::npos && line.find(", 2\n") != std::string::npos;
  EXPECT_TRUE(second) << "the pooled tie was not handed out a second time";
  closesocket(c);
  // The first connection ends; before the sweep the next one reuses its running tie.
  closesocket(a);
  for (int i = 0; i < 400 && server.getActiveConnectionNumber() > 0; ++i) Sleep(5);
  SOCKET d = Connect(server.m_nPort);
  EXPECT_EQ(4000u, exchange(d, 4000));
  EXPECT_GE(count("reuse tunnel"), 1);
  EXPECT_EQ(1, count("create tunnel ourselves"));
  closesocket(d);
  server.Close();
}

// The session-protocol variant: the tie's chain carries the connection in the gateway's
// session protocol, which connects to the target on the gateway's side.
TEST_F(TunnelTestbed, TwyneChainCarriesTheConnection) {
  UCodecManager::Init();
  UIPServer server;
  Configure(server, 1, 0x20D);
  server.m_properties.setProperty(u"TwyneTunnelType", 3);
  server.m_properties.setProperty(u"CompressionString", u"NegotiateLZOCompression");
  ASSERT_EQ(0, server.Open());
  SOCKET s = Connect(server.m_nPort);
  const Transfer t = EchoThrough(s, 4 << 20, 16384);
  closesocket(s);
  EXPECT_EQ(static_cast<size_t>(4 << 20), t.received) << tb.log();
  EXPECT_EQ(SIZE_MAX, t.firstMismatch);
  json target = tb.wait("twyne_target");
  EXPECT_EQ(tb.port("echo"), target.value("port", 0)) << target.dump();
  // The first connection was a verified accept: the session's SYN said so.
  json syn = tb.wait("twyne_syn");
  EXPECT_TRUE(syn.value("verified_accept", false)) << syn.dump();
  server.Close();
}

// What the gateway answers to the tunnel-open request decides: the local client is reset before
// any byte, and the listener listens on, or ends and tells its window.
TEST_F(TunnelTestbed, GatewayRefusalsResetTheClientAndDecideWhetherToListenOn) {
  struct Case {
    int status;
    bool listensOn;
  } cases[] = {{403, true}, {503, true}, {504, false}};
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  wc.lpszClassName = u"TunnelTestbedWindow";
  wc.lpfnWndProc = DefWindowProcW;
  ASSERT_NE(0, RegisterClassExW(&wc));
  HWND window = CreateWindowExW(0, wc.lpszClassName, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, window);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    MSG msg;
    while (PeekMessageW(&msg, window, 0x418, 0x418, PM_REMOVE)) {
    }  // the close notifications of the listeners before
    tb.configure("gateway", {{"tunnel", {{"status", c.status}}}});
    UIPServer server;
    Configure(server, 1, 0x40F);
    server.m_properties.setProperty(u"NtfyWndHandle", static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(window)));
    ASSERT_EQ(0, server.Open());
    SOCKET s = Connect(server.m_nPort);
    EXPECT_EQ("reset", NextEvent(s));
    closesocket(s);
    json answer = tb.wait("tunnel_answer");
    EXPECT_EQ(c.status, answer.at("status").get<int>());
    EXPECT_TRUE(tb.records("relay_target").empty());  // no byte went anywhere
    if (c.listensOn) {
      EXPECT_TRUE(server.isListening());
      EXPECT_EQ(0, PeekMessageW(&msg, window, 0x418, 0x418, PM_REMOVE));
    } else {
      // The notification is the thread's last act.
      bool posted = false;
      for (int i = 0; i < 500 && !posted; ++i) {
        posted = PeekMessageW(&msg, window, 0x418, 0x418, PM_REMOVE) != 0;
        if (!posted) Sleep(10);
      }
      ASSERT_TRUE(posted);
      EXPECT_EQ(-1, static_cast<int>(msg.wParam));
      EXPECT_FALSE(server.isListening());
      EXPECT_EQ(-1, server.getThreadResult());
    }
    server.Close();
    tb.call("clear");
  }
  DestroyWindow(window);
  UnregisterClassW(wc.lpszClassName, nullptr);
}

// HDLC: flag, escaped address, control, protocol, payload and FCS-16, flag.
std::string Hdlc(const std::string& payload) {
  std::string body = std::string("\xff\x03\xc0\x21", 4) + payload;
  unsigned fcs = 0xFFFF;
  for (unsigned char b : body) {
    fcs ^= b;
    for (int i = 0; i < 8; ++i) fcs = (fcs & 1) ? (fcs >> 1) ^ 0x8408 : fcs >> 1;
  }
  fcs ^= 0xFFFF;
  body += static_cast<char>(fcs & 0xFF);
  body += static_cast<char>(fcs >> 8);
  std::string out = "\x7e";
  for (unsigned char b : body) {
    if (b == 0x7e || b == 0x7d || b < 0x20) {
      out += '\x7d';
      out += static_cast<char>(b ^ 0x20);
    } else {
      out += static_cast<char>(b);
    }
  }
  return out + "\x7e";
}

std::string ReadExactly(SOCKET s, size_t size) {
  std::string got(size, '\0');
  return vemto_test::ReadAll(s, &got[0], size) ? got : std::string();
}

// Fast framing: a driver that has the capability and a listener asked for it set up the tie's
// chain for fast frames after the accept, and switch the driver.
TEST_F(TunnelTestbed, VpnFastFramesReachTheGatewayWhole) {
  vemto_platform::VpnDeviceReset();
  vemto_platform::VpnDeviceSetPresent(true);
  vemto_platform::VpnDeviceSetCapabilities(0x18);
  {
    UIPServer server;
    Configure(server, BV_TUNNEL_TYPE_VPN, 0x0F);
    server.m_properties.setProperty(u"TunnelDTLSPort", tb.port("dtls"));
    server.m_properties.setProperty(u"dtls_v1_2_supported", u"1");
    server.m_properties.setProperty(u"FastPPPMode", 1);
    ASSERT_EQ(0, server.Open());
    SOCKET s = Connect(server.m_nPort);
    std::string frames;
    for (const std::string& payload : {std::string("\xc0\x21\x01\x01\x00\x04", 6), std::string(1400, 'p')}) {
      frames += '\xb7';
      frames += '\0';
      frames += static_cast<char>(payload.size() >> 8);
      frames += static_cast<char>(payload.size() & 0xff);
      frames += payload;
    }
    ASSERT_TRUE(SendAll(s, frames.data(), frames.size()));
    EXPECT_EQ(frames, ReadExactly(s, frames.size())) << tb.log();
    json frame = tb.wait("ppp_frame");
    EXPECT_EQ("fast", frame.value("framing", "")) << frame.dump();
    bool switched = false;
    for (const auto& call : vemto_platform::VpnDeviceCalls())
      switched |= call.code == 0x97010018u && call.input == std::vector<BYTE>{1, 0, 0, 0};
    EXPECT_TRUE(switched);
    closesocket(s);
    server.Close();
  }
  vemto_platform::VpnDeviceReset();
}

// A DTLS chain that cannot open hands the tunnel to its TLS companion, which carries the frames.
TEST_F(TunnelTestbed, VpnFallsBackToTlsWhenDtlsCannotOpen) {
  URecordingLog log(48);
  USHORT closedPort = 0;
  SOCKET probe = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in6 address;
  int length = vemto_test::LoopbackAddress(AF_INET, 0, &address);
  ASSERT_EQ(0, bind(probe, reinterpret_cast<sockaddr*>(&address), length));
  length = sizeof address;
  ASSERT_EQ(0, getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length));
  closedPort = ntohs(address.sin6_port);
  closesocket(probe);  // nobody answers there: datagrams meet a port-unreachable
  UIPServer server;
  Configure(server, BV_TUNNEL_TYPE_VPN, 0x0F);
  server.m_properties.setProperty(u"TunnelDTLSPort", closedPort);
  server.m_properties.setProperty(u"dtls_v1_2_supported", u"1");
  ASSERT_EQ(0, server.Open());
  SOCKET s = Connect(server.m_nPort);
  const std::string frames = Hdlc("over the companion");
  ASSERT_TRUE(SendAll(s, frames.data(), frames.size()));
  EXPECT_EQ(frames, ReadExactly(s, frames.size())) << tb.log() << Problems(log);
  EXPECT_TRUE(log.contains("try alternative channel"));
  EXPECT_TRUE(tb.records("dtls").empty());
  EXPECT_EQ(1u, tb.records("tls").size());
  closesocket(s);
  server.Close();
}

// The VPN listener with its DTLS tie: PPP frames of the local client reach the gateway's type-2
// handler over DTLS and come back whole; a second connection that starts with a PPP byte
// replaces the first; one of another account is closed at once.
TEST_F(TunnelTestbed, VpnListenerCarriesPppFramesOverDtls) {
  URecordingLog log(48);
  UIPServer server;
  Configure(server, BV_TUNNEL_TYPE_VPN, 0x0F);
  server.m_properties.setProperty(u"TunnelDTLSPort", tb.port("dtls"));
  server.m_properties.setProperty(u"dtls_v1_2_supported", u"1");
  ASSERT_EQ(0, server.Open());
  SOCKET first = Connect(server.m_nPort);
  const std::string frames = Hdlc("one frame") + Hdlc(std::string("\x7e\x7d\x01 escaped", 11));
  ASSERT_TRUE(SendAll(first, frames.data(), frames.size()));
  EXPECT_EQ(frames, ReadExactly(first, frames.size())) << tb.log();
  json frame = tb.wait("ppp_frame");
  EXPECT_EQ("hdlc", frame.value("framing", ""));
  EXPECT_FALSE(tb.records("dtls").empty());

  if (vemto_platform::ThreadAccountUid() == 0) {
    static const char kClient[] =
        "import socket,sys\n"
        "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])))\n"
        "s.settimeout(5)\n"
        "s.sendall(b'\\x7e')\n"
        "try:\n"
        "  d=s.recv(1)\n"
        "  print('eof' if d==b'' else 'data')\n"
        "except ConnectionResetError:\n"
        "  print('reset')\n"
        "except socket.timeout:\n"
        "  print('timeout')\n";
    vemto_platform::TestChild child;
    ASSERT_TRUE(child.Start({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                             "/usr/bin/python3", "-c", kClient, std::to_string(server.m_nPort)}));
    const std::string answer = child.ReadLine();
    child.Wait();
    EXPECT_TRUE(answer == "eof" || answer == "reset") << answer;
    EXPECT_TRUE(log.contains("connection of another account refused (uid), 65534"));
    // The first connection runs on.
    ASSERT_TRUE(SendAll(first, frames.data(), frames.size()));
    EXPECT_EQ(frames, ReadExactly(first, frames.size()));
  }

  // A second connection that is not PPP is denied; one that is replaces the first.
  SOCKET stray = Connect(server.m_nPort);
  send(stray, "GET", 3, 0);
  const std::string strayAnswer = NextEvent(stray);
  EXPECT_TRUE(strayAnswer == "eof" || strayAnswer == "reset") << strayAnswer;
  closesocket(stray);
  SOCKET second = Connect(server.m_nPort);
  ASSERT_TRUE(SendAll(second, frames.data(), frames.size()));
  EXPECT_EQ(frames, ReadExactly(second, frames.size()));
  EXPECT_TRUE(log.contains("force running tunnel to close to accept new connection"));
  closesocket(second);
  closesocket(first);
  server.Close();
}

// SIGTERM while a tunnel moves data and a pooled tie idles: the program closes the listener,
// then the client core empties the pools; every tie thread ends before what it uses goes (the
// sanitizers of the program check it) and the program exits cleanly.
TEST_F(TunnelTestbed, SigtermStopsTiesAndPoolsBeforeTheClientCoreGoes) {
  vemto_platform::TestChild program;
  ASSERT_TRUE(program.Start({VEMTO_TUNNEL_SHUTDOWN_PROGRAM, std::to_string(tb.port("gw")),
                             std::to_string(tb.port("echo"))}));
  const std::string ready = program.ReadLine();
  ASSERT_EQ(0u, ready.rfind("listening ", 0)) << ready;
  const USHORT port = static_cast<USHORT>(std::stoi(ready.substr(10)));
  // A pooled tie that idles: made while the first connection is active, then given back.
  SOCKET a = Connect(port);
  ASSERT_EQ(1000u, EchoThrough(a, 1000, 1000).received);
  SOCKET b = Connect(port);
  ASSERT_EQ(1000u, EchoThrough(b, 1000, 1000).received);
  closesocket(b);
  // The first one moves data until the program goes.
  std::atomic<bool> moving{true};
  std::thread pump([&] {
    std::string block(16384, 'x');
    char back[16384];
    while (SendAll(a, block.data(), block.size()) && recv(a, back, sizeof back, 0) > 0) {
    }
    moving = false;
  });
  Sleep(1500);  // past a sweep: the second tie lies in its pool
  program.Kill(SIGTERM);
  const std::string stopped = program.ReadLine(60000);
  const int status = program.Wait();
  pump.join();
  closesocket(a);
  EXPECT_EQ("stopped 0", stopped);
  EXPECT_EQ(0, status) << "the program failed or its sanitizers found a fault";
  EXPECT_FALSE(moving);
}

}  // namespace
