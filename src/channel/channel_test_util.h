// UScriptedChannel: a channel for tests that plays the peer from a script. It sits at the
// bottom of a stack (or under the channel a test drives) and answers the channel above it.
//
// The script is a list of steps taken in order:
//   ExpectWrite(bytes)              the next writes must carry exactly these bytes, in as many
//                                   calls as the channel above needs; .Short(n) takes at most
//                                   n bytes per call (a short write), .Pending() makes the
//                                   first isWriteable answer 0 before the bytes are taken.
//   WriteFails(code)                the next write answers code (negative).
//   Read(bytes)                     canned bytes for the next reads; .Short(n) hands out at
//                                   most n per call; .Pending() makes the first Read answer 0
//                                   and the first isAvailable 0 (nothing there yet) before
//                                   the bytes are ready.
//   ReadFails(code)                 the next read answers code (negative).
//   Shutdown()                      the peer closed in order: reads answer -2 from here on;
//                                   writes go on with the steps behind it (a half close).
//   Available(n)                    the next isAvailable answers n (any value, -1 included).
// A write or read that the script does not expect is recorded as a mismatch and answers -1.
// With RecordWrites() the channel takes every write without a script (limited per call by
// a function the test gives) and keeps the calls in `writes`.
//
// For a driver that waits on the channel (a tunnel's pump): `socket` is what getReadSocket and
// getWriteSocket answer, `readEvent`/`writeEvent` what getReadEvent/getWriteEvent answer (null
// by default: no overlapped I/O); `writeable` holds answers isWriteable gives first, one per
// call; `onOpen` replaces openResult; `readLengths` keeps the size of every Read asked.
//
// Test code only: one thread at a time, like every channel.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "channel/channel.h"

class UScriptedChannel : public IUChannelImpl {
 public:
  enum class Kind { kWrite, kWriteFails, kRead, kReadFails, kShutdown, kAvailable };

  struct Step {
    Kind kind;
    std::string bytes;
    int code = 0;
    size_t maxPerCall = 0;  // 0: no limit
    bool pending = false;

    Step& Short(size_t n) {
      maxPerCall = n;
      return *this;
    }
    Step& Pending() {
      pending = true;
      return *this;
    }
  };

  explicit UScriptedChannel(ChannelType::Type type = ChannelType::UGenericType)
      : IUChannelImpl(nullptr), m_type(type) {}

  // --- script ------------------------------------------------------------------------
  Step& ExpectWrite(const std::string& bytes) { return add(Step{Kind::kWrite, bytes}); }
  Step& WriteFails(int code) { return add(Step{Kind::kWriteFails, {}, code}); }
  Step& Read(const std::string& bytes) { return add(Step{Kind::kRead, bytes}); }
  Step& ReadFails(int code) { return add(Step{Kind::kReadFails, {}, code}); }
  Step& Shutdown() { return add(Step{Kind::kShutdown, {}}); }
  Step& Available(int answer) { return add(Step{Kind::kAvailable, {}, answer}); }

  // Takes every write without a script; `limit(length)` says how many bytes a call takes
  // (negative: the call fails with that value). Without a function every call takes all.
  void RecordWrites(std::function<int(int length)> limit = nullptr) {
    m_recordAll = true;
    m_writeLimit = std::move(limit);
  }

  // True when every step was used and nothing unexpected happened.
  // A Shutdown step stays in place once reached, so it may be left.
  bool Done() const {
    for (const Step& step : m_steps)
      if (step.kind != Kind::kShutdown) return false;
    return m_mismatches.empty();
  }
  const std::vector<std::string>& Mismatches() const { return m_mismatches; }
  size_t StepsLeft() const { return m_steps.size(); }

  // --- what the channel above did ----------------------------------------------------------
  std::vector<std::string> writes;  // every write call's accepted bytes, in order
  std::string written;              // all of them joined
  int openCalls = 0;
  int closeCalls = 0;
  int openResult = 0;  // what Open answers
  UPropertyList properties;  // the last list handed down (one- or two-argument form)
  int lastMode = -1;         // the mode of the last two-argument setProperties, -1 for none
  UPropertyList reported;    // what getProperties adds

  void SetError(LONG code, const CString& text) { setError(code, text); }
  IUEventHandler* EventHandler() const { return m_pEventHandler; }

  // --- channel -----------------------------------------------------------------------
  using IUChannelImpl::Read;
  using IUChannelImpl::Write;

  ChannelType::Type getType() override { return m_type; }

  std::function<int()> onOpen;    // when set, its answer replaces openResult
  std::vector<int> readLengths;   // the length of every Read asked
  std::deque<int> writeable;      // answers isWriteable gives first
  int shutdownCalls = 0;
  int lastShutdownHow = -1;
  LONGLONG unsentBytes = 0;       // what getUnsentBytes answers
  SOCKET socket = INVALID_SOCKET;
  HANDLE readEvent = nullptr;
  HANDLE writeEvent = nullptr;
  int sharedCountersCalls = 0;

