// IP Helper's change notifications against the kernel, in a network namespace each test makes:
// addresses and links added and removed with `ip`, seen by the callbacks and overlapped records.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/clock.h"
#include "platform/testing/test_syscall_faults.h"
#include "platform/testing/test_netns.h"
#include "platform/windows.h"

namespace {

using Seen = std::tuple<int, DWORD, MIB_NOTIFICATION_TYPE>;  // family, interface, type

// What a registration's callback saw, in order.
struct Recorder {
  // The lock guards every field below: the callback writes them on the registration's thread while
  // the test reads them on its own.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Seen> seen;
  int initial = 0;
  HANDLE cancelOwnHandle = nullptr;  // set: the callback cancels its own registration
  // Starts at a value other than NO_ERROR, so a test can tell whether the cancel ran.
  DWORD cancelResult = 1;

  // Records each notification except the initial one as (Family, InterfaceIndex, type); it may
  // cancel its own registration while holding the lock, because that cancel does not wait for this
  // thread.
  static void Callback(PVOID context, PMIB_IPINTERFACE_ROW row, MIB_NOTIFICATION_TYPE type) {
    auto* r = static_cast<Recorder*>(context);
    std::lock_guard<std::mutex> guard(r->lock);
    if (type == MibInitialNotification) {
      EXPECT_EQ(nullptr, row);
      ++r->initial;
    } else {
      r->seen.emplace_back(row->Family, row->InterfaceIndex, type);
    }
    // The handle is cleared after one use, so the cancel is attempted only once.
    if (r->cancelOwnHandle) {
      r->cancelResult = CancelMibChangeNotify2(r->cancelOwnHandle);
      r->cancelOwnHandle = nullptr;
    }
    // Wakes any WaitFor so it checks the list again.
    r->changed.notify_all();
  }
  // Waits (real time) until the change was seen.
  bool WaitFor(const Seen& wanted) {
    std::unique_lock<std::mutex> guard(lock);
    // The predicate scans the whole list on each wake, so order does not matter and a change seen
    // before the wait began also counts; the result is false after ten seconds.
    return changed.wait_for(guard, std::chrono::seconds(10), [&] {
      for (const auto& s : seen)
        if (s == wanted) return true;
      return false;
    });
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(lock);
    return seen.size();
  }
  // True when any notification of that family was recorded.
  bool Saw(int family) {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& s : seen)
      if (std::get<0>(s) == family) return true;
    return false;
  }
};

// A namespace with d0, a link that is up and makes no IPv6 addresses of its own (one end of a
// veth pair: dummy links need a module a container may not have).
class IpChangeNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a usable namespace the test is skipped, not failed.
    if (!ns.skipReason().empty()) GTEST_SKIP() << ns.skipReason();
    ASSERT_TRUE(ns.AddQuietLink("d0", "p0"));
    ASSERT_TRUE(ns.Enter());
  }
  // Takes the leading number of one-line link output, for example "7: d0@p0: ..." gives 7; empty
  // output gives 0.
  DWORD Index(const std::string& link) {
    std::string out = ns.ipOutput("-o link show " + link);
    return out.empty() ? 0 : static_cast<DWORD>(std::stoul(out.substr(0, out.find(':'))));
  }

  vemto_platform::TestNetns ns{"ntfy"};
};

}  // namespace

// Every call here fails before subscribing, so no namespace is needed.
TEST(IpChange, RefusesBadArguments) {
  HANDLE h = nullptr;
  Recorder r;
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), NotifyIpInterfaceChange(10, Recorder::Callback, &r, FALSE, &h));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), NotifyIpInterfaceChange(AF_INET, nullptr, &r, FALSE, &h));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), NotifyIpInterfaceChange(AF_INET, Recorder::Callback, &r, FALSE, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), CancelMibChangeNotify2(nullptr));
  // A value that no registration handed out is an unknown handle, not a bad parameter.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), CancelMibChangeNotify2(reinterpret_cast<HANDLE>(0x1234)));
  OVERLAPPED ov = {};
  // The overlapped form needs a place for its handle.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), NotifyAddrChange(nullptr, &ov));
  // The blocking form takes no handle.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), NotifyAddrChange(&h, nullptr));
  EXPECT_FALSE(CancelIPChangeNotify(&ov));  // nothing pending for it
}

