// RasDialW, RasHangUpW and RasGetProjectionInfoW over the process's links, and the links'
// settings.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/ras.h"
#include "platform/ras/ras_link.h"
#include "platform/registry.h"
#include "platform/winuser.h"

namespace vemto_platform {
namespace {

// Every dialled link, keyed by its handle. A link is owned here until ForgetRasLink, and callers
// of FindRasLink share that ownership.
struct Links {
  std::mutex lock;
  std::map<HRASCONN, std::shared_ptr<RasLink>> byHandle;
};
Links& TheLinks() {
  static auto* links = new Links;
  return *links;
}

// Falls back unless the key opens and the value is a REG_DWORD of exactly four bytes, so a
// missing, wrongly typed or short value keeps the caller's default.
DWORD ReadDword(LPCWSTR path, LPCWSTR name, DWORD fallback) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return fallback;
  DWORD value = 0, type = 0, size = sizeof value;
  const LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value ? value : fallback;
}

template <size_t N>
std::u16string Text(const WCHAR (&field)[N]) {
  size_t n = 0;
  while (n < N && field[n]) ++n;
  return std::u16string(field, n);
}

template <size_t N>
void CopyText(WCHAR (&field)[N], const std::u16string& text) {
  // Same cut as in the connection list: at most N - 1 characters, then a terminator.
  const size_t n = std::min(text.size(), N - 1);
  memcpy(field, text.data(), n * sizeof(WCHAR));
  field[n] = 0;
}

// A metric key of the entry's section: its number, 0 when missing or no number.
DWORD MetricKey(const std::u16string& file, const std::u16string& entry, LPCWSTR key) {
  WCHAR value[16] = {};
  // A missing key reads as "0"; the 16-character buffer bounds how long a value can be.
  GetPrivateProfileStringW(entry.c_str(), key, u"0", value, 16, file.c_str());
  DWORD metric = 0;
  for (const WCHAR* p = value; *p; ++p) {
    // Any non-digit makes the whole value 0: "25" gives 25, "2x" gives 0, and an empty value gives
    // 0.
    if (*p < u'0' || *p > u'9') return 0;
    metric = metric * 10 + static_cast<DWORD>(*p - u'0');
    // Values above 0xFFFFFF give 0 rather than wrapping; for example, "20000000" passes the limit
    // at its eighth digit.
    if (metric > 0xFFFFFF) return 0;
  }
  return metric;
}

uint32_t Address(const RASIPADDR& a) {
  const BYTE bytes[4] = {a.a, a.b, a.c, a.d};
  uint32_t value;
  memcpy(&value, bytes, 4);
  return value;
}

std::u16string Dotted(uint32_t address) {
  BYTE b[4];
  memcpy(b, &address, 4);
  std::u16string out;
  for (int i = 0; i < 4; ++i) {
    if (i) out += u'.';
    const std::string part = std::to_string(b[i]);
    out.append(part.begin(), part.end());
  }
  return out;
}

}  // namespace

// Each value starts at the RasLinkSettings default and is replaced only by a valid REG_DWORD. The
// settings are read anew on every dial.
RasLinkSettings ReadRasLinkSettings() {
  RasLinkSettings s;
  s.connectTimeoutMs = ReadDword(RAS_LINK_PARAMETERS_KEY, u"ConnectTimeoutMs", s.connectTimeoutMs);
  s.fastPppWaitMs = ReadDword(RAS_LINK_PARAMETERS_KEY, u"FastPppWaitMs", s.fastPppWaitMs);
  s.ppp.restartMs = ReadDword(RAS_LINK_PPP_KEY, u"RestartTimerMs", s.ppp.restartMs);
  s.ppp.maxConfigure = ReadDword(RAS_LINK_PPP_KEY, u"MaxConfigure", s.ppp.maxConfigure);
  s.ppp.maxTerminate = ReadDword(RAS_LINK_PPP_KEY, u"MaxTerminate", s.ppp.maxTerminate);
  s.ppp.maxFailure = ReadDword(RAS_LINK_PPP_KEY, u"MaxFailure", s.ppp.maxFailure);
  s.ppp.echoIntervalMs = ReadDword(RAS_LINK_PPP_KEY, u"EchoIntervalMs", s.ppp.echoIntervalMs);
  s.ppp.echoFailures = ReadDword(RAS_LINK_PPP_KEY, u"EchoFailures", s.ppp.echoFailures);
  return s;
}

