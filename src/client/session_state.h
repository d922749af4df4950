// The gateway session's states and their names for the log.
#pragma once

#include <cstdint>

#include "base/cstring.h"

namespace vemto {
namespace clientAPI {

struct state {
  enum value : int32_t {
    disconnected = 1,
    connecting = 2,
    connected = 3,
    error = 4,
    disconnecting = 5,
    logging_out = 6,
    logged_out = 7,
  };
  // The state's name; any other number raises UException (code -1).
  static CString valueToString(int32_t v);
};

}  // namespace clientAPI
}  // namespace vemto
