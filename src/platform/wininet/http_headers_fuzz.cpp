// Answer header blocks from a peer, fed line by line as libcurl hands them over: the parser
// never reads past a line, keeps its bounds, and every field it keeps has a name of token bytes.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/wininet/http_headers.h"

using vemto_platform::wininet::HeaderBlockParser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  HeaderBlockParser parser;
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i < size && text[i] != '\n') continue;
    const size_t end = i < size ? i + 1 : i;
    if (end == start) break;
    // Each line in a buffer of its own, so that a read past it is caught.
    std::string line(text + start, end - start);
    std::unique_ptr<char[]> exact(new char[line.size()]);
    std::copy(line.begin(), line.end(), exact.get());
    const HeaderBlockParser::Result r = parser.Feed(exact.get(), line.size());
    start = end;
    if (r == HeaderBlockParser::Result::Refused) break;
    if (r == HeaderBlockParser::Result::BlockEnd) {
      const auto head = parser.Take();
      if (head.status != 0 && (head.status < 100 || head.status > 999)) abort();
      if (head.fields.size() > HeaderBlockParser::kMaxFields) abort();
      if (head.raw.size() > HeaderBlockParser::kMaxBlock + 2) abort();
      for (const auto& f : head.fields) {
        if (f.first.empty()) abort();
        for (char c : f.first)
          if (c <= ' ' || c == ':' || c == 127) abort();
        unsigned long long n;
        vemto_platform::wininet::ParseDecimal(f.second, n);
        (void)head.Find(f.first, 1);
      }
    }
  }
  // The caller's own header text: no line kept may carry a CR or LF.
  std::vector<std::pair<std::string, std::string>> lines;
  if (vemto_platform::wininet::ParseHeaderLines(std::string(text, size), lines)) {
    for (const auto& l : lines)
      if ((l.first + l.second).find_first_of("\r\n") != std::string::npos) abort();
  }
  return 0;
}
