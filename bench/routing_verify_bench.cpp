// A later IPv6 pass of the routing patcher's verification (changes prohibited, nothing to do)
// on an unchanged table, beside the read of the same table through the NetIO route table alone,
// in the same run, with 100, 1,000 and 10,000 IPv6 routes on a LAN veth that the first pass
// marked safe, in a network namespace of the bench's own. Needs root for the namespace.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "platform/iphlpapi.h"
#include "route_namespace.h"
#include "platform/testing/test_netns.h"
#include "routing/net_io_api_route_table.h"
#include "routing/routing_table_patcher.h"

namespace {

// IPv6 routes through a gateway on the LAN veth, beside the VPN's TUN.
const bench::RouteNamespaceSpec kSpec{
    "verifybench",
    {"vb0", "vb1"},
    {"tuntap add dev vbt mode tun", "link set vbt addrgenmode none", "link set vbt up",
     "-6 addr add 3fff:a::1/64 dev vb0 nodad", "-6 addr add 3fff:f::2/64 dev vbt nodad"},
    [](FILE* batch, int i, int) {
      fprintf(batch, "route add 2001:db8:%x:%x::/64 via 3fff:a::fe dev vb0\n", 1 + i / 65536, i % 65536);
    }};

bool Enter(benchmark::State& state, vemto_platform::TestNetns** ns) { return bench::EnterRouteNamespace(state, kSpec, ns); }

void BM_RouteTableRead(benchmark::State& state) { bench::TimeNetIoRouteRead(state, kSpec); }

void BM_VerifyRoutingLaterPass(benchmark::State& state) {
  vemto_platform::TestNetns* ns = nullptr;
  if (!Enter(state, &ns)) return;
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  {
    CNetIOApiRouteTable table;
    RoutingTablePatcher patcher;
    SOCKADDR_STORAGE gateway;
    memset(&gateway, 0, sizeof gateway);
    gateway.ss_family = AF_INET;  // an IPv4 gateway: no gateway check in an IPv6 pass
    if (!table.Init() || !patcher.Init(&table) || patcher.SetIncludeIface(CString(u"3fff:f::2")) != 0 ||
        !patcher.VerifyRouting(AF_INET6, &gateway, 1, 0, 0, 1)) {
      state.SkipWithError("the first pass failed");
    } else {
      for (auto _ : state)
        if (!patcher.VerifyRouting(AF_INET6, &gateway, 1, 0, 0, 0)) {
          state.SkipWithError("a later pass failed");
          break;
        }
      state.counters["safe"] = static_cast<double>(patcher.SafeRoutes().size());
    }
  }
  WSACleanup();
  ns->Leave();
}

BENCHMARK(BM_RouteTableRead)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifyRoutingLaterPass)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
