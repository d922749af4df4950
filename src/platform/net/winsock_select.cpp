// select over the platform's fd_set lists: the sockets of the three sets are polled together,
// each once, however many there are and whatever their descriptors' numbers.
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/net/socket_object.h"
#include "platform/net/winsock_startup.h"
#include "platform/winsock.h"

using vemto_platform::SelectItem;
using vemto_platform::SocketObject;

namespace {

struct Entry {
  SOCKET handle;
  std::shared_ptr<SocketObject> socket;
};

// Adds the set's sockets to the entries and marks what they are asked for; false when one is no
// socket.
bool Gather(const fd_set* set, int which, std::vector<Entry>* entries, std::vector<SelectItem>* items) {
  if (!set) return true;
  const UINT count = set->fd_count < FD_SETSIZE ? set->fd_count : FD_SETSIZE;
  for (UINT i = 0; i < count; ++i) {
    const SOCKET s = set->fd_array[i];
    size_t at = 0;
    while (at < entries->size() && (*entries)[at].handle != s) ++at;
    if (at == entries->size()) {
      std::shared_ptr<SocketObject> socket = vemto_platform::SocketTable().Find(s);
      if (!socket) return false;
      items->push_back({socket.get(), false, false, false, false, false, false});
      entries->push_back({s, std::move(socket)});
    }
    SelectItem& item = (*items)[at];
    (which == 0 ? item.read : which == 1 ? item.write : item.except) = true;
  }
  return true;
}

// Keeps in the set the sockets found ready for it.
void Keep(fd_set* set, int which, const std::vector<Entry>& entries, const std::vector<SelectItem>& items) {
  if (!set) return;
  UINT kept = 0;
  const UINT count = set->fd_count < FD_SETSIZE ? set->fd_count : FD_SETSIZE;
  for (UINT i = 0; i < count; ++i) {
    for (size_t at = 0; at < entries.size(); ++at) {
      if (entries[at].handle != set->fd_array[i]) continue;
      const SelectItem& item = items[at];
      if (which == 0 ? item.readReady : which == 1 ? item.writeReady : item.exceptReady)
        set->fd_array[kept++] = set->fd_array[i];
      break;
    }
  }
  set->fd_count = kept;
}

}  // namespace

int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout) {
  (void)nfds;  // kept for compatibility; the sets carry their own counts
  if (!vemto_platform::WinsockStarted()) return SOCKET_ERROR;
  std::vector<Entry> entries;
  std::vector<SelectItem> items;
  if (!Gather(readfds, 0, &entries, &items) || !Gather(writefds, 1, &entries, &items) ||
      !Gather(exceptfds, 2, &entries, &items)) {
    SetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  if (entries.empty() || (timeout && (timeout->tv_sec < 0 || timeout->tv_usec < 0))) {
    SetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  vemto_platform::Deadline deadline = vemto_platform::Deadline::Never();
  if (timeout) {
    // Seconds beyond a century are no limit at all.
    const int64_t seconds = timeout->tv_sec < 3153600000LL ? timeout->tv_sec : 3153600000LL;
    deadline = vemto_platform::Deadline::AtNs(vemto_platform::ClockNowNs() + seconds * 1000000000LL +
                                              static_cast<int64_t>(timeout->tv_usec) * 1000);
  }
  int ready = 0;
  if (int rc = SocketObject::Select(items.data(), items.size(), deadline, &ready)) {
    SetLastError(static_cast<DWORD>(rc));
    return SOCKET_ERROR;
  }
  Keep(readfds, 0, entries, items);
  Keep(writefds, 1, entries, items);
  Keep(exceptfds, 2, entries, items);
  return ready;
}
