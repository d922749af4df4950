/*
 * Finds a device by hardware ID among the present devices of every class, then keeps the
 * device-information set and the selected element open for the object's lifetime so later calls
 * can read or change that device's state. OpenDevice must succeed before GetConfigFlags,
 * IsDeviceEnabled or EnableDevice are used, because they pass m_hDevInfo and m_devInfoData
 * straight to the platform. The destructor releases the set. Each failure is logged under the
 * method's name and reported as false.
 */
#include "adapter/device_setup.h"

#include <cstdlib>
#include <vector>

#include "base/cstring.h"
#include "base/message_format.h"

namespace {

const WCHAR kOpen[] = u"DeviceSetup::OpenDevice()";

// Wraps a Win32 error so the message formatter prints it in hex; for example, error 5 appears as
// 0x5.
UMessageFormat::Hex64 Hex(DWORD error) { return UMessageFormat::Hex64{error}; }

// The hardware-ID list matches when one of its strings equals either form of the name.
bool ListMatches(const WCHAR* list, size_t count, const CString& name, const CString& underscored) {
  // The list holds zero-terminated strings and ends with an empty one. The loop stops at that
  // empty string or at count, so reads stay inside the buffer even if terminators are missing. For
  // "ROOT\X\0Id\0\0", at goes 0, then 7, then 10, where the empty string ends the loop.
  for (size_t at = 0; at < count && list[at];) {
    const WCHAR* id = list + at;
    size_t length = 0;
    while (at + length < count && id[length]) ++length;
    const CString text(id, static_cast<int>(length));
    // The comparison ignores case but covers the whole string, so a longer ID such as "... Adapter
    // 2" does not match.
    if (text.CompareNoCase(name) == 0 || text.CompareNoCase(underscored) == 0) return true;
    at += length + 1;
  }
  return false;
}

}  // namespace

// cbSize must be set before the structure goes to any SetupDi call. The invalid handle marks "not
// opened".
DeviceSetup::DeviceSetup() : m_hDevInfo(INVALID_HANDLE_VALUE), m_devInfoData{} {
  m_devInfoData.cbSize = sizeof m_devInfoData;
}

DeviceSetup::~DeviceSetup() {
  if (m_hDevInfo != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(m_hDevInfo);
  m_hDevInfo = INVALID_HANDLE_VALUE;
}

bool DeviceSetup::OpenDevice(LPCWSTR hardwareId) {
  // A second open is refused, so the set and selection from the first open stay in use.
  if (m_hDevInfo != INVALID_HANDLE_VALUE) {
    U_LOG(U_LOG_ERROR, kOpen, u"device already opened");
    return false;
  }
  // A null pointer becomes an empty name, so null and empty input are both rejected with the same
  // message.
  const CString name(hardwareId ? hardwareId : u"");
  if (name.GetLength() == 0) {
    U_LOG(U_LOG_ERROR, kOpen, u"Failed to copy hardware ID string");
    return false;
  }
  CString underscored(name);
  underscored.Replace(u' ', u'_');

  HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) {
    U_LOG(U_LOG_ERROR, kOpen, formatMessage(u"SetupDiGetClassDevs failed (error %1)", Hex(GetLastError())));
    return false;
  }
  SP_DEVINFO_DATA data{};
  data.cbSize = sizeof data;
  DWORD index = 0;
  // The loop can reach the code after it only through this break. That lets the error read after
  // the loop tell the end of the list from a failure at `index`.
  for (;; ++index) {
    if (!SetupDiEnumDeviceInfo(set, index, &data)) break;
    DWORD size = 0;
    // This call passes no buffer, so it should fail with ERROR_INSUFFICIENT_BUFFER and leave the
    // needed byte count in size.
    if (SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_HARDWAREID, nullptr, nullptr, 0, &size)) {
      U_LOG(U_LOG_ERROR, kOpen, u"SetupDiGetDeviceRegistryProperty was expected to fail but it succeeded");
      SetupDiDestroyDeviceInfoList(set);
      return false;
    }
    const DWORD error = GetLastError();
    // A device without hardware IDs is skipped without logging. Any other error is logged and the
    // search moves on to the next device.
    if (error == ERROR_INVALID_DATA) continue;  // no hardware ID
    if (error != ERROR_INSUFFICIENT_BUFFER) {
      U_LOG(U_LOG_ERROR, kOpen, formatMessage(u"SetupDiGetDeviceRegistryProperty failed (error %1)", Hex(error)));
      continue;
    }
    // Whole characters, and room for the two zeros that end the list even if the value lacks them.
    std::vector<WCHAR> list;
    try {
      // For example, a value of 10 bytes gives 5 characters plus 2 zeros.
      list.assign(size / sizeof(WCHAR) + 2, 0);
    } catch (const std::bad_alloc&) {
      U_LOG(U_LOG_ERROR, kOpen, u"malloc failed");
      SetupDiDestroyDeviceInfoList(set);
      return false;
    }
    // Only `size` bytes are read, so the two extra zeros stay in place at the end of the buffer.
    if (!SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(list.data()),
                                           size, nullptr)) {
      U_LOG(U_LOG_ERROR, kOpen,
            formatMessage(u"SetupDiGetDeviceRegistryProperty failed (error %1)", Hex(GetLastError())));
      SetupDiDestroyDeviceInfoList(set);
      return false;
    }
    // On a match, the object takes ownership of the set, and the destructor frees it later.
    if (ListMatches(list.data(), list.size(), name, underscored)) {
      m_hDevInfo = set;
      m_devInfoData = data;
      return true;
    }
  }
  const DWORD error = GetLastError();
  // ERROR_NO_MORE_ITEMS means every device was checked and none matched.
  if (error == ERROR_NO_MORE_ITEMS)
    U_LOG(U_LOG_ERROR, kOpen, u"device not found");
  else
    U_LOG(U_LOG_ERROR, kOpen, formatMessage(u"SetupDiEnumDeviceInfo(%1) failed (error %2)", index, Hex(error)));
  SetupDiDestroyDeviceInfoList(set);
  return false;
}

