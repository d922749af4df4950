// An answer's header bytes through the parser, checked against a plain model of its lines:
// one item per line after the status line that ends with a line feed and holds a colon, the
// name before the first colon and the value after it. The log form of the same text keeps
// its line count.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "channel/http.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

std::string Narrow(const CString& s) {
  std::string out;
  for (LPCWSTR p = s; *p; ++p) {
    Check(*p <= 0xFF);
    out.push_back(static_cast<char>(*p));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));  // the parser's input is a zero-terminated text

  UHTTPResponse response;
  const bool ok = response.ParseHeaders(CByteBuffer(text.c_str()));
  const size_t lf = text.find('\n');
  Check(ok == (lf != std::string::npos));
  if (!ok) {
    Check(response.getHeaderCount() == 0 && response.m_statusCode == 0);
    return 0;
  }
  std::vector<std::pair<std::string, std::string>> model;
  for (size_t line = lf + 1; line < text.size();) {
    const size_t next = text.find('\n', line);
    if (next == std::string::npos) break;
    const size_t colon = text.find(':', line);
    if (colon < next) model.emplace_back(text.substr(line, colon - line), text.substr(colon + 1, next - colon - 1));
    line = next + 1;
  }
  Check(static_cast<size_t>(response.getHeaderCount()) == model.size());
  for (size_t i = 0; i < model.size(); ++i) {
    Check(Narrow(response.getHeader(static_cast<int>(i))->m_name) == model[i].first);
    Check(Narrow(response.getHeader(static_cast<int>(i))->m_value) == model[i].second);
  }
  Check(response.m_statusCode >= 0);

  std::u16string wide(text.begin(), text.end());
  for (auto& c : wide) c = static_cast<char16_t>(static_cast<unsigned char>(c));
  const std::u16string logged(static_cast<LPCWSTR>(HTTPTextForLog(CString(wide.c_str()))));
  Check(std::count(logged.begin(), logged.end(), u'\n') == std::count(wide.begin(), wide.end(), u'\n'));
  return 0;
}
