// The phonebook entry: created or read, set to what the Network Access settings ask for, and
// written only when something differs; three keys of its section are written beside it.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "adapter/vpn_driver_helper.h"
#include "base/error_log.h"
#include "base/exception.h"
#include "base/file_helpers.h"
#include "base/message_format.h"
#include "base/system_texts.h"
#include "dialer/bv_dialer.h"
#include "gateway/lumbrix.h"
#include "platform/files.h"
#include "platform/utf.h"
#include "platform/winsock.h"

namespace {

// The smallest buffer used for an entry. A larger size reported by the phonebook is used in its
// place.
const DWORD kEntrySize = sizeof(RASENTRYW);
// The capability bit that PrepareRasEntry tests before it uses IPv6.
const DWORD kDriverHandlesIPv6 = 0x20;
const char16_t kLog[] = u"CBVDialer::PrepareRasEntry";

// Options set, and cleared, on every preparation.
const DWORD kOptionsSet = RASEO_IpHeaderCompression | RASEO_ModemLights | RASEO_ShowDialingProgress;
const DWORD kOptionsCleared = RASEO_RemoteDefaultGateway | RASEO_DisableLcpExtensions | RASEO_SwCompression |
                              RASEO_RequireEncryptedPw | RASEO_RequireMsEncryptedPw | RASEO_RequireDataEncryption;

// A null BSTR gives an empty string.
std::string Narrow(const _bstr_t& text) {
  const BSTR raw = text;
  return raw != nullptr ? vemto_platform::Utf16ToUtf8(raw) : std::string();
}

// Splits at the first of `separators`: the text before it and everything after it.
void SplitFirst(const std::string& text, const char* separators, std::string& first, std::string& rest) {
  const size_t at = text.find_first_of(separators);
  first = text.substr(0, at);
  rest = at == std::string::npos ? std::string() : text.substr(at + 1);
}

void SetFlag(DWORD& word, DWORD flag, bool on) {
  if (on)
    word |= flag;
  else
    word &= ~flag;
}

// A null BSTR and an empty text both count as empty.
bool IsEmpty(const _bstr_t& text) {
  const BSTR raw = text;
  return raw == nullptr || raw[0] == 0;
}

// Dotted text built from the four byte fields a to d, used only for logging.
CString AddressText(const RASIPADDR& address) {
  CString text;
  text.Format(u"%d.%d.%d.%d", address.a, address.b, address.c, address.d);
  return text;
}

// Compares the raw bytes of the whole address structure.
bool SameIp(const RASIPADDR& a, const RASIPADDR& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }
bool SameIp6(const RASIPV6ADDR& a, const RASIPV6ADDR& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }
// Case-insensitive, so a device or suffix that differs only in case counts as unchanged and is
// never rewritten.
bool SameTextNoCase(const WCHAR* a, const WCHAR* b) { return CString(a).CompareNoCase(b) == 0; }

// Logs the label, then the new value, then the old one.
void LogChange(LPCWSTR what, const CString& now, const CString& before) {
  U_LOG(U_LOG_INFO, kLog, formatMessage(u"%1 %2 %3", what, now, before));
}

CString Number(DWORD value) {
  CString text;
  text.Format(u"%lu", static_cast<unsigned long>(value));
  return text;
}

// The first difference between the prepared entry and the phonebook's, logged; false when none.
bool EntryChanged(const RASENTRYW& now, const RASENTRYW& before) {
  // Checks run in this order and only the first difference is logged. Fields not checked here
  // never cause a write.
  if (now.dwfOptions != before.dwfOptions) {
    LogChange(u"Options changed", Number(now.dwfOptions), Number(before.dwfOptions));
  } else if (!SameIp(now.ipaddrWins, before.ipaddrWins)) {
    LogChange(u"WINS changed", AddressText(now.ipaddrWins), AddressText(before.ipaddrWins));
  } else if (!SameIp(now.ipaddrWinsAlt, before.ipaddrWinsAlt)) {
    LogChange(u"ALT WINS changed ", AddressText(now.ipaddrWinsAlt), AddressText(before.ipaddrWinsAlt));
  } else if (!SameIp(now.ipaddrDns, before.ipaddrDns)) {
    LogChange(u"DNS changed", AddressText(now.ipaddrDns), AddressText(before.ipaddrDns));
  } else if (!SameIp(now.ipaddrDnsAlt, before.ipaddrDnsAlt)) {
    LogChange(u"ALT DNS changed", AddressText(now.ipaddrDnsAlt), AddressText(before.ipaddrDnsAlt));
  } else if (CString(now.szLocalPhoneNumber) != CString(before.szLocalPhoneNumber)) {
    LogChange(u"phone number changed", now.szLocalPhoneNumber, before.szLocalPhoneNumber);
  } else if (now.dwFramingProtocol != before.dwFramingProtocol) {
    LogChange(u"framing changed", Number(now.dwFramingProtocol), Number(before.dwFramingProtocol));
  } else if (now.dwfNetProtocols != before.dwfNetProtocols) {
    LogChange(u"net protocols changed", Number(now.dwfNetProtocols), Number(before.dwfNetProtocols));
  } else if (!SameTextNoCase(now.szDeviceType, before.szDeviceType)) {
    LogChange(u"device type changed", now.szDeviceType, before.szDeviceType);
  } else if (!SameTextNoCase(now.szDeviceName, before.szDeviceName)) {
    LogChange(u"device name changed", now.szDeviceName, before.szDeviceName);
  } else if (now.dwfOptions2 != before.dwfOptions2) {
    LogChange(u"Options2 changed", Number(now.dwfOptions2), Number(before.dwfOptions2));
  } else if (!SameTextNoCase(now.szDnsSuffix, before.szDnsSuffix)) {
    LogChange(u"DNS suffix changed", now.szDnsSuffix, before.szDnsSuffix);
  } else if (!SameIp6(now.ipv6addrDns, before.ipv6addrDns)) {
    // IPv6 differences are logged with empty values.
    LogChange(u"DNSv6 changed", CString(), CString());
  } else if (!SameIp6(now.ipv6addrDnsAlt, before.ipv6addrDnsAlt)) {
    LogChange(u"ALT DNSv6 changed", CString(), CString());
  } else if (!SameIp6(now.ipv6addr, before.ipv6addr) || now.dwIPv6PrefixLength != before.dwIPv6PrefixLength) {
    // Logged under no text of its own.
  } else {
    // None of the checked fields differ, so the phonebook entry is left as it is.
    return false;
  }
  return true;
}

// Copies a text into a fixed field, cut to fit with its terminator.
template <size_t N>
void CopyField(WCHAR (&field)[N], const std::u16string& text) {
  // At most N-1 characters are copied, leaving room for the terminator. With N = 4, "abcdef"
  // becomes "abc".
  const size_t count = text.copy(field, N - 1);
  field[count] = 0;
}

// True when an IPv6 datagram socket can be opened. The socket is closed at once.
bool SystemHandlesIPv6() {
  const SOCKET probe = socket(AF_INET6, SOCK_DGRAM, 0);
  if (probe == INVALID_SOCKET) return false;
  closesocket(probe);
  return true;
}

}  // namespace

