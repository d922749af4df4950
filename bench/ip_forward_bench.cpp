// The routing watch's comparison of the IPv4 forwarding table with its snapshot (CompareTable on
// an unchanged table) beside the table load it starts with (LoadIpForwardTable), in the same run,
// with 100, 1,000 and 10,000 kernel routes in a network namespace of the bench's own. Needs root
// for the namespace; without it each benchmark is skipped with the reason.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "platform/testing/test_netns.h"
#include "route_namespace.h"
#include "platform/vpn_device.h"
#include "routing/ip_forward_table.h"

namespace {

// The routes on one veth, the VPN's TUN and the route to the server.
const bench::RouteNamespaceSpec kSpec{
    "fwdbench",
    {"fb0", "fb1"},
    {"addr add 10.255.0.1/16 dev fb0", "tuntap add dev vpn0 mode tun", "link set vpn0 up",
     "addr add 203.0.113.5/32 peer 203.0.113.6 dev vpn0", "route add default via 10.255.0.254",
     "route add 8.8.4.4 via 10.255.0.254 metric 1"},
    [](FILE* batch, int i, int) {
      fprintf(batch, "route add 10.%d.%d.0/24 via 10.255.0.%d dev fb0\n", 1 + i / 256, i % 256, 2 + i % 200);
    }};

// The patcher in the namespace with its address table cached and its snapshot taken.
struct Patched {
  vemto_platform::TestNetns* ns = nullptr;
  std::unique_ptr<UIpForwardTable> table;
  ~Patched() {
    table.reset();
    if (ns) ns->Leave();
  }
};

bool Setup(benchmark::State& state, Patched* p) {
  if (!bench::EnterRouteNamespace(state, kSpec, &p->ns)) {
    p->ns = nullptr;
    return false;
  }
  vemto_platform::VpnDeviceSetPresent(true);
  p->table = std::make_unique<UIpForwardTable>();
  if (!p->table->Initialize()) {
    state.SkipWithError("the route table did not initialise");
    return false;
  }
  p->table->CacheIPAddressTable();
  if (!p->table->MakeSnapshot()) {
    state.SkipWithError("no snapshot");
    return false;
  }
  return true;
}

void BM_LoadIpForwardTable(benchmark::State& state) {
  Patched p;
  if (!Setup(state, &p)) return;
  for (auto _ : state) {
    PMIB_IPFORWARDTABLE t = p.table->LoadIpForwardTable();
    benchmark::DoNotOptimize(t);
    free(t);
  }
}

void BM_CompareTable(benchmark::State& state) {
  Patched p;
  if (!Setup(state, &p)) return;
  const DWORD vpn = inet_addr("203.0.113.5"), server = inet_addr("8.8.4.4");
  if (p.table->CompareTable(vpn, server, FALSE) != 0) {
    state.SkipWithError("the table is not unchanged");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(p.table->CompareTable(vpn, server, FALSE));
}

BENCHMARK(BM_LoadIpForwardTable)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompareTable)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
