/*
 * Puts a DNS server at the front of each qualifying interface's NameServer or DhcpNameServer list,
 * and DNS suffixes at the front of the SearchList value under the TCP/IP Parameters key. Before a
 * value is first edited, its earlier text is kept in a sibling value named with a backup suffix,
 * and a restore writes that copy back. PatchDNSServers picks an IPv4 server and passes it to
 * InsertDNSWin2k, which walks the interface subkeys and calls PatchRegValue; PatchRegValue does
 * its list edits through EditDnsList while holding a named mutex. InsertDNSSuffix and
 * InsertDNSSuffixWin2k build SearchList through InsertSuffix. m_interfaces, m_szDNSServer,
 * m_szAddedSuffixes and m_bSuffixesPatched record what was changed, and the destructor undoes
 * whatever is still marked patched.
 */
#include "routing/dns_registry.h"

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/file_helpers.h"
#include "base/m_strings.h"
#include "base/message_format.h"
#include "base/reg_access.h"
#include "base/system_texts.h"
#include "net/m_inet.h"
#include "routing/bind_proc.h"

namespace {

const WCHAR kParametersPath[] = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
const WCHAR kInterfacesPath[] = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";
// BackupName appends this to a value's name to form its backup value. It must stay equal to the
// literal "SearchList_Vemto_BACKUP_VALUE" that InsertDNSSuffixWin2k logs.
const WCHAR kBackupSuffix[] = u"_Vemto_BACKUP_VALUE";
// A named mutex that any process opening the same name shares. TakeMutex and MutexHold use it to
// keep PatchRegValue and RestoreBackupRegValue edits from interleaving.
const WCHAR kMutexName[] = u"e3e66f19-f7a5-44f5-b826-37c04e3700f3";

const LPCWSTR kPatch = u"UDNSRegistry::PatchRegValue";
const LPCWSTR kRestore = u"UDNSRegistry::RestoreBackupRegValue";
const LPCWSTR kSuffix = u"UDNSRegistry::InsertDNSSuffixWin2k";

using Text = std::u16string;

// EditDnsList accepts both separators whatever style the list uses, so an entry ends at either a
// space or a comma.
bool IsSeparator(char16_t c) { return c == u' ' || c == u','; }

// The length is passed, so exactly t.size() characters are copied.
CString ToCString(const Text& t) { return CString(t.c_str(), static_cast<int>(t.size())); }

CString BackupName(LPCWSTR name) { return CString(name) + kBackupSuffix; }

// The value's text up to its first null, read as the registry holds it; the query's result.
LONG ReadText(HKEY key, LPCWSTR name, DWORD maxBytes, CString* out, DWORD* type = nullptr, DWORD* size = nullptr) {
  std::vector<BYTE> buffer(maxBytes + 2, 0);
  DWORD t = 0, n = maxBytes;
  LONG rc = RegQueryValueExW(key, name, nullptr, &t, buffer.data(), &n);
  if (type) *type = t;
  if (size) *size = n;
  if (rc != ERROR_SUCCESS) return rc;
  *out = CString(reinterpret_cast<LPCWSTR>(buffer.data()));
  return rc;
}

// The whole of a value's text, however long (the size is asked first).
LONG ReadWholeText(HKEY key, LPCWSTR name, CString* out, DWORD* size) {
  DWORD type = 0, n = 0;
  LONG rc = RegQueryValueExW(key, name, nullptr, &type, nullptr, &n);
  *size = n;
  if (rc != ERROR_SUCCESS) return rc;
  return ReadText(key, name, n, out, nullptr, size);
}

LONG WriteText(HKEY key, LPCWSTR name, const CString& text) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(static_cast<LPCWSTR>(text)),
                        static_cast<DWORD>((text.GetLength() + 1) * 2));
}

// Releases a mutex that the caller already owns. Build it only after TakeMutex succeeds, so that
// every later return in the function releases exactly once.
class MutexHold {
 public:
  explicit MutexHold(HANDLE h) : m_h(h) {}
  ~MutexHold() { ReleaseMutex(m_h); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  HANDLE m_h;
};

// Splits on one separator, trims blanks from each piece and drops empty pieces. The set also drops
// order and duplicates: "a, b,,a" with ',' gives {"a","b"}. The `<=` test lets a piece after a
// trailing separator be visited; it is empty and skipped, then start passes size and the loop
// ends.
std::set<Text> EntrySet(const CString& text, char16_t separator) {
  std::set<Text> out;
  const Text t(static_cast<LPCWSTR>(text));
  size_t start = 0;
  while (start <= t.size()) {
    size_t end = t.find(separator, start);
    if (end == Text::npos) end = t.size();
    Text piece = t.substr(start, end - start);
    const size_t b = piece.find_first_not_of(u" \t\r\n");
    const size_t e = piece.find_last_not_of(u" \t\r\n");
    if (b != Text::npos) out.insert(piece.substr(b, e - b + 1));
    start = end + 1;
  }
  return out;
}

// WideInetPton returns 1 only when the whole text parses as an IPv4 address.
bool IsIpv4Text(const Text& t) {
  IN_ADDR a{};
  return !t.empty() && WideInetPton(AF_INET, t.c_str(), &a) == 1;
}

}  // namespace

