// Gateway answers, whatever their text, through getNode and ParseSessionCookie: getNode's value
// is the default or a piece of the text; the session cookie is never longer than 999
// characters and the session is only replaced when a cookie was found.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/byte_buffer.h"
#include "gateway/gateway_text.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int index = data[0] % 4;
  std::u16string wide;
  for (size_t i = 1; i < size; ++i) wide += static_cast<char16_t>(data[i] ? data[i] : u' ');
  const CString xml(wide.c_str());
  for (LPCWSTR name : {u"result", u"code", u"a", u""}) {
    const CString value = getNode(xml, name, index, u"\u2603");
    if (value != u"\u2603") Check(wide.find(static_cast<LPCWSTR>(value)) != std::u16string::npos);
  }
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.substr(0, text.find('\0'));
  UHTTPResponse response;
  if (!response.ParseHeaders(CByteBuffer(text.c_str()))) return 0;
  CString session = u"before";
  const int found = ParseSessionCookie(response, session);
  Check(found == 0 || found == 1);
  if (!found) Check(session == u"before");
  Check(session.GetLength() <= 999);
  return 0;
}
