// The simulated virtual adapter device: presence, the two codes it answers, what it records and
// the honest failures of everything else.
#include "platform/vpn_device.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/clock.h"

#include "platform/testing/test_root.h"
#include "platform/windows.h"

namespace {

// The capability query and the fast PPP mode switch each take a 4-byte input; the table below
// checks sizes either side of that.
const DWORD kQueryCapabilities = 0x97010010u, kFastPppMode = 0x97010018u;

class VpnDevice : public ::testing::Test {
 protected:
  // The device is reset on both sides, so device state set by one test never reaches the next.
  void SetUp() override { vemto_platform::VpnDeviceReset(); }
  void TearDown() override { vemto_platform::VpnDeviceReset(); }
  static HANDLE Open(const char16_t* path = u"\\\\.\\bvvpndrv") {
    return CreateFileW(path, 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  }
};

TEST_F(VpnDevice, OpensOnlyWhilePresent) {
  // Before the device is present, opening it fails the way a missing file does.
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open());
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  vemto_platform::VpnDeviceSetPresent(true);
  // The name is matched without regard to case, so the upper-case form opens.
  HANDLE h = Open(u"\\\\.\\BVVPNDRV");
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  EXPECT_EQ(1, vemto_platform::VpnDeviceOpenHandles());
  // Only OPEN_EXISTING is taken. A disposition that would create fails with
  // ERROR_INVALID_PARAMETER, not a missing-file error.
  EXPECT_EQ(INVALID_HANDLE_VALUE,
            CreateFileW(u"\\\\.\\bvvpndrv", 0, 0, nullptr, CREATE_ALWAYS, 0, nullptr));  // a device is not made
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open(u"\\\\.\\othervpn"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_TRUE(CloseHandle(h));
  // Closing the one handle brings the count back to zero.
  EXPECT_EQ(0, vemto_platform::VpnDeviceOpenHandles());
}

TEST_F(VpnDevice, AnswersItsCodesAndRecordsEveryCall) {
  vemto_platform::VpnDeviceSetPresent(true);
  // The capabilities query below echoes this word back.
  vemto_platform::VpnDeviceSetCapabilities(0x38);
  HANDLE h = Open();
  ASSERT_NE(INVALID_HANDLE_VALUE, h);

  struct Case {
    const char* name;
    DWORD code;
    DWORD inSize, outSize;
    DWORD error;
    DWORD returned;
  } cases[] = {
      {"capabilities", kQueryCapabilities, 4, 4, ERROR_SUCCESS, 4},
      {"capabilities, no room", kQueryCapabilities, 4, 2, ERROR_INSUFFICIENT_BUFFER, 0},
      {"capabilities, no input", kQueryCapabilities, 0, 4, ERROR_INVALID_PARAMETER, 0},
      {"fast PPP", kFastPppMode, 4, 0, ERROR_SUCCESS, 0},
      {"fast PPP, short flag", kFastPppMode, 2, 0, ERROR_INVALID_PARAMETER, 0},
      {"add route, short row", 0x97010000u, 55, 0, ERROR_INVALID_PARAMETER, 0},
      {"set interface, long row", 0x9701002Cu, 169, 0, ERROR_INVALID_PARAMETER, 0},
      {"unknown code", 0x12345678u, 4, 4, ERROR_INVALID_FUNCTION, 0},
  };
  // 200 bytes of 0xA5 cover the largest input size in the table (169). Each call passes its first
  // inSize bytes.
  std::vector<BYTE> in(200, 0xA5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 99 is overwritten by every call, so the table's `returned` value is checked on failures too,
    // where it is 0.
    DWORD out = 0, returned = 99;
    // A zero size passes no buffer, which is what the no-input case needs.
    const BOOL ok = DeviceIoControl(h, c.code, c.inSize ? in.data() : nullptr, c.inSize, &out, c.outSize, &returned,
                                    nullptr);
    EXPECT_EQ(c.error == ERROR_SUCCESS, ok != FALSE);
    if (!ok) {
      EXPECT_EQ(c.error, GetLastError());
    }
    EXPECT_EQ(c.returned, returned);
    if (c.code == kQueryCapabilities && ok) {
      EXPECT_EQ(0x38u, out);
    }
  }
  const std::vector<vemto_platform::VpnDeviceCall> calls = vemto_platform::VpnDeviceCalls();
  // There is one record per case, eight in all, including failed calls and the unknown code.
  ASSERT_EQ(sizeof cases / sizeof cases[0], calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(cases[i].code, calls[i].code);
    EXPECT_EQ(cases[i].error, calls[i].error);
    // A record holds exactly the bytes given: 55 for the short route row, none for the no-input
    // case.
    EXPECT_EQ(std::vector<BYTE>(in.begin(), in.begin() + cases[i].inSize), calls[i].input);
  }
  CloseHandle(h);
}

TEST_F(VpnDevice, ArmedFailureAndDeviceGoneFailHonestly) {
  vemto_platform::VpnDeviceSetPresent(true);
  HANDLE h = Open();
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  DWORD flag = 1, returned = 0;
  // Once armed, the next fast PPP call fails with the given error even though its input is valid.
  vemto_platform::VpnDeviceFailCode(kFastPppMode, ERROR_GEN_FAILURE);
  EXPECT_FALSE(DeviceIoControl(h, kFastPppMode, &flag, sizeof flag, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_GEN_FAILURE), GetLastError());
  // Arming with ERROR_SUCCESS lifts the failure.
  vemto_platform::VpnDeviceFailCode(kFastPppMode, ERROR_SUCCESS);
  EXPECT_TRUE(DeviceIoControl(h, kFastPppMode, &flag, sizeof flag, nullptr, 0, &returned, nullptr));

  // Removed and back: the old handle stays dead, a new one works.
  vemto_platform::VpnDeviceSetPresent(false);
  vemto_platform::VpnDeviceSetPresent(true);
  // A handle opened before the removal stays dead even though the device is back.
  EXPECT_FALSE(DeviceIoControl(h, kFastPppMode, &flag, sizeof flag, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED), GetLastError());
  HANDLE again = Open();
  EXPECT_TRUE(DeviceIoControl(again, kFastPppMode, &flag, sizeof flag, nullptr, 0, &returned, nullptr));
  OVERLAPPED overlapped = {};
  // Overlapped calls are refused even on a handle opened with FILE_FLAG_OVERLAPPED.
  EXPECT_FALSE(DeviceIoControl(again, kFastPppMode, &flag, sizeof flag, nullptr, 0, &returned, &overlapped));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
  CloseHandle(h);
  CloseHandle(again);
}

TEST_F(VpnDevice, OtherHandlesTakeNoControlCodes) {
  vemto_platform::TestRoot root{vemto_platform::TestRoot::WithDrive{}};
  HANDLE file = CreateFileW(u"C:\\f.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  DWORD returned = 0;
  // A file handle takes no device codes, and nothing is recorded for it.
  EXPECT_FALSE(DeviceIoControl(file, kQueryCapabilities, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FUNCTION), GetLastError());
  CloseHandle(file);
  // Once closed, the value names nothing, so the error changes to invalid handle.
  EXPECT_FALSE(DeviceIoControl(file, kQueryCapabilities, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_TRUE(vemto_platform::VpnDeviceCalls().empty());
}

// A loopback listener and the dialing ends of the connections made to it.
class Loopback {
 public:
  Loopback() {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.S_un.S_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 8);
    int length = sizeof address_;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address_), &length);
  }
  ~Loopback() {
    for (SOCKET s : sockets_) closesocket(s);
    closesocket(listener_);
    WSACleanup();
  }
  // Connects; the dialing end's address.
  sockaddr_in Dial() {
    // The connect completes against the listener's backlog before Accept runs. The local address
    // returned is what WaitMode names the connection by.
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockets_.push_back(s);
    EXPECT_EQ(0, connect(s, reinterpret_cast<sockaddr*>(&address_), sizeof address_));
    sockaddr_in local{};
    int length = sizeof local;
    getsockname(s, reinterpret_cast<sockaddr*>(&local), &length);
    return local;
  }
  // Accepts the oldest pending connection on the calling thread; a fast PPP mode set afterwards on
  // that thread goes to it.
  void Accept() {
    SOCKET s = accept(listener_, nullptr, nullptr);
    ASSERT_NE(INVALID_SOCKET, s);
    sockets_.push_back(s);
  }

 private:
  SOCKET listener_;
  sockaddr_in address_{};
  std::vector<SOCKET> sockets_;
};

// Waits up to timeoutMs for the mode set on the connection dialed from `dialer`. It returns false
// when none came.
bool WaitMode(const sockaddr_in& dialer, DWORD timeoutMs, DWORD* flag) {
  return vemto_platform::VpnDeviceWaitFastPppMode(reinterpret_cast<const sockaddr*>(&dialer), sizeof dialer, timeoutMs,
                                                  flag);
}

TEST_F(VpnDevice, FastPppModeGoesToTheConnectionJustAccepted) {
  vemto_platform::VpnDeviceSetPresent(true);
  HANDLE h = Open();
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  Loopback loopback;
  auto setMode = [&](DWORD flag) {
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(h, kFastPppMode, &flag, sizeof flag, nullptr, 0, &returned, nullptr));
  };
  DWORD flag = 99;

