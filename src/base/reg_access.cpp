/*
 * Reads and writes single registry values through the platform registry calls, closing each opened
 * key through KeyCloser on its way out. Reads open the key with KEY_READ plus any extra view
 * flags, query the value and hand back the caller's default on failure. SGetRegistryAsString reads
 * into an AutoMemory block that grows once when needed, turns the data into text by type, and
 * catches exceptions at its boundary. Writing goes through openKeyForWriteW, which tries to create
 * the key and then falls back to opening it.
 */
#include "base/reg_access.h"

#include <cstring>
#include <new>

#include "base/auto_memory.h"
#include "base/exception.h"
#include "base/system_texts.h"
#include "base/message_format.h"

namespace {

// First read of a string value; a larger value costs exactly one more query.
constexpr LONG kFirstReadBytes = 1000;
// Room kept behind the data for a terminating character.
constexpr LONG kTerminatorBytes = 2;
// Extra bytes asked for on the resize, on top of the size the first query reported; the second
// read is then limited to that size plus 8 bytes.
constexpr LONG kResizeSlackBytes = 10;

// Widens a handle so it can be formatted as a number: hex in HKEYToString, decimal in the first
// warning of openKeyForWriteW.
unsigned long long HandleValue(HKEY h) { return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h)); }

// The text of string data (size bytes in block, which has room for a terminator behind them).
CString StringFromData(WCHAR* chars, DWORD size, DWORD type, DWORD options, const CString& fallback) {
  // Fewer than two bytes hold no whole character, so zero or one stored byte gives the fallback
  // rather than an empty string.
  if (size < 2) return fallback;
  const DWORD count = size / 2;
  // Terminates after the last whole character, in the room the caller keeps behind the data; this
  // is how a value stored without its null, such as 'h','i', still comes back as "hi".
  chars[count] = 0;
  if ((options & SGETREG_NULLS_TO_BLANKS) && (type == REG_EXPAND_SZ || type == REG_MULTI_SZ)) {
    // Leaves the last character alone so the final terminator stays: for "a\0b\0" plus the array's
    // own null, count is 5, indexes 0 to 3 become blanks and the result is "a b ".
    for (DWORD i = 0; i + 1 < count; ++i)
      if (chars[i] == 0) chars[i] = u' ';
  }
  // Without the option the text stops at the first null, so a REG_MULTI_SZ gives only its first
  // string.
  return CString(chars);
}

}  // namespace

