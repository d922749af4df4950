// A dialled link under a burst its peer does not read at first, in a network namespace of the
// test's own: the link's frames wait behind each other whole and in order, and the link itself
// loses none of the packets its TUN device took. The peer is the scripted PPP peer of the engine's
// tests, over the connection.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/ras.h"
#include "platform/ras/ppp_test_peer.h"
#include "platform/ras/ras_dial_test_util.h"
#include "platform/ras/ras_link.h"
#include "platform/testing/test_netns.h"
#include "platform/testing/test_root.h"
#include "platform/testing/test_sockets.h"
#include "platform/vpn_device.h"
#include "platform/windows.h"

namespace {

using ppp_test::Bytes;

const char16_t kEntry[] = u"Burst test";
const char16_t kDevice[] = u"Vemto Networks VPN Adapter";
constexpr int kPackets = 3000;
constexpr size_t kPacketSize = 1400;  // IP bytes of each datagram

// The scripted peer on the listener's one connection. Its thread feeds the peer what the
// connection brings while reading is on.
class PeerOverSocket {
 public:
  PeerOverSocket() : peer_(vemto_platform::ppp::Framing::kHdlc, Policy()) {
    listen_ = vemto_test::Listen(AF_INET, &port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~PeerOverSocket() {
    stop_ = true;
    closesocket(listen_);
    thread_.join();
    if (connection_ != INVALID_SOCKET) closesocket(connection_);
  }
  USHORT port() const { return port_; }
  void SetReading(bool on) { reading_ = on; }

  // Under the peer's lock.
  template <class F>
  auto With(F f) {
    std::lock_guard<std::mutex> guard(lock_);
    return f(peer_);
  }

 private:
  static ppp_test::PeerPolicy Policy() {
    ppp_test::PeerPolicy p;
    p.runIpv6cp = false;
    return p;
  }

  void Run() {
    connection_ = accept(listen_, nullptr, nullptr);
    if (connection_ == INVALID_SOCKET) return;
    DWORD timeout = 50;
    setsockopt(connection_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    peer_.send = [this](const Bytes& b) {
      for (size_t done = 0; done < b.size();) {
        const int n = send(connection_, reinterpret_cast<const char*>(b.data() + done), static_cast<int>(b.size() - done), 0);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
      }
    };
    std::vector<char> buffer(1 << 16);
    while (!stop_) {
      if (!reading_) {
        Sleep(5);
        continue;
      }
      const int n = recv(connection_, buffer.data(), static_cast<int>(buffer.size()), 0);
      if (n == 0) return;
      if (n < 0) continue;  // the time-out: look at the flags again
      std::lock_guard<std::mutex> guard(lock_);
      peer_.Receive(reinterpret_cast<const uint8_t*>(buffer.data()), static_cast<size_t>(n));
    }
  }

  SOCKET listen_ = INVALID_SOCKET;
  SOCKET connection_ = INVALID_SOCKET;
  USHORT port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reading_{true};
  std::mutex lock_;
  ppp_test::ScriptedPeer peer_;
  std::thread thread_;
};

// The count of packets the device `name` dropped on their way out (the calling thread's
// namespace).
unsigned long long TxDropped(const std::string& name) {
  FILE* f = fopen("/proc/thread-self/net/dev", "r");
  if (!f) return 0;
  char line[512];
  unsigned long long dropped = 0;
  const std::string prefix = name + ":";
  while (fgets(line, sizeof line, f)) {
    const char* p = line;
    while (*p == ' ') ++p;
    if (strncmp(p, prefix.c_str(), prefix.size()) != 0) continue;
    unsigned long long v[12] = {};
    if (sscanf(p + prefix.size(), "%llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2],
               &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11]) == 12)
      dropped = v[11];
  }
  fclose(f);
  return dropped;
}

// The datagram's sequence number when the IP packet is one of the burst's, else -1.
long SequenceOf(const Bytes& packet) {
  if (packet.size() != kPacketSize || packet[0] != 0x45 || packet[9] != 17) return -1;
  uint32_t sequence = 0;
  memcpy(&sequence, packet.data() + 28, 4);
  for (size_t i = 32; i < packet.size(); ++i)
    if (packet[i] != static_cast<uint8_t>(i + sequence)) return -2;  // damaged
  return static_cast<long>(sequence);
}

TEST(RasLinkBurst, FramesWaitWholeAndInOrderWhileThePeerDoesNotRead) {
  vemto_platform::TestNetns ns("rasburst");
  if (!ns.skipReason().empty()) GTEST_SKIP() << ns.skipReason();
  if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is missing";
  ASSERT_TRUE(ns.Enter());
  vemto_platform::TestRoot root{vemto_platform::TestRoot::WithDrive{}};
  vemto_platform::VpnDeviceReset();
  vemto_platform::VpnDeviceSetPresent(true);
  const std::u16string phonebook = u"C:\\rasphone.pbk";
  ASSERT_EQ(0u, vemto_platform::WriteRasTestEntry(phonebook, kEntry, kDevice, RASNP_Ip));
  vemto_platform::SetRasSetting(RAS_LINK_PARAMETERS_KEY, u"FastPppWaitMs", 100);
  vemto_platform::SetRasSetting(RAS_LINK_PPP_KEY, u"RestartTimerMs", 300);

  PeerOverSocket peer;
  vemto_platform::RasDialWindow window;
  RASDIALPARAMSW params = vemto_platform::RasTestParams(kEntry, vemto_platform::RasLoopbackNumber(peer.port()));
  HRASCONN handle = nullptr;
  ASSERT_EQ(0u, RasDialW(nullptr, phonebook.c_str(), &params, 0xFFFFFFFFu, window.hwnd(), &handle));
  ASSERT_TRUE(window.PumpUntilState(RASCS_Connected, 20000)) << vemto_platform::RasEventText(window.events());
  ASSERT_EQ(RASCS_Connected, window.events().back().state) << vemto_platform::RasEventText(window.events());
  const std::string tun = vemto_platform::FindRasLink(handle)->snapshot().tunName;
  ASSERT_TRUE(ns.ip("route add 10.9.1.0/24 dev " + tun));

  // The burst while the peer reads nothing: the connection fills, then the link's own buffer,
  // then the device's queue, which drops the rest.
  peer.SetReading(false);
  const unsigned long long droppedBefore = TxDropped(tun);
  SOCKET udp = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(INVALID_SOCKET, udp);
  const int big = 8 << 20;
  setsockopt(udp, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&big), sizeof big);
  sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "10.9.1.9", &to.sin_addr);
  std::vector<char> payload(kPacketSize - 28);
  for (uint32_t sequence = 0; sequence < kPackets; ++sequence) {
    memcpy(payload.data(), &sequence, 4);
    for (size_t i = 4; i < payload.size(); ++i) payload[i] = static_cast<char>(i + 28 + sequence);
    ASSERT_EQ(static_cast<int>(payload.size()),
              sendto(udp, payload.data(), static_cast<int>(payload.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
  }
  closesocket(udp);
  Sleep(200);
  peer.SetReading(true);

  // Every packet the device did not drop comes, in order, whole.
  long last = -1;
  size_t seen = 0, ours = 0;
  for (int quiet = 0; quiet < 40 && ours + (TxDropped(tun) - droppedBefore) < kPackets;) {
    const size_t before = seen;
    peer.With([&](ppp_test::ScriptedPeer& p) {
      for (; seen < p.dataFrames.size(); ++seen) {
        const long sequence = SequenceOf(p.dataFrames[seen].info);
        if (sequence == -1) continue;
        ASSERT_NE(-2, sequence) << "frame " << seen << " came damaged";
        ASSERT_GT(sequence, last) << "frame " << seen << " came out of order";
        last = sequence;
        ++ours;
      }
    });
    quiet = seen == before ? quiet + 1 : 0;
    Sleep(50);
  }
  const unsigned long long dropped = TxDropped(tun) - droppedBefore;
  EXPECT_EQ(static_cast<size_t>(kPackets), ours + dropped) << ours << " came, the device dropped " << dropped;
  peer.With([](ppp_test::ScriptedPeer& p) {
    EXPECT_EQ(0u, p.codec().badFcs);
    EXPECT_EQ(0u, p.codec().junk);
  });

  EXPECT_EQ(0u, RasHangUpW(handle));
  EXPECT_TRUE(vemto_platform::RasWaitReleased(handle, 10000));
  vemto_platform::VpnDeviceReset();
}

}  // namespace