bool EditDnsList(const CString& oldText, const CString& entry, bool patch, bool spaceSeparated, bool oldWasSet,
                 CString* newText) {
  Text old(static_cast<LPCWSTR>(oldText));
  const Text e(static_cast<LPCWSTR>(entry));
  if (e.empty()) return false;
  if (patch) {
    for (size_t pos = old.find(e); pos != Text::npos; pos = old.find(e, pos + 1)) {
      const size_t end = pos + e.size();
      if (end != old.size() && !IsSeparator(old[end])) continue;  // inside a longer entry
      if (pos == 0) return false;                                   // already first
      if (!IsSeparator(old[pos - 1])) continue;
      old.erase(pos - 1, end - (pos - 1));
      break;
    }
    Text out = e;
    // A separator goes between the entry and the rest only when the caller says the old value held
    // text. For an unset value the result is the entry alone.
    if (oldWasSet) out += spaceSeparated ? u' ' : u',';
    out += old;
    *newText = ToCString(out);
    return true;
  }
  for (size_t pos = old.find(e); pos != Text::npos; pos = old.find(e, pos + 1)) {
    const size_t end = pos + e.size();
    if (end != old.size() && !IsSeparator(old[end])) continue;
    if (pos != 0 && !IsSeparator(old[pos - 1])) continue;
    // The separator after the entry, when there is one, goes with it. When no entry matches, the
    // text is returned unchanged and the result is still true.
    old.erase(pos, end < old.size() ? end + 1 - pos : end - pos);
    break;
  }
  *newText = ToCString(old);
  return true;
}

// Writes a backup of any type back under its value's name with the backup's own type, then deletes
// the backup. An empty backup becomes an empty REG_BINARY value. For DefaultConnectionSettings,
// bytes 4..7 of the backup are replaced by the current value's little-endian DWORD at that offset
// plus one: current 05 00 00 00 is written as 06 00 00 00. If the current value is shorter than 8
// bytes or cannot be read, the backup is written unchanged.
BOOL RestoreRegistryValueFromBackup(HKEY hKey, LPCWSTR szValueName) {
  const CString backupName = BackupName(szValueName);
  DWORD type = REG_BINARY, size = 0;
  LONG rc = RegQueryValueExW(hKey, backupName, nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) return FALSE;  // no backup: nothing written
  LONG written;
  if (size == 0) {
    written = RegSetValueExW(hKey, szValueName, 0, REG_BINARY, nullptr, 0);
  } else {
    std::vector<BYTE> data(size, 0);
    rc = RegQueryValueExW(hKey, backupName, nullptr, &type, data.data(), &size);
    if (rc != ERROR_SUCCESS) return FALSE;
    if (CString(szValueName) == u"DefaultConnectionSettings" && size >= 8) {
      DWORD curType = 0, curSize = 0;
      if (RegQueryValueExW(hKey, szValueName, nullptr, &curType, nullptr, &curSize) == ERROR_SUCCESS &&
          curSize >= 8) {
        std::vector<BYTE> current(curSize, 0);
        if (RegQueryValueExW(hKey, szValueName, nullptr, &curType, current.data(), &curSize) == ERROR_SUCCESS &&
            curSize >= 8) {
          const DWORD counter = static_cast<DWORD>(current[4] | current[5] << 8 | current[6] << 16 |
                                                   static_cast<DWORD>(current[7]) << 24) + 1;
          for (int i = 0; i < 4; ++i) data[4 + i] = static_cast<BYTE>(counter >> (8 * i));
        }
      }
    }
    written = RegSetValueExW(hKey, szValueName, 0, type, data.data(), size);
  }
  // A backup is the only copy of the value: it goes only once the value is written back.
  if (written != ERROR_SUCCESS) return FALSE;
  RegDeleteValueW(hKey, backupName);
  return TRUE;
}

// The mutex is created unowned. If creation fails, m_hMutex stays null and TakeMutex's wait on it
// fails, so no value gets edited.
UDNSRegistry::UDNSRegistry() {
  m_hMutex = CreateMutexW(nullptr, FALSE, kMutexName);
  if (!m_hMutex)
    U_LOG(U_LOG_ERROR, u"UDNSRegistry::UDNSRegistry", formatMessage(u"CreateMutex failed (error %1)", GetLastError()));
}

// DNS lists are restored only when some interface record is marked patched. The null address means
// no interface is skipped for matching an excluded address. The cache is flushed at most once, and
// always after a suffix restore.
UDNSRegistry::~UDNSRegistry() {
  bool anyPatched = false;
  for (const auto& r : m_interfaces) anyPatched = anyPatched || r->patched;
  int restored = 0;
  if (anyPatched) restored = InsertDNSWin2k(m_szDNSServer, nullptr, 0);
  m_interfaces.clear();
  if (m_bSuffixesPatched) {
    InsertDNSSuffixWin2k(m_szAddedSuffixes, 0);
    FlushDNS();
  } else if (restored) {
    FlushDNS();
  }
  if (m_hMutex) CloseHandle(m_hMutex);
}

