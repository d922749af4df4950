// The recvmsg faults of test_syscall_faults.h, over SysCallFaults.
#include "platform/syscalls.h"
#include "platform/testing/test_syscall_faults.h"

namespace vemto_platform {

// m_faults is created here; the destructor is defaulted.
RecvMsgFaults::RecvMsgFaults() : m_faults(new SysCallFaults) {}
RecvMsgFaults::~RecvMsgFaults() = default;

// Sets the fault for recvmsg only and returns *this, so calls chain: FailNth(1, e).FailNth(3, e).
RecvMsgFaults& RecvMsgFaults::FailNth(int nth, int err) {
  m_faults->FailNth(SysCall::kRecvMsg, nth, err);
  return *this;
}

// Only recvmsg calls are counted.
int RecvMsgFaults::Calls() const { return m_faults->Calls(SysCall::kRecvMsg); }

}  // namespace vemto_platform
