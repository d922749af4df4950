/*
 * Tests the event-log functions against a datagram socket the fixture creates and names in the
 * syslog-socket environment variable, so every report can be received and its text checked. One
 * test walks event types, string lists and raw data through to the received priority and text. The
 * other checks tag sanitizing, stale handles, a missing syslog socket and rejected registrations.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/testing/test_dgram_socket.h"
#include "platform/errors.h"
#include "platform/eventlog.h"

namespace {

class EventLog : public ::testing::Test {
 protected:
  // Must be set before any source registers, because RegisterEventSourceW reads the variable only
  // at registration.
  void SetUp() override { setenv("VEMTO_SYSLOG_SOCKET", syslog_.path().c_str(), 1); }
  void TearDown() override { unsetenv("VEMTO_SYSLOG_SOCKET"); }
  vemto_platform::TestDatagramSocket syslog_{"syslog"};
};

}  // namespace

TEST_F(EventLog, EventsReachSyslogUnderTheSourcesName) {
  HANDLE source = RegisterEventSourceW(nullptr, u"VemtoSentrelService");
  ASSERT_NE(nullptr, source);
  // The message text follows this tag, so the checks cut each message there and ignore the
  // timestamp before it.
  const std::string tag = "VemtoSentrelService[" + std::to_string(getpid()) + "]: ";
  // Priorities are facility 24 plus severity: information 30, error 27, warning and audit failure
  // 28, audit success 29. The third case shows newline and tab becoming spaces and é arriving as
  // UTF-8 bytes C3 A9. No strings and a single null string both give empty text.
  struct {
    WORD type;
    std::vector<const char16_t*> strings;
    std::string priority;
    std::string text;
  } cases[] = {
      {EVENTLOG_INFORMATION_TYPE, {u"Service stopped"}, "<30>", "Service stopped"},
      {EVENTLOG_ERROR_TYPE, {u"first", u"second"}, "<27>", "first second"},
      {EVENTLOG_WARNING_TYPE, {u"line\nbreak\tand \u00e9"}, "<28>", "line break and \xC3\xA9"},
      {EVENTLOG_AUDIT_SUCCESS, {}, "<29>", ""},
      {EVENTLOG_AUDIT_FAILURE, {nullptr}, "<28>", ""},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(ReportEventW(source, c.type, 0, 0, nullptr, static_cast<WORD>(c.strings.size()), 0,
                             c.strings.empty() ? nullptr : c.strings.data(), nullptr));
    std::string message;
    // Each report must arrive as its own datagram before the next one is sent, so messages cannot
    // mix between cases.
    ASSERT_TRUE(syslog_.Receive(&message, 2000));
    EXPECT_EQ(c.priority, message.substr(0, c.priority.size()));
    const size_t at = message.find(tag);
    ASSERT_NE(std::string::npos, at) << message;
    EXPECT_EQ(c.text, message.substr(at + tag.size())) << message;
  }
  const BYTE data[] = {0x01, 0xab};
  ASSERT_TRUE(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 0, sizeof data, nullptr,
                           const_cast<BYTE*>(data)));
  std::string message;
  ASSERT_TRUE(syslog_.Receive(&message, 2000));
  // Raw data follows the tag after one space, two hex digits per byte.
  EXPECT_NE(std::string::npos, message.find(tag + " data=01ab")) << message;
  EXPECT_TRUE(DeregisterEventSource(source));
}

TEST_F(EventLog, SourceNamesCannotForgeTheTagAndFailuresAreReported) {
  HANDLE source = RegisterEventSourceW(nullptr, u"evil: [1]\nname");
  ASSERT_NE(nullptr, source);
  LPCWSTR text = u"x";
  ASSERT_TRUE(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, &text, nullptr));
  std::string message;
  ASSERT_TRUE(syslog_.Receive(&message, 2000));
  // Colon, space, both brackets and the newline all became underscores, so the bracket that
  // follows is the real pid's.
  EXPECT_NE(std::string::npos, message.find(" evil___1__name[")) << message;
  EXPECT_TRUE(DeregisterEventSource(source));
  // A second deregistration of the same handle fails, and so does any report through it
  // afterwards.
  EXPECT_FALSE(DeregisterEventSource(source));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_FALSE(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, &text, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());

  // Syslog not there: the report fails instead of passing for written.
  setenv("VEMTO_SYSLOG_SOCKET", "/tmp/vemto-no-such-syslog", 1);
  // This source picks up the path with no socket behind it, so the send fails and the error is
  // returned instead of success.
  source = RegisterEventSourceW(nullptr, u"Source");
  ASSERT_NE(nullptr, source);
  EXPECT_FALSE(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, &text, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_TRUE(DeregisterEventSource(source));
  // A remote server name and an empty source name both yield null.
  EXPECT_EQ(nullptr, RegisterEventSourceW(u"\\\\remote", u"Source"));
  EXPECT_EQ(nullptr, RegisterEventSourceW(nullptr, u""));
}
