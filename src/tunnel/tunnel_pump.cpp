// The tunnel's worker thread: its passes and the pump loop that moves bytes both ways between the
// local connection and the top of the tunnel chain.
#include <algorithm>

#include "base/auto_memory.h"
#include "base/exception.h"
#include "base/message_format.h"
#include "base/timer_resolution.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_core.h"

namespace {

// The routine name used on every log line of the worker and its pump.
const WCHAR kRun[] = u"UTunnel::RunObjectProc()";

// The read size both ways with blocking sockets, and the start size of the buffer.
const int kBlockingSize = 8192;
// With overlapped sockets, local reads start this small. Adaptive sizing may grow them up to the
// limit on the next line.
const int kOverlappedSendSize = 2048;
const int kOverlappedSendLimit = 1048576;
// With overlapped sockets, tunnel reads use this fixed size. Together with the send size it sets
// the first buffer size, 32768.
const int kOverlappedReceiveSize = 32768;
// Shrinking a send size stops at this floor.
const int kMinSendSize = 1024;
// The send size grows only while reads from the local side come less than this many milliseconds
// apart.
const DWORD kAdjustWindowMs = 200;
// Blocking mode raises a smaller send buffer to this size. Overlapped mode asks for 0 instead.
const int kBlockingSendBuffer = 65536;
// Receive buffers of both sockets are only ever raised, up to this size.
const int kReceiveBuffer = 524288;
// A blocked send on the tunnel socket returns after this time. writeAll then waits and sends the
// rest.
const DWORD kSendTimeoutMs = 5000;
// How long writeAll waits for a write event or for writeability before it tries the rest again.
const DWORD kWriteWaitMs = 1000;

// Milliseconds from `earlier` to `later` on GetTickCount; a wrapped counter counts one less.
DWORD tickDiff(DWORD later, DWORD earlier) { return later >= earlier ? later - earlier : later - earlier - 1; }

// The level is checked before any formatting, so quiet levels cost nothing.
void logValue(int level, LPCWSTR text, long long value) {
  if (ULogEnabled(level)) ULogWrite(level, __FILE__, __LINE__, kRun, formatMessage(text, value));
}

// Adds WSAGetLastError, so it must come right after the socket call that failed.
void logSocketFailure(LPCWSTR text) {
  if (ULogEnabled(2)) ULogWrite(2, __FILE__, __LINE__, kRun, formatMessage(text, WSAGetLastError()));
}

// Reads an int option at SOL_SOCKET level. The result is getsockopt's own: 0 on success.
int getIntOption(SOCKET s, int name, int* value) {
  int length = sizeof *value;
  return getsockopt(s, SOL_SOCKET, name, reinterpret_cast<char*>(value), &length);
}

int setIntOption(SOCKET s, int name, int value) {
  return setsockopt(s, SOL_SOCKET, name, reinterpret_cast<const char*>(&value), sizeof value);
}

// The log texts for one socket, so one helper serves both the tunnel side and the local side.
struct BufferTexts {
  LPCWSTR getFailed;
  LPCWSTR current;
  LPCWSTR setFailed;
  LPCWSTR set;
  LPCWSTR readBackFailed;  // null: no read-back
  LPCWSTR notChanged;
};

// Send buffer: wanted 0 gives the size 0 whatever it is now; otherwise only a smaller one grows.
void tuneSendBuffer(SOCKET s, int wanted, const BufferTexts& t) {
  int size = 0;
  if (getIntOption(s, SO_SNDBUF, &size) != 0) {
    logSocketFailure(t.getFailed);
    return;
  }
  logValue(48, t.current, size);
  // For example, a size of 8192 with a wanted 65536 is set to 65536, while 131072 stays as it is.
  if (wanted != 0 && size >= wanted) return;
  if (setIntOption(s, SO_SNDBUF, wanted) != 0) {
    logSocketFailure(t.setFailed);
    return;
  }
  logValue(48, t.set, wanted);
  // Only the tunnel side reads the size back. It logs the value the stack actually kept when that
  // differs from the one asked for.
  if (!t.readBackFailed) return;
  if (getIntOption(s, SO_SNDBUF, &size) != 0) {
    logSocketFailure(t.readBackFailed);
    return;
  }
  if (size != wanted && ULogEnabled(48)) {
    CString text;
    text.Format(u"%s %u", t.notChanged, static_cast<unsigned>(size));
    ULogWrite(48, __FILE__, __LINE__, kRun, text);
  }
}

void tuneReceiveBuffer(SOCKET s, const BufferTexts& t) {
  int size = 0;
  if (getIntOption(s, SO_RCVBUF, &size) != 0) {
    logSocketFailure(t.getFailed);
    return;
  }
  logValue(48, t.current, size);
  // For example, a current 65536 is raised to 524288. A larger one is kept.
  if (size >= kReceiveBuffer) return;
  if (setIntOption(s, SO_RCVBUF, kReceiveBuffer) != 0) {
    logSocketFailure(t.setFailed);
    return;
  }
  logValue(48, t.set, kReceiveBuffer);
}

// Applies the socket settings for one pass on the write sockets of both sides. Any failure is
// logged and skipped, and tuning goes on.
void tuneSockets(IUChannel* server, IUChannel* tunnel, bool overlapped) {
  const SOCKET serverSocket = server->getWriteSocket();
  const SOCKET tunnelSocket = tunnel->getWriteSocket();
  // Nagle is turned off on both sides, so small writes go out at once instead of being held back.
  const int on = 1;
  if (setsockopt(serverSocket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) != 0)
    logSocketFailure(u"failed to disable Nagle");
  if (setsockopt(tunnelSocket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) != 0)
    logSocketFailure(u"failed to disable Nagle");
  const DWORD sendTimeout = kSendTimeoutMs;
  if (setsockopt(tunnelSocket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&sendTimeout),
                 sizeof sendTimeout) != 0)
    logSocketFailure(u"failed to set send timeout");
  const int wanted = overlapped ? 0 : kBlockingSendBuffer;
  tuneSendBuffer(tunnelSocket, wanted,
                 {u"failed to get send buffer size for outgoing channel", u"outgoing channel current send buffer size",
                  u"failed to set send buffer size for outgoing channel",
                  u"outgoing channel send buffer size has been set to",
                  u"failed to get send buffer size for outgoing channel",
                  u"failed to change outgoing channel send buffer size, current size"});
  tuneSendBuffer(serverSocket, wanted,
                 {u"failed to get send buffer size for local channel", u"local channel current send buffer size",
                  u"failed to set send buffer size for local channel", u"local channel send buffer size was set",
                  nullptr, nullptr});
  tuneReceiveBuffer(tunnelSocket, {u"failed to get receive buffer size for outgoing channel",
                                   u"outgoing channel current receive buffer size",
                                   u"failed to set receive buffer size for outgoing channel",
                                   u"outgoing channel receive buffer size was set", nullptr, nullptr});
  tuneReceiveBuffer(serverSocket, {u"failed to get receive buffer size for local channel",
                                   u"local channel current receive buffer size",
                                   u"failed to set receive buffer size for local channel",
                                   u"local channel receive buffer size has been set to", nullptr, nullptr});
}

