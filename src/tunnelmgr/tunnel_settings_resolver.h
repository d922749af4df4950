// UTunnelSettingsResolver: which codec list applies to a connection to a given address and
// port. Entries are address-and-port patterns and host-name patterns, each with a codec list;
// host-name patterns turn into address entries for every address a matching name resolved to.
// Among matching entries the smallest metric (the narrowest pattern) wins, the first added
// among equals. No lock of its own: the tunnel manager calls it under its manager lock.
#pragma once

#include <vector>

#include "base/auto_ref.h"
#include "base/cstring.h"
#include "base/hash_table.h"
#include "base/object.h"
#include "net/expression_match.h"
#include "platform/types.h"

class UTunnelSettingsResolver : public UObject {
 public:
  // One address-and-port entry (UTCPMatch "a/m:ports" or UTCP6Match "[a/m]:ports").
  class CompressionSet : public IAutoRef<CompressionSet> {
   public:
    CompressionSet() : m_metric(0) {}
    ~CompressionSet() override {}
    UExpressionMatch m_expression;
    DWORD m_metric;
    CString m_compression;
  };

  // One host-name entry (UDNSMatch) with the port list of its pattern.
  class DNSCompressionSet : public IAutoRef<DNSCompressionSet> {
   public:
    DNSCompressionSet() : m_metric(0) {}
    ~DNSCompressionSet() override {}
    UExpressionMatch m_expression;
    CString m_ports;
    DWORD m_metric;
    CString m_compression;
  };

  typedef std::vector<UAutoRefPtr<CompressionSet>> CompressionSetArray;
  typedef std::vector<UAutoRefPtr<DNSCompressionSet>> DNSCompressionSetArray;

  UTunnelSettingsResolver() {}
  ~UTunnelSettingsResolver() override;
  UTunnelSettingsResolver(const UTunnelSettingsResolver&) = delete;
  UTunnelSettingsResolver& operator=(const UTunnelSettingsResolver&) = delete;

  // Appends an address entry: IPv6 when the pattern holds ']', else IPv4. A pattern the
  // expression refuses gives an entry that matches nothing; one whose metric cannot be
  // computed ("invalid pattern", "invalid port range", "invalid value") adds nothing and raises.
  void addEntryTCP(const CString& pattern, const CString& compression);
  // Appends a host-name entry ("host" or "host:ports") and derives address entries for the
  // names resolved so far that it matches. Raises "invalid pattern" and the metric's failures.
  void addEntryDNS(const CString& pattern, const CString& compression);
  // Records that name resolved to the dotted IPv4 address (raises "invalid value" otherwise)
  // and derives an address entry from every host-name entry that matches it; nothing when the
  // pair is known already.
  void addResolvedHost4(const CString& host, const CString& address);
  // The same for an IPv6 address in the eight-group form.
  void addResolvedHost6(const CString& host, const CString& address);

  // The codec list for an address and port; "none" when no entry matches. Raises "wrong host
  // ip address" for a host that is no address.
  CString getCompressionSettingsForHost(const CString& host, DWORD port);

  // Specificity of a pattern: smaller is narrower. Raise "invalid pattern", "invalid port
  // range" or "invalid value".
  static DWORD getDNSPatternMetrics(const CString& pattern);
  static DWORD getTCPPatternMetrics(const CString& pattern);   // "a/m" or "a/m:ports"
  static DWORD getTCP6PatternMetrics(const CString& pattern);  // "[a/m]:ports"
  // Ports a list "p,lo-hi,..." names, at most 65535. Raises "invalid port range".
  static DWORD getPortRange(const CString& ports);

  // Drops every entry (the resolved names stay).
  void clearEntries();

  const CompressionSetArray& tcpEntries() const { return m_tcpEntries; }
  const CompressionSetArray& tcp6Entries() const { return m_tcp6Entries; }
  const DNSCompressionSetArray& dnsEntries() const { return m_dnsEntries; }
  const UPropertyList& resolvedHosts4() const { return m_resolvedHosts4; }
  const UPropertyList& resolvedHosts6() const { return m_resolvedHosts6; }

 private:
  void appendTCP(CompressionSetArray& target, const CString& pattern, int type, DWORD metric,
                 const CString& compression);
  void deriveFromResolved(DNSCompressionSet& entry, const UPropertyList& resolved, bool ipv6);
  void addResolvedHost(const CString& host, const CString& address, bool ipv6);

  CompressionSetArray m_tcpEntries;
  CompressionSetArray m_tcp6Entries;
  DNSCompressionSetArray m_dnsEntries;
  UPropertyList m_resolvedHosts4;  // address -> " name;" for each name, in order
  UPropertyList m_resolvedHosts6;
};
