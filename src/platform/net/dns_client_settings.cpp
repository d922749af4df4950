// The DNS client's TCP/IP values (platform/dns_client.h): the checks of server and domain texts,
// the resolution they give, and the filling of the registry values from the host.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/dbus.h"
#include "platform/dns_client.h"
#include "platform/iphlpapi.h"
#include "platform/net/dhcp_lease.h"
#include "platform/net/dns_client_internal.h"
#include "platform/net/interface_metrics.h"
#include "platform/net/netlink_linux.h"
#include "platform/net/resolver_config.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/utf.h"

namespace vemto_platform {
namespace dnsclient {

namespace {

// Key paths passed to the Reg* calls.
const char16_t kParams[] = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
const char16_t kIfaces[] = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";
// A value named `name` plus this suffix marks `name` as patched by someone else. The setters then
// leave `name` alone.
const char16_t kBackupSuffix[] = u"_Vemto_BACKUP_VALUE";

// Converts UTF-8 text to the UTF-16 form the registry functions take.
std::u16string U16(const std::string& s) { return Utf8ToUtf16(s.c_str(), s.size()); }

// The appended comma flushes the last piece. Commas, blanks and tabs all separate, and empty
// pieces are dropped: "a, b,,c" gives a, b, c.
std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> out;
  std::string piece;
  for (char c : list + ",") {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!piece.empty()) out.push_back(piece);
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }
  return out;
}

// Puts the separator only between items, so an empty list gives "".
std::string Join(const std::vector<std::string>& items, char separator) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out.push_back(separator);
    out += s;
  }
  return out;
}

// ---- registry access ----

bool HasBackup(HKEY key, const std::u16string& name) {
  return RegQueryValueExW(key, (name + kBackupSuffix).c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

void SetSz(HKEY key, const char16_t* name, const std::string& text) {
  if (HasBackup(key, name)) return;  // patched: the patcher's value stands until it restores it
  std::u16string data = U16(text);
  data.push_back(u'\0');
  // The byte size counts the terminating NUL, at two bytes per UTF-16 unit.
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size() * 2));
}

// Each item is NUL-terminated and a final NUL ends the list. An empty list becomes a single NUL,
// two bytes in total.
void SetMulti(HKEY key, const char16_t* name, const std::vector<std::string>& items) {
  if (HasBackup(key, name)) return;
  std::u16string data;
  for (const std::string& item : items) {
    data += U16(item);
    data.push_back(u'\0');
  }
  data.push_back(u'\0');
  RegSetValueExW(key, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                 static_cast<DWORD>(data.size() * 2));
}

void SetDword(HKEY key, const char16_t* name, DWORD v) {
  if (HasBackup(key, name)) return;
  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

// The first query gets the type and size; only string types are accepted. The buffer has two extra
// zeroed units, so the data is terminated even if stored without a NUL. The conversion stops at
// the first NUL, so a multi-string gives only its first entry.
std::string GetSz(HKEY key, const char16_t* name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::string();
  if (type != REG_SZ && type != REG_MULTI_SZ && type != REG_EXPAND_SZ) return std::string();
  std::vector<char16_t> data(size / 2 + 2, 0);
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) != ERROR_SUCCESS)
    return std::string();
  return Utf16ToUtf8(data.data());
}

// ---- the host ----

