// Host names to loopback addresses (HostMapper), and the resolution of host names through the
// tunnel that widens the split and access scopes by the addresses found.
#include <cstdlib>
#include <ctime>

#include "base/crypted_string.h"
#include "base/exception.h"
#include "base/m_strings.h"
#include "base/message_format.h"
#include "base/scope_log.h"
#include "base/wscan.h"
#include "gateway/lumbrix.h"
#include "net/ip_address.h"
#include "tunnelmgr/session_gateway.h"
#include "tunnelmgr/tunnel_manager.h"
#include "tunnelmgr/tunnel_settings_resolver.h"

namespace {

const int kShrinkAboveHosts = 10000;
const int kShrinkAgeSeconds = 1200;
const int kLoopbackChoices = 65536;

CString loopbackAddress(unsigned r, BYTE lastOctet) {
  CString text;
  text.Format(u"127.%u.%u.%u", r % 256, r / 256, static_cast<unsigned>(lastOctet));
  return text;
}

LONGLONG readSeconds(const CString& text) {
  LONGLONG value = 0;
  if (vemto::WScan(text, u"%I64d", &value) != 1) return 0;
  return value;
}

// Drops one host from the three lists: its address's entry first, then the host's own two.
void removeMapping(UTunnelManager::HostMapper& mapper, const CString& host) {
  const CString address = mapper.getProperty(host);
  mapper.m_addressMap.deleteItem(address);
  mapper.deleteItem(host);
  mapper.m_creationTimes.deleteItem(host);
}

}  // namespace

CString UTunnelManager::HostMapper::mapHost(LPCWSTR host, LPCWSTR defaultAddress) {
  if (UHashTableItem* known = findItem(host)) return known->m_value;
  if (getCount() > kShrinkAboveHosts) shrink(kShrinkAgeSeconds);

  CString candidate(defaultAddress ? defaultAddress : u"");
  const bool bothIPv6 = HostAddressType::Parse(host) == HostAddressType::HOST_ADDRESS_IPV6 &&
                        HostAddressType::Parse(candidate) == HostAddressType::HOST_ADDRESS_IPV6;
  if (!bothIPv6) {
    unsigned r = static_cast<unsigned>(rand() * 65535 / 32767) & 0xFFFF;
    if (candidate.Left(4) != u"127.") candidate = loopbackAddress(r, m_lastOctet);
    int tries = 0;
    while (m_addressMap.findItem(candidate)) {
      // Every address of the octet taken: fail before anything is stored.
      if (++tries > kLoopbackChoices)
        U_THROW(u"UTunnelManager::HostMapper::mapHost()", u"EXCEPTION - %s", u"no free loopback address");
      r = (r + 1) % kLoopbackChoices;
      candidate = loopbackAddress(r, m_lastOctet);
    }
  }

  // Seconds since 1970 in 64 bits: no range to check, and all three lists are written together.
  CString seconds;
  seconds.Format(u"%I64d", static_cast<LONGLONG>(time(nullptr)));
  setProperty(host, candidate);
  m_creationTimes.setProperty(host, seconds);
  m_addressMap.setProperty(candidate, host);
  return candidate;
}

void UTunnelManager::HostMapper::shrink(int ageSeconds) {
  const LONGLONG now = static_cast<LONGLONG>(time(nullptr));
  CString oldest;
  bool haveOldest = false;
  LONGLONG oldestTime = 0x7FFFFFFFFFFFFFFFLL;
  for (int i = 0; i < m_creationTimes.getCount();) {
    const UHashTableItem* item = m_creationTimes.getItem(i);
    const CString host = item->m_key;
    const LONGLONG made = readSeconds(item->m_value);
    if (made < oldestTime) {
      oldestTime = made;
      oldest = host;
      haveOldest = true;
    }
    if (now - made > static_cast<LONGLONG>(ageSeconds)) {
      // A listener is bound to the mapped address, not to the remote name: look for either, so
      // an address still serving a tunnel is not handed to another host.
      const CString address = getProperty(host);
      const bool listening = (m_pOwner && (m_pOwner->haveListener(host, 0) ||
                                           (address.GetLength() && m_pOwner->haveListener(address, 0))));
      if (!listening) {
        removeMapping(*this, host);
        continue;  // the next entry moved into this place
      }
    }
    ++i;
  }
  if (haveOldest) removeMapping(*this, oldest);
  CString count;
  count.Format(u"%d", m_creationTimes.getCount());
  U_LOG(U_LOG_INFO, u"UTunnelManager::HostMapper::shrink", formatMessage(u"%1, %2", u"onexit count", count));
}

