#include "base/remote_access_settings.h"

RemoteAccessDword ReadRemoteAccessDword(const CString& valueName, HKEY hive, REGSAM extraAccess) {
  RemoteAccessDword result;
  HKEY key = nullptr;
  if (RegOpenKeyExW(hive, REMOTE_ACCESS_KEY, 0, KEY_READ | extraAccess, &key) != ERROR_SUCCESS || !key) return result;
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegQueryValueExW(key, valueName, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS) {
    result.found = true;
    result.value = value;
  }
  RegCloseKey(key);
  return result;
}

RemoteAccessDword ReadRemoteAccessDwordUserFirst(const CString& valueName, REGSAM extraAccess) {
  RemoteAccessDword user = ReadRemoteAccessDword(valueName, HKEY_CURRENT_USER, extraAccess);
  if (user.found) return user;
  return ReadRemoteAccessDword(valueName, HKEY_LOCAL_MACHINE, extraAccess);
}

bool IsOptimizedTunnelCompressionEnabled() {
  RemoteAccessDword setting = ReadRemoteAccessDwordUserFirst(u"EnableOptimizedTunnelCompression", KEY_WOW64_64KEY);
  return setting.found ? setting.value != 0 : true;
}
