// An in-memory logger for tests: keeps every record handed to it, at a level the test sets,
// and installs itself as the process-wide logger for its lifetime. Records may come from any
// thread; read `lines` directly once they have ended, or through contains() while they run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/error_log.h"
#include "platform/utf.h"

class URecordingLog : public IUErrorLog {
 public:
  explicit URecordingLog(int level = 63) : m_previous(g_errorLog) {
    m_level = level;
    g_errorLog = this;
  }
  ~URecordingLog() override { g_errorLog = m_previous; }

  // No file behind this logger.
  int Open(LPCWSTR, LPCWSTR) override { return ERROR_NOT_SUPPORTED; }
  int Close() override { return 0; }
  int WriteLogData(LPCWSTR, const BYTE*, DWORD) override { return -1; }
  int WriteLogByte(const BYTE*, DWORD) override { return -1; }
  int WriteLogLine(LPCWSTR record) override {
    std::u16string line = record ? std::u16string(record) : std::u16string();
    std::lock_guard<std::mutex> guard(m_lock);
    lines.push_back(vemto_platform::Utf16ToUtf8(line.c_str()));
    m_added.notify_all();
    return static_cast<int>(line.size());
  }
  // True when a record holds the text.
  bool contains(const std::string& text) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // A copy of the records so far, safe to take while other threads write.
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> guard(m_lock);
    return lines;
  }
  // Waits (in real time, at most ms) until a record holding `text` is written, by any thread.
  bool WaitForLine(const std::string& text, DWORD ms = 10000) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_added.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      for (const auto& line : lines)
        if (line.find(text) != std::string::npos) return true;
      return false;
    });
  }
  CString GetFileName() override { return CString(); }

  // Every record, as UTF-8. Read it once the threads that log have ended, or use contains()
  // or WaitForLine.
  std::vector<std::string> lines;

 private:
  IUErrorLog* m_previous;
  std::mutex m_lock;
  std::condition_variable m_added;
};