std::string DottedText(const BYTE* b) {
  char text[16];
  snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

struct HostLink {
  DWORD index = 0;
  std::string name;
  bool up = false;
  std::vector<std::string> ipv4;
  bool dhcp = false;
  std::string leaseAddress;
};

// Appends one entry per non-loopback link; *out is not cleared. A link is up when it is
// administratively up and operationally up or unknown. Its IPv4 addresses are kept both as dotted
// text and as network-order DWORDs. dhcp is true only when a lease names one of those current
// addresses.
bool ReadHostLinks(std::vector<HostLink>* out) {
  std::vector<NetlinkLink> links;
  std::vector<NetlinkAddress> addresses;
  if (NetlinkLinks(&links) != NO_ERROR || NetlinkAddresses(AF_INET, &addresses) != NO_ERROR) return false;
  for (const NetlinkLink& l : links) {
    if (l.ifType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    HostLink h;
    h.index = l.index;
    h.name = l.name;
    h.up = l.adminUp && (l.operStatus == IfOperStatusUp || l.operStatus == IfOperStatusUnknown);
    std::vector<DWORD> own;
    for (const NetlinkAddress& a : addresses) {
      if (a.index != l.index || a.family != AF_INET) continue;
      h.ipv4.push_back(DottedText(a.address));
      DWORD n;
      memcpy(&n, a.address, 4);
      own.push_back(n);
    }
    DhcpLease lease;
    h.dhcp = HostDhcpLease(l.index, l.name, own, &lease);
    if (h.dhcp) {
      h.leaseAddress = DottedText(reinterpret_cast<const BYTE*>(&lease.address));
    }
    out->push_back(std::move(h));
  }
  return true;
}

// The values a dialled link brought, by namespace and link name, for as long as it is up.
struct LinkDns {
  std::vector<std::string> servers;
  std::string domain;
};
std::mutex g_linkDnsLock;
// The map is allocated once and never freed. Its key pairs the namespace id with the link name, so
// the same name in two namespaces keeps separate values.
std::map<std::pair<ULONG64, std::string>, LinkDns>& LinkDnsValues() {
  static auto* values = new std::map<std::pair<ULONG64, std::string>, LinkDns>;
  return *values;
}
// Copies the values out while holding the lock.
bool OwnLinkDns(const std::string& name, LinkDns* out) {
  std::lock_guard<std::mutex> guard(g_linkDnsLock);
  auto it = LinkDnsValues().find({CurrentNetworkNamespace(), name});
  if (it == LinkDnsValues().end()) return false;
  *out = it->second;
  return true;
}

// One line per link with everything Fill takes from the links, plus any values a link has of its
// own. RefreshDnsClientSettings refills the registry only when this text changes.
std::string Snapshot(const std::vector<HostLink>& links) {
  std::ostringstream s;
  for (const HostLink& l : links) {
    s << l.index << ' ' << l.name << ' ' << l.up << ' ' << l.dhcp << ' ' << l.leaseAddress;
    for (const std::string& a : l.ipv4) s << ' ' << a;
    LinkDns own;
    if (OwnLinkDns(l.name, &own)) s << " own " << Join(own.servers, ',') << ' ' << own.domain;
    s << '\n';
  }
  return s.str();
}

// Returns the part of the host name after the first dot, checked. "host.corp.example" gives
// "corp.example", and a name without a dot gives "". The size passed is one less than the buffer,
// so the zeroed last byte always terminates it.
std::string PrimarySuffixOfHost() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::string();
  const char* dot = strchr(name, '.');
  return dot ? CheckedDnsName(dot + 1) : std::string();
}

struct HostConfig {
  std::vector<HostLink> links;
  std::vector<std::string> servers;  // checked IPv4 servers (the registry lists are IPv4 lists)
  std::vector<std::string> search;
  std::string primary;
  std::map<DWORD, std::string> linkDomains;
  std::map<DWORD, LinkDns> own;  // links with values of their own (a dialled link)
};

// Only dotted IPv4 name servers are kept, so IPv6 ones are dropped. Search entries failing the
// DNS-name check are dropped. Each link's suffix comes from HostDnsSuffixes, and links with their
// own values are recorded by index.
bool ReadHost(HostConfig* h) {
  if (!ReadHostLinks(&h->links)) return false;
  const bool resolved = ManagesHost() && dbus::SystemBus().HasOwner("org.freedesktop.resolve1");
  const ResolverConfig own = ParseResolvConf(HostOwnResolverText(resolved));
  for (const std::string& s : own.nameservers) {
    DWORD a;
    if (ParseDottedIpv4(s, &a)) h->servers.push_back(s);
  }
  for (const std::string& d : own.search) {
    const std::string checked = CheckedDnsName(d);
    if (!checked.empty()) h->search.push_back(checked);
  }
  h->primary = PrimarySuffixOfHost();
  HostDnsSuffixes suffixes;
  for (const HostLink& l : h->links) {
    h->linkDomains[l.index] = CheckedDnsName(suffixes.ForLink(l.index, false));
    LinkDns own;
    if (OwnLinkDns(l.name, &own)) h->own[l.index] = own;
  }
  return true;
}

// Writes the global values, then one key per link. The key is created if missing, and keys of
// links now gone are left in place. Every setter skips a value that has a backup.
void Fill(const HostConfig& h) {
  HKEY params = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParams, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &params, nullptr) !=
      ERROR_SUCCESS)
    return;  // not ours to write (another account): the values stay as they are
  SetSz(params, u"SearchList", Join(h.search, ','));
  SetSz(params, u"Domain", h.primary);
  SetSz(params, u"NV Domain", h.primary);
  SetDword(params, u"UseDomainNameDevolution", 0);
  RegCloseKey(params);
  for (const HostLink& l : h.links) {
    HKEY key = nullptr;
    const std::u16string path = std::u16string(kIfaces) + u"\\" + U16(l.name);
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
      continue;
    // Only an up link with an IPv4 address is given the host's servers; other links get an empty
    // list.
    const bool served = l.up && !l.ipv4.empty();
    const std::vector<std::string> none;
    const std::vector<std::string>& servers = served ? h.servers : none;
    SetMulti(key, u"IPAddress", l.dhcp || l.ipv4.empty() ? std::vector<std::string>{"0.0.0.0"} : l.ipv4);
    SetSz(key, u"DhcpIPAddress", l.dhcp ? l.leaseAddress : "0.0.0.0");
    SetDword(key, u"EnableDHCP", l.dhcp ? 1 : 0);
    const auto own = h.own.find(l.index);
    // A link with its own values gets exactly those, and its DHCP values are emptied.
    if (own != h.own.end()) {
      SetSz(key, u"NameServer", Join(own->second.servers, ','));
      SetSz(key, u"DhcpNameServer", std::string());
      SetSz(key, u"Domain", own->second.domain);
      SetSz(key, u"DhcpDomain", std::string());
      RegCloseKey(key);
      continue;
    }
    // A DHCP link's servers go space-separated into DhcpNameServer; a static link's go
    // comma-separated into NameServer. The other value is emptied, and the domain is placed the
    // same way.
    SetSz(key, u"NameServer", l.dhcp ? std::string() : Join(servers, ','));
    SetSz(key, u"DhcpNameServer", l.dhcp ? Join(servers, ' ') : std::string());
    const auto domain = h.linkDomains.find(l.index);
    SetSz(key, u"Domain", l.dhcp || domain == h.linkDomains.end() ? std::string() : domain->second);
    SetSz(key, u"DhcpDomain", l.dhcp && domain != h.linkDomains.end() ? domain->second : std::string());
    RegCloseKey(key);
  }
}