TEST_F(IpChangeNetns, InterfaceChangesReachTheCallbackUntilCancelled) {
  Recorder r;
  HANDLE h = nullptr;
  // Initial notification is asked for, so exactly one MibInitialNotification is expected below.
  ASSERT_EQ(static_cast<DWORD>(NO_ERROR), NotifyIpInterfaceChange(AF_UNSPEC, Recorder::Callback, &r, TRUE, &h));
  const DWORD d0 = Index("d0");
  // An address change is a parameter change of d0's IPv4 interface.
  ASSERT_TRUE(ns.ip("addr add 10.88.0.1/24 dev d0"));
  EXPECT_TRUE(r.WaitFor(Seen(AF_INET, d0, MibParameterNotification)));
  ASSERT_TRUE(ns.ip("link add d1 type veth peer name p1"));
  const DWORD d1 = Index("d1");
  // A new link is added for both families, since the registration watches AF_UNSPEC.
  EXPECT_TRUE(r.WaitFor(Seen(AF_INET, d1, MibAddInstance)));
  EXPECT_TRUE(r.WaitFor(Seen(AF_INET6, d1, MibAddInstance)));
  ASSERT_TRUE(ns.ip("link del d1"));
  EXPECT_TRUE(r.WaitFor(Seen(AF_INET, d1, MibDeleteInstance)));
  {
    std::lock_guard<std::mutex> guard(r.lock);
    EXPECT_EQ(1, r.initial);
  }

  // Once the cancel returns, the registration's thread has been joined, so the counts below cannot
  // race with a callback.
  ASSERT_EQ(static_cast<DWORD>(NO_ERROR), CancelMibChangeNotify2(h));
  size_t before = r.Count();
  ASSERT_TRUE(ns.ip("addr add 10.88.0.2/24 dev d0"));
  ASSERT_TRUE(ns.ip("link add d2 type veth peer name p2"));
  EXPECT_EQ(before, r.Count());  // the registration's thread has ended: nothing can call any more
  // The handle was removed by the first cancel.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), CancelMibChangeNotify2(h));
}

TEST_F(IpChangeNetns, OneFamilyOnly) {
  Recorder r;
  HANDLE h = nullptr;
  ASSERT_EQ(static_cast<DWORD>(NO_ERROR), NotifyIpInterfaceChange(AF_INET6, Recorder::Callback, &r, FALSE, &h));
  ASSERT_TRUE(ns.ip("addr add 10.88.0.1/24 dev d0"));
  // With nodad the address is usable at once, without duplicate-address detection.
  ASSERT_TRUE(ns.ip("-6 addr add fd00:88::1/64 dev d0 nodad"));
  // The kernel tells one socket in order: the IPv4 change would have come first.
  EXPECT_TRUE(r.WaitFor(Seen(AF_INET6, Index("d0"), MibParameterNotification)));
  EXPECT_FALSE(r.Saw(AF_INET));
  EXPECT_EQ(static_cast<DWORD>(NO_ERROR), CancelMibChangeNotify2(h));
}

TEST_F(IpChangeNetns, ACallbackMayCancelItsOwnRegistration) {
  Recorder r;
  HANDLE h = nullptr;
  ASSERT_EQ(static_cast<DWORD>(NO_ERROR), NotifyIpInterfaceChange(AF_INET, Recorder::Callback, &r, FALSE, &h));
  {
    std::lock_guard<std::mutex> guard(r.lock);
    // Set under the lock, because the callback reads it on the registration's thread.
    r.cancelOwnHandle = h;
  }
  ASSERT_TRUE(ns.ip("addr add 10.88.0.1/24 dev d0"));
  // ASSERT, since without this notification there is no cancel result to check.
  ASSERT_TRUE(r.WaitFor(Seen(AF_INET, Index("d0"), MibParameterNotification)));
  std::lock_guard<std::mutex> guard(r.lock);
  EXPECT_EQ(static_cast<DWORD>(NO_ERROR), r.cancelResult);  // and it did not wait for itself
}

TEST_F(IpChangeNetns, LostNotificationsAreToldAsOneChange) {
  Recorder r;
  HANDLE h = nullptr;
  ASSERT_EQ(static_cast<DWORD>(NO_ERROR), NotifyIpInterfaceChange(AF_INET, Recorder::Callback, &r, FALSE, &h));
  {
    // Faults apply only inside this block; the first recvmsg fails as if the kernel's queue had
    // overflowed.
    vemto_platform::RecvMsgFaults faults;
    faults.FailNth(1, ENOBUFS);  // the kernel's queue overflowed
    ASSERT_TRUE(ns.ip("addr add 10.88.0.1/24 dev d0"));
    // An overrun is told as one parameter change with interface 0, in the registration's family.
    EXPECT_TRUE(r.WaitFor(Seen(AF_INET, 0, MibParameterNotification)));
    EXPECT_TRUE(r.WaitFor(Seen(AF_INET, Index("d0"), MibParameterNotification)));  // the socket goes on
  }
  EXPECT_EQ(static_cast<DWORD>(NO_ERROR), CancelMibChangeNotify2(h));
}

