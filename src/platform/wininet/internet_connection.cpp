// The per-connection options, the machine's connected state and proxy auto-detection.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/iphlpapi.h"
#include "platform/memory.h"
#include "platform/net/resolver_config.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/windns.h"
#include "platform/wininet.h"
#include "platform/wininet/internet_proxy.h"

namespace vemto_platform {
namespace wininet {

namespace {

// The connection's key, or null when it does not exist (its options are then the defaults).
HKEY OpenConnectionKey(const std::u16string& connection) {
  // The key sits one level below the connections key; the query refuses names with a backslash
  // before calling here, so a name cannot reach another key.
  const std::u16string path = std::u16string(INTERNET_SETTINGS_CONNECTIONS_KEY) + u"\\" + connection;
  HKEY key = nullptr;
  // Any open failure, a missing key included, gives null, and every reader below treats a null key
  // as having no values, so the defaults follow.
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return nullptr;
  return key;
}

// A REG_SZ value as a GlobalAlloc copy; null when absent or of another type. False only when
// the copy could not be allocated.
bool CopyText(HKEY key, const WCHAR* name, LPWSTR* out) {
  *out = nullptr;
  // A missing key is not a failure: the option stays null and the query still succeeds.
  if (!key) return true;
  DWORD type = 0, size = 0;
  // The first query asks only for the size in bytes; a value of another type, such as a REG_DWORD
  // under a text name, leaves the option null.
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) return true;
  // One character more than the reported size, so a value stored without a terminator still ends
  // in one; for example 10 bytes gives 6 characters.
  std::u16string text(size / sizeof(WCHAR) + 1, u'\0');
  // The second query may write up to the whole buffer, the extra character included.
  size = static_cast<DWORD>(text.size() * sizeof(WCHAR));
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&text[0]), &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return true;
  // Cut to what the second query actually wrote, never past the buffer.
  text.resize(std::min<size_t>(size / sizeof(WCHAR), text.size()));
  // The stored data may carry its terminator or more, so the text ends at the first null.
  const size_t end = text.find(u'\0');
  if (end != std::u16string::npos) text.resize(end);
  // GMEM_FIXED makes the returned value the memory itself; the caller owns it and frees it with
  // GlobalFree, as the test's Options destructor does.
  auto* copy = static_cast<LPWSTR>(GlobalAlloc(GMEM_FIXED, (text.size() + 1) * sizeof(WCHAR)));
  if (!copy) return false;
  std::copy(text.begin(), text.end(), copy);
  copy[text.size()] = 0;
  *out = copy;
  return true;
}

// Only a REG_DWORD of exactly four bytes counts; a null key, a missing value or a text value (the
// test stores "2") all read as PROXY_TYPE_DIRECT.
DWORD ReadFlags(HKEY key) {
  DWORD flags = 0, type = 0, size = sizeof(flags);
  if (key && RegQueryValueExW(key, INTERNET_CONNECTION_VALUE_FLAGS, nullptr, &type, reinterpret_cast<BYTE*>(&flags),
                              &size) == ERROR_SUCCESS &&
      type == REG_DWORD && size == sizeof(flags))
    return flags;
  return PROXY_TYPE_DIRECT;
}

// Null marks an option that has no registry value here; the query refuses such an option before it
// reads or allocates anything.
const WCHAR* TextValueOf(DWORD option) {
  switch (option) {
    case INTERNET_PER_CONN_PROXY_SERVER:
      return INTERNET_CONNECTION_VALUE_PROXY_SERVER;
    case INTERNET_PER_CONN_PROXY_BYPASS:
      return INTERNET_CONNECTION_VALUE_PROXY_BYPASS;
    case INTERNET_PER_CONN_AUTOCONFIG_URL:
      return INTERNET_CONNECTION_VALUE_AUTOCONFIG_URL;
    case INTERNET_PER_CONN_AUTOCONFIG_SECONDARY_URL:
      return INTERNET_CONNECTION_VALUE_AUTOCONFIG_SECONDARY_URL;
    case INTERNET_PER_CONN_AUTOCONFIG_LAST_DETECT_URL:
      return INTERNET_CONNECTION_VALUE_AUTOCONFIG_LAST_DETECT_URL;
    default:
      return nullptr;
  }
}

// Whether the routing table of this network namespace has a default route of either family.
bool HaveDefaultRoute() {
  PMIB_IPFORWARD_TABLE2 table = nullptr;
  // AF_UNSPEC lists IPv4 and IPv6 routes together, so a default route of either family counts as
  // connected.
  if (GetIpForwardTable2(AF_UNSPEC, &table) != NO_ERROR || !table) return false;
  bool found = false;
  for (ULONG i = 0; i < table->NumEntries && !found; ++i) {
    const MIB_IPFORWARD_ROW2& row = table->Table[i];
    // A default route has a zero-length prefix; rows marked loopback do not count.
    found = row.DestinationPrefix.PrefixLength == 0 && !row.Loopback;
  }
  FreeMibTable(table);
  return found;
}

// Whether `name` has an A record.
bool HasAddress(const std::string& name) {
  // Only A records in the answer section count, so a reply that holds just other record types or
  // sections gives false, as does any query error.
  PDNS_RECORD records = nullptr;
  const std::u16string wide = Utf8ToUtf16(name.c_str());
  if (DnsQuery_W(wide.c_str(), DNS_TYPE_A, DNS_QUERY_STANDARD, nullptr, &records, nullptr) != ERROR_SUCCESS)
    return false;
  bool found = false;
  for (PDNS_RECORD r = records; r && !found; r = r->pNext)
    found = r->wType == DNS_TYPE_A && r->Flags.S.Section == DnsSectionAnswer;
  DnsFree(records, DnsFreeRecordList);
  return found;
}

}  // namespace

