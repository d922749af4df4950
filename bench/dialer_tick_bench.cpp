// One connection-watch tick of a connected dialer as the timer runs it every 500 ms: the
// "NdisInstall.exe" process check, the IPv6 verification of the routing patcher (a later pass)
// and the dialer's IPv4 routing watch (comparison with the snapshot), on an unchanged table of
// 1,000 IPv4 and 1,000 IPv6 routes beside the VPN's TUN, in a network namespace of the bench's
// own, and each part alone. The counter "period_pct" is the time as a share of the 500 ms
// period, in percent. Needs root.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/error_log.h"
#include "dialer/bv_dialer.h"
#include "hostevents/process_check.h"
#include "platform/testing/test_netns.h"
#include "platform/vpn_device.h"
#include "route_namespace.h"

namespace {

const bench::RouteNamespaceSpec kSpec{
    "tickbench",
    {"tb0", "tb1"},
    {"addr add 10.255.0.1/16 dev tb0", "-6 addr add 3fff:a::1/64 dev tb0 nodad", "tuntap add dev vpn0 mode tun",
     "link set vpn0 addrgenmode none", "link set vpn0 up", "addr add 203.0.113.5/32 peer 203.0.113.6 dev vpn0",
     "-6 addr add 3fff:f::2/64 dev vpn0 nodad", "route add default via 10.255.0.254",
     "route add 8.8.4.4 via 10.255.0.254 metric 1"},
    [](FILE* batch, int i, int) {
      fprintf(batch, "route add 10.%d.%d.0/24 via 10.255.0.%d dev tb0\n", 1 + i / 256, i % 256, 2 + i % 200);
      fprintf(batch, "route add 2001:db8:%x:%x::/64 via 3fff:a::fe dev tb0\n", 1 + i / 65536, i % 65536);
    }};

// The tick's parts, timed alone or all together.
enum Part { kProcessCheck = 1, kIpv6Verify = 2, kIpv4Watch = 4, kWholeTick = 7 };

template <int parts>
void BM_CheckConnectionTick(benchmark::State& state) {
  vemto_platform::TestNetns* ns = nullptr;
  if (!bench::EnterRouteNamespace(state, kSpec, &ns)) return;
  vemto_platform::VpnDeviceSetPresent(true);
  {
    CBVDialer dialer;  // no window: the tick's work is called directly
    DialerSettings& s = dialer.m_settings;
    s.vpnIPv4Address = inet_addr("203.0.113.5");
    s.tunnelIPv4 = inet_addr("8.8.4.4");
    auto& tunnel = reinterpret_cast<SOCKADDR_IN&>(s.tunnelAddress);
    tunnel.sin_family = AF_INET;
    tunnel.sin_addr.s_addr = s.tunnelIPv4;
    s.IPv6 = true;
    UIpForwardTable& v4 = dialer.m_ipForwardTable;
    RoutingTablePatcher& v6 = dialer.m_routingTablePatcher;
    DWORD unchanged = 1;
    if (!v4.Initialize() || !v4.CacheIPAddressTable() || !v4.MakeSnapshot() || !dialer.m_routeTable.Init() ||
        !v6.Init(&dialer.m_routeTable) || v6.SetIncludeIface(CString(u"3fff:f::2")) != 0 ||
        !v6.VerifyRouting(AF_INET6, &s.tunnelAddress, 0, 0, 0, 1) || dialer.VerifyRouting(&unchanged, 0) != 0 ||
        unchanged != 1) {
      state.SkipWithError("the connection's tables could not be set up unchanged");
    } else {
      for (auto _ : state) {
        if (parts & kProcessCheck) {
          CProcessCheck check;
          benchmark::DoNotOptimize(check.CheckExpression(u"NdisInstall.exe", nullptr, 0, 0, 0));
        }
        if (parts & kIpv6Verify)
          benchmark::DoNotOptimize(v6.VerifyRouting(AF_INET6, &s.tunnelAddress, s.EnforceRouteTable,
                                                    s.SplitTunneling == 2, s.AllowLocalSubnetAccess, 0));
        DWORD ipv4 = 1;
        if (parts & kIpv4Watch) benchmark::DoNotOptimize(dialer.VerifyRouting(&ipv4, 0));
        if (ipv4 != 1) {
          state.SkipWithError("the IPv4 table changed during the run");
          break;
        }
      }
      // A tick's time against the 500 ms period, in percent of one core: seconds per tick / 0.005.
      state.counters["period_pct"] = benchmark::Counter(
          0.5 / 100.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    }
  }
  ns->Leave();
}

BENCHMARK_TEMPLATE(BM_CheckConnectionTick, kWholeTick)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_CheckConnectionTick, kProcessCheck)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_CheckConnectionTick, kIpv6Verify)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_CheckConnectionTick, kIpv4Watch)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
