// The version record, described by the registry so that an administrator can set what the
// programs report. Absent values are seeded with the defaults of sysinfo.h (by an account that
// may write the machine hive) and, until then, read as those defaults.
#include <cstring>
#include <string>

#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/sysinfo.h"

namespace {

// The key is read and seeded in both registry views; the tables below hold the values seeding
// writes when they are absent.
const WCHAR kVersionKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

struct SeedText {
  LPCWSTR name;
  LPCWSTR value;
};
// Text values seeded as REG_SZ; GetVersionExW reads CurrentBuildNumber and InstallationType back.
const SeedText kSeedTexts[] = {
    {u"ProductName", VEMTO_DEFAULT_PRODUCT_NAME},
    {u"CurrentVersion", VEMTO_DEFAULT_CURRENT_VERSION},
    {u"CurrentBuildNumber", VEMTO_DEFAULT_CURRENT_BUILD},
    {u"CurrentType", VEMTO_DEFAULT_CURRENT_TYPE},
    {u"InstallationType", VEMTO_DEFAULT_INSTALLATION_TYPE},
};
struct SeedNumber {
  LPCWSTR name;
  DWORD value;
};
// Version numbers seeded as REG_DWORD.
const SeedNumber kSeedNumbers[] = {
    {u"CurrentMajorVersionNumber", VEMTO_DEFAULT_MAJOR_VERSION},
    {u"CurrentMinorVersionNumber", VEMTO_DEFAULT_MINOR_VERSION},
};

// Counts characters up to the terminator, used to size REG_SZ data as (length + 1) *
// sizeof(WCHAR).
size_t Len(LPCWSTR s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// Both views carry the description, as they do on a 64-bit system.
void SeedView(REGSAM view) {
  HKEY key = nullptr;
  // If the key cannot be created or opened for writing, nothing is seeded and readers fall back to
  // their defaults.
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kVersionKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_QUERY_VALUE | KEY_SET_VALUE | view, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return;
  for (const auto& t : kSeedTexts) {
    // Only a value reported missing is written; an existing value of any type is kept, as is one
    // whose query fails in another way.
    if (RegQueryValueExW(key, t.name, nullptr, nullptr, nullptr, nullptr) == ERROR_FILE_NOT_FOUND)
      RegSetValueExW(key, t.name, 0, REG_SZ, reinterpret_cast<const BYTE*>(t.value),
                     static_cast<DWORD>((Len(t.value) + 1) * sizeof(WCHAR)));
  }
  for (const auto& n : kSeedNumbers) {
    if (RegQueryValueExW(key, n.name, nullptr, nullptr, nullptr, nullptr) == ERROR_FILE_NOT_FOUND)
      RegSetValueExW(key, n.name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n.value), sizeof(DWORD));
  }
  RegCloseKey(key);
}

// Returns def when the key is null, the value cannot be read into the buffer, or it is not a
// string type.
std::u16string ReadText(HKEY key, LPCWSTR name, LPCWSTR def) {
  WCHAR buf[256] = {};
  DWORD type = 0;
  // One character is held back so the terminator written below always fits, even when the stored
  // string has none. Size comes back in bytes, so size / sizeof(WCHAR) indexes the character after
  // the data.
  DWORD size = sizeof(buf) - sizeof(WCHAR);
  if (!key || RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return def;
  buf[size / sizeof(WCHAR)] = 0;
  return buf;
}

DWORD ReadNumber(HKEY key, LPCWSTR name, DWORD def) {
  DWORD value = 0;
  DWORD type = 0;
  DWORD size = sizeof(value);
  if (!key || RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof(value))
    return def;
  return value;
}

// Reads leading digits only and stops at the first other character. "7601" gives 7601, "12a" gives
// 12, and an empty or non-numeric string gives 0; values past 0xFFFFFFFF saturate there.
DWORD ParseDecimal(const std::u16string& s) {
  uint64_t v = 0;
  for (WCHAR c : s) {
    if (c < u'0' || c > u'9') break;
    v = v * 10 + static_cast<uint64_t>(c - u'0');
    if (v > 0xFFFFFFFFu) return 0xFFFFFFFFu;
  }
  return static_cast<DWORD>(v);
}

}  // namespace

BOOL GetVersionExW(LPOSVERSIONINFOW info) {
  if (!info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD size = info->dwOSVersionInfoSize;
  // The size field picks which record is filled, and any other size is refused before the registry
  // is touched.
  if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // Seeding happens before reading so the registry holds the defaults afterwards; the defaults
  // passed to the reads cover the case where seeding could not write.
  SeedView(KEY_WOW64_64KEY);
  SeedView(KEY_WOW64_32KEY);

  // Only the 64-bit view is read, and a null key makes every read return its default.
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kVersionKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
    key = nullptr;
  const std::u16string build = ReadText(key, u"CurrentBuildNumber", VEMTO_DEFAULT_CURRENT_BUILD);
  const std::u16string csd = ReadText(key, u"CSDVersion", u"");
  const std::u16string installation = ReadText(key, u"InstallationType", VEMTO_DEFAULT_INSTALLATION_TYPE);
  const DWORD major = ReadNumber(key, u"CurrentMajorVersionNumber", VEMTO_DEFAULT_MAJOR_VERSION);
  const DWORD minor = ReadNumber(key, u"CurrentMinorVersionNumber", VEMTO_DEFAULT_MINOR_VERSION);
  if (key) RegCloseKey(key);

  // Everything after the size field is zeroed. Fields not set below are therefore 0, and the
  // service-pack text keeps a terminator after its at most 127 copied characters.
  memset(reinterpret_cast<BYTE*>(info) + sizeof(DWORD), 0, size - sizeof(DWORD));
  info->dwMajorVersion = major;
  info->dwMinorVersion = minor;
  info->dwBuildNumber = ParseDecimal(build);
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  const size_t n = csd.size() < 127 ? csd.size() : 127;
  memcpy(info->szCSDVersion, csd.data(), n * sizeof(WCHAR));
  if (size == sizeof(OSVERSIONINFOEXW)) {
    auto* ex = reinterpret_cast<LPOSVERSIONINFOEXW>(info);
    const std::u16string sp = u"Service Pack ";
    // "Service Pack 1" gives 1, and text without that prefix leaves the number at 0.
    if (csd.compare(0, sp.size(), sp) == 0) ex->wServicePackMajor = static_cast<WORD>(ParseDecimal(csd.substr(sp.size())));
    if (installation == u"Client")
      ex->wProductType = VER_NT_WORKSTATION;
    else if (installation == u"Domain Controller")
      ex->wProductType = VER_NT_DOMAIN_CONTROLLER;
    else
      ex->wProductType = VER_NT_SERVER;
  }
  return TRUE;
}

namespace {

// The three condition bits of a type bit, at three times the bit's index.
BYTE ConditionOf(ULONGLONG mask, DWORD typeBit) {
  // Finds the lowest set bit; type bit 0x4, for example, has index 2, so its condition sits in
  // mask bits 6 to 8.
  int index = 0;
  while (index < 8 && !(typeBit & (1u << index))) ++index;
  return static_cast<BYTE>((mask >> (3 * index)) & 7);
}

bool Compare(DWORD actual, DWORD wanted, BYTE condition) {
  // A zero or unknown condition never matches.
  switch (condition) {
    case VER_EQUAL:
      return actual == wanted;
    case VER_GREATER:
      return actual > wanted;
    case VER_GREATER_EQUAL:
      return actual >= wanted;
    case VER_LESS:
      return actual < wanted;
    case VER_LESS_EQUAL:
      return actual <= wanted;
    case VER_AND:
      return (actual & wanted) == wanted;
    case VER_OR:
      return (actual & wanted) != 0;
    default:
      return false;
  }
}

}  // namespace

ULONGLONG VerSetConditionMask(ULONGLONG ConditionMask, DWORD TypeMask, BYTE Condition) {
  // A zero type mask, a zero condition or one above VER_OR leaves the mask unchanged. Each type
  // bit among the low eight gets its own 3-bit field, replaced rather than OR-ed, so setting the
  // same bit twice keeps the last condition.
  if (!TypeMask || !Condition || Condition > VER_OR) return ConditionMask;
  for (int index = 0; index < 8; ++index) {
    if (TypeMask & (1u << index)) {
      ConditionMask &= ~(static_cast<ULONGLONG>(7) << (3 * index));
      ConditionMask |= static_cast<ULONGLONG>(Condition & 7) << (3 * index);
    }
  }
  return ConditionMask;
}

BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW want, DWORD dwTypeMask, ULONGLONG mask) {
  // Every type bit asked for, up to VER_PRODUCT_TYPE, must have a condition, so a zero mask is
  // refused.
  if (!want || !dwTypeMask) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  for (DWORD bit = 1; bit <= VER_PRODUCT_TYPE; bit <<= 1) {
    if ((dwTypeMask & bit) && ConditionOf(mask, bit) == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  OSVERSIONINFOEXW have = {};
  have.dwOSVersionInfoSize = sizeof(have);
  // The current version comes from GetVersionExW, which also seeds the registry; if it fails, its
  // own error is kept.
  if (!GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&have))) return FALSE;

  bool ok = true;
  // Major, minor and the service pack compare as one version, under the condition of the most
  // significant part asked for: 6.3 is at least 6.2 whatever the minor condition says.
  const struct {
    DWORD bit;
    DWORD have;
    DWORD want;
  } parts[] = {
      {VER_MAJORVERSION, have.dwMajorVersion, want->dwMajorVersion},
      {VER_MINORVERSION, have.dwMinorVersion, want->dwMinorVersion},
      {VER_SERVICEPACKMAJOR, have.wServicePackMajor, want->wServicePackMajor},
      {VER_SERVICEPACKMINOR, have.wServicePackMinor, want->wServicePackMinor},
  };
  BYTE condition = 0;
  for (const auto& p : parts) {
    if (!(dwTypeMask & p.bit)) continue;
    // The condition comes from the first part asked for, in the order major, minor, service-pack
    // major, service-pack minor, and the first part that differs decides under it. For example,
    // 10.0 sp0 against 10.0 sp1 under VER_GREATER_EQUAL on the major: major and minor are equal,
    // and 0 >= 1 fails.
    if (!condition) condition = ConditionOf(mask, p.bit);
    if (p.have != p.want) {
      ok = Compare(p.have, p.want, condition);
      // Clearing the condition marks that a differing part has decided, so the all-equal test
      // below is skipped.
      condition = 0;
      break;
    }
  }
  // Compare(0, 0) passes for VER_EQUAL, VER_GREATER_EQUAL, VER_LESS_EQUAL and VER_AND, and fails
  // for VER_GREATER, VER_LESS and VER_OR.
  if (condition) ok = Compare(0, 0, condition);  // every part asked for is equal
  // Build, platform, product type and suite are each compared under their own condition, stopping
  // at the first that fails.
  if (ok && (dwTypeMask & VER_BUILDNUMBER))
    ok = Compare(have.dwBuildNumber, want->dwBuildNumber, ConditionOf(mask, VER_BUILDNUMBER));
  if (ok && (dwTypeMask & VER_PLATFORMID))
    ok = Compare(have.dwPlatformId, want->dwPlatformId, ConditionOf(mask, VER_PLATFORMID));
  if (ok && (dwTypeMask & VER_PRODUCT_TYPE))
    ok = Compare(have.wProductType, want->wProductType, ConditionOf(mask, VER_PRODUCT_TYPE));
  if (ok && (dwTypeMask & VER_SUITENAME))
    ok = Compare(have.wSuiteMask, want->wSuiteMask, ConditionOf(mask, VER_SUITENAME));
  // Any failed comparison is reported as ERROR_OLD_WIN_VERSION, even under conditions such as
  // VER_LESS.
  if (!ok) {
    SetLastError(ERROR_OLD_WIN_VERSION);
    return FALSE;
  }
  return TRUE;
}
