// Logon form answers of any text through the parameter walk: it ends, and the user name and
// password it yields are empty or pieces of the answer.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gateway/lumbrix.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string wide;
  for (size_t i = 0; i < size; ++i) wide += static_cast<char16_t>(data[i] ? data[i] : u' ');
  CString user = u"\u2603", password = u"\u2603";
  ReadLogonFormParameters(CString(wide.c_str()), user, password);
  for (const CString* value : {&user, &password})
    Check(value->GetLength() == 0 || wide.find(static_cast<LPCWSTR>(*value)) != std::u16string::npos);
  return 0;
}
