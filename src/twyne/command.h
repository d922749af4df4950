// Commands of the session filter's state machine and their names for the log.
#pragma once

#include "base/cstring.h"

namespace Twyne {

enum TwyneCommand {
  LISTEN = 0,
  CONNECT = 1,
  DISCONNECT = 2,
  OPEN_TUNNEL = 3,
  SHUTDOWN_SEND_TUNNEL_COMMAND = 4,
  CLOSE_TUNNEL = 5,
  ENCODE = 6,
  DECODE = 7,
};

// The command's name; a number outside the known commands (8 included) never fails:
// 8 is "UNKNOWN", any other its decimal text.
CString CommandToString(int command);

// A command's own text form, so that formatMessage prints it by name.
inline CString messageText(TwyneCommand command) { return CommandToString(command); }

}  // namespace Twyne
