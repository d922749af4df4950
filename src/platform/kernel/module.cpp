/*
 * Imitates dynamic loading by name: LoadLibraryW and its variants look a library up in a fixed
 * table of exported functions, and GetProcAddress finds a function's pointer in that table. A
 * module handle is the address of a table row, so no library is ever opened and FreeLibrary has
 * nothing to release. Names marked absent through SetLibraryAbsent make chosen libraries or single
 * functions fail to load, and ExitStatusOf folds a program result into an exit status.
 */
#include "platform/module.h"

#include <strings.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "platform/cng.h"
#include "platform/dpapi.h"
#include "platform/environment.h"
#include "platform/shell.h"
#include "platform/errors.h"
#include "platform/iphlpapi.h"
#include "platform/tdiinfo.h"
#include "platform/locale.h"
#include "platform/ras.h"
#include "platform/registry.h"
#include "platform/sspi.h"
#include "platform/sysinfo.h"
#include "platform/tlhelp32.h"
#include "platform/utf.h"
#include "platform/wininet.h"
#include "platform/winmain.h"
#include "platform/wincrypt.h"
#include "platform/wintrust.h"

namespace {

// One row of the export table; a library has as many rows as it has bindable functions, not
// necessarily next to each other.
struct Export {
  const char* library;  // lower case, with ".dll"
  const char* name;
  FARPROC proc;
};

// Turns any function pointer into the table's common FARPROC type; callers must cast it back to
// the function's real type before calling.
template <typename F>
FARPROC AsProc(F* f) {
  return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(f));
}

