// The proxy lookup's two costs: a lookup that runs a proxy script (the script process's start,
// the script, its answer) against its floor, starting a process that does nothing plus evaluating
// the same script in a Duktape heap of this process; and a lookup answered from the per-URL table
// against a bare lookup of the same name in a property list.
#include <benchmark/benchmark.h>
#include <duktape.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <string>

#include "base/hash_table.h"
#include "hostevents/event_handler_impl.h"

namespace {

// A script of the usual shape; for the host below every test is made and it answers DIRECT, so
// no proxy is tried.
const char kScript[] =
    "function FindProxyForURL(url, host) {\n"
    "  if (isPlainHostName(host) || dnsDomainIs(host, '.corp.lan')) return 'DIRECT';\n"
    "  if (shExpMatch(url, 'https://*')) return 'PROXY p1.corp.lan:8080; PROXY p2.corp.lan:8080; DIRECT';\n"
    "  return 'PROXY p1.corp.lan:3128';\n"
    "}\n";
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

duk_ret_t DukDnsDomainIs(duk_context* ctx) {
  const char* host = duk_safe_to_string(ctx, 0);
  const char* domain = duk_safe_to_string(ctx, 1);
  const size_t h = strlen(host), d = strlen(domain);
  duk_push_boolean(ctx, h >= d && strcmp(host + h - d, domain) == 0);
  return 1;
}

duk_ret_t DukIsPlainHostName(duk_context* ctx) {
  duk_push_boolean(ctx, strchr(duk_safe_to_string(ctx, 0), '.') == nullptr);
  return 1;
}

void BM_TrueProcessPlusInProcessDuktape(benchmark::State& state) {
  char path[] = "/bin/true";
  char* argv[] = {path, nullptr};
  char* envp[] = {nullptr};
  unsigned serial = 0;
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, path, nullptr, nullptr, argv, envp) != 0) state.SkipWithError("no /bin/true");
    int status;
    waitpid(pid, &status, 0);
    duk_context* ctx = duk_create_heap_default();
    duk_push_global_object(ctx);
    duk_push_c_function(ctx, DukDnsDomainIs, 2);
    duk_put_prop_string(ctx, -2, "dnsDomainIs");
    duk_push_c_function(ctx, DukIsPlainHostName, 1);
    duk_put_prop_string(ctx, -2, "isPlainHostName");
    duk_pop(ctx);
    duk_peval_string_noresult(ctx, kScript);
    duk_push_global_object(ctx);
    duk_get_prop_string(ctx, -1, "FindProxyForURL");
    const std::string url = "https://" + std::string(kHost) + "/" + std::to_string(++serial);
    duk_push_string(ctx, url.c_str());
    duk_push_string(ctx, kHost);
    if (duk_pcall(ctx, 2) != DUK_EXEC_SUCCESS || !duk_is_string(ctx, -1)) state.SkipWithError("no answer");
    benchmark::DoNotOptimize(duk_get_string(ctx, -1));
    duk_destroy_heap(ctx);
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
