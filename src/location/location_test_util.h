// Tests only: the registry values and remote-access connections the location tests set up.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/reg_access.h"
#include "location/network_location.h"
#include "platform/windows.h"

namespace location_test {

// The Parameters key of a service named as the service's string resource names it.
inline const WCHAR* ParametersKey() { return u"SYSTEM\\CurrentControlSet\\services\\VemtoSentrelService\\Parameters"; }

inline void SetString(const CString& key, LPCWSTR name, LPCWSTR text) {
  ASSERT_EQ(0, AddRegistryStringValueW(HKEY_LOCAL_MACHINE, key, name, text));
}

inline void SetDword(const CString& key, LPCWSTR name, DWORD value) {
  HKEY h = openKeyForWriteW(HKEY_LOCAL_MACHINE, key);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value));
  RegCloseKey(h);
}

inline void DeleteValue(const CString& key, LPCWSTR name) {
  HKEY h = openKeyForWriteW(HKEY_LOCAL_MACHINE, key);
  ASSERT_NE(nullptr, h);
  RegDeleteValueW(h, name);
  RegCloseKey(h);
}

// The "Domain" value of an adapter's TCP/IP interface key.
inline void SetAdapterDomain(const char* adapter, LPCWSTR valueName, LPCWSTR suffix) {
  CString key(u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\");
  std::string a(adapter);
  key += CString(std::u16string(a.begin(), a.end()).c_str());
  SetString(key, valueName, suffix);
}

// A remote-access connection listed for the life of the object.
struct RasConnection {
  RasConnection(LPCWSTR device, RASCONNSTATE state) {
    vemto_platform::RasConnectionInfo info;
    info.entryName = u"Sentrel";
    info.deviceType = u"vpn";
    info.deviceName = device;
    info.state = state;
    handle = vemto_platform::RasAddConnection(info);
  }
  ~RasConnection() { vemto_platform::RasRemoveConnection(handle); }
  HRASCONN handle;
};

}  // namespace location_test
