#include "base/thread.h"

#include <algorithm>
#include <mutex>

#include "base/exception.h"
#include "base/system_texts.h"
#include "base/message_format.h"

namespace {
enum TokenState { kRunning, kFinished, kLeft };
// Overdue records come at most this often, whatever the finish time-out.
const DWORD kMinOverdueStepMs = 10;
}

// What the owner and its thread share. The thread touches its UThread only while the state is
// kRunning, and stops touching it once it has moved the state to kFinished and signalled the
// finished event; an owner that gives up moves the state to kLeft instead.
struct UThread::Token {
  UThread* owner;
  LPTHREAD_START_ROUTINE routine;
  LPVOID arg;
  std::atomic<int> state{kRunning};
  std::atomic<bool> stop{false};
  std::mutex setup;  // held by run() until the handle and id below are stored
  HANDLE thread = nullptr;
  DWORD threadId = 0;
  // Set with the owner's started event. run() waits on this one: once the routine runs, it may
  // have destroyed the owner, events and all.
  UEvent started{true, false};
};

thread_local UThread::Token* UThread::t_token = nullptr;

UThread::UThread() : m_started(true, false), m_finished(true, false) {}

UThread::UThread(LPTHREAD_START_ROUTINE routine, LPVOID argument)
    : m_runProc(routine), m_arg(argument), m_started(true, false), m_finished(true, false) {
  if (!run()) U_THROW(u"UThread::UThread()", u"EXCEPTION - %s", u"failed to run thread");
}

UThread::~UThread() {
  if (m_started.wait(0) == WAIT_OBJECT_0 && m_finished.wait(0) != WAIT_OBJECT_0) {
    if (calledByOwnThread()) {
      leaveOwnThread(0);
    } else {
      try {
        requestStop();
        bool finished;
        {
          vemto_platform::IgnoreStopSignal own;  // the grace time is the routine's, not ours
          finished = wait(m_finishTimeoutMs);
        }
        if (!finished) {
          U_LOG(U_LOG_WARNING, u"UThread::~UThread()",
                formatMessage(u"%1, %2", u"Thread is not finished yet - terminate(Thread ID)", m_threadId));
          if (terminate(0))
            U_LOG(U_LOG_WARNING, u"UThread::~UThread()",
                  formatMessage(u"%1, %2", u"Working thread was terminated(Thread ID)", m_threadId));
          else
            U_LOG(U_LOG_ERROR, u"UThread::~UThread()",
                  formatMessage(u"%1, %2", u"Failed to terminate working thread(Thread ID)", m_threadId));
        }
      } catch (...) {
        // A destructor raises nothing; logging is all that could have failed.
      }
      // Whatever failed above, the routine may use this object until it returns.
      awaitFinished();
    }
  }
  try {
    CloseThreadHandle();
  } catch (...) {
  }
}

bool UThread::run(LPTHREAD_START_ROUTINE routine, LPVOID argument) {
  if (!routine) {
    U_LOG(U_LOG_ERROR, u"UThread::run", u"a_runProc is NULL");
    return false;
  }
  if (isRunning()) {
    U_LOG(U_LOG_ERROR, u"UThread::run()", u"Thread is not finished yet");
    return false;
  }
  if (m_runProc && m_runProc != routine) U_LOG(U_LOG_WARNING, u"UThread::Init", u"Thread run routine reset.");
  m_arg = argument;
  m_runProc = routine;
  return run();
}

bool UThread::run() {
  if (isRunning()) {
    U_LOG(U_LOG_ERROR, u"UThread::run()", u"Thread is not finished yet");
    return false;
  }
  if (!m_runProc) {
    U_LOG(U_LOG_ERROR, u"UThread::run", u"m_runProc is NULL");
    return false;
  }
  m_started.reset();
  m_finished.reset();
  m_exitCode = 0;
  CloseThreadHandle();

  auto token = std::make_shared<Token>();
  token->owner = this;
  token->routine = m_runProc;
  token->arg = m_arg;
  std::unique_lock<std::mutex> setup(token->setup);
  auto* ref = new std::shared_ptr<Token>(token);
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, internal_run_proc, ref, 0, &id);
  if (!thread) {
    DWORD error = GetLastError();
    delete ref;
    U_LOG(U_LOG_ERROR, u"UThread::run",
          formatMessage(u"%1, %2", u"Failed to create thread (last errror)", SGetErrorMessage(error)));
    return false;
  }
  token->thread = thread;
  token->threadId = id;
  // The routine may read these (a routine that deletes its own thread object does) as soon as
  // the setup lock is released; from then on this object may be gone.
  m_thread = thread;
  m_threadId = id;
  m_token = token;
  setup.unlock();

  DWORD started;
  {
    vemto_platform::IgnoreStopSignal own;  // the new thread sets it at once
    started = token->started.wait(INFINITE);
  }
  if (started != WAIT_OBJECT_0) {
    U_LOG(U_LOG_ERROR, u"UThread::run", u"Failed to initialize created thread");
    return false;
  }
  U_LOG(U_LOG_TRACE, u"UThread::run", formatMessage(u"%1, %2", u"Thread successfully created", id));
  return true;
}