DWORD GetRegistryAsDWORDW(HKEY hRootKey, LPCWSTR lpSubKey, LPCWSTR lpValueName, DWORD dwDefault,
                          REGSAM dwExtraAccess) {
  HKEY key = nullptr;
  LONG status = RegOpenKeyExW(hRootKey, lpSubKey, 0, KEY_READ | dwExtraAccess, &key);
  // The key handle, not the status, decides failure; the status only goes into the warning, e.g.
  // error=2 for a missing key.
  if (!key) {
    U_LOG(U_LOG_WARNING, u"GetRegistryAsDWORDW",
          formatMessage(u"error opening key \"%1\" error=%2\n", lpSubKey, static_cast<int>(status)));
    return dwDefault;
  }
  KeyCloser closer(&key);
  // Short data lands in the low bytes of a zeroed number, never mixed with the default's bytes.
  DWORD value = 0;
  DWORD size = sizeof value;
  // No type is asked for, so any data of at most four bytes becomes the number; longer data fails
  // with ERROR_MORE_DATA (234) and gives the logged default.
  status = RegQueryValueExW(key, lpValueName, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
  if (status != ERROR_SUCCESS) {
    U_LOG(U_LOG_WARNING, u"GetRegistryAsDWORDW",
          formatMessage(u"error reading value=\"%1\" from key=\"%2\" error=%3\n", lpValueName, lpSubKey,
                        SGetErrorMessage(static_cast<DWORD>(status))));
    return dwDefault;
  }
  return value;
}

LONG GetRegistryAsStringW(HKEY hRootKey, LPCWSTR lpSubKey, LPCWSTR lpValueName, LPWSTR lpBuffer, DWORD dwBufferBytes) {
  // Cleared before the key is opened, so the caller sees an empty string even when -1 comes back.
  if (lpBuffer) lpBuffer[0] = 0;
  HKEY key = nullptr;
  RegOpenKeyExW(hRootKey, lpSubKey, 0, KEY_READ, &key);
  if (!key) return -1;
  KeyCloser closer(&key);
  // The data is copied raw: no terminator is added here, and a too small dwBufferBytes makes the
  // query return ERROR_MORE_DATA.
  DWORD size = dwBufferBytes;
  return RegQueryValueExW(key, lpValueName, nullptr, nullptr, reinterpret_cast<BYTE*>(lpBuffer), &size);
}

LONG GetRegistryValueSize(HKEY hKey, LPCWSTR lpValueName) {
  DWORD size = 0;
  // A null data pointer asks only for the size, which for a string includes its stored terminator.
  if (RegQueryValueExW(hKey, lpValueName, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) return -1;
  return static_cast<LONG>(size);
}

DWORD GetRegistryValueType(HKEY hKey, LPCWSTR lpValueName) {
  DWORD type = REG_NONE;
  if (RegQueryValueExW(hKey, lpValueName, nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS) return REG_NONE;
  return type;
}

bool IsRegistryValuePresent(HKEY hKey, LPCWSTR lpValueName) {
  if (!hKey || !lpValueName) return false;
  return RegQueryValueExW(hKey, lpValueName, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

CString SGetRegistryAsString(HKEY a_hKey, LPCWSTR lpSubKey, LPCWSTR lpValueName, LPCWSTR lpDefault,
                             REGSAM dwExtraAccess, DWORD dwOptions) {
  const CString fallback(lpDefault ? lpDefault : u"");
  // Starts as the default so that every early exit, including a caught exception, returns the
  // default text.
  CString result(fallback);
  HKEY key = nullptr;
  // The boundary below may store a caught exception here; unlike AddRegistryStringValueW, this
  // function does not rethrow it.
  UException saved;
  try {
    // Declared before the key is opened, so the key is closed on every exit from the try block,
    // thrown or returned.
    KeyCloser closer(&key);
    const CString subKey(lpSubKey ? lpSubKey : u"");
    const CString valueName(lpValueName ? lpValueName : u"");
    // A null root is thrown rather than returned so that the boundary logs it; the test expects
    // the message line and then the boundary's catch line.
    if (!a_hKey)
      throw UException(-1, UCutSourcePath(__FILE__), u"SGetRegistryAsString", __LINE__, u"%s",
                       u"SGetRegistryAsString() - a_hKey parameter can not be NULL");
    AutoMemory block;
    block.malloc(kFirstReadBytes);
    if (!block.getBlock()) throw std::bad_alloc();
    RegOpenKeyExW(a_hKey, subKey, 0, KEY_READ | dwExtraAccess, &key);
    // A missing key ends the read with the default text; the tests expect no log line for it.
    if (!key) throw UBreakException();
    DWORD type = REG_NONE;
    // Two bytes are held back for the terminator that StringFromData writes after the data.
    DWORD size = static_cast<DWORD>(block.getSize() - kTerminatorBytes);
    LONG status = RegQueryValueExW(key, valueName, nullptr, &type, block.getBlock(), &size);
    if (status == ERROR_MORE_DATA) {
      // Example: a 2499-character string is 5000 bytes with its null, more than the 998 first
      // allowed; size comes back as 5000, the block is asked to grow by 5000 + 10 - 1000 = 4010
      // bytes, and the second read allows 5008.
      if (!block.expand(static_cast<LONG>(size) + kResizeSlackBytes - block.getSize())) throw std::bad_alloc();
      size = static_cast<DWORD>(block.getSize() - kTerminatorBytes);
      status = RegQueryValueExW(key, valueName, nullptr, &type, block.getBlock(), &size);
    }
    // Any other failure, a missing value among them, returns the default without logging.
    if (status != ERROR_SUCCESS) return result;
    switch (type) {
      case REG_SZ:
      case REG_EXPAND_SZ:
      case REG_MULTI_SZ:
        result = StringFromData(reinterpret_cast<WCHAR*>(block.getBlock()), size, type, dwOptions, fallback);
        break;
      case REG_DWORD:
        // Only the first four bytes are read, so five-byte data still gives a number; shorter data
        // keeps the default.
        if (size >= 4) {
          DWORD v;
          memcpy(&v, block.getBlock(), sizeof v);
          result.Format(u"%u", v);
        }
        break;
      case REG_DWORD_BIG_ENDIAN:
        if (size >= 4) {
          const BYTE* b = block.getBlock();
          // Most significant byte first: 0,0,1,2 gives 258.
          result.Format(u"%u", (static_cast<DWORD>(b[0]) << 24) | (static_cast<DWORD>(b[1]) << 16) |
                                   (static_cast<DWORD>(b[2]) << 8) | b[3]);
        }
        break;
      // REG_BINARY, REG_QWORD and any other type leave the default text.
      default:
        break;
    }
  }
  U_CATCH_BOUNDARY(u"SGetRegistryAsString", u"SGetRegistryAsString - EXCEPTION", saved)
  return result;
}

HKEY openKeyForWriteW(HKEY hRootKey, LPCWSTR lpSubKey, REGSAM dwExtraAccess) {
  HKEY key = nullptr;
  LONG status = RegCreateKeyExW(hRootKey, lpSubKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE | dwExtraAccess,
                                nullptr, &key, nullptr);
  if (key) return key;
  U_LOG(U_LOG_WARNING, u"openKeyForWriteW",
        formatMessage(u"openKeyForWriteW(%1, %2) - RegCreateKeyExW() error = %3", HandleValue(hRootKey), lpSubKey,
                      static_cast<int>(status)));
  // Falls back to opening the existing key with read, set-value and create-subkey rights. This can
  // succeed where creation was refused, such as under a parent handle opened only for reading.
  status = RegOpenKeyExW(hRootKey, lpSubKey, 0, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | dwExtraAccess, &key);
  if (key) return key;
  U_LOG(U_LOG_WARNING, u"openKeyForWriteW",
        formatMessage(u"Failed to open registry key (RegOpenKeyExW() key: %1, subkey: %2, result: %3)",
                      static_cast<const void*>(hRootKey), lpSubKey, static_cast<int>(status)));
  return nullptr;
}

int AddRegistryStringValueW(HKEY hRootKey, LPCWSTR lpSubKey, LPCWSTR lpValueName, LPCWSTR lpText,
                            REGSAM dwExtraAccess) {
  int result = -1;
  HKEY key = nullptr;
  UException saved;
  try {
    // Closes the key that openKeyForWriteW returns on every way out of the try block, before the
    // boundary runs.
    KeyCloser closer(&key);
    key = openKeyForWriteW(hRootKey, lpSubKey, dwExtraAccess);
    if (!key) {
      U_LOG(U_LOG_WARNING, u"AddRegistryStringValueW",
            formatMessage(u"Failed to open key for writing (key: %1, subkey: %2)", static_cast<const void*>(hRootKey),
                          lpSubKey));
      return -1;
    }
    const CString text(lpText ? lpText : u"");
    // The length plus the terminator, in bytes: "user" is (4 + 1) * 2 = 10 and an empty text is 2.
    const DWORD bytes = static_cast<DWORD>((text.GetLength() + 1) * sizeof(WCHAR));
    LONG status = RegSetValueExW(key, lpValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(static_cast<LPCWSTR>(text)),
                                 bytes);
    if (status != ERROR_SUCCESS) {
      U_LOG(U_LOG_WARNING, u"AddRegistryStringValueW",
            formatMessage(u"Failed to set registry key value (key: %1, subkey: %2, value: %3, RegSetValueExW result: %4)",
                          static_cast<const void*>(hRootKey), lpSubKey, text, static_cast<int>(status)));
      return -1;
    }
    result = 0;
  }
  U_CATCH_BOUNDARY(u"AddRegistryStringValueW", u"AddRegistryStringValue - EXCEPTION", saved)
  // The key is closed by now; an exception of our own code goes on to the caller.
  U_RETHROW_SAVED(saved);
  return result;
}

CString HKEYToString(HKEY hKey) {
  if (hKey == HKEY_CLASSES_ROOT) return CString(u"HKEY_CLASSES_ROOT");
  if (hKey == HKEY_CURRENT_USER) return CString(u"HKEY_CURRENT_USER");
  if (hKey == HKEY_LOCAL_MACHINE) return CString(u"HKEY_LOCAL_MACHINE");
  if (hKey == HKEY_USERS) return CString(u"HKEY_USERS");
  CString s;
  // Any other handle, null included, is shown in hex: 0x1A2B gives "Unknown HKEY value: 0x1a2b".
  s.Format(u"Unknown HKEY value: 0x%I64x", HandleValue(hKey));
  return s;
}

CString RegTypeToString(DWORD dwType) {
  // Indexed by the type number, so the order must run from REG_NONE = 0 to REG_QWORD = 11.
  static const char16_t* const kNames[] = {u"REG_NONE",
                                           u"REG_SZ",
                                           u"REG_EXPAND_SZ",
                                           u"REG_BINARY",
                                           u"REG_DWORD",
                                           u"REG_DWORD_BIG_ENDIAN",
                                           u"REG_LINK",
                                           u"REG_MULTI_SZ",
                                           u"REG_RESOURCE_LIST",
                                           u"REG_FULL_RESOURCE_DESCRIPTOR",
                                           u"REG_RESOURCE_REQUIREMENTS_LIST",
                                           u"REG_QWORD"};
  // Numbers past the table, such as 12 or 0xFFFFFFFF, are formatted in hex as REG_UNKNOWN.
  if (dwType < sizeof kNames / sizeof kNames[0]) return CString(kNames[dwType]);
  CString s;
  s.Format(u"REG_UNKNOWN(0x%I64x)", static_cast<unsigned long long>(dwType));
  return s;
}
