/*
 * Checks the logger interface's shared writers against a recording logger that keeps each written
 * record as a narrow string. It covers level filtering per writer, the null-format fallbacks, the
 * 5120-character cut, level changes and the hex dump layout.
 */
#include "base/error_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/recording_log.h"

namespace {

TEST(IUErrorLog, WriteLogByPriorityAndLevel) {
  struct Case {
    int level;
    int priority;
    std::vector<std::string> lines;
  };
  // The last field is the expected record list; an empty list means WriteLog filtered the message
  // out and returned 0.
  const Case cases[] = {
      {63, 80, {}},
      {63, 48, {"48,,,, value 7\n"}},
      {63, 0, {"0,,,, value 7\n"}},
      {-1, 0, {}},  // priority 0 above a negative level
      {0 + 1, 1, {"1,,,, value 7\n"}},
  };
  for (const auto& c : cases) {
    URecordingLog log(c.level);
    int result = log.WriteLog(c.priority, u"value %d\n", 7);
    EXPECT_EQ(c.lines, log.lines) << c.level << "/" << c.priority;
    // A written message returns the record's length, as WriteLogLine reports it.
    EXPECT_EQ(c.lines.empty() ? 0 : static_cast<int>(c.lines[0].size()), result);
  }
}

TEST(IUErrorLog, WritersThatIgnoreOrTestTheLevel) {
  // A negative level stops WriteLogString but not the writers that go through
  // WriteLogStringAlways.
  URecordingLog log(-5);
  log.WriteLog(u"always %s\n", u"here");
  log.WriteLogStringAlways(u"too\n");
  EXPECT_EQ(0, log.WriteLogString(u"quiet\n"));
  EXPECT_EQ(0, log.WriteLogString(2, u"quiet\n"));
  EXPECT_EQ((std::vector<std::string>{"0,,,, always here\n", "0,,,, too\n"}), log.lines);

  URecordingLog low(1);
  // Level 1 is enough even for priority 112, since WriteLogString only tests for a level of at
  // least 1.
  low.WriteLogString(112, u"priority is not compared\n");
  low.WriteLogString(u"plain\n");
  EXPECT_EQ((std::vector<std::string>{"112,,,, priority is not compared\n", "0,,,, plain\n"}), low.lines);
}

TEST(IUErrorLog, NullFormatsAndCut) {
  URecordingLog log(63);
  log.WriteLog(48, nullptr);
  log.WriteLog(static_cast<LPCWSTR>(nullptr));
  std::u16string longText(6000, u'z');
  log.WriteLog(48, u"%s", longText.c_str());
  ASSERT_EQ(3u, log.lines.size());
  EXPECT_EQ("48,,,, IUErrorLog::WriteLog(int a_iPriority, LPCTSTR lpszMsg, ...) - template is NULL\n", log.lines[0]);
  EXPECT_EQ("0,,,, IUErrorLog::WriteLog(LPCTSTR lpszMsg, ...) - template is NULL\n", log.lines[1]);
  // The 6000 characters are cut to 5120, so this record ends without a line break.
  EXPECT_EQ("48,,,, " + std::string(5120, 'z'), log.lines[2]);
}

TEST(IUErrorLog, SetLevel) {
  URecordingLog log(63);
  EXPECT_EQ(0, log.SetLevel(63));
  EXPECT_TRUE(log.lines.empty());
  log.SetLevel(0);
  EXPECT_EQ(1, log.GetLevel());
  EXPECT_EQ((std::vector<std::string>{"0,,,, log level has been changed to 1\n"}), log.lines);
  log.SetLevel(-1);
  EXPECT_EQ(-1, log.GetLevel());
  EXPECT_EQ(1u, log.lines.size());  // the change message is not written at a negative level
}

TEST(IUErrorLog, WriteLogHex) {
  URecordingLog log(63);
  BYTE data[40];
  // Bytes 32 to 39 are 224 to 273 wrapped modulo 256, giving E0 through FC and then 3, A and 11.
  for (int i = 0; i < 40; ++i) data[i] = static_cast<BYTE>(i * 7);
  EXPECT_EQ(0, log.WriteLogHex(48, data, 40));
  ASSERT_EQ(2u, log.lines.size());
  std::string first = "48,,,, ";
  for (int i = 0; i < 32; ++i) {
    char piece[8];
    snprintf(piece, sizeof piece, " %2X", i * 7);
    first += piece;
  }
  EXPECT_EQ(first + "\n", log.lines[0]);
  EXPECT_EQ("48,,,,  E0 E7 EE F5 FC  3  A 11\n", log.lines[1]);

  log.lines.clear();
  // Priority 80 exceeds level 63 and a zero count returns before writing, so neither call adds a
  // line.
  log.WriteLogHex(80, data, 40);
  log.WriteLogHex(1, data, 0);
  EXPECT_TRUE(log.lines.empty());
}

TEST(IUErrorLog, SetPropertyDoesNothingOnTheInterface) {
  URecordingLog log(63);
  log.SetProperty(u"module_name", u"x");
  log.WriteLogString(u"t\n");
  EXPECT_EQ((std::vector<std::string>{"0,,,, t\n"}), log.lines);
}

}  // namespace
