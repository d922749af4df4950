/*
 * Implements the logger interface's shared writers on top of the subclass's WriteLogLine.
 * Printf-style text is formatted, cut at 5120 characters, and wrapped as a short record: the
 * priority, four commas, then the text. Only the prioritized WriteLog compares a priority with the
 * level. WriteLogString only requires a level of at least 1, and priority 0 goes through
 * WriteLogStringAlways, which checks nothing. The level is read and swapped atomically without a
 * lock.
 */
#include "base/error_log.h"

IUErrorLog* g_errorLog = nullptr;

namespace {

// Longest text of the printf-style writers; a longer one is cut.
const int kMaxWriteLogText = 5120;

CString ShortRecord(int priority, LPCWSTR text) {
  CString record;
  record.Format(u"%d,,,, %s", priority, text ? text : u"");
  return record;
}

}  // namespace

IUErrorLog::~IUErrorLog() = default;

int IUErrorLog::formatAndWrite(int priority, LPCWSTR fmt, va_list args, LPCWSTR nullText) {
  CString text;
  if (fmt) {
    text.FormatV(fmt, args);
    if (text.GetLength() > kMaxWriteLogText) text = text.Left(kMaxWriteLogText);
  } else {
    text = nullText;
  }
  // Priority 0 skips the level test of WriteLogString, so the unprioritized WriteLog is written
  // even at a negative level.
  if (priority == 0) return WriteLogStringAlways(text);
  return WriteLogString(priority, text);
}

int IUErrorLog::WriteLog(int a_iPriority, LPCWSTR lpszMsg, ...) {
  // At level 63, priority 80 is skipped and priority 48 is written; priority 0 still drops out
  // here when the level is negative.
  if (a_iPriority > GetLevel()) return 0;
  va_list args;
  va_start(args, lpszMsg);
  int result = formatAndWrite(a_iPriority, lpszMsg, args,
                              u"IUErrorLog::WriteLog(int a_iPriority, LPCTSTR lpszMsg, ...) - template is NULL\n");
  va_end(args);
  return result;
}

int IUErrorLog::WriteLog(LPCWSTR lpszMsg, ...) {
  va_list args;
  va_start(args, lpszMsg);
  int result = formatAndWrite(0, lpszMsg, args, u"IUErrorLog::WriteLog(LPCTSTR lpszMsg, ...) - template is NULL\n");
  va_end(args);
  return result;
}

int IUErrorLog::WriteLogString(int a_iPriority, LPCWSTR text) {
  if (GetLevel() < 1) return 0;
  return WriteLogLine(ShortRecord(a_iPriority, text));
}

int IUErrorLog::WriteLogString(LPCWSTR text) { return WriteLogString(0, text); }

int IUErrorLog::WriteLogStringAlways(LPCWSTR text) { return WriteLogLine(ShortRecord(0, text)); }

int IUErrorLog::WriteLogHex(int a_iPriority, const BYTE* data, DWORD count) {
  if (GetLevel() < a_iPriority || count == 0 || !data) return 0;
  const DWORD kPerLine = 32;
  WCHAR line[kPerLine * 3 + 2];
  for (DWORD start = 0; start < count; start += kPerLine) {
    // With 40 bytes the first pass ends at 32, and the second, having only 8 left, ends at count.
    DWORD end = count - start < kPerLine ? count : start + kPerLine;
    int o = 0;
    for (DWORD i = start; i < end; ++i) {
      static const char16_t kHex[] = u"0123456789ABCDEF";
      BYTE b = data[i];
      line[o++] = u' ';
      // A high nibble of zero shows as a space, so 0x0A becomes " A" where 0xE0 becomes "E0".
      line[o++] = b < 16 ? u' ' : kHex[b >> 4];
      line[o++] = kHex[b & 0xF];
    }
    line[o++] = u'\n';
    line[o] = 0;
    // The line holds no "%", so it is its own format.
    WriteLog(a_iPriority, line);
  }
  return 0;
}

int IUErrorLog::GetLevel() { return m_level.load(std::memory_order_relaxed); }

int IUErrorLog::SetLevel(int level) {
  // Zero is raised to 1, and a real change is announced through WriteLog at priority 0, which a
  // negative level suppresses.
  if (level == 0) level = 1;
  int old = m_level.exchange(level, std::memory_order_relaxed);
  if (old != level) WriteLog(0, u"log level has been changed to %d\n", level);
  return 0;
}

void IUErrorLog::SetProperty(LPCWSTR, LPCWSTR) {}