// For each search domain, trailing dots are stripped and names are made from the whole domain down
// to its last two labels: "a.b.corp.example" gives wpad.a.b.corp.example, wpad.b.corp.example and
// wpad.corp.example, while a single label gives none. A name already produced by an earlier domain
// keeps its first place.
std::vector<std::string> WpadCandidates(const std::vector<std::string>& searchDomains) {
  std::vector<std::string> names;
  for (const std::string& domain : searchDomains) {
    std::string rest = domain;
    while (!rest.empty() && rest.back() == '.') rest.pop_back();
    // Down to two labels: one dot at least remains.
    while (rest.find('.') != std::string::npos) {
      const std::string name = "wpad." + rest;
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
      // Drops the leftmost label and its dot.
      rest.erase(0, rest.find('.') + 1);
    }
  }
  return names;
}

// The caller's length and the list's own dwSize must both equal the structure size, and a nonzero
// option count needs an options array.
BOOL QueryPerConnectionOptions(LPVOID buffer, LPDWORD length) {
  auto* list = static_cast<INTERNET_PER_CONN_OPTION_LISTW*>(buffer);
  if (!list || *length != sizeof(INTERNET_PER_CONN_OPTION_LISTW) || list->dwSize != sizeof(INTERNET_PER_CONN_OPTION_LISTW) ||
      (list->dwOptionCount && !list->pOptions)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A null or empty connection name means the default connection.
  std::u16string connection = INTERNET_DEFAULT_CONNECTION_NAME;
  if (list->pszConnection && *list->pszConnection) {
    connection = list->pszConnection;
    // A backslash would let the name walk to another key, as "..\\..\\Other" in the test tries.
    if (connection.find(u'\\') != std::u16string::npos) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  // Every option is checked before any is read, so an unknown one fails with dwOptionError at its
  // index and nothing is allocated.
  for (DWORD i = 0; i < list->dwOptionCount; ++i) {
    const DWORD option = list->pOptions[i].dwOption;
    if (option != INTERNET_PER_CONN_FLAGS && !TextValueOf(option)) {
      list->dwOptionError = i;
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  HKEY key = OpenConnectionKey(connection);
  std::vector<LPWSTR> handedOut;
  bool ok = true;
  // The loop stops at the first copy that cannot be allocated.
  for (DWORD i = 0; i < list->dwOptionCount && ok; ++i) {
    INTERNET_PER_CONN_OPTIONW& option = list->pOptions[i];
    if (option.dwOption == INTERNET_PER_CONN_FLAGS) {
      option.Value.dwValue = ReadFlags(key);
      continue;
    }
    // Each pointer handed out is recorded so that a later failure can free the earlier copies.
    ok = CopyText(key, TextValueOf(option.dwOption), &option.Value.pszValue);
    if (ok) {
      handedOut.push_back(option.Value.pszValue);
    } else {
      list->dwOptionError = i;
    }
  }
  if (key) RegCloseKey(key);
  // On failure every copy is freed and every text pointer cleared, so the caller holds no pointer
  // to freed memory; flag values stay as read.
  if (!ok) {
    for (LPWSTR text : handedOut) GlobalFree(text);
    for (DWORD i = 0; i < list->dwOptionCount; ++i)
      if (list->pOptions[i].dwOption != INTERNET_PER_CONN_FLAGS) list->pOptions[i].Value.pszValue = nullptr;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

// The connected state with the name as UTF-16.
BOOL ConnectedState(LPDWORD flags, std::u16string* name) {
  // No default route: offline with an empty name and FALSE, while the last error is ERROR_SUCCESS
  // so a caller can tell offline from a failed call.
  if (!HaveDefaultRoute()) {
    if (flags) *flags = INTERNET_CONNECTION_OFFLINE;
    name->clear();
    SetLastError(ERROR_SUCCESS);
    return FALSE;
  }
  // A routed machine always reports LAN; the proxy bit is added only when the default connection's
  // flags hold PROXY_TYPE_PROXY.
  DWORD state = INTERNET_CONNECTION_LAN;
  HKEY key = OpenConnectionKey(INTERNET_DEFAULT_CONNECTION_NAME);
  if (ReadFlags(key) & PROXY_TYPE_PROXY) state |= INTERNET_CONNECTION_PROXY;
  if (key) RegCloseKey(key);
  if (flags) *flags = state;
  *name = INTERNET_LAN_CONNECTION_NAME;
  return TRUE;
}

}  // namespace wininet
}  // namespace vemto_platform

using namespace vemto_platform;
using namespace vemto_platform::wininet;

// The name is cut to cchNameLen - 1 characters plus a terminator; a null buffer or zero length
// skips the copy. The last parameter is ignored.
BOOL InternetGetConnectedStateExW(LPDWORD lpdwFlags, LPWSTR lpszConnectionName, DWORD cchNameLen, DWORD) {
  std::u16string name;
  const BOOL connected = ConnectedState(lpdwFlags, &name);
  if (lpszConnectionName && cchNameLen) {
    const size_t n = std::min<size_t>(name.size(), cchNameLen - 1);
    std::copy(name.begin(), name.begin() + n, lpszConnectionName);
    lpszConnectionName[n] = 0;
  }
  return connected;
}

BOOL InternetGetConnectedStateExA(LPDWORD lpdwFlags, LPSTR lpszConnectionName, DWORD cchNameLen, DWORD) {
  std::u16string name;
  const BOOL connected = ConnectedState(lpdwFlags, &name);
  if (lpszConnectionName && cchNameLen) {
    // The cut counts UTF-8 bytes; the test's 5-byte buffer keeps four bytes and the terminator.
    const std::string narrow = Utf16ToUtf8(name.c_str());
    const size_t n = std::min<size_t>(narrow.size(), cchNameLen - 1);
    std::memcpy(lpszConnectionName, narrow.data(), n);
    lpszConnectionName[n] = 0;
  }
  return connected;
}

BOOL DetectAutoProxyUrl(PSTR pszAutoProxyUrl, DWORD cchAutoProxyUrl, DWORD dwDetectFlags) {
  const DWORD known = PROXY_AUTO_DETECT_TYPE_DHCP | PROXY_AUTO_DETECT_TYPE_DNS_A;
  // Only the DHCP and DNS A bits are known; zero flags, any other bit, or a null or zero-length
  // buffer are invalid.
  if (!pszAutoProxyUrl || !cchAutoProxyUrl || !dwDetectFlags || (dwDetectFlags & ~known)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (dwDetectFlags & PROXY_AUTO_DETECT_TYPE_DNS_A) {
    // Candidates come from the resolver's search list in order, and the first with an A record
    // wins; no DHCP lookup is made, so DHCP alone ends at name not resolved.
    for (const std::string& name : WpadCandidates(HostResolverConfig().search)) {
      if (!HasAddress(name)) continue;
      const std::string url = "http://" + name + "/wpad.dat";
      if (url.size() + 1 > cchAutoProxyUrl) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      std::memcpy(pszAutoProxyUrl, url.c_str(), url.size() + 1);
      return TRUE;
    }
  }
  SetLastError(ERROR_INTERNET_NAME_NOT_RESOLVED);
  return FALSE;
}
