#include "base/file_error_log.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "base/exception.h"
#include "base/file_helpers.h"
#include "base/m_strings.h"
#include "base/message_format.h"
#include "base/reg_access.h"
#include "base/system_info.h"
#include "base/system_texts.h"
#include "platform/paths.h"
#include "platform/utf.h"

namespace {

const DWORD kNotSet = 0xFFFFFFFFu;

bool SameText(LPCWSTR a, LPCWSTR b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

int TextLength(LPCWSTR s) {
  int n = 0;
  while (s[n]) ++n;
  return n;
}

// Writes value in decimal, at least width characters wide, padded on the left with pad.
char* PutNumber(char* p, unsigned value, int width, char pad) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = n; i < width; ++i) *p++ = pad;
  while (n > 0) *p++ = digits[--n];
  return p;
}

char* PutSigned(char* p, int value) {
  if (value < 0) {
    *p++ = '-';
    return PutNumber(p, 0u - static_cast<unsigned>(value), 0, ' ');
  }
  return PutNumber(p, static_cast<unsigned>(value), 0, ' ');
}

// Appends bytes; with crlf each "\n" as CR LF, as a text-mode stream stores it.
void AppendBytes(std::string& out, const char* data, size_t size, bool crlf) {
  if (!crlf) {
    out.append(data, size);
    return;
  }
  for (;;) {
    const void* found = std::memchr(data, '\n', size);
    if (!found) break;
    const size_t n = static_cast<size_t>(static_cast<const char*>(found) - data);
    out.append(data, n);
    out.append("\r\n", 2);
    data += n + 1;
    size -= n + 1;
  }
  out.append(data, size);
}

// Appends UTF-16 text in the ANSI code page (UTF-8) in one pass; with crlf each "\n" as CR LF.
// Runs of ASCII are copied here, other runs go through the platform's codec.
void AppendText(std::string& out, LPCWSTR text, size_t length, bool crlf) {
  const size_t at = out.size();
  out.resize(at + length * 3);  // a unit takes at most 3 bytes, "\n" with its CR 2
  char* const begin = &out[at];
  char* p = begin;
  size_t i = 0;
  while (i < length) {
    const WCHAR c = text[i];
    if (c < 0x80) {
      if (c == u'\n' && crlf) *p++ = '\r';
      *p++ = static_cast<char>(c);
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < length && text[j] >= 0x80) ++j;
    p += vemto_platform::Utf16ToUtf8(text + i, j - i, p, (j - i) * 3, nullptr);
    i = j;
  }
  out.resize(at + static_cast<size_t>(p - begin));
}

// The line being built, one per thread: lines are made before the logger's lock is taken.
// The calling thread's line buffer. At exit the main thread's thread-local objects go before the
// static ones, whose destructors may still log: from then on each line gets a buffer of its own.
thread_local bool t_scratchGone = false;
struct Scratch {
  std::string line;
  ~Scratch() { t_scratchGone = true; }
};

std::string& ScratchLine(std::string& fallback) {
  if (t_scratchGone) return fallback;
  thread_local Scratch scratch;
  std::string& line = scratch.line;
  if (line.capacity() > 65536) std::string().swap(line);  // a huge line does not stay
  line.clear();
  return line;
}

typedef BOOL(WINAPI* IsWow64Process2Fn)(HANDLE, USHORT*, USHORT*);
const USHORT kMachineArm64 = 0xAA64;

}  // namespace

// ---------------------------------------------------------------------------------------------

UFileErrorLogBase::UFileErrorLogBase() : m_processId(GetCurrentProcessId()), m_maxFileSize(kDefaultMaxLogFileSize) {}

void UFileErrorLogBase::SetProperty(LPCWSTR name, LPCWSTR value) {
  if (name && SameText(name, u"module_name")) m_moduleName = value ? CString(value) : CString();
}

// ---------------------------------------------------------------------------------------------

UFileErrorLog::UFileErrorLog()
    : m_stream(nullptr),
      m_lineCounter(0),
      m_crlf(true),
      m_module(nullptr),
      m_copySkip(0),
      m_copyFailures(0),
      m_full(false),
      m_dropped(0) {
  m_moduleNames.push_back(std::make_unique<std::string>());
  m_module.store(m_moduleNames.back().get());
}

UFileErrorLog::~UFileErrorLog() {
  try {
    Close();
  } catch (...) {
  }
}

