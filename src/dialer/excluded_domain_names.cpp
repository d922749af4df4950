// The excluded-domain store. Nodes live in std::list so that the address a route request points
// to stays where it is while other nodes come and go.
#include "dialer/excluded_domain_names.h"

#include <atomic>
#include <cstring>
#include <list>
#include <new>

#include "base/error_log.h"
#include "base/exception.h"
#include "base/message_format.h"
#include "base/sync.h"
#include "dialer/bv_dialer.h"
#include "platform/winsock.h"
#include "platform/winuser.h"

namespace {

struct ExcludedAddress {
  // One reference per occurrence in a name's list, so an address listed twice by one name counts
  // 2. At 0 the node is erased by RemoveUnusedIpv4Addresses.
  int refCount;
  DWORD address;  // network byte order; its place is what WM_USER+18/19 receive
  // Set only after the window answered an add request with a non-zero result; only such nodes get
  // a removal request.
  bool routeAdded;
};

struct ExcludedDomain {
  // AddName refuses names over kExcludedDomainNameMax, so the name and its terminator always fit
  // here.
  WCHAR name[kExcludedDomainNameMax + 1];
  std::vector<ExcludedAddress*> references;  // one per address given; null after a failure
};

UMutex& ExcludedDomainsLock() {
  static UMutex lock(false);
  return lock;
}

// Guarded by the lock, but for the window, which the post-connect thread stores before the
// listener serves, and the refusal mark, which the cleanup sets while a call may hold the lock.
std::atomic<HWND> g_hWnd{nullptr};
std::atomic<bool> g_refusing{false};
std::list<ExcludedDomain> g_domains;
std::list<ExcludedAddress> g_addresses;

// Calls go on only while a window is stored and no refusal mark is set. The cleanup clears the
// window; RefuseExcludedDomainCalls sets the mark.
bool Serving() { return g_hWnd.load() != nullptr && !g_refusing.load(); }

// A linear search that ignores case, so names differing only in case share one entry.
std::list<ExcludedDomain>::iterator FindName(LPCWSTR name) {
  for (auto it = g_domains.begin(); it != g_domains.end(); ++it)
    if (CString(it->name).CompareNoCase(name) == 0) return it;
  return g_domains.end();
}

// Releases the name's references but leaves the address nodes in place. A count that reaches 0 is
// acted on later, after the new list has had a chance to take the address again.
void RemoveName(LPCWSTR name) {
  auto it = FindName(name);
  if (it == g_domains.end()) return;
  for (ExcludedAddress* a : it->references)
    if (a != nullptr) --a->refCount;
  g_domains.erase(it);
}

ExcludedDomain* AddName(const CString& name) {
  static const WCHAR kFunction[] = u"AddName";
  if (name.GetLength() > kExcludedDomainNameMax) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"domain name \"%1\" is too long", name));
    return nullptr;
  }
  try {
    g_domains.emplace_back();
  } catch (const std::bad_alloc&) {
    U_LOG(U_LOG_ERROR, kFunction, u"malloc failed");
    return nullptr;
  }
  ExcludedDomain& d = g_domains.back();
  // The terminator is copied too: at most 255 characters plus one fit the buffer.
  memcpy(d.name, static_cast<LPCWSTR>(name), (name.GetLength() + 1) * sizeof(WCHAR));
  return &d;
}

// New nodes start at count 1 with no route. A known address only gains a reference, so a route
// already added is kept.
ExcludedAddress* IncRefCount(DWORD address) {
  for (ExcludedAddress& a : g_addresses)
    if (a.address == address) {
      ++a.refCount;
      return &a;
    }
  try {
    g_addresses.push_back(ExcludedAddress{1, address, false});
  } catch (const std::bad_alloc&) {
    U_LOG(U_LOG_ERROR, u"IncRefCount", u"malloc failed");
    return nullptr;
  }
  return &g_addresses.back();
}

