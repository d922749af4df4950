/*
 * Address patterns become CompressionSet entries, each with a metric. Host-name patterns become
 * DNSCompressionSet entries that add an address entry for every recorded address whose name they
 * match. A query picks the matching entry of its family with the smallest metric. Each metric is
 * computed before its entry is built, so a pattern whose metric raises adds nothing. Resolved
 * names are kept per address in two property lists that clearEntries leaves alone, so rules added
 * after a refresh attach again to names seen earlier.
 */
#include "tunnelmgr/tunnel_settings_resolver.h"

#include "base/exception.h"
#include "base/m_strings.h"
#include "base/string_list.h"
#include "net/ip_address.h"
#include "net/match_rules.h"

namespace {

// Same value portTerm gives for an explicit ":1-65535", so leaving out the ports and naming all of
// them rank equally.
const DWORD kAllPortsTerm = 0xFFFF0;  // 65535 ports times 16
const DWORD kMaxPorts = 65535;
const WCHAR kAllPorts[] = u"1-65535";
// Appended after a resolved address so a derived entry covers that single address. The IPv6 form
// closes the bracket opened before the address.
const WCHAR kHostMask4[] = u"/255.255.255.255:";
const WCHAR kHostMask6[] = u"/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:";

// Every resolver failure comes through here, so callers can look for the failure text inside the
// UException message.
[[noreturn]] void raise(LPCWSTR function, LPCWSTR text) {
  throw UException(-1, UCutSourcePath(__FILE__), function, __LINE__, u"EXCEPTION - %s", text);
}

// The port term of a metric: all ports when the pattern names none.
DWORD portTerm(const UStrings& parts) {
  // Example: "host" gives 0xFFFF0; "host:80,443" gives 2 * 16 = 32.
  if (parts.getCount() < 2) return kAllPortsTerm;
  return UTunnelSettingsResolver::getPortRange(parts.getItem(1)) * 16;
}

}  // namespace

UTunnelSettingsResolver::~UTunnelSettingsResolver() {
  m_resolvedHosts4.deleteAll();
  m_resolvedHosts6.deleteAll();
  clearEntries();
}

void UTunnelSettingsResolver::clearEntries() {
  m_tcpEntries.clear();
  m_tcp6Entries.clear();
  m_dnsEntries.clear();
}

// Splits the text on ',' and each item on '-'. A single value counts as one port and is not
// parsed. A pair must parse to nonzero bounds with high >= low and counts high - low + 1. Three or
// more parts raise. Example: "80,1-10" gives 1 + 10 = 11.
DWORD UTunnelSettingsResolver::getPortRange(const CString& ports) {
  static const WCHAR kFunction[] = u"UTunnelSettingsResolver::getPortRange()";
  UStrings items(ports, u',', 0);
  if (items.getCount() == 0) raise(kFunction, u"invalid port range");
  DWORD total = 0;
  for (int i = 0; i < items.getCount(); ++i) {
    UStrings bounds(items.getItem(i), u'-', 0);
    DWORD count = 0;
    if (bounds.getCount() == 1) {
      count = 1;
    } else if (bounds.getCount() == 2) {
      const DWORD low = toDWORD(Trimmed(bounds.getItem(0)), 0, nullptr);
      const DWORD high = toDWORD(Trimmed(bounds.getItem(1)), 0, nullptr);
      if (low == 0 || high == 0 || high < low) raise(kFunction, u"invalid port range");
      count = high - low + 1;
    } else {
      raise(kFunction, u"invalid port range");
    }
    // Saturates at the cap before the sum could wrap.
    total = count >= kMaxPorts - total ? kMaxPorts : total + count;
  }
  // Example: "65535,1-65535" gives 1, then 65535 >= 65535 - 1 caps the total at 65535 rather than
  // giving 65536.
  return total;
}

// A '*' anywhere in the name adds 0x100000, which is more than the largest port term 0xFFFF0, so
// an exact name ranks before any wildcard. Example: "*.example.com:443" gives 0x100000 + 16.
DWORD UTunnelSettingsResolver::getDNSPatternMetrics(const CString& pattern) {
  UStrings parts(pattern, u':', 0);
  if (parts.getCount() == 0 || parts.getCount() > 2)
    raise(u"UTunnelSettingsResolver::getDNSPatternMetrics()", u"invalid pattern");
  const DWORD wildcard = CString(parts.getItem(0)).Find(u'*') >= 0 ? 0x100000 : 0;
  return wildcard + portTerm(parts);
}

