// The gateway web session's data paths.
//
// GetConfig: URLConnectEx::GetConfig of 1 MiB from nginx over TLS (a test PKI identity, its root
// a machine anchor in a scratch root), beside a plain libcurl easy transfer of the same URL into
// a memory buffer in the same run. Both make a new connection and TLS handshake per transfer, as
// GetConfig does. The difference is the worker-thread protocol (one command and one done event
// per 1023-byte read), the byte-wise widening and the text appends.
#include <curl/curl.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/m_strings.h"
#include "gateway/url_connect.h"
#include "platform/code_signing.h"
#include "platform/testing/test_nginx.h"
#include "platform/testing/test_pki.h"
#include "platform/testing/test_root.h"

namespace {

constexpr size_t kMiB = 1 << 20;

// nginx, the anchor and a CA file for plain libcurl, made once for the program.
struct Web {
  vemto_platform::TestRoot root{0755};
  std::unique_ptr<vemto_platform::TestNginx> nginx;
  std::string caFile;
  std::string url;

  Web() {
    const vemto_platform::TestPki& pki = vemto_platform::TestPki::Get();
    nginx.reset(new vemto_platform::TestNginx({{"valid", &pki.server, ""}}));
    if (!nginx->skipReason().empty()) return;
    std::string big(kMiB, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    nginx->WriteFile("big", big);
    vemto_platform::AddToMachineStore(u"Root", pki.root.cert.get(), root.path());
    caFile = root.path() + "/bench-ca.pem";
    if (FILE* f = std::fopen(caFile.c_str(), "wb")) {
      const std::string pem = vemto_platform::ToPem(pki.root.cert.get());
      std::fwrite(pem.data(), 1, pem.size(), f);
      std::fclose(f);
    }
    url = "https://127.0.0.1:" + std::to_string(nginx->port("valid")) + "/big";
  }
};

Web& TheWeb() {
  static Web web;
  return web;
}

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BM_GetConfig1MiB(benchmark::State& state) {
  Web& web = TheWeb();
  if (!web.nginx->skipReason().empty()) {
    state.SkipWithError(web.nginx->skipReason().c_str());
    return;
  }
  const CString url = toCString(web.url);
  for (auto _ : state) {
    URLConnectEx connection(INTERNET_OPEN_TYPE_DIRECT);
    CString text;
    const int got = connection.GetConfig(url, text);
    if (got != static_cast<int>(kMiB) || text.GetLength() != static_cast<int>(kMiB)) {
      state.SkipWithError("GetConfig did not bring the whole answer");
      return;
    }
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_GetConfig1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainLibcurl1MiB(benchmark::State& state) {
  Web& web = TheWeb();
  if (!web.nginx->skipReason().empty()) {
    state.SkipWithError(web.nginx->skipReason().c_str());
    return;
  }
  for (auto _ : state) {
    CURL* easy = curl_easy_init();
    std::string body;
    curl_easy_setopt(easy, CURLOPT_URL, web.url.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, web.caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    const CURLcode code = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    if (code != CURLE_OK || body.size() != kMiB) {
      state.SkipWithError(curl_easy_strerror(code));
      return;
    }
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_PlainLibcurl1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same transfer through the platform client directly on one thread, in reads of 1023
// bytes: what the layer costs without the worker-thread protocol.
void BM_WinInetDirect1MiB(benchmark::State& state) {
  Web& web = TheWeb();
  if (!web.nginx->skipReason().empty()) {
    state.SkipWithError(web.nginx->skipReason().c_str());
    return;
  }
  const std::u16string path = u"/big";
  for (auto _ : state) {
    HINTERNET session = InternetOpenW(u"bench", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET connection = InternetConnectW(session, u"127.0.0.1", static_cast<INTERNET_PORT>(web.nginx->port("valid")),
                                            nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    HINTERNET request = HttpOpenRequestW(connection, u"GET", path.c_str(), nullptr, nullptr, nullptr,
                                         URLCONNECT_DEFAULT_REQUEST_FLAGS | INTERNET_FLAG_SECURE, 0);
    size_t total = 0;
    if (HttpSendRequestW(request, nullptr, 0, nullptr, 0)) {
      char buffer[1023];
      DWORD available = 0, got = 0;
      while (InternetQueryDataAvailable(request, &available, 0, 0) && available > 0 &&
             InternetReadFile(request, buffer, available < sizeof(buffer) ? available : sizeof(buffer), &got) && got > 0)
        total += got;
    }
    InternetCloseHandle(session);
    if (total != kMiB) {
      state.SkipWithError("the platform client did not bring the whole answer");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_WinInetDirect1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
