// Registry access of the base library: read one value, write one string value, open a key for
// writing, and name root keys and value types for the log. Reads never fail to the caller: a
// missing key or value gives the caller's default.
#pragma once

#include "base/cstring.h"
#include "platform/windows.h"

// Closes the key when the scope ends, whatever way it ends.
class KeyCloser {
 public:
  explicit KeyCloser(HKEY* key) : key_(key) {}
  ~KeyCloser() {
    if (*key_) RegCloseKey(*key_);
    *key_ = nullptr;
  }
  KeyCloser(const KeyCloser&) = delete;
  KeyCloser& operator=(const KeyCloser&) = delete;

 private:
  HKEY* key_;
};

// The value's data read into 32 bits (its type is ignored); the default when the key cannot be
// opened or the value cannot be read, or when the data is longer than four bytes. Shorter data
// fills the low bytes of a zeroed number.
DWORD GetRegistryAsDWORDW(HKEY hRootKey, LPCWSTR lpSubKey, LPCWSTR lpValueName, DWORD dwDefault,
                          REGSAM dwExtraAccess = 0);

// -1 when the key cannot be opened, else the status of the value query (0 on success) with the
// raw data in the buffer. A given buffer's first character is cleared before anything else.
LONG GetRegistryAsStringW(HKEY hRootKey, LPCWSTR lpSubKey, LPCWSTR lpValueName, LPWSTR lpBuffer, DWORD dwBufferBytes);

// The data size in bytes, or -1 when the value cannot be queried.
LONG GetRegistryValueSize(HKEY hKey, LPCWSTR lpValueName);
// The value's type, or 0 (REG_NONE) when it cannot be read.
DWORD GetRegistryValueType(HKEY hKey, LPCWSTR lpValueName);
bool IsRegistryValuePresent(HKEY hKey, LPCWSTR lpValueName);

// Option of SGetRegistryAsString: the null characters inside REG_EXPAND_SZ and REG_MULTI_SZ
// data become blanks.
#define SGETREG_NULLS_TO_BLANKS 0x1u

// The value as text: strings up to their first null character, REG_DWORD and
// REG_DWORD_BIG_ENDIAN as "%u"; the default text (empty when none) for anything else.
CString SGetRegistryAsString(HKEY a_hKey, LPCWSTR lpSubKey, LPCWSTR lpValueName, LPCWSTR lpDefault = nullptr,
                             REGSAM dwExtraAccess = 0, DWORD dwOptions = 0);

// An open key (created when missing) that the caller closes, or null.
HKEY openKeyForWriteW(HKEY hRootKey, LPCWSTR lpSubKey, REGSAM dwExtraAccess = 0);

// Writes the text, with its terminator, as REG_SZ: 0, or -1 on failure.
int AddRegistryStringValueW(HKEY hRootKey, LPCWSTR lpSubKey, LPCWSTR lpValueName, LPCWSTR lpText,
                            REGSAM dwExtraAccess = 0);

CString HKEYToString(HKEY hKey);
CString RegTypeToString(DWORD dwType);
