// The certificate service's logger: a log file that several processes of one integrity level
// share, every write serialised by a system-wide mutex named after that level; an oversized
// file is moved aside to ".bak"; the logger reopens itself when the logging settings change.
#pragma once

#include <atomic>
#include <cstdio>

#include "base/cstring.h"
#include "base/file_error_log.h"
#include "platform/windows.h"

// Where the logging settings are watched (a change reopens the log).
#define WATCHED_LOGGING_KEY u"SOFTWARE\\Vemto Networks\\RemoteAccess\\Logging"
#define LOG_FILE_MUTEX_NAME u"Vemto_Networks_Log_File_Mutex"
#define CLIENT_LOG_FILE_NAME u"logterminal.txt"

// The integrity level of a process's token: 0x1000 (low), 0x2000 (medium), 0x3000 (high) or
// 0x4000 (system); 0x1000 when it cannot be read.
DWORD uGetProcessIntegrityLevel(HANDLE process);

class UFileErrorLogEx : public UFileErrorLogBase {
 public:
  UFileErrorLogEx();
  ~UFileErrorLogEx() override;

  // Empties the log file and starts it with the system description; 0 or the last error.
  virtual int RestartFile();

  // 0 when the file is (or already was) open, else the last error. Name and mode are not used:
  // the file is the one of the constructor, always appended to.
  int Open(LPCWSTR fileName, LPCWSTR mode) override;
  int Close() override;
  int WriteLogData(LPCWSTR text, const BYTE* data, DWORD count) override;
  int WriteLogByte(const BYTE* data, DWORD count) override;
  // -1 when the file is not open or there is no text; 0 when the mutex could not be taken (the
  // line is dropped); else the text's length in characters.
  int WriteLogLine(LPCWSTR record) override;
  CString GetFileName() override { return m_filePath; }

  // The mutex's name, for the record and for tests.
  const CString& MutexName() const { return m_mutexName; }

 protected:
  static const DWORD kOpenWaitMs = 1000;
  static const DWORD kWriteWaitMs = 1000;
  static const DWORD kCloseWaitMs = 3000;

 private:
  typedef LSTATUS(WINAPI* PFN_RegNotifyChangeKeyValue)(HKEY, BOOL, DWORD, HANDLE, BOOL);

  // True when the mutex was taken within the time (an abandoned one counts).
  bool acquire(DWORD ms);
  void release();
  // Opens the file appending, shared and owner-only, moving an oversized one aside first; the
  // stream is unbuffered text. Called with the mutex held.
  bool openStream(bool empty);
  // A whole line (prefix and body) in one write; false on a short write.
  bool writeBytes(const std::string& bytes);
  // The module name of the line prefix (set once, before the log is shared between threads).
  std::string moduleUtf8() const;
  void watchSettings();
  // The size check of every 50th line; called with the mutex held.
  void countLine();
  // Reopens the log when the watched settings changed; called with the mutex held.
  void checkSettings();

  DWORD m_lineCounter;
  PFN_RegNotifyChangeKeyValue m_pfnRegNotifyChangeKeyValue;
  HMODULE m_hAdvapi32;
  HANDLE m_hMutex;
  CString m_mutexName;
  CString m_filePath;
  HKEY m_hWatchedKey;
  HANDLE m_hChangeEvent;
  std::atomic<FILE*> m_stream;
  int m_fd;  // the stream's descriptor (the stream owns it), for its size; -1 when closed
  bool m_opening;  // the banner of an open is being written: no reopen, no size check
};

class UClientFileErrorLog : public UFileErrorLogEx {
 public:
  // The name becomes the module name of every line when none is set yet.
  int Open(LPCWSTR name, LPCWSTR mode) override;
};
