/*
 * Maps each state value to its name for the log. A number outside 1 to 7 is formatted in decimal
 * into the message of a UException with code -1.
 */
#include "client/session_state.h"

#include "base/exception.h"

namespace vemto {
namespace clientAPI {

CString state::valueToString(int32_t v) {
  switch (v) {
    case disconnected:
      return u"disconnected";
    case connecting:
      return u"connecting";
    case connected:
      return u"connected";
    case error:
      return u"error";
    case disconnecting:
      return u"disconnecting";
    case logging_out:
      return u"logging_out";
    case logged_out:
      return u"logged_out";
  }
  // This is reached only when no case returned, so the message carries the unknown number.
  CString number;
  number.Format(u"%d", v);
  throw UException(-1, UCutSourcePath(__FILE__), u"vemto::clientAPI::state::valueToString", __LINE__,
                   u"EXCEPTION - %s, %s", u"error, unknown value for enum state", static_cast<LPCWSTR>(number));
}

}  // namespace clientAPI
}  // namespace vemto
