// IP Helper's change notifications over the kernel's rtnetlink groups. Each registration owns
// one subscribed socket and one thread of the layer that waits on it; the thread's stop signal
// ends it, so a cancel never has to interrupt anything by force.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/blocking.h"
#include "platform/errors.h"
#include "platform/handle_table.h"
#include "platform/iphlpapi.h"
#include "platform/net/netlink_linux.h"
#include "platform/sync.h"

namespace {

using vemto_platform::BlockingCall;
using vemto_platform::Deadline;
using vemto_platform::NetlinkChange;
using vemto_platform::ScopedFd;
using vemto_platform::StopSignal;

// A socket that keeps failing is read again after a pause that doubles up to a limit, so a
// fault the kernel keeps reporting costs no processor time.
const DWORD kFirstRetryMs = 100;
const DWORD kLastRetryMs = 5000;

// Blocks the calling thread for ms on the layer's clock, or until its stop signal.
void Pause(DWORD ms) {
  BlockingCall call(Deadline::AfterMs(ms));
  while (!call.TimedOut() && !call.Stopped())
    if (call.Poll(nullptr, 0) < 0) break;
}

// Blocks until the socket is readable (true) or the thread's stop signal is raised (false).
bool WaitReadable(int fd, DWORD* retryMs) {
  for (;;) {
    BlockingCall call(Deadline::Never());
    if (call.Stopped()) return false;
    struct pollfd p = {fd, POLLIN, 0};
    int rc = call.Poll(&p, 1);
    if (call.Stopped()) return false;
    if (rc > 0) return true;
    if (rc < 0) {
      Pause(*retryMs);
      *retryMs = std::min(*retryMs * 2, kLastRetryMs);
    }
  }
}

// Reads what the socket holds: the changes, and whether any were lost. A failing socket is read
// again after a growing pause.
void Receive(int fd, std::vector<NetlinkChange>* changes, bool* overrun, DWORD* retryMs) {
  DWORD rc = vemto_platform::NetlinkReceiveChanges(fd, changes, overrun);
  if (rc == NO_ERROR) {
    *retryMs = kFirstRetryMs;
    return;
  }
  Pause(*retryMs);
  *retryMs = std::min(*retryMs * 2, kLastRetryMs);
}

// ---- IP interface notifications

struct InterfaceRegistration {
  PIPINTERFACE_CHANGE_CALLBACK callback = nullptr;
  PVOID context = nullptr;
  ADDRESS_FAMILY family = AF_UNSPEC;
  bool initial = false;
  ScopedFd socket;
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  std::map<DWORD, DWORD> linkTypes;  // the links known to exist, with their IF_TYPE
  std::thread thread;
};

vemto_platform::HandleTable<InterfaceRegistration>& InterfaceRegistrations() {
  static auto* table = new vemto_platform::HandleTable<InterfaceRegistration>;
  return *table;
}

void Deliver(InterfaceRegistration& r, ADDRESS_FAMILY family, DWORD index, MIB_NOTIFICATION_TYPE type) {
  if (r.stop->Raised()) return;
  MIB_IPINTERFACE_ROW row;
  memset(&row, 0, sizeof row);
  row.Family = family;
  row.InterfaceIndex = index;
  row.InterfaceLuid.Info.NetLuidIndex = index & 0xFFFFFF;
  auto known = r.linkTypes.find(index);
  if (known != r.linkTypes.end()) row.InterfaceLuid.Info.IfType = known->second & 0xFFFF;
  r.callback(r.context, &row, type);
}

// A link belongs to an IP interface of each family the registration watches.
void DeliverLink(InterfaceRegistration& r, DWORD index, MIB_NOTIFICATION_TYPE type) {
  if (r.family == AF_UNSPEC) {
    Deliver(r, AF_INET, index, type);
    Deliver(r, AF_INET6, index, type);
  } else {
    Deliver(r, r.family, index, type);
  }
}

void WatchInterfaces(std::shared_ptr<InterfaceRegistration> r) {
  vemto_platform::SetThreadStopSignal(r->stop);
  if (r->initial && !r->stop->Raised()) r->callback(r->context, nullptr, MibInitialNotification);
  DWORD retryMs = kFirstRetryMs;
  while (WaitReadable(r->socket.get(), &retryMs)) {
    std::vector<NetlinkChange> changes;
    bool overrun = false;
    Receive(r->socket.get(), &changes, &overrun, &retryMs);
    for (const NetlinkChange& c : changes) {
      switch (c.kind) {
        case NetlinkChange::kLinkNew: {
          bool known = r->linkTypes.count(c.index) != 0;
          r->linkTypes[c.index] = c.ifType;
          DeliverLink(*r, c.index, known ? MibParameterNotification : MibAddInstance);
          break;
        }
        case NetlinkChange::kLinkGone:
          DeliverLink(*r, c.index, MibDeleteInstance);
          r->linkTypes.erase(c.index);
          break;
        case NetlinkChange::kAddressNew:
        case NetlinkChange::kAddressGone:
          if (r->family == AF_UNSPEC || r->family == c.family)
            Deliver(*r, static_cast<ADDRESS_FAMILY>(c.family), c.index, MibParameterNotification);
          break;
      }
    }
    if (overrun) Deliver(*r, r->family, 0, MibParameterNotification);
  }
  vemto_platform::SetThreadStopSignal(nullptr);
}

// ---- IPv4 address-table notifications

struct AddrChangeRegistration {
  LPOVERLAPPED overlapped = nullptr;
  ScopedFd socket;
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
};

struct PendingAddrChanges {
  std::mutex lock;  // the owner of an entry completes its record; who takes it out owns it
  std::map<LPOVERLAPPED, std::shared_ptr<AddrChangeRegistration>> byRecord;
};
PendingAddrChanges& Pending() {
  static auto* pending = new PendingAddrChanges;
  return *pending;
}

// Completes the record with the status when the registration still holds it.
void Complete(const std::shared_ptr<AddrChangeRegistration>& r, DWORD status) {
  PendingAddrChanges& p = Pending();
  std::lock_guard<std::mutex> guard(p.lock);
  auto it = p.byRecord.find(r->overlapped);
  if (it == p.byRecord.end() || it->second != r) return;
  p.byRecord.erase(it);
  r->overlapped->Internal = status;
  r->overlapped->InternalHigh = 0;
  if (r->overlapped->hEvent) SetEvent(r->overlapped->hEvent);
}

// Blocks until an IPv4 address change shows on the socket: true, or false when stopped.
bool WaitAddrChange(int fd) {
  DWORD retryMs = kFirstRetryMs;
  while (WaitReadable(fd, &retryMs)) {
    std::vector<NetlinkChange> changes;
    bool overrun = false;
    Receive(fd, &changes, &overrun, &retryMs);
    if (overrun) return true;
    for (const NetlinkChange& c : changes)
      if ((c.kind == NetlinkChange::kAddressNew || c.kind == NetlinkChange::kAddressGone) && c.family == AF_INET)
        return true;
  }
  return false;
}

void WatchAddrChange(std::shared_ptr<AddrChangeRegistration> r) {
  vemto_platform::SetThreadStopSignal(r->stop);
  if (WaitAddrChange(r->socket.get())) Complete(r, 0);
  vemto_platform::SetThreadStopSignal(nullptr);
}

}  // namespace