TEST_F(IpChangeNetns, AFailingSocketIsReadAgainOnlyAfterAPause) {
  Recorder r;
  HANDLE h = nullptr;
  ASSERT_EQ(static_cast<DWORD>(NO_ERROR), NotifyIpInterfaceChange(AF_INET, Recorder::Callback, &r, FALSE, &h));
  {
    // The manual clock holds every pause the layer takes until AdvanceMs moves it.
    vemto_platform::ManualClock clock;
    vemto_platform::RecvMsgFaults faults;
    // The first four reads fail with EIO.
    for (int n = 1; n <= 4; ++n) faults.FailNth(n, EIO);
    ASSERT_TRUE(ns.ip("addr add 10.88.0.1/24 dev d0"));
    // Each failure is followed by a pause on the clock; while the clock stands still the socket,
    // readable all along, is not read again.
    for (int failure = 1; failure <= 4; ++failure) {
      // Waits, in real time, for the thread to have made this failing read.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (faults.Calls() < failure && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // The thread is now paused on the manual clock.
      ASSERT_TRUE(clock.WaitForTimedWaiters(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // time enough to spin, had it spun
      EXPECT_EQ(failure, faults.Calls());
      // 5000 ms is the longest pause the backoff reaches, so one advance ends any of them.
      clock.AdvanceMs(5000);
    }
    // The fifth read succeeds and the change finally arrives.
    EXPECT_TRUE(r.WaitFor(Seen(AF_INET, Index("d0"), MibParameterNotification)));
  }
  EXPECT_EQ(static_cast<DWORD>(NO_ERROR), CancelMibChangeNotify2(h));
}

TEST_F(IpChangeNetns, AddressChangeCompletesTheOverlappedRecord) {
  // Manual-reset and created set, to show that the registration clears it.
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);  // set: the registration clears it
  OVERLAPPED ov = {};
  ov.hEvent = event;
  HANDLE h = nullptr;
  ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), NotifyAddrChange(&h, &ov));
  EXPECT_NE(nullptr, h);
  EXPECT_EQ(STATUS_PENDING, ov.Internal);
  // A zero timeout returns at once; WAIT_TIMEOUT shows that the event was reset.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), NotifyAddrChange(&h, &ov));  // already pending
  ASSERT_TRUE(ns.ip("addr add 10.88.0.1/24 dev d0"));
  // The change sets the event.
  ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(event, 10000));
  // The completion status is 0.
  EXPECT_EQ(0u, ov.Internal);
  EXPECT_FALSE(CancelIPChangeNotify(&ov));  // completed: nothing left to cancel

  // After completion the same record may be registered again.
  ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), NotifyAddrChange(&h, &ov));
  EXPECT_TRUE(CancelIPChangeNotify(&ov));
  // Cancelling sets STATUS_CANCELLED and signals the event, just as a completion would.
  EXPECT_EQ(STATUS_CANCELLED, ov.Internal);
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(event, 0));
  // Reset, so that any later completion would show.
  ResetEvent(event);
  ASSERT_TRUE(ns.ip("addr add 10.88.0.2/24 dev d0"));
  EXPECT_EQ(STATUS_CANCELLED, ov.Internal);  // the cancelled registration touches the record no more
  CloseHandle(event);
}

namespace {

// Runs the blocking form on a thread made with CreateThread, so the test can raise that thread's
// stop, and passes the result out through the promise.
DWORD WINAPI WaitForAddrChange(LPVOID p) {
  static_cast<std::promise<DWORD>*>(p)->set_value(NotifyAddrChange(nullptr, nullptr));
  return 0;
}

}  // namespace

TEST_F(IpChangeNetns, TheBlockingWaitEndsAtAChangeOrAStop) {
  // The blocking form runs on its own thread; nothing can stop it there, so only a change ends it.
  std::future<DWORD> changed = std::async(std::launch::async, [] { return NotifyAddrChange(nullptr, nullptr); });
  // The wait subscribes when it starts: change until it has seen one.
  for (int i = 1; i < 50 && changed.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready; ++i)
    ASSERT_TRUE(ns.ip("addr add 10.88.0." + std::to_string(i) + "/24 dev d0"));
  // Ten seconds is the final bound after the changes made above.
  ASSERT_EQ(std::future_status::ready, changed.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(static_cast<DWORD>(NO_ERROR), changed.get());

  std::promise<DWORD> stopped;
  std::future<DWORD> result = stopped.get_future();
  HANDLE thread = CreateThread(nullptr, 0, WaitForAddrChange, &stopped, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  // No address changes here, so only the stop can end the wait, and it must do so with
  // ERROR_OPERATION_ABORTED.
  ASSERT_TRUE(vemto_platform::RaiseThreadStop(thread));
  ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), result.get());
  CloseHandle(thread);
}

