/*
 * Writes log lines from several processes into one file in the temporary folder, with each write
 * serialised by a named mutex whose name carries the process's integrity level. Open takes the
 * mutex, reads the log level and size limit from the registry and opens the file, moving an
 * oversized one to ".bak" first. It then writes a system description to an empty file, writes a
 * banner and arms a registry change notification. Each write takes the mutex, reopens the log if
 * that notification fired, and writes prefix and body in one unbuffered write. Every so many lines
 * it also reopens an oversized file. The stream pointer is atomic, so it can be tested before the
 * mutex is taken.
 */
#include "notarix/client_file_error_log.h"

#include <exception>
#include <string>

#include "base/m_strings.h"
#include "base/message_format.h"
#include "base/reg_access.h"
#include "base/system_texts.h"
#include "platform/crt_stdio.h"
#include "platform/security.h"
#include "platform/utf.h"

namespace {

// A file that reaches 4 GiB is cut even when the configured limit is higher.
const ULONGLONG kFourGiB = 0x100000000ull;

// Counts characters up to the terminating zero, so the caller must pass a non-null text.
int TextLength(LPCWSTR s) {
  int n = 0;
  while (s[n]) ++n;
  return n;
}

}  // namespace

DWORD uGetProcessIntegrityLevel(HANDLE process) {
  static const WCHAR kFunction[] = u"uGetProcessIntegrityLevel";
  HANDLE token = nullptr;
  // Every failure returns the low level, and the mutex name then carries that level's number.
  if (!OpenProcessToken(process, TOKEN_QUERY | TOKEN_QUERY_SOURCE, &token)) {
    U_LOG(U_LOG_WARNING, kFunction, formatMessage(u"Failed to open process token, error", GetLastError()));
    return SECURITY_MANDATORY_LOW_RID;
  }
  DWORD level = SECURITY_MANDATORY_LOW_RID;
  DWORD size = 0;
  // A query without a buffer has to fail so that it reports the size. If it succeeds instead, the
  // low level is returned.
  if (GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size)) {
    U_LOG(U_LOG_WARNING, kFunction, u"First call to GetTokenInformation must fail");
    CloseHandle(token);
    return SECURITY_MANDATORY_LOW_RID;
  }
  // Any other error is only logged, and the allocation and second call below go on with whatever
  // size was reported.
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    U_LOG(U_LOG_WARNING, kFunction, formatMessage(u"Failed to get process token information size, error", GetLastError()));
  auto* label = static_cast<TOKEN_MANDATORY_LABEL*>(LocalAlloc(LPTR, size));
  if (!label) {
    U_LOG(U_LOG_WARNING, kFunction, formatMessage(u"Failed to allocate memory (size, error)", size, GetLastError()));
  } else if (!GetTokenInformation(token, TokenIntegrityLevel, label, size, &size)) {
    U_LOG(U_LOG_WARNING, kFunction, formatMessage(u"Failed to get process token information error", GetLastError()));
  } else {
    // The level is the last subauthority of the label's SID, rounded down to one of the four
    // levels; for example, 0x2100 gives medium (0x2000).
    const DWORD rid = *GetSidSubAuthority(label->Label.Sid, *GetSidSubAuthorityCount(label->Label.Sid) - 1u);
    if (rid < SECURITY_MANDATORY_MEDIUM_RID) {
      level = SECURITY_MANDATORY_LOW_RID;
      U_LOG(U_LOG_INFO, kFunction, u"Running on low integrity level");
    } else if (rid < SECURITY_MANDATORY_HIGH_RID) {
      level = SECURITY_MANDATORY_MEDIUM_RID;
      U_LOG(U_LOG_INFO, kFunction, u"Running on medium integrity level");
    } else if (rid < SECURITY_MANDATORY_SYSTEM_RID) {
      level = SECURITY_MANDATORY_HIGH_RID;
      U_LOG(U_LOG_INFO, kFunction, u"Running on high integrity level");
    } else {
      level = SECURITY_MANDATORY_SYSTEM_RID;
      U_LOG(U_LOG_INFO, kFunction, u"Running on System integrity level");
    }
  }
  // Every path that opened the token reaches this point, so the label (possibly null) and the
  // token are each freed once.
  LocalFree(label);
  CloseHandle(token);
  return level;
}

