/*
 * Owns the single device handle to the driver and sends every driver control through Send, which
 * holds one process-wide mutex for the whole DeviceIoControl. GetInstance opens the device when
 * asked and it is closed, then queries the capability word. That word is kept in an atomic so
 * getCapabilities reads it without the lock. CloseDevice takes the same mutex and so waits for any
 * control in progress. The route and interface methods check their record pointer, then go through
 * CallDriver, which logs a failure and leaves the control's error as the last error.
 */
#include "adapter/vpn_driver_helper.h"

#include <mutex>

#include "base/message_format.h"
#include "base/system_texts.h"
#include "net/m_inet.h"

namespace {

// Held around an open, a close and every control from start to end: a close waits for the call
// in progress, and a call never starts on a handle being closed.
std::mutex& DeviceLock() {
  static std::mutex lock;
  return lock;
}

// The row's fields as the failure logs of AddRoute and RemoveRoute show them.
CString RowText(const MIB_IPFORWARDROW& r) {
  // The interface index is printed in hex and the other numbers in decimal; addresses go through
  // IPAddrToString.
  return SFormat(u"\t %s %s %s 0x%x %d %d %d %d %d %d %d %d\n", IPAddrToString(r.dwForwardDest),
                 IPAddrToString(r.dwForwardMask), IPAddrToString(r.dwForwardNextHop), r.dwForwardIfIndex,
                 r.dwForwardMetric1, r.dwForwardType, r.dwForwardProto, r.dwForwardAge, r.dwForwardMetric2,
                 r.dwForwardMetric3, r.dwForwardMetric4, r.dwForwardMetric5);
}

}  // namespace

UVPNDriverHelper* UVPNDriverHelper::GetInstance(BOOL open) {
  // The one instance; GetInstance(FALSE) returns it without touching the device.
  static UVPNDriverHelper instance;
  if (!open) return &instance;
  bool opened;
  {
    // The check and the open share one lock, so two callers cannot both open the device.
    std::lock_guard<std::mutex> guard(DeviceLock());
    if (instance.DeviceOpen()) return &instance;
    opened = instance.OpenDevice();
  }
  if (!opened) {
    U_LOG(U_LOG_DEBUG, u"UVPNDriverHelper::GetInstance()", u"UVPNDriverHelper::GetInstance() returning null");
    return nullptr;
  }
  // This runs outside the lock because Send takes the same non-recursive mutex; calling it while
  // holding the lock would deadlock.
  instance.QueryDriverCapabilities();  // a failure is logged there and changes nothing here
  return &instance;
}

UVPNDriverHelper::~UVPNDriverHelper() { CloseDevice(); }

