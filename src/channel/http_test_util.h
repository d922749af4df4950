// Test code only: a scripted channel whose empty readiness polls take their time on a test's
// manual clock, as a real transport's would (each isAvailable(ms) answering 0 moves the clock
// on by ms), so that the HTTP layer's waits of tens of seconds run in microseconds.
#pragma once

#include <cstring>
#include <string>

#include "channel/channel_test_util.h"
#include "platform/clock.h"

class UClockedScriptedChannel : public UScriptedChannel {
 public:
  explicit UClockedScriptedChannel(vemto_platform::ManualClock& clock) : m_clock(clock) {}

  int isAvailable(DWORD waitMs) override {
    ++polls;
    const int answer = UScriptedChannel::isAvailable(waitMs);
    if (answer == 0) m_clock.AdvanceMs(waitMs);
    return answer;
  }

  // `count` empty polls before the next step.
  void Silence(int count) {
    for (int i = 0; i < count; ++i) Available(0);
  }

  int polls = 0;

 private:
  vemto_platform::ManualClock& m_clock;
};

// A tunnel-open request with its IP-version piece written as "{ip}": whether the system offers
// IPv6 is the platform's to say, not the test's.
inline std::string RequestWithoutIPVersions(std::string request) {
  for (const char* piece : {"ipv4=yes&ipv6=yes", "ipv4=yes&ipv6=no"}) {
    const size_t at = request.find(piece);
    if (at != std::string::npos) return request.replace(at, std::strlen(piece), "{ip}");
  }
  return request;
}
