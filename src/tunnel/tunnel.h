// UTunnel: pumps the bytes of one local connection (the server side) to and from the top of a
// channel chain towards the gateway (the tunnel side), on a worker thread of its own, and
// reopens the tunnel side when it breaks.
//
// The owning tie hands the tunnel both channels and wakes it; the worker runs one pass (open
// both sides, tune their sockets, pump until a side is finished), then either reconnects the
// tunnel side and pumps again or closes both sides and sleeps until the next wake-up.
//
// Ownership: a tunnel is embedded in its tie. Everything the worker thread uses (flags, events,
// the thread object, the channel pointers, the settings) lives in one block the worker holds by
// shared ownership, together with whatever the tie lends through setWorkerKeepAlive (the
// chains the channels live in). Close stops the worker: it cuts every point where the worker
// blocks (the stop event ends its sleeps and overlapped waits, the sockets under both stacks are
// shut down, which ends a connect, a select, a peek or a read, and the wake-up event ends its
// idle wait), waits up to 25000 ms, and closes both stacks once the worker has ended. A worker still running after that is never killed: Close logs it and returns, the
// worker keeps its block (and what the tie lent) alive, makes no further call to the tie, and
// ends on its own once its blocking call returns.
//
// Locks: the access lock serialises the control operations (Open, Close, the setters, the
// tie's running and active tests). Every wait for it is bounded by 20000 ms; an operation that
// cannot have it refuses with -1 (logged). The worker never takes it.
#pragma once

#include <atomic>
#include <memory>

#include "base/cstring.h"
#include "base/object.h"
#include "base/sync.h"
#include "channel/channel.h"
#include "channel/event_handler.h"
#include "platform/windows.h"
#include "platform/winsock.h"

class IUTie;
class UTunnelCore;

// The handler interface a tunnel offers for channel events: the five arguments go unchanged
// to the host's event handler.
class IChannelEventHandler : public UObject {
 public:
  ~IChannelEventHandler() override {}
  virtual int OnChannelEvent(UEventType type, DWORD number, void* pContext1, void* pContext2, LPCWSTR szDescr) = 0;
};

class UTunnel : public IChannelEventHandler {
 public:
  // Connect types of the two sides, as OpenChannel and the host's connect-failed event see them.
  static constexpr USHORT kServerSide = 3;
  static constexpr USHORT kTunnelSide = 5;
  // Bounds of the control operations.
  static constexpr DWORD kAccessTimeoutMs = 20000;
  static constexpr DWORD kWorkerExitTimeoutMs = 25000;
  // Defaults of the reconnect loop.
  static constexpr int kDefaultReconnectDelayMs = 500;
  static constexpr int kDefaultReconnectTimeoutMs = 900000;

  UTunnel();
  ~UTunnel() override;
  UTunnel(const UTunnel&) = delete;
  UTunnel& operator=(const UTunnel&) = delete;

  // Passed to the tunnel's event handler; 0 without one.
  int OnChannelEvent(UEventType type, DWORD number, void* pContext1, void* pContext2, LPCWSTR szDescr) override;

  // --- access lock -------------------------------------------------------------------------
  // 0: the lock is held (release it with releaseAccess); -1: not had within 20000 ms (logged
  // "WaitForSingleObject() - timed out").
  int getAccess();
  void releaseAccess();

  // --- what the tie hands over (each takes the access lock) ------------------------------
  // 0 stored; -1 refused: the tunnel is active ("attempt to set ... while tunnel is open"), or
  // the access lock was not had in time (logged).
  int setServerSideChannel(IUChannel* channel);
  int setTunnelSideChannel(IUChannel* channel);
  // Refused while the worker thread runs.
  int setParentTie(IUTie* tie);
  // Held by the worker's shared block: what the channels live in, kept alive for a worker that
  // outlives Close. May be empty.
  void setWorkerKeepAlive(std::shared_ptr<void> keepAlive);

  // --- worker control ----------------------------------------------------------------------
  // Starts the worker thread (idle until woken); 0, or -1 ("is already open", "Create thread
  // failed (last error)", access lock not had).
  int Open();
  // Stops the worker; 0, or -1 when the access lock was not had.
  int Close();
  // flag 1: stop the worker (Close's body, under the access lock); flag 0: end the current pass
  // (the worker itself, at the end of a pass).
  int _close(int flag);
  // Sets the wake-up event: the worker serves the channels it was given. The caller holds the
  // access lock and has tested isActive.
  int wakeUp();

  // Unlocked tests; the tie takes the access lock around them.
  bool isRunning();
  // The worker runs and the wake-up event is set.
  bool isActive();
  DWORD getThreadId();

  // --- settings (the tie's) ----------------------------------------------------------------
  void setEventHandler(IUEventHandler* handler);
  IUEventHandler* getEventHandler();
  void setTryToReconnect(int enable);
  int getTryToReconnect();
  // A negative value stores the default; 0 is kept.
  void setReconnectDelay(int milliseconds);
  void setReconnectTimeout(int milliseconds);
  int getReconnectDelay();
  int getReconnectTimeout();
  // 0: no heartbeat check; applies to passes whose tunnel transport is "UDP".
  void setServerHeartbeatTimeout(DWORD milliseconds);
  DWORD getServerHeartbeatTimeout();

  // --- the worker's operations -------------------------------------------------------------
  // The worker thread's routine; the exception status of the last pass.
  DWORD RunObjectProc();
  // Opens one side: a fixed number of attempts, then the host decides; with reconnecting on,
  // the tunnel side goes through the reconnect loop. The channel that opened (the one given or
  // one of its companions), or null.
  IUChannel* OpenChannel(IUChannel* channel, IUChannel* otherSide, USHORT sConnectType);
  // The reconnect loop: attempts with a growing delay until the reconnect timeout.
  IUChannel* OpenChannelTimeout(IUChannel* channel, IUChannel* otherSide, USHORT sConnectType);
  // One attempt line, to standard output and to the log at level 0.
  void logAttempt(const CString& host, int attempt, const CString& text);

  // select over channels whose sockets use overlapped I/O: the sets hold channel pointers on
  // entry (fd_set layout) and the ready channels' sockets on return. The count of ready
  // channels, 0 when the time ran out, -1 when the wait failed or reported an event without a
  // ready channel. The wait is seconds x 1000 + microseconds / 1024 ms. A stop event, when
  // given, ends the wait too, as a time-out.
  static int selectOverlappedIO(int count, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet,
                                const timeval* timeout, HANDLE stopEvent = nullptr);

 private:
  // The worker's block; read and replaced atomically (replaced only under the access lock, when a
  // worker is left running).
  std::shared_ptr<UTunnelCore> core() const;

  UMutex m_accessLock;
  std::shared_ptr<UTunnelCore> m_core;
};