// All keys are under HKEY_LOCAL_MACHINE, and the access rights come from the caller.
LSTATUS UDNSRegistry::OpenInterfacesKey(REGSAM access, HKEY* key) {
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, kInterfacesPath, 0, access, key);
}

LSTATUS UDNSRegistry::OpenParametersKey(REGSAM access, HKEY* key) {
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParametersPath, 0, access, key);
}

// WAIT_ABANDONED means the last owner ended without releasing; ownership still passes to this
// thread, so it counts as taken. The log uses the PatchRegValue tag even when a restore calls
// this.
bool UDNSRegistry::TakeMutex() {
  const DWORD w = WaitForSingleObject(m_hMutex, m_dwMutexWait);
  if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) return true;
  U_LOG(U_LOG_ERROR, kPatch, formatMessage(u"WaitForSingleObject failed (error %1/%2)", w, GetLastError()));
  return false;
}

// Returns 1 only when the edited list was written. bPatch nonzero puts szServerName first and
// keeps a backup. Zero removes it, without a backup, and is the fallback when no backup exists.
// The mutex is held from after the argument checks until return.
int UDNSRegistry::PatchRegValue(HKEY hKey, LPCWSTR szValueName, LPCWSTR szServerName, int bPatch,
                                int bSpaceSeparated, int bCheckBackup) {
  if (!szServerName || !*szServerName) {
    U_LOG(U_LOG_ERROR, kPatch, u"Invalid argument: szServerName");
    return 0;
  }
  if (!szValueName || !*szValueName) {
    U_LOG(U_LOG_ERROR, kPatch, u"Invalid argument: szValueName");
    return 0;
  }
  if (!hKey) {
    U_LOG(U_LOG_ERROR, kPatch, u"Invalid argument: hKey");
    return 0;
  }
  if (!TakeMutex()) return 0;
  MutexHold hold(m_hMutex);

  DWORD type = 0, size = 0;
  LONG rc = RegQueryValueExW(hKey, szValueName, nullptr, &type, nullptr, &size);
  bool isSet = true;  // a non-empty REG_SZ value
  // A missing, empty or non-REG_SZ value cannot be removed from, so remove mode stops here. In
  // patch mode a missing or empty value counts as unset: the new list is the server alone and the
  // backup is an empty string.
  if (rc != ERROR_SUCCESS || type != REG_SZ || size == 0) {
    U_LOG(U_LOG_INFO, kPatch,
          formatMessage(u"could not query %1 value dwRet = %2 dwType=%3 dwSize=%4", szValueName, rc, type, size));
    if (!bPatch) return 0;
    if (rc == ERROR_SUCCESS && type != REG_SZ) {
      // Replaced by a REG_SZ list now, it would come back empty at the restore: leave it as it is.
      U_LOG(U_LOG_WARNING, kPatch,
            formatMessage(u"%1 is of type %2, not REG_SZ: left unchanged", szValueName, RegTypeToString(type)));
      return 0;
    }
    isSet = false;
    size = 0;
  }
  CString current;
  bool readFailed = false;
  // When the read fails in patch mode, the backup is still written if none exists, but the
  // function returns 0 before touching the value.
  if (isSet) {
    rc = ReadText(hKey, szValueName, size, &current);
    if (rc != ERROR_SUCCESS) {
      if (!bPatch) {
        U_LOG(U_LOG_INFO, kPatch, formatMessage(u"%1, %2, %3", u"2 - could not query value", szValueName, rc));
        return 0;
      }
      readFailed = true;
      isSet = false;
      current = CString();
    }
  }

  if (!bPatch) {
    CString updated;
    EditDnsList(current, szServerName, false, bSpaceSeparated != 0, isSet, &updated);
    return WriteText(hKey, szValueName, updated) == ERROR_SUCCESS ? 1 : 0;
  }

  const CString backupName = BackupName(szValueName);
  CString backup;
  DWORD backupSize = 0;
  const bool backupExists = ReadWholeText(hKey, backupName, &backup, &backupSize) == ERROR_SUCCESS;
  CString backupText = current;
  bool update = false;
  if (bCheckBackup == 1 && backup.GetLength() > 0)
    update = NeedToUpdateBackupValue(backup, szServerName, backupText, bSpaceSeparated);
  if (!backupExists || update) WriteText(hKey, backupName, isSet ? backupText : CString());
  if (readFailed) return 0;

  CString updated;
  // size > 2 treats a value that holds only its 2-byte null as empty, so no separator is added. A
  // server that is already first gives 0 and nothing is written.
  if (!EditDnsList(current, szServerName, true, bSpaceSeparated != 0, isSet && size > 2, &updated)) return 0;
  return WriteText(hKey, szValueName, updated) == ERROR_SUCCESS ? 1 : 0;
}

