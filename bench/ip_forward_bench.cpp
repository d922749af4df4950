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
#include "platform/vpn_device.h"
#include "routing/ip_forward_table.h"

namespace {

// One namespace per route count, made on first use and kept for the run: the routes on one veth,
// the VPN's TUN and the route to the server.
vemto_platform::TestNetns* Namespace(int routes, std::string* why) {
  static std::map<int, std::unique_ptr<vemto_platform::TestNetns>> made;
  auto found = made.find(routes);
  if (found != made.end()) return found->second.get();
  auto ns = std::make_unique<vemto_platform::TestNetns>("fwdbench" + std::to_string(routes));
  if (!ns->skipReason().empty()) {
    *why = ns->skipReason();
    return nullptr;
  }
  const char* setup[] = {"addr add 10.255.0.1/16 dev fb0", "tuntap add dev vpn0 mode tun", "link set vpn0 up",
                         "addr add 203.0.113.5/32 peer 203.0.113.6 dev vpn0", "route add default via 10.255.0.254",
                         "route add 8.8.4.4 via 10.255.0.254 metric 1"};
  if (!ns->AddQuietLink("fb0", "fb1")) {
    *why = "the bench's link could not be set up";
    return nullptr;
  }
  for (const char* command : setup)
    if (!ns->ip(command)) {
      *why = std::string("setup failed: ") + command;
      return nullptr;
    }
  char path[] = "/tmp/fwdbench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    *why = "no batch file";
    return nullptr;
  }
  FILE* batch = fdopen(fd, "w");
  for (int i = 0; i < routes; ++i)
    fprintf(batch, "route add 10.%d.%d.0/24 via 10.255.0.%d dev fb0\n", 1 + i / 256, i % 256, 2 + i % 200);
  fclose(batch);
  const bool added = ns->ip(std::string("-batch ") + path);
  unlink(path);
  if (!added) {
    *why = "the routes could not be added";
    return nullptr;
  }
  return made.emplace(routes, std::move(ns)).first->second.get();
}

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
  std::string why;
  p->ns = Namespace(static_cast<int>(state.range(0)), &why);
  if (!p->ns) {
    state.SkipWithError(why.c_str());
    return false;
  }
  if (!p->ns->Enter()) {
    p->ns = nullptr;
    state.SkipWithError("could not enter the namespace");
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
