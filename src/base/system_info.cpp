/*
 * Describes the machine for the rest of the program: the OS version record with a registry-based
 * 8.1 correction, a short OS name from that record or the product name, the registry's version
 * texts with a service-pack and hot-fix list, WOW64 detection, host names in several forms, locale
 * tags and interface-type names. GetOSVersionInfo feeds GetOSShortNameFromVersion, which both
 * GetOSShortName and GetOSInfo call, the latter with the product name it has just read. Newer
 * platform calls are looked up at run time through Bind, and the code falls back or reports
 * failure when one is missing.
 */
#include "base/system_info.h"

#include <exception>

#include <cstring>
#include <string>

#include "base/base64.h"
#include "base/exception.h"
#include "base/m_strings.h"
#include "base/message_format.h"
#include "base/reg_access.h"
#include "base/system_texts.h"

namespace {

const WCHAR kCurrentVersionKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
const WCHAR kHotFixKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\HotFix";

// Reads a value under the CurrentVersion key of the local machine with an empty default text;
// extraRights selects a registry view, as GetOSInfo does with KEY_WOW64_64KEY.
CString ReadVersionValue(LPCWSTR name, DWORD extraRights = 0) {
  return SGetRegistryAsString(HKEY_LOCAL_MACHINE, kCurrentVersionKey, name, u"", extraRights, 0);
}

// Fails as soon as text runs out, so a prefix longer than text never matches, while an empty
// prefix always does.
bool StartsWith(const CString& text, LPCWSTR prefix) {
  int i = 0;
  for (; prefix[i]; ++i)
    if (i >= text.GetLength() || text[i] != prefix[i]) return false;
  return true;
}

typedef BOOL(WINAPI* IsWow64ProcessFn)(HANDLE, PBOOL);
typedef BOOL(WINAPI* IsWow64Process2Fn)(HANDLE, USHORT*, USHORT*);
typedef BOOL(WINAPI* Wow64DisableFn)(PVOID*);
typedef BOOL(WINAPI* Wow64RevertFn)(PVOID);
typedef void(WINAPI* GetNativeSystemInfoFn)(LPSYSTEM_INFO);
typedef BOOL(WINAPI* GetComputerNameExWFn)(COMPUTER_NAME_FORMAT, LPWSTR, LPDWORD);
typedef int(WINAPI* GetLocaleInfoExFn)(LPCWSTR, LCTYPE, LPWSTR, int);

template <typename F>
F Bind(HMODULE module, const char* name) {
  // Gives null for a null module without calling GetProcAddress; the detour through void* converts
  // the address to the requested function-pointer type.
  return module ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

WORD NativeArchitecture() {
  SYSTEM_INFO si = {};
  // GetNativeSystemInfo, where present, reports the machine's own architecture even to a WOW64
  // process; GetSystemInfo reports the process's view.
  auto native = Bind<GetNativeSystemInfoFn>(GetModuleHandleW(u"kernel32.dll"), "GetNativeSystemInfo");
  if (native)
    native(&si);
  else
    GetSystemInfo(&si);
  return si.wProcessorArchitecture;
}

// Calls one of the redirection functions of a freshly loaded kernel32; false when it is missing.
template <typename F, typename Arg>
BOOL CallKernelRedirection(LPCWSTR wrapper, const char* name, Arg arg) {
  U_LOG(U_LOG_DEBUG, wrapper, u"Enter");
  BOOL result = FALSE;
  // Loaded afresh rather than taken with GetModuleHandle, so the FreeLibrary below balances this
  // reference.
  HMODULE kernel = LoadLibraryW(u"kernel32.dll");
  auto fn = Bind<F>(kernel, name);
  if (fn) result = fn(arg);
  if (kernel) FreeLibrary(kernel);
  U_LOG(U_LOG_DEBUG, wrapper, u"Exit");
  return result;
}

}  // namespace

bool GetOSVersionInfo(OSVERSIONINFOEXW& info) {
  // Zeroed first, so a caller that goes on after a false result, as GetOSInfo does, reads a zero
  // record.
  memset(&info, 0, sizeof(info));
  info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
  if (!GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&info))) {
    U_LOG(U_LOG_WARNING, u"GetOSVersionInfo",
          formatMessage(u"%1, %2", u"GetVerionEx with OSVERSIONINFOEX failed", SGetErrorMessage(GetLastError())));
    info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
    if (!GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&info))) {
      U_LOG(U_LOG_ERROR, u"GetOSVersionInfo",
            formatMessage(u"%1, %2", u"GetVerionEx with OSVERSIONINFO failed", SGetErrorMessage(GetLastError())));
      return false;
    }
  }
  // The platform reports 6.2 to programs that do not declare 8.1; the registry knows better.
  if (info.dwMajorVersion == 6 && info.dwMinorVersion == 2 && info.dwPlatformId == VER_PLATFORM_WIN32_NT &&
      ReadVersionValue(u"CurrentVersion") == u"6.3") {
    U_LOG(U_LOG_DEBUG, u"GetOSVersionInfo", u"Windows 8.1 fixup: Change version returned by GetVersionEx from 6.2 to 6.3");
    info.dwMinorVersion = 3;
  }
  return true;
}