namespace {

// What an address registration's callback saw: family, address, interface, type and state.
struct AddressSeen {
  int family;
  std::string address;
  DWORD index;
  MIB_NOTIFICATION_TYPE type;
  int dadState;
  // All five fields are compared, DAD state included, so a wait matches only the notification that
  // carried that state.
  bool operator==(const AddressSeen& o) const {
    return family == o.family && address == o.address && index == o.index && type == o.type && dadState == o.dadState;
  }
};

// The address bytes of a row, and of an address text, to compare.
std::string AddressBytes(const SOCKADDR_INET& a) {
  // 4 bytes for IPv4, 16 for IPv6; any other family gives an empty string.
  if (a.si_family == AF_INET) return std::string(reinterpret_cast<const char*>(&a.Ipv4.sin_addr), 4);
  if (a.si_family == AF_INET6) return std::string(reinterpret_cast<const char*>(&a.Ipv6.sin6_addr), 16);
  return "";
}
std::string AddressBytes(const std::string& text) {
  char bytes[16];
  // A colon in the text marks it as IPv6.
  const bool six = text.find(':') != std::string::npos;
  EXPECT_EQ(1, inet_pton(six ? AF_INET6 : AF_INET, text.c_str(), bytes)) << text;
  return std::string(bytes, six ? 16 : 4);
}

struct AddressRecorder {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<AddressSeen> seen;
  int initial = 0;

  static void Callback(PVOID context, PMIB_UNICASTIPADDRESS_ROW row, MIB_NOTIFICATION_TYPE type) {
    auto* r = static_cast<AddressRecorder*>(context);
    std::lock_guard<std::mutex> guard(r->lock);
    // A row-less call counts only if it is the initial one; an overrun, which also has no row, is
    // recorded nowhere.
    if (!row) {
      r->initial += type == MibInitialNotification;
    } else {
      r->seen.push_back({row->Address.si_family, AddressBytes(row->Address), row->InterfaceIndex, type, row->DadState});
    }
    r->changed.notify_all();
  }
  bool WaitFor(AddressSeen wanted) {
    // The text is turned into bytes once, to compare with the bytes that were recorded.
    wanted.address = AddressBytes(wanted.address);
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(10), [&] {
      for (const auto& s : seen)
        if (s == wanted) return true;
      return false;
    });
  }
  // Matches the address under any notification type.
  bool SawAddress(const std::string& address) {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& s : seen)
      if (s.address == AddressBytes(address)) return true;
    return false;
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(lock);
    return seen.size();
  }
};

}  // namespace

