// IUTie: what the loopback listener, the tie pools and the tunnel see of a tie. A tie binds one
// accepted local connection (its server side) to a channel chain towards the gateway (its
// tunnel side) and owns the tunnel that pumps bytes between the two. It outlives one local
// connection: when the local side goes idle the gateway side stays connected, and the tie can be
// handed a new local socket and restarted.
//
// Driving order: setProperties once (then setOwnerText and setEventHandler); for each local
// connection setSocket, then open and, when open gave 0, restart; while it serves,
// OnIdleTimeout, the statistics and the state queries at any time; close (the destructor calls
// it too). The tunnel calls OnReconnecting and OnConnectAborted from its worker thread.
//
// Results: setSocket, setProperties, open and restart give 0 on success and -1 (or an exception
// code) on failure; setSocket and setProperties give -1 while the tie isActive, and setSocket
// also when the handle was not taken (the caller still owns it then).
//
// A tie has no lock of its own: the state queries and the channel hand-overs go through its
// tunnel's access lock; the remembered statistics are touched by one caller at a time (the
// listener under its list lock, a pool before it hands the tie out).
#pragma once

#include "base/auto_ref.h"
#include "base/cstring.h"
#include "base/hash_table.h"
#include "base/object.h"
#include "channel/channel.h"
#include "channel/channel_stats.h"
#include "channel/event_handler.h"
#include "platform/windows.h"

// Sides of getChannel, getChannelError and getChannelErrorText.
enum : int {
  U_TIE_SERVER_SIDE = 0,  // the local connection's channel
  U_TIE_TUNNEL_SIDE = 1,  // the top channel of the active tunnel chain (any value but 0)
};

// Slots in this order; the pool item forwards each one to the tie it owns.
class IUTie : public UObject {
 public:
  ~IUTie() override {}

  // Attaches an accepted local socket handle.
  virtual int setSocket(SOCKET socket) = 0;
  // Configures the tie and builds its chain(s) from the listener's property list.
  virtual int setProperties(const UPropertyList& properties) = 0;
  // A text of the tie's owner (the listener's); the ties keep nothing of it and give 0.
  virtual int setOwnerText(const CString& text) = 0;
  virtual void setName(const CString& name) = 0;
  virtual CString getName() = 0;
  // Side 0: the server-side channel; any other: the top channel of the active tunnel chain.
  // Null when there is none.
  virtual IUChannel* getChannel(int side) = 0;
  // That channel's last error code; -1 when there is no channel.
  virtual int getChannelError(int side) = 0;
  // That channel's last error text; empty when there is no channel.
  virtual CString getChannelErrorText(int side) = 0;
  // Byte totals of the tunnel side: the top channels' reads and writes and those of the bottom
  // channels under them, over the active chain and its companions. Gives 0.
  virtual int getTraffic(ULONGLONG* topRead, ULONGLONG* topWritten, ULONGLONG* bottomRead,
                         ULONGLONG* bottomWritten) = 0;
  // A new record of both sides' channels and their summary.
  virtual UAutoRefPtr<UStatsTie> getStats() = 0;
  // stats receives getStats; delta its summary minus the one remembered by the previous call,
  // and that summary is remembered.
  virtual void getStatsDelta(UStatsTieSummary& delta, UAutoRefPtr<UStatsTie>& stats) = 0;
  // Forgets the remembered summary and traffic and clears every channel's statistics.
  virtual void resetStats() = 0;
  // Starts the tunnel; 0 at once when it already runs.
  virtual int open() = 0;
  // Hands the channels to the running tunnel again and wakes it; 0 when it does not run.
  virtual int restart() = 0;
  // Stops the tunnel; its close result.
  virtual int close() = 0;
  // The tunnel's worker thread runs.
  virtual bool isRunning() = 0;
  // The worker thread runs and serves a local connection (its wake-up event is set).
  virtual bool isActive() = 0;
  // Room for an extension interface; the ties have none and give null.
  virtual void* getExtension() = 0;
  virtual int setEventHandler(IUEventHandler* handler) = 0;
  // Posts the traffic since the previous report to the notification window; gives 1.
  virtual int OnIdleTimeout() = 0;
  // flag 1: reconnecting begins, 0: it ended. Tells the host; gives 1.
  virtual int OnReconnecting(int flag) = 0;
  // Tells the host that the tunnel gave up; gives 1.
  virtual int OnConnectAborted() = 0;
};
