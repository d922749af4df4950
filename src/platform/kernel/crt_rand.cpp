// The C run time's pseudo-random generator with the Windows run time's sequence, replacing the
// C library's for the whole process (a program's own definition comes before the C library's
// at link time).
#include <cstdlib>

#include "platform/sync.h"

namespace {
thread_local unsigned int t_holdrand = 1;
}  // namespace

extern "C" void srand(unsigned int seed) noexcept { t_holdrand = seed; }

extern "C" int rand() noexcept {
  t_holdrand = t_holdrand * 214013u + 2531011u;
  return static_cast<int>((t_holdrand >> 16) & RAND_MAX);
}
