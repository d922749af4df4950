#include "client/interfaces.h"

#include "base/message_format.h"

namespace vemto {
namespace clientAPI {

IAutoRef::~IAutoRef() {
  const LONG count = m_count.load();
  if (count != 0) U_LOG(U_LOG_WARNING, u"IAutoRef::~IAutoRef()", formatMessage(u"%1, %2", u"counter is not 0", count));
}

LONG IAutoRef::release() {
  // The test and the decrement are one step: two releases racing for the last reference cannot
  // both delete, and a release at 0 never takes the count below it.
  LONG before = m_count.load();
  do {
    if (before < 1) {
      U_LOG(U_LOG_ERROR, u"IAutoRef::release()", formatMessage(u"%1, %2", u"counter is not > 0", before));
      return -1;
    }
  } while (!m_count.compare_exchange_weak(before, before - 1));
  const LONG after = before - 1;
  if (after == 0) delete this;
  return after;
}

}  // namespace clientAPI
}  // namespace vemto
