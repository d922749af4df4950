/*
 * Decides whether the VPN adapter is ready and which RAS device it is, checking in a fixed order:
 * the two driver services' registry keys and image files first, then the driver device, then the
 * RAS device list. GetVPNDriverStateAndName drives these checks. It opens the device through
 * UVPNDriverHelper only when no service bit is set, closes it at once, and only then enumerates
 * RAS devices, whose names IsVPNAdapterName matches. Registry and device failures become log
 * lines, state bits or an empty name. The one exception, from EnumRASDeviceInstalled, is caught by
 * GetVPNDriverRASDeviceName.
 */
#include "adapter/driver_state.h"

#include <cstring>

#include "adapter/vpn_driver_helper.h"
#include "base/exception.h"
#include "base/message_format.h"
#include "base/system_texts.h"

namespace {

// The trailing separator lets a service name be appended directly, e.g. "...\\Services\\bvvpndrv".
const WCHAR kServicesKey[] = u"SYSTEM\\CurrentControlSet\\Services\\";

bool FileExists(const CString& path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

bool StartsWithNoCase(const CString& text, LPCWSTR prefix) {
  // The prefix length is counted in UTF-16 units; the comparison ignores case, and a text shorter
  // than the prefix never matches.
  const int n = static_cast<int>(std::char_traits<char16_t>::length(prefix));
  return text.GetLength() >= n && text.Left(n).CompareNoCase(prefix) == 0;
}

// Frees the library on every path out of the enumeration.
class Library {
 public:
  explicit Library(HMODULE module) : module_(module) {}
  ~Library() {
    if (module_) FreeLibrary(module_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  HMODULE get() const { return module_; }

 private:
  HMODULE module_;
};

typedef DWORD(WINAPI* RasEnumDevicesProc)(LPRASDEVINFOW, LPDWORD, LPDWORD);

[[noreturn]] void Raise(LPCWSTR what, const CString& detail) {
  U_THROW(u"EnumRASDeviceInstalled", u"EXCEPTION - %s, %s", what, static_cast<LPCWSTR>(detail));
}

}  // namespace

bool IsServiceInstalled(LPCWSTR serviceName) {
  const CString path = CString(kServicesKey) + serviceName;
  HKEY key = nullptr;
  // Only KEY_QUERY_VALUE is asked: the key merely has to open, so a missing key (error 2) and a
  // refused open both count as not installed.
  const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &key);
  if (status != ERROR_SUCCESS) {
    U_LOG(U_LOG_WARNING, u"IsServiceInstalled()",
          formatMessage(u"Query for service registry key failed", path, SGetErrorMessage(static_cast<DWORD>(status))));
    return false;
  }
  RegCloseKey(key);
  return true;
}

CString GetServiceImagePath(LPCWSTR serviceName) {
  const CString path = CString(kServicesKey) + serviceName;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return CString();
  DWORD type = 0, size = 0;
  CString image;
  // The first query only sizes the value; a zero size or a type other than REG_SZ or REG_EXPAND_SZ
  // leaves the image empty and the result empty.
  if (RegQueryValueExW(key, u"ImagePath", nullptr, &type, nullptr, &size) == ERROR_SUCCESS && size > 0 &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    const int chars = static_cast<int>(size / sizeof(WCHAR));
    // One extra character so a terminator fits even when the stored value has none.
    LPWSTR buffer = image.GetBuffer(chars + 1);
    DWORD got = size;
    if (RegQueryValueExW(key, u"ImagePath", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &got) == ERROR_SUCCESS) {
      // The terminator goes at the returned length, clamped to the sized length: e.g. a 10-byte
      // value gives chars 5 and a 6-character buffer, and the terminator lands at index 5.
      buffer[got / sizeof(WCHAR) < static_cast<DWORD>(chars) ? got / sizeof(WCHAR) : chars] = 0;
      image.ReleaseBuffer();
    } else {
      // A failed second read leaves an empty string, so the function returns empty.
      image.ReleaseBuffer(0);
    }
  }
  RegCloseKey(key);
  if (image.GetLength() == 0) return CString();
  // A 64-bit program sees no file-system redirection, so the path is tested as it stands.
  if (!FileExists(image) && StartsWithNoCase(image, u"\\SystemRoot")) image = CString(u"%SystemRoot%\\") + image.Mid(12);
  // The rewrite above drops the 11-character "\SystemRoot" plus its separator (Mid(12)), so
  // "\SystemRoot\System32\drivers\x.sys" becomes "%SystemRoot%\System32\drivers\x.sys", which this
  // expansion turns into a full path.
  image = SExpandEnvironmentStrings(image);
  if (!FileExists(image)) {
    if (StartsWithNoCase(image, u"\\??\\")) {
      image = image.Mid(4);
    } else {
      WCHAR windows[MAX_PATH] = {};
      GetWindowsDirectoryW(windows, MAX_PATH);
      image = CString(windows) + u"\\" + image;
    }
  }
  // Only a path that exists after every rewrite is returned; empty tells callers the file is
  // missing.
  return FileExists(image) ? image : CString();
}

std::vector<CString> EnumRASDeviceInstalled() {
  // The library and function are bound at run time, so a missing library or export becomes an
  // exception rather than a load failure. Library frees the module on every exit, the raises
  // included.
  const Library library(LoadLibraryW(u"rasapi32.dll"));
  if (!library.get()) Raise(u"LoadLibrary(RasApi32.dll) failed. error,", SFormat(u"%lu", GetLastError()));
  const auto enumDevices = reinterpret_cast<RasEnumDevicesProc>(
      reinterpret_cast<void*>(GetProcAddress(library.get(), "RasEnumDevicesW")));
  if (!enumDevices) Raise(u"GetProcAddr() failed. error,", SFormat(u"%lu", GetLastError()));
  DWORD size = 0, count = 0;
  // This sizing call passes no buffer; with devices present RAS answers ERROR_BUFFER_TOO_SMALL and
  // the needed byte count. Any other answer, including 0 when there are no devices, is raised as a
  // failure.
  DWORD result = enumDevices(nullptr, &size, &count);
  if (result != ERROR_BUFFER_TOO_SMALL || size == 0) {
    if (result == ERROR_SERVICE_DISABLED)
      U_LOG(U_LOG_ERROR, u"EnumRASDeviceInstalled",
            u"Remote Access Connection Manager is disabled. Check RasMan service and its dependencies before "
            u"connecting to the VPN");
    Raise(u"Enumeration failure. error,", SGetErrorMessage(result));
  }
  // Room for two more devices than counted, should some come meanwhile.
  size += 2 * sizeof(RASDEVINFOW);
  std::vector<BYTE> buffer(size, 0);
  // RAS reads the structure size from the first record's dwSize; memcpy writes it into the byte
  // buffer without casting to an aligned struct pointer.
  const DWORD first = sizeof(RASDEVINFOW);
  memcpy(buffer.data(), &first, sizeof first);
  result = enumDevices(reinterpret_cast<LPRASDEVINFOW>(buffer.data()), &size, &count);
  if (result != 0) Raise(u"Enumeration failure. error,", SFormat(u"%lu", result));
  std::vector<CString> names;
  // Both the count and the buffer size bound the loop, so a count larger than the buffer holds
  // never reads past it.
  for (DWORD i = 0; i < count && (i + 1) * sizeof(RASDEVINFOW) <= buffer.size(); ++i) {
    RASDEVINFOW device;
    memcpy(&device, buffer.data() + i * sizeof(RASDEVINFOW), sizeof device);
    // Forces a terminator at the end of the name array before it is copied.
    device.szDeviceName[RAS_MaxDeviceName] = 0;
    names.push_back(CString(device.szDeviceName));
  }
  return names;
}

CString GetVPNDriverRASDeviceName() {
  std::vector<CString> names;
  UException saved;
  try {
    // A thrown enumeration is caught and logged below, which leaves names empty, so the search
    // finds nothing and logs "VPN device not found".
    names = EnumRASDeviceInstalled();
  }
  U_CATCH_BOUNDARY(u"GetVPNDriverRASDeviceName", saved.getMessage(), saved)
  for (const CString& name : names) U_LOG(U_LOG_INFO, u"GetVPNDriverRASDeviceName", name);
  // Searched from the end so the last adapter in RAS order wins; e.g. {adapter, "Modem", adapter
  // "(5)"} yields the "(5)" name.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (IsVPNAdapterName(*it)) {
      U_LOG(U_LOG_INFO, u"GetVPNDriverRASDeviceName", formatMessage(u"found device", *it));
      return *it;
    }
  }
  U_LOG(U_LOG_ERROR, u"GetVPNDriverRASDeviceName", u"VPN device not found");
  return CString();
}