// Whether a side can take data now. A side that could not is in the write set of the wait, and
// counts the cycles it stays out of the returned set; one that could asks the side itself.
bool takesData(IUChannel* side, const fd_set& writeSet, int& notWriteable, LPCWSTR severalText, LPCWSTR notText) {
  // The counter grows by one for each cycle the side stays out of the set. Not writeable at first,
  // then missing twice, then back gives a log value of 3 and a reset.
  if (notWriteable) {
    if (!FD_ISSET(side->getWriteSocket(), &writeSet)) {
      ++notWriteable;
      return false;
    }
    if (notWriteable > 1) logValue(2, severalText, notWriteable);
    notWriteable = 0;
    return true;
  }
  // When no earlier cycle found the side full, the side itself is asked directly.
  if (side->isWriteable() == 0) {
    U_LOG(48, kRun, notText);
    notWriteable = 1;
    return false;
  }
  return true;
}

// These are raw counter ticks, used only as differences in m_timing.
LONGLONG performanceCounter() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

}  // namespace

// The state of one pass.
struct UTunnelCore::Pass {
  // A side is marked down when its read ends or fails, or when a write to it fails. Once both are
  // down, the pump loop ends.
  int bServerDown = 0;
  int bTunnelDown = 0;
  bool overlapped = false;
  bool adaptive = false;
  // These sizes hold for blocking mode. pump replaces them when both sides use overlapped sockets.
  int sendSize = kBlockingSize;
  int sendLimit = kBlockingSize;
  int receiveSize = kBlockingSize;
};

