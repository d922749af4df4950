// Mutexes: owned by a thread, re-entrant, abandoned when their owner ends; named ones serialise
// across processes through a lock file in a root-only folder.
#include "platform/sync.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/scoped_fd.h"
#include "platform/kernel/sync_internal.h"
#include "platform/utf.h"

namespace vemto_platform {
namespace {

class MutexObject;

// The calling thread's mutexes: a few unnamed ones it waited for, so that taking and releasing
// them again needs neither the handle table nor the wait lock, and the others it owns. A mutex
// the thread owns is abandoned when the thread ends, whoever created the thread: it is either
// in a slot (which keeps a reference) or in the owned list, never both.
struct ThreadMutexes {
  struct Slot {
    HANDLE handle = nullptr;
    MutexObject* object = nullptr;
    std::shared_ptr<MutexObject> ref;
  };
  static constexpr size_t kSlots = 8;
  Slot slots[kSlots];
  std::vector<std::shared_ptr<MutexObject>> owned;

  ~ThreadMutexes();
  Slot& SlotFor(HANDLE h) { return slots[(reinterpret_cast<uintptr_t>(h) >> 2) % kSlots]; }
  bool InSlot(const MutexObject* m) const {
    for (const Slot& slot : slots)
      if (slot.object == m) return true;
    return false;
  }
  // Takes `m` off the owned list when it is there.
  void Disown(const MutexObject* m);
  void AbandonAll();
};
thread_local ThreadMutexes t_mutexes;
// Set once the thread's records are gone: the main thread's go before the static objects are
// destroyed at exit, and their destructors may still take and release mutexes, untracked then.
thread_local bool t_mutexesGone = false;

// An unnamed mutex is owned through an atomic owner id: a thread takes a free mutex with one
// compare-and-swap, with or without the wait lock, and frees it with one store; it takes the
// wait lock only to wake threads that wait for it. A named mutex is also held through its lock
// file, so everything about it happens under the wait lock.
class MutexObject : public KernelObject {
 public:
  enum Take { kTaken, kAgain, kBusy };

  // lockFile: the open lock file of a named mutex (closing it drops a file lock still held), or none.
  explicit MutexObject(ScopedFd lockFile) : lockFile_(std::move(lockFile)), lockFd_(lockFile_.get()) { signal_.Set(); }
  bool Valid() const { return signal_.Valid(); }
  int error() const { return signal_.error(); }
  bool Named() const { return lockFd_ >= 0; }
  bool IsOpen() const { return !closed_.load(std::memory_order_acquire); }

  // ---- unnamed, without the wait lock, by the calling thread `tid` ----
  Take TryTake(DWORD tid) {
    DWORD expected = 0;
    if (owner_.compare_exchange_strong(expected, tid, std::memory_order_seq_cst, std::memory_order_relaxed))
      return kTaken;
    return expected == tid ? kAgain : kBusy;
  }
  void TakeAgain() { ++recursion_; }
  // After kTaken: the thread owns the mutex now; true when its previous owner abandoned it.
  bool TookFirst() {
    recursion_ = 1;
    return std::exchange(abandoned_, false);
  }
  // The same where the mutex may be in none of the thread's slots (with the wait lock).
  bool TookFirstTracked() {
    if (!t_mutexesGone && (Named() || !t_mutexes.InSlot(this)))
      t_mutexes.owned.push_back(std::static_pointer_cast<MutexObject>(shared_from_this()));
    return TookFirst();
  }
  bool OwnedBy(DWORD tid) const { return owner_.load(std::memory_order_relaxed) == tid; }
  // One release by the owner; true when the mutex is free now.
  bool ReleaseOnce() { return --recursion_ == 0; }
  // Frees an unnamed mutex; `locked`: the wait lock is held.
  void FreeUnnamed(bool abandoned, bool locked) {
    abandoned_ = abandoned;
    recursion_ = 0;
    owner_.store(0, std::memory_order_seq_cst);
    // A waiter counts itself before it looks at the owner (PrepareWait): one of the two sees the other.
    if (waiters_.load(std::memory_order_seq_cst) == 0 && !locked) return;
    if (locked) {
      signal_.Set();
    } else {
      std::lock_guard<std::mutex> guard(WaitLock());
      signal_.Set();
    }
  }

