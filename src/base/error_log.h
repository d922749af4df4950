// The logger interface every part of the program writes through, and the
// process-wide pointer to the logger in use.
#pragma once

#include <atomic>
#include <cstdarg>

#include "base/cstring.h"
#include "platform/windows.h"

// Message levels: a message is written when the logger's level is at least its own.
enum {
  U_LOG_ALWAYS = 0,
  U_LOG_ERROR = 1,
  U_LOG_WARNING = 2,
  U_LOG_INFO = 48,
  U_LOG_DEBUG = 80,
  U_LOG_TRACE = 112,
};

class IUErrorLog {
 public:
  IUErrorLog() = default;
  IUErrorLog(const IUErrorLog&) = delete;
  IUErrorLog& operator=(const IUErrorLog&) = delete;

  // 0 when the file is open afterwards, else the Windows error of the failed open.
  virtual int Open(LPCWSTR fileName, LPCWSTR mode) = 0;
  virtual int Close() = 0;

  // printf-style writers for code that does not build records; the text brings its
  // own line break.
  virtual int WriteLog(int a_iPriority, LPCWSTR lpszMsg, ...);
  virtual int WriteLog(LPCWSTR lpszMsg, ...);
  virtual int WriteLogString(int a_iPriority, LPCWSTR text);
  virtual int WriteLogString(LPCWSTR text);
  virtual int WriteLogStringAlways(LPCWSTR text);

  // A data line (text then the raw bytes) and raw bytes alone; the count, or -1.
  virtual int WriteLogData(LPCWSTR text, const BYTE* data, DWORD count) = 0;
  virtual int WriteLogByte(const BYTE* data, DWORD count) = 0;
  virtual int WriteLogHex(int a_iPriority, const BYTE* data, DWORD count);

  // Writes one complete record; its length in characters, or -1 when nothing was written.
  virtual int WriteLogLine(LPCWSTR record) = 0;
  virtual CString GetFileName() = 0;

  virtual int GetLevel();
  virtual int SetLevel(int level);
  virtual void SetProperty(LPCWSTR name, LPCWSTR value);

  virtual ~IUErrorLog();

 protected:
  // Read by every call site of every thread without a lock.
  std::atomic<int> m_level{1};

 private:
  int formatAndWrite(int priority, LPCWSTR fmt, va_list args, LPCWSTR nullText);
};

// The logger in use; null means nothing is logged. Set only before the entry point and
// cleared at exit.
extern IUErrorLog* g_errorLog;