// Sleeps until the tie sets the wake-up event, then runs one pass and loops until a stop. The
// failure counts carry across passes, so the open error messages show the running total.
DWORD UTunnelCore::RunObjectProc() {
  DWORD status = 0;
  int serverFailures = 0;
  int tunnelFailures = 0;
  // The read timing starts from zero for each run of the worker.
  m_timing = UReadTimingRecord();
  SetThreadPriorityBoost(GetCurrentThread(), TRUE);
  m_bReconnecting = 0;
  m_curTunnelChannel = nullptr;
  m_curServerSideChannel = nullptr;
  U_LOG(48, kRun, u" waiting to be woke up");
  for (;;) {
    if (stopRequested()) break;
    // If the wait fails, the worker leaves without running a pass.
    if (m_wakeUp.wait(INFINITE) != WAIT_OBJECT_0) break;
    if (stopRequested()) {
      U_LOG(48, kRun, u"Requested to stop. Break the main loop");
      break;
    }
    IUChannel* tunnel = m_tunnelSideChannel;
    IUChannel* server = m_serverSideChannel;
    // Without both channels nothing can run. endPass resets the wake-up event, so the worker
    // sleeps until new channels come.
    if (!tunnel || !server) {
      if (ULogEnabled(1))
        ULogWrite(1, __FILE__, __LINE__, kRun,
                  formatMessage(u"Invalid parameters", static_cast<const void*>(tunnel), static_cast<const void*>(server)));
      endPass();
      continue;
    }
    // The worker returns the status of its last pass.
    status = runPass(tunnel, server, serverFailures, tunnelFailures);
  }
  // After a stop, endOfPass leaves the channels open, so they are closed here.
  if (IUChannel* server = m_curServerSideChannel.load()) server->CloseAll();
  if (IUChannel* tunnel = m_curTunnelChannel.load()) tunnel->CloseAll();
  return status;
}

void UTunnelCore::endPass() {
  closeStacks();
  // Cleared before the event is reset: once it is, the tie may hand over the next channels.
  m_tunnelSideChannel = nullptr;
  m_serverSideChannel = nullptr;
  m_wakeUp.reset();
}