// Takes only a non-empty REG_SZ backup and copies its bytes unchanged. It returns 0 when there is
// no backup, and InsertDNSWin2k then falls back to removing the entry.
int UDNSRegistry::RestoreBackupRegValue(HKEY hKey, LPCWSTR szValueName) {
  if (!TakeMutex()) return 0;
  MutexHold hold(m_hMutex);
  const CString backupName = BackupName(szValueName);
  DWORD type = 0, size = 0;
  LONG rc = RegQueryValueExW(hKey, backupName, nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS || type != REG_SZ || size == 0) {
    U_LOG(U_LOG_ERROR, kRestore,
          formatMessage(u"could not query %1 value dwRet = %2 dwType=%3 dwSize=%4", backupName, rc, type, size));
    return 0;
  }
  // The two zeroed extra bytes are not part of the write, because got is the count the query
  // returned.
  std::vector<BYTE> data(size + 2, 0);
  DWORD got = size;
  rc = RegQueryValueExW(hKey, backupName, nullptr, &type, data.data(), &got);
  if (rc != ERROR_SUCCESS || type != REG_SZ) {
    U_LOG(U_LOG_ERROR, kRestore,
          formatMessage(u"could not query %1 value dwRet = %2 dwType=%3 dwSize=%4", backupName, rc, type, got));
    return 0;
  }
  rc = RegSetValueExW(hKey, szValueName, 0, REG_SZ, data.data(), got);
  if (rc != ERROR_SUCCESS) {
    // The backup is the only copy left: it stays for the next restore.
    U_LOG(U_LOG_WARNING, kRestore, formatMessage(u"%1, %2, %3", u"could not set value ", backupName, rc));
    return 0;
  }
  RegDeleteValueW(hKey, backupName);
  return 1;
}

// Compares entry sets, ignoring order and blanks. When the server is not in the backup it is left
// out of the comparison, and for comma lists that begin with it, current is cut to the text after
// "server,". Space lists keep their text as is. Returns true when the sets differ, and false when
// any argument is empty.
bool UDNSRegistry::NeedToUpdateBackupValue(const CString& backup, const CString& server, CString& current,
                                           int bSpaceSeparated) {
  static const LPCWSTR kFunction = u"UDNSRegistry::NeedToUpdateBackupValue";
  if (backup.GetLength() == 0 || server.GetLength() == 0 || current.GetLength() == 0) {
    U_LOG(U_LOG_ERROR, kFunction, u"Empty arguments");
    return false;
  }
  U_LOG(U_LOG_INFO, kFunction,
        formatMessage(u"backup dns:%1, server dns:%2, current dns:%3", backup, server, current));
  const char16_t separator = bSpaceSeparated ? u' ' : u',';
  std::set<Text> currentSet = EntrySet(current, separator);
  const std::set<Text> backupSet = EntrySet(backup, separator);
  const Text s(static_cast<LPCWSTR>(server));
  if (!backupSet.count(s)) {
    if (currentSet.erase(s) && separator == u',' && Text(static_cast<LPCWSTR>(current)).compare(0, s.size(), s) == 0)
      current = current.Mid(server.GetLength() + 1);
  }
  if (currentSet == backupSet) return false;
  U_LOG(U_LOG_INFO, kFunction, formatMessage(u"Update backup value from %1 to %2", backup, current));
  return true;
}

int UDNSRegistry::CheckInterfaceIPAddress(HKEY hInterfaceKey, LPCWSTR szExcludedAddress) {
  BYTE buffer[256];
  memset(buffer, 0, sizeof buffer);
  DWORD type = 0, size = 255;
  const Text zero = u"0.0.0.0";
  if (RegQueryValueExW(hInterfaceKey, u"IPAddress", nullptr, &type, buffer, &size) == ERROR_SUCCESS) {
    const Text first(reinterpret_cast<LPCWSTR>(buffer));
    if (szExcludedAddress && first == szExcludedAddress) return 52;
    if (first != zero) return 0;
  }
  memset(buffer, 0, sizeof buffer);
  size = 255;
  if (RegQueryValueExW(hInterfaceKey, u"DhcpIPAddress", nullptr, &type, buffer, &size) != ERROR_SUCCESS) return 3;
  const Text dhcp(reinterpret_cast<LPCWSTR>(buffer));
  if (szExcludedAddress && dhcp == szExcludedAddress) return 52;
  return dhcp == zero ? 3 : 0;
}

