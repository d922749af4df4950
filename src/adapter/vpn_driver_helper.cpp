#include "adapter/vpn_driver_helper.h"

#include <mutex>

#include "base/message_format.h"
#include "base/system_texts.h"

namespace {

// Opening and closing are serialised; a call made meanwhile through a handle just closed fails
// (handle values are never reused).
std::mutex& DeviceLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

UVPNDriverHelper* UVPNDriverHelper::GetInstance(BOOL open) {
  static UVPNDriverHelper instance;
  if (!open) return &instance;
  bool opened;
  {
    std::lock_guard<std::mutex> guard(DeviceLock());
    if (instance.DeviceOpen()) return &instance;
    opened = instance.OpenDevice();
  }
  if (!opened) {
    U_LOG(U_LOG_DEBUG, u"UVPNDriverHelper::GetInstance()", u"UVPNDriverHelper::GetInstance() returning null");
    return nullptr;
  }
  instance.QueryDriverCapabilities();  // a failure is logged there and changes nothing here
  return &instance;
}

UVPNDriverHelper::~UVPNDriverHelper() { CloseDevice(); }

bool UVPNDriverHelper::OpenDevice() {
  m_hDevice = CreateFileW(u"\\\\.\\bvvpndrv", 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (!DeviceOpen()) {
    const DWORD error = GetLastError();
    m_hDevice = INVALID_HANDLE_VALUE;
    U_LOG(U_LOG_INFO, u"UVPNDriverHelper::OpenDevice()",
          formatMessage(u"failed to open device with error", SGetErrorMessage(error)));
    return false;
  }
  U_LOG(U_LOG_INFO, u"UVPNDriverHelper::OpenDevice()", u"device opened succesfully");
  return true;
}

int UVPNDriverHelper::CloseDevice() {
  HANDLE h;
  {
    std::lock_guard<std::mutex> guard(DeviceLock());
    h = m_hDevice;
    m_hDevice = INVALID_HANDLE_VALUE;
  }
  if (h == INVALID_HANDLE_VALUE || h == nullptr) {
    U_LOG(U_LOG_DEBUG, u"UVPNDriverHelper::CloseDevice()", u"close device called.. INVALID_HANDLE_VALUE");
    return 1;
  }
  return CloseHandle(h);
}

BOOL UVPNDriverHelper::QueryDriverCapabilities() {
  HANDLE h;
  {
    std::lock_guard<std::mutex> guard(DeviceLock());
    h = m_hDevice;
  }
  DWORD in = m_dwCapabilities, out = 0, returned = 0;
  BOOL ok = FALSE;
  if (h == INVALID_HANDLE_VALUE || h == nullptr)
    SetLastError(ERROR_INVALID_PARAMETER);
  else
    ok = DeviceIoControl(h, IOCTL_BVVPN_QUERY_CAPABILITIES, &in, sizeof in, &out, sizeof out, &returned, nullptr);
  if (ok && returned == sizeof out) {
    m_dwCapabilities = out;
  } else {
    if (ok) SetLastError(ERROR_INVALID_DATA);  // the driver answered no word
    ok = FALSE;
    U_LOG(U_LOG_ERROR, u"UVPNDriverHelper::QueryDriverCapabilities()",
          formatMessage(u"MakeIoControlCall failed", SGetErrorMessage(GetLastError())));
  }
  U_LOG(U_LOG_INFO, u"UVPNDriverHelper::QueryDriverCapabilities()",
        formatMessage(u"Driver capabilities flags", m_dwCapabilities.load()));
  return ok;
}

BOOL UVPNDriverHelper::DisableEnableFastPPPMode(DWORD flag) {
  HANDLE h;
  {
    std::lock_guard<std::mutex> guard(DeviceLock());
    h = m_hDevice;
  }
  DWORD returned = 0;
  BOOL ok = FALSE;
  if (h == INVALID_HANDLE_VALUE || h == nullptr)
    SetLastError(ERROR_INVALID_PARAMETER);
  else
    ok = DeviceIoControl(h, IOCTL_BVVPN_FAST_PPP_MODE, &flag, sizeof flag, nullptr, 0, &returned, nullptr);
  if (!ok) {
    const DWORD error = GetLastError();
    U_LOG(U_LOG_ERROR, u"UVPNDriverHelper::DisableEnableFastPPPMode()",
          formatMessage(u"MakeIoControlCall() failed", SGetErrorMessage(error)));
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}
