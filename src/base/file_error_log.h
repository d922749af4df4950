// The logger that writes the log file: one line per record with a dated prefix, CR LF line ends,
// a system description and banner at the top, and one ".bak" generation when the file grows too
// large.
#pragma once

#include <cstdio>
#include <string>

#include "base/cstring.h"
#include "base/error_log.h"
#include "base/object.h"
#include "base/sync.h"
#include "platform/windows.h"

// Where the level and the size limit are configured.
#define LOGGING_KEY u"Software\\Vemto Networks\\RemoteAccess\\Logging"
#define PORTWICK_KEY u"Software\\Vemto Networks\\Portwick"
#define BREVANE_PORTWICK_KEY u"Software\\Brevane\\Portwick"

const DWORD kDefaultMaxLogFileSize = 5242880;
const int kDefaultLogLevel = 63;
// The size check runs at every this many writes.
const DWORD kLogSizeCheckInterval = 50;

class UFileErrorLogBase : public UObject, public IUErrorLog {
 public:
  UFileErrorLogBase();
  // "module_name" (exactly) sets the module name of the line prefix; other names are ignored.
  void SetProperty(LPCWSTR name, LPCWSTR value) override;

 protected:
  CString m_moduleName;
  DWORD m_processId;
  DWORD m_maxFileSize;
};

class UFileErrorLog : public UFileErrorLogBase {
 public:
  UFileErrorLog();
  ~UFileErrorLog() override;

  int Open(LPCWSTR fileName, LPCWSTR mode) override;
  int Close() override;
  int WriteLogData(LPCWSTR text, const BYTE* data, DWORD count) override;
  int WriteLogByte(const BYTE* data, DWORD count) override;
  int WriteLogLine(LPCWSTR record) override;
  CString GetFileName() override;

  // The configured level: LogLevel of the user's then the machine's logging key, then the two
  // DebugLevel values; 63 when none is set (all bits set counts as not set).
  static int readLogLevel();

 private:
  void writeBanner();
  void checkFileSize();
  // The file's size; false when it cannot be had.
  bool getFileSize(ULONGLONG& size) const;
  // Appends text to m_bytes in the ANSI code page; the text-mode stream stores "\n" as CR LF.
  void appendText(LPCWSTR text, int length);
  void appendPrefix();
  // Writes m_bytes to the stream; false on a short write.
  bool flushBytes();
  // Under the lock: the line prefix, then what appendBody adds to m_bytes; the stream is then
  // flushed and the size checked. appendBody's result when all reached the stream, else -1
  // (also without a stream).
  template <typename AppendBody>
  int writePrefixedLine(AppendBody appendBody);

  UCriticalSection m_lock;
  CString m_fileName;
  FILE* m_stream;
  DWORD m_lineCounter;
  std::string m_bytes;  // the line being written, reused
};

// A program's process-wide file logger, built as a static object before the entry point: the
// logger in use from its construction (unless one is installed already) until its destruction.
class UGlobalFileErrorLog : public UFileErrorLog {
 public:
  UGlobalFileErrorLog() {
    if (!g_errorLog) g_errorLog = this;
  }
  ~UGlobalFileErrorLog() override {
    if (g_errorLog == this) g_errorLog = nullptr;  // later objects find no logger
  }
};

// The plain lines written at the top of a new log file.
CString SGetSystemDescription();