// Returns TRUE when iphlpapi.dll or its two functions cannot be had, so the interface is not
// skipped for that reason. Returns FALSE when the adapter is not found or its row cannot be read.
// The adapter name is "\DEVICE\TCPIP_" plus the subkey name, cut to 255 characters, and it is
// looked up only when the second StringToWideChar call returns 0.
BOOL UDNSRegistry::IsInterfaceOperational(LPCWSTR szSubKeyName) {
  static const LPCWSTR kFunction = u"UDNSRegistry::IsInterfaceOperational";
  if (!szSubKeyName) {
    U_LOG(U_LOG_WARNING, kFunction, u"Invalid argument");
    return FALSE;
  }
  HMODULE library = LoadLibraryW(u"iphlpapi.dll");
  if (!library) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"Cannot load library", SGetErrorMessage(GetLastError())));
    return TRUE;
  }
  DWORD(WINAPI * getAdapterIndex)(LPWSTR, PULONG) = nullptr;
  DWORD(WINAPI * getIfEntry)(PMIB_IFROW) = nullptr;
  BindProc(library, "GetAdapterIndex", &getAdapterIndex);
  BindProc(library, "GetIfEntry", &getIfEntry);
  BOOL result = FALSE;
  if (!getAdapterIndex || !getIfEntry) {
    // The error is read before FreeLibrary, which could overwrite it.
    const DWORD error = GetLastError();
    FreeLibrary(library);
    U_LOG(U_LOG_WARNING, kFunction, formatMessage(u"%1, %2", u"Cannot get function pointers", SGetErrorMessage(error)));
    return TRUE;
  }
  WCHAR formatted[256] = {};
  WCHAR name[256] = {};
  const CString device = CString(u"\\DEVICE\\TCPIP_") + szSubKeyName;
  StringToWideChar(device.Left(255), formatted, 256);
  if (StringToWideChar(formatted, name, 256) == 0) {
    ULONG index = 0;
    if (getAdapterIndex(name, &index) != NO_ERROR) {
      U_LOG(U_LOG_INFO, kFunction, formatMessage(u"%1, %2", u"Interface not found in GetAdapterIndex()", name));
    } else {
      MIB_IFROW row;
      memset(&row, 0, sizeof row);
      row.dwIndex = index;
      if (getIfEntry(&row) == NO_ERROR) {
        U_LOG(U_LOG_DEBUG, kFunction, formatMessage(u"%1, %2", u"Interface Operation Status", row.dwOperStatus));
        // Only the connected and operational states lie at or above MIB_IF_OPER_STATUS_CONNECTED,
        // and both count as up.
        result = row.dwOperStatus >= MIB_IF_OPER_STATUS_CONNECTED ? TRUE : FALSE;
      }
    }
  }
  FreeLibrary(library);
  return result;
}

// Returns the OR of the per-interface results. Interfaces with no address, or with szVPNAddress,
// are skipped. In patch mode, interfaces that are not up are skipped too. Records are found by
// subkey name, so a second patch run reuses a record. A restore touches only records marked
// patched and clears the mark even when nothing could be restored.
int UDNSRegistry::InsertDNSWin2k(LPCWSTR szDNSServer, LPCWSTR szVPNAddress, int bPatch) {
  HKEY interfaces = nullptr;
  if (OpenInterfacesKey(KEY_READ, &interfaces) != ERROR_SUCCESS) return 0;
  int result = 0;
  WCHAR name[262];
  for (DWORD index = 0;; ++index) {
    memset(name, 0, sizeof name);
    if (RegEnumKeyW(interfaces, index, name, 261) != ERROR_SUCCESS) break;
    HKEY sub = nullptr;
    if (RegOpenKeyExW(interfaces, name, 0, KEY_READ | KEY_SET_VALUE, &sub) != ERROR_SUCCESS) continue;
    if (CheckInterfaceIPAddress(sub, szVPNAddress) != 0) {
      RegCloseKey(sub);
      continue;
    }
    // Restores do not check operational state, so an interface that went down after patching is
    // still put back.
    if (bPatch && !IsInterfaceOperational(name)) {
      U_LOG(U_LOG_WARNING, u"UDNSRegistry::InsertDNSWin2k",
            formatMessage(u"IsInterfaceOperational failed. Skip %1. (szSubKeyName: %2", index + 1, name));
      RegCloseKey(sub);
      continue;
    }
    InterfacePatchRecord* record = nullptr;
    for (const auto& r : m_interfaces)
      if (Text(r->name) == name) record = r.get();
    if (!record) {
      m_interfaces.push_back(std::make_unique<InterfacePatchRecord>());
      record = m_interfaces.back().get();
      memcpy(record->name, name, sizeof record->name);
    }
    LPCWSTR value = u"NameServer";
    int spaces = 0;
    DWORD dhcp = 0, dhcpSize = sizeof dhcp;
    // With DHCP on, the 4-byte probe succeeds only for an absent NameServer or one of at most 4
    // bytes, such as the 2-byte empty string; then the space-separated DhcpNameServer is edited. A
    // longer static NameServer gives ERROR_MORE_DATA and stays the target, comma-separated.
    if (RegQueryValueExW(sub, u"EnableDHCP", nullptr, nullptr, reinterpret_cast<BYTE*>(&dhcp), &dhcpSize) ==
            ERROR_SUCCESS &&
        dhcp != 0) {
      BYTE probe[4] = {};
      DWORD probeSize = sizeof probe;
      const LONG rc = RegQueryValueExW(sub, u"NameServer", nullptr, nullptr, probe, &probeSize);
      if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) {
        value = u"DhcpNameServer";
        spaces = 1;
      }
    }
    if (bPatch) {
      const int r = PatchRegValue(sub, value, szDNSServer, 1, spaces, 1);
      record->patched |= r;
      result |= r;
    } else if (record->patched) {
      int r = RestoreBackupRegValue(sub, value);
      // With no backup to restore, the server is taken out of the list instead.
      if (!r) r = PatchRegValue(sub, value, szDNSServer, 0, spaces, 0);
      result |= r;
      record->patched = 0;
    }
    RegCloseKey(sub);
  }
  RegCloseKey(interfaces);
  return result;
}

