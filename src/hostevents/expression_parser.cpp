// The lexer, the shift-reduce parser and the trace of the expression checks.
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/wfnmatch.h"
#include "hostevents/process_check.h"

namespace {

inline bool IsBlank(WCHAR c) { return c == u' ' || c == u'\t'; }

inline WCHAR Upper(WCHAR c) { return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - u'a' + u'A') : c; }

// The text at `p` starts with the keyword (any letter case) followed by a character that may
// end a keyword.
bool IsKeyword(LPCWSTR p, const char* keyword) {
  size_t i = 0;
  for (; keyword[i]; ++i)
    if (Upper(p[i]) != static_cast<WCHAR>(keyword[i])) return false;
  const WCHAR next = p[i];
  return next == 0 || IsBlank(next) || next == u'\'' || next == u'"' || next == u'(' || next == u')';
}

// 1 when some item of the NUL-separated list matches the upper-cased term as a pattern.
int MatchItems(const std::u16string& term, LPCWSTR items) {
  if (!items) return 0;
  for (LPCWSTR item = items; *item; item += std::char_traits<WCHAR>::length(item) + 1)
    if (wfnmatch(term.c_str(), item, 0) == 0) return 1;
  return 0;
}

size_t Length(LPCWSTR s) { return s ? std::char_traits<WCHAR>::length(s) : 0; }

}  // namespace

int ExpressionTrace(LPCWSTR text, LPCWSTR mark, ExpressionContext* context) {
  if (!context || !context->trace) return 0;
  LPWSTR old = *context->trace;
  const size_t oldLen = Length(old), textLen = Length(text), markLen = mark ? Length(mark) + 2 : 0;
  WCHAR* fresh = static_cast<WCHAR*>(malloc((oldLen + textLen + markLen + 1) * sizeof(WCHAR)));
  if (!fresh) return 0;  // the old trace stays
  WCHAR* out = fresh;
  if (oldLen) memcpy(out, old, oldLen * sizeof(WCHAR));
  out += oldLen;
  if (textLen) memcpy(out, text, textLen * sizeof(WCHAR));
  out += textLen;
  if (mark) {
    *out++ = u'[';
    memcpy(out, mark, (markLen - 2) * sizeof(WCHAR));
    out += markLen - 2;
    *out++ = u']';
  }
  *out = 0;
  free(old);
  *context->trace = fresh;
  return 0;
}

int ExpressionLexer(int* value, ExpressionContext* context) {
  LPCWSTR text = context->expression;
  int pos = context->position;
  while (IsBlank(text[pos])) ++pos;
  context->position = pos;
  const WCHAR c = text[pos];
  if (c == 0) return EXPRESSION_END;
  auto trace = [context](LPCWSTR t, LPCWSTR mark) {
    if (context->traceProc) context->traceProc(t, mark, context);
  };
  if (c == u'(' || c == u')') {
    context->position = pos + 1;
    trace(c == u'(' ? u"(" : u")", nullptr);
    return c == u'(' ? EXPRESSION_OPEN : EXPRESSION_CLOSE;
  }
  static const struct {
    const char* word;
    LPCWSTR traced;
    int token;
  } kKeywords[] = {{"OR", u" OR ", EXPRESSION_OR}, {"AND", u" AND ", EXPRESSION_AND}, {"NOT", u" NOT ", EXPRESSION_NOT}};
  for (const auto& k : kKeywords) {
    if (IsKeyword(text + pos, k.word)) {
      context->position = pos + static_cast<int>(strlen(k.word));
      trace(k.traced, nullptr);
      return k.token;
    }
  }
  std::u16string term;
  if (c == u'"' || c == u'\'') {
    int end = pos + 1;
    while (text[end] && text[end] != c) ++end;
    term.assign(text + pos + 1, text + end);
    context->position = text[end] ? end + 1 : end;  // an unclosed quote runs to the end
  } else {
    int end = pos;
    while (text[end] && !IsBlank(text[end]) && text[end] != u'(' && text[end] != u')') ++end;
    term.assign(text + pos, text + end);
    context->position = end;
  }
  for (auto& ch : term) ch = Upper(ch);
  *value = MatchItems(term, context->items);
  trace(term.c_str(), *value ? u"T" : u"F");
  return TERM;
}

