// The network namespaces the routing benchmarks fill with routes: one per (tag, route count),
// made on first use and kept for the run, its links set up with `ip` commands and its routes
// added in one `ip -batch`. Needs root; without it the benchmark is skipped with the reason.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/test_netns.h"
#include "routing/net_io_api_route_table.h"

namespace bench {

struct RouteNamespaceSpec {
  std::string tag;                   // the namespace's name part
  std::pair<std::string, std::string> link;  // the veth pair made first
  std::vector<std::string> setup;    // `ip` commands after it, in order
  // Writes route `i` of `routes` as an `ip -batch` line.
  std::function<void(FILE*, int i, int routes)> route;
};

// The namespace of `spec` holding `routes` routes, or null with the reason in *why.
inline vemto_platform::TestNetns* RouteNamespace(const RouteNamespaceSpec& spec, int routes, std::string* why) {
  static std::map<std::pair<std::string, int>, std::unique_ptr<vemto_platform::TestNetns>> made;
  auto found = made.find({spec.tag, routes});
  if (found != made.end()) return found->second.get();
  auto ns = std::make_unique<vemto_platform::TestNetns>(spec.tag + std::to_string(routes));
  if (!ns->skipReason().empty()) {
    *why = ns->skipReason();
    return nullptr;
  }
  if (!ns->AddQuietLink(spec.link.first, spec.link.second)) {
    *why = "the bench's link could not be set up";
    return nullptr;
  }
  for (const std::string& command : spec.setup) {
    if (!ns->ip(command)) {
      *why = "setup failed: " + command;
      return nullptr;
    }
  }
  std::string path = "/tmp/" + spec.tag + "-XXXXXX";
  const int fd = mkstemp(&path[0]);
  if (fd < 0) {
    *why = "no batch file";
    return nullptr;
  }
  FILE* batch = fdopen(fd, "w");
  for (int i = 0; i < routes; ++i) spec.route(batch, i, routes);
  fclose(batch);
  const bool added = ns->ip("-batch " + path);
  unlink(path.c_str());
  if (!added) {
    *why = "the routes could not be added";
    return nullptr;
  }
  return made.emplace(std::make_pair(spec.tag, routes), std::move(ns)).first->second.get();
}

// Moves the benchmark's thread into the namespace for state.range(0) routes, or skips it.
inline bool EnterRouteNamespace(benchmark::State& state, const RouteNamespaceSpec& spec,
                                vemto_platform::TestNetns** ns) {
  std::string why;
  *ns = RouteNamespace(spec, static_cast<int>(state.range(0)), &why);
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

// Times reading the namespace's table of both families through the NetIO route table, the read
// the routing benchmarks measure their work against.
inline void TimeNetIoRouteRead(benchmark::State& state, const RouteNamespaceSpec& spec) {
  vemto_platform::TestNetns* ns = nullptr;
  if (!EnterRouteNamespace(state, spec, &ns)) return;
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

}  // namespace bench