void RemoveUnusedIpv4Addresses(HWND hWnd) {
  static const WCHAR kFunction[] = u"RemoveUnusedIpv4Addresses";
  bool removed = false;
  for (auto it = g_addresses.begin(); it != g_addresses.end();) {
    if (it->refCount > 0) {
      ++it;
      continue;
    }
    // A route added before the cleanup began is the cleanup's to restore.
    if (it->routeAdded && !g_refusing.load()) {
      if (SendMessageW(hWnd, WM_BV_REMOVE_IPV4_ROUTE, 1, reinterpret_cast<LPARAM>(&it->address)) != 0)
        removed = true;
      else
        U_LOG(U_LOG_ERROR, kFunction, u"SendMessage failed to remove route");
    }
    // The node goes even when the removal request failed.
    it = g_addresses.erase(it);
  }
  U_LOG(U_LOG_DEBUG, kFunction, u"updating stonewall rules after removing IpV4 addresses from exclude addresse space");
  // One change notice covers all removals, and it is posted only when at least one succeeded.
  if (removed) PostMessageW(hWnd, WM_BV_ROUTE_CHANGED, 0, 0);
}

// Asks the window for a route for each node that has none yet, and stops at the first refusal.
int AddIpv4Routes(HWND hWnd) {
  static const WCHAR kFunction[] = u"AddIpv4Routes";
  int result = 1;
  bool added = false;
  bool refused = false;
  for (ExcludedAddress& a : g_addresses) {
    if (a.routeAdded) continue;
    // Once the cleanup began, no route may be added: it would outlive the restore.
    if (g_refusing.load()) {
      U_LOG(U_LOG_ERROR, kFunction, u"Not initialized");
      refused = true;
      break;
    }
    // The LPARAM points into the node. SendMessageW waits for the answer, and the list keeps the
    // node in place meanwhile.
    if (SendMessageW(hWnd, WM_BV_ADD_IPV4_ROUTE, 1, reinterpret_cast<LPARAM>(&a.address)) != 0) {
      a.routeAdded = true;
      added = true;
    } else {
      U_LOG(U_LOG_ERROR, kFunction, u"SendMessage failed to add route");
      result = 0;
    }
  }
  U_LOG(U_LOG_DEBUG, kFunction,
        u"updating stonewall rules after adding resolved IpV4 address to exclude addresse space");
  // Routes added before a refusal still get the change notice posted, but the call then answers 0.
  if (added) {
    const BOOL posted = PostMessageW(hWnd, WM_BV_ROUTE_CHANGED, 0, 0);
    if (!refused) return posted;
  }
  return refused ? 0 : result;
}

}  // namespace

bool InitExcludedDomainNames(HWND hWnd) {
  static const WCHAR kFunction[] = u"InitExcludedDomainNames";
  // A second call keeps the stored window and leaves the refusal mark as it is.
  if (g_hWnd.load() != nullptr) {
    U_LOG(U_LOG_INFO, kFunction, u"Already initialized");
    return true;
  }
  if (hWnd == nullptr) {
    U_LOG(U_LOG_ERROR, kFunction, u"NULL window handle passed as parameter");
    return false;
  }
  // The mark is cleared before the window is stored, so a reader that sees the new window also
  // sees the cleared mark.
  g_refusing = false;
  g_hWnd = hWnd;
  return true;
}

void RefuseExcludedDomainCalls() { g_refusing = true; }

void CleanupExcludedDomainNames() {
  static const WCHAR kFunction[] = u"CleanupExcludedDomainNames";
  U_LOG(U_LOG_INFO, kFunction, u"Start Cleanup");
  try {
    UAutoSync guard(&ExcludedDomainsLock(), kExcludedDomainsCleanupWaitMs);
    // The nodes go without removal requests. With g_hWnd null, Serving is false until a window is
    // stored again.
    g_domains.clear();
    g_addresses.clear();
    g_hWnd = nullptr;
    U_LOG(U_LOG_INFO, kFunction, u"ExcludedDomainNames cleanup completed");
  } catch (...) {
    ULogCaught(__FILE__, __LINE__, kFunction, u"Exception thrown while performing CleanupExcludedDomainNames");
  }
  U_LOG(U_LOG_INFO, kFunction, u"Exit Cleanup");
}

