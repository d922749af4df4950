// The reference count of the client-API objects (client core, resources, futures): a virtual
// base, so that a class reached through several interfaces still has one count. Held through
// the base library's UAutoRefPtr, which adds a reference when it takes a pointer and releases
// it when it lets go.
#pragma once

#include <atomic>

#include "platform/types.h"

namespace vemto {
namespace clientAPI {

class IAutoRef {
 public:
  IAutoRef() = default;
  IAutoRef(const IAutoRef&) = delete;
  IAutoRef& operator=(const IAutoRef&) = delete;
  // Logs a count other than 0: someone still holds the object.
  virtual ~IAutoRef();

  void addRef() { m_count.fetch_add(1); }
  // The count after the release; the object is deleted when it reaches 0. Releasing at a count
  // below 1 is logged and changes nothing (-1).
  LONG release();
  LONG getRefCount() const { return m_count.load(); }

 private:
  std::atomic<LONG> m_count{0};
};

}  // namespace clientAPI
}  // namespace vemto