// Returns 0 for an empty list or one starting with a separator, even when restoring. The chosen
// server is kept in m_szDNSServer, which the destructor and later restores use. The cache is
// flushed only when some list changed.
int UDNSRegistry::PatchDNSServers(LPCWSTR szDNSServers, LPCWSTR szVPNAddress, int bPatch) {
  static const WCHAR kSeparators[] = u" \t;:,";
  if (!szDNSServers || !*szDNSServers || Text(kSeparators).find(szDNSServers[0]) != Text::npos) return 0;
  // The lists are IPv4 lists: the first item that reads as an IPv4 address is the server (an IPv6
  // address cut at its first colon would go into every list as a word).
  const Text all(szDNSServers);
  Text chosen;
  for (size_t start = 0; start < all.size() && chosen.empty();) {
    size_t end = all.find_first_of(u" \t;,", start);
    if (end == Text::npos) end = all.size();
    const Text item = all.substr(start, end - start);
    if (IsIpv4Text(item)) chosen = item;
    start = end + 1;
  }
  if (chosen.empty()) {
    U_LOG(U_LOG_WARNING, u"UDNSRegistry::PatchDNSServers",
          formatMessage(u"No IPv4 address in the DNS server list \"%1\"", szDNSServers));
    return 0;
  }
  m_szDNSServer = ToCString(chosen);
  const int result = InsertDNSWin2k(m_szDNSServer, szVPNAddress, bPatch);
  if (result) FlushDNS();
  return result;
}

// The NIC flag is taken only on a patch call. A restore with nothing patched is a no-op that
// returns 1. A restore hands over m_szAddedSuffixes, which the restore path of
// InsertDNSSuffixWin2k only logs.
int UDNSRegistry::InsertDNSSuffix(LPCWSTR szDNSSuffix, int bPatch, int bAddSuffixesFromNICs) {
  static const LPCWSTR kFunction = u"UDNSRegistry::InsertDNSSuffix";
  if (bPatch && !szDNSSuffix) {
    U_LOG(U_LOG_WARNING, kFunction, u"called with empty string. Nothing to do");
    return 0;
  }
  if (bPatch) m_bAddSuffixesFromNICs = bAddSuffixesFromNICs;
  if (!bPatch && !m_bSuffixesPatched) {
    U_LOG(U_LOG_INFO, kFunction, u"called to restore but not patched. Nothing to do.");
    return 1;
  }
  const CString text = bPatch ? CString(szDNSSuffix) : m_szAddedSuffixes;
  const int result = InsertDNSSuffixWin2k(text, bPatch);
  if (result) FlushDNS();
  return result;
}

// Comma-separated SearchList, no backup check. A backup is written only when none exists, so it
// keeps SearchList as it was before the first insert. Only inserts that wrote are appended to
// m_szAddedSuffixes. An entry that was already first returns 0, so it is not recorded and does not
// set *result.
void UDNSRegistry::InsertSuffix(HKEY key, const CString& entry, int* result) {
  if (PatchRegValue(key, u"SearchList", entry, 1, 0, 0) != 1) return;
  if (m_szAddedSuffixes.GetLength()) m_szAddedSuffixes += u" ";
  m_szAddedSuffixes += entry;
  *result = 1;
}

