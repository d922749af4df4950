/*
 * Maps a command number to its log name, falling back to decimal text.
 */
#include "twyne/command.h"

namespace Twyne {

CString CommandToString(int command) {
  static const char16_t* const kNames[] = {
      u"LISTEN", u"CONNECT",      u"DISCONNECT", u"OPEN_TUNNEL", u"SHUTDOWN_SEND_TUNNEL_COMMAND",
      u"CLOSE_TUNNEL", u"ENCODE", u"DECODE",     u"UNKNOWN",
  };
  // The table has 9 entries, so 0 through 8 are named, 8 being "UNKNOWN". Any other number, for
  // example -1, is printed as "-1".
  if (command >= 0 && command < static_cast<int>(sizeof(kNames) / sizeof(kNames[0])))
    return CString(kNames[command]);
  CString text;
  text.Format(u"%d", command);
  return text;
}

}  // namespace Twyne
