// The block a tunnel's worker thread uses, held by shared ownership between the UTunnel and its
// worker: a worker that outlives UTunnel::Close keeps it (and what the tie lent) alive until it
// ends. Internal to the tunnel's sources.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "base/cstring.h"
#include "base/sync.h"
#include "base/thread.h"
#include "channel/channel.h"
#include "channel/event_handler.h"
#include "platform/windows.h"

class IUTie;

class UTunnelCore {
 public:
  UTunnelCore();
  ~UTunnelCore();
  UTunnelCore(const UTunnelCore&) = delete;
  UTunnelCore& operator=(const UTunnelCore&) = delete;

  // Takes the settings of another block (a tunnel whose worker was left running starts afresh
  // with the same settings).
  void copySettings(const UTunnelCore& other);

  // --- worker ----------------------------------------------------------------------------
  DWORD RunObjectProc();
  IUChannel* OpenChannel(IUChannel* channel, IUChannel* otherSide, USHORT sConnectType);
  IUChannel* OpenChannelTimeout(IUChannel* channel, IUChannel* otherSide, USHORT sConnectType);
  void logAttempt(const CString& host, int attempt, const CString& text);
  // Ends the current pass (flag 0) or cuts every blocking point of the worker (flag 1, from
  // another thread): see UTunnel::_close.
  void closeStacks();
  void cutBlockingPoints();
  // Ends a pass for good: closes both stacks, forgets the channels, sleeps until the next wake-up.
  void endPass();
  // Lines about connects go to standard output too, for whoever watches the service's console,
  // and to the log at level 0.
  static void consoleLine(const CString& text);
  // Waits up to ms on the stop event; true when a stop was requested (the sleep was cut).
  bool sleepUnlessStopped(DWORD ms);
  bool stopRequested() const { return m_bRequestToStop.load(std::memory_order_acquire) != 0; }

  // The parent tie's operations, made only while the tie is attached (a worker left running by
  // Close makes no call to a tie that may be gone).
  CString tieName();
  void tieOnReconnecting(int flag);
  void tieOnConnectAborted();
  void setParentTie(IUTie* tie);
  bool hasParentTie();
  void detachTie();
  IUEventHandler* handler() const { return m_eventHandler.load(std::memory_order_acquire); }

  // --- fields ----------------------------------------------------------------------------
  // What the tie lent; set only while no worker runs. First, so that it goes last: once it is
  // released, nothing of the block is touched any more.
  std::shared_ptr<void> m_keepAlive;
  UEvent m_wakeUp{true, false};  // set: the worker serves a pass
  UEvent m_stop{true, false};    // set by a stop request: every sleep of the worker waits on it
  UThread m_thread;
  std::atomic<IUChannel*> m_tunnelSideChannel{nullptr};
  std::atomic<IUChannel*> m_serverSideChannel{nullptr};
  std::atomic<IUChannel*> m_curTunnelChannel{nullptr};
  std::atomic<IUChannel*> m_curServerSideChannel{nullptr};
  std::atomic<int> m_bRequestToStop{0};
  std::atomic<IUEventHandler*> m_eventHandler{nullptr};
  std::atomic<int> m_bTryToReconnect{0};
  std::atomic<int> m_bReconnecting{0};
  std::atomic<int> m_reconnectTimeout{900000};
  std::atomic<int> m_reconnectDelay{500};
  std::atomic<DWORD> m_serverHeartbeatTimeout{0};
  UReadTimingRecord m_timing;

 private:
  struct Pass;  // the state of one pass and its pump loop (tunnel_pump.cpp)
  DWORD runPass(IUChannel* tunnel, IUChannel* server, int& serverFailures, int& tunnelFailures);
  void pump(Pass& pass, IUChannel* server, IUChannel* tunnel);
  void endOfPass(const Pass& pass, int status);
  void reconnectDecision();
  int writeAll(IUChannel* channel, const BYTE* data, int length, bool overlapped);

  std::mutex m_tieLock;  // held across each call to the parent tie
  IUTie* m_parentTie = nullptr;
};

// The worker thread's routine: the argument is a heap-held std::shared_ptr<UTunnelCore>.
DWORD WINAPI UTunnelWorkerRoutine(LPVOID argument);
