// The manager's read-only reports: one listener's details, traffic and statistics record, the
// tables of listeners, host maps and scopes, and the per-resource traffic totals that the
// garbage thread refreshes. Each walks the listener list under the manager lock and calls the
// listeners' own operations inside it (manager lock first, then a listener's).
#include <string>

#include "base/exception.h"
#include "base/m_strings.h"
#include "base/message_format.h"
#include "base/sync.h"
#include "lithweave/xer_encoder.h"
#include "net/ip_address.h"
#include "tunnel/ip_server.h"
#include "tunnelmgr/tunnel_manager.h"

namespace {

// The first listener bound to host (case ignored) and to exactly this port; the caller holds
// the manager lock.
UIPServer* findListener(const UList& listeners, LPCWSTR host, DWORD port) {
  // Walks the list in order and returns the first match, skipping null entries; a null host is
  // compared as the empty text. The port is compared as a full DWORD, so 8001 + 65536 matches no
  // listener rather than wrapping to 8001.
  for (int i = 0; i < listeners.getCount(); ++i) {
    auto* listener = static_cast<UIPServer*>(listeners.getObject(i));
    if (listener && listener->m_strHost.CompareNoCase(host ? host : u"") == 0 &&
        static_cast<DWORD>(listener->m_nPort) == port)
      return listener;
  }
  return nullptr;
}

// Logs a failure the way every report's boundary does and answers its code.
int caught(LPCWSTR function, const UException& e) {
  // The message is written only when the error level is enabled, but the exception's code is
  // returned either way.
  if (ULogEnabled(U_LOG_ERROR)) {
    CString text(u"EXCEPTION caught: ");
    text += e.getMessage();
    ULogWrite(U_LOG_ERROR, __FILE__, __LINE__, function, text);
  }
  return e.getErrorCode();
}

// Anything other than a UException carries no message or code, so only the report's name is logged
// and -1 is returned.
int caughtOther(LPCWSTR function) {
  if (ULogEnabled(U_LOG_ERROR)) {
    CString text(function);
    text += u"() - EXCEPTION";
    ULogWrite(U_LOG_ERROR, __FILE__, __LINE__, function, text);
  }
  return -1;
}

// Runs a report's body at its boundary: a failure is logged under the report's name and its
// code (-1 for anything but a UException) becomes the result.
template <typename Body>
int guarded(LPCWSTR function, Body&& body) {
  // The body's own result passes straight through; callers take the manager lock before calling
  // this, so the logging below also runs under that lock.
  try {
    return body();
  } catch (const UException& e) {
    return caught(function, e);
  } catch (...) {
    return caughtOther(function);
  }
}

// A host for the tunnel table: unchanged for an IPv4 address or a host name, in brackets for
// an IPv6 address; anything else raises.
CString tableHost(const CString& host) {
  switch (HostAddressType::Parse(host)) {
    case HostAddressType::HOST_ADDRESS_IPV4:
    case HostAddressType::HOST_ADDRESS_HOSTNAME:
      return host;
    case HostAddressType::HOST_ADDRESS_IPV6:
      return u"[" + host + u"]";
    default:
      U_THROW(u"UTunnelManager::getTunnelsTable", u"%s", u"invalid host");
  }
}

}  // namespace

// Both checks must pass before the listener fills the list; the list is not cleared here, so the
// listener's entries are added to whatever the caller passed in.
int UTunnelManager::getTunnelDetails(LPCWSTR host, DWORD port, UPropertyList& list) {
  static const WCHAR kName[] = u"UTunnelManager::getTunnelDetails";
  UAutoSync guard(m_lock.getCriticalSection(), INFINITE);
  return guarded(kName, [&] {
    UIPServer* listener = findListener(m_listeners, host, port);
    if (!listener) U_THROW(kName, u"UTunnelManager::getTunnelDetails() - no tunnel for %s:%u", host ? host : u"", port);
    if (!listener->isListening())
      U_THROW(kName, u"UTunnelManager::getTunnelDetails() - tunnel for %s:%u is already dead", host ? host : u"", port);
    listener->getTunnelDetails(&list);
    return 0;
  });
}

