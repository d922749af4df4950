// An in-memory logger for tests: keeps every record handed to it, at a level the test sets,
// and installs itself as the process-wide logger for its lifetime.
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
    std::lock_guard<std::mutex> guard(m_mutex);
    lines.push_back(vemto_platform::Utf16ToUtf8(line.c_str()));
    m_added.notify_all();
    return static_cast<int>(line.size());
  }
  // Waits (in real time, at most ms) until a record holding `text` is written, by any thread.
  bool WaitForLine(const std::string& text, DWORD ms = 10000) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_added.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      for (const auto& line : lines)
        if (line.find(text) != std::string::npos) return true;
      return false;
    });
  }
  CString GetFileName() override { return CString(); }

  // Every record, as UTF-8. Read it once the threads that log have ended, or use WaitForLine.
  std::vector<std::string> lines;

 private:
  IUErrorLog* m_previous;
  std::mutex m_mutex;
  std::condition_variable m_added;
};