DWORD UTunnelSettingsResolver::getTCPPatternMetrics(const CString& pattern) {
  UStrings parts(pattern, u':', 0);
  if (parts.getCount() == 0 || parts.getCount() > 2)
    raise(u"UTunnelSettingsResolver::getTCPPatternMetrics()", u"invalid pattern");
  UIPv4Subnet subnet;
  subnet.parse(Trimmed(parts.getItem(0)));
  const DWORD prefix = static_cast<DWORD>(subnet.m_mask.asCiscoValue());
  return 0x2000001 - prefix * 0x100000 + portTerm(parts);
}

// The IPv6 form has a 128-bit prefix and base 0x8000001. Example: a /64 mask with "80,443" gives
// 0x8000001 - 64 * 0x100000 + 32.
DWORD UTunnelSettingsResolver::getTCP6PatternMetrics(const CString& pattern) {
  CString address, mask, ports;
  if (UTCP6Match::parse(pattern, address, mask, ports) != 0)
    raise(u"UTunnelSettingsResolver::getTCPPatternMetrics()", u"invalid pattern");
  UIPv6NetmaskExpanded netmask;
  netmask.parse(mask);
  const DWORD prefix = static_cast<DWORD>(netmask.asCiscoValue());
  return 0x8000001 - prefix * 0x100000 + getPortRange(Trimmed(ports)) * 16;
}

// Callers compute the metric before this runs, so a bad pattern cannot stop the push; the refused
// case only empties the expression.
void UTunnelSettingsResolver::appendTCP(CompressionSetArray& target, const CString& pattern, int type, DWORD metric,
                                        const CString& compression) {
  UAutoRefPtr<CompressionSet> set(check_new(new CompressionSet));
  // A refused pattern leaves an entry that matches nothing, not the rules made before the
  // refusal.
  if (set->m_expression.setExpression(pattern, type, u';') != 0) set->m_expression.setExpression(u"", type, u';');
  set->m_metric = metric;
  set->m_compression = compression;
  target.push_back(set);
}

// Splits on ']' as requestCodecsConfiguration does, so IPv6 patterns go only to m_tcp6Entries and
// are tried only against bracketed query keys.
void UTunnelSettingsResolver::addEntryTCP(const CString& pattern, const CString& compression) {
  if (pattern.Find(u']') >= 0) {
    const DWORD metric = getTCP6PatternMetrics(pattern);
    appendTCP(m_tcp6Entries, pattern, TCP6_EXPRESSION_TYPE, metric, compression);
  } else {
    const DWORD metric = getTCPPatternMetrics(pattern);
    appendTCP(m_tcpEntries, pattern, TCP_EXPRESSION_TYPE, metric, compression);
  }
}

void UTunnelSettingsResolver::deriveFromResolved(DNSCompressionSet& entry, const UPropertyList& resolved,
                                                 bool ipv6) {
  for (int i = 0; i < resolved.getCount(); ++i) {
    const UHashTableItem* item = resolved.getItem(i);
    UStrings names(item->m_value, u';', 0);
    for (int n = 0; n < names.getCount(); ++n) {
      CString name(names.getItem(n));
      name.TrimLeft();
      // Empty items, such as the one after the final ';', are skipped.
      if (name.GetLength() == 0) continue;
      if (!entry.m_expression.match(name)) continue;
      if (ipv6)
        appendTCP(m_tcp6Entries, u"[" + item->m_key + kHostMask6 + entry.m_ports, TCP6_EXPRESSION_TYPE,
                  entry.m_metric, entry.m_compression);
      else
        appendTCP(m_tcpEntries, item->m_key + kHostMask4 + entry.m_ports, TCP_EXPRESSION_TYPE, entry.m_metric,
                  entry.m_compression);
    }
  }
}

