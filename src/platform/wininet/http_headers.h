// Answer header blocks as they come from the peer, one line at a time, and the request's own
// header lines added by the caller.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vemto_platform {
namespace wininet {

struct ResponseHead {
  int status = 0;  // 0: no status line seen
  std::string version;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> fields;  // in order, names as sent
  std::string raw;  // the block as received, lines ending in CR LF

  // The index-th value of a field (names case-insensitive), or null.
  const std::string* Find(const std::string& name, size_t index = 0) const;
};

// Feeds one line (with or without its CR LF) at a time. A line that is neither a status line
// nor "name: value" is kept in `raw` and otherwise ignored; a line folded onto the previous one
// (starting with a blank) continues its value. Blocks longer than kMaxBlock bytes or with more
// than kMaxFields fields are refused (Feed returns false).
class HeaderBlockParser {
 public:
  static constexpr size_t kMaxBlock = 256 * 1024;
  static constexpr size_t kMaxFields = 1000;

  enum class Result { More, BlockEnd, Refused };
  Result Feed(const char* line, size_t length);
  // The block read so far (complete after BlockEnd); Reset starts a new one.
  const ResponseHead& head() const { return head_; }
  ResponseHead Take();
  void Reset();

 private:
  ResponseHead head_;
};

// "Name: value" lines separated by CR LF or LF, blank lines skipped; false when a line has no
// name or no colon.
bool ParseHeaderLines(const std::string& text, std::vector<std::pair<std::string, std::string>>& out);

bool EqualsNoCase(const std::string& a, const std::string& b);

// A decimal number of at most 20 digits with blanks around it; false otherwise.
bool ParseDecimal(const std::string& text, unsigned long long& value);

}  // namespace wininet
}  // namespace vemto_platform