// Opens the local side first, then the tunnel side with the local side as its other side. The
// tunnel retries therefore stop when the local connection closes. Then it pumps data and decides
// what follows.
DWORD UTunnelCore::runPass(IUChannel* tunnel, IUChannel* server, int& serverFailures, int& tunnelFailures) {
  U_LOG(48, kRun, u"in the next pass of the main loop");
  if (ULogEnabled(48)) ULogWrite(48, __FILE__, __LINE__, kRun, formatMessage(u"starts processing, id", tieName()));
  Pass pass;
  int status = 0;
  UException saved;
  try {
    IUChannel* curServer = OpenChannel(server, nullptr, UTunnel::kServerSide);
    m_curServerSideChannel = curServer;
    if (!curServer) {
      ++serverFailures;
      throw UException(-1, u"local side OpenChannel error. Number of attempts %d", serverFailures);
    }
    // The tie is told that a reconnect starts before the tunnel side opens, and that it ends only
    // after it opened. A failed reconnect keeps m_bReconnecting set.
    const bool reconnecting = m_bReconnecting && hasParentTie();
    if (reconnecting) {
      U_LOG(48, kRun, u"Notify Host about Reconnection Starts");
      tieOnReconnecting(1);
    }
    IUChannel* curTunnel = OpenChannel(tunnel, curServer, UTunnel::kTunnelSide);
    m_curTunnelChannel = curTunnel;
    if (!curTunnel) {
      ++tunnelFailures;
      throw UException(-1, u"far side OpenChannel() error. Number of attempts %d", tunnelFailures);
    }
    // The tunnel channel sees the read timing during the pass. It is unhooked again before
    // endOfPass.
    curTunnel->setSharedCounters(&m_timing);
    if (m_bReconnecting && hasParentTie()) {
      U_LOG(48, kRun, u"Notify Host about Reconnection Ends");
      tieOnReconnecting(0);
      m_bReconnecting = 0;
    }
    pump(pass, curServer, curTunnel);
  } catch (const vemto_platform::ThreadExitUnwind&) {
    // The unwinding of a thread exit must pass through untouched.
    throw;
  } catch (const UBreakException&) {
  } catch (const UException& e) {
    saved = e;
    // A failed open or a pump error gives a nonzero status, and endOfPass then ends the pass for
    // good.
    status = e.getErrorCode();
    ULogCaught(__FILE__, __LINE__, kRun, u"UTunnel::RunObjectProc() - EXCEPTION");
  } catch (const std::exception& e) {
    status = -1;
    ULogCaughtStandard(__FILE__, __LINE__, u"UTunnel::RunObjectProc() - EXCEPTION", e.what());
  } catch (...) {
    status = -1;
    ULogCaught(__FILE__, __LINE__, kRun, u"UTunnel::RunObjectProc() - EXCEPTION");
  }
  if (ULogEnabled(48)) {
    CString text;
    text.Format(u"Finished data pumping, m_bRequestToStop=%d, bServerDown=%d, bTunnelDown=%d", m_bRequestToStop.load(),
                pass.bServerDown, pass.bTunnelDown);
    ULogWrite(48, __FILE__, __LINE__, kRun, text);
  }
  if (IUChannel* curTunnel = m_curTunnelChannel.load()) curTunnel->setSharedCounters(nullptr);
  endOfPass(pass, status);
  return static_cast<DWORD>(status);
}

// Example: status 0 with reconnect enabled, the tunnel down but the local side up, goes to
// reconnectDecision. That keeps the channels and the wake-up event set, so the next loop runs a
// new pass at once.
void UTunnelCore::endOfPass(const Pass& pass, int status) {
  if (stopRequested()) return;  // the worker leaves; Close closes what is left
  if (status != 0) {
    U_LOG(48, kRun, u"loop terminated by exception");
    endPass();
  } else if (!m_bTryToReconnect) {
    U_LOG(48, kRun, u"processing complete");
    endPass();
  } else if (pass.bServerDown) {
    U_LOG(48, kRun, u"server channel is DOWN - we are done");
    endPass();
  } else {
    reconnectDecision();
  }
  U_LOG(48, kRun, u"next loop");
}

// Closes only the tunnel side, then asks the handler. Answer 5 ends the pass. Answer 4 waits 5 s
// in 100 ms steps and asks again. Any other answer marks the next pass as a reconnect.
void UTunnelCore::reconnectDecision() {
  if (IUChannel* curTunnel = m_curTunnelChannel.load()) curTunnel->Close();
  if (stopRequested()) return;
  m_bReconnecting = 0;
  for (;;) {
    const int answer = uEventHandlerNeedReconnect(handler());
    if (answer == 5) {
      U_LOG(48, kRun, u"reconnection aborted");
      endPass();
      return;
    }
    if (answer != 4) break;
    for (int i = 0; i < 50; ++i)
      if (sleepUnlessStopped(100)) return;
  }
  if (sleepUnlessStopped(100)) return;
  m_bReconnecting = 1;
  consoleLine(u"Tunnel Channel Disconnected");
}