int UTunnelManager::getTunnelStatistics(LPCWSTR host, DWORD port, UPropertyList& list) {
  static const WCHAR kName[] = u"UTunnelManager::getTunnelStatistics";
  UAutoSync guard(m_lock.getCriticalSection(), INFINITE);
  return guarded(kName, [&] {
    CString portText;
    portText.Format(u"%u", port);
    UIPServer* listener = findListener(m_listeners, host, port);
    if (!listener)
      U_THROW(kName, u"EXCEPTION - %s, %s, %s", u"no tunnel for this ip:port", host ? host : u"",
              static_cast<LPCWSTR>(portText));
    if (!listener->isListening())
      U_THROW(kName, u"EXCEPTION - %s, %s, %s", u"tunnel for ip:port is already dead", host ? host : u"",
              static_cast<LPCWSTR>(portText));
    // getTraffic fills the four totals in order; the third is reported as send_server and the
    // fourth as recv_server, so totals 1, 2, 3, 4 give recv_client=1, send_client=2,
    // recv_server=4, send_server=3.
    ULONGLONG totals[4] = {0, 0, 0, 0};
    listener->getTraffic(&totals[0], &totals[1], &totals[2], &totals[3]);
    // Clearing happens only after both lookups succeed, so a failed call leaves the caller's list
    // as it was.
    list.deleteAll();
    const struct {
      LPCWSTR name;
      ULONGLONG value;
    } items[] = {{u"recv_client", totals[0]},
                 {u"send_client", totals[1]},
                 {u"recv_server", totals[3]},
                 {u"send_server", totals[2]}};
    // Items are added in array order, so the names always come out in this fixed order whatever
    // their values.
    for (const auto& item : items) {
      CString value;
      value.Format(u"%I64u", item.value);
      list.addItem(item.name, value);
    }
    return 0;
  });
}

// Unlike the two reports above, there is no listening check: a stopped listener still yields its
// record, encoded as short-form XER text.
int UTunnelManager::getTunnelStatisticsExt(LPCWSTR host, DWORD port, CString& text) {
  static const WCHAR kName[] = u"UTunnelManager::getTunnelStatisticsExt";
  UAutoSync guard(m_lock.getCriticalSection(), INFINITE);
  return guarded(kName, [&] {
    UIPServer* listener = findListener(m_listeners, host, port);
    if (!listener) {
      CString portText;
      portText.Format(u"%u", port);
      U_THROW(u"UTunnelManager::getTunnelStatisticsExt()", u"EXCEPTION - %s, %s, %s", u"no tunnel for this ip:port",
              host ? host : u"", static_cast<LPCWSTR>(portText));
    }
    // A listener that no longer listens still has its record.
    UStatsVServer stats = listener->getStats();
    UDataXEREncoder encoder;
    encoder.setShortForm(true);
    stats.acceptVisitor(&encoder);
    text = encoder.getText();
    return 0;
  });
}

// Runs in the garbage thread's pass; its result is dropped, so a failure is only logged. Each
// listener hands over its deltas, and the listener is expected to restart them from zero.
void UTunnelManager::UpdateStats() {
  static const WCHAR kName[] = u"UTunnelManager::UpdateStats";
  UAutoSync guard(m_lock.getCriticalSection(), INFINITE);
  guarded(kName, [&] {
    for (int i = 0; i < m_listeners.getCount(); ++i) {
      auto* listener = static_cast<UIPServer*>(m_listeners.getObject(i));
      if (!listener) continue;
      ULONGLONG serverEgressOut = 0, serverIngressIn = 0, tunnelIngressIn = 0, tunnelEgressOut = 0;
      // Mapping into the totals: server egress_out counts as recv_client, server ingress_in as
      // send_client, tunnel ingress_in as recv_server and tunnel egress_out as send_server.
      listener->getTrafficDelta(&serverEgressOut, &serverIngressIn, &tunnelIngressIn, &tunnelEgressOut);
      // Listeners without a resource id contribute to the entry with the empty key.
      const CString resource = listener->m_properties.getProperty(u"TwyneResourceID");
      const LPCWSTR key = resource;
      // operator[] creates a zero entry for a resource seen the first time; nothing here removes
      // entries, so a resource keeps its totals after its listeners close.
      UResourceTraffic& totals = m_resourceStats[std::u16string(key, static_cast<size_t>(resource.GetLength()))];
      // Unsigned sums: the totals wrap at 2^64.
      totals.recv_server += tunnelIngressIn;
      totals.send_server += tunnelEgressOut;
      totals.recv_client += serverEgressOut;
      totals.send_client += serverIngressIn;
    }
    return 0;
  });
}

// The lookup is exact, case included: "/Common/APP" does not find "/Common/app". On a miss, totals
// is left unchanged and -1 is returned.
int UTunnelManager::getResourceStatistics(const CString& resourceId, UResourceTraffic& totals) {
  static const WCHAR kName[] = u"UTunnelManager::getResourceStatistics";
  UAutoSync guard(m_lock.getCriticalSection(), INFINITE);
  return guarded(kName, [&] {
    const LPCWSTR key = resourceId;
    const auto found = m_resourceStats.find(std::u16string(key, static_cast<size_t>(resourceId.GetLength())));
    if (found == m_resourceStats.end()) U_THROW(kName, u"%s", u"no resource found");
    totals = found->second;
    return 0;
  });
}

