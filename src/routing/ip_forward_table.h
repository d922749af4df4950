// UIpForwardTable: the IPv4 forwarding-table patcher of the VPN connection. It adds the routes
// the connection needs (into the VPN, and public routes that must stay outside it), deletes or
// shadows the routes that conflict with them, remembers what it added and deleted, keeps a
// snapshot of the patched table to compare against while the connection lasts, repairs or
// accepts harmless changes, and gives the table back on disconnect.
//
// All addresses, masks and gateways are 32-bit values in network byte order. Every read and
// write goes through the route table it creates in Initialize. The object holds no lock: its
// owner must not let two calls overlap. Tables and rows it returns come from the C heap and
// are freed by the caller with free().
#pragma once

#include <functional>
#include <memory>

#include "base/array.h"
#include "base/cstring.h"
#include "platform/iphlpapi.h"
#include "platform/windows.h"
#include "routing/route_table.h"

// An (address, mask) pair of an excluded subnet or a LAN route, network byte order.
struct UIpSubnet {
  DWORD address;
  DWORD mask;
};
typedef UArray<UIpSubnet> UIpSubnetArray;

// The bits CompareTable answers; -1 when the comparison could not be made.
enum : int {
  kRouteToServerMissing = 0x1,
  kNewRecordsOnVpnAdapter = 0x2,
  kNewRecordsOnOtherAdapter = 0x4,
  kChangedRecordsOnVpnAdapter = 0x8,
  kChangedRecordsOnOtherAdapter = 0x10,
  kVpnAddressMissing = 0x20,
  kNewAddressTable = 0x40,
  kNoPublicAddress = 0x80,
  kDefaultRouteToVpnRemoved = 0x100,
  kBetterRouteChecked = 0x200,
};

// "OK" for 0, "Error occurred" for -1, else the texts of the known bits framed by bars, or
// "Unknown Code(<value>)".
CString CompareTableResultText(int bits);

// Flags of GetBestRouteToDestination.
enum : DWORD {
  kBestRouteSkipHostRoutes = 0x1,
  kBestRouteSkipTable = 0x2,
  kBestRouteSkipLocalSubnets = 0x4,
  kBestRouteSkipRemoved = 0x8,
  kBestRouteIgnoreAdded = 0x10,
};

// Owner of a block from the C heap (tables, rows, adapter lists).
struct UFreeDeleter {
  void operator()(void* p) const { free(p); }
};
template <typename T>
using UHeapPtr = std::unique_ptr<T, UFreeDeleter>;

class UIpForwardTable {
 public:
  // Starts the socket library (2.2); the route table comes with Initialize.
  UIpForwardTable();
  virtual ~UIpForwardTable();
  UIpForwardTable(const UIpForwardTable&) = delete;
  UIpForwardTable& operator=(const UIpForwardTable&) = delete;

  // Creates the route table: the NetIO one, else the WsControl one; false when neither inits.
  virtual bool Initialize();

  // Table access (C heap blocks, or null after a logged failure).
  PMIB_IPFORWARDTABLE LoadIpForwardTable();
  PMIB_IPADDRTABLE GetIpAddrTable(BOOL order);
  PIP_ADAPTER_INFO GetAdaptersInfo();
  PIP_ADAPTER_ADDRESSES GetAdaptersAddresses();
  DWORD GetInterfaceIndexByAddress(DWORD address) const;
  static DWORD InetAddrFromWide(LPCWSTR text);

  // Snapshot and caches.
  bool MakeSnapshot();
  int CacheIPAddressTable();
  bool CacheInitialIPAddressTable();
  bool GwInDifferentSubnet(const IP_ADAPTER_INFO* adapter) const;

  // Lists.
  int AddLocalDNSAddress(DWORD address);
  void RemoveLocalDNSAddress(DWORD address);
  void AddEphemeralExclusionAddress(DWORD address);
  void RemoveEphemeralExclusionAddress(DWORD address);
  int SetDisconnectedInterfaces(const UArray<DWORD>& indexes);

  // Patching.
  bool PatchRouteTable(BOOL bUseCachedoriginalTable, DWORD net_addr, DWORD net_mask, DWORD net_gateway,
                       BOOL bPublicRoute, DWORD dwForwardMetric, const UIpSubnetArray* exclusionSubnets);
  DWORD RemoveRow(MIB_IPFORWARDROW* row, DWORD gateway);
  bool AddRoute(MIB_IPFORWARDROW* row);
  bool RemoveRoute(MIB_IPFORWARDROW* row);
  bool DeleteIpForwardEntryHard(MIB_IPFORWARDROW* row);
  bool RemoveAddedRoute(DWORD destination, DWORD mask);
  bool RemoveRoutes(DWORD gateway, DWORD secondAddress, DWORD destination, DWORD interfaceIndex);
  bool EnableDefaultRoutes(DWORD interfaceIndex);

