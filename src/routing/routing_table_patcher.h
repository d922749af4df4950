// Split tunnelling for one address family at a time: include routes sent on-link into the
// tunnel, exclude routes kept on the route that carries them outside it, optional conflict
// resolution that makes an include route win over narrower routes of other interfaces, the
// verification that keeps the table as set up, and the undo of every change.
//
// Every read and write goes through the CRouteTable handed to Init, which must outlive this
// object. The object holds no lock: its owner keeps two calls from overlapping.
#pragma once

#include <vector>

#include "base/cstring.h"
#include "routing/route_prefix.h"
#include "routing/route_table.h"

// Flags of the best-route lookup.
enum : DWORD {
  U_SKIP_LINK_ROUTES = 1,     // only rows with a next hop
  U_SKIP_INCLUDE_ROUTES = 2,  // rows on the include interface are ignored
  U_SKIP_REMOVED_ROUTES = 4,  // no fall-back search among the deleted routes
};

// Route rows by value, in the order they were added.
typedef std::vector<RouteEntry> RouteEntryList;
// Subnets (address, prefix length; the interface index is not used) as address entries.
typedef std::vector<AddressEntry> SubnetList;

// The one-line text of an address entry in the address log's columns; a null entry gives the
// header. (Route rows: FormatRouteRow.)
CString FormatAddressEntry(const AddressEntry* entry);

class RoutingTablePatcher {
 public:
  RoutingTablePatcher() = default;
  // Frees the snapshots through the route table; undoes no route.
  virtual ~RoutingTablePatcher();
  RoutingTablePatcher(const RoutingTablePatcher&) = delete;
  RoutingTablePatcher& operator=(const RoutingTablePatcher&) = delete;

  // Binds the route table (not owned); false for null.
  virtual bool Init(CRouteTable* routeTable);
  // The interface that owns the address: 0; 160 for a text that is no address, 1168 when no
  // entry carries it, -1 when two do, else the route table's error.
  virtual int SetIncludeIface(const CString& address);
  virtual int SetIncludeIface(ULONG interfaceIndex);
  virtual void SetResolveConflicts(DWORD resolveConflicts);

  // The include route on the include interface, and with conflict resolution the halves of
  // every narrower route of another interface inside it. 0 when the include route itself was
  // created (halves that failed are logged); else its own error, or -1 when nothing was tried.
  virtual int AddIncludeRoute(const RouteEntry* route);
  virtual int AddIncludeRoute(const SOCKADDR_STORAGE* address, UINT8 prefixLength);
  // "address[/prefix]", the prefix as a length or a netmask; 160 for a text that is none.
  virtual int AddIncludeRoute(const CString& text);
  // A copy of the best route outside the include interface with the given destination: 0,
  // 1168 when there is none, or the route table's error.
  virtual int AddExcludeRoute(const RouteEntry* route);
  virtual int AddExcludeRoute(const SOCKADDR_STORAGE* address, UINT8 prefixLength);
  virtual int AddExcludeRoute(const CString& text);

  // Deletes the added routes (include routes kept when skipIncludeRoutes is set, and then
  // forgotten). 0 when every route is gone; else the first failure, with the routes that
  // could not be deleted kept for the next call.
  virtual int RemoveAddedRoutes(DWORD skipIncludeRoutes);
  // Puts the deleted routes back. 0 when all are back (or their interface is gone); else the
  // first failure, with the routes that could not be created kept for the next call.
  virtual int RestoreDeletedRoutes();
  // RestoreDeletedRoutes, then RemoveAddedRoutes; true when both succeeded.
  virtual bool RestoreAllRoutingChanges(DWORD skipIncludeRoutes);

  // On success the whole row is the chosen route; 160 for null arguments, -1 or 1168 when
  // nothing fits.
  virtual int GetBestRouteToDestination(RouteEntry* route, const ROUTE_TABLE* table, DWORD flags);
  // Checks the route to the gateway and the added routes and deletes routes nobody expects.
  // True when the pass ran to its end.
  virtual bool VerifyRouting(ADDRESS_FAMILY family, const SOCKADDR_STORAGE* gatewayAddress,
                             DWORD prohibitRoutingChanges, DWORD forceAllTrafficThroughTunnel,
                             DWORD allowLocalSubnets, DWORD firstPass);

  // The cached tables of all families, fetched when none is held or refresh is set; owned by
  // this object, null on failure.
  virtual AddressEntryTable* GetIpAddrTableSnapshot(DWORD refresh);
  virtual ROUTE_TABLE* GetRoutingSnapshot(DWORD refresh);

  // Subnets of the addresses of other interfaces and of the include interface (family 0: all);
  // appended. 0, or 87 for a null table.
  virtual int GetLocalSubnets(ADDRESS_FAMILY family, const AddressEntryTable* addrTable, SubnetList& localSubnets,
                              SubnetList& includeSubnets);
  // The destinations of the exclude routes (family 0: all); appended. Always 0.
  virtual int GetExcludeAddressSpace(ADDRESS_FAMILY family, SubnetList& subnets);

  // Dumps of the route table and the address table of a family (0: all).
  void LogRouteTable(ADDRESS_FAMILY family);
  void LogIpAddrTable(ADDRESS_FAMILY family);

  // The same route: destination, next hop, interface index and prefix length.
  static bool IsExistRouteInTable(const RouteEntry* route, const RouteEntryList* list);
  static bool IsExistRouteInTable(const RouteEntry* route, const ROUTE_TABLE* table);
  static bool IsIfaceIndexValid(ULONG interfaceIndex, const AddressEntryTable* addrTable);

  // For the owner's checks and the tests.
  const RouteEntryList& AddedRoutes() const { return addedRoutes; }
  const RouteEntryList& DeletedRoutes() const { return deletedRoutes; }
  const RouteEntryList& SafeRoutes() const { return safeRoutes; }
  ULONG IncludeIfaceIndex() const { return m_includeIfaceIndex; }

 protected:
  int GetBestRouteToDestinationFromArray(RouteEntry* route, const RouteEntryList& list, DWORD flags);
  // The halves (or the metric-1 copy of a host route) of every row of another interface inside
  // route, appended to out; 160 for null arguments.
  int SearchAndResolveConflicts(const RouteEntry* route, const ROUTE_TABLE* table, RouteEntryList* out,
                                DWORD takeMetric);
  // The two routes one bit longer, or for a host route a copy of metric 1; -1 when a host route
  // already has metric 0 or 1.
  int SplitRoute(const RouteEntry* route, RouteEntryList* out);
  // Re-creates an exclude route on the current best route outside the tunnel; the row takes
  // that route's next hop, interface, metric and age.
  bool CreateExcludeRoute(RouteEntry* route, const ROUTE_TABLE* table);

  CRouteTable* m_routeTable = nullptr;
  ULONG m_includeIfaceIndex = 0;
  ROUTE_TABLE* m_routingSnapshot = nullptr;
  AddressEntryTable* m_ipAddrTableSnapshot = nullptr;
  DWORD m_resolveConflicts = 0;
  RouteEntryList addedRoutes;
  RouteEntryList deletedRoutes;
  RouteEntryList safeRoutes;
};
