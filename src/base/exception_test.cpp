/*
 * Tests UException and the boundary macros against a recording logger that keeps each record as a
 * narrow string. It covers the record of each constructor form, the message cut, the label limit
 * and failure while formatting. It also covers silent copies, the throw helpers' call sites, the
 * catch order of a guarded boundary, rethrow chains, scope records, and a thread ending itself
 * inside a boundary.
 */
#include "base/exception.h"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>

#include "base/recording_log.h"
#include "base/scope_log.h"
#include "platform/utf.h"

namespace {

// Records are narrow strings, so wide fields are compared after conversion to UTF-8.
std::string U8(const CString& s) { return vemto_platform::Utf16ToUtf8(static_cast<LPCWSTR>(s)); }

TEST(UException, RecordOfEachConstructorForm) {
  struct Case {
    const char* name;
    UException (*make)();
    const char* record;
  };
  // Each case pairs a constructor call with its one record; with no file, function or line the
  // code is left out, as in the code-only case.
  const Case cases[] = {
      {"code 5 with site", [] { return UException(5, u"\\f.cpp", u"A::b", 17, u"EXCEPTION - %s", u"x"); },
       "1, \\f.cpp, 17, A::b, (0x5) EXCEPTION - x\n"},
      {"code -1 with site", [] { return UException(-1, u"\\f.cpp", u"A::b", 17, u"EXCEPTION - %s", u"x"); },
       "1, \\f.cpp, 17, A::b, EXCEPTION - x\n"},
      {"negative code", [] { return UException(-2, u"\\f.cpp", u"A::b", 3, u"EXCEPTION - %s, %s", u"t", u"v"); },
       "1, \\f.cpp, 3, A::b, (0xfffffffe) EXCEPTION - t, v\n"},
      {"code only", [] { return UException(5, u"EXCEPTION - %s", u"x"); }, "1, , 0, , EXCEPTION - x\n"},
      {"format only", [] { return UException(u"EXCEPTION - %s, %s, %s", u"a", u"b", u"c"); },
       "1, , 0, , EXCEPTION - a, b, c\n"},
      {"function only", [] { return UException(5, nullptr, u"A::b", 0, u"m"); }, "1, , 0, A::b, (0x5) m\n"},
      {"null format", [] { return UException(static_cast<LPCWSTR>(nullptr)); },
       "1, , 0, , UException::UException(LPCTSTR lpszMsg, ...) - template parameter is NULL\n"},
  };
  for (const auto& c : cases) {
    // The record is written whatever the configured level.
    URecordingLog log(-1);
    // Returning the exception from the lambda adds no record, so exactly one line is expected.
    UException e = c.make();
    ASSERT_EQ(1u, log.lines.size()) << c.name;
    EXPECT_EQ(c.record, log.lines[0]) << c.name;
    EXPECT_TRUE(e.isFilled()) << c.name;
  }
}

TEST(UException, FieldsAndNarrowMessage) {
  URecordingLog log;
  UException e(5, u"\\f.cpp", u"A::b", 17, u"EXCEPTION - %s, %s", u"size", u"12");
  EXPECT_EQ(5, e.getErrorCode());
  EXPECT_EQ("\\f.cpp", U8(e.getFile()));
  EXPECT_EQ("A::b", U8(e.getFunction()));
  EXPECT_EQ(17u, e.getLine());
  EXPECT_EQ("EXCEPTION - size, 12", U8(e.getMessage()));
  EXPECT_STREQ("EXCEPTION - size, 12", e.what());
  // With only a format, the code is -1 and what() holds the message converted to the ANSI code
  // page.
  UException fromFormat(u"é %d", 1);
  EXPECT_EQ(-1, fromFormat.getErrorCode());
  EXPECT_STREQ("é 1", fromFormat.what());
}

TEST(UException, LongMessageIsCut) {
  URecordingLog log;
  std::u16string text(6000, u'm');
  UException e(u"%s", text.c_str());
  // 6000 characters are cut to 5119, and the record carries the cut message.
  EXPECT_EQ(UException::kMaxMessageLength, e.getMessage().GetLength());
  EXPECT_EQ(std::string(5119, 'm'), U8(e.getMessage()));
  EXPECT_EQ(std::string(5119, 'm'), e.what());
  ASSERT_EQ(1u, log.lines.size());
  EXPECT_EQ("1, , 0, , " + std::string(5119, 'm') + "\n", log.lines[0]);

  std::u16string fits(5119, u'k');
  // A message of exactly 5119 characters is kept whole.
  EXPECT_EQ(5119, UException(u"%s", fits.c_str()).getMessage().GetLength());
}

TEST(UException, OverlongLabelsAreDropped) {
  URecordingLog log;
  std::u16string label1000(1000, u'L');
  std::u16string label1001(1001, u'L');
  // Labels of 1000 characters stay; at 1001 both labels are dropped while the line number is kept.
  UException kept(-1, label1000.c_str(), label1000.c_str(), 1, u"m");
  EXPECT_EQ(1000, kept.getFunction().GetLength());
  EXPECT_EQ(1000, kept.getFile().GetLength());
  UException dropped(-1, label1001.c_str(), label1001.c_str(), 1, u"m");
  EXPECT_EQ(0, dropped.getFunction().GetLength());
  EXPECT_EQ(0, dropped.getFile().GetLength());
  EXPECT_EQ(1u, dropped.getLine());
  EXPECT_EQ("1, , 1, , m\n", log.lines.back());
}

TEST(UException, FailureWhileBuildingIsLoggedAndKeepsTheFieldsSetSoFar) {
  URecordingLog log;
  // A width no text can hold makes the formatting itself fail.
  UException e(5, u"\\f.cpp", u"A::b", 3, u"%*d", INT_MAX, 1);
  ASSERT_EQ(1u, log.lines.size());
  // The allocation failure is caught in build and logged with its what() text, after the code and
  // site fields were set.
  EXPECT_EQ("1, \\f.cpp, 3, A::b, (0x5) std::bad_alloc\n", log.lines[0]);
  EXPECT_EQ(5, e.getErrorCode());
  EXPECT_EQ("\\f.cpp", U8(e.getFile()));
  EXPECT_EQ("A::b", U8(e.getFunction()));
  EXPECT_EQ(3u, e.getLine());
  EXPECT_FALSE(e.isFilled());
}

TEST(UException, UnfilledFormsWriteNothing) {
  URecordingLog log;
  UException empty;
  UBreakException brk;
  EXPECT_FALSE(empty.isFilled());
  EXPECT_FALSE(brk.isFilled());
  // A default-built exception keeps code -1 and writes nothing.
  EXPECT_EQ(-1, empty.getErrorCode());
  EXPECT_EQ(-1, brk.getErrorCode());
  // An unfilled exception still gives a valid (empty) C string to generic catchers.
  ASSERT_NE(nullptr, empty.what());
  ASSERT_NE(nullptr, brk.what());
  EXPECT_STREQ("", empty.what());
  EXPECT_STREQ("", brk.what());
  EXPECT_TRUE(log.lines.empty());
}

TEST(UException, CopiesAndAssignmentsWriteNoRecord) {
  URecordingLog log;
  UException original(7, u"\\f.cpp", u"A::b", 9, u"EXCEPTION - %s", u"x");
  ASSERT_EQ(1u, log.lines.size());

  // Copy construction and assignment are defaulted, so neither writes a record.
  UException copy(original);
  UException assigned;
  assigned = original;
  for (const UException* e : {&copy, &assigned}) {
    EXPECT_EQ(7, e->getErrorCode());
    EXPECT_EQ("\\f.cpp", U8(e->getFile()));
    EXPECT_EQ("A::b", U8(e->getFunction()));
    EXPECT_EQ(9u, e->getLine());
    EXPECT_STREQ("EXCEPTION - x", e->what());
    EXPECT_TRUE(e->isFilled());
  }

  UException& self = assigned;
  // Self-assignment leaves the message and code intact.
  assigned = self;
  EXPECT_STREQ("EXCEPTION - x", assigned.what());
  EXPECT_EQ(7, assigned.getErrorCode());

  // Assigning text resets the site, sets code -1 and marks the exception filled, still without a
  // record.
  assigned = u"Failed to check client";
  EXPECT_EQ(-1, assigned.getErrorCode());
  EXPECT_EQ(0, assigned.getFile().GetLength());
  EXPECT_EQ(0, assigned.getFunction().GetLength());
  EXPECT_EQ(0u, assigned.getLine());
  EXPECT_STREQ("Failed to check client", assigned.what());
  EXPECT_TRUE(assigned.isFilled());
  EXPECT_EQ(1u, log.lines.size());
}

TEST(UException, NoLoggerStillBuilds) {
  // With no logger in use, the constructor still fills the exception, because logRecord simply
  // returns early.
  ASSERT_EQ(nullptr, g_errorLog);
  UException e(5, u"EXCEPTION - %s", u"quiet");
  EXPECT_STREQ("EXCEPTION - quiet", e.what());
}

TEST(UException, LogRecordOverloads) {
  URecordingLog log;
  UException site(5, u"\\f.cpp", u"A::b", 2, u"m");
  // The construction record is cleared so that only the overloads' records are compared.
  log.lines.clear();
  site.logRecord("narrow");
  site.logRecord(u"wide");
  UException plain;
  // An exception with no site fields writes the empty-site form, as build's catch-all does.
  plain.logRecord(u"Unknown exception");
  EXPECT_EQ((std::vector<std::string>{"1, \\f.cpp, 2, A::b, (0x5) narrow\n", "1, \\f.cpp, 2, A::b, (0x5) wide\n",
                                      "1, , 0, , Unknown exception\n"}),
            log.lines);
}

TEST(UException, ThrowHelpersNameTheirSite) {
  URecordingLog log;
  int line = 0;
  try {
    // The expected line is the one holding U_THROW, since the macro passes its own __LINE__.
    line = __LINE__ + 1;
    U_THROW(u"T::raise", u"EXCEPTION - %s, %s", u"CreateEvent() failed", u"0x5");
  } catch (const UException& e) {
    EXPECT_EQ(-1, e.getErrorCode());
    EXPECT_EQ("\\exception_test.cpp", U8(e.getFile()));
    EXPECT_EQ(static_cast<unsigned>(line), e.getLine());
  }
  ASSERT_EQ(1u, log.lines.size());
  // Code -1 leaves the hex prefix out of the record.
  EXPECT_EQ("1, \\exception_test.cpp, " + std::to_string(line) +
                ", T::raise, EXCEPTION - CreateEvent() failed, 0x5\n",
            log.lines[0]);

  int value = 3;
  // A non-null pointer passes through unchanged.
  EXPECT_EQ(&value, check_new(&value));
  log.lines.clear();
  try {
    check_new(static_cast<int*>(nullptr));
    ADD_FAILURE() << "check_new of null must raise";
  } catch (const UException& e) {
    EXPECT_STREQ("EXCEPTION - pointer is NULL", e.what());
    EXPECT_EQ("check_new()", U8(e.getFunction()));
    // The file is the header's, since __FILE__ expands where check_new is defined.
    EXPECT_EQ("\\exception.h", U8(e.getFile()));
  }
  ASSERT_EQ(1u, log.lines.size());
  EXPECT_NE(std::string::npos, log.lines[0].find(", check_new(), EXCEPTION - pointer is NULL\n"));
}

// A guarded method of the code-returning kind.
int GuardedCode(int what, UException* savedOut, int* lineOut) {
  UException saved;
  int result = 0;
  try {
    // The result is 11 before the switch, so a UBreakException, which the boundary leaves without
    // touching the result, shows as 11.
    result = 11;
    switch (what) {
      case 0: throw UBreakException();
      case 1: throw UException(5, u"\\x.cpp", u"X::y", 3, u"EXCEPTION - %s", u"inner");
      case 2: throw std::runtime_error("bad thing");
      case 3: throw 42;
      default: break;
    }
    // Reached only when nothing was thrown, giving 0.
    result = 0;
  }
  // The clauses set the result from the caught code or to -1 and may save the exception; the line
  // after records this line number, where the clauses' __LINE__ expands.
  U_CATCH_BOUNDARY_RESULT(u"T::guarded", u"T::guarded - EXCEPTION", saved, result)
  *lineOut = __LINE__ - 1;
  *savedOut = saved;
  return result;
}

TEST(Boundary, CatchOrderResultsAndRecords) {
  struct Case {
    int what;
    int result;
    bool saved;
    std::vector<std::string> recordTails;  // each record's fields after the line
  };
  // Case 1 writes two records, the thrown exception's own and then the boundary's. Case 2 is not
  // saved and logs an empty function. Case 3 saves the failure text. Case 4 throws nothing.
  const Case cases[] = {
      {0, 11, false, {}},
      {1, 5, true, {"(0x5) EXCEPTION - inner\n", ", T::guarded, EXCEPTION caught: T::guarded - EXCEPTION\n"}},
      {2, -1, false, {", , T::guarded - EXCEPTION, bad thing\n"}},
      {3, -1, true, {", T::guarded, EXCEPTION caught: T::guarded - EXCEPTION\n"}},
      {4, 0, false, {}},
  };
  for (const auto& c : cases) {
    URecordingLog log(1);
    UException saved;
    int line = 0;
    EXPECT_EQ(c.result, GuardedCode(c.what, &saved, &line)) << c.what;
    EXPECT_EQ(c.saved, saved.isFilled()) << c.what;
    ASSERT_EQ(c.recordTails.size(), log.lines.size()) << c.what;
    for (size_t i = 0; i < log.lines.size(); ++i) {
      const std::string& l = log.lines[i];
      // Every record, from either source, is written at level 1.
      EXPECT_EQ(0u, l.rfind("1, ", 0)) << l;
      EXPECT_EQ(c.recordTails[i], l.substr(l.size() - c.recordTails[i].size())) << l;
    }
    if (c.what == 2 || c.what == 3) {
      // For the standard and unknown cases, the boundary's record names this file and the boundary
      // line.
      EXPECT_EQ("1, \\exception_test.cpp, " + std::to_string(line) + c.recordTails[0], log.lines[0]);
    }
    if (c.what == 3) {
      EXPECT_STREQ("T::guarded - EXCEPTION", saved.what());
    }
  }
}

TEST(Boundary, RecordsNeedLevelOne) {
  // At level 0 the boundary records are skipped, but a UException's own record is still written
  // when it is built.
  URecordingLog log(0);
  UException saved;
  int line = 0;
  EXPECT_EQ(-1, GuardedCode(2, &saved, &line));
  EXPECT_EQ(-1, GuardedCode(3, &saved, &line));
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(5, GuardedCode(1, &saved, &line));
  EXPECT_EQ(1u, log.lines.size());  // only the exception's own record
}

// A guarded method of the kind that passes failures on.
void Rethrowing(int depth, int what) {
  // Each level of recursion has its own boundary, which logs the catch and rethrows a copy of what
  // it saved.
  UException saved;
  try {
    if (depth > 0) {
      Rethrowing(depth - 1, what);
    } else if (what == 1) {
      throw UException(5, u"\\x.cpp", u"X::y", 3, u"EXCEPTION - %s", u"inner");
    } else if (what == 2) {
      throw std::logic_error("std");
    } else {
      throw 1.5;
    }
  }
  // U_RETHROW_SAVED throws only when the boundary saved something, so a standard exception ends
  // here.
  U_CATCH_BOUNDARY(u"T::rethrowing", u"Failed to check client", saved)
  U_RETHROW_SAVED(saved);
}

TEST(Boundary, RethrowKeepsTheExceptionAndLogsOncePerBoundary) {
  URecordingLog log;
  try {
    Rethrowing(2, 1);
    ADD_FAILURE() << "must pass the exception on";
  } catch (const UBreakException&) {
    ADD_FAILURE() << "a UException stays a UException";
  } catch (const UException& e) {
    EXPECT_EQ(5, e.getErrorCode());
    EXPECT_EQ("\\x.cpp", U8(e.getFile()));
    EXPECT_EQ("X::y", U8(e.getFunction()));
    EXPECT_EQ(3u, e.getLine());
    EXPECT_STREQ("EXCEPTION - inner", e.what());
  }
  ASSERT_EQ(4u, log.lines.size());  // built once, caught at three boundaries
  // The first record comes from construction; the copies rethrown on the way up add none.
  EXPECT_EQ("1, \\x.cpp, 3, X::y, (0x5) EXCEPTION - inner\n", log.lines[0]);
  for (size_t i = 1; i < 4; ++i)
    EXPECT_NE(std::string::npos, log.lines[i].find(", T::rethrowing, EXCEPTION caught: Failed to check client\n"));

  // A standard exception ends at the first boundary; anything else turns into a UException.
  log.lines.clear();
  // The logic_error is logged once at the innermost boundary and is not saved, so the call returns
  // normally.
  EXPECT_NO_THROW(Rethrowing(1, 2));
  EXPECT_EQ(1u, log.lines.size());
  try {
    // A thrown double is saved as the failure text, so code -1 and that text reach the caller.
    Rethrowing(1, 3);
    ADD_FAILURE() << "must pass a UException on";
  } catch (const UException& e) {
    EXPECT_EQ(-1, e.getErrorCode());
    EXPECT_STREQ("Failed to check client", e.what());
  }
}

TEST(ScopeLog, EnterAndExitAtItsLevel) {
  URecordingLog log(48);
  int line = 0;
  {
    // The enter record names this line; the exit record names the scope header's own file and
    // line.
    line = __LINE__ + 1;
    U_SCOPE_LOG(U_LOG_INFO, u"Core::run");
    // Level 48 admits the INFO scope but not the DEBUG one at 80, so this scope writes nothing.
    U_SCOPE_LOG(U_LOG_DEBUG, u"Core::quiet");
  }
  ASSERT_EQ(2u, log.lines.size());
  EXPECT_EQ("48, \\exception_test.cpp, " + std::to_string(line) + ", Core::run, enter\n", log.lines[0]);
  EXPECT_EQ(0u, log.lines[1].rfind("48, \\scope_log.h, ", 0)) << log.lines[1];
  EXPECT_NE(std::string::npos, log.lines[1].find(", Core::run, exit\n"));
}

// The thread ends somewhere below the boundary, as real code would.
void (*volatile g_endThread)(unsigned) = _endthreadex;

unsigned __stdcall EndsItselfInsideBoundary(void*) {
  UException saved;
  try {
    // The thread is ended here with exit code 7.
    g_endThread(7);
  }
  // U_CATCH_FORCED_UNWIND rethrows the thread's unwind before any other clause can take it.
  U_CATCH_BOUNDARY(u"T::endsItself", u"Failed to end", saved)
  return 1;  // reached only if the boundary swallowed the thread's own ending
}

TEST(Boundary, LetsAThreadEndItself) {
  URecordingLog log;
  HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, EndsItselfInsideBoundary, nullptr, 0, nullptr));
  ASSERT_NE(nullptr, thread);
  // The wait is bounded at ten seconds; a thread that carried on past the boundary would exit with
  // 1, not 7.
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 10000));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(7u, code);
  // The thread's ending is neither saved nor logged.
  EXPECT_TRUE(log.lines.empty());
  CloseHandle(thread);
}

}  // namespace
