#include "platform/handle_table.h"

#include <atomic>

namespace vemto_platform {

uintptr_t NewHandleValue() {
  // Small values stay free (null and the pseudo handles near it), and so do the predefined
  // registry roots from 0x80000000.
  static std::atomic<uintptr_t> next{0x1000};
  for (;;) {
    const uintptr_t value = next.fetch_add(4, std::memory_order_relaxed);
    if (value < 0x80000000u || value >= 0x80000010u) return value;
  }
}

}  // namespace vemto_platform
