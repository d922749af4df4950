// The state of a Windows service as the service control manager reports it.
#pragma once

#include "base/cstring.h"
#include "platform/windows.h"

namespace vemto {
namespace Service {

struct ServiceState {
  bool valid = false;     // false when the manager, the service or its status could not be had
  DWORD currentState = 0; // SERVICE_RUNNING and the like, when valid
};

// Asks with the connect and query-status rights only; failures are logged as warnings.
ServiceState GetServiceState(const CString& serviceName);

}  // namespace Service
}  // namespace vemto