namespace {

enum Symbol { kBottom, kExpr, kOpen, kClose, kOr, kAnd, kNot, kTerm };

// A shift-reduce parser of the expression grammar with its precedences. The stack holds one
// entry per grammar symbol read and not yet reduced, over a bottom entry, exactly as the states
// of a generated LALR(1) parser do, so the 200-entry limit falls at the same depth. Reductions
// that need no look-ahead happen before the next token is read.
class Parser {
 public:
  explicit Parser(ExpressionContext* context) : context_(context) {}

  int Run() {
    if (!Push(kBottom, 0)) return EXPRESSION_STACK_OVERFLOW;
    for (;;) {
      const Symbol top = stack_[depth_ - 1].symbol;
      if (top == kTerm) {
        Reduce(1, stack_[depth_ - 1].value);
        continue;
      }
      if (top == kClose) {  // "(" expr ")"
        Reduce(3, stack_[depth_ - 2].value);
        continue;
      }
      if (top == kExpr) {
        const Symbol below = stack_[depth_ - 2].symbol;
        if (below == kNot) {
          Reduce(2, stack_[depth_ - 1].value ? 0 : 1);
          continue;
        }
        if (below == kAnd) {  // nothing binds tighter: reduce on any look-ahead
          Reduce(3, (stack_[depth_ - 3].value && stack_[depth_ - 1].value) ? 1 : 0);
          continue;
        }
        const int token = LookAhead();
        if (below == kOr) {
          if (token == EXPRESSION_AND) {
            if (!Shift(kAnd)) return EXPRESSION_STACK_OVERFLOW;
          } else {
            Reduce(3, (stack_[depth_ - 3].value || stack_[depth_ - 1].value) ? 1 : 0);
          }
          continue;
        }
        if (token == EXPRESSION_OR || token == EXPRESSION_AND) {
          if (!Shift(token == EXPRESSION_OR ? kOr : kAnd)) return EXPRESSION_STACK_OVERFLOW;
          continue;
        }
        if (below == kOpen && token == EXPRESSION_CLOSE) {
          if (!Shift(kClose)) return EXPRESSION_STACK_OVERFLOW;
          continue;
        }
        if (below == kBottom && token == EXPRESSION_END) return EXPRESSION_ACCEPTED;
        return Error();
      }
      // Bottom, "(", an operator: an operand must follow.
      const int token = LookAhead();
      bool pushed;
      if (token == TERM) {
        pushed = Shift(kTerm);
      } else if (token == EXPRESSION_OPEN) {
        pushed = Shift(kOpen);
      } else if (token == EXPRESSION_NOT) {
        pushed = Shift(kNot);
      } else {
        return Error();
      }
      if (!pushed) return EXPRESSION_STACK_OVERFLOW;
    }
  }

 private:
  struct Entry {
    Symbol symbol;
    int value;
  };

  int LookAhead() {
    if (!haveToken_) {
      tokenValue_ = 0;
      token_ = context_->lexer ? context_->lexer(&tokenValue_, context_) : EXPRESSION_END;
      haveToken_ = true;
    }
    return token_;
  }

  bool Shift(Symbol symbol) {
    haveToken_ = false;
    return Push(symbol, symbol == kTerm ? tokenValue_ : 0);
  }

  bool Push(Symbol symbol, int value) {
    stack_[depth_++] = Entry{symbol, value};
    if (depth_ < kExpressionStackSize) return true;
    if (context_->error) context_->error("parser stack overflow", context_);
    return false;
  }

  // Replaces the rule's `length` symbols by an expression of `value`.
  void Reduce(int length, int value) {
    depth_ -= length;
    stack_[depth_++] = Entry{kExpr, value};
    context_->result = value;
  }

  int Error() {
    if (context_->error) context_->error("parse error", context_);
    depth_ = 0;
    return EXPRESSION_SYNTAX_ERROR;
  }

  ExpressionContext* context_;
  Entry stack_[kExpressionStackSize];
  int depth_ = 0;
  int token_ = EXPRESSION_END;
  int tokenValue_ = 0;
  bool haveToken_ = false;
};

}  // namespace

int ExpressionParser(ExpressionContext* context) {
  Parser parser(context);
  return parser.Run();
}