// Every function the layer lets callers bind by name. Add a line when a caller binds a new one.
const Export kExports[] = {
    {"crypt32.dll", "CryptProtectMemory", AsProc(&CryptProtectMemory)},
    {"crypt32.dll", "CryptUnprotectMemory", AsProc(&CryptUnprotectMemory)},
    {"crypt32.dll", "CryptProtectData", AsProc(&CryptProtectData)},
    {"crypt32.dll", "CryptUnprotectData", AsProc(&CryptUnprotectData)},
    {"kernel32.dll", "GetNativeSystemInfo", AsProc(&GetNativeSystemInfo)},
    {"kernel32.dll", "GetComputerNameExW", AsProc(&GetComputerNameExW)},
    {"kernel32.dll", "GetLocaleInfoEx", AsProc(&GetLocaleInfoEx)},
    {"advapi32.dll", "SystemFunction040", AsProc(&CryptProtectMemory)},
    {"advapi32.dll", "SystemFunction041", AsProc(&CryptUnprotectMemory)},
    {"kernel32.dll", "GetSystemWindowsDirectoryW", AsProc(&GetSystemWindowsDirectoryW)},
    {"shell32.dll", "SHGetSpecialFolderPathW", AsProc(&SHGetSpecialFolderPathW)},
    {"advapi32.dll", "RegDeleteKeyExW", AsProc(&RegDeleteKeyExW)},
    {"advapi32.dll", "RegNotifyChangeKeyValue", AsProc(&RegNotifyChangeKeyValue)},
    {"crypt32.dll", "CryptQueryObject", AsProc(&CryptQueryObject)},
    {"crypt32.dll", "CryptMsgGetParam", AsProc(&CryptMsgGetParam)},
    {"crypt32.dll", "CryptMsgClose", AsProc(&CryptMsgClose)},
    {"crypt32.dll", "CryptDecodeObject", AsProc(&CryptDecodeObject)},
    {"crypt32.dll", "CertOpenStore", AsProc(&CertOpenStore)},
    {"crypt32.dll", "CertCloseStore", AsProc(&CertCloseStore)},
    {"crypt32.dll", "CertEnumCertificatesInStore", AsProc(&CertEnumCertificatesInStore)},
    {"crypt32.dll", "CertFindCertificateInStore", AsProc(&CertFindCertificateInStore)},
    {"crypt32.dll", "CertAddEncodedCertificateToStore", AsProc(&CertAddEncodedCertificateToStore)},
    {"crypt32.dll", "CertDuplicateCertificateContext", AsProc(&CertDuplicateCertificateContext)},
    {"crypt32.dll", "CertFreeCertificateContext", AsProc(&CertFreeCertificateContext)},
    {"crypt32.dll", "CertGetNameStringW", AsProc(&CertGetNameStringW)},
    {"crypt32.dll", "CertGetCertificateContextProperty", AsProc(&CertGetCertificateContextProperty)},
    {"crypt32.dll", "CertGetEnhancedKeyUsage", AsProc(&CertGetEnhancedKeyUsage)},
    {"crypt32.dll", "CertGetCertificateChain", AsProc(&CertGetCertificateChain)},
    {"crypt32.dll", "CertFreeCertificateChain", AsProc(&CertFreeCertificateChain)},
    {"crypt32.dll", "CertDuplicateCertificateChain", AsProc(&CertDuplicateCertificateChain)},
    {"crypt32.dll", "CertVerifyCertificateChainPolicy", AsProc(&CertVerifyCertificateChainPolicy)},
    {"crypt32.dll", "CertFindChainInStore", AsProc(&CertFindChainInStore)},
    {"wintrust.dll", "WinVerifyTrust", AsProc(&WinVerifyTrust)},
    {"wininet.dll", "InternetQueryOptionW", AsProc(&InternetQueryOptionW)},
    {"wininet.dll", "InternetSetOptionW", AsProc(&InternetSetOptionW)},
    {"wininet.dll", "InternetGetConnectedStateExW", AsProc(&InternetGetConnectedStateExW)},
    {"wininet.dll", "InternetGetConnectedStateEx", AsProc(&InternetGetConnectedStateExA)},
    {"wininet.dll", "InternetGetConnectedStateExA", AsProc(&InternetGetConnectedStateExA)},
    {"wininet.dll", "DetectAutoProxyUrl", AsProc(&DetectAutoProxyUrl)},
    {"iphlpapi.dll", "NotifyIpInterfaceChange", AsProc(&NotifyIpInterfaceChange)},
    {"iphlpapi.dll", "CancelMibChangeNotify2", AsProc(&CancelMibChangeNotify2)},
    {"iphlpapi.dll", "InitializeIpForwardEntry", AsProc(&InitializeIpForwardEntry)},
    {"iphlpapi.dll", "GetBestRoute2", AsProc(&GetBestRoute2)},
    {"iphlpapi.dll", "NotifyUnicastIpAddressChange", AsProc(&NotifyUnicastIpAddressChange)},
    {"iphlpapi.dll", "GetUnicastIpAddressEntry", AsProc(&GetUnicastIpAddressEntry)},
    {"iphlpapi.dll", "NotifyAddrChange", AsProc(&NotifyAddrChange)},
    {"iphlpapi.dll", "CancelIPChangeNotify", AsProc(&CancelIPChangeNotify)},
    // Route tables, their writes and the IP interfaces.
    {"iphlpapi.dll", "GetIpForwardTable", AsProc(&GetIpForwardTable)},
    {"iphlpapi.dll", "CreateIpForwardEntry", AsProc(&CreateIpForwardEntry)},
    {"iphlpapi.dll", "SetIpForwardEntry", AsProc(&SetIpForwardEntry)},
    {"iphlpapi.dll", "DeleteIpForwardEntry", AsProc(&DeleteIpForwardEntry)},
    {"iphlpapi.dll", "GetIpAddrTable", AsProc(&GetIpAddrTable)},
    {"iphlpapi.dll", "GetBestRoute", AsProc(&GetBestRoute)},
    {"iphlpapi.dll", "ConvertLengthToIpv4Mask", AsProc(&ConvertLengthToIpv4Mask)},
    {"iphlpapi.dll", "GetIpForwardTable2", AsProc(&GetIpForwardTable2)},
    {"iphlpapi.dll", "GetIpForwardEntry2", AsProc(&GetIpForwardEntry2)},
    {"iphlpapi.dll", "CreateIpForwardEntry2", AsProc(&CreateIpForwardEntry2)},
    {"iphlpapi.dll", "SetIpForwardEntry2", AsProc(&SetIpForwardEntry2)},
    {"iphlpapi.dll", "DeleteIpForwardEntry2", AsProc(&DeleteIpForwardEntry2)},
    {"iphlpapi.dll", "FreeMibTable", AsProc(&FreeMibTable)},
    {"iphlpapi.dll", "GetUnicastIpAddressTable", AsProc(&GetUnicastIpAddressTable)},
    {"iphlpapi.dll", "GetIpInterfaceTable", AsProc(&GetIpInterfaceTable)},
    {"iphlpapi.dll", "GetIpInterfaceEntry", AsProc(&GetIpInterfaceEntry)},
    {"iphlpapi.dll", "SetIpInterfaceEntry", AsProc(&SetIpInterfaceEntry)},
    {"crypt32.dll", "CertNameToStrW", AsProc(&CertNameToStrW)},
    {"crypt32.dll", "CertStrToNameW", AsProc(&CertStrToNameW)},
    {"crypt32.dll", "CertCompareIntegerBlob", AsProc(&CertCompareIntegerBlob)},
    {"crypt32.dll", "CertFindExtension", AsProc(&CertFindExtension)},
    {"crypt32.dll", "CryptFormatObject", AsProc(&CryptFormatObject)},
    {"crypt32.dll", "CryptAcquireCertificatePrivateKey", AsProc(&CryptAcquireCertificatePrivateKey)},
    {"advapi32.dll", "CryptReleaseContext", AsProc(&CryptReleaseContext)},
    {"advapi32.dll", "CryptCreateHash", AsProc(&CryptCreateHash)},
    {"advapi32.dll", "CryptHashData", AsProc(&CryptHashData)},
    {"advapi32.dll", "CryptSignHashW", AsProc(&CryptSignHashW)},
    {"advapi32.dll", "CryptDestroyHash", AsProc(&CryptDestroyHash)},
    {"bcrypt.dll", "BCryptOpenAlgorithmProvider", AsProc(&BCryptOpenAlgorithmProvider)},
    {"bcrypt.dll", "BCryptCloseAlgorithmProvider", AsProc(&BCryptCloseAlgorithmProvider)},
    {"bcrypt.dll", "BCryptGetProperty", AsProc(&BCryptGetProperty)},
    {"bcrypt.dll", "BCryptCreateHash", AsProc(&BCryptCreateHash)},
    {"bcrypt.dll", "BCryptHashData", AsProc(&BCryptHashData)},
    {"bcrypt.dll", "BCryptFinishHash", AsProc(&BCryptFinishHash)},
    {"bcrypt.dll", "BCryptDestroyHash", AsProc(&BCryptDestroyHash)},
    {"ncrypt.dll", "NCryptSignHash", AsProc(&NCryptSignHash)},
    {"ncrypt.dll", "NCryptFreeObject", AsProc(&NCryptFreeObject)},
    {"secur32.dll", "InitSecurityInterfaceW", AsProc(&InitSecurityInterfaceW)},
    {"security.dll", "InitSecurityInterfaceW", AsProc(&InitSecurityInterfaceW)},
    {"kernel32.dll", "CreateToolhelp32Snapshot", AsProc(&CreateToolhelp32Snapshot)},
    {"kernel32.dll", "Process32FirstW", AsProc(&Process32FirstW)},
    {"kernel32.dll", "Process32NextW", AsProc(&Process32NextW)},
    // The adapter lists, bound by the network adapter information.
    {"iphlpapi.dll", "GetAdaptersInfo", AsProc(&GetAdaptersInfo)},
    {"iphlpapi.dll", "GetIfEntry", AsProc(&GetIfEntry)},
    {"iphlpapi.dll", "GetAdapterIndex", AsProc(&GetAdapterIndex)},
    {"iphlpapi.dll", "GetAdaptersAddresses", AsProc(&GetAdaptersAddresses)},
    // The old socket library's TCP/IP information requests, bound by the WsControl route table.
    {"wsock32.dll", "WsControl", AsProc(&WsControl)},
    // The RAS devices, bound by the driver state checker.
    {"rasapi32.dll", "RasEnumDevicesW", AsProc(&RasEnumDevicesW)},
};