// Builds the entry from the phonebook's copy, or from a zeroed one, and the settings. It writes it
// only when EntryChanged finds a difference. Returns 0 when nothing is written, ERROR_INVALID_NAME
// for a bad name, -1 when validating or reading fails, and otherwise UpdateEntryProperties'
// result. Along the way it may clear m_settings.IPv6 and set m_strClientIPv6Address.
DWORD CBVDialer::PrepareRasEntry(LPCWSTR phonebookPath, LPCWSTR entryName, LPCWSTR deviceName) {
  U_LOG(U_LOG_DEBUG, kLog,
        formatMessage(u"PrepareRasEntry:pbk:%1, entry: %2%3", phonebookPath, entryName, deviceName));
  // The validation result picks the path: ERROR_ALREADY_EXISTS reads the stored entry, 0 starts a
  // new one, and any other value ends here.
  const DWORD validation = RasValidateEntryNameW(phonebookPath, entryName);
  U_LOG(U_LOG_DEBUG, kLog, formatMessage(u"RasValidateEntryName: %1", validation));

  DWORD size = kEntrySize;
  std::unique_ptr<BYTE[]> buffer;
  if (validation == ERROR_ALREADY_EXISTS) {
    DWORD reported = 0;
    // A call with no buffer only asks for the size. Any result other than ERROR_BUFFER_TOO_SMALL
    // is treated as failure.
    const DWORD query = RasGetEntryPropertiesW(phonebookPath, entryName, nullptr, &reported, nullptr, nullptr);
    if (query != ERROR_BUFFER_TOO_SMALL) {
      U_LOG(U_LOG_ERROR, kLog, formatMessage(u"RasGetEntryProperties() failed: %1", query));
      return static_cast<DWORD>(-1);
    }
    // The buffer is never smaller than a RASENTRYW, so the fields set below lie inside it. dwSize
    // carries the size the phonebook reported.
    size = reported > kEntrySize ? reported : kEntrySize;
    buffer.reset(new BYTE[size]());
    reinterpret_cast<RASENTRYW*>(buffer.get())->dwSize = reported;
    DWORD readSize = size;
    const DWORD read = RasGetEntryPropertiesW(phonebookPath, entryName, reinterpret_cast<RASENTRYW*>(buffer.get()),
                                              &readSize, nullptr, nullptr);
    if (read != 0) {
      U_LOG(U_LOG_WARNING, kLog, formatMessage(u"Could not get entry properties (error: %1)", read));
      U_LOG(U_LOG_ERROR, kLog, formatMessage(u"Failed to create RASENTRY: %1", read));
      return static_cast<DWORD>(-1);
    }
  } else if (validation == ERROR_INVALID_NAME) {
    U_LOG(U_LOG_ERROR, kLog, formatMessage(u"Entry name: \"%1\" is invalid", entryName));
    return ERROR_INVALID_NAME;
  } else if (validation == 0) {
    // A new entry starts with every field zero.
    buffer.reset(new BYTE[size]());
    reinterpret_cast<RASENTRYW*>(buffer.get())->dwSize = kEntrySize;
  } else {
    U_LOG(U_LOG_ERROR, kLog, formatMessage(u"RasValidateEntryName failed: %1", validation));
    return static_cast<DWORD>(-1);
  }
  RASENTRYW& entry = *reinterpret_cast<RASENTRYW*>(buffer.get());

  if (entryName != nullptr && entryName[0] != 0) {
    WCHAR flags[4] = {};
    // The registration flags are kept in the entry's own section of the phonebook file. A value of
    // "1" adds registration, "5" adds the suffix flag as well, and any other value, including the
    // default "0", adds nothing.
    if (GetPrivateProfileStringW(entryName, u"IpDnsFlags", u"0", flags, 4, phonebookPath) == 0)
      U_LOG(U_LOG_ERROR, kLog,
            formatMessage(u"Failed to read from phonebook entry (GetPrivateProfileString error: %1)",
                          SGetErrorMessage(GetLastError())));
    const CString value(flags);
    if (value == u"1") entry.dwfOptions2 |= RASEO2_RegisterIpWithDNS;
    if (value == u"5") entry.dwfOptions2 |= RASEO2_RegisterIpWithDNS | RASEO2_UseDNSSuffixForRegistration;
  }

  // The copy is taken after the stored registration flags are added, so EntryChanged compares
  // against what the phonebook holds. If the allocation fails, the method returns 0 later and
  // writes nothing.
  std::unique_ptr<BYTE[]> copy(new (std::nothrow) BYTE[size]);
  if (copy)
    std::memcpy(copy.get(), buffer.get(), size);
  else
    U_LOG(U_LOG_WARNING, kLog, formatMessage(u"Not enough memory for copy of RASENTRY (size: %1)", size));

  const bool clientForMsNet = m_settings.ClientForMicrosoftNetworks;
  const bool fileAndPrint = m_settings.FileAndPrinterSharingForMicrosoftNetworks;
  entry.dwfOptions |= kOptionsSet;
  entry.dwfOptions &= ~kOptionsCleared;
  // Example: Client for MS Networks on and File and Print off. NetworkLogon is left as it is,
  // SecureLocalFiles and SecureFileAndPrint are set, and SecureClientForMSNet is cleared. Only
  // with both off is NetworkLogon cleared.
  if (!clientForMsNet && !fileAndPrint) entry.dwfOptions &= ~RASEO_NetworkLogon;
  SetFlag(entry.dwfOptions, RASEO_SecureLocalFiles, !(clientForMsNet && fileAndPrint));
  SetFlag(entry.dwfOptions2, RASEO2_SecureFileAndPrint, !fileAndPrint);
  SetFlag(entry.dwfOptions2, RASEO2_SecureClientForMSNet, !clientForMsNet);
  entry.dwfOptions2 &= ~RASEO2_IPv6RemoteDefaultGateway;

  // IPv4 name servers.
  const bool haveDns = InitializeNADNSList();
  if (IsEmpty(m_settings.WINS) && !haveDns) {
    // With neither WINS nor name servers, only the flag is cleared. The addresses stored in the
    // entry stay as they were.
    entry.dwfOptions &= ~RASEO_SpecificNameServers;
  } else {
    std::string wins1, wins2;
    SplitFirst(Narrow(m_settings.WINS), " \t;:,", wins1, wins2);
    // inet_addr gives INADDR_NONE for text it cannot read, and `usable` below turns that value
    // away.
    const DWORD winsAddress1 = wins1.empty() ? 0 : inet_addr(wins1.c_str());
    const DWORD winsAddress2 = wins2.empty() ? 0 : inet_addr(wins2.c_str());
    DWORD dns1 = 0, dns2 = 0;
    for (const auto& server : m_settings.naDnsAddresses) {
      if (server.second == 0) dns1 = server.first;
      if (server.second == 1) dns2 = server.first;
    }
    std::memset(&entry.ipaddrDns, 0, sizeof(RASIPADDR));
    std::memset(&entry.ipaddrDnsAlt, 0, sizeof(RASIPADDR));
    std::memset(&entry.ipaddrWins, 0, sizeof(RASIPADDR));
    std::memset(&entry.ipaddrWinsAlt, 0, sizeof(RASIPADDR));
    entry.dwfOptions &= ~RASEO_SpecificNameServers;
    auto usable = [](DWORD address) { return address != 0 && address != 0xFFFFFFFFu; };
    if (usable(dns1)) {
      std::memcpy(&entry.ipaddrDns, &dns1, sizeof(DWORD));
      if (usable(dns2)) std::memcpy(&entry.ipaddrDnsAlt, &dns2, sizeof(DWORD));
      entry.dwfOptions |= RASEO_SpecificNameServers;
    }
    if (usable(winsAddress1)) {
      std::memcpy(&entry.ipaddrWins, &winsAddress1, sizeof(DWORD));
      if (usable(winsAddress2)) std::memcpy(&entry.ipaddrWinsAlt, &winsAddress2, sizeof(DWORD));
      entry.dwfOptions |= RASEO_SpecificNameServers;
    }
  }

  // IPv6 name servers: a colon belongs to the address.
  if (IsEmpty(m_settings.DNS6)) {
    entry.dwfOptions2 &= ~RASEO2_IPv6SpecificNameServers;
  } else {
    std::string dns1, dns2;
    // The colon is left out of the separators because it is part of an IPv6 address.
    SplitFirst(Narrow(m_settings.DNS6), " \t;,", dns1, dns2);
    entry.dwfOptions2 &= ~RASEO2_IPv6SpecificNameServers;
    std::memset(&entry.ipv6addrDns, 0, sizeof(RASIPV6ADDR));
    std::memset(&entry.ipv6addrDnsAlt, 0, sizeof(RASIPV6ADDR));
    // inet_pton returns 1 on success. If the first address cannot be read, the flag stays clear
    // and both addresses stay zero.
    if (inet_pton(AF_INET6, dns1.c_str(), &entry.ipv6addrDns) == 1) {
      if (!dns2.empty() && inet_pton(AF_INET6, dns2.c_str(), &entry.ipv6addrDnsAlt) != 1)
        std::memset(&entry.ipv6addrDnsAlt, 0, sizeof(RASIPV6ADDR));
      entry.dwfOptions2 |= RASEO2_IPv6SpecificNameServers;
    }
  }

  // With no WINS, DNS or DNS6 set, both registration flags are cleared. Otherwise they follow the
  // settings. Either way, the flags read from the phonebook are replaced here.
  if (IsEmpty(m_settings.WINS) && IsEmpty(m_settings.DNS) && IsEmpty(m_settings.DNS6)) {
    entry.dwfOptions2 &= ~(RASEO2_RegisterIpWithDNS | RASEO2_UseDNSSuffixForRegistration);
  } else {
    SetFlag(entry.dwfOptions2, RASEO2_RegisterIpWithDNS, m_settings.DNSRegisterConnection);
    SetFlag(entry.dwfOptions2, RASEO2_UseDNSSuffixForRegistration, m_settings.DNSUseDNSSuffixForRegistration);
  }

  if (!m_settings.enableNetBios) {
    U_LOG(U_LOG_DEBUG, u"CBVDialer::PrepareRasEntry()", u"Disable netbios");
    entry.dwfOptions2 |= RASEO2_DisableNbtOverIP;
  } else {
    U_LOG(U_LOG_DEBUG, u"CBVDialer::PrepareRasEntry()", u"Enable netbios");
    entry.dwfOptions2 &= ~RASEO2_DisableNbtOverIP;
  }

  // The phone number is cleared, PPP framing is used, the device type is generic, and the device
  // is the one given; a null name becomes empty.
  entry.szLocalPhoneNumber[0] = 0;
  entry.dwFramingProtocol = RASFP_Ppp;
  CopyField(entry.szDeviceType, RASDT_Generic);
  CopyField(entry.szDeviceName, deviceName != nullptr ? std::u16string(deviceName) : std::u16string());
  {
    std::string suffix, rest;
    // Only the first suffix in the list goes into the entry.
    SplitFirst(Narrow(m_settings.DNSSuffix), " ,;", suffix, rest);
    CopyField(entry.szDnsSuffix, vemto_platform::Utf8ToUtf16(suffix.data(), suffix.size()));
  }
  entry.dwfOptions2 |= RASEO2_DontNegotiateMultilink;

  // IPv6 is used only when the driver carries it too.
  DWORD capabilities = 0;
  // If the driver helper is not there, the capabilities stay 0 and IPv6 stays off.
  if (UVPNDriverHelper* driver = UVPNDriverHelper::GetInstance(TRUE)) capabilities = driver->getCapabilities();
  const bool driverIPv6 = (capabilities & kDriverHandlesIPv6) != 0;
  if (driverIPv6) U_LOG(U_LOG_INFO, kLog, u"VPN driver supports IPv6");
  // IPv6 needs all three: the setting, a system IPv6 socket and the driver's bit. Otherwise the
  // entry is IPv4 only, and m_settings.IPv6 is cleared so that later code sees the outcome.
  if (!(m_settings.IPv6 && SystemHandlesIPv6() && driverIPv6)) {
    entry.dwfNetProtocols = RASNP_Ip;
    m_settings.IPv6 = false;
  } else {
    entry.dwfOptions2 &= ~RASEO2_SpecificIPv6Addr;
    std::memset(&entry.ipv6addr, 0, sizeof(RASIPV6ADDR));
    entry.dwIPv6PrefixLength = 0;
    // The client's IPv6 address is asked of the gateway, using the tunnel host and port, the
    // session and bv_Z.
    m_strClientIPv6Address =
        ULumbrix::getMyVpnClientIpv6Addr(CString(static_cast<LPCWSTR>(m_settings.tunnel_host)), m_settings.tunnel_port,
                                         CString(static_cast<LPCWSTR>(m_settings.Session_id)),
                                         CString(static_cast<LPCWSTR>(m_settings.bv_Z)));
    if (m_strClientIPv6Address.GetLength() != 0 && m_strClientIPv6Address.GetLength() <= 519) {
      std::string narrow;
      // Each character is narrowed to its low byte for inet_pton. This is enough for the plain
      // ASCII of an address.
      for (int i = 0; i < m_strClientIPv6Address.GetLength(); ++i)
        narrow.push_back(static_cast<char>(m_strClientIPv6Address[i] & 0xFF));
      if (inet_pton(AF_INET6, narrow.c_str(), &entry.ipv6addr) == 1) {
        // A fixed address with prefix 64 is set only when the gateway's text parses. Otherwise the
        // address stays zero and the flag stays clear.
        entry.dwIPv6PrefixLength = 64;
        entry.dwfOptions2 |= RASEO2_SpecificIPv6Addr;
      } else {
        std::memset(&entry.ipv6addr, 0, sizeof(RASIPV6ADDR));
      }
    }
    entry.dwfNetProtocols = RASNP_Ip | RASNP_Ipv6;
  }

  // With no copy to compare against, the method returns 0 without writing anything.
  if (!copy) return 0;
  if (!EntryChanged(entry, *reinterpret_cast<const RASENTRYW*>(copy.get()))) return 0;
  // The copy is freed before the write, since only `entry` is needed from here on.
  copy.reset();
  U_LOG(U_LOG_INFO, kLog, u"need to update entry");
  return UpdateEntryProperties(phonebookPath, entryName, &entry, size, TRUE);
}

