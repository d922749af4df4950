// Dialing against local listeners of the test's own: the dial's arguments, a refused
// connection, a busy device, a hang-up while LCP waits for a peer that never answers, the
// listener's fast-PPP control choosing the framing, the status and projection records, and the
// error texts. The link against a PPP peer is tested end to end (tests/integration).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "platform/paths.h"
#include "platform/ras.h"
#include "platform/ras/ras_dial_test_util.h"
#include "platform/syscall_faults.h"
#include "platform/registry.h"
#include "platform/testing/test_netns.h"
#include "platform/testing/test_root.h"
#include "platform/testing/test_sockets.h"
#include "platform/vpn_device.h"
#include "platform/windows.h"

namespace {

using vemto_platform::RasDialWindow;
using vemto_platform::RasEventText;
using vemto_platform::RasLoopbackNumber;
using vemto_platform::RasTestParams;

const char16_t kEntry[] = u"Dial test";
const char16_t kDevice[] = u"Vemto Networks VPN Adapter";

// A listener that accepts through the layer, optionally tells the driver the framing of the
// connection it accepted (as the loopback listener does), keeps the connection and records the
// first bytes the link sends; it never answers.
class SilentListener {
 public:
  explicit SilentListener(int fastPppControl = -1) : control_(fastPppControl) {
    listen_ = vemto_test::Listen(AF_INET, &port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~SilentListener() {
    stop_ = true;
    closesocket(listen_);
    thread_.join();
    for (SOCKET s : accepted_) closesocket(s);
  }
  USHORT port() const { return port_; }
  // The first bytes of the first connection, once some came (waits up to 5 s).
  std::string FirstBytes() {
    for (int i = 0; i < 500 && first_.load() == 0; ++i) Sleep(10);
    std::lock_guard<std::mutex> guard(lock_);
    return bytes_;
  }

 private:
  void Run() {
    while (!stop_) {
      SOCKET s = accept(listen_, nullptr, nullptr);
      if (s == INVALID_SOCKET) return;
      accepted_.push_back(s);
      if (control_ >= 0) {
        HANDLE device = CreateFileW(u"\\\\.\\bvvpndrv", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        DWORD flag = static_cast<DWORD>(control_), returned = 0;
        DeviceIoControl(device, 0x97010018u, &flag, sizeof flag, nullptr, 0, &returned, nullptr);
        CloseHandle(device);
      }
      if (accepted_.size() == 1) {
        DWORD timeout = 5000;
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
        char buffer[64];
        const int n = recv(s, buffer, sizeof buffer, 0);
        std::lock_guard<std::mutex> guard(lock_);
        if (n > 0) bytes_.assign(buffer, static_cast<size_t>(n));
        first_ = 1;
      }
    }
  }

  const int control_;
  SOCKET listen_ = INVALID_SOCKET;
  USHORT port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<SOCKET> accepted_;
  std::mutex lock_;
  std::string bytes_;
  std::atomic<int> first_{0};
  std::thread thread_;
};

class RasDial : public ::testing::Test {
 protected:
  void SetUp() override {
    // The link's timers are shortened through machine values (HKLM), which only root writes.
    if (geteuid() != 0) GTEST_SKIP() << "shortens the link's timers under HKLM, which only root may write";
    vemto_platform::VpnDeviceReset();
    vemto_platform::VpnDeviceSetPresent(true);
    phonebook = u"C:\\rasphone.pbk";
    ASSERT_EQ(0u, vemto_platform::WriteRasTestEntry(phonebook, kEntry, kDevice, RASNP_Ip));
    // Short PPP timers, so that a hang-up of a link whose peer is silent ends soon.
    vemto_platform::SetRasSetting(RAS_LINK_PPP_KEY, u"RestartTimerMs", 100);
    vemto_platform::SetRasSetting(RAS_LINK_PARAMETERS_KEY, u"FastPppWaitMs", 300);
  }
  void TearDown() override { vemto_platform::VpnDeviceReset(); }

  HRASCONN Dial(RasDialWindow& window, USHORT port) {
    RASDIALPARAMSW params = RasTestParams(kEntry, RasLoopbackNumber(port));
    HRASCONN handle = nullptr;
    EXPECT_EQ(0u, RasDialW(nullptr, phonebook.c_str(), &params, 0xFFFFFFFFu, window.hwnd(), &handle));
    return handle;
  }

  vemto_platform::TestRoot root{vemto_platform::TestRoot::WithDrive{}};
  std::u16string phonebook;
};

TEST_F(RasDial, RefusesWhatItCannotDialAtOnce) {
  RasDialWindow window;
  RASDIALPARAMSW good = RasTestParams(kEntry, u"16777343:40109");
  RASDIALPARAMSW badSize = good;
  badSize.dwSize = 2094;
  RASDIALPARAMSW noEntry = RasTestParams(u"No such entry", u"16777343:40109");
  RASDIALPARAMSW emptyName = RasTestParams(u"", u"16777343:40109");
  int extensions = 0;
  struct Case {
    const char* what;
    LPRASDIALEXTENSIONS extensions;
    RASDIALPARAMSW* params;
    DWORD notifierType;
    HWND window;
    bool handleOut;
    DWORD expected;
  } cases[] = {
      {"null parameters", nullptr, nullptr, 0xFFFFFFFFu, window.hwnd(), true, ERROR_INVALID_PARAMETER},
      {"no handle out", nullptr, &good, 0xFFFFFFFFu, window.hwnd(), false, ERROR_INVALID_PARAMETER},
      {"dial extensions", reinterpret_cast<LPRASDIALEXTENSIONS>(&extensions), &good, 0xFFFFFFFFu, window.hwnd(), true,
       ERROR_INVALID_PARAMETER},
      {"function notifier", nullptr, &good, 0, window.hwnd(), true, ERROR_INVALID_PARAMETER},
      {"function notifier 2", nullptr, &good, 2, window.hwnd(), true, ERROR_INVALID_PARAMETER},
      {"no window", nullptr, &good, 0xFFFFFFFFu, nullptr, true, ERROR_INVALID_PARAMETER},
      {"size", nullptr, &badSize, 0xFFFFFFFFu, window.hwnd(), true, ERROR_INVALID_SIZE},
      {"missing entry", nullptr, &noEntry, 0xFFFFFFFFu, window.hwnd(), true, ERROR_CANNOT_FIND_PHONEBOOK_ENTRY},
      {"empty entry name", nullptr, &emptyName, 0xFFFFFFFFu, window.hwnd(), true, ERROR_CANNOT_FIND_PHONEBOOK_ENTRY},
  };
  for (const Case& c : cases) {
    HRASCONN handle = nullptr;
    EXPECT_EQ(c.expected, RasDialW(c.extensions, phonebook.c_str(), c.params, c.notifierType, c.window,
                                   c.handleOut ? &handle : nullptr))
        << c.what;
    EXPECT_EQ(nullptr, handle) << c.what;
  }
  DWORD size = 0, count = 0;
  EXPECT_EQ(0u, RasEnumConnectionsW(nullptr, &size, &count));
  EXPECT_EQ(0u, count);
}

// A closed port fails at RASCS_ConnectDevice; the handle stays listed with the failure until
// it is hung up, and the dial leaves no descriptor behind.
TEST_F(RasDial, ClosedPortFailsAtConnectDeviceAndStillHangsUp) {
  USHORT port = 0;
  SOCKET probe = vemto_test::Listen(AF_INET, &port);
  closesocket(probe);  // nobody listens there now
  RasDialWindow window;
  const int before = vemto_platform::OpenDescriptors();
  HRASCONN handle = Dial(window, port);
  ASSERT_NE(nullptr, handle);
  ASSERT_TRUE(window.PumpUntilState(RASCS_Connected, 10000)) << RasEventText(window.events());
  EXPECT_EQ("OpenPort PortOpened ConnectDevice ConnectDevice/800", RasEventText(window.events()));

  RASCONNSTATUSW status;
  memset(&status, 0, sizeof status);
  status.dwSize = sizeof status;
  ASSERT_EQ(0u, RasGetConnectStatusW(handle, &status));
  EXPECT_EQ(RASCS_ConnectDevice, status.rasconnstate);
  EXPECT_EQ(static_cast<DWORD>(ERROR_AUTOMATIC_VPN_FAILED), status.dwError);
  EXPECT_EQ(std::u16string(kDevice), status.szDeviceName);
  RASCONNW connections[2];
  connections[0].dwSize = sizeof(RASCONNW);
  DWORD size = sizeof connections, count = 0;
  ASSERT_EQ(0u, RasEnumConnectionsW(connections, &size, &count));
  ASSERT_EQ(1u, count);
  EXPECT_EQ(handle, connections[0].hrasconn);
  EXPECT_EQ(std::u16string(kEntry), connections[0].szEntryName);

  EXPECT_EQ(0u, RasHangUpW(handle));
  EXPECT_TRUE(vemto_platform::RasWaitReleased(handle, 5000));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), RasHangUpW(handle));
  EXPECT_EQ(before, vemto_platform::OpenDescriptors());
  EXPECT_EQ("OpenPort PortOpened ConnectDevice ConnectDevice/800", RasEventText(window.events()));
}

// A connect the system refuses (through the system-call seam) fails the same way, with nothing
// left open.
TEST_F(RasDial, ConnectFailuresFromTheSystem) {
  SilentListener peer;
  RasDialWindow window;
  const int before = vemto_platform::OpenDescriptors();
  for (int err : {ECONNREFUSED, ENETUNREACH, EACCES}) {
    vemto_platform::SysCallFaults faults;
    faults.FailNth(vemto_platform::SysCall::kConnect, 1, err);
    RasDialWindow one;
    HRASCONN handle = Dial(one, peer.port());
    ASSERT_TRUE(one.PumpUntilState(RASCS_Connected, 10000)) << RasEventText(one.events());
    EXPECT_EQ("OpenPort PortOpened ConnectDevice ConnectDevice/800", RasEventText(one.events())) << err;
    RasHangUpW(handle);
    EXPECT_TRUE(vemto_platform::RasWaitReleased(handle, 3000));
  }
  EXPECT_EQ(before, vemto_platform::OpenDescriptors());
}

// A listener that never answers the connection attempt (an address on a link whose far end is
// silent, in a namespace of the test's own): the time-out setting ends the dial with 678.
TEST_F(RasDial, ConnectTimeOutFailsWithNoAnswer) {
  vemto_platform::TestNetns ns("rasdial");
  if (!ns.skipReason().empty()) GTEST_SKIP() << ns.skipReason();
  ASSERT_TRUE(ns.AddQuietLink("rt0", "rt1"));
  ASSERT_TRUE(ns.ip("addr add 10.255.3.2/24 dev rt0"));
  ASSERT_TRUE(ns.Enter());
  vemto_platform::SetRasSetting(RAS_LINK_PARAMETERS_KEY, u"ConnectTimeoutMs", 300);
  RasDialWindow window;
  const int before = vemto_platform::OpenDescriptors();
  RASDIALPARAMSW params = RasTestParams(kEntry, u"17039114:40109");  // 10.255.3.1, on the silent link
  HRASCONN handle = nullptr;
  ASSERT_EQ(0u, RasDialW(nullptr, phonebook.c_str(), &params, 0xFFFFFFFFu, window.hwnd(), &handle));
  ASSERT_TRUE(window.PumpUntilState(RASCS_Connected, 10000)) << RasEventText(window.events());
  EXPECT_EQ("OpenPort PortOpened ConnectDevice ConnectDevice/678", RasEventText(window.events()));
  RasHangUpW(handle);
  EXPECT_TRUE(vemto_platform::RasWaitReleased(handle, 3000));
  EXPECT_EQ(before, vemto_platform::OpenDescriptors());
  ns.Leave();
}

// While a link holds the device a second dial of it fails at RASCS_OpenPort with 633; a
// hang-up while LCP waits for a silent peer answers status queries, then ERROR_INVALID_HANDLE,
// within the restart timer's bound, and leaves no descriptor.
TEST_F(RasDial, BusyDeviceAndHangUpDuringLcp) {
  SilentListener peer;
  RasDialWindow first;
  RasDialWindow second;
  const int before = vemto_platform::OpenDescriptors();
  HRASCONN one = Dial(first, peer.port());
  ASSERT_TRUE(first.PumpUntilState(RASCS_Authenticate, 10000)) << RasEventText(first.events());
  EXPECT_EQ("OpenPort PortOpened ConnectDevice DeviceConnected AllDevicesConnected Authenticate",
            RasEventText(first.events()));

  HRASCONN two = Dial(second, peer.port());
  ASSERT_TRUE(second.PumpUntilState(RASCS_Connected, 10000)) << RasEventText(second.events());
  EXPECT_EQ("OpenPort OpenPort/633", RasEventText(second.events()));
  EXPECT_EQ(0u, RasHangUpW(two));
  EXPECT_TRUE(vemto_platform::RasWaitReleased(two, 5000));

  // The status of the link in LCP: its state and the connection's two ends.
  RASCONNSTATUSW status;
  memset(&status, 0, sizeof status);
  status.dwSize = sizeof status;
  ASSERT_EQ(0u, RasGetConnectStatusW(one, &status));
  EXPECT_EQ(RASCS_Authenticate, status.rasconnstate);
  EXPECT_EQ(0u, status.dwError);
  EXPECT_EQ(1u, status.localEndPoint.dwType);
  EXPECT_EQ(1u, status.remoteEndPoint.dwType);
  EXPECT_EQ(0x0100007Fu, status.remoteEndPoint.ipv4.s_addr);

  const ULONGLONG start = GetTickCount64();
  EXPECT_EQ(0u, RasHangUpW(one));
  EXPECT_LT(GetTickCount64() - start, 100u);  // returns at once
  memset(&status, 0, sizeof status);
  status.dwSize = sizeof status;
  EXPECT_EQ(0u, RasGetConnectStatusW(one, &status));  // still answers while it closes
  EXPECT_TRUE(vemto_platform::RasWaitReleased(one, 3000));
  first.PumpUntil([](const std::vector<vemto_platform::RasEvent>&) { return false; }, 50);
  // A link that never came up posts no RASCS_Disconnected.
  EXPECT_EQ("OpenPort PortOpened ConnectDevice DeviceConnected AllDevicesConnected Authenticate",
            RasEventText(first.events()));
  // The listener keeps its end of the connection; the link's end is closed.
  EXPECT_EQ(before + 1, vemto_platform::OpenDescriptors());
}

// The listener's fast-PPP control for the accepted connection chooses the framing the link
// starts LCP in; without one (or with 0) it frames HDLC-like.
TEST_F(RasDial, ListenersFastPppControlChoosesTheFraming) {
  struct Case {
    int control;
    char first;
  } cases[] = {{1, '\xb7'}, {0, '\x7e'}, {-1, '\x7e'}};
  for (const Case& c : cases) {
    SilentListener peer(c.control);
    RasDialWindow window;
    HRASCONN handle = Dial(window, peer.port());
    const std::string bytes = peer.FirstBytes();
    ASSERT_FALSE(bytes.empty()) << c.control;
    EXPECT_EQ(c.first, bytes[0]) << c.control;
    if (c.first == '\xb7') {
      EXPECT_EQ('\0', bytes[1]);
    }
    RasHangUpW(handle);
    EXPECT_TRUE(vemto_platform::RasWaitReleased(handle, 3000));
  }
}

// The older status record is filled up to its size and not beyond; the projection answers
// only for IPv4 and only once it has ended.
TEST_F(RasDial, StatusSizesAndProjectionProtocol) {
  SilentListener peer;
  RasDialWindow window;
  HRASCONN handle = Dial(window, peer.port());
  ASSERT_TRUE(window.PumpUntilState(RASCS_Authenticate, 10000)) << RasEventText(window.events());

  BYTE buffer[sizeof(RASCONNSTATUSW)];
  memset(buffer, 0xEE, sizeof buffer);
  auto* status = reinterpret_cast<RASCONNSTATUSW*>(buffer);
  status->dwSize = RASCONNSTATUSW_V400_SIZE;
  ASSERT_EQ(0u, RasGetConnectStatusW(handle, status));
  EXPECT_EQ(RASCS_Authenticate, status->rasconnstate);
  EXPECT_EQ(std::u16string(kDevice), status->szDeviceName);
  for (size_t i = RASCONNSTATUSW_V400_SIZE; i < sizeof buffer; ++i) ASSERT_EQ(0xEE, buffer[i]) << i;
  status->dwSize = 500;
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_SIZE), RasGetConnectStatusW(handle, status));