// Guards Filled and the registry writes. Filled maps "root|namespace" to the snapshot last written
// for it.
std::mutex g_fillLock;
std::map<std::string, std::string>& Filled() {
  static auto* filled = new std::map<std::string, std::string>;
  return *filled;
}
// Set while this thread writes the keys, so RefreshDnsClientSettings returns at once instead of
// starting again.
thread_local bool t_filling = false;

// Orders by metric, lowest first, with ties broken by index. For example, metrics 10/index 2 and
// 5/index 7 give index 7 first.
std::vector<LinkSettings> InMetricOrder(std::vector<LinkSettings> links) {
  std::stable_sort(links.begin(), links.end(), [](const LinkSettings& a, const LinkSettings& b) {
    return a.metric != b.metric ? a.metric < b.metric : a.index < b.index;
  });
  return links;
}

}  // namespace

// Drops one trailing dot and limits the total to 253 characters. Each label is checked when a dot
// or the end is reached: it must not be empty, longer than 63, or begin or end with '-'; t[i -
// label] is the label's first character. "example.com." gives "example.com"; "a..b", ".a" and
// "a-.b" give "".
std::string CheckedDnsName(const std::string& text) {
  std::string t = text;
  if (!t.empty() && t.back() == '.') t.pop_back();
  if (t.empty() || t.size() > 253) return std::string();
  size_t label = 0;
  for (size_t i = 0; i <= t.size(); ++i) {
    if (i == t.size() || t[i] == '.') {
      if (label == 0 || label > 63 || t[i - 1] == '-' || t[i - label] == '-') return std::string();
      label = 0;
      continue;
    }
    const char c = t[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return std::string();
    ++label;
  }
  return t;
}

std::vector<std::string> CheckedServers(const std::string& list) {
  std::vector<std::string> out;
  for (const std::string& s : SplitList(list))
    if (IsNumericAddress(s)) out.push_back(s);
  return out;
}

// Drops entries that fail the check and repeats, keeping the first position: "a.b, A.b, a.b" gives
// a.b, A.b.
std::vector<std::string> CheckedDomains(const std::string& list) {
  std::vector<std::string> out;
  for (const std::string& s : SplitList(list)) {
    const std::string d = CheckedDnsName(s);
    if (!d.empty() && std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
  }
  return out;
}

// Servers are collected from up links in metric order, without repeats and up to the cap. For
// example, link metric 5 with [b, c] and link metric 10 with [a, b], capped at 3, gives b, c, a.
// An explicit search list replaces the up links' suffixes followed by the primary suffix.
Resolution Resolve(std::vector<LinkSettings> links, const std::vector<std::string>& searchList,
                   const std::string& primarySuffix, size_t maxServers) {
  Resolution r;
  links = InMetricOrder(std::move(links));
  for (const LinkSettings& l : links) {
    if (!l.up) continue;
    for (const std::string& s : l.servers)
      if (r.servers.size() < maxServers && std::find(r.servers.begin(), r.servers.end(), s) == r.servers.end())
        r.servers.push_back(s);
  }
  std::vector<std::string> search = searchList;
  if (search.empty()) {
    for (const LinkSettings& l : links)
      if (l.up && !l.domain.empty()) search.push_back(l.domain);
    if (!primarySuffix.empty()) search.push_back(primarySuffix);
  }
  for (const std::string& d : search)
    if (std::find(r.search.begin(), r.search.end(), d) == r.search.end()) r.search.push_back(d);
  return r;
}

// Writes a comment line, one nameserver line per server and at most one search line. It then
// copies each "options" line of the original unchanged; other original lines are not kept.
std::string ResolverFileText(const Resolution& r, const std::string& original) {
  std::string out = "# Written by the VPN client from its DNS settings; the original comes back when they end.\n";
  for (const std::string& s : r.servers) out += "nameserver " + s + "\n";
  if (!r.search.empty()) out += "search " + Join(r.search, ' ') + "\n";
  std::istringstream in(original);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, 8, "options ") == 0 || line.compare(0, 8, "options\t") == 0) out += line + "\n";
  return out;
}