// ---------------------------------------------------------------------------------------------

UFileErrorLogEx::UFileErrorLogEx()
    : m_lineCounter(0),
      m_pfnRegNotifyChangeKeyValue(nullptr),
      m_hAdvapi32(nullptr),
      m_hMutex(nullptr),
      m_hWatchedKey(nullptr),
      m_hChangeEvent(nullptr),
      m_stream(nullptr),
      m_fd(-1),
      m_opening(false) {
  // Processes at different integrity levels get different mutexes; the medium level, for example,
  // adds the suffix _8192.
  m_mutexName = SFormat(u"%s_%lu", LOG_FILE_MUTEX_NAME, uGetProcessIntegrityLevel(GetCurrentProcess()));
  m_hMutex = CreateMutexW(nullptr, FALSE, m_mutexName);
  // RegNotifyChangeKeyValue is looked up at run time. Without it, no change event is created and
  // watchSettings does nothing.
  m_hAdvapi32 = LoadLibraryW(u"advapi32.dll");
  if (m_hAdvapi32) {
    m_pfnRegNotifyChangeKeyValue = reinterpret_cast<PFN_RegNotifyChangeKeyValue>(
        reinterpret_cast<void*>(GetProcAddress(m_hAdvapi32, "RegNotifyChangeKeyValue")));
    if (m_pfnRegNotifyChangeKeyValue) {
      m_hChangeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    } else {
      FreeLibrary(m_hAdvapi32);
      m_hAdvapi32 = nullptr;
    }
  }
  try {
    CString temp = SGetTempPath();
    // A separator is added when the temp path lacks one; an empty path gives a leading backslash
    // before the file name.
    if (temp.GetLength() == 0 || (temp[temp.GetLength() - 1] != u'\\' && temp[temp.GetLength() - 1] != u'/'))
      temp += u"\\";
    m_filePath = temp + CLIENT_LOG_FILE_NAME;
  } catch (...) {
    // No temporary folder: the log cannot be opened.
  }
}

UFileErrorLogEx::~UFileErrorLogEx() {
  // Close may wait up to three seconds for the mutex, and its exceptions are kept inside the
  // destructor.
  try {
    Close();
  } catch (...) {
  }
  if (m_hMutex) CloseHandle(m_hMutex);
  if (m_hWatchedKey) RegCloseKey(m_hWatchedKey);
  if (m_hChangeEvent) CloseHandle(m_hChangeEvent);
  if (m_hAdvapi32) FreeLibrary(m_hAdvapi32);
}

bool UFileErrorLogEx::acquire(DWORD ms) {
  if (!m_hMutex) return false;
  const DWORD r = WaitForSingleObject(m_hMutex, ms);
  // An abandoned mutex, left by a holder that ended, still hands ownership to this thread.
  return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
}

void UFileErrorLogEx::release() { ReleaseMutex(m_hMutex); }

