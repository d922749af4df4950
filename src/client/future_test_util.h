// Helpers of the client core's tests that wait for its futures and look at loopback ports.
#pragma once

#include <atomic>
#include <string>
#include <type_traits>

#include "base/exception.h"
#include "client/zeph_client_core_base.h"
#include "platform/testing/test_sockets.h"
#include "platform/utf.h"
#include "platform/winsock.h"

namespace vemto {
namespace clientAPI {
namespace future_test {

// How a future ended: the code and text of its exception (0 and empty on success) and, for a
// text result, the text.
struct Outcome {
  int code = 0;
  std::string text;
  std::string value;
};

template <class T>
Outcome Wait(ZephClientCoreBase& core, const UAutoRefPtr<cancellable_future<T>>& future) {
  std::atomic<bool> no{false};
  Outcome o;
  try {
    if constexpr (std::is_same<T, CString>::value)
      o.value = vemto_platform::Utf16ToUtf8(core.processEvents(future, no, false));
    else
      core.processEvents(future, no, false);
  } catch (const UException& e) {
    o.code = e.getErrorCode();
    o.text = vemto_platform::Utf16ToUtf8(e.getMessage());
  }
  return o;
}

// True when a listener can bind the loopback port.
inline bool PortIsFree(USHORT port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  closesocket(s);
  return bound;
}

}  // namespace future_test
}  // namespace clientAPI
}  // namespace vemto
