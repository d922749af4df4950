// Faults for the system-call seam of the layer's I/O families (platform/syscalls.h), armed by
// tests. This header names no Linux type, so a test of the platform's own calls (which sees
// platform/winsock.h) can use it.
#pragma once

#include <cstddef>
#include <memory>

namespace vemto_platform {

enum class SysCall { kRead, kWrite, kRecv, kSend, kRecvFrom, kSendTo, kRecvMsg, kSendMsg, kConnect, kAccept4, kPoll, kEpollWait, kCount };

struct SysCallFaultState;

// Faults for the calls of the table, for the life of the object (one at a time). Install it
// before the calls under test start: the calls count from the moment a fault is armed.
class SysCallFaults {
 public:
  SysCallFaults();
  ~SysCallFaults();
  SysCallFaults(const SysCallFaults&) = delete;
  SysCallFaults& operator=(const SysCallFaults&) = delete;

  // The nth matching call of `call` from now (1: the next) fails with errno `err` without being
  // made; with fd >= 0 only calls on that descriptor count. Faults that fall on one call apply
  // in the order they were armed, one per call.
  SysCallFaults& FailNth(SysCall call, int nth, int err, int fd = -1);
  // The nth matching call moves at most `bytes` bytes (the calls that move data only).
  SysCallFaults& ShortNth(SysCall call, int nth, size_t bytes, int fd = -1);
  // The calls of `call` (on fd, or on any descriptor) made through the table since installed,
  // failed ones included.
  int Calls(SysCall call, int fd = -1) const;

 private:
  std::shared_ptr<SysCallFaultState> state_;
};

}  // namespace vemto_platform