// Writes the entry through m_pfnRasSetEntryProperties, passing the entry's dwSize rather than
// `size`. It then writes the metric and registration keys into the entry's section. It returns
// RAS's result, or the error code of a caught UException. The BOOL argument is not used.
DWORD CBVDialer::UpdateEntryProperties(LPCWSTR phonebookPath, LPCWSTR entryName, RASENTRYW* entry, DWORD size,
                                       BOOL /*flag*/) {
  const char16_t kUpdateLog[] = u"CBVDialer::UpdateEntryProperties";
  try {
    U_LOG(U_LOG_INFO, kUpdateLog,
          formatMessage(u"Trying to update entry. Buffer size:%1, Entry size: %2", size, entry->dwSize));
    // A small buffer is only logged as a warning; the write goes on.
    if (size < kEntrySize)
      U_LOG(U_LOG_WARNING, kUpdateLog,
            formatMessage(u"Size of buffer (%1) is smaller than size of Vemto_RASENTRY (%2)", size, kEntrySize));
    createFileGently(phonebookPath);
    // Explicit metric flags are removed from the RAS record. The metrics are written instead as
    // the keys below, set to 1.
    entry->dwfOptions2 &= ~(RASEO2_IPv4ExplicitMetric | RASEO2_IPv6ExplicitMetric);
    const DWORD result = m_pfnRasSetEntryProperties(phonebookPath, entryName, entry, entry->dwSize, nullptr, 0);
    if (result != 0)
      U_LOG(U_LOG_ERROR, kUpdateLog,
            formatMessage(u"RasSetEntryProperties returned %1", SGetErrorMessage(result)));
    // The metrics and the registration flags are keys RAS's record does not carry.
    if (!WritePrivateProfileStringW(entryName, u"IpInterfaceMetric", u"1", phonebookPath) ||
        !WritePrivateProfileStringW(entryName, u"Ipv6InterfaceMetric", u"1", phonebookPath))
      U_LOG(U_LOG_ERROR, kUpdateLog,
            formatMessage(u"Failed to write to phonebook entry (WritePrivateProfileString error: %1)",
                          SGetErrorMessage(GetLastError())));
    // The suffix flag gives "5" whatever the register flag is, register alone gives "1", and
    // neither gives "0". These are the values PrepareRasEntry reads back from IpDnsFlags.
    LPCWSTR dnsFlags = (entry->dwfOptions2 & RASEO2_UseDNSSuffixForRegistration) != 0 ? u"5"
                       : (entry->dwfOptions2 & RASEO2_RegisterIpWithDNS) != 0   ? u"1"
                                                                                : u"0";
    if (!WritePrivateProfileStringW(entryName, u"IpDnsFlags", dnsFlags, phonebookPath))
      U_LOG(U_LOG_ERROR, kUpdateLog,
            formatMessage(u"Failed to write to phonebook entry (WritePrivateProfileString error: %1)",
                          SGetErrorMessage(GetLastError())));
    // Failures in writing the keys are only logged. The result is RAS's own.
    return result;
  } catch (const UException& caught) {
    U_LOG(U_LOG_ERROR, kUpdateLog,
          formatMessage(u"%1 %2%3", u"CBVDialer::UpdateEntryProperties::EXCEPTION!!!", u"EXCEPTION caught: ",
                        caught.getMessage()));
    return static_cast<DWORD>(caught.getErrorCode());
  }
}