CString GetOSShortNameFromVersion(const OSVERSIONINFOEXW& info, const CString& productName) {
  CString name;
  if (info.dwPlatformId == VER_PLATFORM_WIN32_NT) {
    const bool workstation = info.wProductType == VER_NT_WORKSTATION;
    const DWORD major = info.dwMajorVersion, minor = info.dwMinorVersion;
    if (major == 10 && minor == 0) {
      // Version 10.0 covers both 10 and 11 and the build decides: 22000 gives Win11 for servers
      // too, 19045 gives Win10 or Win2015.
      if (info.dwBuildNumber >= 22000)
        name = u"Win11";
      else
        name = workstation ? u"Win10" : u"Win2015";
    } else if (major == 6 && minor == 3) {
      name = workstation ? u"Win8.1" : u"Win2012";
    } else if (major == 6 && minor == 2) {
      name = workstation ? u"Win8" : u"Win2012";
    } else if (major == 6 && minor == 1) {
      name = workstation ? u"Win7" : u"WinLH";
    } else if (major == 6 && minor == 0) {
      name = workstation ? u"WinVI" : u"WinLH";
    } else if (major == 5 && minor == 2) {
      // 5.2 is named WinXP only for a workstation on a 64-bit machine; any other 5.2 is Win2003.
      name = workstation && NativeArchitecture() == PROCESSOR_ARCHITECTURE_AMD64 ? u"WinXP" : u"Win2003";
    }
  }
  // Reached for non-NT platforms and for NT versions missing from the list above, such as 4.0, so
  // the product name decides.
  if ((name.GetLength() == 0)) {
    // Tried in order as prefixes of the product name, so a longer prefix must precede a shorter
    // one it begins with: "Windows 8.1 Pro" would otherwise match "Windows 8". "Microsoft Windows
    // 10" matches no row.
    static const struct {
      LPCWSTR prefix;
      LPCWSTR shortName;
    } kByProduct[] = {
        {u"Windows 10", u"Win10"},
        {u"Windows 8.1", u"Win8.1"},
        {u"Windows 8", u"Win8"},
        {u"Windows 7", u"Win7"},
        {u"Windows Vista", u"WinVI"},
        {u"Microsoft Windows XP", u"WinXP"},
        {u"Microsoft Windows 2000", u"Win2k"},
        {u"Microsoft Windows Server 2015", u"Win2015"},
        {u"Microsoft Windows Server 2012", u"Win2012"},
        {u"Microsoft Windows Server 2003", u"Win2003"},
        {u"Microsoft Windows Server 2008", u"WinLH"},
        {u"Microsoft Windows NT", u"WinNT4"},
    };
    for (const auto& p : kByProduct) {
      if (StartsWith(productName, p.prefix)) {
        name = p.shortName;
        break;
      }
    }
  }
  return name;
}

CString GetOSShortName() {
  OSVERSIONINFOEXW info;
  if (!GetOSVersionInfo(info)) {
    U_LOG(U_LOG_ERROR, u"GetOSShortName", u"GetOSVersionInfo failed");
    return CString(u"Unknown");
  }
  return GetOSShortNameFromVersion(info, ReadVersionValue(u"ProductName"));
}

