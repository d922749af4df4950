/*
 * Reads the client's numeric settings from the registry key REMOTE_ACCESS_KEY.
 * ReadRemoteAccessDword does one open, query and close against a single hive.
 * ReadRemoteAccessDwordUserFirst puts the current user's hive ahead of the machine's. Each named
 * getter turns one value into a bool or DWORD and falls back to its own default when the value is
 * missing. MachineDword and DtlsTimeout serve the getters that read only the machine hive.
 */
#include "base/remote_access_settings.h"

RemoteAccessDword ReadRemoteAccessDword(const CString& valueName, HKEY hive, REGSAM extraAccess) {
  RemoteAccessDword result;
  HKEY key = nullptr;
  if (RegOpenKeyExW(hive, REMOTE_ACCESS_KEY, 0, KEY_READ | extraAccess, &key) != ERROR_SUCCESS || !key) return result;
  DWORD value = 0;
  // Size is four bytes in and out, so a longer stored value fails the query and reads as not
  // found, while a shorter one fills only the first bytes and leaves the rest 0.
  DWORD size = sizeof value;
  if (RegQueryValueExW(key, valueName, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS) {
    result.found = true;
    result.value = value;
  }
  // The key is closed whether or not the query succeeded.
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
  // A value set to 0 turns compression off, and any nonzero value turns it on.
  return setting.found ? setting.value != 0 : true;
}

namespace {

DWORD MachineDword(LPCWSTR name, REGSAM view, DWORD whenMissing) {
  RemoteAccessDword setting = ReadRemoteAccessDword(name, HKEY_LOCAL_MACHINE, view);
  return setting.found ? setting.value : whenMissing;
}

DWORD DtlsTimeout(LPCWSTR name) {
  const DWORD kDefault = 3000000, kLeast = 500000, kMost = 30000000;
  DWORD value = MachineDword(name, KEY_WOW64_64KEY, kDefault);
  // Clamps the value, so 100000 becomes 500000, 40000000 becomes 30000000, and a missing value
  // gives 3000000.
  return value < kLeast ? kLeast : value > kMost ? kMost : value;
}

}  // namespace

// Unlike the other settings, this one is read from the 32-bit view.
bool IsAskAboutUntrustedSSLCertSet() { return MachineDword(u"AskAboutUntrustedSSLCert", KEY_WOW64_32KEY, 0) != 0; }

bool IsDoNotTryNextDeviceSet() {
  RemoteAccessDword setting = ReadRemoteAccessDwordUserFirst(u"DoNotTryNextDevice", KEY_WOW64_64KEY);
  return setting.found && setting.value != 0;
}

DWORD GetReconnectFailureRetrialCounter(DWORD defaultCount) {
  RemoteAccessDword setting = ReadRemoteAccessDwordUserFirst(u"ReconnectFailureRetrialCounter", KEY_WOW64_64KEY);
  return setting.found ? setting.value : defaultCount;
}

DWORD GetDTLSRecvTimeout() { return DtlsTimeout(u"DTLSRecvTimeout"); }

DWORD GetDTLSSendTimeout() { return DtlsTimeout(u"DTLSSendTimeout"); }

bool IsTlsPingEnabled() { return MachineDword(u"EnableTlsPing", KEY_WOW64_64KEY, 1) != 0; }
