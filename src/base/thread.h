// UThread: runs one routine on one thread, with a start handshake, a finished signal and a
// bounded wait.
//
// Threads are never killed. Stopping is the owner's business (its routine watches the owner's
// flags and events); UThread also raises a stop request the routine can read through
// UThread::stopRequested(). A thread that has not finished when its UThread gives up on it
// (terminate, or the destructor after its wait) is left running on its own: from then on its
// routine's end touches nothing of the UThread, and stopRequested() stays true for it.
#pragma once

#include <atomic>
#include <memory>

#include "base/sync.h"
#include "platform/windows.h"

class UThread {
 public:
  // How long the destructor waits for an unfinished thread before leaving it.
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
  // Gives up on a running thread: asks it to stop and leaves it; the object then counts as
  // finished with this exit code. False when no thread runs.
  virtual bool terminate(DWORD exitCode);
  // True when the routine has finished within the time.
  virtual bool wait(DWORD milliseconds);
  virtual DWORD getThreadId();
  virtual DWORD getExitCode();
  void CloseThreadHandle();

  // Asks the running routine to stop (it reads UThread::stopRequested()).
  void requestStop();
  // For the calling thread: true when its UThread asked it to stop or has left it.
  static bool stopRequested();

  void setFinishTimeout(DWORD milliseconds) { m_finishTimeoutMs = milliseconds; }

 private:
  struct Token;  // one per started thread, shared with it
  static DWORD WINAPI internal_run_proc(LPVOID arg);
  static void internal_run_cleanup(Token* token, DWORD exitCode);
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
