// The client side of a service's local RPC interface: the authenticated binding, the connection
// (the service's context handle) and the guarded call that every operation makes.
//
// Each call first asks the service control manager whether the service runs; only then is the
// binding made (on first use) and the connection opened. A call the service answers with
// RPC_X_SS_CONTEXT_MISMATCH drops the binding, so that the next call binds and connects anew.
// One thread uses a client.
#pragma once

#include <memory>
#include <utility>

#include "base/cstring.h"
#include "platform/windows.h"

// Result of CheckAndCall when the service manager does not report the service as running.
#define RPC_CLIENT_SERVICE_NOT_RUNNING 0x20001000L

namespace vemto {
namespace RPC {

// A binding handle over "ncalrpc" to the interfaces the endpoint map knows, authenticated with
// packet privacy and mutual authentication against the principal.
class RPCConnector {
 public:
  explicit RPCConnector(const CString& principal) : m_principal(principal) {}
  ~RPCConnector();
  RPCConnector(const RPCConnector&) = delete;
  RPCConnector& operator=(const RPCConnector&) = delete;

  // Builds and authenticates the binding; false (logged, no binding) on failure.
  bool Connect();
  RPC_BINDING_HANDLE binding() const { return m_binding; }

 private:
  RPC_BINDING_HANDLE m_binding = nullptr;
  CString m_principal;
};

class BaseClient {
 public:
  typedef LONG (*ConnectProcedure)(handle_t binding, void** context);
  typedef LONG (*DisconnectProcedure)(handle_t binding, void** context);
  typedef void (*FailureReporter)(LPCWSTR method, ULONG code);

  // The principal is the account the service runs under; an empty one means LocalSystem.
  BaseClient(const CString& serviceName, const CString& account, ConnectProcedure connect,
             DisconnectProcedure disconnect, FailureReporter reporter);
  // Closes the connection (when a binding exists) and frees the binding.
  ~BaseClient();
  BaseClient(const BaseClient&) = delete;
  BaseClient& operator=(const BaseClient&) = delete;

  // Logs "Failed to perform PRC-call (error)" with the code's text under the method's name.
  static void ReportCallFailure(LPCWSTR method, ULONG code);

 protected:
  // The service-state check, the binding and the call (call(binding) returns the procedure's
  // result) inside the guard that turns RPC exceptions into their codes.
  template <class Call>
  LONG CheckAndCall(LPCWSTR method, Call&& call) {
    LONG result = 0;
    RpcTryExcept {
      result = CallChecked(std::forward<Call>(call));
    }
    RpcExcept(RpcExceptionFilter(static_cast<ULONG>(RpcExceptionCode()))) {
      result = RpcExceptionCode();
      if (m_reporter) m_reporter(method, static_cast<ULONG>(result));
    }
    RpcEndExcept
    return result;
  }

  LONG Connect();
  LONG Disconnect();
  LONG Bind();

  void* context() const { return m_context; }

 private:
  template <class Call>
  LONG CallChecked(Call&& call) {
    if (!ServiceRuns()) return RPC_CLIENT_SERVICE_NOT_RUNNING;
    if (!m_connector) {
      const LONG bound = Bind();
      if (bound != static_cast<LONG>(0x20000000L)) return bound;
    }
    const LONG result = call(m_connector->binding());
    if (result == RPC_X_SS_CONTEXT_MISMATCH) m_connector.reset();
    return result;
  }
  bool ServiceRuns() const;

  std::unique_ptr<RPCConnector> m_connector;
  CString m_serviceName;
  ConnectProcedure m_connect;
  DisconnectProcedure m_disconnect;
  FailureReporter m_reporter;
  void* m_context = nullptr;
  CString m_account;
};

}  // namespace RPC
}  // namespace vemto
