#include "platform/handles.h"

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <shared_mutex>
#include <unordered_map>

#include "platform/errors.h"

namespace vemto_platform {

namespace {

struct HandleTable {
  std::shared_mutex lock;
  std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects;
  uintptr_t next = 0x1000;
};

// Never destroyed: threads may still close handles while static objects go away at exit.
HandleTable& Table() {
  static HandleTable* table = new HandleTable;
  return *table;
}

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

SignalFd::SignalFd() {
  RaiseDescriptorLimit();
  fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) error_ = errno;
}

SignalFd::~SignalFd() {
  if (fd_ >= 0) close(fd_);
}

void SignalFd::Set() {
  if (set_ || fd_ < 0) return;
  uint64_t one = 1;
  // An eventfd write of 1 to a counter of 0 cannot fail or block.
  if (write(fd_, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) set_ = true;
}

void SignalFd::Clear() {
  if (!set_) return;
  uint64_t value;
  if (read(fd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) set_ = false;
}

DWORD ResourceErrorFromErrno(int err) {
  return (err == EMFILE || err == ENFILE) ? ERROR_TOO_MANY_OPEN_FILES : ERROR_NOT_ENOUGH_MEMORY;
}

HANDLE NewHandle(std::shared_ptr<KernelObject> object) {
  if (!object) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HandleTable& t = Table();
  std::unique_lock<std::shared_mutex> guard(t.lock);
  uintptr_t value = t.next;
  t.next += 4;
  t.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  HandleTable& t = Table();
  std::shared_lock<std::shared_mutex> guard(t.lock);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  return it == t.objects.end() ? nullptr : it->second;
}

}  // namespace vemto_platform

BOOL CloseHandle(HANDLE hObject) {
  using namespace vemto_platform;
  std::shared_ptr<KernelObject> object;  // released outside the table's lock
  {
    HandleTable& t = Table();
    std::unique_lock<std::shared_mutex> guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(hObject));
    if (it == t.objects.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    object = std::move(it->second);
    t.objects.erase(it);
  }
  return TRUE;
}
