// The one table from Windows handle values to the layer's objects behind them, for every handle
// kind (kernel objects, registry keys, service handles, and sockets, RPC bindings, Internet
// handles and certificate stores to come).
//
// - Entries are shared_ptr: a call looks its object up and holds it for the length of the call,
//   so a concurrent close never frees an object under its user; the object goes when the last
//   user lets it go.
// - Values are never reused, by any table of the process: a closed handle stays invalid for
//   good, and a handle of one kind passed where another is expected names nothing.
// - The table's lock is its own, or a family's lock given at construction (the kernel objects
//   share the waits' lock, so a wait can look an object up and take it under one lock).
//
// A family keeps one table for the life of the process (never destroyed: threads may still
// close handles while static objects go away at exit):
//
//   HandleTable<KeyObj, HKEY>& Keys() { static auto* t = new HandleTable<KeyObj, HKEY>; return *t; }
//   HKEY h = Keys().Add(std::make_shared<KeyObj>(...));
//   std::shared_ptr<KeyObj> k = Keys().Find(h);     // null: not a live handle of this kind
//   if (!Keys().Remove(h)) return ERROR_INVALID_HANDLE;
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "platform/types.h"

namespace vemto_platform {

// A handle value never handed out before in this process (a multiple of 4, as Windows' are).
uintptr_t NewHandleValue();

// Lock: std::mutex, or std::shared_mutex for a table looked up on a data path from several
// threads at once (lookups then share it).
template <class T, class H = HANDLE, class Lock = std::mutex>
class HandleTable {
 public:
  HandleTable() : lock_(own_) {}
  // The table guards itself with `lock` (which must outlive it) instead of a lock of its own.
  explicit HandleTable(Lock& lock) : lock_(lock) {}
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // Registers the entry under a new value; null for a null entry.
  H Add(std::shared_ptr<T> entry) {
    if (!entry) return H();
    std::lock_guard<Lock> guard(lock_);
    return AddLocked(std::move(entry));
  }
  // The entry behind a value, or null.
  std::shared_ptr<T> Find(H handle) const {
    ReadGuard guard(lock_);
    auto it = entries_.find(Key(handle));
    return it == entries_.end() ? nullptr : it->second;
  }
  // Takes the entry out and returns it (null when the value names nothing): the caller lets it
  // go after releasing its own locks, since the object may be destroyed then.
  std::shared_ptr<T> Remove(H handle) {
    std::lock_guard<Lock> guard(lock_);
    return RemoveLocked(handle);
  }

  // The same with lock() already held by the caller. FindLocked gives a raw pointer that stays
  // valid while the lock is held (the table's own reference keeps the object).
  Lock& lock() const { return lock_; }
  H AddLocked(std::shared_ptr<T> entry) {
    const uintptr_t value = NewHandleValue();
    entries_.emplace(value, std::move(entry));
    return reinterpret_cast<H>(value);
  }
  T* FindLocked(H handle) const {
    auto it = entries_.find(Key(handle));
    return it == entries_.end() ? nullptr : it->second.get();
  }
  std::shared_ptr<T> RemoveLocked(H handle) {
    auto it = entries_.find(Key(handle));
    if (it == entries_.end()) return nullptr;
    std::shared_ptr<T> entry = std::move(it->second);
    entries_.erase(it);
    return entry;
  }

 private:
  struct ReadGuard {
    explicit ReadGuard(std::mutex& lock) : plain(&lock) { lock.lock(); }
    explicit ReadGuard(std::shared_mutex& lock) : shared(&lock) { lock.lock_shared(); }
    ~ReadGuard() {
      if (plain) plain->unlock();
      else shared->unlock_shared();
    }
    std::mutex* plain = nullptr;
    std::shared_mutex* shared = nullptr;
  };

  static uintptr_t Key(H handle) { return reinterpret_cast<uintptr_t>(handle); }

  mutable Lock own_;
  Lock& lock_;
  std::unordered_map<uintptr_t, std::shared_ptr<T>> entries_;
};

}  // namespace vemto_platform
