/*
 * Checks each command's name, the "UNKNOWN" entry for 8, the decimal fallback for 9 and -1, and
 * that formatMessage prints a command by name.
 */
#include "twyne/command.h"

#include <gtest/gtest.h>

#include "base/message_format.h"
#include "platform/utf.h"

namespace {

// Converts to UTF-8 so names compare with plain string literals.
std::string U8(const CString& s) { return vemto_platform::Utf16ToUtf8(static_cast<LPCWSTR>(s)); }

TEST(TwyneCommand, Names) {
  const struct {
    int command;
    const char* name;
  } cases[] = {
      {Twyne::LISTEN, "LISTEN"},
      {Twyne::CONNECT, "CONNECT"},
      {Twyne::DISCONNECT, "DISCONNECT"},
      {Twyne::OPEN_TUNNEL, "OPEN_TUNNEL"},
      {Twyne::SHUTDOWN_SEND_TUNNEL_COMMAND, "SHUTDOWN_SEND_TUNNEL_COMMAND"},
      {Twyne::CLOSE_TUNNEL, "CLOSE_TUNNEL"},
      {Twyne::ENCODE, "ENCODE"},
      {Twyne::DECODE, "DECODE"},
      {8, "UNKNOWN"},
      {9, "9"},
      {-1, "-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.name, U8(Twyne::CommandToString(c.command)));
}

TEST(TwyneCommand, PrintedByNameInMessages) {
  // The third argument is a TwyneCommand; the expected text shows it printed as "OPEN_TUNNEL"
  // rather than 3.
  CString text = formatMessage(u"%1, %2, %3", u"Command", CString(u"tunnel"), Twyne::OPEN_TUNNEL).str();
  EXPECT_EQ("Command, tunnel, OPEN_TUNNEL", U8(text));
}

}  // namespace
