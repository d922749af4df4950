// The phonebook: an entry is the section of its name in the phonebook file, each field of the
// entry record one key of it. Texts are kept as UTF-8, numbers in decimal, IPv4 addresses dotted,
// IPv6 addresses as eight groups in hexadecimal and the GUID in braces. A key that names no field
// is never touched; a field whose key is missing or unreadable reads as zero.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/ras.h"
#include "platform/shell.h"
#include "platform/utf.h"
#include "platform/winsock.h"

namespace vemto_platform {
namespace {

// Translates a remote-access entry record to and from one section of a profile-style phonebook
// file. A table of fields gives each key its kind and the member's offset and size in the record.
// Setting properties formats every field to text through that table and writes all the keys in one
// call. Getting properties zeroes the record and parses, for each field, the first key whose name
// matches it without regard to case. Entry names are checked before an entry is written or
// validated, and the phonebook path falls back to the user's application-data folder when none is
// given.
enum class Kind { kNumber, kText, kIpv4, kIpv6, kGuid };

struct Field {
  const char16_t* key;
  Kind kind;
  size_t offset;
  size_t size;  // bytes
};

// offsetof and sizeof let one table entry both find and bound its member; the other macros paste u
// onto the stringized member name, so RAS_TEXT(szScript) gives the key u"szScript".
#define RAS_FIELD(key, kind, member) {key, kind, offsetof(RASENTRYW, member), sizeof(RASENTRYW::member)}
#define RAS_NUMBER(member) RAS_FIELD(u## #member, Kind::kNumber, member)
#define RAS_TEXT(member) RAS_FIELD(u## #member, Kind::kText, member)
#define RAS_IPV4(member) RAS_FIELD(u## #member, Kind::kIpv4, member)
#define RAS_IPV6(member) RAS_FIELD(u## #member, Kind::kIpv6, member)

// Every field but dwSize. The interface metrics keep the names the dialer and the link use for
// them in the file.
const Field kFields[] = {
    RAS_NUMBER(dwfOptions),
    RAS_NUMBER(dwCountryID),
    RAS_NUMBER(dwCountryCode),
    RAS_TEXT(szAreaCode),
    RAS_TEXT(szLocalPhoneNumber),
    RAS_NUMBER(dwAlternateOffset),
    RAS_IPV4(ipaddr),
    RAS_IPV4(ipaddrDns),
    RAS_IPV4(ipaddrDnsAlt),
    RAS_IPV4(ipaddrWins),
    RAS_IPV4(ipaddrWinsAlt),
    RAS_NUMBER(dwFrameSize),
    RAS_NUMBER(dwfNetProtocols),
    RAS_NUMBER(dwFramingProtocol),
    RAS_TEXT(szScript),
    RAS_TEXT(szAutodialDll),
    RAS_TEXT(szAutodialFunc),
    RAS_TEXT(szDeviceType),
    RAS_TEXT(szDeviceName),
    RAS_TEXT(szX25PadType),
    RAS_TEXT(szX25Address),
    RAS_TEXT(szX25Facilities),
    RAS_TEXT(szX25UserData),
    RAS_NUMBER(dwChannels),
    RAS_NUMBER(dwReserved1),
    RAS_NUMBER(dwReserved2),
    RAS_NUMBER(dwSubEntries),
    RAS_NUMBER(dwDialMode),
    RAS_NUMBER(dwDialExtraPercent),
    RAS_NUMBER(dwDialExtraSampleSeconds),
    RAS_NUMBER(dwHangUpExtraPercent),
    RAS_NUMBER(dwHangUpExtraSampleSeconds),
    RAS_NUMBER(dwIdleDisconnectSeconds),
    RAS_NUMBER(dwType),
    RAS_NUMBER(dwEncryptionType),
    RAS_NUMBER(dwCustomAuthKey),
    RAS_FIELD(u"guidId", Kind::kGuid, guidId),
    RAS_TEXT(szCustomDialDll),
    RAS_NUMBER(dwVpnStrategy),
    RAS_NUMBER(dwfOptions2),
    RAS_NUMBER(dwfOptions3),
    RAS_TEXT(szDnsSuffix),
    RAS_NUMBER(dwTcpWindowSize),
    RAS_TEXT(szPrerequisitePbk),
    RAS_TEXT(szPrerequisiteEntry),
    RAS_NUMBER(dwRedialCount),
    RAS_NUMBER(dwRedialPause),
    RAS_IPV6(ipv6addrDns),
    RAS_IPV6(ipv6addrDnsAlt),
    RAS_FIELD(u"IpInterfaceMetric", Kind::kNumber, dwIPv4InterfaceMetric),
    RAS_FIELD(u"Ipv6InterfaceMetric", Kind::kNumber, dwIPv6InterfaceMetric),
    RAS_IPV6(ipv6addr),
    RAS_NUMBER(dwIPv6PrefixLength),
    RAS_NUMBER(dwNetworkOutageTime),
};

#undef RAS_FIELD
#undef RAS_NUMBER
#undef RAS_TEXT
#undef RAS_IPV4
#undef RAS_IPV6

// Widens byte by byte, which is exact for the ASCII digits, dots, hex and braces this file
// formats.
std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Anything outside ASCII becomes '?', so a number, address or GUID holding such a character fails
// to parse and its field stays zero.
std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// The field's value as the key holds it; false when a text field does not end inside its array
// or holds a line break.
bool Format(const Field& f, const BYTE* record, std::u16string* value) {
  const BYTE* at = record + f.offset;
  char buffer[64];
  switch (f.kind) {
    case Kind::kNumber: {
      // memcpy reads the member without depending on the record's alignment or type.
      DWORD n;
      memcpy(&n, at, sizeof n);
      *value = Ascii(std::to_string(n));
      return true;
    }
    case Kind::kText: {
      const size_t count = f.size / sizeof(WCHAR);
      std::u16string text;
      for (size_t i = 0;; ++i) {
        // The terminator must lie inside the array; a full array with no zero fails, and setting
        // properties then returns ERROR_INVALID_PARAMETER before the file is touched.
        if (i == count) return false;
        WCHAR c;
        memcpy(&c, at + i * sizeof(WCHAR), sizeof c);
        if (c == 0) break;
        if (c == u'\r' || c == u'\n') return false;
        text += c;
      }
      *value = std::move(text);
      return true;
    }
    case Kind::kIpv4:
      snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", at[0], at[1], at[2], at[3]);
      *value = Ascii(buffer);
      return true;
    case Kind::kIpv6: {
      std::string text;
      for (int i = 0; i < 8; ++i) {
        // Each group is two bytes, high byte first, in lowercase hex with no zero compression, so
        // the loopback address is written "0:0:0:0:0:0:0:1".
        snprintf(buffer, sizeof buffer, i ? ":%x" : "%x", (at[2 * i] << 8) | at[2 * i + 1]);
        text += buffer;
      }
      *value = Ascii(text);
      return true;
    }
    case Kind::kGuid: {
      GUID g;
      memcpy(&g, at, sizeof g);
      // The braced form is 38 characters, the exact length Parse demands when reading it back.
      snprintf(buffer, sizeof buffer, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
               g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
      *value = Ascii(buffer);
      return true;
    }
  }
  return false;
}

bool ParseNumber(const std::string& text, unsigned long long limit, unsigned long long* n) {
  // Twenty characters is the longest decimal an unsigned long long can have.
  if (text.empty() || text.size() > 20) return false;
  char* end = nullptr;
  const unsigned long long v = strtoull(text.c_str(), &end, 10);
  // strtoull would skip leading spaces and accept a sign, with '-' wrapping, so these are refused
  // by hand; a value over the limit, such as "4294967296" for a DWORD, also fails and the field
  // stays zero.
  if (*end != 0 || text[0] == '-' || text[0] == '+' || text[0] == ' ' || v > limit) return false;
  *n = v;
  return true;
}

// Fills the field from its key's value; a value that does not read leaves it zero.
void Parse(const Field& f, const std::u16string& value, BYTE* record) {
  BYTE* at = record + f.offset;
  const std::string text = Narrow(value);
  switch (f.kind) {
    case Kind::kNumber: {
      unsigned long long n;
      if (!ParseNumber(text, 0xFFFFFFFFull, &n)) return;
      const DWORD d = static_cast<DWORD>(n);
      memcpy(at, &d, sizeof d);
      return;
    }
    case Kind::kText: {
      // One WCHAR is kept for the terminator, which the zeroed record already holds; a longer
      // value is cut short. The UTF-16 value is copied directly, so non-ASCII text survives.
      const size_t n = std::min(value.size(), f.size / sizeof(WCHAR) - 1);
      memcpy(at, value.data(), n * sizeof(WCHAR));
      return;
    }
    case Kind::kIpv4: {
      BYTE bytes[4];
      size_t start = 0;
      for (int i = 0; i < 4; ++i) {
        // The fourth part takes the rest of the text, so "1.2.3.4.5" fails on "4.5"; nothing is
        // written until all four parts have read.
        const size_t end = i < 3 ? text.find('.', start) : text.size();
        unsigned long long n;
        if (end == std::string::npos || !ParseNumber(text.substr(start, end - start), 255, &n)) return;
        bytes[i] = static_cast<BYTE>(n);
        start = end + 1;
      }
      memcpy(at, bytes, sizeof bytes);
      return;
    }
    case Kind::kIpv6: {
      IN6_ADDR address;
      // inet_pton accepts any textual IPv6 form, including the compressed one, not only the
      // eight-group form Format writes.
      if (inet_pton(AF_INET6, text.c_str(), &address) == 1) memcpy(at, &address, sizeof address);
      return;
    }
    case Kind::kGuid: {
      unsigned int d1, d2, d3, b[8];
      char close = 0;
      // The %c after the last byte must read the closing brace, and the fixed length rules out any
      // text after it.
      if (text.size() != 38 ||
          sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                 &b[4], &b[5], &b[6], &b[7], &close) != 12 ||
          close != '}')
        return;
      GUID g;
      g.Data1 = d1;
      g.Data2 = static_cast<WORD>(d2);
      g.Data3 = static_cast<WORD>(d3);
      for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<BYTE>(b[i]);
      memcpy(at, &g, sizeof g);
      return;
    }
  }
}

bool IsAlnum(char16_t c) {
  // Every character from 0x80 up counts as alphanumeric, so a name made only of non-ASCII letters
  // passes.
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c >= 0x80;
}

// A valid name is non-empty, does not start with '.', holds no control character, DEL or square
// bracket (a bracket would break the section header), has at least one alphanumeric character and
// is at most RAS_MaxEntryName characters long.
bool NameIsValid(LPCWSTR name) {
  if (!name || !name[0] || name[0] == u'.') return false;
  size_t length = 0;
  bool alnum = false;
  for (; name[length]; ++length) {
    const char16_t c = name[length];
    if (c < 0x20 || c == 0x7F || c == u'[' || c == u']') return false;
    alnum = alnum || IsAlnum(c);
  }
  return alnum && length <= RAS_MaxEntryName;
}

// A read that failed because the entry, the file or its folder is not there yet.
bool NotThere(DWORD error) {
  return error == ERROR_NOT_FOUND || error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Whether the phonebook has the entry (*has); 0, or the error code reading it.
DWORD HasEntry(const std::u16string& file, LPCWSTR entry, bool* has) {
  // Reading the section is the existence test.
  std::vector<std::pair<std::u16string, std::u16string>> keys;
  DWORD error = ERROR_SUCCESS;
  *has = ReadPrivateProfileSection(file.c_str(), entry, &keys, &error);
  // A missing file, folder or section means the entry is absent rather than an error; any other
  // read failure becomes ERROR_CANNOT_OPEN_PHONEBOOK.
  return *has || NotThere(error) ? ERROR_SUCCESS : ERROR_CANNOT_OPEN_PHONEBOOK;
}

}  // namespace

std::u16string RasPhonebookFile(LPCWSTR phonebook) {
  // An empty result, when the application-data folder cannot be found, is reported by callers as
  // ERROR_CANNOT_OPEN_PHONEBOOK.
  if (phonebook && phonebook[0]) return phonebook;
  WCHAR appData[MAX_PATH] = {};
  if (!SHGetSpecialFolderPathW(nullptr, appData, CSIDL_APPDATA, FALSE)) return std::u16string();
  return std::u16string(appData) + u"\\Microsoft\\Network\\Connections\\Pbk\\rasphone.pbk";
}

}  // namespace vemto_platform

DWORD RasValidateEntryNameW(LPCWSTR lpszPhonebook, LPCWSTR lpszEntry) {
  using namespace vemto_platform;
  if (!NameIsValid(lpszEntry)) return ERROR_INVALID_NAME;
  const std::u16string file = RasPhonebookFile(lpszPhonebook);
  if (file.empty()) return ERROR_CANNOT_OPEN_PHONEBOOK;
  bool has = false;
  if (DWORD error = HasEntry(file, lpszEntry, &has)) return error;
  // ERROR_SUCCESS here means the name is valid and still free.
  return has ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
}

DWORD RasGetEntryPropertiesW(LPCWSTR lpszPhonebook, LPCWSTR lpszEntry, LPRASENTRYW lpRasEntry,
                             LPDWORD lpdwEntryInfoSize, LPBYTE lpbDeviceInfo, LPDWORD lpdwDeviceInfoSize) {
  using namespace vemto_platform;
  (void)lpbDeviceInfo;
  if (!lpdwEntryInfoSize) return ERROR_INVALID_PARAMETER;
  if (lpdwDeviceInfoSize) *lpdwDeviceInfoSize = 0;
  // A null record or a short buffer is a size query: the needed size comes back with
  // ERROR_BUFFER_TOO_SMALL. The device-info size is always reported as 0.
  if (!lpRasEntry || *lpdwEntryInfoSize < sizeof(RASENTRYW)) {
    *lpdwEntryInfoSize = sizeof(RASENTRYW);
    return ERROR_BUFFER_TOO_SMALL;
  }
  if (lpRasEntry->dwSize != sizeof(RASENTRYW)) return ERROR_INVALID_SIZE;
  std::vector<std::pair<std::u16string, std::u16string>> keys;
  // With no entry name no file is read, so the record comes back as defaults: all zero except
  // dwSize.
  if (lpszEntry) {
    const std::u16string file = RasPhonebookFile(lpszPhonebook);
    DWORD error = ERROR_SUCCESS;
    if (file.empty()) return ERROR_CANNOT_OPEN_PHONEBOOK;
    if (!ReadPrivateProfileSection(file.c_str(), lpszEntry, &keys, &error))
      return NotThere(error) ? ERROR_CANNOT_FIND_PHONEBOOK_ENTRY : ERROR_CANNOT_OPEN_PHONEBOOK;
  }
  BYTE* record = reinterpret_cast<BYTE*>(lpRasEntry);
  // This zeroing is what leaves unread or unparsable fields zero and keeps parsed text terminated.
  memset(record, 0, sizeof(RASENTRYW));
  lpRasEntry->dwSize = sizeof(RASENTRYW);
  for (const Field& f : kFields) {
    // The first matching key wins, so a later duplicate is ignored, and keys that name no field
    // are never looked at.
    for (const auto& [key, value] : keys) {
      if (FoldCase(key) != FoldCase(std::u16string(f.key))) continue;
      Parse(f, value, record);
      break;
    }
  }
  *lpdwEntryInfoSize = sizeof(RASENTRYW);
  return ERROR_SUCCESS;
}

DWORD RasSetEntryPropertiesW(LPCWSTR lpszPhonebook, LPCWSTR lpszEntry, LPRASENTRYW lpRasEntry,
                             DWORD dwEntryInfoSize, LPBYTE lpbDeviceInfo, DWORD dwDeviceInfoSize) {
  using namespace vemto_platform;
  (void)lpbDeviceInfo;
  (void)dwDeviceInfoSize;
  if (!lpRasEntry) return ERROR_INVALID_PARAMETER;
  // Both the record's own dwSize and the passed size must equal the structure size exactly.
  if (lpRasEntry->dwSize != sizeof(RASENTRYW) || dwEntryInfoSize != sizeof(RASENTRYW)) return ERROR_INVALID_SIZE;
  if (!NameIsValid(lpszEntry)) return ERROR_INVALID_NAME;
  const BYTE* record = reinterpret_cast<const BYTE*>(lpRasEntry);
  std::vector<std::pair<std::u16string, std::u16string>> keys;
  for (const Field& f : kFields) {
    std::u16string value;
    // Every field is formatted before the file is touched, so one bad text field leaves the
    // phonebook unchanged.
    if (!Format(f, record, &value)) return ERROR_INVALID_PARAMETER;
    keys.emplace_back(f.key, std::move(value));
  }
  const std::u16string file = RasPhonebookFile(lpszPhonebook);
  if (file.empty()) return ERROR_CANNOT_OPEN_PHONEBOOK;
  if (!lpszPhonebook || !lpszPhonebook[0]) {
    // The user's own phonebook is made with its folders on first use.
    std::string path;
    DWORD error = ERROR_SUCCESS;
    // Folders are made with mode 0700; a failure here is not checked, and the write below then
    // reports it.
    if (LinuxPathFromWindows(file.c_str(), &path, &error)) EnsureDir(path.substr(0, path.rfind('/')), 0700);
  }
  const DWORD error = WritePrivateProfileKeys(file.c_str(), lpszEntry, keys);
  // ERROR_INVALID_PARAMETER from the write is passed through; every other failure becomes
  // ERROR_CANNOT_OPEN_PHONEBOOK.
  if (error == ERROR_INVALID_PARAMETER) return error;
  return error == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_CANNOT_OPEN_PHONEBOOK;
}