namespace {

// The scope items of an address for every matching DNS entry "pattern[:ports]", in the form of
// the family, that the expression text does not hold yet; each led by ';'.
CString newScopeItems(const UStrings& entries, const CString& address, const CString& expressionText, bool ipv6) {
  CString additions;
  for (int i = 0; i < entries.getCount(); ++i) {
    const CString entry(entries.getItem(i));
    CString pattern, ports;
    const int colon = SplitString(entry, pattern, ports, u':', false, true);
    CString item;
    if (ipv6) {
      if (colon < 0 || ports.GetLength() == 0)
        U_THROW(u"UTunnelManager::resolveHost6()", u"EXCEPTION - %s, %s", u"wrong item", static_cast<LPCWSTR>(entry));
      item.Format(u"[%s/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:%s", static_cast<LPCWSTR>(address),
                  static_cast<LPCWSTR>(ports));
    } else {
      item = address + (colon >= 0 ? CString(u"/255.255.255.255:") + ports : CString(u"/255.255.255.255"));
    }
    if (expressionText.Find(item) >= 0 || additions.Find(u";" + item) >= 0) continue;
    additions += u";" + item;
  }
  return additions;
}

void extendScope(UExpressionMatch& scope, CString& text, const CString& additions, int type, LPCWSTR function,
                 LPCWSTR failure) {
  if (additions.GetLength() == 0) return;
  const CString extended = text + additions;
  if (scope.setExpression(extended, type, u';') != 0)
    throw UException(-1, UCutSourcePath(__FILE__), function, __LINE__, u"EXCEPTION - %s, %s", failure,
                     static_cast<LPCWSTR>(extended));
  text = extended;
}

// The DNS split entries that name the host (under the manager lock); false, logged, for none.
bool splitEntriesFor(UTunnelManager& m, LPCWSTR function, LPCWSTR host, UStrings& entries) {
  UAutoSync lock(m.m_lock.getCriticalSection(), INFINITE);
  if (m.m_spDNSSplit.matchEntries(host, entries)) return true;
  U_LOG(U_LOG_DEBUG, function, formatMessage(u"Tunnel not used to resolve host %1", host));
  return false;
}

void logOutcome(LPCWSTR function, LPCWSTR host, const CString& address) {
  CString line;
  line.Format(u" - (\"%s\" => \"%s\")", host, static_cast<LPCWSTR>(address));
  U_LOG(U_LOG_INFO, function, line);
}

}  // namespace

int UTunnelManager::resolveHost4(LPCWSTR host, CString& address) {
  static const WCHAR kName[] = u"UTunnelManager::resolveHost4";
  U_SCOPE_LOG(U_LOG_DEBUG, kName);
  updateSettings();
  UStrings splitEntries;
  if (!splitEntriesFor(*this, kName, host, splitEntries)) return 2;

  int failed = 0;
  int result = uEventHandlerTunnelRemoteHostResolve(m_pEventHandler, host, 0, &address, &failed);
  if (result == 3) {
    result = SessionGateway(*this)->GetLumbrixHostByName(host, address);
  } else {
    result = failed ? 1 : 0;
  }

  if (result == 0) {
    UAutoSync lock(m_lock.getCriticalSection(), INFINITE);
    U_LOG(U_LOG_INFO, kName, formatMessage(u"%1 %2 %3", u"host resolved", host, address));
    getSettingsResolver().addResolvedHost4(host, address);
    if (!m_spLAN4Split.match(address))
      extendScope(m_spLAN4Split, m_strLAN4Split, newScopeItems(splitEntries, address, m_strLAN4Split, false),
                  TCP_EXPRESSION_TYPE, kName, u"m_spLANSplit.setExpression() failed");
    UStrings accessEntries;
    if (!m_spDNSAccess.matchEntries(host, accessEntries)) {
      U_LOG(U_LOG_WARNING, kName, formatMessage(u"%1 %2", u"access denied or this is IP address", host));
    } else {
      extendScope(m_spLAN4Access, m_strLAN4Access, newScopeItems(accessEntries, address, m_strLAN4Access, false),
                  TCP_EXPRESSION_TYPE, kName, u"m_spLANAccess.setExpression() failed");
    }
  }
  logOutcome(kName, host, address);
  return result;
}

int UTunnelManager::resolveHost6(LPCWSTR host, CString& address) {
  static const WCHAR kName[] = u"UTunnelManager::resolveHost6";
  U_SCOPE_LOG(U_LOG_DEBUG, kName);
  updateSettings();
  UStrings splitEntries;
  if (!splitEntriesFor(*this, kName, host, splitEntries)) return 2;

  int failed = 0;
  const int answer = uEventHandlerTunnelRemoteHostResolve(m_pEventHandler, host, 1, &address, &failed);
  int result = 0;
  if (answer != 3) result = failed ? 1 : 0;

  if ((answer == 3 || failed == 0) && address.GetLength() &&
      HostAddressType::Parse(address) == HostAddressType::HOST_ADDRESS_IPV6) {
    U_LOG(U_LOG_INFO, kName, formatMessage(u"%1 %2 %3", u"host resolved", host, address));
    // Rules and the resolver read only the eight-group form; the caller keeps the answer as given.
    const CString expanded = UIPv6Address::Expand(address);
    UAutoSync lock(m_lock.getCriticalSection(), INFINITE);
    getSettingsResolver().addResolvedHost6(host, expanded);
    if (!m_spLAN6Split.match(expanded))
      extendScope(m_spLAN6Split, m_strLAN6Split, newScopeItems(splitEntries, expanded, m_strLAN6Split, true),
                  TCP6_EXPRESSION_TYPE, kName, u"m_spLANSplit.setExpression() failed");
    UStrings accessEntries;
    if (m_spDNSAccess.matchEntries(host, accessEntries)) {
      extendScope(m_spLAN6Access, m_strLAN6Access, newScopeItems(accessEntries, expanded, m_strLAN6Access, true),
                  TCP6_EXPRESSION_TYPE, kName, u"m_spLANAccess.setExpression() failed");
    } else {
      U_LOG(U_LOG_WARNING, kName, formatMessage(u"%1 %2", u"access denied or this is IP address", host));
    }
  }
  logOutcome(kName, host, address);
  return result;
}
