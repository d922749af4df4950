// IP Helper's change notifications over the kernel's rtnetlink groups. Each registration owns
// one subscribed socket and one thread of the layer that waits on it; the thread's stop signal
// ends it, so a cancel never has to interrupt anything by force.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/blocking.h"
#include "platform/errors.h"
#include "platform/handle_table.h"
#include "platform/iphlpapi.h"
#include "platform/net/iphlpapi_unicast.h"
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

// ---- Registrations of NotifyIpInterfaceChange and NotifyUnicastIpAddressChange

// A registration: its socket and the thread that reads it, shared by both kinds; each kind
// turns the changes into its own calls.
struct Registration {
  virtual ~Registration() = default;
  bool initial = false;
  ScopedFd socket;
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  std::thread thread;

  virtual void Initial() = 0;
  virtual void Handle(const std::vector<NetlinkChange>& changes, bool overrun) = 0;
};

vemto_platform::HandleTable<Registration>& Registrations() {
  static auto* table = new vemto_platform::HandleTable<Registration>;
  return *table;
}

void Watch(std::shared_ptr<Registration> r) {
  vemto_platform::SetThreadStopSignal(r->stop);
  if (r->initial && !r->stop->Raised()) r->Initial();
  DWORD retryMs = kFirstRetryMs;
  while (WaitReadable(r->socket.get(), &retryMs)) {
    std::vector<NetlinkChange> changes;
    bool overrun = false;
    Receive(r->socket.get(), &changes, &overrun, &retryMs);
    r->Handle(changes, overrun);
  }
  vemto_platform::SetThreadStopSignal(nullptr);
}

// Starts the registration's thread and hands out its handle.
DWORD Start(const std::shared_ptr<Registration>& r, HANDLE* handle) {
  try {
    r->thread = std::thread(Watch, r);
  } catch (const std::system_error&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  *handle = Registrations().Add(r);
  return NO_ERROR;
}

// ---- IP interface notifications

struct InterfaceRegistration : Registration {
  PIPINTERFACE_CHANGE_CALLBACK callback = nullptr;
  PVOID context = nullptr;
  ADDRESS_FAMILY family = AF_UNSPEC;
  std::map<DWORD, DWORD> linkTypes;  // the links known to exist, with their IF_TYPE

  void Deliver(ADDRESS_FAMILY f, DWORD index, MIB_NOTIFICATION_TYPE type) {
    if (stop->Raised()) return;
    MIB_IPINTERFACE_ROW row;
    memset(&row, 0, sizeof row);
    row.Family = f;
    row.InterfaceIndex = index;
    row.InterfaceLuid.Info.NetLuidIndex = index & 0xFFFFFF;
    auto known = linkTypes.find(index);
    if (known != linkTypes.end()) row.InterfaceLuid.Info.IfType = known->second & 0xFFFF;
    callback(context, &row, type);
  }

  // A link belongs to an IP interface of each family the registration watches.
  void DeliverLink(DWORD index, MIB_NOTIFICATION_TYPE type) {
    if (family == AF_UNSPEC) {
      Deliver(AF_INET, index, type);
      Deliver(AF_INET6, index, type);
    } else {
      Deliver(family, index, type);
    }
  }

  void Initial() override { callback(context, nullptr, MibInitialNotification); }

  void Handle(const std::vector<NetlinkChange>& changes, bool overrun) override {
    for (const NetlinkChange& c : changes) {
      switch (c.kind) {
        case NetlinkChange::kLinkNew: {
          bool known = linkTypes.count(c.index) != 0;
          linkTypes[c.index] = c.ifType;
          DeliverLink(c.index, known ? MibParameterNotification : MibAddInstance);
          break;
        }
        case NetlinkChange::kLinkGone:
          DeliverLink(c.index, MibDeleteInstance);
          linkTypes.erase(c.index);
          break;
        case NetlinkChange::kAddressNew:
        case NetlinkChange::kAddressGone:
          if (family == AF_UNSPEC || family == c.family)
            Deliver(static_cast<ADDRESS_FAMILY>(c.family), c.index, MibParameterNotification);
          break;
      }
    }
    if (overrun) Deliver(family, 0, MibParameterNotification);
  }
};

// ---- Unicast address notifications

struct UnicastRegistration : Registration {
  PUNICAST_IPADDRESS_CHANGE_CALLBACK callback = nullptr;
  PVOID context = nullptr;
  ADDRESS_FAMILY family = AF_UNSPEC;
  std::set<std::string> known;        // the addresses known to exist (index, family, bytes)
  std::map<DWORD, DWORD> linkTypes;   // IF_TYPE of the links, looked up once

  static std::string Key(const vemto_platform::NetlinkAddress& a) {
    std::string key(reinterpret_cast<const char*>(&a.index), sizeof a.index);
    key += static_cast<char>(a.family);
    key.append(reinterpret_cast<const char*>(a.address), sizeof a.address);
    return key;
  }

  DWORD LinkType(DWORD index) {
    auto it = linkTypes.find(index);
    if (it != linkTypes.end()) return it->second;
    vemto_platform::NetlinkLink link;
    DWORD type = vemto_platform::NetlinkLinkByIndex(index, &link) == NO_ERROR ? link.ifType : 0;
    linkTypes[index] = type;
    return type;
  }

  void Initial() override { callback(context, nullptr, MibInitialNotification); }

  void Handle(const std::vector<NetlinkChange>& changes, bool overrun) override {
    for (const NetlinkChange& c : changes) {
      if (c.kind == NetlinkChange::kLinkGone) linkTypes.erase(c.index);
      if ((c.kind != NetlinkChange::kAddressNew && c.kind != NetlinkChange::kAddressGone) || !c.haveAddress) continue;
      if (family != AF_UNSPEC && family != c.family) continue;
      if (stop->Raised()) return;
      MIB_UNICASTIPADDRESS_ROW row;
      vemto_platform::UnicastRowFromAddress(c.address, LinkType(c.index), &row);
      MIB_NOTIFICATION_TYPE type;
      if (c.kind == NetlinkChange::kAddressGone) {
        known.erase(Key(c.address));
        type = MibDeleteInstance;
      } else {
        type = known.insert(Key(c.address)).second ? MibAddInstance : MibParameterNotification;
      }
      callback(context, &row, type);
    }
    if (overrun && !stop->Raised()) callback(context, nullptr, MibParameterNotification);
  }
};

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

// Fills what both kinds of registration keep and subscribes the registration's socket to the
// links and to the address groups of the family.
template <class R, class Callback>
DWORD Prepare(R* r, ADDRESS_FAMILY family, Callback callback, PVOID context, BOOLEAN initial) {
  if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6) return ERROR_INVALID_PARAMETER;
  if (!r->stop->Valid()) return ERROR_NOT_ENOUGH_MEMORY;
  r->callback = callback;
  r->context = context;
  r->family = family;
  r->initial = initial != 0;
  DWORD groups = vemto_platform::kNetlinkLinks;
  if (family != AF_INET6) groups |= vemto_platform::kNetlinkIpv4Addresses;
  if (family != AF_INET) groups |= vemto_platform::kNetlinkIpv6Addresses;
  DWORD rc = NO_ERROR;
  r->socket = vemto_platform::NetlinkSubscribe(groups, &rc);
  return r->socket ? NO_ERROR : rc;
}

}  // namespace

