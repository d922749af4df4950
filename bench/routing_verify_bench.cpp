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
#include "platform/testing/test_netns.h"
#include "routing/net_io_api_route_table.h"
#include "routing/routing_table_patcher.h"

namespace {

vemto_platform::TestNetns* Namespace(int routes, std::string* why) {
  static std::map<int, std::unique_ptr<vemto_platform::TestNetns>> made;
  auto found = made.find(routes);
  if (found != made.end()) return found->second.get();
  auto ns = std::make_unique<vemto_platform::TestNetns>("verifybench" + std::to_string(routes));
  if (!ns->skipReason().empty()) {
    *why = ns->skipReason();
    return nullptr;
  }
  if (!ns->AddQuietLink("vb0", "vb1") || !ns->ip("tuntap add dev vbt mode tun") ||
      !ns->ip("link set vbt addrgenmode none") || !ns->ip("link set vbt up") ||
      !ns->ip("-6 addr add 3fff:a::1/64 dev vb0 nodad") || !ns->ip("-6 addr add 3fff:f::2/64 dev vbt nodad")) {
    *why = "the bench's links could not be set up";
    return nullptr;
  }
  char path[] = "/tmp/verifybench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    *why = "no batch file";
    return nullptr;
  }
  FILE* batch = fdopen(fd, "w");
  for (int i = 0; i < routes; ++i)
    fprintf(batch, "route add 2001:db8:%x:%x::/64 via 3fff:a::fe dev vb0\n", 1 + i / 65536, i % 65536);
  fclose(batch);
  const bool added = ns->ip(std::string("-batch ") + path);
  unlink(path);
  if (!added) {
    *why = "the routes could not be added";
    return nullptr;
  }
  return made.emplace(routes, std::move(ns)).first->second.get();
}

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

void BM_RouteTableRead(benchmark::State& state) {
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
}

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
