// The proxy lookup's two costs: a lookup that runs a proxy script (the script process's start,
// the script, its answer) against its floor, starting a process that does nothing plus evaluating
// the same script in a Duktape heap of this process; and a lookup answered from the per-URL table
// against a bare lookup of the same name in a property list.
#include <benchmark/benchmark.h>

#include <string>

#include "base/hash_table.h"
#include "hostevents/event_handler_impl.h"
#include "script_floor.h"

namespace {

// For the host below the script makes every test and answers DIRECT, so no proxy is tried.
using script_floor::kScript;
const char kHost[] = "gw.corp.lan";

class ScriptHandler : public UEventHandlerImpl {
 public:
  // The script as if fetched once: every lookup of a new URL runs it.
  void loadScript(const char* text) {
    UProxyInfo settings;
    settings.useSystemSettings = 0;
    settings.autoConfig = 1;
    settings.autoConfigUrl = u"http://pac.corp.lan/proxy.pac";
    mEventHandlerSetProxy(&settings);
    std::u16string wide;
    for (const char* c = text; *c; ++c) wide.push_back(static_cast<char16_t>(*c));
    m_proxyInfo.autoConfigScript = wide.c_str();
  }
  bool scriptModeOn() const { return m_proxyInfo.autoConfig != 0; }
};

void BM_LookupRunningScript(benchmark::State& state) {
  ScriptHandler handler;
  handler.loadScript(kScript);
  unsigned serial = 0;
  for (auto _ : state) {
    // A URL of its own each time, so the per-URL table never answers.
    CString url;
    url.Format(u"https://%S/%u", kHost, ++serial);
    UProxyInfo answer;
    if (handler.mEventHandlerFindProxyForUrl(url, &answer) != 0 || answer.useProxy || !handler.scriptModeOn())
      state.SkipWithError("the script gave no answer");
  }
}
BENCHMARK(BM_LookupRunningScript)->Unit(benchmark::kMicrosecond);

void BM_TrueProcessPlusInProcessDuktape(benchmark::State& state) {
  unsigned serial = 0;
  for (auto _ : state) {
    const std::string url = "https://" + std::string(kHost) + "/" + std::to_string(++serial);
    if (!script_floor::Run(kScript, url.c_str(), kHost)) state.SkipWithError("no answer");
  }
}
BENCHMARK(BM_TrueProcessPlusInProcessDuktape)->Unit(benchmark::kMicrosecond);

const WCHAR kUrl[] = u"https://gw.example.com/myvpn/tunnel";

void BM_LookupFromTheTable(benchmark::State& state) {
  UEventHandlerImpl handler;
  UProxyInfo settings;
  settings.useSystemSettings = 0;
  handler.mEventHandlerSetProxy(&settings);
  UProxyInfo remembered;
  remembered.useProxy = 1;
  remembered.proxyHost = u"proxy.corp.lan";
  remembered.proxyPort = 3128;
  handler.mEventHandlerSetProxyForUrl(kUrl, &remembered);
  for (auto _ : state) {
    UProxyInfo answer;
    handler.mEventHandlerFindProxyForUrl(kUrl, &answer);
    if (answer.proxyPort != 3128) state.SkipWithError("not answered from the table");
    benchmark::DoNotOptimize(answer.proxyHost);
  }
}
BENCHMARK(BM_LookupFromTheTable);

void BM_PropertyListLookup(benchmark::State& state) {
  UPropertyList table;
  table.setProperty(kUrl, u"proxy.corp.lan:3128");
  for (auto _ : state) {
    UHashTableItem* item = table.findItem(kUrl);
    benchmark::DoNotOptimize(item);
  }
}
BENCHMARK(BM_PropertyListLookup);

}  // namespace
