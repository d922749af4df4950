// The virtual adapter's driver device, simulated (platform/vpn_device.h): no driver exists on
// Linux, so the device keeps the state tests set and records what it was sent.
#include "platform/vpn_device.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/blocking.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/scoped_fd.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/iphlpapi.h"
#include "platform/files/vpn_device.h"

namespace vemto_platform {
namespace {

const DWORD kAddRoute = 0x97010000u;
const DWORD kRemoveRoute = 0x97010004u;
const DWORD kSetRoute = 0x97010008u;
const DWORD kQueryCapabilities = 0x97010010u;
const DWORD kFastPppMode = 0x97010018u;
const DWORD kCreateRoute2 = 0x97010020u;
const DWORD kDeleteRoute2 = 0x97010024u;
const DWORD kSetRoute2 = 0x97010028u;
const DWORD kSetInterface = 0x9701002Cu;
const DWORD kCapabilityRow2 = 0x20u;  // the driver takes the route rows of both families

const DWORD kDefaultCapabilities = 0x30u;     // IPv6 route rows and fast framing
const int64_t kFastPppModeLifeNs = 60000000000;  // a mode nobody takes is dropped after a minute

struct FastPppMode {
  DWORD flag;
  int64_t setNs;
};

struct DeviceState {
  // Held around an open, a close and every control from start to end, so that none of them
  // meets another half-done; taken before `lock`.
  std::mutex control;
  std::mutex lock;
  // The driver's device is there where the adapter is: where this process can make TUN devices.
  bool present = CanMakeTunDevice();
  // Bumped whenever the device goes away: a handle of an earlier generation stays dead.
  uint64_t generation = 1;
  DWORD capabilities = kDefaultCapabilities;
  std::map<DWORD, DWORD> failures;
  std::vector<VpnDeviceCall> calls;
  int openHandles = 0;
  // Fast-PPP modes set for accepted connections, by the connection's dialing end.
  std::map<std::string, FastPppMode> fastPppModes;
  std::vector<int> modeWaiters;  // eventfds of the threads waiting for a mode
};

DeviceState& State() {
  static auto* state = new DeviceState;
  return *state;
}

class VpnDeviceObject : public KernelObject {
 public:
  explicit VpnDeviceObject(uint64_t generation) : generation_(generation) {}
  ~VpnDeviceObject() override {
    std::lock_guard<std::mutex> control(State().control);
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

// A connection's dialing end as a key: family, port and address bytes of the platform layout.
bool EndpointKey(const BYTE* address, int length, std::string* key) {
  if (!address || length < 2) return false;
  WORD family;
  memcpy(&family, address, sizeof family);
  if (family == AF_INET && length >= static_cast<int>(sizeof(sockaddr_in))) {
    *key = std::string(reinterpret_cast<const char*>(address), 8);  // family, port, address
    return true;
  }
  if (family == AF_INET6 && length >= static_cast<int>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    *key = std::string(reinterpret_cast<const char*>(address), 4) +
           std::string(reinterpret_cast<const char*>(&in6->sin6_addr), sizeof in6->sin6_addr);
    return true;
  }
  return false;
}

// Keeps the mode for the connection the calling thread accepted last, with the state locked.
// A thread that accepted none sets no connection's mode.
void KeepFastPppMode(DeviceState& state, DWORD flag) {
  sockaddr_storage peer;
  int length = 0;
  std::string key;
  if (!LastAcceptedPeer(&peer, &length) || !EndpointKey(reinterpret_cast<const BYTE*>(&peer), length, &key)) return;
  const int64_t now = ClockNowNs();
  for (auto it = state.fastPppModes.begin(); it != state.fastPppModes.end();) {
    if (now - it->second.setNs > kFastPppModeLifeNs)
      it = state.fastPppModes.erase(it);
    else
      ++it;
  }
  state.fastPppModes[key] = {flag, now};
  const uint64_t one = 1;
  for (int fd : state.modeWaiters) {
    ssize_t ignored = write(fd, &one, sizeof one);  // a full counter is still readable
    (void)ignored;
  }
}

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
    case kFastPppMode: {
      if (!in || inSize < sizeof(DWORD)) return ERROR_INVALID_PARAMETER;
      DWORD flag;
      memcpy(&flag, in, sizeof flag);
      KeepFastPppMode(state, flag);
      return ERROR_SUCCESS;
    }
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

bool IsRouteControl(DWORD code) {
  switch (code) {
    case kAddRoute:
    case kRemoveRoute:
    case kSetRoute:
    case kCreateRoute2:
    case kDeleteRoute2:
    case kSetRoute2:
    case kSetInterface:
      return true;
    default:
      return false;
  }
}

// The record of a control, copied out of the caller's bytes when they are exactly its size.
template <typename Row>
bool Record(const BYTE* in, DWORD inSize, Row* row) {
  if (!in || inSize != sizeof(Row)) return false;
  memcpy(static_cast<void*>(row), in, sizeof(Row));
  return true;
}

// A route or interface control, applied to the caller's network namespace through IP Helper;
// its answer is IP Helper's. Runs without the state lock: the kernel may take its time.
DWORD ApplyRouteControl(DWORD code, const BYTE* in, DWORD inSize, DWORD capabilities) {
  MIB_IPFORWARDROW row;
  MIB_IPFORWARD_ROW2 row2;
  MIB_IPINTERFACE_ROW interfaceRow;
  switch (code) {
    case kAddRoute:
      return Record(in, inSize, &row) ? CreateIpForwardEntry(&row) : ERROR_INVALID_PARAMETER;
    case kRemoveRoute:
      return Record(in, inSize, &row) ? DeleteIpForwardEntry(&row) : ERROR_INVALID_PARAMETER;
    case kSetRoute:
      return Record(in, inSize, &row) ? SetIpForwardEntry(&row) : ERROR_INVALID_PARAMETER;
    case kCreateRoute2:
    case kDeleteRoute2:
    case kSetRoute2:
      if (!(capabilities & kCapabilityRow2)) return ERROR_INVALID_FUNCTION;
      if (!Record(in, inSize, &row2)) return ERROR_INVALID_PARAMETER;
      return code == kCreateRoute2   ? CreateIpForwardEntry2(&row2)
             : code == kDeleteRoute2 ? DeleteIpForwardEntry2(&row2)
                                     : SetIpForwardEntry2(&row2);
    case kSetInterface:
      return Record(in, inSize, &interfaceRow) ? SetIpInterfaceEntry(&interfaceRow) : ERROR_INVALID_PARAMETER;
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
    std::lock_guard<std::mutex> control(state.control);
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
  state.capabilities = kDefaultCapabilities;
  state.failures.clear();
  state.calls.clear();
  state.fastPppModes.clear();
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

bool VpnDeviceWaitFastPppMode(const sockaddr* dialerEndpoint, int length, DWORD timeoutMs, DWORD* flag) {
  std::string key;
  if (!flag || !EndpointKey(reinterpret_cast<const BYTE*>(dialerEndpoint), length, &key)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  DeviceState& state = State();
  ScopedFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  auto take = [&]() {
    std::lock_guard<std::mutex> guard(state.lock);
    auto it = state.fastPppModes.find(key);
    if (it == state.fastPppModes.end()) return false;
    *flag = it->second.flag;
    state.fastPppModes.erase(it);
    return true;
  };
  {
    std::lock_guard<std::mutex> guard(state.lock);
    state.modeWaiters.push_back(wake.get());
  }
  BlockingCall call(Deadline::AfterMs(timeoutMs));
  bool taken = false;
  for (;;) {
    if ((taken = take())) break;
    if (call.Stopped() || call.TimedOut()) break;
    struct pollfd p = {wake.get(), POLLIN, 0};
    if (call.Poll(&p, 1) > 0) {
      uint64_t count;
      ssize_t ignored = read(wake.get(), &count, sizeof count);
      (void)ignored;
    }
  }
  {
    std::lock_guard<std::mutex> guard(state.lock);
    for (auto it = state.modeWaiters.begin(); it != state.modeWaiters.end(); ++it)
      if (*it == wake.get()) {
        state.modeWaiters.erase(it);
        break;
      }
  }
  SetLastError(taken ? ERROR_SUCCESS : ERROR_TIMEOUT);
  return taken;
}

// Trying TUNSETIFF would make a link others could see, so the capability is read instead.
bool CanMakeTunDevice() {
  ScopedFd fd(RetryOnEintr([] { return open("/dev/net/tun", O_RDWR | O_CLOEXEC); }));
  if (!fd.valid()) return false;
  FILE* status = fopen("/proc/self/status", "re");
  if (!status) return false;
  char line[256];
  unsigned long long effective = 0;
  while (fgets(line, sizeof line, status)) {
    if (sscanf(line, "CapEff: %llx", &effective) == 1) break;
  }
  fclose(status);
  const int kCapNetAdmin = 12;
  return (effective >> kCapNetAdmin) & 1;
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
  std::shared_ptr<VpnDeviceObject> device = std::dynamic_pointer_cast<VpnDeviceObject>(object);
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
  // Declared after `object` and `device`: let go before them, so that a close which left this
  // call the last holder can take the control lock when the object goes.
  std::lock_guard<std::mutex> control(state.control);
  bool apply = false;
  DWORD capabilities = 0;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    auto failure = state.failures.find(dwIoControlCode);
    if (!state.present || device->generation() != state.generation) {
      error = ERROR_DEVICE_NOT_CONNECTED;
    } else if (failure == state.failures.end() && IsRouteControl(dwIoControlCode)) {
      apply = true;
      capabilities = state.capabilities;
      error = ERROR_SUCCESS;
    } else {
      error = Answer(state, dwIoControlCode, in, nInBufferSize, static_cast<BYTE*>(lpOutBuffer), nOutBufferSize,
                     &returned);
    }
  }
  if (apply) error = ApplyRouteControl(dwIoControlCode, in, nInBufferSize, capabilities);
  {
    std::lock_guard<std::mutex> guard(state.lock);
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
