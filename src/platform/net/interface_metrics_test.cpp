// The interface state IP Helper keeps: per namespace, family and link, dropped when the link
// under the index changed, and shared by threads that set and read it at once.
#include "platform/net/interface_metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/testing/test_netns.h"
#include "platform/windows.h"

namespace {

using vemto_platform::GetInterfaceMetricState;
using vemto_platform::InterfaceMetricsSnapshot;
using vemto_platform::InterfaceMetricState;
using vemto_platform::SetInterfaceMetric;
using vemto_platform::SetInterfaceMetricState;

// The store is process-wide and outlives each test, so it is cleared before and after.
TEST(InterfaceMetrics, KeptPerFamilyAndLinkAndDroppedForAnotherLink) {
  vemto_platform::ResetInterfaceMetrics();
  EXPECT_EQ(0u, GetInterfaceMetricState(AF_INET, 7, "eth7").metric);
  EXPECT_TRUE(GetInterfaceMetricState(AF_INET, 7, "eth7").useAutomaticMetric);
  InterfaceMetricState state;
  state.metric = 20;
  state.disableDefaultRoutes = true;
  SetInterfaceMetricState(AF_INET, 7, "eth7", state);
  // The same index under another family has its own entry: setting the IPv6 metric to 9 leaves the
  // IPv4 metric of 20 alone.
  SetInterfaceMetric(AF_INET6, 7, "eth7", 9);
  EXPECT_EQ(20u, GetInterfaceMetricState(AF_INET, 7, "eth7").metric);
  EXPECT_TRUE(GetInterfaceMetricState(AF_INET, 7, "eth7").disableDefaultRoutes);
  EXPECT_EQ(9u, GetInterfaceMetricState(AF_INET6, 7, "eth7").metric);
  SetInterfaceMetric(AF_INET, 7, "eth7", 30);  // the metric alone; the flags stay
  EXPECT_TRUE(GetInterfaceMetricState(AF_INET, 7, "eth7").disableDefaultRoutes);

  // The renamed snapshot lists index 7 under another name. Its lookups skip eth7's entries and
  // read 0, yet this leaves the store untouched.
  const InterfaceMetricsSnapshot same({{7, "eth7"}}), renamed({{7, "other"}});
  EXPECT_EQ(30u, same.Metric(AF_INET, 7));
  EXPECT_EQ(9u, same.Metric(AF_INET6, 7));
  EXPECT_EQ(0u, same.Metric(AF_INET, 8));
  EXPECT_EQ(0u, renamed.Metric(AF_INET, 7));
  // Another link came under the index: its state starts afresh, and the old link's is gone.
  EXPECT_EQ(0u, GetInterfaceMetricState(AF_INET, 7, "other").metric);
  // The read under "other" above already erased eth7's entry, so asking for eth7 now also gives 0.
  EXPECT_EQ(0u, GetInterfaceMetricState(AF_INET, 7, "eth7").metric);
  vemto_platform::ResetInterfaceMetrics();
}

TEST(InterfaceMetrics, EachNamespaceHasItsOwn) {
  // The test needs a namespace of its own; when one cannot be made, it is skipped and the reason
  // is given.
  vemto_platform::TestNetns ns("ifmetric");
  if (!ns.skipReason().empty()) GTEST_SKIP() << ns.skipReason();
  vemto_platform::ResetInterfaceMetrics();
  SetInterfaceMetric(AF_INET, 1, "lo", 11);
  // Only this thread enters the namespace, which is per thread, so the main thread's value of 11
  // for lo must survive.
  std::thread inside([&] {
    ASSERT_TRUE(ns.Enter());
    EXPECT_EQ(0u, GetInterfaceMetricState(AF_INET, 1, "lo").metric);
    SetInterfaceMetric(AF_INET, 1, "lo", 22);
    EXPECT_EQ(22u, GetInterfaceMetricState(AF_INET, 1, "lo").metric);
    ns.Leave();
  });
  inside.join();
  EXPECT_EQ(11u, GetInterfaceMetricState(AF_INET, 1, "lo").metric);
  vemto_platform::ResetInterfaceMetrics();
}

TEST(InterfaceMetrics, ThreadsSetAndReadAtOnce) {
  vemto_platform::ResetInterfaceMetrics();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Each thread owns its own index and name, so its read must see exactly the value it just wrote.
  for (DWORD t = 1; t <= 4; ++t) {
    threads.emplace_back([t] {
      for (DWORD i = 0; i < 500; ++i) {
        SetInterfaceMetric(AF_INET, t, "if" + std::to_string(t), i);
        EXPECT_EQ(i, GetInterfaceMetricState(AF_INET, t, "if" + std::to_string(t)).metric);
      }
    });
  }
  std::thread reader([&] {
    while (!stop.load()) {
      const InterfaceMetricsSnapshot snapshot({{1, "if1"}, {2, "if2"}, {3, "if3"}, {4, "if4"}});
      // The reader races the writers and may see any value written so far, or 0 before the first
      // write, but never 500 or more.
      for (DWORD t = 1; t <= 4; ++t) EXPECT_LT(snapshot.Metric(AF_INET, t), 500u);
    }
  });
  for (auto& t : threads) t.join();
  stop = true;
  reader.join();
  const InterfaceMetricsSnapshot last({{1, "if1"}, {2, "if2"}, {3, "if3"}, {4, "if4"}});
  // After every writer has joined, each link holds its last write, 499.
  for (DWORD t = 1; t <= 4; ++t) EXPECT_EQ(499u, last.Metric(AF_INET, t));
  vemto_platform::ResetInterfaceMetrics();
}

}  // namespace
