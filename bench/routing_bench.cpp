// The route table of both families read through the NetIO route table (GetIpForwardTable2 with
// AF_UNSPEC into a ROUTE_TABLE and its release) beside a bare rtnetlink dump of the same routes
// that only walks the kernel's messages, in the same run, with 1,000 and 10,000 kernel routes
// (half IPv4 /32, half IPv6 /128, on one veth) in a network namespace of the bench's own.
// Needs root for the namespace; without it each benchmark is skipped with the reason.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "netlink_dump.h"
#include "route_namespace.h"
#include "platform/testing/test_netns.h"
#include "routing/net_io_api_route_table.h"

namespace {

// Half IPv4 /32, half IPv6 /128 routes on one veth.
const bench::RouteNamespaceSpec kSpec{
    "routebench",
    {"rb0", "rb1"},
    {"addr add 10.255.0.1/16 dev rb0", "-6 addr add 2001:db8:ffff::1/64 dev rb0 nodad"},
    [](FILE* batch, int i, int routes) {
      if (i >= routes / 2) return;
      fprintf(batch, "route add 10.%d.%d.%d/32 dev rb0\n", 1 + i / 65536, (i / 256) % 256, i % 256);
      fprintf(batch, "route add 2001:db8:%x::%x/128 dev rb0\n", 1 + i / 65536, i % 65536 + 1);
    }};

bool Enter(benchmark::State& state, vemto_platform::TestNetns** ns) { return bench::EnterRouteNamespace(state, kSpec, ns); }

void BM_NetIoRouteTable(benchmark::State& state) { bench::TimeNetIoRouteRead(state, kSpec); }

void BM_BareRtnetlinkDump(benchmark::State& state) {
  vemto_platform::TestNetns* ns = nullptr;
  if (!Enter(state, &ns)) return;
  const int fd = OpenRouteNetlink();
  if (fd < 0) {
    ns->Leave();
    state.SkipWithError("no netlink socket");
    return;
  }
  static char buffer[32768];
  unsigned seq = 0;
  int messages = 0;
  for (auto _ : state) {
    messages = DumpRoutesOfBothFamilies(fd, &seq, buffer, sizeof buffer);
    if (messages < 0) {
      state.SkipWithError("the dump failed");
      break;
    }
    benchmark::DoNotOptimize(messages);
  }
  CloseRouteNetlink(fd);
  ns->Leave();
  state.counters["messages"] = messages;
  state.SetItemsProcessed(state.iterations() * messages);
}

// The layer's own row-level read, to tell the strategy's share from the layer's.
void BM_LayerRouteTable2(benchmark::State& state) {
  vemto_platform::TestNetns* ns = nullptr;
  if (!Enter(state, &ns)) return;
  ULONG rows = 0;
  for (auto _ : state) {
    PMIB_IPFORWARD_TABLE2 table = nullptr;
    if (GetIpForwardTable2(AF_UNSPEC, &table) != NO_ERROR) {
      state.SkipWithError("GetIpForwardTable2 failed");
      break;
    }
    rows = table->NumEntries;
    FreeMibTable(table);
  }
  ns->Leave();
  state.counters["rows"] = rows;
  state.SetItemsProcessed(state.iterations() * rows);
}

BENCHMARK(BM_NetIoRouteTable)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LayerRouteTable2)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareRtnetlinkDump)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