  // ---- with the wait lock held ----
  bool IsSignalled(DWORD tid) override {
    if (!Named()) {
      switch (TryTake(tid)) {
        case kTaken:
          probed_ = true;  // taken for the wait; Consume keeps it, Unprobe gives it back
          return true;
        case kAgain:
          return true;
        case kBusy:
          return false;
      }
    }
    const DWORD owner = owner_.load(std::memory_order_relaxed);
    if (owner != 0) return owner == tid;
    if (fileLocked_) return true;
    if (flock(lockFd_, LOCK_EX | LOCK_NB) != 0) return false;  // another process holds it
    fileLocked_ = true;
    return true;
  }
  void Unprobe() override {
    if (!Named()) {
      if (std::exchange(probed_, false)) FreeUnnamed(abandoned_, true);
      return;
    }
    if (owner_.load(std::memory_order_relaxed) == 0 && fileLocked_) UnlockFile();
  }
  bool Consume(DWORD tid) override {
    if (!Named()) {
      if (!std::exchange(probed_, false)) {
        TakeAgain();
        return false;
      }
      return TookFirstTracked();
    }
    if (owner_.load(std::memory_order_relaxed) == tid) {
      TakeAgain();
      return false;
    }
    owner_.store(tid, std::memory_order_relaxed);
    bool abandoned = TookFirstTracked();
    // The lock file holds a mark while some process owns the mutex; a mark found here was
    // left by an owner that ended without releasing.
    char mark;
    if (pread(lockFd_, &mark, 1, 0) == 1) abandoned = true;
    const char owned = '1';
    (void)!pwrite(lockFd_, &owned, 1, 0);
    return abandoned;
  }
  // Ends ownership; an abandoned named mutex keeps the mark in its lock file for other processes.
  void Free(bool abandoned) {
    if (!Named()) {
      FreeUnnamed(abandoned, true);
      return;
    }
    owner_.store(0, std::memory_order_relaxed);
    recursion_ = 0;
    abandoned_ = abandoned;
    if (!abandoned) (void)!ftruncate(lockFd_, 0);
    UnlockFile();
    signal_.Set();
  }
  void PrepareWait() override {
    if (!Named()) {
      waiters_.fetch_add(1, std::memory_order_seq_cst);
      signal_.Clear();
      if (owner_.load(std::memory_order_seq_cst) == 0) signal_.Set();  // freed meanwhile
      return;
    }
    if (owner_.load(std::memory_order_relaxed) != 0) signal_.Clear();
  }
  void EndWait() override {
    if (!Named()) waiters_.fetch_sub(1, std::memory_order_relaxed);
  }
  int WaitFd() const override {
    return owner_.load(std::memory_order_relaxed) == 0 && Named() ? -1 : signal_.Fd();
  }
  // A named mutex that no thread here owns may be held by another process: poll its lock.
  int RecheckMs() const override {
    return owner_.load(std::memory_order_relaxed) == 0 && Named() ? kFileLockRecheckMs : -1;
  }
  void Closed() override { closed_.store(true, std::memory_order_release); }
  // A wait for this one object: an unnamed mutex goes into the thread's slots. The slot's
  // previous object may go with its last reference here, under the wait lock; that only
  // closes its descriptors.
  void Remember(HANDLE handle) override {
    if (Named() || t_mutexesGone) return;
    ThreadMutexes::Slot& slot = t_mutexes.SlotFor(handle);
    if (slot.handle == handle) return;
    // A mutex the thread owns stays tracked: it moves to the owned list with its reference.
    if (slot.object && slot.object->OwnedBy(GetCurrentThreadId())) t_mutexes.owned.push_back(std::move(slot.ref));
    t_mutexes.Disown(this);  // owned by the thread before: the slot tracks it from now on
    slot.handle = handle;
    slot.object = this;
    slot.ref = std::static_pointer_cast<MutexObject>(shared_from_this());
  }

