/*
 * Sends one request and reads one HTTP/1.0 answer over an IUChannel, and masks secrets in header
 * text for the log. makeRequest narrows the request to bytes, writes it, reads the header one byte
 * at a time up to the blank line, parses it with UHTTPResponse::ParseHeaders, then reads the body
 * in pieces, by Content-Length or until the transport ends. GetValue and GetValues search the
 * KeyValue items the parser stored. HTTPTextForLog, which both makeRequest and the tunnel channel
 * call, works line by line.
 */
#include "channel/http.h"

#include <cstring>
#include <string>

#include "base/exception.h"
#include "base/m_strings.h"
#include "base/message_format.h"
#include "base/thread.h"

namespace {

constexpr LPCWSTR kMakeRequest = u"UHTTP::makeRequest";

[[noreturn]] void Fail(unsigned int line, LPCWSTR text) {
  throw UException(-1, UCutSourcePath(__FILE__), kMakeRequest, line, u"EXCEPTION - %s", text);
}
#define HTTP_FAIL(text) Fail(__LINE__, (text))

CString Widen(const BYTE* bytes, size_t length) {
  // Each byte becomes the UTF-16 unit of the same value, so bytes 0x80 to 0xFF map one to one onto
  // U+0080 to U+00FF.
  std::u16string wide(length, u'\0');
  for (size_t i = 0; i < length; ++i) wide[i] = static_cast<char16_t>(bytes[i]);
  return CString(wide.c_str());
}

// Polls the transport with 100 ms until it has data (or news: a read then reports it). False
// once more than limitMs have passed since start, or at once when the calling thread is asked to
// stop: its waits no longer block then, and the loop must not spin out the time.
bool WaitReadable(IUChannel* transport, DWORD start, DWORD limitMs) {
  for (;;) {
    if (transport->isAvailable(100) != 0) return true;
    if (GetTickCount() - start > limitMs || UThread::stopRequested()) return false;
  }
}

// Zeroes a buffer that held a secret, where the compiler may not drop the stores.
void Wipe(std::string& bytes) {
  volatile char* p = bytes.empty() ? nullptr : &bytes[0];
  for (size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

}  // namespace

bool UHTTPResponse::ParseHeaders(const CByteBuffer& text) {
  const BYTE* data = text.getData();
  const size_t length = text.getLength();
  if (length == 0 || !data) return false;
  const BYTE* end = data + length;
  const BYTE* lf = static_cast<const BYTE*>(std::memchr(data, '\n', length));
  if (!lf) return false;
  m_statusLine = Widen(data, static_cast<size_t>(lf - data));
  m_statusLine.MakeUpper();

  // Every later line that ends in a line feed and has a colon becomes a KeyValue split at its
  // first colon. Lines without a colon are skipped. Items are appended to m_headers without
  // clearing it, so one record parses one answer only.
  for (const BYTE* line = lf + 1; line < end;) {
    const BYTE* next = static_cast<const BYTE*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
    if (!next) break;  // the last line runs to the end without a line feed: dropped
    const BYTE* colon = static_cast<const BYTE*>(std::memchr(line, ':', static_cast<size_t>(next - line)));
    if (colon)
      m_headers.addObject(check_new(new KeyValue(Widen(line, static_cast<size_t>(colon - line)),
                                                 Widen(colon + 1, static_cast<size_t>(next - colon - 1)))));
    line = next + 1;
  }

  // The code comes from the second word. For "HTTP/1.0 200 OK\r" the version is "HTTP/1.0"; rest
  // is cut at its blank to "200" and read as 200. Digits stop at the first non-digit, so "200\r"
  // also gives 200. Without a blank, m_statusCode keeps its earlier value.
  const int space = m_statusLine.Find(u' ');
  if (space >= 0) {
    m_protocolVersion = m_statusLine.Left(space);
    CString rest = m_statusLine.Mid(space + 1);
    rest.TrimLeft();
    const int blank = rest.Find(u' ');
    if (blank >= 0) rest = rest.Left(blank);
    long long code = 0;
    // Multiplying only while code is below 0x7FFFFFFF keeps it far inside long long; the clamp
    // then caps a longer digit run at 0x7FFFFFFF.
    for (LPCWSTR p = rest; *p >= u'0' && *p <= u'9'; ++p)
      if (code < 0x7FFFFFFF) code = code * 10 + (*p - u'0');
    m_statusCode = code > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(code);
  }
  return true;
}

bool UHTTPResponse::GetValue(LPCWSTR name, CString& value) const { return GetValues(name, 0, value); }

bool UHTTPResponse::GetValues(LPCWSTR name, int index, CString& value) const {
  if (index < 0) return false;
  for (int i = 0; i < m_headers.getCount(); ++i) {
    const KeyValue* item = getHeader(i);
    // The post-decrement counts matches down: with index 1, the first match sees 1 and leaves 0,
    // and the second sees 0 and is returned.
    if (item && item->m_name.CompareNoCase(name) == 0 && index-- == 0) {
      value = item->m_value;
      return true;
    }
  }
  return false;
}

int UHTTP::makeRequest(const CString& request, AutoMemory& body, UHTTPResponse& response) {
  int result = 0;
  UException saved;
  // The request may carry a session cookie: its byte copy is wiped however the call ends.
  std::string narrow;
  struct WipeOnExit {
    std::string& bytes;
    ~WipeOnExit() { Wipe(bytes); }
  } wipe{narrow};

  try {
    // Each UTF-16 unit must fit in one byte; a character above 0xFF aborts before the transport is
    // opened, so nothing is sent.
    narrow.resize(static_cast<size_t>(request.GetLength()));
    for (int i = 0; i < request.GetLength(); ++i) {
      const WCHAR c = static_cast<LPCWSTR>(request)[i];
      if (c > 0xFF) HTTP_FAIL(u"Could not convert request");
      narrow[static_cast<size_t>(i)] = static_cast<char>(c);
    }
    if (!m_iTransport) HTTP_FAIL(u"m_iTransport is NULL");
    if (m_iTransport->Open() != 0) HTTP_FAIL(u"error m_iTransport->Open()");
    const int length = static_cast<int>(narrow.size());
    if (m_iTransport->Write(reinterpret_cast<const BYTE*>(narrow.data()), 0, length) != length)
      HTTP_FAIL(u"send request error");

    // One byte per read: nothing past the empty line is taken from the transport.
    std::string header;
    header.reserve(2000);
    const DWORD start = GetTickCount();
    for (;;) {
      if (!WaitReadable(m_iTransport, start, kHeaderWaitMs)) HTTP_FAIL(u"response wait timeout");
      BYTE byte = 0;
      const int n = m_iTransport->Read(&byte, 1);
      if (n < 0) HTTP_FAIL(u"m_iTransport->Read() error");
      if (n == 0) continue;
      header.push_back(static_cast<char>(byte));
      const size_t count = header.size();
      // The header ends at a line feed two bytes after another, as in the "\n\r\n" of the blank
      // line. This test comes before the length limit, so a header ending at exactly
      // kMaxHeaderLength bytes is accepted.
      if (count >= 3 && header[count - 1] == '\n' && header[count - 3] == '\n') break;
      if (count >= static_cast<size_t>(kMaxHeaderLength))
        HTTP_FAIL(u"header length exceeded maximum allowed value. Abort.");
    }
    header.pop_back();  // the final line feed
    // With the final line feed gone, the blank line's CR is an unterminated last line, which
    // ParseHeaders drops.
    const CByteBuffer headerText(header.c_str());
    if (ULogEnabled(U_LOG_DEBUG))
      U_LOG(U_LOG_DEBUG, kMakeRequest,
            formatMessage(u"%1, %2, %3", u"header, pos", HTTPTextForLog(Widen(headerText.getData(), headerText.getLength())),
                          static_cast<unsigned int>(header.size())));
    if (!response.ParseHeaders(headerText)) HTTP_FAIL(u"Could not parse HTTP header");
    U_LOG(U_LOG_INFO, kMakeRequest, formatMessage(u"%1, %2", u"server HTTP code", response.m_statusCode));
  }
  // A positive code from the boundary is reported as -1, so callers only ever see 0 or a negative
  // value.
  U_CATCH_BOUNDARY_RESULT(kMakeRequest, u"UHTTP::makeRequest() - EXCEPTION", saved, result)
  if (result != 0) return result < 0 ? result : -1;

  DWORD received = 0;
  try {
    if (body.getSize() < 1) body.malloc(1);
    CString contentLength;
    DWORD toRead = 0xFFFFFFFF;  // without a length: until the transport ends
    if (response.GetValue(u"Content-Length", contentLength) && contentLength.GetLength() > 0)
      toRead = static_cast<DWORD>(toInt(contentLength, -1, nullptr));
    const bool lengthKnown = toRead != 0xFFFFFFFF;
    U_LOG(U_LOG_DEBUG, kMakeRequest, formatMessage(u"%1, %2", u"bytes to read", toRead));

    BYTE chunk[1001];
    while (received < toRead) {
      if (!WaitReadable(m_iTransport, GetTickCount(), kBodyWaitMs)) HTTP_FAIL(u"response body wait timeout");
      const int n = m_iTransport->Read(chunk, 1000);
      if (n < 0) {
        if (lengthKnown) HTTP_FAIL(u"response body ended before Content-Length");
        break;
      }
      if (n == 0) {
        Sleep(10);
        continue;
      }
      if (static_cast<ULONGLONG>(received) + static_cast<ULONGLONG>(n) > kMaxBodyLength)
        HTTP_FAIL(u"response length exceeded maximum allowed value. Abort.");
      // Growing when the data would reach the block size, not only when it would pass it, leaves a
      // byte after the data for the zero written after the loop.
      if (received + static_cast<DWORD>(n) >= static_cast<DWORD>(body.getSize())) body.expand(10000);
      std::memcpy(body.getBlock() + received, chunk, static_cast<size_t>(n));
      received += static_cast<DWORD>(n);
    }
  }
  U_CATCH_BOUNDARY_RESULT(kMakeRequest, u"UHTTP::makeRequest() - EXCEPTION 2", saved, result)
  m_iTransport->Close();
  // The zero follows the received bytes, so the body can be read as C text; it is also written
  // after a body failure, behind the partial data.
  if (body.getBlock() && received < static_cast<DWORD>(body.getSize())) body.getBlock()[received] = 0;
  return result == 0 ? 0 : (result < 0 ? result : -1);
}

namespace {

// Trailing blanks and tabs are dropped from the name, so "Cookie :" still matches; leading blanks
// are kept and make the name differ.
bool IsSecretHeader(std::u16string name) {
  while (!name.empty() && (name.back() == u' ' || name.back() == u'\t')) name.pop_back();
  CString n(name.c_str());
  return n.CompareNoCase(u"Set-Cookie") == 0 || n.CompareNoCase(u"Cookie") == 0 ||
         n.CompareNoCase(u"Authorization") == 0 || n.CompareNoCase(u"Proxy-Authorization") == 0;
}

char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

// Replaces the value after every occurrence of key (ignoring case) with "***"; a value ends at
// "&", ";", a blank, CR or LF. With paramOnly the key must start a query parameter or a word.
void MaskValues(std::u16string& line, const std::u16string& key, bool paramOnly) {
  // The search runs on a lowered copy of the same length, so a position found there is also valid
  // in line. key must itself be lower case.
  std::u16string lower(line.size(), u'\0');
  for (size_t i = 0; i < line.size(); ++i) lower[i] = Lower(line[i]);
  std::u16string out;
  size_t from = 0, at;
  while ((at = lower.find(key, from)) != std::u16string::npos) {
    // A key starts a parameter at the start of the line or after "?", "&", a blank or ";". So
    // "&sess=abc" is masked, but "mysess=abc" is copied unchanged when paramOnly is set.
    const bool starts = at == 0 || lower[at - 1] == u'?' || lower[at - 1] == u'&' || lower[at - 1] == u' ' ||
                        lower[at - 1] == u';';
    size_t valueStart = at + key.size();
    if (paramOnly && !starts) {
      out.append(line, from, valueStart - from);
      from = valueStart;
      continue;
    }
    // Worked case: in "&sess=abc HTTP/1.0\r\n", "&sess=" is kept, "***" is added, and copying
    // resumes at the blank, giving "&sess=*** HTTP/1.0\r\n". An empty value still gets "***".
    size_t valueEnd = line.find_first_of(u"&; \r\n", valueStart);
    if (valueEnd == std::u16string::npos) valueEnd = line.size();
    out.append(line, from, valueStart - from);
    out += u"***";
    from = valueEnd;
  }
  out.append(line, from, std::u16string::npos);
  line.swap(out);
}

}  // namespace

CString HTTPTextForLog(const CString& text) {
  const std::u16string all(static_cast<LPCWSTR>(text));
  std::u16string out;
  out.reserve(all.size());
  for (size_t pos = 0; pos < all.size();) {
    size_t end = all.find(u'\n', pos);
    end = end == std::u16string::npos ? all.size() : end + 1;
    std::u16string line = all.substr(pos, end - pos);
    pos = end;
    const size_t colon = line.find(u':');
    // A secret header keeps its name and colon, gets " ***", and keeps its trailing CR and LF, so
    // "Cookie: QMXSession=x\r\n" becomes "Cookie: ***\r\n". Every other line, the request line
    // included, goes through the value masks.
    if (colon != std::u16string::npos && IsSecretHeader(line.substr(0, colon))) {
      size_t keep = line.size();
      while (keep > colon + 1 && (line[keep - 1] == u'\n' || line[keep - 1] == u'\r')) --keep;
      line = line.substr(0, colon + 1) + u" ***" + line.substr(keep);
    } else {
      MaskValues(line, u"qmxsession=", false);
      MaskValues(line, u"sess=", true);
    }
    out += line;
  }
  return CString(out.c_str());
}