  int Open() override {
    ++openCalls;
    const int result = onOpen ? onOpen() : openResult;
    if (result == 0) m_bOpen = 1;
    return result;
  }
  int Close() override {
    ++closeCalls;
    m_bOpen = 0;
    return 0;
  }
  int shutdown(int how) override {
    ++shutdownCalls;
    lastShutdownHow = how;
    return 0;
  }
  LONGLONG getUnsentBytes() override { return unsentBytes; }
  SOCKET getReadSocket() override { return socket; }
  SOCKET getWriteSocket() override { return socket; }
  HANDLE getReadEvent() override { return readEvent; }
  HANDLE getWriteEvent() override { return writeEvent; }
  void setSharedCounters(UReadTimingRecord* record) override {
    ++sharedCountersCalls;
    timingRecord = record;
  }
  UReadTimingRecord* timingRecord = nullptr;

  int Write(const BYTE* data, int offset, int length) override {
    if (length < 0 || (!data && length > 0)) return mismatch("write with a bad buffer");
    const std::string bytes(reinterpret_cast<const char*>(data ? data + offset : nullptr), data ? length : 0);
    int taken = 0;
    if (m_recordAll) {
      taken = m_writeLimit ? m_writeLimit(length) : length;
      if (taken < 0) return taken;
      taken = std::min(taken, length);
    } else {
      if (m_steps.empty()) return mismatch("unexpected write of " + std::to_string(length) + " bytes");
      // Behind a half close the writes go on with the next steps.
      const size_t at = m_steps.front().kind == Kind::kShutdown && m_steps.size() > 1 ? 1 : 0;
      Step& step = m_steps[at];
      if (step.kind == Kind::kWriteFails) {
        const int code = step.code;
        m_steps.erase(m_steps.begin() + static_cast<long>(at));
        return code;
      }
      if (step.kind != Kind::kWrite) return mismatch("write while the script expects another step");
      if (step.pending) return mismatch("write before the transport became writeable");
      taken = static_cast<int>(std::min<size_t>(bytes.size(), step.bytes.size()));
      if (step.maxPerCall) taken = static_cast<int>(std::min<size_t>(taken, step.maxPerCall));
      if (bytes.compare(0, static_cast<size_t>(taken), step.bytes, 0, static_cast<size_t>(taken)) != 0)
        return mismatch("write carries other bytes than expected");
      step.bytes.erase(0, static_cast<size_t>(taken));
      if (step.bytes.empty()) m_steps.erase(m_steps.begin() + static_cast<long>(at));
    }
    writes.push_back(bytes.substr(0, static_cast<size_t>(taken)));
    written += writes.back();
    m_sent += static_cast<ULONGLONG>(taken);
    return taken;
  }

  int Read(BYTE* buffer, int length) override {
    readLengths.push_back(length);
    if (m_steps.empty()) return mismatch("unexpected read");
    Step& step = m_steps.front();
    switch (step.kind) {
      case Kind::kReadFails: {
        const int code = step.code;
        m_steps.pop_front();
        return code;
      }
      case Kind::kShutdown:
        return -2;  // stays: the peer is gone for good
      case Kind::kRead: {
        if (step.pending) {
          step.pending = false;
          return 0;
        }
        size_t n = std::min(step.bytes.size(), static_cast<size_t>(length > 0 ? length : 0));
        if (step.maxPerCall) n = std::min(n, step.maxPerCall);
        if (n && buffer) std::copy(step.bytes.begin(), step.bytes.begin() + static_cast<long>(n), buffer);
        step.bytes.erase(0, n);
        if (step.bytes.empty()) m_steps.pop_front();
        m_received += n;
        return static_cast<int>(n);
      }
      default:
        return mismatch("read while the script expects another step");
    }
  }

  int isAvailable(DWORD) override {
    if (m_steps.empty()) return 0;
    Step& step = m_steps.front();
    switch (step.kind) {
      case Kind::kAvailable: {
        const int answer = step.code;
        m_steps.pop_front();
        return answer;
      }
      case Kind::kRead:
        if (step.pending) {
          step.pending = false;
          return 0;
        }
        return static_cast<int>(std::min<size_t>(step.bytes.size(), step.maxPerCall ? step.maxPerCall : SIZE_MAX));
      case Kind::kShutdown:
      case Kind::kReadFails:
        return 1;  // readable: the read reports what happened
      default:
        return 0;
    }
  }

  int isWriteable() override {
    if (!writeable.empty()) {
      const int answer = writeable.front();
      writeable.pop_front();
      return answer;
    }
    if (m_recordAll) return 1;
    if (m_steps.empty()) return 1;
    Step& step = m_steps.front();
    if (step.kind == Kind::kWrite && step.pending) {
      step.pending = false;
      return 0;
    }
    return 1;
  }

  int isOpened() override { return m_bOpen; }

  int setProperties(UPropertyList* list, int mode) override {
    lastMode = mode;
    if (list) properties = *list;
    return 0;
  }
  int setProperties(UPropertyList* list) override {
    if (list) properties = *list;
    return 0;
  }
  int getProperties(UPropertyList* list) override {
    if (list) *list += reported;
    return 0;
  }

 private:
  Step& add(Step step) {
    m_steps.push_back(std::move(step));
    return m_steps.back();
  }
  int mismatch(const std::string& what) {
    m_mismatches.push_back(what);
    return -1;
  }

  ChannelType::Type m_type;
  std::deque<Step> m_steps;
  std::vector<std::string> m_mismatches;
  bool m_recordAll = false;
  std::function<int(int)> m_writeLimit;
};
