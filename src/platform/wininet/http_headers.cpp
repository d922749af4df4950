/*
 * Parses HTTP answer header blocks fed one line at a time, and checks header text the caller
 * supplies. HeaderBlockParser::Feed appends every accepted line to the head's raw copy and treats
 * the first line of a fresh head as the status line. It joins lines that start with a blank onto
 * the previous value, stores "name: value" lines, and reports the block's end on an empty line.
 * Take hands the finished head out and leaves an empty one behind. ParseHeaderLines uses the same
 * token-name rule, but fails on a bad line instead of skipping it.
 */
#include "platform/wininet/http_headers.h"

#include <cctype>

namespace vemto_platform {
namespace wininet {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Strips only spaces and tabs from both ends; an all-blank range gives an empty string.
std::string Trim(const char* begin, const char* end) {
  while (begin < end && IsBlank(*begin)) ++begin;
  while (end > begin && IsBlank(end[-1])) --end;
  return std::string(begin, end);
}

// Printable ASCII except space and the listed separators; excluding ':' is what stops the name
// scans at the colon.
bool IsTokenChar(char c) {
  return c > 32 && c < 127 && c != ':' && c != '(' && c != ')' && c != '<' && c != '>' && c != '@' && c != ',' &&
         c != ';' && c != '\\' && c != '"' && c != '/' && c != '[' && c != ']' && c != '?' && c != '=' && c != '{' &&
         c != '}';
}

// "HTTP/x.y NNN reason"
bool ParseStatusLine(const char* p, const char* end, ResponseHead& head) {
  const char* start = p;
  // 12 bytes is the shortest line accepted, e.g. "HTTP/1.1 200" with no reason. The kept version
  // includes the prefix: "HTTP/1.1 200 OK" gives version "HTTP/1.1", status 200, reason "OK".
  if (end - p < 12 || std::string(p, 5) != "HTTP/") return false;
  p += 5;
  while (p < end && *p != ' ') ++p;
  if (p == end) return false;
  const std::string version(start, p);
  ++p;
  if (end - p < 3) return false;
  int status = 0;
  for (int i = 0; i < 3; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(p[i]))) return false;
    status = status * 10 + (p[i] - '0');
  }
  p += 3;
  // The three digits must end the line or be followed by a space, so "2000" fails; head is written
  // only after every check has passed.
  if (p < end && *p != ' ') return false;
  if (status < 100) return false;
  head.version = version;
  head.status = status;
  head.reason = p < end ? Trim(p + 1, end) : std::string();
  return true;
}

}  // namespace

bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool ParseDecimal(const std::string& text, unsigned long long& value) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  size_t digits = 0;
  unsigned long long v = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    // At most 19 digits keeps v below 10^19, inside the range of unsigned long long.
    if (++digits > 19) return false;
    v = v * 10 + static_cast<unsigned>(text[i] - '0');
    ++i;
  }
  while (i < text.size() && IsBlank(text[i])) ++i;
  // Blanks alone, or trailing text such as "12a", fail and leave value untouched.
  if (digits == 0 || i != text.size()) return false;
  value = v;
  return true;
}

// index counts only matching fields: with two Set-Cookie fields, index 1 returns the second value.
const std::string* ResponseHead::Find(const std::string& name, size_t index) const {
  for (const auto& field : fields) {
    if (EqualsNoCase(field.first, name)) {
      if (index == 0) return &field.second;
      --index;
    }
  }
  return nullptr;
}

HeaderBlockParser::Result HeaderBlockParser::Feed(const char* line, size_t length) {
  // Checked before anything is appended, so a line refused for size leaves the head as it was.
  if (head_.raw.size() + length > kMaxBlock) return Result::Refused;
  const char* end = line + length;
  if (end > line && end[-1] == '\n') --end;
  if (end > line && end[-1] == '\r') --end;
  // An empty line, after LF then CR are stripped, ends the block; its CR LF still goes into raw.
  if (end == line) {
    head_.raw += "\r\n";
    return Result::BlockEnd;
  }
  head_.raw.append(line, end);
  head_.raw += "\r\n";
  // A line that fails as a status line leaves status 0 and fields empty, so the next line is tried
  // as a status line again.
  if (head_.status == 0 && head_.fields.empty()) {
    ParseStatusLine(line, end, head_);
    return Result::More;
  }
  // A folded line with no field before it is dropped. Non-empty pieces join the last value with
  // one space, e.g. "a" then " b" gives "a b".
  if (IsBlank(*line)) {
    if (!head_.fields.empty()) {
      std::string more = Trim(line, end);
      if (!more.empty()) {
        std::string& value = head_.fields.back().second;
        if (!value.empty()) value += ' ';
        value += more;
      }
    }
    return Result::More;
  }
  const char* colon = line;
  while (colon < end && IsTokenChar(*colon)) ++colon;
  // Lines without a token name directly followed by a colon stay only in raw.
  if (colon == line || colon == end || *colon != ':') return Result::More;
  // This check comes after the raw append, so a line refused here is still in raw.
  if (head_.fields.size() >= kMaxFields) return Result::Refused;
  head_.fields.emplace_back(std::string(line, colon), Trim(colon + 1, end));
  return Result::More;
}

// Moving out and then resetting head_ lets the same parser read the next block.
ResponseHead HeaderBlockParser::Take() {
  ResponseHead head = std::move(head_);
  head_ = ResponseHead();
  return head;
}

void HeaderBlockParser::Reset() { head_ = ResponseHead(); }

bool ParseHeaderLines(const std::string& text, std::vector<std::pair<std::string, std::string>>& out) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    const char* begin = text.data() + pos;
    const char* end = text.data() + eol;
    // Lines may end in LF or CR LF; the last line needs no terminator.
    if (end > begin && end[-1] == '\r') --end;
    pos = eol + 1;
    if (begin == end) continue;
    // A CR inside a line would end it on the wire: refused rather than sent as two headers.
    for (const char* c = begin; c < end; ++c)
      if (*c == '\r' || *c == '\0') return false;
    const char* colon = begin;
    while (colon < end && IsTokenChar(*colon)) ++colon;
    // Unlike Feed, one malformed line fails the whole text; pairs added before it remain in out.
    if (colon == begin || colon == end || *colon != ':') return false;
    out.emplace_back(std::string(begin, colon), Trim(colon + 1, end));
  }
  return true;
}

}  // namespace wininet
}  // namespace vemto_platform
