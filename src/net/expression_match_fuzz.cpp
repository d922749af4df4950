// Rule expressions of every type from fuzz text, then a candidate against them: the first byte
// picks the type, the text before the first line feed is the expression, the rest the candidate.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/exception.h"
#include "net/expression_match.h"
#include "net/fuzz_text.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int type = data[0] % 7;  // 6 is no type
  std::u16string text = FuzzText(data + 1, size - 1);
  size_t cut = text.find(u'\n');
  std::u16string expression = text.substr(0, cut);
  std::u16string candidate = cut == std::u16string::npos ? u"" : text.substr(cut + 1);

  UExpressionMatch e;
  int rc = e.setExpression(expression.c_str(), type, u';');
  Check(rc == 0 || rc == -1);
  Check((rc == 0) == (e.getType() == type));
  if (rc == 0) {
    // Each rule was made from its own pattern and takes it again.
    for (int i = 0; i < e.getCount(); ++i) {
      URootMatch* rule = UExpressionMatch::createMatchObject(type, e.getRule(i)->getPattern());
      delete rule;
    }
  }
  try {
    bool any = e.match(candidate.c_str());
    UStrings entries;
    bool anyEntry = e.matchEntries(candidate.c_str(), entries);
    Check(any == anyEntry);
    Check(any == (entries.getCount() > 0));
  } catch (const UException&) {
    Check(type == TCP6_EXPRESSION_TYPE);  // only the bracket test raises
  }
  CString lines = e.toString();
  int count = 0;
  for (int i = 0; i < lines.GetLength(); ++i) count += lines[i] == u'\n';
  Check(count == e.getCount());
  return 0;
}
