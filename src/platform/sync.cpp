#include "platform/sync.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/blocking.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/scoped_fd.h"
#include "platform/utf.h"

namespace vemto_platform {
namespace {

// ---- objects ---------------------------------------------------------------------------------

class EventObject : public KernelObject {
 public:
  EventObject(bool manual, bool initial) : manual_(manual), set_(initial) {
    if (initial) signal_.Set();
  }
  bool Valid() const { return signal_.Valid(); }
  int error() const { return signal_.error(); }
  bool IsSignalled(DWORD) override { return set_; }
  bool Consume(DWORD) override {
    if (!manual_) set_ = false;
    return false;
  }
  void PrepareWait() override { signal_.Clear(); }
  int WaitFd() const override { return signal_.Fd(); }
  void Set() {
    set_ = true;
    signal_.Set();
  }
  void Reset() { set_ = false; }
  std::shared_ptr<WaitAssist> Assist() const override { return assist_; }
  void SetAssist(std::shared_ptr<WaitAssist> assist) { assist_ = std::move(assist); }

 private:
  const bool manual_;
  bool set_;
  SignalFd signal_;
  std::shared_ptr<WaitAssist> assist_;
};

class SemaphoreObject : public KernelObject {
 public:
  SemaphoreObject(LONG initial, LONG maximum) : count_(initial), max_(maximum) {
    if (count_ > 0) signal_.Set();
  }
  bool Valid() const { return signal_.Valid(); }
  int error() const { return signal_.error(); }
  bool IsSignalled(DWORD) override { return count_ > 0; }
  bool Consume(DWORD) override {
    --count_;
    return false;
  }
  void PrepareWait() override { signal_.Clear(); }
  int WaitFd() const override { return signal_.Fd(); }
  // False (nothing changed) when the count would pass the maximum.
  bool Release(LONG n, LONG* previous) {
    if (n > max_ - count_) return false;
    *previous = count_;
    count_ += n;
    signal_.Set();
    return true;
  }

 private:
  LONG count_;
  const LONG max_;
  SignalFd signal_;
};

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

class ThreadObject : public KernelObject {
 public:
  ThreadObject(LPTHREAD_START_ROUTINE routine, LPVOID arg)
      : stop(std::make_shared<StopSignal>()), routine_(routine), arg_(arg) {}
  bool Valid() const { return exited_.Valid() && stop->Valid(); }
  int error() const { return exited_.Valid() ? stop->error() : exited_.error(); }
  bool IsSignalled(DWORD) override { return ended_; }
  int WaitFd() const override { return exited_.Fd(); }

  // Runs on the new thread.
  void Run() {
    struct Finish {
      ThreadObject* self;
      ~Finish() { self->Ended(); }
    } finish{this};
    try {
      exitCode_ = routine_(arg_);
    } catch (const vemto_platform::ThreadExitUnwind& exit) {
      exitCode_ = exit.exitCode;
    }
  }
  // With the wait lock held.
  DWORD ExitCode() const { return ended_ ? exitCode_ : STILL_ACTIVE; }

  DWORD tid = 0;
  sem_t started;  // posted by the new thread once tid is set
  const std::shared_ptr<StopSignal> stop;  // what the thread's blocking calls watch

 private:
  void Ended() {
    t_owned.AbandonAll();  // before the handle is signalled, as waiters on both expect
    std::lock_guard<std::mutex> guard(WaitLock());
    ended_ = true;
    exited_.Set();
  }

