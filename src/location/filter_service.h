// The client of the DNS relay proxy (filter-redirection) service: one context handle opened on
// the service over local RPC, one remote call per operation, each outcome logged and returned as
// the RPC status (0 for success).
//
// The service is reached on the "ncalrpc" endpoint "VemtoFltRedirSrv" and only when a process
// running as root serves it: an endpoint that another account registered (the service being
// down) is refused at connect, so a user's process never receives the VPN's DNS settings. Where
// no such service runs, Connect answers 1722 (RPC_S_SERVER_UNAVAILABLE) and the callers go on
// without it.
//
// No lock of its own: an owner that uses one instance from several threads makes the calls one
// at a time. Connect calls of different instances are serialised (they share the process-wide
// binding handle of the open call).
#pragma once

#include "base/cstring.h"
#include "platform/windows.h"

namespace vemto {

// The record of the mapping-rule procedures: 44 bytes, marshalled as one flat block.
struct FilterServiceMappingRule {
  SHORT family;               // AF_INET (2) or AF_INET6 (23)
  SHORT protocol;             // IP protocol number; 6 (TCP) for dynamic mapping
  SHORT sourcePort;           // network byte order as the caller keeps it
  BYTE sourceAddress[16];     // IPv4: the first four bytes in network byte order, the rest zero
  SHORT destinationPort;
  BYTE destinationAddress[16];
  LONG processId;
};
static_assert(sizeof(FilterServiceMappingRule) == 44, "the wire block of a mapping rule is 44 bytes");

class IFilterService {
 public:
  virtual ~IFilterService() = default;
  virtual LONG Connect() = 0;
  virtual bool IsConnected() = 0;
  virtual LONG Disconnect() = 0;
  virtual LONG FltServiceAddMappingRule(const FilterServiceMappingRule* rule) = 0;
  virtual LONG FltServiceRemoveMappingRule(const FilterServiceMappingRule* rule) = 0;
  virtual LONG AddStaticEntry(LPCWSTR name, LPCWSTR address) = 0;
  virtual LONG RemoveStaticEntry(LPCWSTR name, LPCWSTR address) = 0;
  virtual LONG SetVPNDNSAccessPattern(LPCWSTR dnsAddresses, LPCWSTR pattern) = 0;
  virtual LONG RemoveVPNDNSAccessPattern() = 0;
  virtual LONG SetExcludedDomainNames(LPCWSTR domainNames) = 0;
  virtual LONG FltServiceRemoveExcludedDomainNames() = 0;
  virtual LONG DynamicUpdatePacketFilterSet(LONG value) = 0;
  virtual LONG InterceptDNSforAlwaysConnected() = 0;
  virtual LONG InsertVPNDNSSuffix(LPCWSTR suffixes, CHAR flag) = 0;
  virtual LONG RemoveVPNDNSSuffix() = 0;
  // address: IPv4 in network byte order; port in host byte order, sent unchanged.
  virtual LONG EnableDynamicMapping(DWORD address, USHORT port, DWORD processId) = 0;
  virtual LONG DisableDynamicMapping() = 0;
};

class FilterService : public IFilterService {
 public:
  FilterService() = default;
  // Disconnects; nothing it raises leaves.
  ~FilterService() override;
  FilterService(const FilterService&) = delete;
  FilterService& operator=(const FilterService&) = delete;

  LONG Connect() override;
  bool IsConnected() override { return m_context != nullptr; }
  LONG Disconnect() override;
  // Both raise UException ("unknown type") after the call for a rule of a family other than
  // AF_INET and AF_INET6, when they build the log line.
  LONG FltServiceAddMappingRule(const FilterServiceMappingRule* rule) override;
  LONG FltServiceRemoveMappingRule(const FilterServiceMappingRule* rule) override;
  LONG AddStaticEntry(LPCWSTR name, LPCWSTR address) override;
  LONG RemoveStaticEntry(LPCWSTR name, LPCWSTR address) override;
  LONG SetVPNDNSAccessPattern(LPCWSTR dnsAddresses, LPCWSTR pattern) override;
  LONG RemoveVPNDNSAccessPattern() override;
  LONG SetExcludedDomainNames(LPCWSTR domainNames) override;
  LONG FltServiceRemoveExcludedDomainNames() override;
  LONG DynamicUpdatePacketFilterSet(LONG value) override;
  LONG InterceptDNSforAlwaysConnected() override;
  LONG InsertVPNDNSSuffix(LPCWSTR suffixes, CHAR flag) override;
  LONG RemoveVPNDNSSuffix() override;
  LONG EnableDynamicMapping(DWORD address, USHORT port, DWORD processId) override;
  LONG DisableDynamicMapping() override;

  // The log text of a rule, cut to 199 characters: "a.b.c.d:port => a.b.c.d:port" for
  // AF_INET, empty for AF_INET6 and for a null rule (logged); UException for other families.
  static CString toString(const FilterServiceMappingRule* rule);

 private:
  // Frees the client side of the context without contacting the service.
  void DestroyContext();

  void* m_context = nullptr;
};

}  // namespace vemto
