/*
 * Tests UDNSCacheEx through a CacheHandler, the event path the host's handler uses, against a test
 * hosts file. The file lists gw.test with two IPv4 addresses and one IPv6 address, and other.test
 * with one address. A recording log at trace level lets each test count real resolver calls by the
 * "attempt to resolve" lines Resolve writes. ManualClock moves the process clock so entries can
 * age. The cases cover literals and empty names, index order, expiry at 1800 seconds, preferred
 * addresses, names that fail to resolve, and concurrent use.
 */
#include "tunnel/dns_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/recording_log.h"
#include "channel/event_handler.h"
#include "platform/clock.h"
#include "platform/testing/test_hosts.h"
#include "platform/utf.h"
#include "platform/testing/test_sockets.h"  // Winsock started for the program's run
#include "tunnel/dns_cache_test_util.h"

namespace {

using vemto_platform::ManualClock;
using vemto_platform::TestHostsFile;

// One call's return code, with its output text converted to UTF-8.
struct Answer {
  int result;
  std::string address;
};

class DnsCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test is skipped when the hosts file reports a reason it cannot be used, so the
    // expected addresses always come from that file.
    if (!hosts.skipReason().empty()) GTEST_SKIP() << hosts.skipReason();
  }

  // Going through uEventHandlerResolveHostName also exercises the event mapping in CacheHandler,
  // not just the cache.
  Answer Resolve(const char16_t* host, DWORD index) {
    CString address;
    const int result = uEventHandlerResolveHostName(&handler, host, index, &address);
    return {result, vemto_platform::Utf16ToUtf8(address)};
  }
  // Every address offered for the host, index by index, until the first 5.
  std::vector<std::string> All(const char16_t* host) {
    std::vector<std::string> out;
    // The cap of 10 only bounds the loop; no name in the hosts file has more than three addresses.
    for (DWORD i = 0; i < 10; ++i) {
      Answer a = Resolve(host, i);
      if (a.result != 0) break;
      out.push_back(a.address);
    }
    return out;
  }
  size_t Lookups() {
    size_t n = 0;
    // Each real resolver call logs "attempt to resolve" once, so this counts lookups; cache hits,
    // preferred answers and literals add nothing.
    for (const auto& line : log.snapshot()) n += line.find("attempt to resolve") != std::string::npos;
    return n;
  }

  TestHostsFile hosts{"10.1.0.1 gw.test\nfd00::5 gw.test\n10.1.0.2 gw.test\n10.9.0.1 other.test\n"};
  // Trace level is needed because the "attempt to resolve" lines are logged at U_LOG_TRACE.
  URecordingLog log{U_LOG_TRACE};
  CacheHandler handler;
};

TEST_F(DnsCacheTest, LiteralsAndEmptyNamesNeedNoLookup) {
  struct Case {
    const char16_t* host;
    DWORD index;
    int result;
    std::string address;
  } cases[] = {
      {u"192.0.2.7", 0, 0, "192.0.2.7"},     {u"192.0.2.7", 1, 5, "192.0.2.7"},
      {u"2001:db8::1", 0, 0, "2001:db8::1"}, {u"2001:db8::1", 1, 5, "2001:db8::1"},
      {u"", 0, 0, ""},                       {u"", 1, 5, ""},
      {u"ho$t", 0, 5, "ho$t"},  // no name: refused before any lookup
  };
  for (const Case& c : cases) {
    Answer a = Resolve(c.host, c.index);
    EXPECT_EQ(c.result, a.result) << vemto_platform::Utf16ToUtf8(c.host) << " #" << c.index;
    EXPECT_EQ(c.address, a.address) << vemto_platform::Utf16ToUtf8(c.host) << " #" << c.index;
  }
  // None of the cases reached the resolver, not even the invalid name.
  EXPECT_EQ(0u, Lookups());
  // With a null output, 5 is returned before any lookup.
  EXPECT_EQ(5, handler.cache.ResolveHostName(u"gw.test", 0, nullptr)) << "no output";
}

TEST_F(DnsCacheTest, IPv4AddressesComeBeforeIPv6OnesAndTheEndGivesFive) {
  const std::vector<std::string> all = All(u"gw.test");
  ASSERT_EQ(3u, all.size());
  // The two IPv4 addresses are sorted because their relative order is the resolver's; only the
  // family order is fixed.
  std::vector<std::string> v4(all.begin(), all.begin() + 2);
  std::sort(v4.begin(), v4.end());
  EXPECT_EQ((std::vector<std::string>{"10.1.0.1", "10.1.0.2"}), v4);
  EXPECT_EQ("fd00::5", all[2]);
  Answer past = Resolve(u"gw.test", 3);
  EXPECT_EQ(5, past.result);
  EXPECT_EQ("gw.test", past.address) << "the output keeps the host";
  EXPECT_EQ(1u, Lookups()) << "one lookup answered every index";
  // GW.Test matches the cached gw.test entry, so the lookup count stays at one.
  EXPECT_EQ(all[0], Resolve(u"GW.Test", 0).address) << "names match without regard to case";
  EXPECT_EQ(1u, Lookups());
}