TEST_F(IpChangeNetns, UnicastAddressesAppearChangeStateAndGo) {
  // A second link, so changes on one link can be told from changes on the other.
  ASSERT_TRUE(ns.AddQuietLink("d1", "p1"));
  AddressRecorder r;
  HANDLE h = nullptr;
  ASSERT_EQ(static_cast<DWORD>(NO_ERROR), NotifyUnicastIpAddressChange(AF_UNSPEC, AddressRecorder::Callback, &r, TRUE, &h));
  const DWORD d0 = Index("d0"), d1 = Index("d1");
  // The command to run, and the notification it must produce; a null command waits for a change
  // the kernel makes by itself.
  struct Step {
    const char* command;
    AddressSeen wanted;
  } steps[] = {
      {"addr add 10.88.0.1/24 dev d0", {AF_INET, "10.88.0.1", d0, MibAddInstance, IpDadStatePreferred}},
      {"addr add 10.88.1.1/24 dev d1", {AF_INET, "10.88.1.1", d1, MibAddInstance, IpDadStatePreferred}},
      // A preferred lifetime of 0 deprecates the address; it stays usable.
      {"addr change 10.88.0.1/24 dev d0 preferred_lft 0",
       {AF_INET, "10.88.0.1", d0, MibParameterNotification, IpDadStateDeprecated}},
      {"addr del 10.88.1.1/24 dev d1", {AF_INET, "10.88.1.1", d1, MibDeleteInstance, IpDadStatePreferred}},
      {"-6 addr add fd00:88::1/64 dev d0 nodad", {AF_INET6, "fd00:88::1", d0, MibAddInstance, IpDadStatePreferred}},
      {"-6 addr change fd00:88::1/64 dev d0 preferred_lft 0",
       {AF_INET6, "fd00:88::1", d0, MibParameterNotification, IpDadStateDeprecated}},
      {"-6 addr del fd00:88::1/64 dev d0", {AF_INET6, "fd00:88::1", d0, MibDeleteInstance, IpDadStateDeprecated}},
      // Duplicate-address detection runs on the link: tentative first, preferred once it passed.
      {"-6 addr add fd00:88::2/64 dev d0", {AF_INET6, "fd00:88::2", d0, MibAddInstance, IpDadStateTentative}},
      {nullptr, {AF_INET6, "fd00:88::2", d0, MibParameterNotification, IpDadStatePreferred}},
  };
  // Steps run in order, each waiting for its notification before the next command runs.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.wanted.address + " " + std::to_string(step.wanted.type));
    if (step.command) {
      ASSERT_TRUE(ns.ip(step.command)) << step.command;
    }
    EXPECT_TRUE(r.WaitFor(step.wanted));
  }
  {
    std::lock_guard<std::mutex> guard(r.lock);
    EXPECT_EQ(1, r.initial);
  }

  // The row of an address the machine holds, looked up; one it does not hold leaves the row.
  MIB_UNICASTIPADDRESS_ROW row;
  memset(&row, 0, sizeof row);
  row.Address.Ipv4.sin_family = AF_INET;
  inet_pton(AF_INET, "10.88.0.1", &row.Address.Ipv4.sin_addr);
  ASSERT_EQ(static_cast<DWORD>(NO_ERROR), GetUnicastIpAddressEntry(&row));
  EXPECT_EQ(d0, row.InterfaceIndex);
  EXPECT_EQ(24, row.OnLinkPrefixLength);
  // The state comes from the deprecating step above.
  EXPECT_EQ(IpDadStateDeprecated, row.DadState);
  EXPECT_EQ(0xFFFFFFFFu, row.ValidLifetime);  // "forever", as the kernel keeps it
  MIB_UNICASTIPADDRESS_ROW gone;
  memset(&gone, 0, sizeof gone);
  gone.Address.Ipv4.sin_family = AF_INET;
  inet_pton(AF_INET, "10.88.1.1", &gone.Address.Ipv4.sin_addr);
  // A copy, to show that a failed lookup leaves the row byte for byte as it was.
  MIB_UNICASTIPADDRESS_ROW before = gone;
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), GetUnicastIpAddressEntry(&gone));
  EXPECT_EQ(0, memcmp(&before, &gone, sizeof gone));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetUnicastIpAddressEntry(nullptr));

  // Cancel joins the thread, so the count can be compared right after the next change.
  ASSERT_EQ(static_cast<DWORD>(NO_ERROR), CancelMibChangeNotify2(h));
  const size_t count = r.Count();
  ASSERT_TRUE(ns.ip("addr add 10.88.0.7/24 dev d0"));
  EXPECT_EQ(count, r.Count());  // cancelled: its thread has ended
}

TEST_F(IpChangeNetns, UnicastAddressesOfOneFamily) {
  AddressRecorder r;
  HANDLE h = nullptr;
  ASSERT_EQ(static_cast<DWORD>(NO_ERROR), NotifyUnicastIpAddressChange(AF_INET6, AddressRecorder::Callback, &r, FALSE, &h));
  ASSERT_TRUE(ns.ip("addr add 10.88.0.1/24 dev d0"));
  ASSERT_TRUE(ns.ip("-6 addr add fd00:88::1/64 dev d0 nodad"));
  EXPECT_TRUE(r.WaitFor({AF_INET6, "fd00:88::1", Index("d0"), MibAddInstance, IpDadStatePreferred}));
  EXPECT_FALSE(r.SawAddress("10.88.0.1"));  // told before the IPv6 one, had it been told
  EXPECT_EQ(static_cast<DWORD>(NO_ERROR), CancelMibChangeNotify2(h));
  // Arguments are checked even after a registration has been cancelled: a null callback is
  // refused.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER),
            NotifyUnicastIpAddressChange(AF_INET, nullptr, &r, FALSE, &h));
  // A family other than AF_UNSPEC, AF_INET or AF_INET6 is refused.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER),
            NotifyUnicastIpAddressChange(7, AddressRecorder::Callback, &r, FALSE, &h));
}