int UFileErrorLog::readLogLevel() {
  static const struct {
    HKEY root;
    LPCWSTR key;
    LPCWSTR value;
  } kPlaces[] = {
      {HKEY_CURRENT_USER, LOGGING_KEY, u"LogLevel"},
      {HKEY_LOCAL_MACHINE, LOGGING_KEY, u"LogLevel"},
      {HKEY_CURRENT_USER, PORTWICK_KEY, u"DebugLevel"},
      {HKEY_CURRENT_USER, BREVANE_PORTWICK_KEY, u"DebugLevel"},
  };
  for (const auto& p : kPlaces) {
    const DWORD level = GetRegistryAsDWORDW(p.root, p.key, p.value, kNotSet, 0);
    if (level != kNotSet) return static_cast<int>(level);
  }
  return kDefaultLogLevel;
}

void UFileErrorLog::SetProperty(LPCWSTR name, LPCWSTR value) {
  UFileErrorLogBase::SetProperty(name, value);
  if (!name || !SameText(name, u"module_name")) return;
  auto text = std::make_unique<std::string>(vemto_platform::Utf16ToUtf8(value));
  UAutoSync sync(&m_lock, INFINITE);
  m_module.store(text.get(), std::memory_order_release);
  m_moduleNames.push_back(std::move(text));
}

int UFileErrorLog::Open(LPCWSTR fileName, LPCWSTR mode) {
  if (m_stream) return 0;
  const int level = readLogLevel();
  m_maxFileSize = GetRegistryAsDWORDW(HKEY_CURRENT_USER, LOGGING_KEY, u"MaxLogFileSize", kDefaultMaxLogFileSize, 0);
  SetLevel(level);
  m_fileName = fileName && *fileName ? CString(fileName) : CString(u"log.txt");

  // The stream is binary; for a text mode the logger stores each "\n" as CR LF itself, as it
  // builds the line, instead of a second copy of every byte in the stream.
  if (!mode || !*mode) mode = u"a";
  WCHAR binary[8];
  int n = 0;
  bool text = true;
  for (LPCWSTR m = mode; *m && n < 6; ++m) {
    if (*m == u'b') text = false;
    if (*m != u't' && *m != u'b') binary[n++] = *m;
  }
  binary[n++] = u'b';
  binary[n] = 0;

  SetLastError(0);
  FILE* stream = _wfopen(m_fileName, binary);
  if (!stream) {
    const DWORD error = GetLastError();
    return error ? static_cast<int>(error) : ERROR_OPEN_FAILED;  // never 0 for a file that is not open
  }
  {
    UAutoSync sync(&m_lock, INFINITE);
    m_stream = stream;
    m_crlf.store(text, std::memory_order_relaxed);
    ULONGLONG size = 0;
    if (!getFileSize(size) || size == 0) {
      std::string bytes;
      CString description = SGetSystemDescription();
      description += u"\n";
      AppendText(bytes, description, static_cast<size_t>(description.GetLength()), text);
      fwrite(bytes.data(), 1, bytes.size(), m_stream);
      fflush(m_stream);
    }
  }
  writeBanner(true);
  return 0;
}

int UFileErrorLog::Close() {
  UAutoSync sync(&m_lock, INFINITE);
  if (m_stream) {
    fflush(m_stream);
    fclose(m_stream);
    m_stream = nullptr;
  }
  return 0;
}

CString UFileErrorLog::GetFileName() { return m_fileName; }

void UFileErrorLogBase::appendLinePrefix(std::string& line, const std::string& module, bool crlf) const {
  // "%04d-%02d-%02d,%2d:%02d:%02d:%03d, %d,%d,%s, " with the date and time in UTC.
  SYSTEMTIME now;
  GetSystemTime(&now);
  char buffer[64];
  char* p = buffer;
  p = PutNumber(p, now.wYear, 4, '0');
  *p++ = '-';
  p = PutNumber(p, now.wMonth, 2, '0');
  *p++ = '-';
  p = PutNumber(p, now.wDay, 2, '0');
  *p++ = ',';
  p = PutNumber(p, now.wHour, 2, ' ');
  *p++ = ':';
  p = PutNumber(p, now.wMinute, 2, '0');
  *p++ = ':';
  p = PutNumber(p, now.wSecond, 2, '0');
  *p++ = ':';
  p = PutNumber(p, now.wMilliseconds, 3, '0');
  *p++ = ',';
  *p++ = ' ';
  p = PutSigned(p, static_cast<int>(m_processId));
  *p++ = ',';
  p = PutSigned(p, static_cast<int>(GetCurrentThreadId()));
  *p++ = ',';
  line.append(buffer, static_cast<size_t>(p - buffer));
  AppendBytes(line, module.data(), module.size(), crlf);
  line.append(", ", 2);
}

