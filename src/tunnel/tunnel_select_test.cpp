// select over channels with overlapped sockets, on the test clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tunnel/tunnel_test_util.h"

namespace {

SOCKET entry(IUChannel* channel) { return reinterpret_cast<SOCKET>(channel); }

// A channel of an overlapped socket: its socket number and its two completion events.
struct OverlappedChannel {
  explicit OverlappedChannel(SOCKET s) {
    channel.socket = s;
    channel.readEvent = read.getHandle();
    channel.writeEvent = write.getHandle();
  }
  UEvent read{true, false};
  UEvent write{true, false};
  UScriptedChannel channel;
};

struct SelectCall {
  fd_set readSet;
  fd_set writeSet;
  int result = -100;
};

SelectCall call(std::initializer_list<IUChannel*> readers, std::initializer_list<IUChannel*> writers, timeval wait) {
  SelectCall c;
  FD_ZERO(&c.readSet);
  FD_ZERO(&c.writeSet);
  for (IUChannel* r : readers) FD_SET(entry(r), &c.readSet);
  for (IUChannel* w : writers) FD_SET(entry(w), &c.writeSet);
  c.result = UTunnel::selectOverlappedIO(0, &c.readSet, &c.writeSet, nullptr, &wait);
  return c;
}

// Ready channels are reported without waiting: the clock never moves.
TEST(TunnelSelectOverlapped, ReadyChannelsComeBackAtOnce) {
  vemto_platform::ManualClock clock;
  const DWORD start = GetTickCount();
  OverlappedChannel a(101), b(101), c(202);
  a.channel.Read("x");
  b.channel.Read("y");
  c.channel.writeable.push_back(1);
  SelectCall s = call({&a.channel, &b.channel}, {&c.channel}, {3, 0});
  // Two readers on one socket: entered once, counted twice.
  EXPECT_EQ(3, s.result);
  ASSERT_EQ(1u, s.readSet.fd_count);
  EXPECT_EQ(101u, s.readSet.fd_array[0]);
  ASSERT_EQ(1u, s.writeSet.fd_count);
  EXPECT_EQ(202u, s.writeSet.fd_array[0]);
  EXPECT_EQ(start, GetTickCount());
}

// Nothing ready: the wait is the time-out with the microseconds divided by 1024.
TEST(TunnelSelectOverlapped, WaitsTheConvertedTimeOut) {
  struct Case {
    timeval wait;
    DWORD ms;
  };
  for (const Case& k : {Case{{0, 500000}, 488}, Case{{3, 0}, 3000}, Case{{1, 1023}, 1000}}) {
    vemto_platform::ManualClock clock;
    OverlappedChannel a(101), b(202);
    b.channel.writeable = {0, 0};  // before and after the wait
    std::atomic<bool> done{false};
    SelectCall s;
    std::thread t([&] {
      s = call({&a.channel}, {&b.channel}, k.wait);
      done = true;
    });
    ASSERT_TRUE(clock.WaitForTimedWaiters(1));
    if (k.ms > 1) {
      clock.AdvanceMs(k.ms - 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_FALSE(done) << k.ms;
      clock.AdvanceMs(1);
    } else {
      clock.AdvanceMs(k.ms);
    }
    t.join();
    EXPECT_EQ(0, s.result) << k.ms;
    EXPECT_EQ(0u, s.readSet.fd_count);
    EXPECT_EQ(0u, s.writeSet.fd_count);
  }
}

// A receive that completes as the wait times out is found by the second look.
TEST(TunnelSelectOverlapped, CompletionRacingTheTimeOutIsReported) {
  URecordingLog log(2);
  vemto_platform::ManualClock clock;
  OverlappedChannel a(101);
  a.channel.Available(0);  // the first look
  a.channel.Read("late");  // the second
  std::thread t([&] {
    ASSERT_TRUE(clock.WaitForTimedWaiters(1));
    clock.AdvanceMs(488);
  });
  SelectCall s = call({&a.channel}, {}, {0, 500000});
  t.join();
  EXPECT_EQ(1, s.result);
  ASSERT_EQ(1u, s.readSet.fd_count);
  EXPECT_EQ(101u, s.readSet.fd_array[0]);
  EXPECT_TRUE(log.contains("WaitForMultipleObjects() timed out, but pending request is complete"));
}

// An event that fired for a channel that is not ready after all is an error, with empty sets.
TEST(TunnelSelectOverlapped, EventWithoutAReadyChannelIsAnError) {
  URecordingLog log(1);
  OverlappedChannel a(101);
  a.channel.Available(0);
  a.channel.Available(0);
  a.read.set();
  SelectCall s = call({&a.channel}, {}, {3, 0});
  EXPECT_EQ(-1, s.result);
  EXPECT_EQ(0u, s.readSet.fd_count);
  EXPECT_TRUE(log.contains("result should not be 0, since WaitForMultipleObjects() reported events in signalled state 0"));
}

// A wait that fails leaves the caller's sets as they were.
TEST(TunnelSelectOverlapped, FailedWaitLeavesTheSets) {
  UScriptedChannel broken;
  broken.socket = 101;
  broken.readEvent = reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x7ff0));  // no such handle
  SelectCall s = call({&broken}, {}, {3, 0});
  EXPECT_EQ(-1, s.result);
  ASSERT_EQ(1u, s.readSet.fd_count);
  EXPECT_EQ(entry(&broken), s.readSet.fd_array[0]);
}

}  // namespace
