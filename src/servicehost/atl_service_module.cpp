/*
 * Implements the module record's lock count and critical section, and the registry work behind the
 * service module: running or undoing a registry script with "%NAME%" substitution, registering the
 * program as an event-log source, finding the switches in a command line, and setting or deleting
 * values under an AppID key. UpdateEventSourceRegistry builds a fixed script and hands it to
 * UpdateRegistryFromScript, which takes the MODULE replacement from AddCommonRGSReplacements. The
 * constructor stores itself in _pAtlModule, which the service module's static callbacks use to
 * reach the object.
 */
#include "servicehost/atl_service_module.h"

#include "base/message_format.h"

namespace ATL {

// Shared by every module record; once any constructor sets it, nothing here clears it.
bool CAtlModule::m_bInitFailed = false;
CAtlModule* _pAtlModule = nullptr;

CAtlModule::CAtlModule() {
  // m_csInitialized records success so the destructor deletes only a critical section that was
  // actually made.
  if (InitializeCriticalSectionEx(&m_csStaticDataInitAndTypeInfo, 0, 0))
    m_csInitialized = true;
  else
    m_bInitFailed = true;
  _pAtlModule = this;
}

CAtlModule::~CAtlModule() {
  // A module built later may have taken the pointer; it is cleared only while it still names this
  // object.
  if (_pAtlModule == this) _pAtlModule = nullptr;
  if (m_csInitialized) DeleteCriticalSection(&m_csStaticDataInitAndTypeInfo);
}

// Both return the count after the change, so a caller can see when it drops to zero.
LONG CAtlModule::Lock() { return InterlockedIncrement(&m_nLockCnt); }
LONG CAtlModule::Unlock() { return InterlockedDecrement(&m_nLockCnt); }
LONG CAtlModule::GetLockCount() { return m_nLockCnt; }

void CAtlModule::AddCommonRGSReplacements(std::vector<RegistryReplacement>& replacements) {
  // A length of zero, or one equal to the buffer size (the path was cut short), leaves MODULE as
  // an empty text instead of a partial path.
  WCHAR path[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  replacements.push_back(RegistryReplacement{u"MODULE", n > 0 && n < MAX_PATH * 4 ? CString(path, static_cast<int>(n)) : CString()});
}

namespace {

// Each name is wrapped in percent signs, so {"MODULE", path} turns "%MODULE%" into the path;
// replacements are applied in list order to the whole text.
CString Replace(LPCWSTR text, const std::vector<RegistryReplacement>& replacements) {
  CString out(text);
  for (const auto& r : replacements) {
    CString marker(u"%");
    marker += r.name;
    marker += u"%";
    out.Replace(marker, r.value);
  }
  return out;
}

// ERROR_SUCCESS becomes S_OK, and any other status becomes HRESULT_FROM_WIN32(status).
HRESULT FromStatus(LONG status) { return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status); }

}  // namespace

HRESULT CAtlModule::UpdateRegistryFromScript(const RegistryScript& script, bool bRegister) {
  if (!bRegister) {
    // Deepest keys first; a key never to be removed stays.
    for (size_t i = script.keyCount; i-- > 0;) {
      const RegistryScriptKey& k = script.keys[i];
      if (k.noRemove) continue;
      const LONG status = RegDeleteKeyW(k.root, k.path);
      // A key that is already missing counts as removed; any other failure stops the undo with the
      // keys still left.
      if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return FromStatus(status);
    }
    return S_OK;
  }
  std::vector<RegistryReplacement> replacements;
  AddCommonRGSReplacements(replacements);
  // All keys are created before any value is written, so each value's key can be opened by its
  // path.
  for (size_t i = 0; i < script.keyCount; ++i) {
    HKEY key = nullptr;
    const LONG status = RegCreateKeyExW(script.keys[i].root, script.keys[i].path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                        KEY_WRITE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return FromStatus(status);
    RegCloseKey(key);
  }
  for (size_t i = 0; i < script.valueCount; ++i) {
    const RegistryScriptValue& v = script.values[i];
    HKEY key = nullptr;
    LONG status = RegOpenKeyExW(v.root, v.keyPath, 0, KEY_SET_VALUE, &key);
    if (status != ERROR_SUCCESS) return FromStatus(status);
    const CString data = Replace(v.data, replacements);
    if (v.type == REG_DWORD) {
      DWORD number = 0;
      // Only the leading decimal digits are read: "7" gives 7, "12ab" gives 12, and an empty text
      // gives 0.
      for (LPCWSTR p = data; *p >= u'0' && *p <= u'9'; ++p) number = number * 10 + static_cast<DWORD>(*p - u'0');
      status = RegSetValueExW(key, v.name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    } else {
      // The size counts the terminating null: "ab" is stored as 3 WCHARs, 6 bytes.
      status = RegSetValueExW(key, v.name, 0, v.type, reinterpret_cast<const BYTE*>(static_cast<LPCWSTR>(data)),
                              static_cast<DWORD>((data.GetLength() + 1) * sizeof(WCHAR)));
    }
    // The key is closed before the status is checked, so a failed write still releases the handle.
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return FromStatus(status);
  }
  return S_OK;
}

HRESULT CAtlModule::UpdateEventSourceRegistry(LPCWSTR sourceName, bool bRegister) {
  static const WCHAR kEventSources[] = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
  const CString sourceKey = CString(kEventSources) + u"\\" + sourceName;
  // The five parent keys are marked noRemove, so undoing removes only the source's own key.
  const RegistryScriptKey keys[] = {
      {HKEY_LOCAL_MACHINE, u"SYSTEM", true},
      {HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet", true},
      {HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services", true},
      {HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\EventLog", true},
      {HKEY_LOCAL_MACHINE, kEventSources, true},
      {HKEY_LOCAL_MACHINE, sourceKey, false},
  };
  // The event message file is the program's own path, through the %MODULE% replacement.
  const RegistryScriptValue values[] = {
      {HKEY_LOCAL_MACHINE, sourceKey, u"EventMessageFile", REG_SZ, u"%MODULE%"},
      {HKEY_LOCAL_MACHINE, sourceKey, u"TypesSupported", REG_DWORD, u"7"},
  };
  const RegistryScript script = {keys, sizeof keys / sizeof keys[0], values, sizeof values / sizeof values[0]};
  return UpdateRegistryFromScript(script, bRegister);
}

namespace detail {

std::vector<CString> SwitchWords(const WCHAR* commandLine) {
  std::vector<CString> words;
  if (!commandLine) return words;
  const WCHAR* p = commandLine;
  // Skips the program path, the first argument, ending it at a space or tab outside quotes. For
  // `"C:\My Dir\svc.exe" -Service /x` the words are "Service" and "x".
  for (bool quoted = false; *p && (quoted || (*p != u' ' && *p != u'\t')); ++p)
    if (*p == u'"') quoted = !quoted;
  while (*p) {
    while (*p == u' ' || *p == u'\t') ++p;
    const WCHAR* start = p;
    while (*p && *p != u' ' && *p != u'\t') ++p;
    // A lone "-" or "/" is ignored, as is any word that starts with neither.
    if (p - start > 1 && (*start == u'-' || *start == u'/'))
      words.emplace_back(start + 1, static_cast<int>(p - start - 1));
  }
  return words;
}

// Lowercased copies are compared, so "regserver" matches "RegServer".
bool SameWord(const CString& a, const WCHAR* b) {
  CString left(a), right(b);
  left.MakeLower();
  right.MakeLower();
  return left == right;
}

void ReportProblem(const WCHAR* serviceName, const WCHAR* text) {
  MessageBoxW(nullptr, text, serviceName, MB_OK);
}

namespace {

// Opens or creates root\AppID\<appId>, depending on create.
HRESULT OpenAppId(HKEY root, LPCWSTR appId, bool create, REGSAM access, HKEY* key) {
  CString path(u"AppID\\");
  path += appId;
  const LONG status = create ? RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, key,
                                               nullptr)
                             : RegOpenKeyExW(root, path, 0, access, key);
  return FromStatus(status);
}

}  // namespace

HRESULT DeleteAppIdValue(HKEY root, LPCWSTR appId, LPCWSTR valueName, bool create) {
  HKEY key = nullptr;
  HRESULT hr = OpenAppId(root, appId, create, KEY_WRITE, &key);
  // When the key is not to be created, a missing key means there is nothing to delete.
  if (!create && hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return S_OK;  // nothing to delete
  if (FAILED(hr)) return hr;
  const LONG status = RegDeleteValueW(key, valueName);
  RegCloseKey(key);
  // A value that is already missing also counts as deleted.
  return status == ERROR_FILE_NOT_FOUND ? S_OK : FromStatus(status);
}

HRESULT SetAppIdValue(HKEY root, LPCWSTR appId, LPCWSTR valueName, LPCWSTR text) {
  HKEY key = nullptr;
  HRESULT hr = OpenAppId(root, appId, true, KEY_WRITE, &key);
  if (FAILED(hr)) return hr;
  const CString value(text);
  const LONG status = RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(static_cast<LPCWSTR>(value)),
                                     static_cast<DWORD>((value.GetLength() + 1) * sizeof(WCHAR)));
  RegCloseKey(key);
  return FromStatus(status);
}

// Creates the key if it does not exist; returns nullptr on failure, which ClassesRoot turns into
// HKEY_CLASSES_ROOT.
HKEY OpenUserClasses() {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Classes", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                      nullptr, &key, nullptr) != ERROR_SUCCESS)
    return nullptr;
  return key;
}

}  // namespace detail

}  // namespace ATL