// Each InsertSuffix puts its entry at the front, so the last one inserted ends first. Trace with
// NIC suffixes on, devolution on and primary "a.b.corp.com": corp.com and b.corp.com are inserted,
// then each up interface's domain, then a.b.corp.com, then the given suffixes in reverse. The
// result is the given suffixes, a.b.corp.com, the interface domains with the last enumerated
// first, b.corp.com, corp.com.
int UDNSRegistry::InsertDNSSuffixWin2k(LPCWSTR szDNSSuffix, int bPatch) {
  U_LOG(U_LOG_INFO, kSuffix,
        formatMessage(u"%1, %2, %3, %4", u"ENTER - (szDNSSuffix, bPatch, m_bAddSuffixesFromNICs):",
                      szDNSSuffix ? szDNSSuffix : u"",
                      bPatch ? u"modify" : u"restore", m_bAddSuffixesFromNICs));
  LogSearchListKey(u"SearchList");
  LogSearchListKey(u"SearchList_Vemto_BACKUP_VALUE");
  HKEY key = nullptr;
  LONG rc = OpenParametersKey(KEY_READ | KEY_SET_VALUE, &key);
  if (rc != ERROR_SUCCESS) {
    U_LOG(U_LOG_ERROR, kSuffix, formatMessage(u"Failed to open registry key %1 (result:%2)", kParametersPath, rc));
    return 0;
  }
  // A restore also clears the patched flag and the added list when no backup was found, so the
  // destructor does not try again.
  if (!bPatch) {
    const int restored = RestoreBackupRegValue(key, u"SearchList");
    RegCloseKey(key);
    m_bSuffixesPatched = 0;
    m_szAddedSuffixes = CString();
    LogSearchListKey(u"SearchList");
    LogSearchListKey(u"SearchList_Vemto_BACKUP_VALUE");
    if (!restored) U_LOG(U_LOG_WARNING, kSuffix, u"Backup redistry keys is missing. SearchList was not restored.");
    U_LOG(U_LOG_INFO, kSuffix, formatMessage(u"%1, %2", u"LEAVE (bPatch):", u"restore"));
    return restored;
  }

  int result = 0;
  bool explicitList = false;
  if (m_bAddSuffixesFromNICs) {
    CString list;
    DWORD size = 0;
    rc = ReadWholeText(key, u"SearchList", &list, &size);  // a long list counts as explicit too
    // A SearchList longer than its null means the system has explicit suffixes, and no NIC or
    // primary suffixes are added then.
    if (rc == ERROR_SUCCESS && size > 2) {
      U_LOG(U_LOG_INFO, kSuffix,
            formatMessage(u"%1, %2, %3", u"system configured with explicit suffixes (SearchList, size)", list, size));
      explicitList = true;
    } else {
      U_LOG(U_LOG_INFO, kSuffix,
            formatMessage(u"System is NOT configured with explicit suffixes (dwRet,dwSize)", rc, size));
    }
  }
  if (m_bAddSuffixesFromNICs && !explicitList) {
    CString primary;
    DWORD size = 0;
    // NV Domain wins when it reads and is non-empty. Otherwise Domain is used, and an empty Domain
    // (size 2 or less) means no primary suffix.
    if (ReadText(key, u"NV Domain", 512, &primary, nullptr, &size) != ERROR_SUCCESS || primary.GetLength() == 0)
      if (ReadText(key, u"Domain", 512, &primary, nullptr, &size) != ERROR_SUCCESS || size <= 2) primary = CString();
    if (primary.GetLength()) {
      DWORD devolution = 0, dsize = sizeof devolution;
      if (RegQueryValueExW(key, u"UseDomainNameDevolution", nullptr, nullptr, reinterpret_cast<BYTE*>(&devolution),
                           &dsize) != ERROR_SUCCESS ||
          devolution == 0) {
        U_LOG(U_LOG_DEBUG, kSuffix, formatMessage(u"adding primary suffix", primary));
        InsertSuffix(key, primary, &result);
      } else {
        const Text p(static_cast<LPCWSTR>(primary));
        size_t dot = p.rfind(u'.');
        if (dot != Text::npos) {
          Text parent = p.substr(dot + 1);  // the last label alone is not inserted
          // Walks the dots from the right. Each pass inserts the text after the next dot to the
          // left, so "a.b.corp.com" gives corp.com and then b.corp.com. The name itself is added
          // later, after the interface domains.
          while (dot != Text::npos && dot > 0) {
            const size_t prev = p.rfind(u'.', dot - 1);
            if (prev == Text::npos) break;
            parent = p.substr(prev + 1);
            U_LOG(U_LOG_DEBUG, kSuffix, formatMessage(u"adding suffix", ToCString(parent)));
            InsertSuffix(key, ToCString(parent), &result);
            dot = prev;
          }
        }
      }
    }
    HKEY interfaces = nullptr;
    rc = OpenInterfacesKey(KEY_READ, &interfaces);
    U_LOG(U_LOG_DEBUG, kSuffix, formatMessage(u"interfaces registry key open,result", rc));
    if (rc == ERROR_SUCCESS) {
      WCHAR name[262];
      for (DWORD index = 0;; ++index) {
        memset(name, 0, sizeof name);
        if (RegEnumKeyW(interfaces, index, name, 261) != ERROR_SUCCESS) break;
        U_LOG(U_LOG_DEBUG, kSuffix, formatMessage(u"Next interface key", name));
        HKEY sub = nullptr;
        rc = RegOpenKeyExW(interfaces, name, 0, KEY_READ | KEY_SET_VALUE, &sub);
        if (rc != ERROR_SUCCESS) {
          U_LOG(U_LOG_DEBUG, kSuffix, formatMessage(u"%1, %2, %3", u"Could not open subkey", name, rc));
          continue;
        }
        if (CheckInterfaceIPAddress(sub, nullptr) != 0) {
          U_LOG(U_LOG_DEBUG, kSuffix, formatMessage(u"No valid IP", name));
        } else if (!IsInterfaceOperational(name)) {
          U_LOG(U_LOG_WARNING, kSuffix,
                formatMessage(u"IsInterfaceOperational failed. Skip %1. (szSubKeyName: %2", index + 1, name));
        } else {
          CString domain;
          DWORD dsize = 0;
          // An interface's Domain of only its null falls back to DhcpDomain.
          if (ReadText(sub, u"Domain", 512, &domain, nullptr, &dsize) != ERROR_SUCCESS || dsize <= 2)
            if (ReadText(sub, u"DhcpDomain", 512, &domain, nullptr, &dsize) != ERROR_SUCCESS) domain = CString();
          if (domain.GetLength()) {
            U_LOG(U_LOG_DEBUG, kSuffix, formatMessage(u"adding suffix", domain));
            InsertSuffix(key, domain, &result);
          }
        }
        RegCloseKey(sub);
      }
      RegCloseKey(interfaces);
    }
    if (primary.GetLength()) {
      U_LOG(U_LOG_DEBUG, kSuffix, formatMessage(u"adding primary suffix", primary));
      // Inserted after the interface domains so it stands before them. Without devolution it was
      // also inserted above, and this second insert moves it forward.
      InsertSuffix(key, primary, &result);
    }
  }
  // The VPN's suffixes, last first, so that they stand at the front in their given order.
  std::vector<Text> pieces;
  const Text all(szDNSSuffix ? szDNSSuffix : u"");
  // Empty pieces between doubled separators are dropped. For "x.test;lab" the inserts are lab and
  // then x.test, giving "x.test,lab,...".
  for (size_t start = 0; start <= all.size();) {
    size_t end = all.find_first_of(u" ,;", start);
    if (end == Text::npos) end = all.size();
    if (end > start) pieces.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) InsertSuffix(key, ToCString(*it), &result);
  RegCloseKey(key);
  // Any written insert marks the suffixes as patched, and the destructor then restores SearchList.
  m_bSuffixesPatched |= result;
  LogSearchListKey(u"SearchList");
  LogSearchListKey(u"SearchList_Vemto_BACKUP_VALUE");
  U_LOG(U_LOG_INFO, kSuffix, formatMessage(u"%1, %2", u"LEAVE (bPatch):", u"modify"));
  return result;
}

