/*
 * Defines the single logging function that every cancellable_future destructor calls, kept out of
 * the template header.
 */
#include "client/cancellable_future.h"

#include "base/message_format.h"

namespace vemto {
namespace clientAPI {
namespace cancellable_future_detail {

void logDestroyed() {
  U_LOG(U_LOG_DEBUG, u"vemto::clientAPI::cancellable_future::~cancellable_future", u"enter");
}

}  // namespace cancellable_future_detail
}  // namespace clientAPI
}  // namespace vemto