// Checks the shape and the metric before building, so a raise adds nothing. Derived address
// entries keep this name metric rather than an address metric.
void UTunnelSettingsResolver::addEntryDNS(const CString& pattern, const CString& compression) {
  UStrings parts(pattern, u':', 0);
  if (parts.getCount() == 0 || parts.getCount() > 2)
    raise(u"UTunnelSettingsResolver::addEntryDNS()", u"invalid pattern");
  const DWORD metric = getDNSPatternMetrics(pattern);
  UAutoRefPtr<DNSCompressionSet> set(check_new(new DNSCompressionSet));
  if (set->m_expression.setExpression(parts.getItem(0), DNSHOST_EXPRESSION_TYPE, u';') != 0)
    set->m_expression.setExpression(u"", DNSHOST_EXPRESSION_TYPE, u';');
  // A pattern without ports gets "1-65535", so derived entries always carry an explicit port list.
  set->m_ports = parts.getCount() == 2 ? CString(parts.getItem(1)) : CString(kAllPorts);
  set->m_metric = metric;
  set->m_compression = compression;
  m_dnsEntries.push_back(set);
  // Names seen before the rule are matched here, and later ones in addResolvedHost. Either order
  // gives the same derived entries; only their order, which decides ties, differs.
  deriveFromResolved(*set, m_resolvedHosts4, false);
  deriveFromResolved(*set, m_resolvedHosts6, true);
}

// Each name is stored as " name;" under its address, so the Find check compares whole names. A
// known pair returns before anything is appended, so repeated resolutions do not grow the arrays.
void UTunnelSettingsResolver::addResolvedHost(const CString& host, const CString& address, bool ipv6) {
  UPropertyList& resolved = ipv6 ? m_resolvedHosts6 : m_resolvedHosts4;
  const CString record = u" " + host + u";";
  CString names = resolved.getProperty(address);
  if (names.Find(record) >= 0) return;
  names += record;
  resolved.setProperty(address, names);
  for (const UAutoRefPtr<DNSCompressionSet>& entry : m_dnsEntries) {
    if (!entry->m_expression.match(host)) continue;
    if (ipv6)
      appendTCP(m_tcp6Entries, u"[" + address + kHostMask6 + entry->m_ports, TCP6_EXPRESSION_TYPE, entry->m_metric,
                entry->m_compression);
    else
      appendTCP(m_tcpEntries, address + kHostMask4 + entry->m_ports, TCP_EXPRESSION_TYPE, entry->m_metric,
                entry->m_compression);
  }
}

// The parse only raises on a malformed address, before anything is recorded; the address is stored
// as given.
void UTunnelSettingsResolver::addResolvedHost4(const CString& host, const CString& address) {
  UIPv4Address parsed;
  parsed.parse(address);
  addResolvedHost(host, address, false);
}

// An address not in the eight-group form raises here, before anything is recorded.
void UTunnelSettingsResolver::addResolvedHost6(const CString& host, const CString& address) {
  UIPv6AddressExpanded parsed;
  parsed.parse(address);
  addResolvedHost(host, address, true);
}

CString UTunnelSettingsResolver::getCompressionSettingsForHost(const CString& host, DWORD port) {
  CString result(u"none");
  DWORD best = 0xFFFFFFFFu;
  CString key;
  const CompressionSetArray* entries = nullptr;
  switch (HostAddressType::Parse(host)) {
    case HostAddressType::HOST_ADDRESS_IPV4:
      key.Format(u"%s:%u", static_cast<LPCWSTR>(host), port);
      entries = &m_tcpEntries;
      break;
    case HostAddressType::HOST_ADDRESS_IPV6:
      key.Format(u"[%s]:%u", static_cast<LPCWSTR>(host), port);
      entries = &m_tcp6Entries;
      break;
    default:
      // A host name or malformed text raises before any entry is read.
      raise(u"UTunnelSettingsResolver::getCompressionSettingsForHost()", u"wrong host ip address");
  }
  for (const UAutoRefPtr<CompressionSet>& entry : *entries) {
    if (!entry->m_expression.match(key)) continue;
    if (entry->m_metric < best) {
      best = entry->m_metric;
      result = entry->m_compression;
    }
  }
  return result;
}
