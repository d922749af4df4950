// A small boolean expression over name patterns, checked against a list of item names, and the
// check whose items are the executable names of the processes running at the moment of the check.
//
//   CProcessCheck check;
//   if (check.CheckExpression(u"NdisInstall.exe", nullptr, 0, 0, 0) == 1) ...
//
// Terms are wfnmatch patterns ("*", "?", bracket sets, backslash escapes) compared in upper case
// (letters a to z); "AND", "OR", "NOT" in any letter case, parentheses, and terms quoted with
// '"' or "'" that may hold blanks. NOT binds tightest, then AND, then OR; AND and OR group from
// the left. Process names are only ever pattern subjects, never expression text.
#pragma once

#include "platform/types.h"

struct ExpressionContext;

// Token numbers of the lexer: 0 is the end of the text, '(' and ')' stand for themselves.
enum ExpressionToken : int {
  EXPRESSION_END = 0,
  EXPRESSION_OPEN = 40,
  EXPRESSION_CLOSE = 41,
  TERM = 257,
  EXPRESSION_OR = 258,
  EXPRESSION_AND = 259,
  EXPRESSION_NOT = 260,
};

// Parser results.
enum : int {
  EXPRESSION_ACCEPTED = 0,
  EXPRESSION_SYNTAX_ERROR = 1,
  EXPRESSION_STACK_OVERFLOW = 2,
};

// The parser's state and value stacks hold this many entries each.
constexpr int kExpressionStackSize = 200;

typedef int (*ExpressionLexerProc)(int* value, ExpressionContext* context);
typedef void (*ExpressionErrorProc)(const char* message, ExpressionContext* context);
typedef int (*ExpressionTraceProc)(LPCWSTR text, LPCWSTR mark, ExpressionContext* context);

// What one evaluation passes from the check to the parser, and from it to the lexer and trace.
struct ExpressionContext {
  LPCWSTR expression = nullptr;  // NUL-ended
  LPCWSTR items = nullptr;       // names one after another, each NUL-ended, then a further NUL; may be null
  // Null for no trace, else the caller's pointer to a heap text (malloc; null or a text), which
  // the evaluation replaces by a longer one and the caller frees with free().
  LPWSTR* trace = nullptr;
  int result = -1;  // -1 until a rule of the grammar has been reduced
  ExpressionLexerProc lexer = nullptr;
  ExpressionErrorProc error = nullptr;
  ExpressionTraceProc traceProc = nullptr;
  int position = 0;  // index of the lexer's next character
  int a = 0, b = 0, c = 0;  // passed through from CheckExpression, never read
};

// 0 accepted, 1 syntax error ("parse error" to the error routine), 2 stack overflow ("parser stack
// overflow"). Every reduction writes its value into context->result.
int ExpressionParser(ExpressionContext* context);
// One token from context->position; for TERM writes 1 (some item matches the term) or 0 to value.
int ExpressionLexer(int* value, ExpressionContext* context);
// Appends text, then "[mark]" when mark is non-null, to the context's trace; returns 0.
int ExpressionTrace(LPCWSTR text, LPCWSTR mark, ExpressionContext* context);

class CExpressionCheck {
 public:
  CExpressionCheck() = default;
  CExpressionCheck(const CExpressionCheck&) = delete;
  CExpressionCheck& operator=(const CExpressionCheck&) = delete;
  virtual ~CExpressionCheck();

  // 1 when the expression is true for the item list that GetItemsList builds now, 0 when false,
  // -1 when the syntax check, the item list or the evaluation failed (logged at level 2).
  // trace: null, or the address of a heap-text pointer (null or malloc'ed) the evaluation appends
  // to; the caller frees it. a, b and c are passed as 0 and not read.
  virtual int CheckExpression(LPCWSTR expression, LPWSTR* trace, int a, int b, int c);
  // A non-null expression whose "(" and ")" counts are equal (the order is the parser's business).
  virtual bool CheckSyntax(LPCWSTR expression);
  // Appends one name, in upper case (a to z); a null or empty name is refused.
  virtual bool AddItem(LPCWSTR name);
  // Rebuilds the item list.
  virtual bool GetItemsList() = 0;

  // The list as the parser sees it (null when empty).
  LPCWSTR items() const { return m_items; }

 protected:
  void freeItems();

  WCHAR* m_items = nullptr;
  DWORD m_length = 0;    // characters used: every name and its NUL
  DWORD m_capacity = 0;  // characters allocated
};

// Items: the executable file names of the running processes, from a Tool Help snapshot.
class CProcessCheck : public CExpressionCheck {
 public:
  bool GetItemsList() override;
};
