// The logger that writes the log file: one line per record with a dated prefix, CR LF line ends,
// a system description and banner at the top, and one ".bak" generation when the file grows too
// large.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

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
  // The prefix of every line: UTC date and time with milliseconds, process id, thread id and
  // the module name (UTF-8); with crlf a "\n" in the name is stored as CR LF.
  void appendLinePrefix(std::string& line, const std::string& module, bool crlf) const;
  // Appends UTF-16 text in the ANSI code page; with crlf each "\n" as CR LF.
  static void appendAnsi(std::string& out, LPCWSTR text, int length, bool crlf);
  // The lines written after every open: the program's path, its version (when asked for), the
  // user's locale and, at level 48, the current level; through the logger's own writers.
  void writeBanner(bool withVersion);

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
  void SetProperty(LPCWSTR name, LPCWSTR value) override;

  // The configured level: LogLevel of the user's then the machine's logging key, then the two
  // DebugLevel values; 63 when none is set (all bits set counts as not set).
  static int readLogLevel();

 private:
  // Under the lock, after every write: at every kLogSizeCheckInterval-th, a file above the
  // limit is copied to ".bak" and started anew. While the copy fails the file is kept and
  // written on; the copy is tried again after twice as many checks each time (at most
  // kMaxCopyRetryChecks), and once the file reaches twice the limit further lines are
  // dropped (counted, and reported in the next file) until a copy succeeds.
  void checkFileSize();
  // The file's size; false when it cannot be had.
  bool getFileSize(ULONGLONG& size) const;
  // Appends the dated line prefix.
  void appendPrefix(std::string& line) const;
  // Under the lock: writes the bytes and flushes; false without a stream, on a short write,
  // and for a line dropped while the file is full. Then the size check.
  bool writeLine(const std::string& line);
  // Writes "<level>,,,, <text>" with its prefix at once, whether or not the file is full.
  void writeNote(LPCWSTR text);

  UCriticalSection m_lock;
  CString m_fileName;
  FILE* m_stream;  // binary: line ends are made CR LF by the logger itself for a text mode
  DWORD m_lineCounter;
  std::atomic<bool> m_crlf;  // the mode asked for text: each "\n" is stored as CR LF
  // The module name of the prefix in UTF-8. Lines read it without the lock, so a name that is
  // replaced stays alive with the logger.
  std::atomic<const std::string*> m_module;
  std::vector<std::unique_ptr<std::string>> m_moduleNames;
  // The ".bak" copy: checks still to skip before the next try, failures in a row, lines dropped.
  DWORD m_copySkip;
  DWORD m_copyFailures;
  bool m_full;
  DWORD m_dropped;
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

// Longest wait between two tries of a failing copy, in size checks.
const DWORD kMaxCopyRetryChecks = 64;

// The plain lines written at the top of a new log file.
CString SGetSystemDescription();

// The temporary folder, for a log file, when it is this account's alone: a file there cannot have
// been planted by another account. When it is not, says on standard error that logName is not
// opened and gives false; without a temporary folder it gives false quietly (the program runs on
// without a log file).
bool PrivateLogFolder(const char* logName, CString& folder);
