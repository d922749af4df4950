#include "base/file_error_log.h"

#include <exception>

#include "base/exception.h"
#include "base/file_helpers.h"
#include "base/m_strings.h"
#include "base/message_format.h"
#include "base/reg_access.h"
#include "base/system_info.h"
#include "base/system_texts.h"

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

typedef BOOL(WINAPI* IsWow64Process2Fn)(HANDLE, USHORT*, USHORT*);
const USHORT kMachineArm64 = 0xAA64;

}  // namespace

// ---------------------------------------------------------------------------------------------

UFileErrorLogBase::UFileErrorLogBase() : m_processId(GetCurrentProcessId()), m_maxFileSize(kDefaultMaxLogFileSize) {}

void UFileErrorLogBase::SetProperty(LPCWSTR name, LPCWSTR value) {
  if (name && SameText(name, u"module_name")) m_moduleName = value ? CString(value) : CString();
}

// ---------------------------------------------------------------------------------------------

UFileErrorLog::UFileErrorLog() : m_stream(nullptr), m_lineCounter(0) {}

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

int UFileErrorLog::Open(LPCWSTR fileName, LPCWSTR mode) {
  if (m_stream) return 0;
  const int level = readLogLevel();
  m_maxFileSize = GetRegistryAsDWORDW(HKEY_CURRENT_USER, LOGGING_KEY, u"MaxLogFileSize", kDefaultMaxLogFileSize, 0);
  SetLevel(level);
  m_fileName = fileName && *fileName ? CString(fileName) : CString(u"log.txt");

  SetLastError(0);
  m_stream = _wfopen(m_fileName, mode && *mode ? mode : u"a");
  if (!m_stream) {
    const DWORD error = GetLastError();
    return error ? static_cast<int>(error) : ERROR_OPEN_FAILED;  // never 0 for a file that is not open
  }

  ULONGLONG size = 0;
  if (!getFileSize(size) || size == 0) {
    UAutoSync sync(&m_lock, INFINITE);
    m_bytes.clear();
    CString description = SGetSystemDescription();
    description += u"\n";
    appendText(description, description.GetLength());
    flushBytes();
    fflush(m_stream);
  }
  writeBanner();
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

void UFileErrorLogBase::appendAnsi(std::string& out, LPCWSTR text, int length) {
  if (length <= 0) return;
  const int need = WideCharToMultiByte(CP_ACP, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (need <= 0) return;
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(need));
  WideCharToMultiByte(CP_ACP, 0, text, length, &out[at], need, nullptr, nullptr);
}

void UFileErrorLogBase::appendLinePrefix(std::string& out) const {
  SYSTEMTIME now;
  GetSystemTime(&now);
  const CString prefix = SFormat(u"%04d-%02d-%02d,%2d:%02d:%02d:%03d, %d,%d,%s, ", now.wYear, now.wMonth, now.wDay,
                                 now.wHour, now.wMinute, now.wSecond, now.wMilliseconds, m_processId,
                                 GetCurrentThreadId(), static_cast<LPCWSTR>(m_moduleName));
  appendAnsi(out, prefix, prefix.GetLength());
}

void UFileErrorLog::appendText(LPCWSTR text, int length) { appendAnsi(m_bytes, text, length); }

void UFileErrorLog::appendPrefix() { appendLinePrefix(m_bytes); }

bool UFileErrorLog::flushBytes() {
  const size_t written = m_bytes.empty() ? 0 : fwrite(m_bytes.data(), 1, m_bytes.size(), m_stream);
  const bool ok = written == m_bytes.size();
  m_bytes.clear();
  return ok;
}

template <typename AppendBody>
int UFileErrorLog::writePrefixedLine(AppendBody appendBody) {
  UAutoSync sync(&m_lock, INFINITE);
  if (!m_stream) return -1;
  int result = -1;
  try {
    m_bytes.clear();
    appendPrefix();
    const int written = appendBody();
    if (flushBytes()) result = written;
  } catch (...) {
    m_bytes.clear();
    result = -1;
  }
  fflush(m_stream);
  checkFileSize();
  return result;
}

int UFileErrorLog::WriteLogLine(LPCWSTR record) {
  return writePrefixedLine([&] {
    if (!record) record = u"(null)";
    const int length = TextLength(record);
    appendText(record, length);
    return length;
  });
}

int UFileErrorLog::WriteLogData(LPCWSTR text, const BYTE* data, DWORD count) {
  return writePrefixedLine([&] {
    if (!text) text = u"(null)";
    appendText(u"4,,,, ", 6);
    appendText(text, TextLength(text));
    if (data && count) m_bytes.append(reinterpret_cast<const char*>(data), count);
    m_bytes.push_back('\n');
    return static_cast<int>(count);
  });
}

int UFileErrorLog::WriteLogByte(const BYTE* data, DWORD count) {
  UAutoSync sync(&m_lock, INFINITE);
  if (!m_stream) return -1;
  int result = static_cast<int>(count);
  try {
    const size_t written = count ? fwrite(data, 1, count, m_stream) : 0;
    if (written < count)
      throw UException(-1, UCutSourcePath(__FILE__), u"UFileErrorLog::WriteLogByte", __LINE__, u"EXCEPTION - %s, %s",
                       u"fwrite() failed (error)", static_cast<LPCWSTR>(SFormat(u"%lu", GetLastError())));
    if (fputs("\n\n", m_stream) == EOF)
      throw UException(-1, UCutSourcePath(__FILE__), u"UFileErrorLog::WriteLogByte()", __LINE__,
                       u"EXCEPTION - %s, %s", u"_ftprintf() failed (error)",
                       static_cast<LPCWSTR>(SFormat(u"%lu", GetLastError())));
  } catch (...) {
    result = -1;
  }
  fflush(m_stream);
  checkFileSize();
  return result;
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
  if (!getFileSize(size) || size <= m_maxFileSize) return;
  const CString name = m_fileName;
  CString backup = name;
  backup += u".bak";
  Close();
  // Without a copy the old lines would be lost: keep appending to the file until a copy works.
  const bool copied = CopyFileW(name, backup, FALSE) != FALSE;
  if (copied) DeleteFileW(name);
  Open(name, copied ? u"w" : u"a");
}

void UFileErrorLog::writeBanner() {
  WriteLogString(u" \n");
  WriteLogString(u" =====================================\n");
  CString location;
  try {
    location = SGetModuleFileName(nullptr);
  } catch (...) {
  }
  WriteLog(u" Location: %s\n", static_cast<LPCWSTR>(location));
  const CString version = location.GetLength() != 0 ? GetFileVersionString(location) : CString();
  WriteLog(u" Version: %s\n", static_cast<LPCWSTR>(version));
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
