// The tunnel manager's codec choice for a destination: UTunnelSettingsResolver scans every
// address entry of the family (no early exit), so a query costs one rule match per entry.
// Entries: address rules of mixed widths and port lists, as a resource configuration holds them.
#include <benchmark/benchmark.h>

#include "base/cstring.h"
#include "tunnelmgr/tunnel_settings_resolver.h"

namespace {

void Fill(UTunnelSettingsResolver& resolver, int entries) {
  for (int i = 0; i < entries; ++i) {
    CString pattern;
    switch (i % 4) {
      case 0: pattern.Format(u"10.%d.0.0/255.255.0.0:1-65535", i % 256); break;
      case 1: pattern.Format(u"10.%d.%d.0/255.255.255.0:80,443", i % 256, (i / 256) % 256); break;
      case 2: pattern.Format(u"10.%d.%d.%d/255.255.255.255:443", i % 256, (i / 7) % 256, i % 250 + 1); break;
      default: pattern.Format(u"172.16.%d.0/255.255.255.0:8000-9000", i % 256); break;
    }
    resolver.addEntryTCP(pattern, i % 2 ? u"NegotiateLZOCompression" : u"NegotiateBZIP2Compression");
  }
}

void BM_GetCompressionSettingsForHost(benchmark::State& state) {
  UTunnelSettingsResolver resolver;
  Fill(resolver, static_cast<int>(state.range(0)));
  const CString hosts[] = {u"10.2.1.3", u"10.77.0.9", u"172.16.5.20", u"192.0.2.1"};
  size_t n = 0;
  for (auto _ : state) {
    CString codecs = resolver.getCompressionSettingsForHost(hosts[n++ % 4], 443);
    benchmark::DoNotOptimize(codecs);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));  // entries matched per second
  state.counters["entries"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_GetCompressionSettingsForHost)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