// Returns the byte count, a negative Write result as it is, or -1 on a stop. For example, 8192
// bytes with a first Write of 5000 sends the other 3192 from offset 5000.
int UTunnelCore::writeAll(IUChannel* channel, const BYTE* data, int length, bool overlapped) {
  int done = 0;
  while (done < length) {
    const int written = channel->Write(data, done, length - done);
    if (written < 0) return written;
    // min keeps done from passing length even if Write reports more than it was given.
    done += std::min(written, length - done);
    if (done >= length) break;
    // A short count (a send time-out, a full overlapped queue): the rest goes once the channel
    // takes more, so no byte of this read is dropped.
    if (stopRequested()) return -1;
    if (channel->isWriteable() != 0) {
      if (written == 0) sleepUnlessStopped(1);  // writeable yet took nothing: do not spin
      continue;
    }
    // Waits up to 1 s for the channel to take more. It then retries, whether or not the wait saw
    // writeability.
    if (overlapped) {
      if (HANDLE event = channel->getWriteEvent()) WaitForSingleObject(event, kWriteWaitMs);
    } else {
      fd_set writeable;
      FD_ZERO(&writeable);
      FD_SET(channel->getWriteSocket(), &writeable);
      const timeval wait = {static_cast<long>(kWriteWaitMs / 1000), 0};
      select(0, nullptr, &writeable, nullptr, &wait);
    }
  }
  return done;
}

