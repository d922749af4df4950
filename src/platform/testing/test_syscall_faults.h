// Tests only: the system-call faults of platform/syscalls.h for test files that include the
// platform's Windows headers, which cannot sit beside the Linux socket headers that
// platform/syscalls.h needs. Implemented in syscall_faults_facade_test.cpp.
#pragma once

#include <memory>

namespace vemto_platform {

class SysCallFaults;

class RecvMsgFaults {
 public:
  RecvMsgFaults();  // installed for this scope, as SysCallFaults is
  ~RecvMsgFaults();
  RecvMsgFaults(const RecvMsgFaults&) = delete;
  RecvMsgFaults& operator=(const RecvMsgFaults&) = delete;

  // The nth recvmsg from now fails with errno err.
  RecvMsgFaults& FailNth(int nth, int err);
  // The recvmsg calls made since installed.
  int Calls() const;

 private:
  std::unique_ptr<SysCallFaults> m_faults;
};

}  // namespace vemto_platform
