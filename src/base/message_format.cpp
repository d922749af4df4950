/*
 * Builds message and log-record text. UMessageFormat holds a format with placeholders %0 to %9.
 * Each arg call turns its value into text, numbers through printf-style CString formatting, and
 * put replaces every occurrence of the smallest remaining placeholder; any '%' the text brings is
 * doubled so later calls never read it as a placeholder. str collapses the doubled signs and
 * caches the result in m_final, which every put empties. ULogWrite and the ERRORLOGLEVEL shortcuts
 * build one record and hand it to g_errorLog when one is installed.
 */
#include "base/message_format.h"

#include <climits>
#include <cstdarg>
#include <cstring>
#include <new>

namespace {

// A null text counts as empty, so callers can pass it on with length 0.
int TextLength(LPCWSTR text) {
  int n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

bool IsDigit(WCHAR c) { return c >= u'0' && c <= u'9'; }

CString FormatValue(LPCWSTR format, ...) {
  CString text;
  va_list args;
  va_start(args, format);
  text.FormatV(format, args);
  va_end(args);
  return text;
}

}  // namespace

// The last separator of either kind wins: a\x/b.h is cut at the slash and gives \b.h.
CString UCutSourcePath(const char* path) {
  if (!path) return CString();
  const char* cut = nullptr;
  for (const char* p = path; *p; ++p)
    if (*p == '\\' || *p == '/') cut = p;
  if (!cut) return CString();
  return CString(u"\\") + CString(cut + 1);
}

// ---- UMessageFormat ----

UMessageFormat::UMessageFormat(LPCWSTR format) : m_format(format) {}

UMessageFormat::UMessageFormat(LPCSTR format) : m_format(format) {}

UMessageFormat::UMessageFormat(const CString& format) : m_format(format) {}

UMessageFormat::UMessageFormat(const UMessageFormat& other) : m_format(other.m_format) {}

UMessageFormat& UMessageFormat::arg(int value) { return arg(FormatValue(u"%d", value)); }

UMessageFormat& UMessageFormat::arg(unsigned int value) { return arg(FormatValue(u"%u", value)); }

// long is 64 bits wide here: print the whole value.
UMessageFormat& UMessageFormat::arg(long value) { return arg(static_cast<long long>(value)); }

UMessageFormat& UMessageFormat::arg(unsigned long value) { return arg(static_cast<unsigned long long>(value)); }

UMessageFormat& UMessageFormat::arg(unsigned short value) {
  return arg(FormatValue(u"%u", static_cast<unsigned int>(value)));
}

UMessageFormat& UMessageFormat::arg(long long value) { return arg(FormatValue(u"%I64i", value)); }

UMessageFormat& UMessageFormat::arg(unsigned long long value) { return arg(FormatValue(u"%I64u", value)); }

// No padding is added, so 255 prints 0xff and 0 prints 0x0.
UMessageFormat& UMessageFormat::arg(Hex64 value) { return arg(FormatValue(u"0x%I64x", value.value)); }

UMessageFormat& UMessageFormat::arg(const void* value) { return arg(FormatValue(u"0x%p", value)); }

UMessageFormat& UMessageFormat::arg(bool value) { return arg(value ? u"true" : u"false"); }

// A null argument counts as empty but still removes its placeholder, so "a %1 b" becomes "a  b".
UMessageFormat& UMessageFormat::arg(LPCWSTR value) {
  put(value, TextLength(value));
  return *this;
}

UMessageFormat& UMessageFormat::arg(LPCSTR value) { return arg(CString(value)); }

UMessageFormat& UMessageFormat::arg(const CString& value) {
  put(value, value.GetLength());
  return *this;
}

// The nested format's str text goes in, and put doubles its '%' again. Inner text "in 50%" is
// stored as "in 50%%" and reads back as [in 50%].
UMessageFormat& UMessageFormat::arg(const UMessageFormat& value) { return arg(value.str()); }

void UMessageFormat::put(LPCWSTR text, int length) {
  if (!text) length = 0;
  // Each '%' of the argument is written twice, so the argument needs length plus this count in
  // characters.
  int percents = 0;
  for (int i = 0; i < length; ++i)
    if (text[i] == u'%') ++percents;

  // Find the smallest placeholder digit; "%%" is one literal and a "%" before any other
  // character is literal text.
  const WCHAR* fmt = m_format;
  const int fmtLength = m_format.GetLength();
  // 10 lies above every digit and means no placeholder was found. occurrences restarts whenever a
  // smaller digit appears. For "%2 then %1", smallest ends as 1 with one occurrence. In "%10" the
  // placeholder is %1 and the 0 stays literal.
  int smallest = 10;
  int occurrences = 0;
  for (int i = 0; i < fmtLength; ++i) {
    if (fmt[i] != u'%') continue;
    if (i + 1 >= fmtLength) break;
    WCHAR next = fmt[i + 1];
    if (next == u'%') {
      ++i;
    } else if (IsDigit(next)) {
      int digit = next - u'0';
      if (digit < smallest) {
        smallest = digit;
        occurrences = 0;
      }
      if (digit == smallest) ++occurrences;
    }
  }

  const int argLength = length + percents;
  if (smallest == 10) {
    // Without the append flag, a surplus argument is dropped. With it, the format grows by ", "
    // and the argument, so formatMessage("x: %1", 1, 2) ends as "x: 1, 2".
    if (!m_append) return;
    CString grown;
    WCHAR* out = grown.GetBuffer(fmtLength + 2 + argLength);
    memcpy(out, fmt, sizeof(WCHAR) * fmtLength);
    int o = fmtLength;
    out[o++] = u',';
    out[o++] = u' ';
    for (int i = 0; i < length; ++i) {
      out[o++] = text[i];
      if (text[i] == u'%') out[o++] = u'%';
    }
    grown.ReleaseBuffer(o);
    m_format = grown;
    m_final.Empty();
    return;
  }

  // Replace every occurrence of the smallest placeholder; every "%" of the argument is
  // doubled so that it is never read as a placeholder later.
  const int newLength = fmtLength + occurrences * (argLength - 2);
  CString filled;
  WCHAR* out = filled.GetBuffer(newLength);
  int o = 0;
  for (int i = 0; i < fmtLength; ++i) {
    WCHAR c = fmt[i];
    if (c == u'%' && i + 1 < fmtLength) {
      WCHAR next = fmt[i + 1];
      // "%%" is copied still doubled, so only str turns it into one '%'.
      if (next == u'%') {
        out[o++] = u'%';
        out[o++] = u'%';
        ++i;
        continue;
      }
      // Only the digit equal to smallest matches. Larger placeholders such as %2 fall through and
      // are copied as two plain characters.
      if (next - u'0' == smallest) {
        for (int k = 0; k < length; ++k) {
          out[o++] = text[k];
          if (text[k] == u'%') out[o++] = u'%';
        }
        ++i;
        continue;
      }
    }
    out[o++] = c;
  }
  filled.ReleaseBuffer(o);
  m_format = filled;
  m_final.Empty();
}

CString UMessageFormat::str() const {
  // An empty m_final means nothing is cached, so an empty result is rebuilt on each call.
  if (m_final.GetLength() != 0) return m_final;
  const WCHAR* fmt = m_format;
  const int fmtLength = m_format.GetLength();
  bool doubled = false;
  for (int i = 0; i + 1 < fmtLength; ++i)
    if (fmt[i] == u'%' && fmt[i + 1] == u'%') {
      doubled = true;
      break;
    }
  if (!doubled) {
    m_final = m_format;  // shares the buffer
    return m_final;
  }
  // Each "%%" collapses to one '%', so the result never exceeds fmtLength: "100%% of y" gives
  // "100% of y".
  CString result;
  WCHAR* out = result.GetBuffer(fmtLength);
  int o = 0;
  for (int i = 0; i < fmtLength; ++i) {
    out[o++] = fmt[i];
    if (fmt[i] == u'%' && i + 1 < fmtLength && fmt[i + 1] == u'%') ++i;
  }
  result.ReleaseBuffer(o);
  m_final = result;
  return m_final;
}

// ---- records ----

CString UBuildLogRecord(int level, LPCWSTR file, unsigned int line, LPCWSTR function, LPCWSTR text) {
  // The same text as formatMessage of "%1, %2, %3, %4, %5\n" gives, assembled in one buffer.
  CString levelText = FormatValue(u"%d", level);
  CString lineText = FormatValue(u"%u", line);
  const int fileLength = TextLength(file);
  const int functionLength = TextLength(function);
  const int textLength = TextLength(text);
  const int total = levelText.GetLength() + 2 + fileLength + 2 + lineText.GetLength() + 2 + functionLength + 2 +
                    textLength + 1;
  CString record;
  WCHAR* out = record.GetBuffer(total);
  int o = 0;
  // A part of length 0, such as a null file or function, is never read.
  auto append = [&](LPCWSTR part, int n) {
    if (n > 0) memcpy(out + o, part, sizeof(WCHAR) * n);
    o += n;
  };
  append(levelText, levelText.GetLength());
  append(u", ", 2);
  append(file, fileLength);
  append(u", ", 2);
  append(lineText, lineText.GetLength());
  append(u", ", 2);
  append(function, functionLength);
  append(u", ", 2);
  append(text, textLength);
  append(u"\n", 1);
  record.ReleaseBuffer(o);
  return record;
}

void ULogWrite(int level, const char* sourcePath, int line, LPCWSTR function, LPCWSTR text) {
  // The temporary CString from UCutSourcePath lives until this statement ends, which covers the
  // whole UBuildLogRecord call.
  CString record = UBuildLogRecord(level, UCutSourcePath(sourcePath), static_cast<unsigned int>(line), function, text);
  if (IUErrorLog* log = g_errorLog) log->WriteLogLine(record);
}

void ULogWrite(int level, const char* sourcePath, int line, LPCWSTR function, LPCSTR text) {
  ULogWrite(level, sourcePath, line, function, static_cast<LPCWSTR>(CString(text)));
}

void ULogWrite(int level, const char* sourcePath, int line, LPCWSTR function, const CString& text) {
  ULogWrite(level, sourcePath, line, function, static_cast<LPCWSTR>(text));
}

void ULogWrite(int level, const char* sourcePath, int line, LPCWSTR function, const UMessageFormat& text) {
  ULogWrite(level, sourcePath, line, function, static_cast<LPCWSTR>(text.str()));
}

namespace {

// A null format is reported by one text for all three shortcuts.
void WriteShortRecord(int level, LPCWSTR format, va_list args) {
  // No line break is added here; the caller's format supplies it, so the null-format text ends
  // without one.
  CString text;
  if (format)
    text.FormatV(format, args);
  else
    text = u"ERRORLOGLEVELx() wrong parameter";
  CString record = FormatValue(u"%d,,,, %s", level, static_cast<LPCWSTR>(text));
  if (IUErrorLog* log = g_errorLog) log->WriteLogLine(record);
}

// ERRORLOGLEVEL1 writes whenever a logger exists; the others need the logger's level.
bool ShortcutEnabled(int level) {
  IUErrorLog* log = g_errorLog;
  // U_LOG_ERROR passes whatever the logger's level is, even a negative level that silences level
  // 0.
  return log != nullptr && (level == U_LOG_ERROR || log->GetLevel() >= level);
}

}  // namespace

// The whole function body is generated so that va_start runs inside each variadic function itself.
// The level is tested before any argument is read or formatted.
#define U_DEFINE_ERRORLOGLEVEL(name, level)                                 \
  void name(LPCWSTR format, ...) {                                          \
    if (!ShortcutEnabled(level)) return;                                    \
    va_list args;                                                           \
    va_start(args, format);                                                 \
    WriteShortRecord((level), format, args);                               \
    va_end(args);                                                           \
  }

U_DEFINE_ERRORLOGLEVEL(ERRORLOGLEVEL1, U_LOG_ERROR)
U_DEFINE_ERRORLOGLEVEL(ERRORLOGLEVEL2, U_LOG_WARNING)
U_DEFINE_ERRORLOGLEVEL(ERRORLOGLEVEL48, U_LOG_INFO)

#undef U_DEFINE_ERRORLOGLEVEL

// ---- addToString ----

CString& addToString(CString& target, const CString& value) {
  target += value;
  return target;
}

CString& addToString(CString& target, unsigned short value) {
  target += FormatValue(u"%hu", value);
  return target;
}

CString& addToString(CString& target, int value) {
  target += FormatValue(u"%d", value);
  return target;
}

CString& addToString(CString& target, unsigned int value) {
  target += FormatValue(u"%lu", value);
  return target;
}

CString& addToString(CString& target, unsigned long value) {
  target += FormatValue(u"%I64u", static_cast<unsigned long long>(value));
  return target;
}

CString& addToString(CString& target, const void* value) {
  target += FormatValue(u"0x%p", value);
  return target;
}

CString& addToString(CString& target, unsigned long long value) {
  target += FormatValue(u"%I64u", value);
  return target;
}

CString& addToString(CString& target, LPCSTR value) {
  target += CString(value);
  return target;
}

// ---- BinDump ----

CString BinDump(const BYTE* data, size_t length, DWORD flags) {
  static const char16_t kHex[] = u"0123456789abcdef";
  if (!data || length == 0) return CString();
  // Every form takes under five characters a byte; the text's length must fit an int.
  if (length > static_cast<size_t>(INT_MAX) / 5) throw std::bad_alloc();
  // Bit 2 chooses the dump. When it is clear, bit 1 adds a blank after each byte, so A, B, C give
  // 414243 or "41 42 43 ".
  if ((flags & 2) == 0) {
    const int per = (flags & 1) ? 3 : 2;
    CString result;
    WCHAR* out = result.GetBuffer(static_cast<int>(length) * per);
    int o = 0;
    for (size_t i = 0; i < length; ++i) {
      out[o++] = kHex[data[i] >> 4];
      out[o++] = kHex[data[i] & 0xF];
      if (per == 3) out[o++] = u' ';
    }
    result.ReleaseBuffer(o);
    return result;
  }

  // Dump layout: a line is a 52-character hexadecimal column, two blanks, the character
  // column and a line break; the columns get an extra blank after every eighth byte.
  const size_t lines = (length + 15) / 16;
  CString result;
  // A full line holds 16 "xx " groups (48 characters) plus two-blank separators after the eighth
  // and sixteenth bytes, making 52. The character column holds 16 characters and two blanks,
  // making 18. With two more blanks and the break, that is 73 per line, the most this buffer
  // allows.
  WCHAR* out = result.GetBuffer(static_cast<int>(lines * (52 + 2 + 18 + 1)));
  int o = 0;
  WCHAR hexColumn[64];
  WCHAR charColumn[24];
  int h = 0;
  int c = 0;
  auto emit = [&](bool pad) {
    memcpy(out + o, hexColumn, sizeof(WCHAR) * h);
    o += h;
    if (pad)
      for (int k = h; k < 52; ++k) out[o++] = u' ';
    out[o++] = u' ';
    out[o++] = u' ';
    memcpy(out + o, charColumn, sizeof(WCHAR) * c);
    o += c;
    out[o++] = u'\n';
    h = 0;
    c = 0;
  };
  for (size_t i = 0; i < length; ++i) {
    // The separators for byte i go in before it. When i is a multiple of 16, the full line,
    // trailing separators included, is written before byte i starts the next line.
    if (i != 0 && i % 8 == 0) {
      hexColumn[h++] = u' ';
      hexColumn[h++] = u' ';
      charColumn[c++] = u' ';
      if (i % 16 == 0) emit(false);
    }
    BYTE b = data[i];
    hexColumn[h++] = kHex[b >> 4];
    hexColumn[h++] = kHex[b & 0xF];
    hexColumn[h++] = u' ';
    // 0x20 through 0x7F are shown as themselves; every other byte is shown as '.'.
    charColumn[c++] = (b >= 0x20 && b <= 0x7F) ? static_cast<WCHAR>(b) : u'.';
  }
  // The last line, full or not, is padded to 52 and has no trailing separators: 16 bytes give a
  // 50-character hex column plus two padding blanks.
  if (h != 0) emit(true);
  result.ReleaseBuffer(o);
  return result;
}