// Builds the links from the host. For each link, NameServer is used unless it holds no valid
// server, then DhcpNameServer; the domain is chosen the same way. NV Domain is preferred to Domain
// for the primary suffix. A link without a key gets no servers or domain.
bool ReadRegistrySettings(std::vector<LinkSettings>* links, std::vector<std::string>* searchList,
                          std::string* primarySuffix) {
  std::vector<HostLink> host;
  if (!ReadHostLinks(&host)) return false;
  HKEY params = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParams, 0, KEY_READ, &params) != ERROR_SUCCESS) return false;
  *searchList = CheckedDomains(GetSz(params, u"SearchList"));
  std::string primary = GetSz(params, u"NV Domain");
  if (primary.empty()) primary = GetSz(params, u"Domain");
  *primarySuffix = CheckedDnsName(primary);
  RegCloseKey(params);
  for (const HostLink& h : host) {
    LinkSettings l;
    l.index = h.index;
    l.name = h.name;
    l.metric = GetInterfaceMetricState(AF_INET, h.index, h.name).metric;
    l.up = h.up && !h.ipv4.empty();
    HKEY key = nullptr;
    const std::u16string path = std::u16string(kIfaces) + u"\\" + U16(h.name);
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
      std::string list = GetSz(key, u"NameServer");
      if (CheckedServers(list).empty()) list = GetSz(key, u"DhcpNameServer");
      l.servers = CheckedServers(list);
      std::string domain = GetSz(key, u"Domain");
      if (domain.empty()) domain = GetSz(key, u"DhcpDomain");
      l.domain = CheckedDnsName(domain);
      RegCloseKey(key);
    }
    links->push_back(std::move(l));
  }
  return true;
}

