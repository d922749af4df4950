/*
 * Builds UException values from printf-style arguments and writes one level-1 record for each,
 * sent straight to the logger's WriteLogLine without any level test. build sets the code and site
 * fields first, then formats, cuts and stores the message together with its ANSI copy for what().
 * A throw during that work is caught and logged in place of the message. logRecord shapes the
 * record from the site fields and the code. The ULogCaught pair writes the boundary macros' catch
 * records only when ULogEnabled allows U_LOG_ERROR.
 */
#include "base/exception.h"

namespace {

const WCHAR kNullFormatMessage[] = u"UException::UException(LPCTSTR lpszMsg, ...) - template parameter is NULL";

// A label is kept only when present and not longer than the limit.
CString KeptLabel(LPCWSTR label) {
  if (!label) return CString();
  // Scans at most 1001 positions: a terminator among them means a length of 1000 or less and the
  // label is kept; otherwise it is dropped without reading further.
  for (int n = 0; n <= UException::kMaxLabelLength; ++n)
    if (label[n] == 0) return CString(label);
  return CString();
}

std::string ToAnsi(const CString& text) {
  std::string narrow;
  if (text.GetLength() == 0) return narrow;
  // Length -1 makes the count include the terminator, so a result of 0 or 1 means failure or
  // nothing to convert.
  int needed = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 1) return narrow;
  narrow.resize(static_cast<size_t>(needed));
  int written = WideCharToMultiByte(CP_ACP, 0, text, -1, &narrow[0], needed, nullptr, nullptr);
  narrow.resize(written > 0 ? static_cast<size_t>(written - 1) : 0);
  return narrow;
}

}  // namespace

UException::UException(int code, LPCWSTR file, LPCWSTR function, unsigned int line, LPCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  build(code, file, function, line, format, args);
  va_end(args);
}

UException::UException(int code, LPCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  build(code, nullptr, nullptr, 0, format, args);
  va_end(args);
}

UException::UException(LPCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  build(-1, nullptr, nullptr, 0, format, args);
  va_end(args);
}

UException::UException() = default;

UException& UException::operator=(LPCWSTR text) {
  clear();
  m_code = -1;
  // A null text leaves the exception unfilled, with code -1 and no site.
  if (text) setMessage(CString(text));
  return *this;
}

UException::~UException() = default;

const char* UException::what() const noexcept { return m_narrow.c_str(); }

void UException::clear() {
  m_narrow.clear();
  m_message.Empty();
  m_function.Empty();
  m_file.Empty();
  m_line = 0;
  m_hasMessage = false;
}

void UException::setMessage(const CString& message) {
  m_message = message;
  m_narrow = ToAnsi(message);
  m_hasMessage = true;
}

void UException::build(int code, LPCWSTR file, LPCWSTR function, unsigned int line, LPCWSTR format,
                       va_list args) {
  // Code and site fields are set before formatting, so if formatting throws they survive while
  // isFilled stays false.
  try {
    m_code = code;
    m_file = KeptLabel(file);
    m_function = KeptLabel(function);
    m_line = line;

    CString message;
    if (format)
      message.FormatV(format, args);
    else
      message = kNullFormatMessage;
    if (message.GetLength() > kMaxMessageLength) message = message.Left(kMaxMessageLength);
    setMessage(message);

    // The record is written whatever the logger's level, because logRecord calls WriteLogLine
    // directly.
    logRecord(static_cast<LPCWSTR>(m_message));
  } catch (const std::exception& e) {
    // The failure is logged with its what() text in place of the message, using the fields already
    // set.
    logRecord(e.what());
  } catch (...) {
    logRecord(u"Unknown exception");
  }
}

void UException::logRecord(LPCSTR text) const {
  try {
    if (!g_errorLog) return;
    logRecord(static_cast<LPCWSTR>(CString(text)));
  } catch (...) {
  }
}

void UException::logRecord(LPCWSTR text) const {
  try {
    IUErrorLog* log = g_errorLog;
    if (!log) return;
    CString record;
    // With no site, the fields are empty and the code is hidden; code -1 with a site gets no
    // prefix; any other code adds a hex prefix, so -2 shows as 0xfffffffe.
    if (m_file.GetLength() == 0 && m_line == 0 && m_function.GetLength() == 0) {
      record = UBuildLogRecord(1, u"", 0, u"", text);
    } else if (m_code == -1) {
      record = UBuildLogRecord(1, m_file, m_line, m_function, text);
    } else {
      CString coded;
      coded.Format(u"(0x%x) %s", m_code, text ? text : u"");
      record = UBuildLogRecord(1, m_file, m_line, m_function, coded);
    }
    if ((log = g_errorLog) != nullptr) log->WriteLogLine(record);
  } catch (...) {
  }
}

void ULogCaught(const char* sourcePath, int line, LPCWSTR function, LPCWSTR failureText) {
  if (!ULogEnabled(U_LOG_ERROR)) return;
  CString text(u"EXCEPTION caught: ");
  text += failureText;
  ULogWrite(U_LOG_ERROR, sourcePath, line, function, text);
}

void ULogCaughtStandard(const char* sourcePath, int line, LPCWSTR failureText, const char* what) {
  if (!ULogEnabled(U_LOG_ERROR)) return;
  // This record has an empty function field, and the failure text and what() are joined with a
  // comma.
  ULogWrite(U_LOG_ERROR, sourcePath, line, u"", formatMessage(u"%1, %2", failureText, what));
}