// Only logs: the value's type, size and text, with a warning when a REG_SZ size is not length*2+2
// bytes or the type is not REG_SZ. For example, "a,b" is expected as 8 bytes. The key is opened
// with RegOpenKeyW, and it is closed on every path once open.
void UDNSRegistry::LogSearchListKey(LPCWSTR szValueName) {
  static const LPCWSTR kFunction = u"UDNSRegistry::LogSearchListKey";
  const CString path = HKEYToString(HKEY_LOCAL_MACHINE) + u"\\" + kParametersPath;
  HKEY key = nullptr;
  const LONG status = RegOpenKeyW(HKEY_LOCAL_MACHINE, kParametersPath, &key);
  if (status != ERROR_SUCCESS) {
    U_LOG(U_LOG_ERROR, kFunction,
          formatMessage(u"Failed to open \"%1\" - status: %2, error: %3", path, status,
                        SGetErrorMessage(GetLastError())));
    return;
  }
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, szValueName, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
    U_LOG(U_LOG_INFO, kFunction, formatMessage(u"Path: \"%1\", Name: \"%2\" - not found.", path, szValueName));
    RegCloseKey(key);
    return;
  }
  const CString text = SGetRegistryAsString(key, nullptr, szValueName);
  U_LOG(U_LOG_INFO, kFunction,
        formatMessage(u"Path: \"%1\", Name: \"%2\", Type: %3, Size: %4, Value: \"%5\"", path, szValueName,
                      RegTypeToString(type), size, text));
  if (type == REG_SZ) {
    const DWORD expected = static_cast<DWORD>(text.GetLength() * 2 + 2);
    if (size != expected)
      U_LOG(U_LOG_WARNING, kFunction,
            formatMessage(u"REG_SZ registry value at \"%1\" is not null-terminated (size in registry (bytes): %2, "
                          u"exepected (bytes): %3, string length(characters): %4, character size: %5). This "
                          u"registry value may break DNS resolution on Windows 10 20H1+. (REG_SZ value must include "
                          u"the terminating null character)",
                          path + u"\\" + szValueName, size, expected, text.GetLength(), 2));
  } else {
    U_LOG(U_LOG_WARNING, kFunction,
          formatMessage(u"Registry value type %1 at \"%2\\%3\" may break DNS resolution on Windows 10 20H1+. (type "
                        u"REG_SZ is exepected)",
                        RegTypeToString(type), path, szValueName));
  }
  RegCloseKey(key);
}
