#include "base/lock_callback.h"

#include "base/sync.h"

namespace {
// Never destroyed: handlers of static lifetime may still call it at exit.
UCriticalSection& defaultLock() {
  static UCriticalSection* lock = new UCriticalSection;
  return *lock;
}
}  // namespace

int DefaultLockCallback(int acquire, void* context, int reserved) {
  (void)context;
  (void)reserved;
  if (acquire)
    defaultLock().Lock();
  else
    defaultLock().Unlock();
  return 0;
}