 private:
  static constexpr int kFileLockRecheckMs = 10;
  void UnlockFile() {
    flock(lockFd_, LOCK_UN);
    fileLocked_ = false;
  }

  const ScopedFd lockFile_;
  const int lockFd_;
  bool fileLocked_ = false;
  std::atomic<DWORD> owner_{0};
  LONG recursion_ = 0;       // the owner's
  bool abandoned_ = false;   // written before the owner is cleared, read by the next owner
  bool probed_ = false;      // taken by a wait that has not decided yet (wait lock)
  std::atomic<int> waiters_{0};
  std::atomic<bool> closed_{false};
  SignalFd signal_;  // set when the mutex was freed
};

void ThreadMutexes::Disown(const MutexObject* m) {
  for (auto it = owned.end(); it != owned.begin();) {
    --it;
    if (it->get() == m) {
      owned.erase(it);
      return;
    }
  }
}

ThreadMutexes::~ThreadMutexes() {
  AbandonAll();
  t_mutexesGone = true;
}

void ThreadMutexes::AbandonAll() {
  std::vector<std::shared_ptr<MutexObject>> list;
  {
    std::lock_guard<std::mutex> guard(WaitLock());
    const DWORD tid = GetCurrentThreadId();
    list.swap(owned);
    for (auto& m : list) m->Free(true);
    for (Slot& slot : slots)
      if (slot.object && slot.object->OwnedBy(tid)) slot.object->Free(true);
  }
  // The references drop outside the lock: a closed mutex is destroyed here.
}

struct NamedMutexes {
  std::mutex lock;
  std::unordered_map<std::u16string, std::weak_ptr<MutexObject>> byName;
};
NamedMutexes& Named() {
  static NamedMutexes* named = new NamedMutexes;
  return *named;
}

// The lock file's name: the object name without its namespace prefix (the service and its
// tools share one session), bytes outside a safe set written as %XX so that no name can leave
// the lock folder.
bool LockFileName(const std::u16string& name, std::string* file) {
  std::u16string rest = name;
  for (const char16_t* prefix : {u"Global\\", u"Local\\"}) {
    std::u16string p(prefix);
    if (rest.compare(0, p.size(), p) == 0) {
      rest.erase(0, p.size());
      break;
    }
  }
  if (rest.find(u'\\') != std::u16string::npos) {
    SetLastError(ERROR_BAD_PATHNAME);
    return false;
  }
  std::string utf8 = Utf16ToUtf8(rest.data(), rest.size());
  static const char hex[] = "0123456789ABCDEF";
  file->clear();
  for (unsigned char c : utf8) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.') {
      file->push_back(static_cast<char>(c));
    } else {
      file->push_back('%');
      file->push_back(hex[c >> 4]);
      file->push_back(hex[c & 15]);
    }
  }
  if (file->size() > static_cast<size_t>(NAME_MAX - 5) || *file == "." || *file == "..") {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  *file += ".lock";
  return true;
}

HANDLE CreateNamedMutex(const std::u16string& name, BOOL initialOwner) {
  NamedMutexes& named = Named();
  std::lock_guard<std::mutex> guard(named.lock);
  auto it = named.byName.find(name);
  if (it != named.byName.end()) {
    if (auto existing = it->second.lock()) {
      HANDLE h = NewHandle(existing);
      SetLastError(ERROR_ALREADY_EXISTS);
      return h;
    }
  }
  std::string file;
  if (!LockFileName(name, &file)) return nullptr;
  // The lock folder is root's only: a lock file others could open would let them hold it.
  std::string dir = RootPath("run/vemto/mutex");
  if (!EnsureDir(RootPath("run/vemto"), 0755) || !EnsureDir(dir, 0700)) {
    SetLastError(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  ScopedFd fd(RetryOnEintr([&] { return open((dir + "/" + file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); }));
  if (!fd) {
    int err = errno;
    SetLastError(err == EACCES || err == EPERM ? ERROR_ACCESS_DENIED : ResourceErrorFromErrno(err));
    return nullptr;
  }
  auto mutex = std::make_shared<MutexObject>(std::move(fd));
  if (!mutex->Valid()) {
    SetLastError(ResourceErrorFromErrno(mutex->error()));
    return nullptr;
  }
  DWORD lastError = ERROR_SUCCESS;
  if (initialOwner) {
    std::lock_guard<std::mutex> waitGuard(WaitLock());
    DWORD tid = GetCurrentThreadId();
    // Held by another process: as when the mutex already exists, no ownership is granted.
    if (mutex->IsSignalled(tid))
      mutex->Consume(tid);
    else
      lastError = ERROR_ALREADY_EXISTS;
  }
  named.byName[name] = mutex;
  HANDLE h = NewHandle(std::move(mutex));
  SetLastError(lastError);
  return h;
}

}  // namespace

void AbandonOwnedMutexes() {
  if (!t_mutexesGone) t_mutexes.AbandonAll();
}

bool TakeCachedMutex(HANDLE h, DWORD* result) {
  if (t_mutexesGone) return false;
  ThreadMutexes::Slot& slot = t_mutexes.SlotFor(h);
  if (slot.handle != h) return false;
  MutexObject* m = slot.object;
  if (!m->IsOpen()) {  // the slow path reports the closed handle
    if (!m->OwnedBy(GetCurrentThreadId())) slot = ThreadMutexes::Slot();  // and its descriptor goes
    return false;
  }
  switch (m->TryTake(GetCurrentThreadId())) {
    case MutexObject::kAgain:
      m->TakeAgain();
      *result = WAIT_OBJECT_0;
      return true;
    case MutexObject::kTaken:
      *result = m->TookFirst() ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
      return true;
    case MutexObject::kBusy:
      break;
  }
  return false;
}

bool ReleaseCachedMutex(HANDLE h, BOOL* ok) {
  if (t_mutexesGone) return false;
  ThreadMutexes& t = t_mutexes;
  ThreadMutexes::Slot& slot = t.SlotFor(h);
  if (slot.handle != h || !slot.object->IsOpen()) return false;
  MutexObject* m = slot.object;
  if (!m->OwnedBy(GetCurrentThreadId())) {
    SetLastError(ERROR_NOT_OWNER);
    *ok = FALSE;
    return true;
  }
  if (m->ReleaseOnce()) m->FreeUnnamed(false, false);
  *ok = TRUE;
  return true;
}

}  // namespace vemto_platform

using namespace vemto_platform;

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
  if (lpName && *lpName) return CreateNamedMutex(std::u16string(lpName), bInitialOwner);
  auto mutex = std::make_shared<MutexObject>(ScopedFd());
  if (!mutex->Valid()) {
    SetLastError(ResourceErrorFromErrno(mutex->error()));
    return nullptr;
  }
  if (bInitialOwner) {
    mutex->TryTake(GetCurrentThreadId());  // nobody else knows it yet
    std::lock_guard<std::mutex> guard(WaitLock());
    mutex->TookFirstTracked();
  }
  HANDLE h = NewHandle(std::move(mutex));
  SetLastError(ERROR_SUCCESS);
  return h;
}

BOOL ReleaseMutex(HANDLE hMutex) {
  BOOL ok;
  if (ReleaseCachedMutex(hMutex, &ok)) return ok;
  auto mutex = LookupHandleForCall<MutexObject>(hMutex);
  if (!mutex) return FALSE;
  std::lock_guard<std::mutex> guard(WaitLock());
  if (!mutex->OwnedBy(GetCurrentThreadId())) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  if (mutex->ReleaseOnce()) {
    mutex->Free(false);
    if (!t_mutexesGone) t_mutexes.Disown(mutex.get());  // the lookup's reference keeps it until the lock is let go
  }
  return TRUE;
}