bool UVPNDriverHelper::OpenDevice() {
  m_hDevice = CreateFileW(u"\\\\.\\bvvpndrv", 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (!DeviceOpen()) {
    // The error is read at once, before the assignment and the logging that follow.
    const DWORD error = GetLastError();
    // Normalised to INVALID_HANDLE_VALUE, one of the two values DeviceOpen treats as closed.
    m_hDevice = INVALID_HANDLE_VALUE;
    U_LOG(U_LOG_INFO, u"UVPNDriverHelper::OpenDevice()",
          formatMessage(u"failed to open device with error", SGetErrorMessage(error)));
    return false;
  }
  U_LOG(U_LOG_INFO, u"UVPNDriverHelper::OpenDevice()", u"device opened succesfully");
  return true;
}

BOOL UVPNDriverHelper::Send(DWORD code, const void* input, DWORD size, void* output, DWORD outputSize,
                            DWORD* returned) {
  // Held for the whole control, so CloseDevice cannot close the handle mid-call.
  std::lock_guard<std::mutex> guard(DeviceLock());
  if (!DeviceOpen()) {
    // A closed device fails like a bad argument, which callers see as ERROR_INVALID_PARAMETER from
    // GetLastError.
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return DeviceIoControl(m_hDevice, code, const_cast<void*>(input), size, output, outputSize, returned, nullptr);
}

int UVPNDriverHelper::CloseDevice() {
  std::unique_lock<std::mutex> guard(DeviceLock());
  if (!DeviceOpen()) {
    m_hDevice = INVALID_HANDLE_VALUE;
    // Released before logging, so the log call runs without the device lock.
    guard.unlock();
    U_LOG(U_LOG_DEBUG, u"UVPNDriverHelper::CloseDevice()", u"close device called.. INVALID_HANDLE_VALUE");
    return 1;
  }
  const int closed = CloseHandle(m_hDevice);
  // The handle is dropped even when CloseHandle fails, so no later call uses it.
  m_hDevice = INVALID_HANDLE_VALUE;
  return closed;
}

BOOL UVPNDriverHelper::QueryDriverCapabilities() {
  // The current word is sent as input; the reply replaces it only when it is exactly four bytes.
  DWORD in = m_dwCapabilities, out = 0, returned = 0;
  BOOL ok = Send(IOCTL_BVVPN_QUERY_CAPABILITIES, &in, sizeof in, &out, sizeof out, &returned);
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
  DWORD returned = 0;
  if (!Send(IOCTL_BVVPN_FAST_PPP_MODE, &flag, sizeof flag, nullptr, 0, &returned)) {
    // The error is saved before logging and restored after, so the caller sees the control's error
    // whatever the logging does to it.
    const DWORD error = GetLastError();
    U_LOG(U_LOG_ERROR, u"UVPNDriverHelper::DisableEnableFastPPPMode()",
          formatMessage(u"MakeIoControlCall() failed", SGetErrorMessage(error)));
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

BOOL UVPNDriverHelper::CallDriver(DWORD code, const void* input, DWORD size) {
  DWORD returned = 0;
  if (!Send(code, input, size, nullptr, 0, &returned)) {
    // Same save and restore as above, so the caller's GetLastError reports the control, not the
    // log.
    const DWORD error = GetLastError();
    U_LOG(U_LOG_ERROR, u"UVPNDriverHelper::CallDriver()",
          formatMessage(u"MakeIoControlCall() failed (control code, error)", code, SGetErrorMessage(error)));
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

// The two row controls whose failures also show the row; the caller sees the control's error.
static BOOL RowControl(UVPNDriverHelper* helper, DWORD code, const MIB_IPFORWARDROW* row, int level,
                       LPCWSTR function) {
  if (!row) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // CallDriver has already logged the failure; this adds the row at the caller's level, error for
  // AddRoute and info for RemoveRoute.
  if (helper->CallDriver(code, row, sizeof *row)) return TRUE;
  const DWORD error = GetLastError();
  U_LOG(level, function, formatMessage(u"MakeIoControlCall() failed", SGetErrorMessage(error)));
  U_LOG(U_LOG_INFO, function, RowText(*row));
  // The control's error is restored after the two log calls.
  SetLastError(error);
  return FALSE;
}

BOOL UVPNDriverHelper::AddRoute(const MIB_IPFORWARDROW* row) {
  return RowControl(this, IOCTL_BVVPN_ADD_ROUTE, row, U_LOG_ERROR, u"UVPNDriverHelper::AddRoute()");
}

BOOL UVPNDriverHelper::RemoveRoute(const MIB_IPFORWARDROW* row) {
  return RowControl(this, IOCTL_BVVPN_REMOVE_ROUTE, row, U_LOG_INFO, u"UVPNDriverHelper::RemoveRoute()");
}

// A missing record is the caller's fault, not the driver's: refused before the device is asked.
template <typename Row>
static BOOL RecordControl(UVPNDriverHelper* helper, DWORD code, const Row* row) {
  if (!row) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The size comes from the record type, e.g. sizeof(MIB_IPFORWARD_ROW2) for the three Row2
  // controls.
  return helper->CallDriver(code, row, sizeof *row);
}

BOOL UVPNDriverHelper::SetIpForwardEntry(const MIB_IPFORWARDROW* row) {
  return RecordControl(this, IOCTL_BVVPN_SET_ROUTE, row);
}

BOOL UVPNDriverHelper::CreateIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) {
  return RecordControl(this, IOCTL_BVVPN_CREATE_ROUTE2, row);
}

BOOL UVPNDriverHelper::DeleteIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) {
  return RecordControl(this, IOCTL_BVVPN_DELETE_ROUTE2, row);
}

BOOL UVPNDriverHelper::SetIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) {
  return RecordControl(this, IOCTL_BVVPN_SET_ROUTE2, row);
}

BOOL UVPNDriverHelper::SetIpInterfaceEntry(const MIB_IPINTERFACE_ROW* row) {
  return RecordControl(this, IOCTL_BVVPN_SET_INTERFACE, row);
}