// With empty set, the file is truncated. Otherwise a file over the configured limit, or at 4 GiB,
// is copied to ".bak" and then truncated. After _wfdopen the stream owns the descriptor, so only
// fclose closes it.
bool UFileErrorLogEx::openStream(bool empty) {
  int fd = -1;
  if (m_filePath.GetLength() == 0 ||
      _wsopen_s(&fd, m_filePath, _O_WRONLY | _O_APPEND | _O_CREAT, _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0)
    return false;
  const __int64 size = _filelengthi64(fd);
  if (empty) {
    _chsize_s(fd, 0);
  } else if (size > 0 && (static_cast<ULONGLONG>(size) > m_maxFileSize || static_cast<ULONGLONG>(size) >= kFourGiB)) {
    CString backup = m_filePath;
    backup += u".bak";
    // Without a copy the old lines would be lost: the file then grows on until one succeeds.
    if (CopyFileW(m_filePath, backup, FALSE)) _chsize_s(fd, 0);
  }
  FILE* stream = _wfdopen(fd, u"atn");
  if (!stream) {
    _close(fd);
    return false;
  }
  // With no buffering, each line's single fwrite reaches the file before the mutex is released.
  setvbuf(stream, nullptr, _IONBF, 0);
  // Publishes the new stream to callers that read it without the mutex, then closes any earlier
  // one.
  FILE* old = m_stream.exchange(stream);
  if (old) fclose(old);
  m_fd = fd;
  return true;
}

std::string UFileErrorLogEx::moduleUtf8() const {
  return vemto_platform::Utf16ToUtf8(m_moduleName, static_cast<size_t>(m_moduleName.GetLength()));
}

bool UFileErrorLogEx::writeBytes(const std::string& bytes) {
  FILE* stream = m_stream.load();
  if (!stream) return false;
  try {
    return fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
  } catch (...) {
    return false;
  }
}

int UFileErrorLogEx::Open(LPCWSTR, LPCWSTR) {
  // Already open: returns 0 without taking the mutex.
  if (m_stream.load()) return 0;
  if (!acquire(kOpenWaitMs)) {
    const DWORD error = GetLastError();
    // When the failed wait left no error code, ERROR_TIMEOUT is reported instead.
    return error ? static_cast<int>(error) : ERROR_TIMEOUT;
  }
  SetLevel(UFileErrorLog::readLogLevel());
  m_maxFileSize = GetRegistryAsDWORDW(HKEY_CURRENT_USER, LOGGING_KEY, u"MaxLogFileSize", kDefaultMaxLogFileSize, 0);
  // Clearing the error first means a failure in openStream that sets no code is reported as
  // ERROR_OPEN_FAILED, not as some stale code.
  SetLastError(0);
  if (!openStream(false)) {
    const DWORD error = GetLastError();
    release();
    return error ? static_cast<int>(error) : ERROR_OPEN_FAILED;
  }
  // While set, checkSettings and countLine do not reopen the log in the middle of its own banner.
  m_opening = true;
  try {
    // Only a new or emptied file gets the system description as its first line.
    if (_filelengthi64(m_fd) == 0) {
      std::string bytes;
      CString description = SGetSystemDescription();
      description += u"\n";
      appendAnsi(bytes, description, description.GetLength(), false);
      writeBytes(bytes);
    }
    writeBanner(false);
    watchSettings();
  } catch (...) {
  }
  m_opening = false;
  release();
  // Errors from the banner or the watch are swallowed, so the result depends only on whether the
  // stream is open.
  return m_stream.load() ? 0 : ERROR_OPEN_FAILED;
}

void UFileErrorLogEx::watchSettings() {
  if (!m_hChangeEvent || !m_pfnRegNotifyChangeKeyValue) return;
  if (!m_hWatchedKey &&
      RegOpenKeyExW(HKEY_CURRENT_USER, WATCHED_LOGGING_KEY, 0, KEY_NOTIFY | KEY_QUERY_VALUE, &m_hWatchedKey) !=
          ERROR_SUCCESS) {
    m_hWatchedKey = nullptr;
    return;
  }
  // The notification is asynchronous and fires once through the event. Each Open re-arms it,
  // including the reopen that checkSettings triggers.
  m_pfnRegNotifyChangeKeyValue(m_hWatchedKey, TRUE, REG_NOTIFY_CHANGE_LAST_SET, m_hChangeEvent, TRUE);
}

void UFileErrorLogEx::checkSettings() {
  if (m_opening || !m_hWatchedKey || !m_hChangeEvent || !m_pfnRegNotifyChangeKeyValue) return;
  // A zero wait acts only on a change already signalled. The event is auto-reset, so this wait
  // also clears it.
  if (WaitForSingleObject(m_hChangeEvent, 0) != WAIT_OBJECT_0) return;
  // Under the mutex, which is the thread's again in Close and Open: no line of another writer
  // falls between.
  Close();
  Open(nullptr, nullptr);
}

void UFileErrorLogEx::countLine() {
  if (m_opening) return;
  // The file size is checked only on every kLogSizeCheckInterval-th line.
  if (++m_lineCounter % kLogSizeCheckInterval != 0) return;
  if (!m_stream.load()) return;
  const __int64 size = _filelengthi64(m_fd);
  // A negative size (a failed query) or a size within both limits leaves the file alone. Otherwise
  // the reopen moves the file aside.
  if (size < 0 || (static_cast<ULONGLONG>(size) <= m_maxFileSize && static_cast<ULONGLONG>(size) < kFourGiB)) return;
  Close();
  Open(nullptr, nullptr);
}

int UFileErrorLogEx::WriteLogLine(LPCWSTR record) {
  if (!m_stream.load() || !record) return -1;
  // A timed-out wait drops the line and returns 0.
  if (!acquire(kWriteWaitMs)) return 0;
  int result = -1;
  try {
    checkSettings();
    if (m_stream.load()) {
      std::string bytes;
      // The prefix and the record, converted to ANSI bytes, are joined so that the whole line goes
      // out in one write and no other writer's line falls inside it.
      appendLinePrefix(bytes, moduleUtf8(), false);
      const int length = TextLength(record);
      appendAnsi(bytes, record, length, false);
      writeBytes(bytes);
      // The length is returned in characters whether or not the write succeeded.
      result = length;
      countLine();
    }
  } catch (...) {
  }
  release();
  return result;
}

int UFileErrorLogEx::WriteLogByte(const BYTE* data, DWORD count) {
  // Raw bytes are written only above log level 0. Once the mutex is taken, count is returned even
  // if the write threw.
  if (GetLevel() <= 0 || !m_stream.load()) return 0;
  if (!acquire(kWriteWaitMs)) return 0;
  try {
    std::string bytes;
    appendLinePrefix(bytes, moduleUtf8(), false);
    bytes += "\n\t";
    if (data && count) bytes.append(reinterpret_cast<const char*>(data), count);
    bytes += "\n";
    writeBytes(bytes);
    countLine();
  } catch (...) {
  }
  release();
  return static_cast<int>(count);
}

int UFileErrorLogEx::WriteLogData(LPCWSTR text, const BYTE* data, DWORD count) {
  if (GetLevel() < 1 || !m_stream.load()) return 0;
  if (!acquire(kWriteWaitMs)) return 0;
  int result = 0;
  try {
    std::string bytes;
    appendLinePrefix(bytes, moduleUtf8(), false);
    bytes += "4,,,, ";
    // The text appears only together with data. If either is null, the line holds just the prefix
    // and marker, and 0 is returned.
    if (text && data) {
      result = TextLength(text);
      appendAnsi(bytes, text, result, false);
      bytes += "\n\t";
      bytes.append(reinterpret_cast<const char*>(data), count);
    }
    bytes += "\n";
    writeBytes(bytes);
    countLine();
  } catch (...) {
  }
  release();
  return result;
}

int UFileErrorLogEx::Close() {
  if (!acquire(kCloseWaitMs)) return 0;
  // The stream is taken out before it is closed, so a later check of m_stream no longer sees it.
  FILE* stream = m_stream.exchange(nullptr);
  if (stream) fclose(stream);
  m_fd = -1;
  release();
  return 0;
}

// Unlike Open, this works whether or not the stream was open. It truncates the file and writes a
// fresh system description, but writes no banner and sets no watch.
int UFileErrorLogEx::RestartFile() {
  if (!acquire(kOpenWaitMs)) {
    const DWORD error = GetLastError();
    return error ? static_cast<int>(error) : ERROR_TIMEOUT;
  }
  SetLastError(0);
  if (!openStream(true)) {
    const DWORD error = GetLastError();
    release();
    return error ? static_cast<int>(error) : ERROR_OPEN_FAILED;
  }
  std::string bytes;
  CString description = SGetSystemDescription();
  description += u"\n";
  appendAnsi(bytes, description, description.GetLength(), false);
  writeBytes(bytes);
  release();
  return 0;
}

// ---------------------------------------------------------------------------------------------

int UClientFileErrorLog::Open(LPCWSTR name, LPCWSTR mode) {
  // Only the first non-null name sets the module name; later names leave it unchanged.
  if (m_moduleName.GetLength() == 0 && name) m_moduleName = name;
  return UFileErrorLogEx::Open(name, mode);
}