void UFileErrorLogBase::appendAnsi(std::string& out, LPCWSTR text, int length, bool crlf) {
  if (length > 0) AppendText(out, text, static_cast<size_t>(length), crlf);
}

void UFileErrorLog::appendPrefix(std::string& line) const {
  appendLinePrefix(line, *m_module.load(std::memory_order_acquire), m_crlf.load(std::memory_order_relaxed));
}

bool UFileErrorLog::writeLine(const std::string& line) {
  UAutoSync sync(&m_lock, INFINITE);
  if (!m_stream) return false;
  bool written = false;
  if (m_full) {
    ++m_dropped;
  } else {
    written = line.empty() || fwrite(line.data(), 1, line.size(), m_stream) == line.size();
    fflush(m_stream);
  }
  checkFileSize();
  return written;
}

void UFileErrorLog::writeNote(LPCWSTR text) {
  if (!m_stream) return;
  std::string line;
  appendPrefix(line);
  CString record;
  record.Format(u"%d,,,, %s", U_LOG_ERROR, text);
  AppendText(line, record, static_cast<size_t>(record.GetLength()), m_crlf.load(std::memory_order_relaxed));
  fwrite(line.data(), 1, line.size(), m_stream);
  fflush(m_stream);
}

int UFileErrorLog::WriteLogLine(LPCWSTR record) {
  if (!record) record = u"(null)";
  const int length = TextLength(record);
  std::string own;
  std::string& line = ScratchLine(own);
  try {
    appendPrefix(line);
    AppendText(line, record, static_cast<size_t>(length), m_crlf.load(std::memory_order_relaxed));
  } catch (...) {
    return -1;
  }
  return writeLine(line) ? length : -1;
}

int UFileErrorLog::WriteLogData(LPCWSTR text, const BYTE* data, DWORD count) {
  if (!text) text = u"(null)";
  const bool crlf = m_crlf.load(std::memory_order_relaxed);
  std::string own;
  std::string& line = ScratchLine(own);
  try {
    appendPrefix(line);
    AppendText(line, u"4,,,, ", 6, crlf);
    AppendText(line, text, static_cast<size_t>(TextLength(text)), crlf);
    if (data && count) AppendBytes(line, reinterpret_cast<const char*>(data), count, crlf);
    AppendBytes(line, "\n", 1, crlf);
  } catch (...) {
    return -1;
  }
  return writeLine(line) ? static_cast<int>(count) : -1;
}

int UFileErrorLog::WriteLogByte(const BYTE* data, DWORD count) {
  const bool crlf = m_crlf.load(std::memory_order_relaxed);
  std::string own;
  std::string& bytes = ScratchLine(own);
  try {
    if (data && count) AppendBytes(bytes, reinterpret_cast<const char*>(data), count, crlf);
    AppendBytes(bytes, "\n\n", 2, crlf);
  } catch (...) {
    return -1;
  }
  return writeLine(bytes) ? static_cast<int>(count) : -1;
}

bool UFileErrorLog::getFileSize(ULONGLONG& size) const {
  // The open stream's end: everything written has been flushed by the time this is asked.
  if (!m_stream || fseek(m_stream, 0, SEEK_END) != 0) return false;
  const long end = ftell(m_stream);
  if (end < 0) return false;
  size = static_cast<ULONGLONG>(end);
  return true;
}