// The catch of the thread's unwind binds a reference to an exception with no object, which the
// null-reference check of the sanitizer build would report.
__attribute__((no_sanitize("null"))) DWORD WINAPI UThread::internal_run_proc(LPVOID arg) {
  if (!arg) {
    U_LOG(U_LOG_ERROR, u"UThread::internal_run_proc", u"arg is NULL");
    return 0;
  }
  std::shared_ptr<Token> token = std::move(*static_cast<std::shared_ptr<Token>*>(arg));
  delete static_cast<std::shared_ptr<Token>*>(arg);
  { std::lock_guard<std::mutex> stored(token->setup); }
  t_token = token.get();
  token->owner->m_started.set();
  token->started.set();  // the owner waits in run() for this

  DWORD exitCode = 0;
  if (token->routine) {
    UException saved;
    try {
      try {
        exitCode = token->routine(token->arg);
      }
      U_CATCH_BOUNDARY(u"UThread::internal_run_proc", u"UThread::internal_run_proc", saved)
    } catch (const vemto_platform::ThreadExitUnwind&) {
      // The thread is being ended (_endthreadex): the unwind must go on, after the clean-up.
      internal_run_cleanup(token.get(), 0);
      t_token = nullptr;
      throw;
    }
  } else {
    U_LOG(U_LOG_ERROR, u"UThread::internal_run_proc", u"m_runProc is NULL");
  }
  internal_run_cleanup(token.get(), exitCode);
  t_token = nullptr;
  return exitCode;
}

void UThread::internal_run_cleanup(Token* token, DWORD exitCode) {
  if (!token) {
    U_LOG(U_LOG_ERROR, u"UThread::internal_run_cleanup", u"Thread cleanup handler argunment is NULL");
    return;
  }
  int expected = kRunning;
  if (!token->state.compare_exchange_strong(expected, kFinished)) return;  // left by its owner
  UThread* owner = token->owner;
  owner->m_exitCode = exitCode;
  U_LOG(U_LOG_DEBUG, u"UThread::internal_run_cleanup",
        formatMessage(u"%1, %2, %3", u"Thread cleanup handler - thread is about exit (m_thread, TID)",
                      static_cast<const void*>(token->thread), token->threadId));
  owner->m_finished.set();  // the last touch of the owner
}

bool UThread::isRunning() { return m_started.wait(0) == WAIT_OBJECT_0 && m_finished.wait(0) != WAIT_OBJECT_0; }

bool UThread::terminate(DWORD exitCode) {
  if (!isRunning()) return false;
  if (!m_thread || !m_token) {
    U_LOG(U_LOG_ERROR, u"UThread::terminate", u"m_thread is NULL");
    return false;
  }
  if (calledByOwnThread()) {
    leaveOwnThread(exitCode);
    return true;
  }
  m_token->stop = true;
  if (!vemto_platform::RaiseThreadStop(m_thread)) {
    U_LOG(U_LOG_ERROR, u"UThread::terminate",
          formatMessage(u"%1, %2, %3, %4", u"TerminateThread failed (hThread, PID, last error)",
                        static_cast<const void*>(m_thread), m_threadId, SGetErrorMessage(GetLastError())));
    return false;
  }
  awaitFinished();
  m_exitCode = exitCode;
  CloseThreadHandle();
  m_finished.set();
  return true;
}

void UThread::awaitFinished() {
  vemto_platform::IgnoreStopSignal own;
  const DWORD step = m_finishTimeoutMs == INFINITE ? INFINITE : std::max<DWORD>(m_finishTimeoutMs, kMinOverdueStepMs);
  // The routine has returned when its clean-up set the finished event, or (had it ended
  // without the clean-up) when its thread has ended.
  HANDLE ends[2] = {m_finished.getHandle(), m_thread};
  ULONGLONG overdue = 0;
  while (WaitForMultipleObjects(m_thread ? 2 : 1, ends, FALSE, step) == WAIT_TIMEOUT) {
    overdue += step;
    try {
      U_LOG(U_LOG_ERROR, u"UThread::terminate",
            formatMessage(u"%1, %2, %3", u"Working thread is overdue, still waiting for it to end (Thread ID, ms)",
                          m_threadId, overdue));
    } catch (...) {
    }
  }
}

bool UThread::calledByOwnThread() const { return m_token && m_threadId == GetCurrentThreadId(); }

void UThread::leaveOwnThread(DWORD exitCode) {
  m_token->stop = true;
  int expected = kRunning;
  if (m_token->state.compare_exchange_strong(expected, kLeft)) m_exitCode = exitCode;
  // The thread handle stays open: the routine is still running on it.
  m_finished.set();
}

bool UThread::wait(DWORD milliseconds) { return m_finished.wait(milliseconds) == WAIT_OBJECT_0; }

DWORD UThread::getThreadId() { return m_threadId; }

DWORD UThread::getExitCode() { return m_exitCode; }

void UThread::CloseThreadHandle() {
  if (!m_thread) return;
  // A routine that has returned leaves its thread a moment later; give it that moment. A
  // thread closing its own handle runs on: there is nothing to wait for.
  DWORD state = WAIT_OBJECT_0;
  if (!calledByOwnThread()) {
    vemto_platform::IgnoreStopSignal own;
    state = WaitForSingleObject(m_thread, m_token && m_token->state.load() == kFinished ? m_finishTimeoutMs : 0);
  }
  if (state != WAIT_OBJECT_0) {
    U_LOG(U_LOG_ERROR, u"UThread::CloseThreadHandle",
          formatMessage(u"%1, %2, %3, %4",
                        u"Thread handle(m_thread) is not in the signaled state (Thread ID, hThread, last error)",
                        m_threadId, static_cast<const void*>(m_thread), SGetErrorMessage(GetLastError())));
  }
  if (!CloseHandle(m_thread)) {
    U_LOG(U_LOG_ERROR, u"UThread::CloseThreadHandle",
          formatMessage(u"%1, %2, %3, %4", u"Failed to close thread handle (Thread ID, hThread, last error)",
                        m_threadId, static_cast<const void*>(m_thread), SGetErrorMessage(GetLastError())));
  }
  m_thread = nullptr;
}

void UThread::requestStop() {
  if (m_token) m_token->stop = true;
}

bool UThread::stopRequested() { return (t_token && t_token->stop.load()) || vemto_platform::ThreadStopRaised(); }