bool DeviceSetup::GetConfigFlags(DWORD& flags) {
  DWORD value = 0;
  if (!SetupDiGetDeviceRegistryPropertyW(m_hDevInfo, &m_devInfoData, SPDRP_CONFIGFLAGS, nullptr,
                                         reinterpret_cast<BYTE*>(&value), sizeof value, nullptr)) {
    U_LOG(U_LOG_ERROR, u"DeviceSetup::GetConfigFlags()",
          formatMessage(u"SetupDiGetDeviceRegistryProperty failed (error %1)", Hex(GetLastError())));
    return false;
  }
  // `flags` is left untouched when the read fails.
  flags = value;
  return true;
}

bool DeviceSetup::IsDeviceEnabled(bool& enabled) {
  DWORD flags = 0;
  if (!GetConfigFlags(flags)) {
    U_LOG(U_LOG_ERROR, u"DeviceSetup::IsDeviceEnabled()", u"DeviceSetup::GetConfigFlags failed");
    return false;
  }
  enabled = (flags & CONFIGFLAG_DISABLED) == 0;
  return true;
}

bool DeviceSetup::EnableDevice(bool enable) {
  SP_PROPCHANGE_PARAMS params{};
  params.ClassInstallHeader.cbSize = sizeof params.ClassInstallHeader;
  params.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
  params.StateChange = enable ? DICS_ENABLE : DICS_DISABLE;
  params.Scope = DICS_FLAG_GLOBAL;
  params.HwProfile = 0;
  // The parameters are first stored on the selected element, and SetupDiChangeState then applies
  // them, so the two calls must stay in this order.
  if (!SetupDiSetClassInstallParamsW(m_hDevInfo, &m_devInfoData, &params.ClassInstallHeader, sizeof params)) {
    U_LOG(U_LOG_ERROR, u"DeviceSetup::EnableDevice()",
          formatMessage(u"SetupDiSetClassInstallParams failed (error %1)", Hex(GetLastError())));
    return false;
  }
  if (!SetupDiChangeState(m_hDevInfo, &m_devInfoData)) {
    U_LOG(U_LOG_ERROR, u"DeviceSetup::EnableDevice()",
          formatMessage(u"SetupDiChangeState failed (error %1)", Hex(GetLastError())));
    return false;
  }
  return true;
}
