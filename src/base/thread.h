// UThread: runs one routine on one thread, with a start handshake, a finished signal and a
// bounded wait.
//
// Threads are never killed, and no UThread call returns while its routine may still use what
// its owner frees next. Stopping is the owner's business (its routine watches the owner's
// flags and events); UThread also raises a stop request the routine can read through
// UThread::stopRequested(). terminate() forces the stop the way this platform can: the thread's
// blocking calls (waits, sleeps, socket calls) return from then on instead of blocking, so the
// routine gets back to its own checks; terminate returns once the routine has returned, and
// logs while it is overdue. The destructor asks first, waits its finish time-out, then
// terminates. Only a UThread destroyed or terminated by its own routine leaves its thread
// running: the routine's end then touches nothing of the UThread.
#pragma once

#include <atomic>
#include <memory>

#include "base/sync.h"
#include "platform/windows.h"

class UThread {
 public:
  // How long the destructor waits for an unfinished thread before it terminates it, and how
  // often terminate logs while the thread is overdue.
  static const DWORD kDefaultFinishTimeoutMs = 5000;

  UThread();
  // Starts the routine at once; raises UException "failed to run thread" when it cannot.
  UThread(LPTHREAD_START_ROUTINE routine, LPVOID argument);
  virtual ~UThread();
  UThread(const UThread&) = delete;
  UThread& operator=(const UThread&) = delete;

  // Sets the routine and its argument and starts the thread; true once the thread has started.
  bool run(LPTHREAD_START_ROUTINE routine, LPVOID argument);
  // Starts a thread on the stored routine; returns once it runs the routine.
  virtual bool run();
  // True when the thread has started and its routine has not returned.
  virtual bool isRunning();
  // Forces a running thread to end: its blocking calls return from now on; waits until the
  // routine has returned (logging each finish time-out it is overdue). The object then counts
  // as finished with this exit code. False when no thread runs.
  virtual bool terminate(DWORD exitCode);
  // True when the routine has finished within the time.
  virtual bool wait(DWORD milliseconds);
  virtual DWORD getThreadId();
  virtual DWORD getExitCode();
  void CloseThreadHandle();

  // Asks the running routine to stop (it reads UThread::stopRequested()).
  void requestStop();
  // For the calling thread: true when its UThread asked it to stop or terminates it.
  static bool stopRequested();

  void setFinishTimeout(DWORD milliseconds) { m_finishTimeoutMs = milliseconds; }

 private:
  struct Token;  // one per started thread, shared with it
  static DWORD WINAPI internal_run_proc(LPVOID arg);
  static void internal_run_cleanup(Token* token, DWORD exitCode);
  // Waits, whatever the calling thread's own stop, until the routine has returned.
  void awaitFinished();
  // Called from the routine's own thread, which cannot wait for itself: its end will touch
  // nothing of this object.
  bool calledByOwnThread() const;
  void leaveOwnThread(DWORD exitCode);
  static thread_local Token* t_token;  // the calling thread's, when a UThread started it

  LPTHREAD_START_ROUTINE m_runProc = nullptr;
  LPVOID m_arg = nullptr;
  UEvent m_started;
  UEvent m_finished;
  HANDLE m_thread = nullptr;
  std::atomic<DWORD> m_exitCode{0};
  DWORD m_threadId = 0;
  DWORD m_finishTimeoutMs = kDefaultFinishTimeoutMs;
  std::shared_ptr<Token> m_token;
};
