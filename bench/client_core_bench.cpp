// A session's connect: from connectAsync to state 3 (connected) against the testbed gateway and
// its control-channel peer, with a stored session the gateway accepts: the ping (a TLS
// connection), the session check (the favourites list), the tunnel manager with its session
// command, the control channel (TLS, the "/twyne?" open, the hello and the configuration).
//
// Beside it, in the same run, the same HTTP exchanges made by libcurl: a TLS connection, the
// favourites list with the session cookie, and one more TLS request of the same size for the
// control channel's tunnel open; the control channel's poll floor (its 300 ms pass and the
// worker's 100 ms) is added to that figure by hand in the note, not slept here.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "base/crypted_string.h"
#include "base/error_log.h"
#include "base/reg_access.h"
#include "channel/http_channel.h"
#include "client/zeph_client_core.h"
#include "gateway/lumbrix.h"
#include "platform/code_signing.h"
#include "platform/testing/test_root.h"
#include "platform/utf.h"
#include "testbed_client.h"
#include "twyne/codec_manager.h"

// client_core_curl.cpp: libcurl kept apart from the layer's socket names.
bool CurlFetch(const std::string& url, const std::string& caFile, const std::string& cookie, bool connectOnly);

namespace {

using testbed::json;
using vemto::clientAPI::client_params_t;
using vemto::clientAPI::state;
using vemto::clientAPI::ZephClientCore;

const char kSession[] = "be5c4b1e5e55105e";

struct Bed {
  vemto_platform::TestRoot root{0755};
  std::unique_ptr<testbed::Testbed> bed;
  std::string error;

  Bed() {
    try {
      bed.reset(new testbed::Testbed(
          {{"pki", {{"key_type", "ec"}}},
           {"listeners",
            {{{"name", "gw"}, {"role", "gateway"}, {"tls", json::object()}},
             {{"name", "ctrl"},
              {"role", "lithweave"},
              {"config", {{"configuration", {{"network_access", {{{"id", "na1"}, {"tunnels", json::array()}}}}}}}}}}},
           {"gateway", {{"sessions", {kSession}}, {"twyne", {{"targets", {{"127.0.0.1:3701", "ctrl"}}}}}}}}));
    } catch (const std::exception& e) {
      error = e.what();
      return;
    }
    error = vemto_platform::InstallCertificate(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"Root", bed->pki("root"));
    UCodecManager::Init();
    UCryptedString::Init();
    UHTTPChannel::resetPreconfigStateForTest(1);
  }
  std::string Url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(bed->port("gw")) + path; }
};

Bed& TheBed() {
  static Bed bed;
  return bed;
}

client_params_t Params(const Bed& bed) {
  client_params_t params;
  params.server.service = 2;
  params.server.host = u"127.0.0.1";
  params.server.port = static_cast<USHORT>(bed.bed->port("gw"));
  params.sessionId = CString(vemto_platform::Utf8ToUtf16(kSession).c_str());
  params.userName = u"user";
  params.password = u"password";
  return params;
}

void BM_ConnectToConnected(benchmark::State& state) {
  Bed& bed = TheBed();
  if (!bed.error.empty()) {
    state.SkipWithError(bed.error.c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    // A new core each time: the first configuration of a core is awaited once only.
    UAutoRefPtr<ZephClientCore> core(new ZephClientCore(Params(bed), [] { USetDefaultEventHandler(nullptr); }));
    USetDefaultEventHandler(core.get());
    std::atomic<bool> no{false};
    state.ResumeTiming();
    try {
      core->processEvents(core->session().connectAsync(), no, false);
    } catch (...) {
    }
    state.PauseTiming();
    const bool connected = core->session().getState() == state::connected;
    if (connected) {
      try {
        core->processEvents(core->session().disconnectAsync(), no, false);
      } catch (...) {
      }
    }
    core.reset();
    state.ResumeTiming();
    if (!connected) {
      state.SkipWithError("the connect failed");
      return;
    }
  }
}
BENCHMARK(BM_ConnectToConnected)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// One TLS request with libcurl on a new connection, as each of the client core's requests is.
bool Fetch(const Bed& bed, const std::string& path, bool connectOnly) {
  return CurlFetch(bed.Url(path), bed.bed->pki("root"), std::string("QMXSession=") + kSession, connectOnly);
}

void BM_CurlSameExchanges(benchmark::State& state) {
  Bed& bed = TheBed();
  if (!bed.error.empty()) {
    state.SkipWithError(bed.error.c_str());
    return;
  }
  for (auto _ : state) {
    const bool ok = Fetch(bed, "/", true) && Fetch(bed, "/qnook/vpn/index.php3?outform=xml", false) &&
                    Fetch(bed, "/qnook/vpn/index.php3?outform=xml", false);
    if (!ok) {
      state.SkipWithError("curl failed");
      return;
    }
  }
}
BENCHMARK(BM_CurlSameExchanges)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
