// The virtual adapter's driver device, simulated (platform/vpn_device.h): no driver exists on
// Linux, so the device keeps the state tests set and records what it was sent.
#include "platform/vpn_device.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/files/vpn_device.h"

namespace vemto_platform {
namespace {

const DWORD kQueryCapabilities = 0x97010010u;
const DWORD kFastPppMode = 0x97010018u;

struct DeviceState {
  std::mutex lock;
  bool present = false;
  // Bumped whenever the device goes away: a handle of an earlier generation stays dead.
  uint64_t generation = 1;
  DWORD capabilities = 0;
  std::map<DWORD, DWORD> failures;
  std::vector<VpnDeviceCall> calls;
  int openHandles = 0;
};

DeviceState& State() {
  static auto* state = new DeviceState;
  return *state;
}

class VpnDeviceObject : public KernelObject {
 public:
  explicit VpnDeviceObject(uint64_t generation) : generation_(generation) {}
  ~VpnDeviceObject() override {
    std::lock_guard<std::mutex> guard(State().lock);
    --State().openHandles;
  }
  bool Waitable() const override { return false; }
  bool IsSignalled(DWORD) override { return false; }
  int WaitFd() const override { return -1; }
  uint64_t generation() const { return generation_; }

 private:
  const uint64_t generation_;
};

// The device's answer to one call, with the state locked: ERROR_SUCCESS or the error.
DWORD Answer(DeviceState& state, DWORD code, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize, DWORD* returned) {
  auto failure = state.failures.find(code);
  if (failure != state.failures.end()) return failure->second;
  switch (code) {
    case kQueryCapabilities:
      if (!in || inSize < sizeof(DWORD)) return ERROR_INVALID_PARAMETER;
      if (!out || outSize < sizeof(DWORD)) return ERROR_INSUFFICIENT_BUFFER;
      memcpy(out, &state.capabilities, sizeof(DWORD));
      *returned = sizeof(DWORD);
      return ERROR_SUCCESS;
    case kFastPppMode:
      if (!in || inSize < sizeof(DWORD)) return ERROR_INVALID_PARAMETER;
      return ERROR_SUCCESS;
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

}  // namespace

bool IsVpnDevicePath(LPCWSTR path) {
  static const char16_t kPath[] = u"\\\\.\\bvvpndrv";
  if (!path) return false;
  size_t i = 0;
  for (; kPath[i]; ++i) {
    char16_t c = path[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != kPath[i]) return false;
  }
  return path[i] == 0;
}

HANDLE OpenVpnDevice(DWORD creationDisposition) {
  if (creationDisposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  DeviceState& state = State();
  std::shared_ptr<VpnDeviceObject> device;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    if (!state.present) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    ++state.openHandles;
    device = std::make_shared<VpnDeviceObject>(state.generation);
  }
  HANDLE h = NewHandle(std::move(device));  // a failure releases the object, which counts itself out
  if (!h) return INVALID_HANDLE_VALUE;
  SetLastError(ERROR_SUCCESS);
  return h;
}

void VpnDeviceReset() {
  DeviceState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  if (state.present) ++state.generation;
  state.present = false;
  state.capabilities = 0;
  state.failures.clear();
  state.calls.clear();
}

void VpnDeviceSetPresent(bool present) {
  DeviceState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  if (state.present && !present) ++state.generation;
  state.present = present;
}

void VpnDeviceSetCapabilities(DWORD capabilities) {
  DeviceState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  state.capabilities = capabilities;
}

void VpnDeviceFailCode(DWORD code, DWORD error) {
  DeviceState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  if (error == ERROR_SUCCESS)
    state.failures.erase(code);
  else
    state.failures[code] = error;
}

std::vector<VpnDeviceCall> VpnDeviceCalls() {
  DeviceState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.calls;
}

int VpnDeviceOpenHandles() {
  DeviceState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.openHandles;
}

}  // namespace vemto_platform

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                     DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
  using namespace vemto_platform;
  std::shared_ptr<KernelObject> object = LookupHandle(hDevice);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto device = std::dynamic_pointer_cast<VpnDeviceObject>(object);
  if (!device) {  // files and the other kernel objects take no control codes
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  if (lpOverlapped) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (lpBytesReturned) *lpBytesReturned = 0;
  const BYTE* in = static_cast<const BYTE*>(lpInBuffer);
  DWORD returned = 0;
  DWORD error;
  DeviceState& state = State();
  {
    std::lock_guard<std::mutex> guard(state.lock);
    if (!state.present || device->generation() != state.generation)
      error = ERROR_DEVICE_NOT_CONNECTED;
    else
      error = Answer(state, dwIoControlCode, in, nInBufferSize, static_cast<BYTE*>(lpOutBuffer), nOutBufferSize,
                     &returned);
    VpnDeviceCall call{dwIoControlCode, {}, error};
    if (in) call.input.assign(in, in + nInBufferSize);
    state.calls.push_back(std::move(call));
  }
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  if (lpBytesReturned) *lpBytesReturned = returned;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