DWORD NotifyIpInterfaceChange(ADDRESS_FAMILY Family, PIPINTERFACE_CHANGE_CALLBACK Callback, PVOID CallerContext,
                              BOOLEAN InitialNotification, HANDLE* NotificationHandle) {
  if (!Callback || !NotificationHandle) return ERROR_INVALID_PARAMETER;
  auto r = std::make_shared<InterfaceRegistration>();
  DWORD rc = Prepare(r.get(), Family, Callback, CallerContext, InitialNotification);
  if (rc != NO_ERROR) return rc;
  // Subscribed first, listed second: a link that appears in between is not missed, only
  // reported as a change of a link already known.
  std::vector<vemto_platform::NetlinkLink> links;
  rc = vemto_platform::NetlinkLinks(&links);
  if (rc != NO_ERROR) return rc;
  for (const auto& l : links) r->linkTypes[l.index] = l.ifType;
  return Start(r, NotificationHandle);
}

DWORD NotifyUnicastIpAddressChange(ADDRESS_FAMILY Family, PUNICAST_IPADDRESS_CHANGE_CALLBACK Callback,
                                   PVOID CallerContext, BOOLEAN InitialNotification, HANDLE* NotificationHandle) {
  if (!Callback || !NotificationHandle) return ERROR_INVALID_PARAMETER;
  auto r = std::make_shared<UnicastRegistration>();
  DWORD rc = Prepare(r.get(), Family, Callback, CallerContext, InitialNotification);
  if (rc != NO_ERROR) return rc;
  // Subscribed first, listed second: an address added in between is reported as a change.
  std::vector<vemto_platform::NetlinkAddress> addresses;
  rc = vemto_platform::NetlinkAddresses(Family, &addresses);
  if (rc != NO_ERROR) return rc;
  for (const auto& a : addresses) r->known.insert(UnicastRegistration::Key(a));
  return Start(r, NotificationHandle);
}

DWORD CancelMibChangeNotify2(HANDLE NotificationHandle) {
  if (!NotificationHandle) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Registration> r = Registrations().Remove(NotificationHandle);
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