// Every up link gets the same host server list. A link with its own values takes those instead,
// whether up or not; Resolve then skips links that are down.
bool ReadHostSettings(std::vector<LinkSettings>* links, std::vector<std::string>* searchList,
                      std::string* primarySuffix) {
  HostConfig h;
  if (!ReadHost(&h)) return false;
  *searchList = h.search;
  *primarySuffix = h.primary;
  for (const HostLink& hl : h.links) {
    LinkSettings l;
    l.index = hl.index;
    l.name = hl.name;
    l.metric = GetInterfaceMetricState(AF_INET, hl.index, hl.name).metric;
    l.up = hl.up && !hl.ipv4.empty();
    if (l.up) l.servers = h.servers;
    l.domain = h.linkDomains[hl.index];
    const auto own = h.own.find(hl.index);
    if (own != h.own.end()) {
      l.servers = own->second.servers;
      l.domain = own->second.domain;
    }
    links->push_back(std::move(l));
  }
  return true;
}

}  // namespace dnsclient

// Reads the links before taking the lock and compares their snapshot with the last one filled for
// this root and namespace. The host is read and the keys written only when the snapshot differs or
// is missing.
void RefreshDnsClientSettings() {
  using namespace dnsclient;
  if (t_filling) return;  // the filling's own opens of the keys
  std::vector<HostLink> links;
  if (!ReadHostLinks(&links)) return;
  const std::string where = RootDir() + "|" + std::to_string(CurrentNetworkNamespace());
  const std::string snapshot = Snapshot(links);
  std::lock_guard<std::mutex> guard(g_fillLock);
  auto it = Filled().find(where);
  if (it != Filled().end() && it->second == snapshot) return;
  HostConfig host;
  if (!ReadHost(&host)) return;
  t_filling = true;
  Fill(host);
  t_filling = false;
  // The snapshot is recorded after Fill returns; Fill reports no failure.
  Filled()[where] = snapshot;
}

// Keeps only dotted IPv4 servers, and a suffix failing the DNS-name check becomes "". The values
// are keyed by the calling thread's namespace. They reach the registry on the next refresh,
// because Snapshot includes them.
void SetLinkDnsValues(const std::string& linkName, const std::vector<std::string>& servers, const std::string& suffix) {
  using namespace dnsclient;
  LinkDns values;
  for (const std::string& server : servers) {
    DWORD address;
    if (ParseDottedIpv4(server, &address)) values.servers.push_back(server);
  }
  values.domain = CheckedDnsName(suffix);
  std::lock_guard<std::mutex> guard(g_linkDnsLock);
  LinkDnsValues()[{CurrentNetworkNamespace(), linkName}] = values;
}

// Does nothing when no values were recorded. Otherwise it empties the key's NameServer and Domain
// under the fill lock. t_filling is set so that opening the key does not start a refresh.
void ClearLinkDnsValues(const std::string& linkName) {
  using namespace dnsclient;
  {
    std::lock_guard<std::mutex> guard(g_linkDnsLock);
    if (LinkDnsValues().erase({CurrentNetworkNamespace(), linkName}) == 0) return;
  }
  // The link is gone, and the filling keeps the keys of gone links: its values go here.
  std::lock_guard<std::mutex> guard(g_fillLock);
  HKEY key = nullptr;
  const std::u16string path = std::u16string(kIfaces) + u"\\" + U16(linkName);
  t_filling = true;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WRITE, &key) == ERROR_SUCCESS) {
    SetSz(key, u"NameServer", std::string());
    SetSz(key, u"Domain", std::string());
    RegCloseKey(key);
  }
  t_filling = false;
}

}  // namespace vemto_platform