// The answer is kept for 1800 seconds of the process's clock and looked up again after that:
// the hosts file changes meanwhile, and only the fresh lookup sees it.
TEST_F(DnsCacheTest, AnEntryLivesEighteenHundredSeconds) {
  ManualClock clock;
  EXPECT_EQ("10.9.0.1", Resolve(u"other.test", 0).address);
  hosts.Set("10.9.0.2 other.test\n");
  // After exactly 1800 s the age equals the time to live, which still counts as fresh; one more
  // second expires the entry.
  clock.AdvanceMs(1800 * 1000);
  EXPECT_EQ("10.9.0.1", Resolve(u"other.test", 0).address) << "still in its time to live";
  EXPECT_EQ(1u, Lookups());
  clock.AdvanceMs(1000);
  EXPECT_EQ("10.9.0.2", Resolve(u"other.test", 0).address) << "expired: resolved again";
  EXPECT_EQ(2u, Lookups());
  EXPECT_TRUE(log.contains("remove expired entry for host"));
  EXPECT_EQ(std::vector<std::string>{"10.9.0.2"}, All(u"other.test")) << "the old entry is gone";
}

TEST_F(DnsCacheTest, APreferredAddressWinsNeverExpiresAndGivesWayWhenRemoved) {
  ManualClock clock;
  const std::vector<std::string> cached = All(u"gw.test");
  ASSERT_EQ(3u, cached.size());
  EXPECT_EQ(0, uEventHandlerSetPreferredIPForHostName(&handler, u"gw.test", u"10.1.0.2"));
  EXPECT_EQ(std::vector<std::string>{"10.1.0.2"}, All(u"GW.TEST")) << "one address, found ignoring case";
  CString preferred;
  handler.cache.GetPreferredIPForHostName(u"Gw.Test", &preferred);
  EXPECT_EQ(CString(u"10.1.0.2"), preferred);

  // Ten hours and a changed hosts file do not affect a preferred address, which bypasses the cache
  // entirely.
  clock.AdvanceMs(10 * 3600 * 1000);
  hosts.Set("10.7.7.7 gw.test\n");
  const size_t before = Lookups();
  EXPECT_EQ(std::vector<std::string>{"10.1.0.2"}, All(u"gw.test")) << "a preferred address never expires";
  EXPECT_EQ(before, Lookups()) << "nor is the cache consulted";

  // Empty text is stored but skipped, so the long-expired entry is looked up again and now sees
  // 10.7.7.7.
  EXPECT_EQ(0, uEventHandlerSetPreferredIPForHostName(&handler, u"gw.test", u""));
  EXPECT_EQ(std::vector<std::string>{"10.7.7.7"}, All(u"gw.test")) << "empty text counts as none";
  EXPECT_EQ(0, uEventHandlerSetPreferredIPForHostName(&handler, u"gw.test", u"10.3.3.3"));
  EXPECT_EQ("10.3.3.3", Resolve(u"gw.test", 0).address);
  // Removing under another spelling of the name works, as does the earlier read with Gw.Test: the
  // preferred table matches names without regard to case.
  EXPECT_EQ(0, uEventHandlerSetPreferredIPForHostName(&handler, u"GW.TEST", nullptr));
  EXPECT_EQ(std::vector<std::string>{"10.7.7.7"}, All(u"gw.test")) << "removed: the cache answers again";
  handler.cache.GetPreferredIPForHostName(u"gw.test", &preferred);
  EXPECT_EQ(CString(), preferred);

  EXPECT_EQ(0, uEventHandlerSetPreferredIPForHostName(&handler, u"gw.test", u"10.3.3.3"));
  hosts.Set("10.8.8.8 gw.test\n");
  EXPECT_EQ(0, uEventHandlerClearLocalDNSCache(&handler));
  EXPECT_EQ(std::vector<std::string>{"10.8.8.8"}, All(u"gw.test")) << "cleared: both tables forgotten";
}

TEST_F(DnsCacheTest, AnUnresolvableNameIsLookedUpOnEveryCall) {
  for (int i = 0; i < 3; ++i) {
    Answer a = Resolve(u"nowhere.test", 0);
    EXPECT_EQ(5, a.result);
    EXPECT_EQ("nowhere.test", a.address);
  }
  // Three calls made three lookups, which shows failures are not cached.
  EXPECT_EQ(3u, Lookups());
  EXPECT_TRUE(log.contains("host not resolved"));
  hosts.Set("10.4.4.4 nowhere.test\n");
  EXPECT_EQ("10.4.4.4", Resolve(u"nowhere.test", 0).address) << "no failure was kept";
}

// Many threads resolving, preferring and clearing at once; every answer is one the tables can
// give. The ThreadSanitizer build runs this too.
TEST_F(DnsCacheTest, ManyThreadsAtOnce) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        CString address;
        // Odd i+t resolves gw.test and even i+t resolves other.test. Indices 0 to 3 reach past
        // gw.test's three addresses, so the not-resolved path that returns the host name is also
        // hit.
        const int rc = uEventHandlerResolveHostName(&handler, (i + t) % 2 ? u"gw.test" : u"other.test",
                                                    static_cast<DWORD>(i % 4), &address);
        const std::string text = vemto_platform::Utf16ToUtf8(address);
        const bool known = text == "10.1.0.1" || text == "10.1.0.2" || text == "fd00::5" || text == "10.9.0.1" ||
                           text == "10.5.5.5" || text == "gw.test" || text == "other.test";
        if (!known || (rc != 0 && rc != 5)) ++wrong;
        // Threads 0, 1 and 2 set, remove and clear at different steps, so the tables change while
        // the other threads read them.
        if (t == 0 && i % 50 == 0) uEventHandlerSetPreferredIPForHostName(&handler, u"gw.test", u"10.5.5.5");
        if (t == 1 && i % 50 == 25) uEventHandlerSetPreferredIPForHostName(&handler, u"gw.test", nullptr);
        if (t == 2 && i % 70 == 0) uEventHandlerClearLocalDNSCache(&handler);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, wrong.load());
}

}  // namespace
