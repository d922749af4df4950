/*
 * Asks the service control manager for one service's current state in three steps, each needing
 * the one before: open the manager with the connect right, open the service with the query-status
 * right, then query its status. Any failed step logs a warning with the system's text for
 * GetLastError and returns a state whose valid is false. ScHandle closes each handle when its
 * scope ends, the service's before the manager's because it was declared later.
 */
#include "info/service_state.h"

#include "base/message_format.h"
#include "base/system_texts.h"

namespace vemto {
namespace Service {

namespace {

// Closes a service-manager handle when the scope ends.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ~ScHandle() {
    if (h_) CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

}  // namespace

ServiceState GetServiceState(const CString& serviceName) {
  static const WCHAR kFunction[] = u"vemto::Service::GetServiceState";
  ServiceState state;
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager.get()) {
    U_LOG(U_LOG_WARNING, kFunction, formatMessage(u"Failed to open sc manager: %1", SGetErrorMessage(GetLastError())));
    return state;
  }
  ScHandle service(OpenServiceW(manager.get(), serviceName, SERVICE_QUERY_STATUS));
  if (!service.get()) {
    U_LOG(U_LOG_WARNING, kFunction,
          formatMessage(u"Failed to open service '%1': %2", serviceName, SGetErrorMessage(GetLastError())));
    return state;
  }
  SERVICE_STATUS status = {};
  if (!QueryServiceStatus(service.get(), &status)) {
    U_LOG(U_LOG_WARNING, kFunction,
          formatMessage(u"Failed to query service '%1' status: %2", serviceName, SGetErrorMessage(GetLastError())));
    return state;
  }
  state.valid = true;
  state.currentState = status.dwCurrentState;
  return state;
}

}  // namespace Service
}  // namespace vemto