  const LPTHREAD_START_ROUTINE routine_;
  const LPVOID arg_;
  DWORD exitCode_ = 0;  // written by the thread itself until ended_
  bool ended_ = false;
  SignalFd exited_;
};

thread_local ThreadObject* t_thread = nullptr;

void* ThreadMain(void* p) {
  auto* start = static_cast<std::shared_ptr<ThreadObject>*>(p);
  std::shared_ptr<ThreadObject> self = std::move(*start);
  delete start;
  self->tid = GetCurrentThreadId();
  t_thread = self.get();
  SetThreadStopSignal(self->stop);
  sem_post(&self->started);
  self->Run();
  t_thread = nullptr;
  SetThreadStopSignal(nullptr);
  return nullptr;
}

// Starts the thread and waits until it knows its id; sets the last error on failure.
HANDLE StartThread(SIZE_T stackSize, LPTHREAD_START_ROUTINE routine, LPVOID arg, DWORD flags,
                   DWORD* threadId) {
  if (!routine || (flags & ~STACK_SIZE_PARAM_IS_A_RESERVATION) & ~CREATE_SUSPENDED) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (flags & CREATE_SUSPENDED) {  // nothing resumes threads here
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto thread = std::make_shared<ThreadObject>(routine, arg);
  if (!thread->Valid()) {
    SetLastError(ResourceErrorFromErrno(thread->error()));
    return nullptr;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stackSize > 0) {
    long page = sysconf(_SC_PAGESIZE);
    SIZE_T size = std::max<SIZE_T>(stackSize, PTHREAD_STACK_MIN);
    size = (size + page - 1) / page * page;
    pthread_attr_setstacksize(&attr, size);
  }
  sem_init(&thread->started, 0, 0);
  auto* start = new std::shared_ptr<ThreadObject>(thread);
  pthread_t pt;
  int rc = pthread_create(&pt, &attr, ThreadMain, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    sem_destroy(&thread->started);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  while (sem_wait(&thread->started) != 0 && errno == EINTR) {
  }
  sem_destroy(&thread->started);
  if (threadId) *threadId = thread->tid;
  return NewHandle(std::move(thread));
}

// ---- named mutexes ---------------------------------------------------------------------------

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

// ---- waits -----------------------------------------------------------------------------------

}  // namespace

DWORD WaitForObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD ms, std::shared_ptr<KernelObject> extra) {
  const DWORD limit = extra ? MAXIMUM_WAIT_OBJECTS - 1 : MAXIMUM_WAIT_OBJECTS;
  if ((count == 0 && !extra) || count > limit || (count > 0 && !handles)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::shared_ptr<KernelObject> objects[MAXIMUM_WAIT_OBJECTS];
  if (extra) objects[count] = std::move(extra);
  for (DWORD i = 0; i < count; ++i) {
    objects[i] = LookupHandle(handles[i]);
    if (!objects[i] || !objects[i]->Waitable()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    if (waitAll)
      for (DWORD j = 0; j < i; ++j)
        if (objects[j] == objects[i]) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
  }
  if (objects[count]) ++count;
  const DWORD tid = GetCurrentThreadId();
  BlockingCall call(Deadline::AfterMs(ms));
  struct pollfd fds[2 * MAXIMUM_WAIT_OBJECTS];
  std::shared_ptr<WaitAssist> assists[MAXIMUM_WAIT_OBJECTS];
  nfds_t assistFd[MAXIMUM_WAIT_OBJECTS];
  for (;;) {
    nfds_t nfds = 0;
    DWORD nassists = 0;
    int recheck = -1;
    int64_t wakeAt = -1;
    {
      std::lock_guard<std::mutex> guard(WaitLock());
      bool signalled[MAXIMUM_WAIT_OBJECTS] = {};
      if (!waitAll) {
        for (DWORD i = 0; i < count; ++i)
          if (objects[i]->IsSignalled(tid))
            return (objects[i]->Consume(tid) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
      } else {
        bool all = true;
        for (DWORD i = 0; i < count; ++i) all = (signalled[i] = objects[i]->IsSignalled(tid)) && all;
        if (all) {
          DWORD result = WAIT_OBJECT_0;
          for (DWORD i = 0; i < count; ++i)
            if (objects[i]->Consume(tid) && result == WAIT_OBJECT_0) result = WAIT_ABANDONED_0 + i;
          return result;
        }
        for (DWORD i = 0; i < count; ++i)
          if (signalled[i]) objects[i]->Unprobe();
      }
      // Wait-any wakes on any object; wait-all only on those not yet signalled, since the
      // signalled ones would wake it at once. Nothing is taken until all are signalled together.
      for (DWORD i = 0; i < count; ++i) {
        if (signalled[i]) continue;
        objects[i]->PrepareWait();
        int fd = objects[i]->WaitFd();
        if (fd >= 0) fds[nfds++] = {fd, POLLIN, 0};
        int r = objects[i]->RecheckMs();
        if (r >= 0 && (recheck < 0 || r < recheck)) recheck = r;
        int64_t w = objects[i]->WakeAtNs();
        if (w >= 0 && (wakeAt < 0 || w < wakeAt)) wakeAt = w;
        if (std::shared_ptr<WaitAssist> assist = objects[i]->Assist()) {
          assistFd[nassists] = nfds;
          fds[nfds++] = {assist->Fd(), assist->PollEvents(), 0};
          assists[nassists++] = std::move(assist);
        }
      }
    }
    if (call.TimedOut()) return WAIT_TIMEOUT;
    if (call.Stopped()) {  // the thread's owner gave up on it: it must not block any more
      SetLastError(ERROR_OPERATION_ABORTED);
      return WAIT_FAILED;
    }
    // An object that turns signalled at a time of its own shortens this block, not the wait.
    BlockingCall block(wakeAt >= 0 && (call.deadline().IsNever() || wakeAt < call.deadline().atNs())
                           ? Deadline::AtNs(wakeAt)
                           : call.deadline());
    if (block.Poll(fds, nfds, recheck) < 0) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return WAIT_FAILED;
    }
    for (DWORD k = 0; k < nassists; ++k) {
      if (fds[assistFd[k]].revents) assists[k]->Run();
      assists[k].reset();
    }
  }
}

namespace {

// ---- multimedia timer ------------------------------------------------------------------------

struct TimerState {
  std::mutex lock;
  TIMECAPS caps{1, 1000000};
  std::map<UINT, int> active;
};
TimerState& Timer() {
  static TimerState* state = new TimerState;
  return *state;
}

}  // namespace

void SetTimerDevCaps(UINT periodMin, UINT periodMax) {
  TimerState& t = Timer();
  std::lock_guard<std::mutex> guard(t.lock);
  t.caps = {periodMin, periodMax};
}

int ActiveTimerPeriodCount(UINT period) {
  TimerState& t = Timer();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.active.find(period);
  return it == t.active.end() ? 0 : it->second;
}

}  // namespace vemto_platform

using namespace vemto_platform;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
  if (lpName && *lpName) {  // no caller shares events by name
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
  }
  auto event = std::make_shared<EventObject>(bManualReset != FALSE, bInitialState != FALSE);
  if (!event->Valid()) {
    SetLastError(ResourceErrorFromErrno(event->error()));
    return nullptr;
  }
  HANDLE h = NewHandle(std::move(event));
  SetLastError(ERROR_SUCCESS);
  return h;
}

namespace {

// The event behind a handle, looked up under WaitLock (which the caller holds): one lock for
// the lookup and the change, on the path of every overlapped completion.
EventObject* EventLocked(HANDLE handle) {
  return dynamic_cast<EventObject*>(KernelObjects().FindLocked(handle));
}

}  // namespace

BOOL SetEvent(HANDLE hEvent) {
  std::lock_guard<std::mutex> guard(WaitLock());
  EventObject* event = EventLocked(hEvent);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  event->Set();
  return TRUE;
}

bool vemto_platform::ArmEventWithAssist(HANDLE event, std::shared_ptr<WaitAssist> assist) {
  std::lock_guard<std::mutex> guard(WaitLock());
  EventObject* object = EventLocked(event);
  if (!object) return false;
  object->Reset();
  object->SetAssist(std::move(assist));
  return true;
}

bool vemto_platform::SetEventDroppingAssist(HANDLE event) {
  std::shared_ptr<WaitAssist> dropped;  // let go after the lock
  std::lock_guard<std::mutex> guard(WaitLock());
  EventObject* object = EventLocked(event);
  if (!object) return false;
  dropped = object->Assist();
  object->SetAssist(nullptr);
  object->Set();
  return true;
}

BOOL ResetEvent(HANDLE hEvent) {
  std::lock_guard<std::mutex> guard(WaitLock());
  EventObject* event = EventLocked(hEvent);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  event->Reset();
  return TRUE;
}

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

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount, LPCWSTR lpName) {
  if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (lpName && *lpName) {  // no caller shares semaphores by name
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
  }
  auto semaphore = std::make_shared<SemaphoreObject>(lInitialCount, lMaximumCount);
  if (!semaphore->Valid()) {
    SetLastError(ResourceErrorFromErrno(semaphore->error()));
    return nullptr;
  }
  HANDLE h = NewHandle(std::move(semaphore));
  SetLastError(ERROR_SUCCESS);
  return h;
}

BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount) {
  auto semaphore = LookupHandleForCall<SemaphoreObject>(hSemaphore);
  if (!semaphore) return FALSE;
  if (lReleaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  LONG previous;
  {
    std::lock_guard<std::mutex> guard(WaitLock());
    if (!semaphore->Release(lReleaseCount, &previous)) {
      SetLastError(ERROR_TOO_MANY_POSTS);
      return FALSE;
    }
  }
  if (lpPreviousCount) *lpPreviousCount = previous;
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return WaitForObjects(1, &hHandle, false, dwMilliseconds, nullptr);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  if (nCount == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  return WaitForObjects(nCount, lpHandles, bWaitAll != FALSE, dwMilliseconds, nullptr);
}

// ---- critical sections -----------------------------------------------------------------------

void InitializeCriticalSection(LPCRITICAL_SECTION cs) { InitializeCriticalSectionEx(cs, 0, 0); }

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD dwSpinCount) {
  return InitializeCriticalSectionEx(cs, dwSpinCount, 0);
}

BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION cs, DWORD dwSpinCount, DWORD) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int rc = pthread_mutex_init(&cs->Mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  cs->SpinCount = dwSpinCount;
  if (rc != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_lock(&cs->Mutex); }

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) { return pthread_mutex_trylock(&cs->Mutex) == 0; }

void LeaveCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_unlock(&cs->Mutex); }

void DeleteCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_destroy(&cs->Mutex); }

// ---- threads ---------------------------------------------------------------------------------

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
  return StartThread(dwStackSize, lpStartAddress, lpParameter, dwCreationFlags, lpThreadId);
}

uintptr_t _beginthreadex(void*, unsigned stack_size, unsigned(__stdcall* start_address)(void*), void* arglist,
                         unsigned initflag, unsigned* thrdaddr) {
  if (!start_address) {
    errno = EINVAL;
    return 0;
  }
  HANDLE h = StartThread(stack_size, start_address, arglist, initflag, thrdaddr);
  if (!h) {
    errno = GetLastError() == ERROR_NOT_ENOUGH_MEMORY ? EAGAIN : EINVAL;
    return 0;
  }
  return reinterpret_cast<uintptr_t>(h);
}

void _endthreadex(unsigned retval) {
  if (t_thread) throw vemto_platform::ThreadExitUnwind{retval};
  pthread_exit(nullptr);  // a thread the layer did not start has no routine to end the unwind
}

namespace vemto_platform {
BOOL RaiseThreadStop(HANDLE hThread) {
  auto thread = LookupHandleForCall<ThreadObject>(hThread);
  if (!thread) return FALSE;
  thread->stop->Raise();
  return TRUE;
}
}  // namespace vemto_platform

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  auto thread = LookupHandleForCall<ThreadObject>(hThread);
  if (!thread) return FALSE;
  if (!lpExitCode) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(WaitLock());
  *lpExitCode = thread->ExitCode();
  return TRUE;
}