// Guards g_absent, which SetLibraryAbsent changes while loader calls may read it.
std::mutex g_absentLock;
std::set<std::string> g_absent;  // "library" or "library!function"

bool Absent(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_absentLock);
  return g_absent.count(key) != 0;
}

// A module handle is a pointer to the library's first row in kExports.
std::string LibraryKey(LPCWSTR name) {
  // Names are compared in UTF-8; for example C:\Windows\System32\CRYPT32 becomes crypt32.dll after
  // the steps below.
  std::string s = vemto_platform::Utf16ToUtf8(name);
  size_t slash = s.find_last_of("\\/");
  // Only the part after the last slash or backslash counts, so any directory in the name is
  // ignored.
  if (slash != std::string::npos) s = s.substr(slash + 1);
  // Lower-casing makes library names match regardless of case; the table's names are all lower
  // case.
  for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  // A name without a dot gets .dll, as with the Windows loader; a name with another extension
  // keeps it and so matches no row.
  if (s.find('.') == std::string::npos) s += ".dll";
  return s;
}

// Shared by every way of getting a module handle; returns the first row for the library, or null
// with ERROR_MOD_NOT_FOUND when the library is marked absent or has no row.
HMODULE FindLibrary(LPCWSTR name) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string key = LibraryKey(name);
  // The mark is checked before the table, so an absent library fails even though its rows exist.
  if (Absent(key)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  for (const auto& e : kExports)
    if (key == e.library) return const_cast<Export*>(&e);
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) { return FindLibrary(lpLibFileName); }