std::shared_ptr<RasLink> FindRasLink(HRASCONN handle) {
  Links& links = TheLinks();
  std::lock_guard<std::mutex> guard(links.lock);
  auto it = links.byHandle.find(handle);
  // Returns a shared copy, so the link outlives a concurrent ForgetRasLink while the caller is
  // using it.
  return it == links.byHandle.end() ? nullptr : it->second;
}

void ForgetRasLink(HRASCONN handle) {
  // The connection leaves the list first, so enumeration stops showing it even before the link is
  // dropped.
  RasRemoveConnection(handle);
  // This works because last is declared before the guard and is therefore destroyed after the
  // guard unlocks.
  std::shared_ptr<RasLink> last;  // released outside the lock: it may be the link's last owner
  Links& links = TheLinks();
  std::lock_guard<std::mutex> guard(links.lock);
  auto it = links.byHandle.find(handle);
  if (it == links.byHandle.end()) return;
  last = std::move(it->second);
  links.byHandle.erase(it);
}

bool RasLinkEndpoints(HRASCONN handle, RASTUNNELENDPOINT* local, RASTUNNELENDPOINT* remote) {
  std::shared_ptr<RasLink> link = FindRasLink(handle);
  if (!link) return false;
  // The link's snapshot supplies both ends. Without a link the call returns false and leaves both
  // records untouched.
  const RasLink::Snapshot s = link->snapshot();
  *local = s.local;
  *remote = s.remote;
  return true;
}

}  // namespace vemto_platform

using vemto_platform::RasLink;