void UFileErrorLog::checkFileSize() {
  ++m_lineCounter;
  if (m_lineCounter % kLogSizeCheckInterval != 0) return;
  ULONGLONG size = 0;
  if (!getFileSize(size)) return;
  const CString name = m_fileName;
  CString backup = name;
  backup += u".bak";
  // Lines dropped while the file was full are counted in the file written next.
  auto reportDropped = [&] {
    if (m_dropped != 0)
      writeNote(SFormat(u"%u log lines were dropped while the log could not be copied to %s\n", m_dropped,
                        static_cast<LPCWSTR>(backup)));
    m_dropped = 0;
  };
  if (m_copySkip > 0) {
    // Waiting before the next try of a failed copy; the file may still reach its cap.
    --m_copySkip;
  } else if (size > m_maxFileSize) {
    if (CopyFileW(name, backup, FALSE) != FALSE) {
      m_copyFailures = 0;
      m_full = false;
      Close();
      DeleteFileW(name);
      Open(name, m_crlf.load(std::memory_order_relaxed) ? u"w" : u"wb");
      reportDropped();
      return;
    }
    // Without a copy the old lines would be lost: the file stays and is written on, without a
    // reopen or a new banner. The next try waits twice as long as the last.
    const DWORD error = GetLastError();
    if (m_copyFailures == 0)
      writeNote(SFormat(u"could not copy the log to %s (error %u); the copy is tried again later\n",
                        static_cast<LPCWSTR>(backup), error));
    ++m_copyFailures;
    const DWORD wait = m_copyFailures < 6 ? (1u << m_copyFailures) : kMaxCopyRetryChecks;
    m_copySkip = wait - 1;
  } else if (m_copyFailures != 0) {
    // Back within the limit without a copy (the file was cut from outside): write again.
    m_copyFailures = 0;
    m_full = false;
    reportDropped();
  }
  // The file only grows past twice its limit while no copy can be made: then lines are
  // dropped, those in the file kept, until a copy succeeds.
  if (!m_full && m_copyFailures != 0 && size >= 2ull * m_maxFileSize) {
    m_full = true;
    writeNote(SFormat(u"the log is full and could not be copied to %s: further lines are dropped until it can be\n",
                      static_cast<LPCWSTR>(backup)));
  }
}

void UFileErrorLogBase::writeBanner(bool withVersion) {
  WriteLogString(u" \n");
  WriteLogString(u" =====================================\n");
  CString location;
  try {
    location = SGetModuleFileName(nullptr);
  } catch (...) {
  }
  WriteLog(u" Location: %s\n", static_cast<LPCWSTR>(location));
  if (withVersion) {
    const CString version = location.GetLength() != 0 ? GetFileVersionString(location) : CString();
    WriteLog(u" Version: %s\n", static_cast<LPCWSTR>(version));
  }
  const CString locale = SGetLocaleName();
  WriteLog(u" Locale: %s\n", static_cast<LPCWSTR>(locale));
  WriteLogString(u" =====================================\n");
  WriteLogString(u" \n");
  WriteLog(U_LOG_INFO, u"current log level = %d\n", GetLevel());
}

// ---------------------------------------------------------------------------------------------

CString SGetSystemDescription() {
  CString d;
  try {
    CString product, version, build, type, servicePack, hotFixes, shortName, language;
    DWORD processors = 0;
    const int status =
        GetOSInfo(product, version, build, type, servicePack, hotFixes, shortName, language, processors);
    if (status != OSINFO_OK && status != OSINFO_NO_HOTFIX_KEY) return CString(u"\n-\n");
    auto line = [&d](LPCWSTR label, const CString& value) {
      if ((value.GetLength() == 0)) return;
      d += label;
      d += value;
      d += u"\n";
    };
    line(u"OS Name: ", product);
    line(u"Version: ", version);
    line(u"Build: ", build);
    if ((type.GetLength() != 0)) {
      if (processors != 0)
        d += UMessageFormat(u"Type: %1 (%2 Logical Processor(s))\n").arg(type).arg(processors).str();
      else
        line(u"Type: ", type);
    }
    line(u"Primary UI language: ", language);
    line(u"Short Name: ", shortName);
    line(u"Service Pack: ", servicePack);
    if (IsRunningUnderWow64()) d += u"WOW64\n";
    HMODULE kernel = GetModuleHandleW(u"kernel32.dll");
    auto isWow64Process2 =
        kernel ? reinterpret_cast<IsWow64Process2Fn>(reinterpret_cast<void*>(GetProcAddress(kernel, "IsWow64Process2")))
               : nullptr;
    USHORT processMachine = 0, nativeMachine = 0;
    if (isWow64Process2 && isWow64Process2(GetCurrentProcess(), &processMachine, &nativeMachine) == 1 &&
        nativeMachine == kMachineArm64)
      d += u"Processor (CPU) Architecture: ARM64\n";
    line(u"HOTFIXES: ", hotFixes);
  } catch (...) {
    d += u"\n-\n";
  }
  return d;
}

bool PrivateLogFolder(const char* logName, CString& folder) {
  try {
    folder = SGetTempPath();
  } catch (const UException&) {
    return false;
  }
  if (!vemto_platform::IsPrivateFolder(static_cast<LPCWSTR>(folder))) {
    fprintf(stderr, "%s is not opened: %s is not a folder of this account alone\n", logName,
            vemto_platform::Utf16ToUtf8(folder).c_str());
    return false;
  }
  return true;
}
