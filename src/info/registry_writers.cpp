#include "info/registry_writers.h"

#include "base/auto_memory.h"
#include "base/exception.h"
#include "base/message_format.h"
#include "base/reg_access.h"
#include "base/system_texts.h"

namespace {

// Registry key names have at most 255 characters.
constexpr DWORD kNameChars = 400;

typedef LSTATUS(WINAPI* RegDeleteKeyExWProc)(HKEY, LPCWSTR, REGSAM, DWORD);

const void* HandleText(HKEY key) { return static_cast<const void*>(key); }

// Deletes root\subkey, which must have no subkeys left: RegDeleteKeyExW in the 32-bit view when
// the system has it, else RegDeleteKeyW. The status of the deletion, or the loader's error.
LONG DeleteKeyItself(HKEY hRootKey, LPCWSTR lpSubKey) {
  HMODULE advapi = LoadLibraryW(u"Advapi32.dll");
  if (!advapi) return static_cast<LONG>(GetLastError());
  const auto deleteKeyEx = reinterpret_cast<RegDeleteKeyExWProc>(reinterpret_cast<void*>(GetProcAddress(advapi, "RegDeleteKeyExW")));
  const LONG status = deleteKeyEx ? deleteKeyEx(hRootKey, lpSubKey, KEY_WOW64_32KEY, 0) : RegDeleteKeyW(hRootKey, lpSubKey);
  FreeLibrary(advapi);
  return status;
}

// The key opened for writing (created when missing), or null with the warning logged under the
// function's name.
HKEY OpenForWriting(HKEY hRootKey, LPCWSTR lpSubKey, LPCWSTR function) {
  HKEY key = openKeyForWriteW(hRootKey, lpSubKey);
  if (!key)
    U_LOG(U_LOG_WARNING, function,
          formatMessage(u"Failed to open key for writing (key: %1, subkey: %2)", HandleText(hRootKey), lpSubKey));
  return key;
}


// The writers' common frame: the key opened for writing, `change` run on it (its status, a
// warning logged under the function's name when it failed), the key closed, 0 or -1; an
// exception is logged with `exceptionText` at the boundary.
template <class Change, class Warning>
int ChangeValue(HKEY hRootKey, LPCWSTR lpSubKey, LPCWSTR function, LPCWSTR exceptionText, Change change,
                Warning warning) {
  int result = 0;
  HKEY key = nullptr;
  UException saved;
  try {
    KeyCloser closer(&key);
    key = OpenForWriting(hRootKey, lpSubKey, function);
    if (!key) {
      result = -1;
    } else {
      const LONG status = change(key);
      if (status != ERROR_SUCCESS) {
        result = -1;
        U_LOG(U_LOG_WARNING, function, warning(static_cast<int>(status)));
      }
    }
  }
  U_CATCH_BOUNDARY_RESULT(function, exceptionText, saved, result)
  U_RETHROW_SAVED(saved);
  return result;
}

}  // namespace

int AddRegistryDWORDValueW(HKEY hRootKey, LPCWSTR lpSubKey, LPCWSTR lpValueName, DWORD dwValue) {
  return ChangeValue(
      hRootKey, lpSubKey, u"AddRegistryDWORDValueW", u"AddRegistryDWORDValue - EXCEPTION",
      [&](HKEY key) {
        return RegSetValueExW(key, lpValueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwValue), sizeof dwValue);
      },
      [&](int status) {
        return formatMessage(u"Failed to set registry key value (key: %1, subkey: %2, value: %3, RegSetValueExW result: %4)",
                             HandleText(hRootKey), lpSubKey, static_cast<unsigned>(dwValue), status);
      });
}

int DelRegistryValueW(HKEY hRootKey, LPCWSTR lpSubKey, LPCWSTR lpValueName) {
  return ChangeValue(
      hRootKey, lpSubKey, u"DelRegistryValueW", u"DelRegistryValueW - EXCEPTION",
      [&](HKEY key) { return RegDeleteValueW(key, lpValueName); },
      [&](int status) {
        return formatMessage(u"Failed to delete registry key (key: %1, subkey: %2, RegDeleteValueW result: %3)",
                             HandleText(hRootKey), lpSubKey, status);
      });
}

int DeleteRegistryNode(HKEY hRootKey, LPCWSTR lpSubKey) {
  static const WCHAR kFunction[] = u"DeleteRegistryNode";
  static const WCHAR kRaisedBy[] = u"DeleteRegistryNode()";
  int result = 0;
  HKEY key = nullptr;
  UException saved;
  try {
    KeyCloser closer(&key);
    // An empty subkey would name the root itself, and everything below it would go.
    if (!lpSubKey || !*lpSubKey) U_THROW(kRaisedBy, u"EXCEPTION - %s", u"no subkey named");
    LONG status = RegOpenKeyExW(hRootKey, lpSubKey, 0, KEY_READ, &key);
    if (!key) {
      // Registry functions leave the last error alone: the message names the status itself.
      SetLastError(static_cast<DWORD>(status));
      U_THROW(kRaisedBy, u"EXCEPTION - %s, %s, %s", u"RegOpenKeyEx() failed", lpSubKey,
              static_cast<LPCWSTR>(SGetLastErrorMessage()));
    }
    AutoMemory nameBlock;
    nameBlock.malloc(static_cast<LONG>(kNameChars * sizeof(WCHAR)));
    auto* name = reinterpret_cast<LPWSTR>(nameBlock.getBlock());
    // Each pass deletes the first subkey left; a subkey that cannot go ends the walk, or it would
    // be found first again on every pass.
    while (true) {
      DWORD length = kNameChars;
      status = RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
      if (status == ERROR_NO_MORE_ITEMS) break;
      if (status != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(status));
        U_THROW(kRaisedBy, u"EXCEPTION - %s, %s, %s", u"RegEnumKeyEx() failed", lpSubKey,
                static_cast<LPCWSTR>(SGetLastErrorMessage()));
      }
      if (DeleteRegistryNode(key, name) != 0) {
        U_LOG(U_LOG_WARNING, kFunction,
              formatMessage(u"Failed to delete subkey %1 of %2, the key is kept", CString(name), lpSubKey));
        result = -1;
        break;
      }
    }
    if (result == 0) {
      status = DeleteKeyItself(hRootKey, lpSubKey);
      if (status != ERROR_SUCCESS) {
        U_LOG(U_LOG_WARNING, kFunction,
              formatMessage(u"Failed to delete registry key (key: %1, subkey: %2, result: %3)", HandleText(hRootKey),
                            lpSubKey, static_cast<int>(status)));
        result = -1;
      }
    }
  }
  U_CATCH_BOUNDARY_RESULT(kFunction, u"DumpRegistryNode() - EXCEPTION", saved, result)
  return result;
}
