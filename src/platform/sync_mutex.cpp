// Mutexes: owned by a thread, re-entrant, abandoned when their owner ends; named ones serialise
// across processes through a lock file in a root-only folder.
#include "platform/sync.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/scoped_fd.h"
#include "platform/sync_internal.h"
#include "platform/utf.h"

namespace vemto_platform {
namespace {

class MutexObject;

// The mutexes the calling thread owns, so that they are abandoned when it ends, whoever
// created the thread.
struct OwnedMutexes {
  std::vector<std::shared_ptr<MutexObject>> list;
  ~OwnedMutexes();
  void AbandonAll();
};
thread_local OwnedMutexes t_owned;

class MutexObject : public KernelObject {
 public:
  // lockFile: the open lock file of a named mutex (closing it drops a file lock still held), or none.
  explicit MutexObject(ScopedFd lockFile) : lockFile_(std::move(lockFile)), lockFd_(lockFile_.get()) { signal_.Set(); }
  bool Valid() const { return signal_.Valid(); }
  int error() const { return signal_.error(); }
  bool Named() const { return lockFd_ >= 0; }

  bool IsSignalled(DWORD tid) override {
    if (owner_ != 0) return owner_ == tid;
    if (lockFd_ < 0 || fileLocked_) return true;
    if (flock(lockFd_, LOCK_EX | LOCK_NB) != 0) return false;  // another process holds it
    fileLocked_ = true;
    return true;
  }
  void Unprobe() override {
    if (owner_ == 0 && fileLocked_) UnlockFile();
  }
  bool Consume(DWORD tid) override {
    if (owner_ == tid) {
      ++recursion_;
      return false;
    }
    owner_ = tid;
    recursion_ = 1;
    t_owned.list.push_back(std::static_pointer_cast<MutexObject>(shared_from_this()));
    bool abandoned = abandoned_;
    abandoned_ = false;
    if (lockFd_ >= 0) {
      // The lock file holds a mark while some process owns the mutex; a mark found here was
      // left by an owner that ended without releasing.
      char mark;
      if (pread(lockFd_, &mark, 1, 0) == 1) abandoned = true;
      const char owned = '1';
      (void)!pwrite(lockFd_, &owned, 1, 0);
    }
    return abandoned;
  }
  // With the wait lock held, for the calling thread `tid`.
  bool Release(DWORD tid) {
    if (owner_ == 0 || owner_ != tid) return false;
    if (--recursion_ == 0) {
      Free(false);
      auto& list = t_owned.list;
      for (auto it = list.begin(); it != list.end(); ++it)
        if (it->get() == this) {
          list.erase(it);
          break;
        }
    }
    return true;
  }
  // Ends ownership; an abandoned mutex keeps the mark in its lock file for other processes.
  void Free(bool abandoned) {
    owner_ = 0;
    recursion_ = 0;
    abandoned_ = abandoned;
    if (lockFd_ >= 0) {
      if (!abandoned) (void)!ftruncate(lockFd_, 0);
      UnlockFile();
    }
    signal_.Set();
  }
  void PrepareWait() override {
    if (owner_ != 0) signal_.Clear();
  }
  int WaitFd() const override { return owner_ == 0 && lockFd_ >= 0 ? -1 : signal_.Fd(); }
  // A named mutex that no thread here owns may be held by another process: poll its lock.
  int RecheckMs() const override { return owner_ == 0 && lockFd_ >= 0 ? kFileLockRecheckMs : -1; }

 private:
  static constexpr int kFileLockRecheckMs = 10;
  void UnlockFile() {
    flock(lockFd_, LOCK_UN);
    fileLocked_ = false;
  }

  const ScopedFd lockFile_;
  const int lockFd_;
  bool fileLocked_ = false;
  DWORD owner_ = 0;
  LONG recursion_ = 0;
  bool abandoned_ = false;
  SignalFd signal_;  // set when the mutex was freed
};

void OwnedMutexes::AbandonAll() {
  if (list.empty()) return;
  std::vector<std::shared_ptr<MutexObject>> owned;
  {
    std::lock_guard<std::mutex> guard(WaitLock());
    owned.swap(list);
    for (auto& m : owned) m->Free(true);
  }
  // The references drop outside the lock: a closed mutex is destroyed here.
}

OwnedMutexes::~OwnedMutexes() { AbandonAll(); }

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

void AbandonOwnedMutexes() { t_owned.AbandonAll(); }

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
    std::lock_guard<std::mutex> guard(WaitLock());
    mutex->Consume(GetCurrentThreadId());
  }
  HANDLE h = NewHandle(std::move(mutex));
  SetLastError(ERROR_SUCCESS);
  return h;
}

BOOL ReleaseMutex(HANDLE hMutex) {
  auto mutex = LookupHandleForCall<MutexObject>(hMutex);
  if (!mutex) return FALSE;
  std::lock_guard<std::mutex> guard(WaitLock());
  if (!mutex->Release(GetCurrentThreadId())) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  return TRUE;
}
