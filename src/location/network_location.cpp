/*
 * Decides whether the machine is on the corporate network. PrepareSuffixes parses a
 * comma-separated registry value into m_suffixes, which must happen before either probe, since
 * both read that list. TestDNSSuffixesAndADDC first runs CDNSSuffixTester over the live adapters'
 * DNS suffixes. It falls back to CADDCTester, one service-record query per non-wildcard suffix,
 * unless a VPN connection over a listed adapter is up. Only a success writes m_detectionMethod and
 * m_szDetectedName, so both keep the last detection after a failed test. Errors from OS calls are
 * thrown and caught inside IsVPNConnected and CDNSSuffixTester::IsNetworkAvailable, which then
 * report false or 0.
 */
#include "location/network_location.h"

#include <cstring>
#include <exception>

#include "base/auto_memory.h"
#include "base/exception.h"
#include "base/m_strings.h"
#include "base/message_format.h"
#include "base/reg_access.h"
#include "base/remote_access_settings.h"
#include "base/system_texts.h"
#include "base/wfnmatch.h"

namespace {

// Joined with a configured domain to form the SRV query name, e.g. "corp.example.test" becomes
// "_ldap._tcp.dc._msdcs.corp.example.test".
const WCHAR kDomainControllerPrefix[] = u"_ldap._tcp.dc._msdcs.";
// Ends in a backslash so that appending the adapter's name forms that adapter's subkey.
const WCHAR kTcpipInterfacesKey[] = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
// The adapters of the product's VPN, by the beginning of their device names.
const WCHAR* const kVpnDevicePrefixes[] = {u"Vemto Networks VPN Adapter", u"Brevane Inc. VPN Adapter"};
// Bounds how often the connection list is fetched again when it grows between calls.
const DWORD kRasEnumCalls = 5;

// Only ASCII letters and digits count, plus "*" so that wildcard patterns pass; a byte of a
// multi-byte UTF-8 character fails every range.
bool IsLabelCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*';
}

// Case-sensitive and compares only the prefix's length; a shorter text stops at its terminator,
// which differs from the prefix's non-zero character.
bool StartsWith(const WCHAR* text, const WCHAR* prefix) {
  for (; *prefix; ++text, ++prefix)
    if (*text != *prefix) return false;
  return true;
}

}  // namespace

CString GetNLAConfigurationKeyPath() {
  CString path(REMOTE_ACCESS_KEY);
  path += u"\\AlwaysConnected\\NLAConfiguration";
  return path;
}

// Equivalent to matching "^[A-Za-z0-9*]+([-_]?[A-Za-z0-9*]+)*(\.[A-Za-z0-9*]+([-_]?[A-Za-z0-9*]+)*)*$",
// scanned once from left to right: a backtracking matcher takes exponential time on a long
// label that fails at its end.
bool IsValidDNSSuffix(const std::string& text) {
  // Caps the whole text at 256 bytes; the test cases check both 256 and 257.
  if (text.empty() || text.size() > 256) return false;
  // Bytes in the current label, joiners included, so "a" * 62 + "-b" reaches 64 and fails.
  size_t label = 0;
  char previous = '.';  // the start of the text acts as the start of a label
  for (char c : text) {
    if (c == '.') {
      // "a..b" fails on the second dot, since previous is '.', and "a-.b" fails because previous
      // is '-'.
      if (!IsLabelCharacter(previous)) return false;  // an empty label, or one ending in a joiner
      label = 0;
    } else if (c == '-' || c == '_') {
      // "-a" fails because previous starts as '.', and "a--b" fails on the second joiner.
      if (!IsLabelCharacter(previous)) return false;  // a joiner must follow a label character
      ++label;
    } else if (IsLabelCharacter(c)) {
      ++label;
    } else {
      return false;
    }
    // Checked after every byte, so a 64-byte label fails on its 64th byte without scanning
    // further.
    if (label > 63) return false;
    previous = c;
  }
  // Rejects a text ending in a dot or a joiner, e.g. "a.b." or "a-".
  return IsLabelCharacter(previous);
}

