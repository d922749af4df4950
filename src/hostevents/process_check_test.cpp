/*
 * Tests the expression check through ListCheck, a subclass with a fixed name list, and then
 * CProcessCheck against real processes. The expression cases cover the lexer and grammar answers,
 * the trace text, the logged failures, the 200-entry parser stack and the growth of the item list.
 * Evaluate runs one check with a trace and returns the answer and the trace as UTF-8, freeing the
 * trace. The process cases start a named process, and they make Kernel32 or one of its exports
 * look absent to reach the list failures.
 */
#include "hostevents/process_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/recording_log.h"
#include "platform/module.h"
#include "platform/testing/test_named_process.h"
#include "platform/utf.h"

namespace {

// A check over a fixed list of names, counting how often the list is taken.
class ListCheck : public CExpressionCheck {
 public:
  explicit ListCheck(std::vector<std::u16string> names) : names_(std::move(names)) {}
  // Counts each list build, so a test can tell whether the syntax check stopped the call before
  // the list was taken.
  bool GetItemsList() override {
    ++taken;
    freeItems();
    for (const auto& n : names_) AddItem(n.c_str());
    return true;
  }
  int taken = 0;

 private:
  std::vector<std::u16string> names_;
};

struct Evaluated {
  int answer;
  std::string trace;
};

// Builds a fresh ListCheck per call, so no list or trace carries over between evaluations.
Evaluated Evaluate(const std::vector<std::u16string>& names, const std::u16string& expression) {
  ListCheck check(names);
  LPWSTR trace = nullptr;
  const int answer = check.CheckExpression(expression.c_str(), &trace, 0, 0, 0);
  std::string text = trace ? vemto_platform::Utf16ToUtf8(trace) : std::string();
  free(trace);
  return {answer, text};
}

TEST(ExpressionCheck, LexerAndGrammar) {
  // "OR" as an item lets the quoted cases match a keyword's text as a term, and "My App.exe" holds
  // a blank for the quoted-blank cases.
  const std::vector<std::u16string> running = {u"calc.exe", u"NOTEPAD.EXE", u"oracle.exe", u"My App.exe", u"OR"};
  struct Case {
    const char16_t* expression;
    int answer;
  } cases[] = {
      {u"CALC.EXE", 1},
      {u"calc.exe", 1},
      {u"NdisInstall.exe", 0},
      {u"ndisinstall.exe or calc.exe", 1},   // keywords in any case
      {u"calc.exe AnD notepad.exe", 1},
      {u"ORACLE.EXE", 1},                    // a term, not OR followed by ACLE.EXE
      {u"oracle.exe and not ORACLE.EXE", 0},
      {u"'OR'", 1},                          // quoted: a term
      {u"\"OR\"", 1},
      {u"'My App.exe'", 1},                  // blanks inside quotes
      {u"\"my app.exe\" AND calc.exe", 1},
      {u"NOT NdisInstall.exe AND calc.exe", 1},  // (NOT A) AND B
      {u"NOT calc.exe AND NdisInstall.exe", 0},
      {u"NOT calc.exe OR NdisInstall.exe", 0},
      {u"calc.exe OR NdisInstall.exe AND x.exe", 1},  // A OR (B AND C)
      {u"x.exe OR calc.exe AND NdisInstall.exe", 0},
      {u"(x.exe OR calc.exe) AND NdisInstall.exe", 0},
      {u"NOT NOT calc.exe", 1},
      {u"NOT NOT x.exe", 0},
      {u"NOT(calc.exe)", 0},
      {u"NOT'x.exe'", 1},                    // a keyword may be followed by a quote
      {u"NOTE*.EXE", 1},
      {u"CALC.EX?", 1},
      {u"CALC.E?", 0},
      {u"[CX]ALC.EXE", 1},
      {u"\t( calc.exe\t)  ", 1},
      {u"A B", -1},
      {u"calc.exe OR", -1},
      {u"NOT", -1},
      {u"", -1},
      {u")calc.exe(", -1},                    // brackets count equal, order wrong
      {u"(calc.exe AND x.exe", -1},
      {u"calc.exe ()", -1},
      {u"'unclosed term", 0},
  };
  // A fresh log for each case, so each case's warnings are recorded separately.
  for (const Case& c : cases) {
    URecordingLog log;
    EXPECT_EQ(c.answer, Evaluate(running, c.expression).answer) << vemto_platform::Utf16ToUtf8(c.expression);
  }
}

TEST(ExpressionCheck, TraceListsEveryTokenAndItsMatch) {
  // Both operands of OR and AND are read and matched, so the trace names every term.
  EXPECT_EQ("(NDISINSTALL.EXE[F] OR  NOT CALC.EXE[T])",
            Evaluate({u"calc.exe"}, u"(NdisInstall.exe OR NOT calc.exe)").trace);
  // Every term appears upper-cased with [T] or [F], including the operands after a true first
  // operand of OR.
  EXPECT_EQ("CALC.EXE[T] OR NOTEPAD.EXE[F] AND MY APP.EXE[F]",
            Evaluate({u"calc.exe"}, u"calc.exe or notepad.exe and 'my app.exe'").trace);
  // A trace already there is continued.
  ListCheck check({u"calc.exe"});
  // A malloc'ed starting trace "x|"; the evaluation appends to it and may replace the buffer, so
  // the pointer is read and freed only afterwards.
  LPWSTR trace = static_cast<LPWSTR>(malloc(4 * sizeof(WCHAR)));
  trace[0] = u'x';
  trace[1] = u'|';
  trace[2] = 0;
  EXPECT_EQ(1, check.CheckExpression(u"calc.exe", &trace, 0, 0, 0));
  EXPECT_EQ("x|CALC.EXE[T]", vemto_platform::Utf16ToUtf8(trace));
  free(trace);
}

TEST(ExpressionCheck, FailuresAreLogged) {
  struct Case {
    const char16_t* expression;
    bool withTrace;
    const char* logged;
    // The logged text shows the parser's result and context.result: (1, 0) when a term was reduced
    // to 0 before the syntax error, (1, -1) when nothing was reduced.
    int listsTaken;
  } cases[] = {
      {u"(A AND B", false, "Brackets do not match", 0},  // no process list taken
      {u"A B", false, "Failed to evaluate expression (1, 0) - N/A", 1},
      {u"A OR", false, "Failed to evaluate expression (1, 0) - N/A", 1},
      {u"NOT", false, "Failed to evaluate expression (1, -1) - N/A", 1},
      {u"", false, "Failed to evaluate expression (1, -1) - N/A", 1},
      {u")A(", true, "Failed to evaluate expression (1, -1) - )", 1},
  };
  for (const Case& c : cases) {
    URecordingLog log;
    ListCheck check({u"x"});
    LPWSTR trace = nullptr;
    EXPECT_EQ(-1, check.CheckExpression(c.expression, c.withTrace ? &trace : nullptr, 0, 0, 0));
    EXPECT_TRUE(log.contains(c.logged)) << c.logged;
    EXPECT_EQ(c.listsTaken, check.taken) << c.logged;
    // When the bracket check fails, "Invalid syntax" is logged as well and the list is never
    // built.
    if (!check.taken) {
      EXPECT_TRUE(log.contains("Invalid syntax"));
    }
    free(trace);
  }
  URecordingLog log;
  ListCheck check({});
  // A null expression stops in CheckSyntax with "Invalid argument".
  EXPECT_EQ(-1, check.CheckExpression(nullptr, nullptr, 0, 0, 0));
  EXPECT_TRUE(log.contains("Invalid argument"));
}

// With no items, even "*" matches nothing, and NOT turns that into true.
TEST(ExpressionCheck, EmptyListMakesEveryTermFalse) {
  EXPECT_EQ(0, Evaluate({}, u"*").answer);
  EXPECT_EQ(1, Evaluate({}, u"NOT *").answer);
}

namespace {
std::vector<std::string> g_parserMessages;
// Records every message the parser sends to its error routine, so the overflow case can check its
// exact text.
void RecordParserMessage(const char* message, ExpressionContext*) { g_parserMessages.push_back(message); }
}  // namespace

TEST(ExpressionCheck, DeepNestingOverflowsTheParserStack) {
  // Over the bottom entry, 196 "(", the expression and a ")" take 199 entries; one "(" more
  // fills the 200th.
  auto nested = [](int depth) {
    return std::u16string(static_cast<size_t>(depth), u'(') + u"A" + std::u16string(static_cast<size_t>(depth), u')');
  };
  const std::u16string deepest = nested(196);
  const std::u16string tooDeep = nested(197);
  for (const std::u16string* text : {&deepest, &tooDeep}) {
    g_parserMessages.clear();
    ExpressionContext context;
    // The item "A" with its NUL, followed by the array's own NUL that ends the list.
    static const WCHAR kItems[] = u"A\0";
    context.expression = text->c_str();
    context.items = kItems;
    context.lexer = &ExpressionLexer;
    context.error = &RecordParserMessage;
    const int parsed = ExpressionParser(&context);
    if (text == &deepest) {
      EXPECT_EQ(EXPRESSION_ACCEPTED, parsed);
      EXPECT_EQ(1, context.result);
      EXPECT_TRUE(g_parserMessages.empty());
    } else {
      EXPECT_EQ(EXPRESSION_STACK_OVERFLOW, parsed);
      EXPECT_EQ(std::vector<std::string>{"parser stack overflow"}, g_parserMessages);
    }
  }
  // A value reduced before the overflow is no answer.
  URecordingLog log;
  // "A" is reduced to 1 before the stack overflows, so context.result is 1 with parser result 2,
  // and CheckExpression still answers -1.
  EXPECT_EQ(-1, Evaluate({u"A"}, u"A AND " + nested(200)).answer);
  EXPECT_TRUE(log.contains("Failed to evaluate expression (2, 1)"));
  EXPECT_EQ(1, Evaluate({u"A"}, deepest).answer);
}

// 200 names need far more than the first allocation (139 characters for "proc-0.exe"), so the
// realloc path runs repeatedly.
TEST(ExpressionCheck, ItemListGrowsAndKeepsUpperCaseCopies) {
  ListCheck check({});
  EXPECT_FALSE(check.AddItem(nullptr));
  EXPECT_FALSE(check.AddItem(u""));
  EXPECT_EQ(nullptr, check.items());
  std::u16string expected;
  for (int i = 0; i < 200; ++i) {
    const std::u16string name = u"proc-" + vemto_platform::Utf8ToUtf16(std::to_string(i).c_str()) + u".exe";
    ASSERT_TRUE(check.AddItem(name.c_str()));
    std::u16string upper = name;
    for (auto& ch : upper)
      if (ch >= u'a' && ch <= u'z') ch = static_cast<char16_t>(ch - u'a' + u'A');
    expected += upper;
    expected += u'\0';
  }
  expected += u'\0';
  // The comparison includes the final NUL that ends the list.
  EXPECT_EQ(expected, std::u16string(check.items(), expected.size()));
}

TEST(ProcessCheck, RunningProcessByExecutableName) {
  URecordingLog log;
  {
    CProcessCheck check;
    // Expects that no process of that name runs before the test starts one.
    EXPECT_EQ(0, check.CheckExpression(u"NdisInstall.exe", nullptr, 0, 0, 0));
  }
  // Either letter case of the executable name matches, since both the items and the term are
  // compared in upper case.
  for (const char* name : {"NdisInstall.exe", "ndisinstall.exe"}) {
    vemto_platform::TestNamedProcess running(name);
    ASSERT_TRUE(running.running());
    CProcessCheck check;
    EXPECT_EQ(1, check.CheckExpression(u"NdisInstall.exe", nullptr, 0, 0, 0)) << name;
    EXPECT_EQ(0, check.CheckExpression(u"NOT ndisINSTALL.EXE", nullptr, 0, 0, 0)) << name;
  }
}

TEST(ProcessCheck, ToolHelpAbsent) {
  struct Case {
    const char* library;
    const char* function;
    const char* logged;
  } cases[] = {
      {"kernel32.dll", nullptr, "Failed to load library kernel32.dll"},
      {"kernel32.dll", "Process32FirstW", "Failed to get procedure address"},
  };
  for (const Case& c : cases) {
    URecordingLog log;
    // Makes the whole library (no function given) or one export appear absent, and is undone right
    // after the check so later tests are unaffected.
    vemto_platform::SetLibraryAbsent(c.library, c.function, true);
    CProcessCheck check;
    const int answer = check.CheckExpression(u"NdisInstall.exe", nullptr, 0, 0, 0);
    vemto_platform::SetLibraryAbsent(c.library, c.function, false);
    EXPECT_EQ(-1, answer);
    EXPECT_TRUE(log.contains(c.logged)) << c.logged;
    // A failed list build adds CheckExpression's own message to GetItemsList's.
    EXPECT_TRUE(log.contains("Failed to get process list"));
  }
}

}  // namespace