CString GetVPNDriverStateAndName(DWORD* state) {
  DWORD bits = 0;
  CString name;
  // The adapter bits are assigned and the filter bits ORed in, so both can show: adapter file
  // missing with filter not registered gives 0x08 | 0x01 = 0x09. A registered service is then
  // checked for its file only.
  if (!IsServiceInstalled(u"bvvpndrv")) {
    bits = VPN_DRIVER_STATE_ADAPTER_NOT_REGISTERED;
    U_LOG(U_LOG_WARNING, u"GetVPNDriverStateAndName", u"VPN Adapter service not registered");
  } else if (GetServiceImagePath(u"bvvpndrv").GetLength() == 0) {
    bits = VPN_DRIVER_STATE_ADAPTER_FILE_MISSING;
    U_LOG(U_LOG_WARNING, u"GetVPNDriverStateAndName", u"VPN Adapter file not found");
  }
  if (!IsServiceInstalled(u"vemtoipfw")) {
    bits |= VPN_DRIVER_STATE_FILTER_NOT_REGISTERED;
    U_LOG(U_LOG_WARNING, u"GetVPNDriverStateAndName", u"StoneWall service not registered");
  } else if (GetServiceImagePath(u"vemtoipfw").GetLength() == 0) {
    bits |= VPN_DRIVER_STATE_FILTER_FILE_MISSING;
    U_LOG(U_LOG_WARNING, u"GetVPNDriverStateAndName", u"StoneWall file not found");
  }
  // The device and RAS checks run only when both services are in order, and each replaces the bits
  // with its single value.
  if (bits == 0) {
    // GetInstance(TRUE) opens the device if it is closed. It is closed again right away because
    // only the open's success matters here, so no handle stays open.
    UVPNDriverHelper* helper = UVPNDriverHelper::GetInstance(TRUE);
    if (!helper) {
      bits = VPN_DRIVER_STATE_DEVICE_NOT_DETECTED;
      U_LOG(U_LOG_WARNING, u"GetVPNDriverStateAndName", u"VPN device not detected");
    } else {
      helper->CloseDevice();
      name = GetVPNDriverRASDeviceName();
      if (name.GetLength() == 0) {
        bits = VPN_DRIVER_STATE_NO_RAS_DEVICE;
        U_LOG(U_LOG_ERROR, u"GetVPNDriverStateAndName", u"RasDeviceName is empty");
      }
    }
  }
  // The state is written only through a given pointer; the name is empty unless every check
  // passed.
  if (state) *state = bits;
  U_LOG(U_LOG_INFO, u"GetVPNDriverStateAndName",
        formatMessage(u"VPN Adapter RAS device name", CString(u"'") + name + u"'"));
  return name;
}

bool IsVPNAdapterName(LPCWSTR name) {
  if (!name) return false;
  static const WCHAR kName[] = VPN_ADAPTER_NAME;
  size_t prefix = 0;
  // The whole VPN_ADAPTER_NAME prefix must match exactly and case-sensitively; a shorter name
  // fails on its terminator.
  for (; kName[prefix]; ++prefix)
    if (name[prefix] != kName[prefix]) return false;
  if (name[prefix] == 0) return true;
  // " (n)": one to three digits read as a number from 1 to 99, then the closing parenthesis.
  if (name[prefix] != u' ' || name[prefix + 1] != u'(') return false;
  const WCHAR* p = name + prefix + 2;
  // At most three digits are read, so "(1000)" stops on a digit where ')' is required and fails.
  // "(05)" reads as 5 and passes, while "(0)" and "(100)" fall outside 1 to 99.
  int value = 0, digits = 0;
  while (digits < 3 && *p >= u'0' && *p <= u'9') value = value * 10 + (*p++ - u'0'), ++digits;
  return digits > 0 && p[0] == u')' && p[1] == 0 && value >= 1 && value <= 99;
}
