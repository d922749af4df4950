// The interface state IP Helper keeps because the kernel has none: each IP interface's metric and
// its UseAutomaticMetric and DisableDefaultRoutes flags, per network namespace, family and
// interface, for this process. A route's row metric is its kernel priority less its interface's
// metric. Layer-internal (the route reads and writes, the interface rows, the adapters, and
// remote access for its entries' metrics).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/types.h"

namespace vemto_platform {

struct InterfaceMetricState {
  DWORD metric = 0;
  bool useAutomaticMetric = true;
  bool disableDefaultRoutes = false;
};

// The network namespace of the calling thread (its inode number); 0 when it cannot be told.
ULONG64 CurrentNetworkNamespace();

// The kept state of an interface of the calling thread's namespace (family: the platform's AF_INET
// or AF_INET6). State kept for another link of the same index (the link went and another came,
// told apart by its name) counts as none and is dropped.
InterfaceMetricState GetInterfaceMetricState(int family, DWORD index, const std::string& name);
void SetInterfaceMetricState(int family, DWORD index, const std::string& name, const InterfaceMetricState& state);
// Only the metric (remote access sets its entries' metrics so); the flags stay.
void SetInterfaceMetric(int family, DWORD index, const std::string& name, DWORD metric);

// The metrics of one namespace for a walk over many routes: one lookup of the store, then the
// interface's metric by (family, index); links whose name changed are skipped by the caller's
// names (index -> name).
class InterfaceMetricsSnapshot {
 public:
  // names: the namespace's links (index, name), as just read from the kernel.
  explicit InterfaceMetricsSnapshot(const std::vector<std::pair<DWORD, std::string>>& names);
  DWORD Metric(int family, DWORD index) const;

 private:
  struct Entry {
    int family;
    DWORD index;
    DWORD metric;
  };
  std::vector<Entry> m_entries;
};

// Tests: forgets every kept state.
void ResetInterfaceMetrics();

}  // namespace vemto_platform