  // Restore: deletes the added routes and re-creates the removed ones that are still valid.
  // False when an added route could not be deleted (one already gone counts as deleted) or a
  // removed one could not be re-created.
  bool SaveIpForwardTable(int argument);
  void RestoreRouteTable(int argument);

  // Comparison and repair against the snapshot.
  int CompareTable(DWORD vpnAddress, DWORD serverAddress, BOOL checkBetterRoute);
  int RemoveNewRecordsOnInterface(DWORD vpnAddress);
  // Throws UException when a forward table cannot be loaded (from AdjustGateway).
  bool AdjustGateways(const UIpSubnetArray* excludedSubnets, DWORD vpnAddress);
  bool AdjustGateway(const IP_ADAPTER_INFO* adapters, MIB_IPFORWARDROW* row, DWORD vpnAddress);
  bool FixTable(DWORD vpnAddress, DWORD serverAddress, const UIpSubnetArray* lanRoutes,
                const UIpSubnetArray* excludedSubnets);

  // Best route: a copy of the chosen row (free it), or null.
  MIB_IPFORWARDROW* GetBestRouteToDestination(const MIB_IPFORWARDTABLE* table, DWORD destination,
                                              DWORD excludedAddress, DWORD flags, DWORD* localSubnet,
                                              DWORD preferredInterface);
  const MIB_IPFORWARDROW* CheckForGateway(const MIB_IPFORWARDROW* candidate, const MIB_IPFORWARDROW* best,
                                          DWORD destination, DWORD excludedInterface, DWORD excludedAddress,
                                          DWORD preferredInterface);

  // Logs.
  static CString FormatIpForwardRow(const MIB_IPFORWARDROW* row);
  void LogTable(const UArray<MIB_IPFORWARDROW*>& list, LPCWSTR title);
  void LogRemovedRoutes();
  void LogRouteTable(const MIB_IPFORWARDTABLE* table, DWORD secureGateway);
  void LoadAndLogRouteTable(DWORD secureGateway);
  void LogIpAddressTable();

  // Read access for the owner's diagnostics and tests.
  CRouteTable* routeTable() const { return m_pRouteTable.get(); }
  const UArray<MIB_IPFORWARDROW*>& addedRoutes() const { return m_addedRoutes; }
  const UArray<MIB_IPFORWARDROW*>& removedRoutes() const { return m_removedRoutes; }
  const MIB_IPFORWARDTABLE* snapshot() const { return m_snapshot.get(); }
  const MIB_IPADDRTABLE* ipAddrTable() const { return m_ipAddrTable.get(); }

 protected:
  // The size-then-data read of a platform table through read(buffer, size): a C-heap block, or
  // null after logging `failure` with the code (overflowToo: ERROR_BUFFER_OVERFLOW also sizes).
  void* ReadSized(LPCWSTR function, LPCWSTR failure, bool overflowToo,
                  const std::function<DWORD(void*, ULONG*)>& read);
  // Creates a removed route again, retrying as the restore does: true when one way worked;
  // *firstError keeps the first refusal.
  bool RecreateRoute(MIB_IPFORWARDROW* row, DWORD* firstError);
  // True when the forward table holds the same route (or cannot be read).
  bool InTable(const MIB_IPFORWARDROW& row);

  // Tests hand in a route table of their own (owned from then on).
  void SetRouteTable(std::unique_ptr<CRouteTable> table) { m_pRouteTable = std::move(table); }

  std::unique_ptr<CRouteTable> m_pRouteTable;
  UArray<DWORD> m_localDNSAddresses;
  UArray<DWORD> m_ephemeralExclusions;
  UArray<MIB_IPFORWARDROW*> m_addedRoutes;    // owned copies (C heap)
  UArray<MIB_IPFORWARDROW*> m_removedRoutes;  // owned copies (C heap)
  UHeapPtr<MIB_IPFORWARDTABLE> m_snapshot;
  UHeapPtr<IP_ADAPTER_INFO> m_initialAdaptersInfo;
  UArray<const IP_ADAPTER_INFO*> m_offSubnetGatewayAdapters;  // into m_initialAdaptersInfo
  UHeapPtr<MIB_IPADDRTABLE> m_ipAddrTable;
  UArray<DWORD> m_disconnectedInterfaces;
  bool m_winsockStarted = false;
};
