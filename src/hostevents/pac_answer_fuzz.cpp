// The walk over any answer text: every proxy it tests or takes is a host and a port written in
// the text behind a "PROXY" (the port from 1 to 65535), it tests at most 32 proxies, and a taken
// proxy is the last one tested or the preferred address; a direct answer leaves the outputs.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hostevents/pac_answer.h"

namespace {

// The host is a piece of the text behind a "PROXY", and the port's digits stand behind it.
bool Written(const std::u16string& text, const std::u16string& host, int port) {
  if (port < 1 || port > 65535 || host.empty()) return false;
  const size_t at = text.find(host, text.find(u"PROXY"));
  if (at == std::u16string::npos) return false;
  std::u16string digits;
  for (char c : std::to_string(port)) digits += static_cast<char16_t>(c);
  return text.find(digits, at + host.size()) != std::u16string::npos;
}

class Probe : public IProxyAnswerProbe {
 public:
  Probe(std::u16string preferred, uint8_t pattern) : m_preferred(std::move(preferred)), m_pattern(pattern) {}
  CString preferredAddress() override { return CString(m_preferred.c_str()); }
  bool reachable(const CString& host, int port) override {
    tested.emplace_back(static_cast<LPCWSTR>(host), port);
    // Which proxies answer comes from the input.
    return (m_pattern >> (tested.size() % 8)) & 1;
  }
  std::vector<std::pair<std::u16string, int>> tested;

 private:
  std::u16string m_preferred;
  uint8_t m_pattern;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t pattern = data[0];
  // Two fields separated by a zero unit: the answer, the preferred address.
  std::u16string units;
  for (size_t i = 1; i + 1 < size; i += 2) units += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  const size_t zero = units.find(u'\0');
  const std::u16string answer = units.substr(0, zero);
  std::u16string preferred = zero == std::u16string::npos ? std::u16string() : units.substr(zero + 1);
  preferred = preferred.substr(0, preferred.find(u'\0'));

  Probe probe(preferred, pattern);
  CString host = u"untouched";
  int port = -7;
  const bool taken = WalkProxyAnswer(answer.c_str(), probe, host, port);
  if (probe.tested.size() > static_cast<size_t>(kMaxProxyAnswerTests)) abort();
  for (const auto& t : probe.tested)
    if (!Written(answer, t.first, t.second)) abort();
  if (taken) {
    const std::u16string h(static_cast<LPCWSTR>(host));
    if (!Written(answer, h, port)) abort();
    const bool lastTested = !probe.tested.empty() && probe.tested.back().first == h && probe.tested.back().second == port;
    if (!lastTested && !(h == preferred && !preferred.empty())) abort();
  } else if (std::u16string(static_cast<LPCWSTR>(host)) != u"untouched" || port != -7) {
    abort();
  }
  return 0;
}