void UTunnelCore::pump(Pass& p, IUChannel* server, IUChannel* tunnel) {
  // Socket mode.
  const HANDLE serverEvent = server->getReadEvent();
  const HANDLE tunnelEvent = tunnel->getReadEvent();
  // Overlapped mode needs read events on both sides. A mixed pair runs as blocking, with a
  // warning.
  p.overlapped = serverEvent && tunnelEvent;
  if (p.overlapped) {
    U_LOG(48, kRun, u"use Overlapped IO sockets");
    p.adaptive = true;
    p.sendSize = kOverlappedSendSize;
    p.sendLimit = kOverlappedSendLimit;
    p.receiveSize = kOverlappedReceiveSize;
  } else {
    U_LOG(48, kRun, u"use blocking sockets");
    if ((serverEvent != nullptr) != (tunnelEvent != nullptr) && ULogEnabled(2))
      ULogWrite(2, __FILE__, __LINE__, kRun,
                formatMessage(u"one channel uses overlapped IO (server, tunnel) ", static_cast<const void*>(serverEvent),
                              static_cast<const void*>(tunnelEvent)));
  }
  tuneSockets(server, tunnel, p.overlapped);

  U_LOG(48, kRun, u"let's pump data");
  // Data already waiting when the pump starts is served in the first cycle without a select.
  int tunnelAvailable = tunnel->isAvailable(0);
  int serverAvailable = server->isAvailable(0);
  int serverNotWriteable = 0;
  int tunnelNotWriteable = 0;
  UPropertyList properties;
  tunnel->getProperties(&properties);
  // The transport decides below whether the heartbeat check applies.
  const CString transport = properties.getProperty(u"TunnelTransportProto", u"");
  DWORD lastTunnelData = GetTickCount();
  DWORD lastAdjust = lastTunnelData;
  ULONGLONG previousPending = 0;
  AutoMemory buffer;
  // The first buffer is 32768 bytes in overlapped mode and 8192 in blocking mode. It grows later
  // only for larger local reads.
  LONG bufferSize = std::max(p.sendSize, p.receiveSize);
  BYTE* data = static_cast<BYTE*>(buffer.malloc(bufferSize));
  if (!data) throw UException(-1, u"%s", u"proxy buffer allocation failed");
  if (ULogEnabled(48))
    ULogWrite(48, __FILE__, __LINE__, kRun,
              formatMessage(u"proxy buffer size (send, receive, maxSend)", p.sendSize, p.receiveSize, bufferSize));
  // Only the UDP transport watches for a heartbeat. 0 turns the check off.
  const DWORD heartbeat = transport == CString(u"UDP") ? m_serverHeartbeatTimeout.load() : 0;
  // The 1 ms timer resolution is held for the whole pump loop.
  URTCTimerResolutionSetterWin resolution(1);
  // The wait in microseconds that OnPushEvent asks for, used for one cycle only.
  LONGLONG nextWaitUs = 0;

  // Set entries: channel pointers with overlapped sockets, socket handles otherwise.
  auto readEntry = [&](IUChannel* c) { return p.overlapped ? reinterpret_cast<SOCKET>(c) : c->getReadSocket(); };
  auto writeEntry = [&](IUChannel* c) { return p.overlapped ? reinterpret_cast<SOCKET>(c) : c->getWriteSocket(); };

  while (!stopRequested()) {
    // The default wait is 3 s. A next wait of 1500000 µs becomes 1 s and 500000 µs.
    timeval wait = {3, 0};
    if (nextWaitUs != 0) {
      wait.tv_sec = static_cast<long>(nextWaitUs / 1000000);
      wait.tv_usec = static_cast<long>(nextWaitUs % 1000000);
    }
    nextWaitUs = 0;
    fd_set readSet;
    fd_set writeSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    // Pending local data makes the wait zero, so the cycle runs at once. If the tunnel was found
    // full, the wait is on its writeability instead. With no data, the wait is on a read, unless
    // the side is down.
    if (serverAvailable) {
      if (tunnelNotWriteable)
        FD_SET(writeEntry(tunnel), &writeSet);
      else
        wait = {0, 0};
    } else if (!p.bServerDown) {
      FD_SET(readEntry(server), &readSet);
    }
    if (tunnelAvailable) {
      if (serverNotWriteable)
        FD_SET(writeEntry(server), &writeSet);
      else
        wait = {0, 0};
    } else if (!p.bTunnelDown) {
      FD_SET(readEntry(tunnel), &readSet);
    }
    const bool waits = wait.tv_sec != 0 || wait.tv_usec != 0;
    const bool readUsed = readSet.fd_count != 0;
    if (waits) U_LOG(112, kRun, u"before select");
    int result = 1;
    // With nothing to wait on, select is skipped and result stays 1.
    if (readSet.fd_count != 0 || writeSet.fd_count != 0) {
      if (p.overlapped) {
        // The overlapped wait also ends when m_stop is signalled, so a stop does not wait out the
        // time-out.
        result = UTunnel::selectOverlappedIO(0, &readSet, &writeSet, nullptr, &wait, m_stop.getHandle());
      } else {
        SOCKET highest = 0;
        for (u_int i = 0; i < readSet.fd_count; ++i) highest = std::max(highest, readSet.fd_array[i]);
        for (u_int i = 0; i < writeSet.fd_count; ++i) highest = std::max(highest, writeSet.fd_array[i]);
        result = select(static_cast<int>(highest + 1), &readSet, &writeSet, nullptr, &wait);
      }
    }
    if (ULogEnabled(80))
      ULogWrite(80, __FILE__, __LINE__, kRun,
                formatMessage(u"after select (result, read_count, write_count)", result, readSet.fd_count,
                              writeSet.fd_count));
    if (result < 0) throw UException(-1, u"select() error, result %d", result);
    // A stop ends the wait early: no idle or heartbeat verdict on a wait cut short.
    if (stopRequested()) break;
    // For example, with a heartbeat of 30000 and no tunnel data for 31000 ms, the tunnel is marked
    // down. A reconnecting tunnel then gets a reconnect decision.
    if (heartbeat != 0) {
      const DWORD passed = tickDiff(GetTickCount(), lastTunnelData);
      if (passed > heartbeat) {
        if (ULogEnabled(1))
          ULogWrite(1, __FILE__, __LINE__, kRun,
                    formatMessage(u"Heartbeat from server was not received. (timeout in msec, time passed in msec)",
                                  heartbeat, passed));
        p.bTunnelDown = 1;
        break;
      }
    }
    // Only a wait of at least 1 s that timed out asks whether the Internet connection is up. An
    // answer of 0 ends the pass by exception.
    if (wait.tv_sec >= 1 && result == 0) {
      const int up = uEventHandlerIsUpInternetConnection(handler());
      U_LOG(112, kRun, u"UTunnel::RunObjectProc() - select timeout\n");
      if (up == 0) {
        logValue(1, u"IsUpInternetConnection() result", up);
        throw UException(-1, u"%s", u"Internet connection lost");
      }
      // A tunnel already marked down leaves at the first full time-out, so a reconnecting tunnel
      // does not keep pumping only the local side.
      if (p.bTunnelDown) break;
    }
    if (waits) {
      logValue(80, u"select returned", result);
      if (stopRequested()) break;
    }
    if (readUsed) {
      if (FD_ISSET(tunnel->getReadSocket(), &readSet)) tunnelAvailable = 1;
      if (FD_ISSET(server->getReadSocket(), &readSet)) serverAvailable = 1;
      if (ULogEnabled(80))
        ULogWrite(80, __FILE__, __LINE__, kRun,
                  formatMessage(u"after select bServerChannelDataAvailable, bTunnelChannelDataAvailable",
                                serverAvailable, tunnelAvailable));
    }

    // Tunnel to local.
    if (tunnelAvailable) {
      if (takesData(server, writeSet, serverNotWriteable, u"server was not writeable several times in a row\n",
                    u"server is not writeable")) {
        U_LOG(80, kRun, u"let's read data from tunnel");
        // Reads up to the receive size. A result of 0 sends nothing, and availability is checked
        // again at the end of the cycle.
        const int n = tunnel->Read(data, p.receiveSize);
        logValue(80, u"bytes read <<", n);
        if (n > 0) {
          lastTunnelData = GetTickCount();
          const int written = writeAll(server, data, n, p.overlapped);
          if (written < 0) {
            if (ULogEnabled(1))
              ULogWrite(1, __FILE__, __LINE__, kRun,
                        formatMessage(u"<< ERROR!!! ServerChannel->Write return error", written, server->getLastError()));
            p.bServerDown = 1;
            break;
          }
          logValue(80, u"<< bytes sent", written);
        } else if (n < 0) {
          p.bTunnelDown = 1;
          logValue(80, u"<< TunnelChannel->Read return", n);
          // On peer shutdown (-2), a tunnel without reconnect half-closes the local side and goes
          // on sending from local to tunnel. Any other read error ends the loop unless the tunnel
          // reconnects.
          if (n == -2) {
            U_LOG(48, kRun, u"<< Remote peer shutdown");
            if (!m_bTryToReconnect) server->shutdown(SD_SEND);
          } else {
            U_LOG(48, kRun, u"<< TunnelChannel->Read error\n");
            if (!m_bTryToReconnect) break;
          }
        }
      }
    }
    if (stopRequested()) break;

    // Local to tunnel.
    if (serverAvailable) {
      if (!takesData(tunnel, writeSet, tunnelNotWriteable, u"tunnel was not writeable several times in a row",
                     u"tunnel is not writeable")) {
        // Adaptive mode shrinks the next local read by a sixteenth while the tunnel is full. For
        // example, 2048 becomes 1920, and it never goes below 1024.
        if (p.adaptive) p.sendSize = std::max(kMinSendSize, p.sendSize - p.sendSize / 16);
        if (ULogEnabled(80))
          ULogWrite(80, __FILE__, __LINE__, kRun,
                    formatMessage(u"send proxy buffer, pending data", p.sendSize, tunnel->getUnsentBytes()));
      } else {
        U_LOG(112, kRun, u"let's read data from client");
        // The buffer is reallocated to twice the send size, up to the limit. For example, a send
        // size of 40000 against 32768 gives 80000.
        if (p.sendSize > bufferSize) {
          const LONG grown = std::min(2 * p.sendSize, p.sendLimit);
          if (bufferSize < grown) {
            data = static_cast<BYTE*>(buffer.malloc(grown));
            if (!data) throw UException(-1, u"%s", u"proxy buffer allocation failed");
            bufferSize = grown;
            if (ULogEnabled(80))
              ULogWrite(80, __FILE__, __LINE__, kRun, formatMessage(u"proxy buffer grown (send, size)", p.sendSize, bufferSize));
          }
        }
        const LONGLONG start = performanceCounter();
        // waitInterval is the time from the previous read start to this one. readStart and readEnd
        // bracket this read for the tunnel channel, which shares these counters.
        m_timing.waitInterval = static_cast<ULONGLONG>(start) - m_timing.readStart;
        m_timing.readStart = static_cast<ULONGLONG>(start);
        const int n = server->Read(data, p.sendSize);
        m_timing.readEnd = static_cast<ULONGLONG>(performanceCounter());
        if (p.adaptive) {
          const LONGLONG pending = tunnel->getUnsentBytes();
          if (ULogEnabled(80))
            ULogWrite(80, __FILE__, __LINE__, kRun,
                      formatMessage(u">> bytes read, buffer, pending data", n, p.sendSize, pending));
          const DWORD now = GetTickCount();
          // The send size grows by half, for example from 2048 to 3072 with a cap of 1048576. This
          // happens only when the previous local read was under 200 ms ago and unsent tunnel data
          // is not growing or is below one send size.
          if (now - lastAdjust < kAdjustWindowMs && (static_cast<ULONGLONG>(pending) <= previousPending ||
                                                     static_cast<ULONGLONG>(pending) < static_cast<ULONGLONG>(p.sendSize)))
            p.sendSize = std::min(p.sendSize + p.sendSize / 2, p.sendLimit);
          previousPending = static_cast<ULONGLONG>(pending);
          lastAdjust = now;
        }
        if (n > 0) {
          const int written = writeAll(tunnel, data, n, p.overlapped);
          if (written < 0) {
            if (ULogEnabled(1))
              ULogWrite(1, __FILE__, __LINE__, kRun,
                        formatMessage(u">> ERROR!!! TunnelChannel->Write() return error", written, tunnel->getLastError()));
            p.bTunnelDown = 1;
            break;
          }
          logValue(80, u"bytes sent >>", written);
        } else {
          // Here 0 also counts as the local side down. Only -2 keeps the loop going, half-closing
          // the tunnel so that tunnel-to-local data still flows.
          p.bServerDown = 1;
          logValue(80, u">> ServerChannel->Read() returned", n);
          if (n == -2) {
            U_LOG(48, kRun, u">> Local peer shutdown");
            tunnel->shutdown(SD_SEND);
          } else {
            logValue(48, u">> ServerChannel->Read() return error", n);
            break;
          }
        }
      }
    }

    // End of the cycle.
    if (p.bServerDown && p.bTunnelDown) {
      U_LOG(48, kRun, u"Tunnels closed. Break the main loop");
      break;
    }
    // A side marked down is no longer polled, so it never again enters the read set.
    tunnelAvailable = p.bTunnelDown ? 0 : tunnel->isAvailable(0);
    serverAvailable = p.bServerDown ? 0 : server->isAvailable(0);
    if (ULogEnabled(80)) {
      ULogWrite(80, __FILE__, __LINE__, kRun,
                formatMessage(u"update data availability (bServerChannelDataAvailable, bTunnelChannelDataAvailable)",
                              serverAvailable, tunnelAvailable));
      ULogWrite(80, __FILE__, __LINE__, kRun, formatMessage(u"tunnel pending data", tunnel->getUnsentBytes()));
    }
    if (!serverAvailable) {
      // When the local side has nothing, the tunnel channel gets a push event and returns the next
      // wait in microseconds. A negative value marks the tunnel down.
      nextWaitUs = tunnel->OnPushEvent();
      if (nextWaitUs < 0) {
        if (ULogEnabled(1))
          ULogWrite(1, __FILE__, __LINE__, kRun,
                    formatMessage(u">> ERROR!!! m_curTunnelChannel->OnPushEvent() return error", nextWaitUs,
                                  tunnel->getLastError()));
        p.bTunnelDown = 1;
        break;
      }
    }
  }
}
