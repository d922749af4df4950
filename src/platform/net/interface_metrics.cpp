// The kept interface metrics: one map under one lock, keyed by namespace, family and index.
#include "platform/net/interface_metrics.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <tuple>

namespace vemto_platform {

namespace {

// The link name is kept with the state so that a later lookup can tell when the same index now
// belongs to a different link.
struct Kept {
  std::string name;  // the link's name when the state was set
  InterfaceMetricState state;
};

using Key = std::tuple<ULONG64, int, DWORD>;

// Guards every use of the store, including the snapshot's walk and the erase done by a read.
std::mutex g_lock;
std::map<Key, Kept>& Store() {
  static std::map<Key, Kept> store;
  return store;
}

}  // namespace

// The inode of the thread's net namespace file tells namespaces apart. When stat fails, the key is
// 0, which every such thread shares.
ULONG64 CurrentNetworkNamespace() {
  struct stat st;
  if (stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return static_cast<ULONG64>(st.st_ino);
}

InterfaceMetricState GetInterfaceMetricState(int family, DWORD index, const std::string& name) {
  const Key key{CurrentNetworkNamespace(), family, index};
  std::lock_guard<std::mutex> hold(g_lock);
  auto it = Store().find(key);
  if (it == Store().end()) return InterfaceMetricState();
  // A name mismatch means the index now belongs to another link. The stale entry is erased, so
  // even a read changes the store and needs the lock.
  if (it->second.name != name) {
    Store().erase(it);
    return InterfaceMetricState();
  }
  return it->second.state;
}

void SetInterfaceMetricState(int family, DWORD index, const std::string& name, const InterfaceMetricState& state) {
  const Key key{CurrentNetworkNamespace(), family, index};
  std::lock_guard<std::mutex> hold(g_lock);
  Store()[key] = Kept{name, state};
}

void SetInterfaceMetric(int family, DWORD index, const std::string& name, DWORD metric) {
  // Reads the current state (dropping a stale one) and writes it back with only the metric
  // changed, so both flags keep their values.
  InterfaceMetricState state = GetInterfaceMetricState(family, index, name);
  state.metric = metric;
  SetInterfaceMetricState(family, index, name, state);
}

InterfaceMetricsSnapshot::InterfaceMetricsSnapshot(const std::vector<std::pair<DWORD, std::string>>& names) {
  const ULONG64 ns = CurrentNetworkNamespace();
  std::lock_guard<std::mutex> hold(g_lock);
  auto& store = Store();
  // Keys order by namespace first. So lower_bound on (ns, 0, 0) lands on this namespace's first
  // entry, and the loop stops at the next namespace.
  for (auto it = store.lower_bound(Key{ns, 0, 0}); it != store.end() && std::get<0>(it->first) == ns; ++it) {
    const DWORD index = std::get<2>(it->first);
    for (const auto& link : names) {
      // Only entries whose index and name both match a listed link are copied, so a renamed or
      // vanished link reads as 0. Nothing is erased here.
      if (link.first == index && link.second == it->second.name) {
        m_entries.push_back(Entry{std::get<1>(it->first), index, it->second.state.metric});
        break;
      }
    }
  }
}

// Linear search over the copied entries; returns 0 when the interface has no kept state.
DWORD InterfaceMetricsSnapshot::Metric(int family, DWORD index) const {
  for (const Entry& e : m_entries)
    if (e.family == family && e.index == index) return e.metric;
  return 0;
}

void ResetInterfaceMetrics() {
  std::lock_guard<std::mutex> hold(g_lock);
  Store().clear();
}

}  // namespace vemto_platform
