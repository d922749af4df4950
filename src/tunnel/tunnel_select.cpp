// select over channels with overlapped sockets: readiness comes from the channels and their
// completion events, not from the sockets.
#include <cstring>

#include "base/message_format.h"
#include "tunnel/tunnel.h"

namespace {

// Emulates select for channels whose sockets use overlapped IO: each entry of the read and write
// sets is a channel pointer cast to SOCKET, and readiness is asked of the channel, not the socket.
// The wait first polls every channel; only if none is ready does it wait on the channels' read and
// write events, plus an optional stop event, then poll again. Unless the wait fails, both sets are
// then overwritten with the ready channels' sockets, so the caller passes channels in and gets
// sockets back.
const WCHAR kName[] = u"UTunnel::selectOverlappedIO()";
const DWORD kMaxEvents = 32;

// A socket already present is not added twice, though the caller still counts the channel as
// ready; once the set holds FD_SETSIZE entries further sockets are not added.
void addOnce(fd_set* set, SOCKET s) {
  for (u_int i = 0; i < set->fd_count; ++i)
    if (set->fd_array[i] == s) return;
  if (set->fd_count < FD_SETSIZE) set->fd_array[set->fd_count++] = s;
}

IUChannel* channelAt(const fd_set* set, u_int i) { return reinterpret_cast<IUChannel*>(set->fd_array[i]); }

// Steps 3 and 4: the ready channels' sockets into the result sets; the count of ready channels.
int collectReady(const fd_set* readSet, const fd_set* writeSet, fd_set* readReady, fd_set* writeReady, bool afterTimeout) {
  int ready = 0;
  for (u_int i = 0; readSet && i < readSet->fd_count; ++i) {
    IUChannel* c = channelAt(readSet, i);
    if (c->isAvailable(0) != 0) {
      addOnce(readReady, c->getReadSocket());
      ++ready;
      if (afterTimeout) U_LOG(2, kName, u"WaitForMultipleObjects() timed out, but pending request is complete");
    }
  }
  for (u_int i = 0; writeSet && i < writeSet->fd_count; ++i) {
    IUChannel* c = channelAt(writeSet, i);
    if (c->isWriteable() != 0) {
      addOnce(writeReady, c->getWriteSocket());
      ++ready;
      if (afterTimeout) U_LOG(2, kName, u"WaitForMultipleObjects() timed out, but pending request is complete");
    }
  }
  return ready;
}

}  // namespace

int UTunnel::selectOverlappedIO(int count, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet,
                                const timeval* timeout, HANDLE stopEvent) {
  (void)count;
  (void)exceptSet;
  // The microseconds are divided by 1024, not 1000.
  const DWORD waitMs = timeout ? static_cast<DWORD>(timeout->tv_sec) * 1000 + (static_cast<DWORD>(timeout->tv_usec) >> 10)
                               : INFINITE;
  fd_set readReady;
  fd_set writeReady;
  FD_ZERO(&readReady);
  FD_ZERO(&writeReady);
  // This poll does not wait, so completions already pending are returned at once. As an example of
  // the wait time computed above, 1 s and 500000 µs gives 1000 + 488 = 1488 ms.
  int ready = collectReady(readSet, writeSet, &readReady, &writeReady, false);
  if (ready == 0) {
    HANDLE events[kMaxEvents + 1];
    DWORD n = 0;
    // At most kMaxEvents handles are gathered; the extra slot holds the stop event at index n.
    for (u_int i = 0; readSet && i < readSet->fd_count && n < kMaxEvents; ++i)
      if (HANDLE e = channelAt(readSet, i)->getReadEvent()) events[n++] = e;
    for (u_int i = 0; writeSet && i < writeSet->fd_count && n < kMaxEvents; ++i)
      if (HANDLE e = channelAt(writeSet, i)->getWriteEvent()) events[n++] = e;
    DWORD result;
    if (stopEvent) {
      events[n] = stopEvent;
      result = WaitForMultipleObjects(n + 1, events, FALSE, waitMs);
      if (result == WAIT_OBJECT_0 + n) result = WAIT_TIMEOUT;  // stopped: the caller looks at its flag
    } else if (n == 0) {
      // Nothing to wait on: the time passes all the same, as select's would.
      Sleep(waitMs);
      result = WAIT_TIMEOUT;
    } else {
      result = WaitForMultipleObjects(n, events, FALSE, waitMs);
    }
    // Results past the n event indices, such as abandoned or failed waits, return -1 before the
    // copies below, so the sets still hold channel pointers.
    if (result != WAIT_TIMEOUT && result >= WAIT_OBJECT_0 + n) {
      if (ULogEnabled(2))
        ULogWrite(2, __FILE__, __LINE__, kName,
                  formatMessage(u"%1, %2, %3", u"WaitForMultipleObjects() failed", result, GetLastError()));
      return -1;
    }
    ready = collectReady(readSet, writeSet, &readReady, &writeReady, result == WAIT_TIMEOUT);
    // An event fired yet no channel reports ready: -1 is returned, and both sets are still
    // overwritten, empty.
    if (result != WAIT_TIMEOUT && ready == 0) {
      if (ULogEnabled(1)) {
        CString text;
        text.Format(u"result should not be 0, since WaitForMultipleObjects() reported events in signalled state %u",
                    static_cast<unsigned>(result));
        ULogWrite(1, __FILE__, __LINE__, kName, text);
      }
      ready = -1;
    }
  }
  if (readSet) std::memcpy(readSet, &readReady, sizeof readReady);
  if (writeSet) std::memcpy(writeSet, &writeReady, sizeof writeReady);
  return ready;
}
