#include "platform/handles.h"

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/errors.h"
#include "platform/handle_table.h"

namespace vemto_platform {

namespace {


// Every waitable object holds a descriptor, and the programs hold many objects; the kernel's
// default soft limit of descriptors is far below the handle count Windows allows a process.
void RaiseDescriptorLimit() {
  static const bool once = [] {
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      setrlimit(RLIMIT_NOFILE, &lim);
    }
    return true;
  }();
  (void)once;
}

}  // namespace

std::mutex& WaitLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

KernelObjectTable& KernelObjects() {
  static auto* table = new KernelObjectTable(WaitLock());
  return *table;
}

SignalFd::SignalFd() {
  RaiseDescriptorLimit();
  fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd_) error_ = errno;
}

void SignalFd::Set() {
  if (set_ || !fd_) return;
  uint64_t one = 1;
  // An eventfd write of 1 to a counter of 0 cannot fail or block.
  if (write(fd_.get(), &one, sizeof one) == static_cast<ssize_t>(sizeof one)) set_ = true;
}

void SignalFd::Clear() {
  if (!set_) return;
  uint64_t value;
  if (read(fd_.get(), &value, sizeof value) == static_cast<ssize_t>(sizeof value)) set_ = false;
}

DWORD ResourceErrorFromErrno(int err) {
  return (err == EMFILE || err == ENFILE) ? ERROR_TOO_MANY_OPEN_FILES : ERROR_NOT_ENOUGH_MEMORY;
}

HANDLE NewHandle(std::shared_ptr<KernelObject> object) {
  if (!object) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return KernelObjects().Add(std::move(object));
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) { return KernelObjects().Find(handle); }

}  // namespace vemto_platform

BOOL CloseHandle(HANDLE hObject) {
  // The object goes (when this was its last reference) outside the table's lock.
  std::shared_ptr<vemto_platform::KernelObject> object = vemto_platform::KernelObjects().Remove(hObject);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  object->Closed();
  return TRUE;
}