namespace {

// The tables are shown only when the gateway's tunnel settings say "show_remote_address" is a
// number other than 0.
bool remoteAddressShown(const UPropertyList& settings) {
  // A missing item, an unparsable value such as "x" or "", and "0" all hide the tables; any other
  // integer, such as "2", shows them.
  const UHashTableItem* item = settings.findItem(u"show_remote_address");
  if (!item) return false;
  int ok = 0;
  const int value = toInt(item->m_value, 0, &ok);
  return ok && value != 0;
}

}  // namespace

// When hidden, this returns an empty table rather than "access denied". A line is appended only
// once complete, so if one listener throws, the table keeps the earlier lines and drops that
// listener and every later one; the error code is discarded.
CString UTunnelManager::getTunnelsTable() {
  static const WCHAR kName[] = u"UTunnelManager::getTunnelsTable";
  UAutoSync guard(m_lock.getCriticalSection(), INFINITE);
  CString table;
  if (!remoteAddressShown(m_tunnelSettings)) return table;
  guarded(kName, [&] {
    for (int i = 0; i < m_listeners.getCount(); ++i) {
      auto* listener = static_cast<UIPServer*>(m_listeners.getObject(i));
      if (!listener) continue;
      CString line;
      line.Format(u"%s:%u => ", static_cast<LPCWSTR>(tableHost(listener->m_strHost)),
                  static_cast<unsigned>(listener->m_nPort));
      // Type 2 listeners are shown as 0:0 without reading their remote properties.
      if (listener->m_nTunnelType == 2) {
        line += u"0:0\n";
      } else {
        // A missing RemotePort counts as 0; a missing RemoteHost reaches tableHost as empty text
        // and throws.
        const int remotePort = listener->m_properties.getProperty(u"RemotePort", 0);
        if (remotePort < 0) U_THROW(kName, u"%s", u"input value is negative");
        if (remotePort > 65535) U_THROW(kName, u"%s", u"input value is greater then USHORT_MAX");
        CString remote;
        remote.Format(u"%s:%ud\n", static_cast<LPCWSTR>(tableHost(listener->m_properties.getProperty(u"RemoteHost"))),
                      static_cast<unsigned>(remotePort));
        line += remote;
      }
      table += line;
    }
    return 0;
  });
  return table;
}

// Each mapper's toString separates entries with a newline and key from value with '='; the two
// texts are joined directly, so the last entry of the first map and the first entry of the second
// share a line.
CString UTunnelManager::getHostTable() {
  UAutoSync guard(m_lock.getCriticalSection(), INFINITE);
  if (!remoteAddressShown(m_tunnelSettings)) return u"access denied";
  return m_hostMapper10.toString(u'\n', u'=') + m_hostMapper11.toString(u'\n', u'=');
}

// Keywords are matched exactly, case included; anything unknown answers "access denied".
CString UTunnelManager::showTable(const CString& keyword) {
  UAutoSync guard(m_lock.getCriticalSection(), INFINITE);
  if (!remoteAddressShown(m_tunnelSettings)) return u"access denied";
  // The empty keyword lists the known keywords joined by ';', in the order m_scopeKeywords holds
  // them.
  if (keyword.GetLength() == 0) {
    CString words;
    for (int i = 0; i < m_scopeKeywords.getCount(); ++i) {
      if (i > 0) words += u';';
      words += m_scopeKeywords.getItem(i);
    }
    return words;
  }
  // Each other keyword's table is built by a nested call, skipping "all" itself so it does not
  // recurse forever; the nested calls take the manager lock again while this thread already holds
  // it.
  if (keyword == u"all") {
    CString all;
    for (int i = 0; i < m_scopeKeywords.getCount(); ++i) {
      const CString word = m_scopeKeywords.getItem(i);
      if (word == u"all") continue;
      CString section;
      section.Format(u"=== %s ===\r\n%s\r\n\r\n", static_cast<LPCWSTR>(word), static_cast<LPCWSTR>(showTable(word)));
      all += section;
    }
    return all;
  }
  if (keyword == u"split") return m_spLAN4Split.toString() + m_spLAN6Split.toString();
  if (keyword == u"split_dns") return m_spDNSSplit.toString();
  if (keyword == u"access") return m_spLAN4Access.toString() + m_spLAN6Access.toString();
  if (keyword == u"access_dns") return m_spDNSAccess.toString();
  if (keyword == u"host") return getHostTable();
  if (keyword == u"tunnels") return getTunnelsTable();
  return u"access denied";
}