namespace {
thread_local DWORD t_threadId = 0;
// A forked child's thread keeps the forking thread's cached id otherwise, and would pass for
// that thread as a mutex owner.
const int kForgetIdInChild = pthread_atfork(nullptr, nullptr, [] { t_threadId = 0; });
}  // namespace

DWORD GetCurrentThreadId() {
  if (t_threadId == 0) t_threadId = static_cast<DWORD>(syscall(SYS_gettid));
  return t_threadId;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

// ---- time ------------------------------------------------------------------------------------

// A stopped thread's sleep ends at once.
void Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0) {
    sched_yield();
    return;
  }
  BlockingCall call(Deadline::AfterMs(dwMilliseconds));
  while (!call.TimedOut() && !call.Stopped())
    if (call.Poll(nullptr, 0) < 0) return;
}

// Milliseconds since boot, counting time suspended, as the Windows tick count does.
ULONGLONG GetTickCount64() { return TickCountMs(); }

DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

// ---- multimedia timer ------------------------------------------------------------------------
// Linux timers already have sub-millisecond resolution; the periods are kept as state so that
// begin and end calls pair up as they must.

MMRESULT timeGetDevCaps(LPTIMECAPS ptc, UINT cbtc) {
  if (!ptc || cbtc < sizeof(TIMECAPS)) return TIMERR_NOCANDO;
  TimerState& t = Timer();
  std::lock_guard<std::mutex> guard(t.lock);
  *ptc = t.caps;
  return TIMERR_NOERROR;
}

MMRESULT timeBeginPeriod(UINT uPeriod) {
  TimerState& t = Timer();
  std::lock_guard<std::mutex> guard(t.lock);
  if (uPeriod < t.caps.wPeriodMin || uPeriod > t.caps.wPeriodMax) return TIMERR_NOCANDO;
  ++t.active[uPeriod];
  return TIMERR_NOERROR;
}

MMRESULT timeEndPeriod(UINT uPeriod) {
  TimerState& t = Timer();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.active.find(uPeriod);
  if (it == t.active.end()) return TIMERR_NOCANDO;
  if (--it->second == 0) t.active.erase(it);
  return TIMERR_NOERROR;
}
