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
#include "platform/testing/test_netns.h"
#include "routing/net_io_api_route_table.h"

namespace {

// One namespace per route count, made on first use and kept for the run.
vemto_platform::TestNetns* Namespace(int routes, std::string* why) {
  static std::map<int, std::unique_ptr<vemto_platform::TestNetns>> made;
  auto found = made.find(routes);
  if (found != made.end()) return found->second.get();
  auto ns = std::make_unique<vemto_platform::TestNetns>("routebench" + std::to_string(routes));
  if (!ns->skipReason().empty()) {
    *why = ns->skipReason();
    return nullptr;
  }
  if (!ns->AddQuietLink("rb0", "rb1") || !ns->ip("addr add 10.255.0.1/16 dev rb0") ||
      !ns->ip("-6 addr add 2001:db8:ffff::1/64 dev rb0 nodad")) {
    *why = "the bench's link could not be set up";
    return nullptr;
  }
  char path[] = "/tmp/routebench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    *why = "no batch file";
    return nullptr;
  }
  FILE* batch = fdopen(fd, "w");
  for (int i = 0; i < routes / 2; ++i) {
    fprintf(batch, "route add 10.%d.%d.%d/32 dev rb0\n", 1 + i / 65536, (i / 256) % 256, i % 256);
    fprintf(batch, "route add 2001:db8:%x::%x/128 dev rb0\n", 1 + i / 65536, i % 65536 + 1);
  }
  fclose(batch);
  const bool added = ns->ip(std::string("-batch ") + path);
  unlink(path);
  if (!added) {
    *why = "the routes could not be added";
    return nullptr;
  }
  return made.emplace(routes, std::move(ns)).first->second.get();
}

// Enters the namespace for the benchmark's thread, or skips it.
bool Enter(benchmark::State& state, vemto_platform::TestNetns** ns) {
  std::string why;
  *ns = Namespace(static_cast<int>(state.range(0)), &why);
  if (!*ns) {
    state.SkipWithError(why.c_str());
    return false;
  }
  if (!(*ns)->Enter()) {
    state.SkipWithError("could not enter the namespace");
    return false;
  }
  return true;
}

void BM_NetIoRouteTable(benchmark::State& state) {
  vemto_platform::TestNetns* ns = nullptr;
  if (!Enter(state, &ns)) return;
  CNetIOApiRouteTable table;
  if (!table.Init()) {
    ns->Leave();
    state.SkipWithError("the NetIO route table did not initialise");
    return;
  }
  ULONG rows = 0;
  for (auto _ : state) {
    ROUTE_TABLE* routes = nullptr;
    if (table.GetIpForwardTable2(AF_UNSPEC, &routes) != NO_ERROR) {
      state.SkipWithError("GetIpForwardTable2 failed");
      break;
    }
    rows = routes->dwNumEntries;
    table.FreeIpForwardTable2(routes);
  }
  ns->Leave();
  state.counters["rows"] = rows;
  state.SetItemsProcessed(state.iterations() * rows);
}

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