  RASPPPIPW ip;
  memset(&ip, 0, sizeof ip);
  ip.dwSize = sizeof ip;
  DWORD size = sizeof ip;
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), RasGetProjectionInfoW(handle, RASP_PppIpv6, &ip, &size));
  size = sizeof ip - 1;
  EXPECT_EQ(static_cast<DWORD>(ERROR_BUFFER_TOO_SMALL), RasGetProjectionInfoW(handle, RASP_PppIp, &ip, &size));
  EXPECT_EQ(sizeof(RASPPPIPW), size);
  ip.dwSize = 40;
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_SIZE), RasGetProjectionInfoW(handle, RASP_PppIp, &ip, &size));
  ip.dwSize = sizeof ip;
  EXPECT_EQ(static_cast<DWORD>(ERROR_PROJECTION_NOT_COMPLETE), RasGetProjectionInfoW(handle, RASP_PppIp, &ip, &size));

  RasHangUpW(handle);
  ASSERT_TRUE(vemto_platform::RasWaitReleased(handle, 3000));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), RasGetProjectionInfoW(handle, RASP_PppIp, &ip, &size));
  status->dwSize = sizeof(RASCONNSTATUSW);
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), RasGetConnectStatusW(handle, status));
}

TEST(RasErrorString, TextsOfTheLayersErrors) {
  for (UINT code : {603u, 623u, 628u, 633u, 678u, 718u, 719u, 720u, 721u, 723u, 732u, 737u, 800u, 918u}) {
    WCHAR text[512];
    ASSERT_EQ(0u, RasGetErrorStringW(code, text, 512)) << code;
    EXPECT_GT(std::u16string(text).size(), 10u) << code;
  }
  WCHAR text[512];
  std::u16string port;
  ASSERT_EQ(0u, RasGetErrorStringW(633, text, 512));
  port = text;
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), RasGetErrorStringW(633, text, static_cast<DWORD>(port.size())));
  EXPECT_EQ(0u, RasGetErrorStringW(633, text, static_cast<DWORD>(port.size() + 1)));
  for (UINT code : {0u, 12345u, 999u}) EXPECT_NE(0u, RasGetErrorStringW(code, text, 512)) << code;
  EXPECT_NE(0u, RasGetErrorStringW(633, nullptr, 512));
}

}  // namespace