// The file handle and flags are ignored; the lookup is the same as LoadLibraryW.
HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE, DWORD) { return FindLibrary(lpLibFileName); }

HMODULE GetModuleHandleW(LPCWSTR lpModuleName) { return FindLibrary(lpModuleName); }

BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule) {
  if (!phModule) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *phModule = nullptr;
  // Getting a handle from an address inside a module is not supported; *phModule was cleared first
  // so the caller never sees a stale value.
  if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  *phModule = FindLibrary(lpModuleName);
  // Flags other than FROM_ADDRESS are ignored; success depends only on the name lookup.
  return *phModule != nullptr;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  // A handle is any address inside kExports; its row's library is the one searched, whatever row
  // it points at.
  const auto* first = static_cast<const Export*>(hModule);
  // Pointers outside the table, including ones never made by FindLibrary, are refused before any
  // row is read, as is a null function name.
  if (!first || first < kExports || first >= kExports + sizeof(kExports) / sizeof(kExports[0]) || !lpProcName) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The whole table is scanned rather than from the handle's row, because a library's rows are
  // spread through it.
  for (const auto& e : kExports)
    if (strcmp(e.library, first->library) == 0 && strcmp(e.name, lpProcName) == 0) {
      // Only the function-level mark is checked here; a marked function stops the search and fails
      // as not found. A library marked absent after its handle was obtained still resolves
      // functions through that handle.
      if (Absent(std::string(e.library) + "!" + e.name)) break;
      return e.proc;
    }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

// There is no reference count: any non-null handle is accepted and stays usable afterwards.
BOOL FreeLibrary(HMODULE hLibModule) {
  if (!hLibModule) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

void vemto_platform::SetLibraryAbsent(const char* library, const char* name, bool absent) {
  // The library name goes through LibraryKey like a loaded name, so CRYPT32 marks crypt32.dll.
  std::string key = LibraryKey(Utf8ToUtf16(library).c_str());
  // With a function name the mark applies only to that function; a null name marks the whole
  // library.
  if (name) key += std::string("!") + name;
  std::lock_guard<std::mutex> lock(g_absentLock);
  // Marking twice or clearing an unmarked key is harmless, since the set holds each key once.
  if (absent)
    g_absent.insert(key);
  else
    g_absent.erase(key);
}

int vemto_platform::ExitStatusOf(int result) {
  // An exit status keeps only the low 8 bits of the result.
  const int low = result & 0xFF;
  // A non-zero result whose low byte is 0 would look like success, so it becomes 1: 256 gives 1,
  // 257 gives 1, -1 gives 255 and 0 gives 0.
  return low == 0 && result != 0 ? 1 : low;
}