bool IsVPNConnected() {
  U_LOG(U_LOG_INFO, u"IsVPNConnected", u"Checking Vemto VPN connection");
  UException saved;
  try {
    DWORD size = sizeof(RASCONNW);
    AutoMemory buffer(static_cast<LONG>(size));
    DWORD count = 0;
    // Starting at the too-small code makes the loop run at least once.
    DWORD rc = ERROR_BUFFER_TOO_SMALL;
    for (DWORD call = 0; call < kRasEnumCalls && rc == ERROR_BUFFER_TOO_SMALL; ++call) {
      // On a too-small result the call writes the required size into size; the floor keeps room
      // for the one entry whose dwSize is set below.
      if (size < sizeof(RASCONNW)) size = sizeof(RASCONNW);
      // The buffer is regrown only when smaller than required; an allocation failure leaves the
      // loop and is thrown below.
      if (static_cast<DWORD>(buffer.getSize()) < size && !buffer.malloc(static_cast<LONG>(size))) {
        rc = ERROR_NOT_ENOUGH_MEMORY;
        break;
      }
      auto* first = reinterpret_cast<LPRASCONNW>(buffer.getBlock());
      // The API reads the structure size from the first entry, so it is set again after every
      // reallocation.
      first->dwSize = sizeof(RASCONNW);
      // Passes the buffer's real capacity, which may exceed the size asked for.
      size = static_cast<DWORD>(buffer.getSize());
      rc = RasEnumConnectionsW(first, &size, &count);
    }
    // This also throws when all five calls still found the buffer too small.
    if (rc != 0)
      U_THROW(u"IsVPNConnected", u"IsVPNConnected() - Can not enumerate RAS connection, dwRet = %d",
              static_cast<int>(rc));
    auto* connections = reinterpret_cast<LPRASCONNW>(buffer.getBlock());
    for (DWORD i = 0; i < count; ++i) {
      const RASCONNW& c = connections[i];
      U_LOG(U_LOG_DEBUG, u"IsVPNConnected",
            SFormat(u"[NLA] Checking connection: '%s' device '%s'", c.szEntryName, c.szDeviceName));
      bool ours = false;
      // A connection counts only if its device name begins with one of the listed prefixes; e.g. a
      // name ending in " #2" still matches.
      for (const WCHAR* prefix : kVpnDevicePrefixes) ours = ours || StartsWith(c.szDeviceName, prefix);
      if (!ours) continue;
      RASCONNSTATUSW status;
      memset(&status, 0, sizeof status);
      status.dwSize = sizeof status;
      // A failed status query skips this connection; dialling states such as RASCS_ConnectDevice
      // do not count.
      if (RasGetConnectStatusW(c.hrasconn, &status) == 0 && status.rasconnstate == RASCS_Connected) {
        U_LOG(U_LOG_INFO, u"IsVPNConnected", SFormat(u"[NLA] Detected Vemto VPN connection: '%s'", c.szEntryName));
        return true;
      }
    }
  }
  U_CATCH_BOUNDARY(u"IsVPNConnected", u"IsVPNConnected() - exception", saved)
  return false;
}

// ---- CNetworkLocationTestImpl

int CNetworkLocationTestImpl::TestNetworkLocation() {
  // 3 marks "not read". A missing value yields the default 3 and is read again on the next call,
  // while any stored value is kept for the tester's lifetime.
  if (m_dwDisconnectedVPNTrafficOption == 3)
    m_dwDisconnectedVPNTrafficOption =
        GetRegistryAsDWORDW(HKEY_LOCAL_MACHINE, GetNLAConfigurationKeyPath(), u"DisconnectedVPNTrafficOption", 3);
  // 0 stops the test before the suffixes are even read; every other value goes on to test.
  if (m_dwDisconnectedVPNTrafficOption == 0) {
    U_LOG(U_LOG_INFO, u"CNetworkLocationTestImpl::TestNetworkLocation",
          formatMessage(u"%1, %2", u"[NLA] Disconnected VPN traffic option is to block traffic",
                        u"No need to test location"));
    return kLocationNotTested;
  }
  // The list is reloaded on every test, so registry changes take effect at once.
  PrepareSuffixes();
  return TestDNSSuffixesAndADDC(true);
}

void CNetworkLocationTestImpl::PrepareSuffixes() {
  PrepareSuffixes(HKEY_LOCAL_MACHINE, GetNLAConfigurationKeyPath(), u"DNSSuffixes");
}