int SetExcludedIpv4Addresses(CString& name, CString& addresses) {
  static const WCHAR kFunction[] = u"SetExcludedIpv4Addresses";
  bool allStored = false;
  try {
    UAutoSync guard(&ExcludedDomainsLock(), kExcludedDomainsCallWaitMs);
    const HWND hWnd = g_hWnd.load();
    // The window is read under the lock and used for the rest of the call.
    if (!Serving()) {
      U_LOG(U_LOG_ERROR, kFunction, u"Not initialized");
      return 0;
    }
    RemoveName(name);

    // Blank-separated; runs of blanks are one separator.
    std::vector<CString> tokens;
    LPCWSTR p = addresses;
    while (*p != 0) {
      while (*p == u' ') ++p;
      LPCWSTR start = p;
      while (*p != 0 && *p != u' ') ++p;
      if (p > start) tokens.emplace_back(start, static_cast<int>(p - start));
    }

    int result = 0;
    if (tokens.empty()) {
      U_LOG(U_LOG_ERROR, kFunction, u"no address is specified");
    } else if (ExcludedDomain* domain = AddName(name)) {
      bool stored = true;
      try {
        // Every slot starts null, so a failure midway leaves only the filled slots for RemoveName
        // to release.
        domain->references.assign(tokens.size(), nullptr);
      } catch (const std::bad_alloc&) {
        U_LOG(U_LOG_ERROR, kFunction, u"malloc failed");
        stored = false;
      }
      for (size_t i = 0; stored && i < tokens.size(); ++i) {
        SOCKADDR_IN sa{};
        INT length = sizeof sa;
        if (WSAStringToAddressW(tokens[i].GetBuffer(0), AF_INET, nullptr, reinterpret_cast<LPSOCKADDR>(&sa),
                                &length) != 0) {
          U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"WSAStringToAddress failed (error %1)", WSAGetLastError()));
          stored = false;
          break;
        }
        ExcludedAddress* node = IncRefCount(sa.sin_addr.s_addr);
        if (node == nullptr) {
          U_LOG(U_LOG_ERROR, kFunction, u"IncRefCount failed");
          stored = false;
          break;
        }
        domain->references[i] = node;
      }
      // On any failure the name is dropped altogether and its addresses released, and the call
      // answers 0.
      if (!stored) RemoveName(name);
      allStored = stored;
    } else {
      U_LOG(U_LOG_ERROR, kFunction, u"AddName failed");
    }
    // This runs on every path past the window check, so addresses released by the old list lose
    // their routes even when the new list failed.
    RemoveUnusedIpv4Addresses(hWnd);
    // Only a fully stored list asks for routes; otherwise the result stays 0.
    if (allStored) result = AddIpv4Routes(hWnd);
    return result;
  } catch (...) {
    ULogCaught(__FILE__, __LINE__, kFunction, u"Exception thrown while peforming SetExcludedIpv4Addresses");
    // An exception thrown after the list was fully stored still answers 1.
    return allStored ? 1 : 0;
  }
}

// Copies the state under the lock, so the caller can read the copy without holding it.
ExcludedDomainsSnapshot SnapshotExcludedDomainNames() {
  ExcludedDomainsSnapshot s;
  UAutoSync guard(&ExcludedDomainsLock(), kExcludedDomainsCleanupWaitMs);
  s.hasWindow = g_hWnd.load() != nullptr;
  for (const ExcludedDomain& d : g_domains) {
    ExcludedDomainsSnapshot::Name n{CString(d.name), CString()};
    // Null slots are skipped, and the addresses are joined by single blanks in the name's order.
    for (const ExcludedAddress* a : d.references) {
      if (a == nullptr) continue;
      in_addr in;
      in.s_addr = a->address;
      if (n.addresses.GetLength() > 0) n.addresses += u" ";
      n.addresses += CString(inet_ntoa(in));
    }
    s.names.push_back(n);
  }
  for (const ExcludedAddress& a : g_addresses) s.addresses.push_back({a.address, a.refCount, a.routeAdded});
  return s;
}