int GetOSInfo(CString& productName, CString& currentVersion, CString& buildNumber, CString& currentType,
              CString& servicePack, CString& hotFixes, CString& shortName, CString& uiLanguage,
              DWORD& numberOfProcessors) {
  try {
    const LANGID lang = GetSystemDefaultUILanguage();
    // Only the primary language is kept, in hex: LANGID 0x0407 gives "0x7"; a zero LANGID gives an
    // empty text.
    uiLanguage = lang ? SFormat(u"0x%x", static_cast<unsigned>(PRIMARYLANGID(lang))) : CString();

    SYSTEM_INFO si = {};
    GetSystemInfo(&si);
    numberOfProcessors = si.dwNumberOfProcessors;

    OSVERSIONINFOEXW info;
    // Failure is only logged; the record is then zero, its platform is not NT, and the short name
    // falls back on the product name.
    if (!GetOSVersionInfo(info)) U_LOG(U_LOG_WARNING, u"GetOSInfo", u"GetOSVersionInfo failed");

    productName = ReadVersionValue(u"ProductName");
    currentVersion = ReadVersionValue(u"CurrentVersion");
    buildNumber = ReadVersionValue(u"CurrentBuildNumber");
    currentType = ReadVersionValue(u"CurrentType");
    servicePack = ReadVersionValue(u"CSDVersion");

    shortName = GetOSShortNameFromVersion(info, productName);
    // Under WOW64 the name gets a "64" suffix, so "Win7" becomes "Win764", and the service pack is
    // read again from the 64-bit view.
    if ((shortName.GetLength() != 0) && IsRunningUnderWow64()) {
      shortName += u"64";
      servicePack = ReadVersionValue(u"CSDVersion", KEY_WOW64_64KEY);
    }

    hotFixes.Empty();
    // "Service Pack " is 13 characters: "Service Pack 2, v.3311" leaves "2, v.3311", cut at the
    // comma to "2", giving "SP2;". A separator at position 0 keeps the whole remainder.
    if (StartsWith(servicePack, u"Service Pack ")) {
      CString sp = servicePack.Mid(13);
      const int cut = sp.FindOneOf(u";, \t", 0);
      if (cut > 0) sp = sp.Left(cut);
      hotFixes = u"SP";
      hotFixes += sp;
      hotFixes += u";";
    }

    HKEY key = nullptr;
    // By this return every other output is filled, and hotFixes may already hold the SP entry.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kHotFixKey, 0, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS)
      return OSINFO_NO_HOTFIX_KEY;
    static const WCHAR kUninstall[] = u"ServicePackUninstall";
    for (DWORD index = 0;; ++index) {
      WCHAR name[256] = {};
      // Reset each round because RegEnumKeyExW overwrites it with the length of the name it
      // returned; any failed call ends the enumeration.
      DWORD length = 256;
      if (RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      bool uninstall = true;  // the name agrees with kUninstall over its own length
      for (DWORD i = 0; i < length; ++i) {
        // Skips a name that is a prefix of kUninstall (20 characters without the terminator):
        // "Service" and "ServicePackUninstall" are skipped, "ServicePackUninstall2" and "KB100"
        // are kept.
        if (i >= sizeof(kUninstall) / sizeof(WCHAR) - 1 || name[i] != kUninstall[i]) {
          uninstall = false;
          break;
        }
      }
      if (uninstall) continue;
      hotFixes += name;
      hotFixes += u";";
    }
    RegCloseKey(key);
    return OSINFO_OK;
  } catch (...) {
    return OSINFO_FAILED;
  }
}

bool IsRunningUnderWow64() {
  BOOL wow64 = FALSE;
  auto isWow64 = Bind<IsWow64ProcessFn>(GetModuleHandleW(u"kernel32"), "IsWow64Process");
  // A true answer from the older call settles it; otherwise IsWow64Process2 is asked, where a
  // nonzero process machine means the process runs under WOW64.
  if (isWow64 && isWow64(GetCurrentProcess(), &wow64) && wow64) return true;
  HMODULE kernel = LoadLibraryW(u"kernel32.dll");
  auto isWow64Process2 = Bind<IsWow64Process2Fn>(kernel, "IsWow64Process2");
  bool result = false;
  if (isWow64Process2) {
    USHORT processMachine = 0, nativeMachine = 0;
    result = isWow64Process2(GetCurrentProcess(), &processMachine, &nativeMachine) == 1 && processMachine != 0;
  }
  if (kernel) FreeLibrary(kernel);
  return result;
}

CString GetPlatform() { return CString(IsRunningUnderWow64() ? u"wow64" : u"x86"); }

BOOL My_Wow64DisableWow64FsRedirection(PVOID* oldValue) {
  return CallKernelRedirection<Wow64DisableFn>(u"My_Wow64DisableWow64FsRedirection", "Wow64DisableWow64FsRedirection",
                                               oldValue);
}

BOOL My_Wow64RevertWow64FsRedirection(PVOID oldValue) {
  return CallKernelRedirection<Wow64RevertFn>(u"My_Wow64RevertWow64FsRedirection", "Wow64RevertWow64FsRedirection",
                                              oldValue);
}

bool GetUTF8HostName(BYTE* buffer, DWORD* size) {
  try {
    WCHAR name[512] = {};
    DWORD length = 512;
    if (!GetComputerNameW(name, &length) || name[0] == 0) return false;
    UUTF8String utf8{CString(name)};
    const DWORD n = static_cast<DWORD>(utf8.length());
    // *size is set before the size check, so a caller that offered too little learns the byte
    // count to offer; a null buffer makes this a size query.
    const DWORD offered = *size;
    *size = n;
    if (offered < n || !buffer) return false;
    memcpy(buffer, utf8.data(), n);
    return true;
  } catch (const UBreakException&) {
  } catch (const UException&) {
    // Each handler logs the failed conversion; a UBreakException ends in the empty handler above
    // with no record.
    ULogCaught(__FILE__, __LINE__, u"GetUTF8HostName", u"Convertion to UTF8 failed");
  } catch (const std::exception& e) {
    ULogCaughtStandard(__FILE__, __LINE__, u"Convertion to UTF8 failed", e.what());
  } catch (...) {
    ULogCaught(__FILE__, __LINE__, u"GetUTF8HostName", u"Convertion to UTF8 failed");
  }
  return false;
}

CString SGetEncodedHostName() {
  // A name whose UTF-8 form exceeds 512 bytes makes GetUTF8HostName fail, leaving the result
  // empty.
  BYTE buffer[512] = {};
  DWORD size = sizeof(buffer);
  CString result;
  if (GetUTF8HostName(buffer, &size)) EncodeBase64(buffer, size, result);
  return result;
}

CString UGetComputerNameEx(COMPUTER_NAME_FORMAT format) {
  CString result;
  try {
    auto getEx = Bind<GetComputerNameExWFn>(GetModuleHandleW(u"kernel32"), "GetComputerNameExW");
    if (getEx) {
      DWORD size = 0;
      // The call with no buffer only learns the size needed, in characters with the terminator;
      // the buffer gets one character more.
      if (!getEx(format, nullptr, &size) && GetLastError() == ERROR_MORE_DATA && size > 0) {
        std::u16string buffer(size + 1, u'\0');
        if (getEx(format, &buffer[0], &size)) result = buffer.c_str();
      }
    }
    // Falls back on the plain computer name when the extended call is missing or fails; an
    // exception leaves whatever was got, possibly an empty text.
    if ((result.GetLength() == 0)) {
      WCHAR name[32] = {};
      DWORD size = 32;
      if (GetComputerNameW(name, &size)) result = name;
    }
  } catch (...) {
  }
  return result;
}

bool GetLocaleName(LPCWSTR localeName, CString& output) {
  try {
    HMODULE kernel = nullptr;
    // Flags 0 adds a reference to the module, which the FreeLibrary below gives back.
    if (!GetModuleHandleExW(0, u"KERNEL32.DLL", &kernel)) return false;
    auto getLocaleInfoEx = Bind<GetLocaleInfoExFn>(kernel, "GetLocaleInfoEx");
    WCHAR language[85] = {};
    WCHAR country[85] = {};
    bool ok = getLocaleInfoEx && getLocaleInfoEx(localeName, LOCALE_SISO639LANGNAME, language, 85) != 0;
    if (ok) {
      output = language;
      // The country is optional: a neutral locale such as "fr" yields the language alone and still
      // counts as success.
      if (getLocaleInfoEx(localeName, LOCALE_SISO3166CTRYNAME, country, 85) != 0) {
        output += u"-";
        output += country;
      }
    }
    FreeLibrary(kernel);
    return ok;
  } catch (...) {
    return false;
  }
}

CString NetIfTypeToString(ULONG64 type) {
  static const struct {
    ULONG64 type;
    LPCWSTR name;
  } kNames[] = {
      {1, u"IF_TYPE_OTHER"},
      {6, u"IF_TYPE_ETHERNET_CSMACD"},
      {9, u"IF_TYPE_ISO88025_TOKENRING"},
      {23, u"IF_TYPE_PPP"},
      {24, u"IF_TYPE_SOFTWARE_LOOPBACK"},
      {37, u"IF_TYPE_ATM"},
      {71, u"IF_TYPE_IEEE80211"},
      {131, u"IF_TYPE_TUNNEL"},
      {144, u"IF_TYPE_IEEE1394"},
  };
  for (const auto& n : kNames)
    if (n.type == type) return CString(n.name);
  // Matching uses all 64 bits, but an unknown value prints as its low 32 bits read as signed:
  // 0x100000006 prints as 6 rather than the Ethernet name, and 0xFFFFFFFF as -1.
  return formatMessage(u"IF_TYPE_UNKNOWN(%1)", static_cast<int>(static_cast<uint32_t>(type))).str();
}