void CNetworkLocationTestImpl::PrepareSuffixes(HKEY root, LPCWSTR subkey, LPCWSTR valueName) {
  // A missing or empty value clears the list so that no earlier patterns survive.
  CString text = SGetRegistryAsString(root, subkey, valueName, u"");
  if (text.GetLength() == 0) {
    U_LOG(U_LOG_INFO, u"CNetworkLocationTestImpl::PrepareSuffixes",
          formatMessage(u"Failed to get %1 from %2", valueName, subkey));
    m_suffixes.clear();
    return;
  }
  // Converted to UTF-8; any non-ASCII piece then fails IsValidDNSSuffix.
  std::string utf8 = toStdString(text);
  std::vector<std::string> suffixes;
  size_t start = 0;
  for (;;) {
    // Pieces are not trimmed: " *.lab.example.com" keeps its blank and is dropped, and the empty
    // pieces of ",," or a trailing comma are dropped too.
    size_t comma = utf8.find(',', start);
    std::string piece = utf8.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (IsValidDNSSuffix(piece)) suffixes.push_back(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Replaces the list as a whole, keeping the valid pieces in their registry order.
  m_suffixes.swap(suffixes);
}

int CNetworkLocationTestImpl::TestDNSSuffixesAndADDC(bool bCheckVPNConnection) {
  U_LOG(U_LOG_INFO, u"CNetworkLocationTestImpl::TestDNSSuffixesAndADDC", u"[NLA] Test started");
  bool found = TestDNSSuffixes();
  // Short-circuits: the VPN is checked only after the suffix probe fails and only when asked, and
  // an active VPN skips the domain-controller probe.
  if (!found && (!bCheckVPNConnection || !IsVPNConnected())) found = TestADDC();
  LPCWSTR where = found ? u"LOCAL" : u"REMOTE";
  U_LOG(U_LOG_INFO, u"CNetworkLocationTestImpl::TestDNSSuffixesAndADDC", formatMessage(u"[NLA] Network location:", where));
  U_LOG(U_LOG_INFO, u"CNetworkLocationTestImpl::TestDNSSuffixesAndADDC",
        formatMessage(u"[NLA] Network location changed to", where));
  // Never returns kLocationNotTested; only the callers return that.
  return found ? kLocationLocal : kLocationRemote;
}

bool CNetworkLocationTestImpl::TestDNSSuffixes() {
  // An empty list means no probe and no change to the last detection.
  if (m_suffixes.empty()) {
    U_LOG(U_LOG_WARNING, u"CNetworkLocationTestImpl::TestDNSSuffixes", u"No suffixes found");
    return false;
  }
  CDNSSuffixTester tester(m_suffixes);
  if (tester.IsNetworkAvailable()) {
    U_LOG(U_LOG_INFO, u"CNetworkLocationTestImpl::TestDNSSuffixes",
          formatMessage(u"%1, %2", u"[NLA] Corporate network detected - matching DNS suffix:", tester.matchedSuffix()));
    // Recorded only on success; a failed test leaves the earlier method and name in place.
    m_detectionMethod = kDetectedBySuffix;
    m_szDetectedName = tester.matchedSuffix();
    return true;
  }
  U_LOG(U_LOG_INFO, u"CNetworkLocationTestImpl::TestDNSSuffixes", u"[NLA] Matching DNS suffix not found");
  return false;
}

bool CNetworkLocationTestImpl::TestADDC() {
  U_LOG(U_LOG_INFO, u"CNetworkLocationTestImpl::TestADDC", u"[NLA] Starting domain controller access test");
  // Domains are tried in list order, and the first one whose controllers answer wins.
  for (const std::string& entry : m_suffixes) {
    if (entry.empty()) continue;
    CString domain = createString(entry);
    U_LOG(U_LOG_DEBUG, u"CNetworkLocationTestImpl::TestADDC", formatMessage(u"%1, %2", u"[NLA] DNS suffix", domain));
    // Wildcard patterns are logged as suffixes above but never queried.
    if (entry.find('*') != std::string::npos) continue;  // a pattern names no domain to ask for
    U_LOG(U_LOG_INFO, u"CNetworkLocationTestImpl::TestADDC", formatMessage(u"%1, %2", u"[NLA] Testing domain:", domain));
    CADDCTester tester(domain);
    if (tester.IsNetworkAvailable() == 1) {
      U_LOG(U_LOG_INFO, u"CNetworkLocationTestImpl::TestADDC", formatMessage(u"%1, %2", u"[NLA] Domain detected", domain));
      m_detectionMethod = kDetectedByDomainController;
      m_szDetectedName = domain;
      return true;
    }
    U_LOG(U_LOG_INFO, u"CNetworkLocationTestImpl::TestADDC", formatMessage(u"%1, %2", u"[NLA] Domain not detected", domain));
  }
  return false;
}

// ---- CNetworkLocationTestImplForSentrels

CNetworkLocationTestImplForSentrels::CNetworkLocationTestImplForSentrels(const CString& parametersKeyPath)
    : m_parametersKeyPath(parametersKeyPath) {}

int CNetworkLocationTestImplForSentrels::TestNetworkLocation() {
  // Suffixes come from the service's own key rather than the NLA configuration.
  PrepareSuffixes();
  if (m_suffixes.empty()) {
    U_LOG(U_LOG_DEBUG, u"CNetworkLocationTestImplForSentrels::TestNetworkLocation", u"suffixes are empty");
    // Remembered so that the next non-empty test skips the VPN check.
    m_bSuffixesWereEmpty = true;
    return kLocationNotTested;
  }
  U_LOG(U_LOG_DEBUG, u"CNetworkLocationTestImplForSentrels::TestNetworkLocation", u"suffixes are non empty");
  // The first test after the list was empty asks the domain controllers even over a VPN.
  int result = TestDNSSuffixesAndADDC(!m_bSuffixesWereEmpty);
  // Cleared whatever the result, so only one test after an empty list ignores the VPN.
  m_bSuffixesWereEmpty = false;
  return result;
}

void CNetworkLocationTestImplForSentrels::PrepareSuffixes() {
  PrepareSuffixes(HKEY_LOCAL_MACHINE, m_parametersKeyPath, u"DNSSuffixes");
}

// ---- CDNSSuffixTester

CDNSSuffixTester::CDNSSuffixTester(const std::vector<std::string>& suffixes) {
  // Patterns are converted to CString once, ready for the wide-character matcher.
  for (const std::string& s : suffixes) m_patterns.push_back(createString(s));
}

int CDNSSuffixTester::IsNetworkAvailable() {
  static const WCHAR kFunction[] = u"CDNSSuffixTester::IsNetworkAvailable";
  // Cleared first so a failed probe reports no matched suffix.
  m_szMatchedSuffix.Empty();
  U_LOG(U_LOG_INFO, kFunction, u"[NLA] Testing DNS suffixes");
  UException saved;
  try {
    ULONG size = 0;
    // The first call, without a buffer, only asks for the size that is needed.
    ULONG rc = GetAdaptersAddresses(AF_INET, 0, nullptr, nullptr, &size);
    AutoMemory buffer;
    if (rc == ERROR_BUFFER_OVERFLOW) {
      // If the adapter list grows between the two calls, the second call fails and is thrown
      // below.
      buffer.malloc(static_cast<LONG>(size));
      if (!buffer.getBlock())
        U_THROW(kFunction, u"CDNSSuffixTester() - Error allocating memory for adapter information");
      rc = GetAdaptersAddresses(AF_INET, 0, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.getBlock()), &size);
    }
    if (rc != 0) U_THROW(kFunction, u"CDNSSuffixTester() - Error calling GetAdaptersAddresses(): code %d", static_cast<int>(rc));
    for (auto* a = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.getBlock()); a; a = a->Next) {
      // PPP adapters, such as dial-up or VPN links, never supply the suffix.
      if (a->IfType == IF_TYPE_PPP) continue;
      MIB_IFROW row;
      memset(&row, 0, sizeof row);
      row.dwIndex = a->IfIndex;
      // Skips adapters whose interface row cannot be read or that are neither connected nor
      // operational.
      if (GetIfEntry(&row) != NO_ERROR ||
          (row.dwOperStatus != MIB_IF_OPER_STATUS_CONNECTED && row.dwOperStatus != MIB_IF_OPER_STATUS_OPERATIONAL))
        continue;
      CString adapterName = createString(a->AdapterName);
      U_LOG(U_LOG_DEBUG, kFunction,
            SFormat(u"[NLA] Test adapter '%s' with Device ID '%s'", a->FriendlyName, static_cast<LPCWSTR>(adapterName)));
      CString key(kTcpipInterfacesKey);
      key += adapterName;
      // The suffix is taken from the first non-empty source: the registry "Domain", then
      // "DhcpDomain", then the adapter's own DnsSuffix.
      CString suffix = SGetRegistryAsString(HKEY_LOCAL_MACHINE, key, u"Domain", u"");
      if (suffix.GetLength() != 0) {
        U_LOG(U_LOG_DEBUG, kFunction, SFormat(u"[NLA] Domain suffix is '%s'", static_cast<LPCWSTR>(suffix)));
      } else {
        suffix = SGetRegistryAsString(HKEY_LOCAL_MACHINE, key, u"DhcpDomain", u"");
        if (suffix.GetLength() != 0) {
          U_LOG(U_LOG_DEBUG, kFunction, SFormat(u"[NLA] DHCP domain suffix is '%s'", static_cast<LPCWSTR>(suffix)));
        } else if (a->DnsSuffix && a->DnsSuffix[0]) {
          // No one writes the TCP/IP interface keys here: the host's resolver configuration
          // names the adapter's suffix.
          suffix = a->DnsSuffix;
          U_LOG(U_LOG_DEBUG, kFunction, SFormat(u"[NLA] Adapter DNS suffix is '%s'", static_cast<LPCWSTR>(suffix)));
        }
      }
      if (suffix.GetLength() == 0) {
        U_LOG(U_LOG_DEBUG, kFunction, u"[NLA] No Domain suffix");
        continue;
      }
      for (const CString& pattern : m_patterns) {
        // wfnmatch returns 0 on a match; case folding lets "*.example.test" match
        // "Site1.Example.Test".
        if (wfnmatch(pattern, suffix, WFNM_CASEFOLD) != 0) continue;
        U_LOG(U_LOG_INFO, kFunction,
              SFormat(u"[NLA] Detected DNS suffix '%s' adapter '%s' with Device ID '%s'", static_cast<LPCWSTR>(suffix),
                      a->FriendlyName, static_cast<LPCWSTR>(adapterName)));
        // Stores the adapter's suffix, not the pattern it matched.
        m_szMatchedSuffix = suffix;
        return 1;
      }
    }
    return 0;
  }
  U_CATCH_BOUNDARY(kFunction, u"CDNSSuffixTester::IsNetworkAvailable() - exception", saved)
  return 0;
}