DWORD RasDialW(LPRASDIALEXTENSIONS lpRasDialExtensions, LPCWSTR lpszPhonebook, LPRASDIALPARAMSW lpRasDialParams,
               DWORD dwNotifierType, LPVOID lpvNotifier, LPHRASCONN lphRasConn) {
  // Dial extensions are refused outright, as are a null parameter record or a null handle out.
  if (!lpRasDialParams || !lphRasConn || lpRasDialExtensions) return ERROR_INVALID_PARAMETER;
  if (lpRasDialParams->dwSize != sizeof(RASDIALPARAMSW)) return ERROR_INVALID_SIZE;
  // Only a window is notified: the dialer's callbacks run on its own thread through messages.
  if (dwNotifierType != 0xFFFFFFFFu || !lpvNotifier) return ERROR_INVALID_PARAMETER;
  *lphRasConn = nullptr;

  RASENTRYW entry;
  memset(&entry, 0, sizeof entry);
  entry.dwSize = sizeof entry;
  DWORD size = sizeof entry;
  // An empty entry name fails before the phonebook is read.
  const std::u16string entryName = vemto_platform::Text(lpRasDialParams->szEntryName);
  if (entryName.empty()) return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
  // Errors from reading the entry are returned as they are.
  const DWORD read = RasGetEntryPropertiesW(lpszPhonebook, entryName.c_str(), &entry, &size, nullptr, nullptr);
  if (read != ERROR_SUCCESS) return read;

  vemto_platform::RasDialPlan plan;
  plan.entryName = entryName;
  plan.deviceType = vemto_platform::Text(entry.szDeviceType);
  plan.deviceName = vemto_platform::Text(entry.szDeviceName);
  plan.phoneNumber = vemto_platform::Text(lpRasDialParams->szPhoneNumber);
  // The caller's number wins; if it is empty, the entry's local number is used instead.
  if (plan.phoneNumber.empty()) plan.phoneNumber = vemto_platform::Text(entry.szLocalPhoneNumber);
  plan.window = static_cast<HWND>(lpvNotifier);
  plan.message = RegisterWindowMessageW(RASDIALEVENT);
  // If the message cannot be registered, the fixed WM_RASDIALEVENT is posted instead.
  if (plan.message == 0) plan.message = WM_RASDIALEVENT;
  const DWORD protocols = entry.dwfNetProtocols;
  plan.ipv6 = (protocols & RASNP_Ipv6) != 0;
  // IPv4 is on when asked for or when IPv6 is not, so an entry with neither protocol bit dials
  // IPv4 only.
  plan.ipv4 = (protocols & RASNP_Ip) != 0 || !plan.ipv6;
  // A fixed IPv6 address and prefix are taken only when IPv6 is dialled and the entry asks for a
  // specific address.
  if (plan.ipv6 && (entry.dwfOptions2 & RASEO2_SpecificIPv6Addr)) {
    memcpy(plan.ipv6Address, &entry.ipv6addr, 16);
    plan.ipv6PrefixLength = entry.dwIPv6PrefixLength;
  }
  // Name servers are copied only when the entry sets them; otherwise plan.dns keeps its defaults.
  if (entry.dwfOptions & RASEO_SpecificNameServers) {
    plan.dns[0] = vemto_platform::Address(entry.ipaddrDns);
    plan.dns[1] = vemto_platform::Address(entry.ipaddrDnsAlt);
  }
  plan.dnsSuffix = vemto_platform::Text(entry.szDnsSuffix);
  const std::u16string file = vemto_platform::RasPhonebookFile(lpszPhonebook);
  // Metrics come from the entry's section in the phonebook file, and are 0 when absent or not a
  // number.
  plan.ipInterfaceMetric = vemto_platform::MetricKey(file, entryName, u"IpInterfaceMetric");
  plan.ipv6InterfaceMetric = vemto_platform::MetricKey(file, entryName, u"Ipv6InterfaceMetric");

  vemto_platform::RasConnectionInfo info;
  info.entryName = plan.entryName;
  info.deviceType = plan.deviceType;
  info.deviceName = plan.deviceName;
  info.phoneNumber = plan.phoneNumber;
  // The connection is listed from OpenPort on, so status calls answer before the link has done
  // anything.
  info.state = RASCS_OpenPort;

  auto& links = vemto_platform::TheLinks();
  std::shared_ptr<RasLink> link;
  HRASCONN handle = nullptr;
  {
    // Decided under the links' lock, so that of two dials at once exactly one gets the device.
    std::lock_guard<std::mutex> guard(links.lock);
    for (const auto& other : links.byHandle)
      plan.deviceBusy |= other.second->deviceName() == plan.deviceName && other.second->HoldsDevice();
    // Takes the list's lock inside the links' lock; the other functions here never hold the list's
    // lock while taking the links' lock.
    handle = vemto_platform::RasAddConnection(info);
    link = std::make_shared<RasLink>(handle, plan, vemto_platform::ReadRasLinkSettings());
    links.byHandle[handle] = link;
  }
  // A failed start undoes both the listing and the map entry, and *lphRasConn stays null.
  if (!link->Start()) {
    vemto_platform::ForgetRasLink(handle);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  *lphRasConn = handle;
  return ERROR_SUCCESS;
}

DWORD RasHangUpW(HRASCONN hrasconn) {
  std::shared_ptr<RasLink> link = vemto_platform::FindRasLink(hrasconn);
  if (link) {
    // Returns without waiting for the link to close, so status calls may still answer for this
    // handle for a while.
    link->HangUp();
    return ERROR_SUCCESS;
  }
  // A connection another part of the layer entered: it goes at once.
  return vemto_platform::RasRemoveConnection(hrasconn) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

DWORD RasGetProjectionInfoW(HRASCONN hrasconn, RASPROJECTION rasprojection, LPVOID lpprojection, LPDWORD lpcb) {
  // Only the IPv4 projection is answered; any other kind gets ERROR_INVALID_PARAMETER before the
  // handle is looked up.
  if (!lpcb || rasprojection != RASP_PppIp) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<RasLink> link = vemto_platform::FindRasLink(hrasconn);
  if (!link) return ERROR_INVALID_HANDLE;
  // Size is checked before dwSize, so a short buffer gets the needed size back even if its dwSize
  // is wrong.
  if (!lpprojection || *lpcb < sizeof(RASPPPIPW)) {
    *lpcb = sizeof(RASPPPIPW);
    return ERROR_BUFFER_TOO_SMALL;
  }
  auto* record = static_cast<RASPPPIPW*>(lpprojection);
  if (record->dwSize != sizeof(RASPPPIPW)) return ERROR_INVALID_SIZE;
  const RasLink::Snapshot s = link->snapshot();
  // Until the link has finished projecting, the record is left as the caller gave it.
  if (!s.projected) return ERROR_PROJECTION_NOT_COMPLETE;
  memset(record, 0, sizeof *record);
  record->dwSize = sizeof(RASPPPIPW);
  // A link that never asked for IPCP reports ERROR_PPP_NO_PROTOCOLS_CONFIGURED. The addresses are
  // filled only when IPCP was asked for and ended with no error.
  record->dwError = s.ipcpAsked ? s.ipcpError : ERROR_PPP_NO_PROTOCOLS_CONFIGURED;
  if (s.ipcpAsked && s.ipcpError == 0) {
    vemto_platform::CopyText(record->szIpAddress, vemto_platform::Dotted(s.localIpv4));
    vemto_platform::CopyText(record->szServerIpAddress, vemto_platform::Dotted(s.peerIpv4));
  }
  *lpcb = sizeof(RASPPPIPW);
  return ERROR_SUCCESS;
}