  // A thread that accepted nothing sets no connection's mode (the control still succeeds).
  const sockaddr_in first = loopback.Dial();
  // This thread accepted nothing, so its mode reaches no connection and `first` has nothing to
  // take.
  std::thread([&] { setMode(1); }).join();
  EXPECT_FALSE(WaitMode(first, 0, &flag));

  // Accepted on another thread, then set there: that connection's mode, taken once.
  std::thread([&] {
    loopback.Accept();
    setMode(1);
  }).join();
  const sockaddr_in second = loopback.Dial();
  loopback.Accept();
  setMode(0);
  // `first` was accepted on the other thread, which then set 1. `second` was accepted here, and 0
  // was set after that.
  ASSERT_TRUE(WaitMode(first, 0, &flag));
  EXPECT_EQ(1u, flag);
  // A mode is taken once, so the repeat wait finds nothing.
  EXPECT_FALSE(WaitMode(first, 0, &flag));
  ASSERT_TRUE(WaitMode(second, 0, &flag));
  EXPECT_EQ(0u, flag);

  // A waiter is woken by the mode of its own connection, not by another's.
  const sockaddr_in third = loopback.Dial();
  const sockaddr_in fourth = loopback.Dial();
  bool got = false;
  DWORD thirdFlag = 99;
  // Waits on the fourth connection; the third's mode is set first and must not wake it.
  std::thread waiter([&] { got = WaitMode(fourth, 10000, &thirdFlag); });
  loopback.Accept();  // the third
  setMode(1);
  loopback.Accept();  // the fourth
  setMode(1);
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(1u, thirdFlag);
  // The third's mode is still waiting to be taken.
  ASSERT_TRUE(WaitMode(third, 0, &flag));

  // With none coming, the wait ends at its time-out on the process clock.
  vemto_platform::ManualClock clock;
  DWORD error = 0;
  std::thread late([&] {
    // The third's mode was taken above, and nothing more is set, so only the time-out can end this
    // wait.
    got = WaitMode(third, 5000, &flag);
    // Read on the waiting thread itself, since the last error is kept per thread.
    error = GetLastError();
  });
  // Advancing only once the thread is waiting keeps the time from passing before its wait begins.
  ASSERT_TRUE(clock.WaitForTimedWaiters(1));
  clock.AdvanceMs(4999);
  // 4999 ms plus 1 ms reaches the 5000 ms time-out.
  clock.AdvanceMs(1);
  late.join();
  EXPECT_FALSE(got);
  EXPECT_EQ(static_cast<DWORD>(ERROR_TIMEOUT), error);
  CloseHandle(h);
}

}  // namespace
