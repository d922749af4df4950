// The excluded-domain store: for every DNS name that must bypass the tunnel, the IPv4 addresses
// the DNS relay proxy service last reported for it, and for every such address how many names
// use it. The dialer window adds a route outside the tunnel for each address in use and removes
// it when the last name drops the address (WM_USER+18/19, then WM_USER+23 posted).
//
// Process-wide, serialised by one lock; filled by the listener's RPC calls, emptied when the
// listener stops. The window is given by the post-connect thread before the listener serves.
#pragma once

#include <vector>

#include "base/cstring.h"
#include "platform/types.h"
#include "platform/windows.h"

// The longest name kept (characters).
constexpr int kExcludedDomainNameMax = 255;
// How long a call and the cleanup wait for the store's lock (ms).
constexpr DWORD kExcludedDomainsCallWaitMs = 5000;
constexpr DWORD kExcludedDomainsCleanupWaitMs = 10000;

// Stores the window that receives the route requests; true when one is stored (a second call
// keeps the first). A null window is refused.
bool InitExcludedDomainNames(HWND hWnd);
// Forgets every name and address without a route request (the dialer's cleanup restores the
// routes) and the window.
void CleanupExcludedDomainNames();
// Replaces the name's addresses by those of the blank-separated list and brings the routes in
// line: 1 when every route asked for was added, else 0. Both texts may be changed.
int SetExcludedIpv4Addresses(CString& name, CString& addresses);

// From the dialer's cleanup until the next InitExcludedDomainNames that stores a window, calls
// are refused as if no window were stored, and a call in progress sends no further route
// request: nothing can add a route after the routes were restored. Takes no lock (the call in
// progress may hold it while it waits for the window thread that runs the cleanup).
void RefuseExcludedDomainCalls();

// What the store holds, for tests and the log: per name (in order) its addresses in dotted form,
// and per address its reference count and whether its route was added.
struct ExcludedDomainsSnapshot {
  struct Name {
    CString name;
    CString addresses;  // "a.b.c.d e.f.g.h", in the name's order
  };
  struct Address {
    DWORD address;  // network byte order
    int refCount;
    bool routeAdded;
  };
  bool hasWindow = false;
  std::vector<Name> names;
  std::vector<Address> addresses;
};
ExcludedDomainsSnapshot SnapshotExcludedDomainNames();
