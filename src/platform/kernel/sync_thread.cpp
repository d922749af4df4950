// Threads: started detached, waited for through their handle, never killed.
#include "platform/sync.h"

#include <limits.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

#include "platform/blocking.h"
#include "platform/errors.h"
#include "platform/kernel/apc_queue.h"
#include "platform/kernel/sync_internal.h"

namespace vemto_platform {
namespace {

class ThreadObject : public KernelObject {
 public:
  ThreadObject(LPTHREAD_START_ROUTINE routine, LPVOID arg)
      : stop(std::make_shared<StopSignal>()), apcs(std::make_shared<ApcQueue>()), routine_(routine), arg_(arg) {}
  bool Valid() const { return exited_.Valid() && stop->Valid(); }
  int error() const { return exited_.Valid() ? stop->error() : exited_.error(); }
  bool IsSignalled(DWORD) override { return ended_; }
  int WaitFd() const override { return exited_.Fd(); }

  // Runs on the new thread.
  void Run() {
    struct Finish {
      ThreadObject* self;
      ~Finish() {
        // The thread's own OpenSSL state (random generators, error queue) goes before its handle
        // is signalled: otherwise a waiter that goes on to end the process races the thread's
        // exit, and OpenSSL's exit-time clean-up leaves that state behind.
        OPENSSL_thread_stop();
        self->Ended();
      }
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
  std::atomic<BOOL> boostDisabled{FALSE};  // SetThreadPriorityBoost, kept and read back
  const std::shared_ptr<StopSignal> stop;  // what the thread's blocking calls watch
  const std::shared_ptr<ApcQueue> apcs;

 private:
  void Ended() {
    AbandonOwnedMutexes();  // before the handle is signalled, as waiters on both expect
    apcs->Close();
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

}  // namespace
}  // namespace vemto_platform

using namespace vemto_platform;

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

HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }

namespace vemto_platform {
namespace {
// The queue of a thread the layer did not start, closed as the thread ends.
struct OwnApcQueue {
  std::shared_ptr<ApcQueue> queue;
  ~OwnApcQueue() {
    if (queue) queue->Close();
  }
};
thread_local OwnApcQueue t_ownApcs;
}  // namespace

std::shared_ptr<ApcQueue> CurrentApcQueue() {
  if (t_thread) return t_thread->apcs;
  if (!t_ownApcs.queue) t_ownApcs.queue = std::make_shared<ApcQueue>();
  return t_ownApcs.queue;
}

std::shared_ptr<ApcQueue> ApcQueueOfThread(HANDLE thread) {
  if (thread == GetCurrentThread()) return CurrentApcQueue();
  auto object = LookupHandleForCall<ThreadObject>(thread);
  return object ? object->apcs : nullptr;
}
}  // namespace vemto_platform

namespace {
// The boost setting of a thread the layer did not start (it has no thread record).
thread_local std::atomic<BOOL> t_boostDisabled{FALSE};

std::atomic<BOOL>* BoostSetting(HANDLE hThread, std::shared_ptr<ThreadObject>* keep) {
  if (hThread == GetCurrentThread()) return t_thread ? &t_thread->boostDisabled : &t_boostDisabled;
  *keep = LookupHandleForCall<ThreadObject>(hThread);
  return *keep ? &(*keep)->boostDisabled : nullptr;
}
}  // namespace

BOOL SetThreadPriorityBoost(HANDLE hThread, BOOL bDisablePriorityBoost) {
  std::shared_ptr<ThreadObject> keep;
  std::atomic<BOOL>* setting = BoostSetting(hThread, &keep);
  if (!setting) return FALSE;
  setting->store(bDisablePriorityBoost ? TRUE : FALSE);
  return TRUE;
}

BOOL GetThreadPriorityBoost(HANDLE hThread, PBOOL pDisablePriorityBoost) {
  std::shared_ptr<ThreadObject> keep;
  std::atomic<BOOL>* setting = BoostSetting(hThread, &keep);
  if (!setting) return FALSE;
  if (!pDisablePriorityBoost) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  *pDisablePriorityBoost = setting->load();
  return TRUE;
}