DWORD NotifyIpInterfaceChange(ADDRESS_FAMILY Family, PIPINTERFACE_CHANGE_CALLBACK Callback, PVOID CallerContext,
                              BOOLEAN InitialNotification, HANDLE* NotificationHandle) {
  if ((Family != AF_UNSPEC && Family != AF_INET && Family != AF_INET6) || !Callback || !NotificationHandle)
    return ERROR_INVALID_PARAMETER;
  auto r = std::make_shared<InterfaceRegistration>();
  if (!r->stop->Valid()) return ERROR_NOT_ENOUGH_MEMORY;
  r->callback = Callback;
  r->context = CallerContext;
  r->family = Family;
  r->initial = InitialNotification != 0;
  DWORD groups = vemto_platform::kNetlinkLinks;
  if (Family != AF_INET6) groups |= vemto_platform::kNetlinkIpv4Addresses;
  if (Family != AF_INET) groups |= vemto_platform::kNetlinkIpv6Addresses;
  DWORD rc = NO_ERROR;
  r->socket = vemto_platform::NetlinkSubscribe(groups, &rc);
  if (!r->socket) return rc;
  // Subscribed first, listed second: a link that appears in between is not missed, only
  // reported as a change of a link already known.
  std::vector<vemto_platform::NetlinkLink> links;
  rc = vemto_platform::NetlinkLinks(&links);
  if (rc != NO_ERROR) return rc;
  for (const auto& l : links) r->linkTypes[l.index] = l.ifType;
  try {
    r->thread = std::thread(WatchInterfaces, r);
  } catch (const std::system_error&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  *NotificationHandle = InterfaceRegistrations().Add(r);
  return NO_ERROR;
}

DWORD CancelMibChangeNotify2(HANDLE NotificationHandle) {
  if (!NotificationHandle) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<InterfaceRegistration> r = InterfaceRegistrations().Remove(NotificationHandle);
  if (!r) return ERROR_INVALID_HANDLE;
  r->stop->Raise();
  if (r->thread.get_id() == std::this_thread::get_id())
    r->thread.detach();  // cancelled from its own callback: it ends when the callback returns
  else
    r->thread.join();
  return NO_ERROR;
}

DWORD NotifyAddrChange(PHANDLE Handle, LPOVERLAPPED overlapped) {
  DWORD rc = NO_ERROR;
  if (!overlapped) {
    if (Handle) return ERROR_INVALID_PARAMETER;
    ScopedFd socket = vemto_platform::NetlinkSubscribe(vemto_platform::kNetlinkIpv4Addresses, &rc);
    if (!socket) return rc;
    return WaitAddrChange(socket.get()) ? NO_ERROR : ERROR_OPERATION_ABORTED;
  }
  if (!Handle) return ERROR_INVALID_PARAMETER;
  auto r = std::make_shared<AddrChangeRegistration>();
  if (!r->stop->Valid()) return ERROR_NOT_ENOUGH_MEMORY;
  r->overlapped = overlapped;
  r->socket = vemto_platform::NetlinkSubscribe(vemto_platform::kNetlinkIpv4Addresses, &rc);
  if (!r->socket) return rc;
  {
    PendingAddrChanges& p = Pending();
    std::lock_guard<std::mutex> guard(p.lock);
    if (p.byRecord.count(overlapped)) return ERROR_INVALID_PARAMETER;  // already pending
    overlapped->Internal = STATUS_PENDING;
    overlapped->InternalHigh = 0;
    if (overlapped->hEvent) ResetEvent(overlapped->hEvent);  // as an overlapped operation's start does
    p.byRecord[overlapped] = r;
  }
  try {
    std::thread(WatchAddrChange, r).detach();
  } catch (const std::system_error&) {
    PendingAddrChanges& p = Pending();
    std::lock_guard<std::mutex> guard(p.lock);
    p.byRecord.erase(overlapped);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  *Handle = reinterpret_cast<HANDLE>(vemto_platform::NewHandleValue());
  return ERROR_IO_PENDING;
}

BOOL CancelIPChangeNotify(LPOVERLAPPED notifyOverlapped) {
  std::shared_ptr<AddrChangeRegistration> r;
  {
    PendingAddrChanges& p = Pending();
    std::lock_guard<std::mutex> guard(p.lock);
    auto it = p.byRecord.find(notifyOverlapped);
    if (it == p.byRecord.end()) return FALSE;
    r = it->second;
    p.byRecord.erase(it);
    notifyOverlapped->Internal = STATUS_CANCELLED;
    notifyOverlapped->InternalHigh = 0;
    if (notifyOverlapped->hEvent) SetEvent(notifyOverlapped->hEvent);
  }
  r->stop->Raise();  // its thread ends without touching the record again
  return TRUE;
}