// ---- CADDCTester

int CADDCTester::IsNetworkAvailable() { return m_szDomain.GetLength() != 0 ? IsDCAvailableDNS() : 0; }

// Bypassing the cache makes each test ask the DNS server instead of reusing an earlier answer.
int CADDCTester::IsDCAvailableDNS() {
  static const WCHAR kFunction[] = u"CADDCTester::IsDCAvailableDNS";
  CString name(kDomainControllerPrefix);
  name += m_szDomain;
  U_LOG(U_LOG_INFO, kFunction, SFormat(u"[NLA] Testing domain access '%s'", static_cast<LPCWSTR>(m_szDomain)));
  U_LOG(U_LOG_DEBUG, kFunction, SFormat(u"[NLA] Sending DNS request '%s'", static_cast<LPCWSTR>(name)));
  PDNS_RECORD records = nullptr;
  DNS_STATUS status = DnsQuery_W(name, DNS_TYPE_SRV, DNS_QUERY_BYPASS_CACHE, nullptr, &records, nullptr);
  if (status != 0) {
    U_LOG(U_LOG_INFO, kFunction, SFormat(u"[NLA] DNS request failed status: 0x%x", static_cast<unsigned>(status)));
    return 0;
  }
  bool found = false;
  // Success needs at least one SRV record in the answer; a reply holding only other record types,
  // such as an alias, does not count.
  for (PDNS_RECORD r = records; r && !found; r = r->pNext) found = r->wType == DNS_TYPE_SRV;
  // The record list is freed before both returns below; on a failed status it was never filled.
  DnsFree(records, DnsFreeRecordList);
  if (!found) return 0;
  U_LOG(U_LOG_INFO, kFunction, u"[NLA] DNS response OK");
  return 1;
}
