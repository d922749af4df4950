// Tests and fuzz targets only: a route table that serves the rows and addresses a caller set,
// records the routes written to it, and counts the tables it hands out.
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

#include "routing/route_table.h"

namespace routing_test {

// A numeric address text as a socket address (port 0, scope 0).
inline SOCKADDR_STORAGE Sock(const char* text) {
  // The storage is zeroed, so the port, scope and flow fields stay 0. A colon in the text selects
  // IPv6; otherwise the address is IPv4. The result of inet_pton is not checked.
  SOCKADDR_STORAGE out;
  memset(&out, 0, sizeof out);
  if (strchr(text, ':')) {
    auto& a = reinterpret_cast<SOCKADDR_IN6&>(out);
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
  } else {
    auto& a = reinterpret_cast<SOCKADDR_IN&>(out);
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
  }
  return out;
}

// A route table serving the rows and addresses a test set, counting what it hands out.
class FakeRouteTable : public CRouteTable {
 public:
  // The legacy IPv4 calls all return ERROR_CALL_NOT_IMPLEMENTED, so code under test that reaches
  // them sees a failure.
  int Init() override { return 1; }
  DWORD CreateIpForwardEntry(PMIB_IPFORWARDROW) override { return ERROR_CALL_NOT_IMPLEMENTED; }
  DWORD SetIpForwardEntry(PMIB_IPFORWARDROW) override { return ERROR_CALL_NOT_IMPLEMENTED; }
  DWORD DeleteIpForwardEntry(PMIB_IPFORWARDROW) override { return ERROR_CALL_NOT_IMPLEMENTED; }
  DWORD GetIpForwardTable(PMIB_IPFORWARDTABLE, PULONG, BOOL) override { return ERROR_CALL_NOT_IMPLEMENTED; }
  DWORD GetIpAddrTable(PMIB_IPADDRTABLE, PULONG, BOOL) override { return ERROR_CALL_NOT_IMPLEMENTED; }
  DWORD GetAdaptersInfo(PIP_ADAPTER_INFO, PULONG) override { return ERROR_CALL_NOT_IMPLEMENTED; }
  DWORD GetAdaptersAddresses(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG) override {
    return ERROR_CALL_NOT_IMPLEMENTED;
  }

  // A set routeError is returned before anything is allocated or counted. Otherwise the rows of
  // the family asked for, or all rows for AF_UNSPEC, are copied into a calloc'd table, and each
  // table handed out adds to routeReads.
  DWORD GetIpForwardTable2(ADDRESS_FAMILY family, ROUTE_TABLE** out) override {
    if (routeError) return routeError;
    std::vector<RouteEntry> rows;
    for (const RouteEntry& r : routes)
      if (family == AF_UNSPEC || r.Destination.ss_family == family) rows.push_back(r);
    auto* table = static_cast<ROUTE_TABLE*>(calloc(1, RouteTableSize(ULONG(rows.size()))));
    table->dwNumEntries = ULONG(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) table->table[i] = rows[i];
    *out = table;
    ++routeReads;
    return NO_ERROR;
  }
  // Counting frees beside routeReads lets a test check that every table handed out was given back.
  void FreeIpForwardTable2(ROUTE_TABLE* table) override {
    ++routeFrees;
    free(table);
  }
  DWORD GetIpAddrTable2(ADDRESS_FAMILY family, AddressEntryTable** out) override {
    // perFamilyOnly refuses the AF_UNSPEC query while per-family queries still succeed. Address
    // tables are not counted.
    if (addressError || (perFamilyOnly && family == AF_UNSPEC)) return addressError ? addressError : ERROR_CALL_NOT_IMPLEMENTED;
    std::vector<AddressEntry> rows;
    for (const AddressEntry& a : addresses)
      if (family == AF_UNSPEC || a.Address.ss_family == family) rows.push_back(a);
    auto* table = static_cast<AddressEntryTable*>(calloc(1, AddressEntryTableSize(ULONG(rows.size()))));
    table->dwNumEntries = ULONG(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) table->table[i] = rows[i];
    *out = table;
    return NO_ERROR;
  }
  void FreeIpAddrTable2(AddressEntryTable* table) override { free(table); }
  // The row is recorded before the set error is returned, so failed writes still appear in created
  // and deleted.
  DWORD CreateIpForwardEntry2(RouteEntry* route) override {
    created.push_back(*route);
    return createError;
  }
  DWORD DeleteIpForwardEntry2(RouteEntry* route) override {
    deleted.push_back(*route);
    return deleteError;
  }

  // Fields other than the address, prefix and interface index stay zero.
  void AddAddress(const char* text, UINT8 prefix, ULONG index) {
    AddressEntry a;
    memset(&a, 0, sizeof a);
    a.Address = Sock(text);
    a.PrefixLength = prefix;
    a.InterfaceIndex = index;
    addresses.push_back(a);
  }

  std::vector<RouteEntry> routes;
  std::vector<AddressEntry> addresses;
  std::vector<RouteEntry> created;
  std::vector<RouteEntry> deleted;
  DWORD createError = 0;
  DWORD deleteError = 0;
  DWORD routeError = 0;
  DWORD addressError = 0;
  bool perFamilyOnly = false;
  int routeReads = 0;
  int routeFrees = 0;
};

}  // namespace routing_test
