// Any text as an expression: the lexer must stay inside the text and the parser must agree with a
// small recursive evaluator of the same grammar on acceptance and value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hostevents/process_check.h"

namespace {

const WCHAR kItems[] = u"A\0NOTEPAD.EXE\0MY APP.EXE\0";

struct Token {
  int kind;
  int value;
};

// Recursive descent: or := and {OR and}; and := unary {AND unary}; unary := NOT unary | primary;
// primary := TERM | "(" or ")".
class Reference {
 public:
  explicit Reference(const std::vector<Token>& tokens) : tokens_(tokens) {}
  bool Parse(int* value) {
    if (!Or(value)) return false;
    return Peek() == EXPRESSION_END;
  }

 private:
  int Peek() const { return pos_ < tokens_.size() ? tokens_[pos_].kind : EXPRESSION_END; }
  bool Or(int* v) {
    if (!And(v)) return false;
    while (Peek() == EXPRESSION_OR) {
      ++pos_;
      int r;
      if (!And(&r)) return false;
      *v = (*v || r) ? 1 : 0;
    }
    return true;
  }
  bool And(int* v) {
    if (!Unary(v)) return false;
    while (Peek() == EXPRESSION_AND) {
      ++pos_;
      int r;
      if (!Unary(&r)) return false;
      *v = (*v && r) ? 1 : 0;
    }
    return true;
  }
  bool Unary(int* v) {
    if (++depth_ > 1000) return false;
    bool ok;
    if (Peek() == EXPRESSION_NOT) {
      ++pos_;
      ok = Unary(v);
      if (ok) *v = *v ? 0 : 1;
    } else {
      ok = Primary(v);
    }
    --depth_;
    return ok;
  }
  bool Primary(int* v) {
    if (Peek() == TERM) {
      *v = tokens_[pos_++].value;
      return true;
    }
    if (Peek() != EXPRESSION_OPEN) return false;
    ++pos_;
    if (!Or(v) || Peek() != EXPRESSION_CLOSE) return false;
    ++pos_;
    return true;
  }

  const std::vector<Token>& tokens_;
  size_t pos_ = 0;
  int depth_ = 0;
};

int g_overflows = 0;
void NoteError(const char* message, ExpressionContext*) {
  if (std::string(message) == "parser stack overflow") ++g_overflows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::u16string text;
  for (size_t i = 0; i < size; ++i) text += data[i] ? static_cast<char16_t>(data[i]) : u' ';

  // The token stream, with the lexer's position checked at every step.
  std::vector<Token> tokens;
  ExpressionContext lex;
  lex.expression = text.c_str();
  lex.items = kItems;
  for (;;) {
    int value = -7;
    const int before = lex.position;
    const int kind = ExpressionLexer(&value, &lex);
    if (lex.position < before || lex.position > static_cast<int>(text.size())) abort();
    if (kind == EXPRESSION_END) break;
    if (lex.position == before) abort();  // no progress
    if (kind == TERM && value != 0 && value != 1) abort();
    tokens.push_back({kind, value});
  }

  LPWSTR trace = nullptr;
  ExpressionContext context;
  context.expression = text.c_str();
  context.items = kItems;
  context.trace = &trace;
  context.lexer = &ExpressionLexer;
  context.error = &NoteError;
  context.traceProc = &ExpressionTrace;
  g_overflows = 0;
  const int parsed = ExpressionParser(&context);
  free(trace);
  if (parsed == EXPRESSION_STACK_OVERFLOW) {
    if (g_overflows != 1) abort();
    return 0;
  }
  int expected = -1;
  const bool accepted = Reference(tokens).Parse(&expected);
  if (accepted != (parsed == EXPRESSION_ACCEPTED)) abort();
  if (accepted && context.result != expected) abort();
  return 0;
}
