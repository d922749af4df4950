/*
 * Builds the client's binding and connection. RPCConnector makes an authenticated ncalrpc binding.
 * BaseClient creates one on first use in Bind, opens the service's context handle through the
 * connect procedure it was given, and closes it through the disconnect procedure. CheckAndCall in
 * the header reaches Bind only after ServiceRuns finds the service running, and calls through the
 * binding only when Bind returns kBound. m_connector and m_context are the state the calls share.
 */
#include "info/base_client.h"

#include "base/exception.h"
#include "base/message_format.h"
#include "base/system_texts.h"
#include "info/account_sid.h"
#include "info/service_state.h"

namespace vemto {
namespace RPC {

namespace {
// What Bind reports when the binding and the connection are in place (the service's own
// success code, which the connect procedure returns).
constexpr LONG kBound = 0x20000000L;
}  // namespace

RPCConnector::~RPCConnector() {
  if (m_binding) RpcBindingFree(&m_binding);
}

bool RPCConnector::Connect() {
  static const WCHAR kFunction[] = u"RPCConnector::Connect";
  static const WCHAR kFailure[] = u"UCredMgrService::RpcConnect - EXCEPTION";
  RPC_WSTR stringBinding = nullptr;
  bool connected = false;
  try {
    // Only the protocol sequence is given, so the binding is local and names no endpoint of its
    // own.
    RPC_STATUS status = RpcStringBindingComposeW(nullptr, const_cast<RPC_WSTR>(u"ncalrpc"), nullptr, nullptr, nullptr,
                                                 &stringBinding);
    if (status != RPC_S_OK)
      U_THROW(kFunction, u"EXCEPTION - %s",
              static_cast<LPCWSTR>(formatMessage(u"Failed to compose string binding (RPC_STATUS: %1)", status).str()));
    status = RpcBindingFromStringBindingW(stringBinding, &m_binding);
    if (status != RPC_S_OK)
      U_THROW(kFunction, u"EXCEPTION - %s",
              static_cast<LPCWSTR>(formatMessage(u"Failed to obtain binding handle (RPC_STATUS: %1)", status).str()));
    // Asks for mutual authentication at impersonate level, with the caller's identity tracked
    // dynamically.
    RPC_SECURITY_QOS qos = {RPC_C_SECURITY_QOS_VERSION_1, RPC_C_QOS_CAPABILITIES_MUTUAL_AUTH, RPC_C_QOS_IDENTITY_DYNAMIC,
                            RPC_C_IMP_LEVEL_IMPERSONATE};
    // The principal is the service's account, which the server must authenticate as; packet
    // privacy protects each call.
    status = RpcBindingSetAuthInfoExW(m_binding, const_cast<RPC_WSTR>(static_cast<LPCWSTR>(m_principal)),
                                      RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_AUTHN_WINNT, nullptr, RPC_C_AUTHZ_NONE, &qos);
    if (status != RPC_S_OK)
      U_THROW(u"UCredMgrService::RpcConnect", u"EXCEPTION - %s",
              static_cast<LPCWSTR>(formatMessage(u"Failed to set binding handle's authentication, authorization and "
                                                 u"security QOS info (RPC_STATUS: %1)",
                                                 status)
                                       .str()));
    connected = true;
  } catch (const UException&) {
    ULogCaught(__FILE__, __LINE__, kFunction, kFailure);
  } catch (const std::exception& e) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", kFailure, e.what()));
  } catch (...) {
    ULogCaught(__FILE__, __LINE__, kFunction, kFailure);
  }
  // On failure the half-made binding is freed, which nulls m_binding; the string binding is freed
  // on both paths.
  if (!connected && m_binding) RpcBindingFree(&m_binding);
  if (stringBinding) RpcStringFreeW(&stringBinding);
  return connected;
}

BaseClient::BaseClient(const CString& serviceName, const CString& account, ConnectProcedure connect,
                       DisconnectProcedure disconnect, FailureReporter reporter)
    : m_serviceName(serviceName), m_connect(connect), m_disconnect(disconnect), m_reporter(reporter), m_account(account) {}

BaseClient::~BaseClient() {
  // Disconnects only when a disconnect procedure was given and a connector exists; the connector's
  // destructor then frees the binding.
  if (m_disconnect && m_connector) Disconnect();
}

void BaseClient::ReportCallFailure(LPCWSTR method, ULONG code) {
  U_LOG(U_LOG_ERROR, method, formatMessage(u"%1, %2", u"Failed to perform PRC-call (error)", SGetErrorMessage(code)));
}

bool BaseClient::ServiceRuns() const {
  const Service::ServiceState state = Service::GetServiceState(m_serviceName);
  // Only a valid state of SERVICE_RUNNING counts; a failed query counts as not running.
  if (state.valid && state.currentState == SERVICE_RUNNING) return true;
  U_LOG(U_LOG_WARNING, u"vemto::RPC::BaseClient::CheckAndCall", formatMessage(u"Service %1 isn't running", m_serviceName));
  return false;
}

LONG BaseClient::Connect() {
  // Goes through CheckAndCall again. The service check repeats, and m_connector is already set, so
  // no rebind happens. The connect procedure stores the service's context handle in m_context.
  return CheckAndCall(u"vemto::RPC::BaseClient::Connect",
                      [this](handle_t binding) { return m_connect(binding, &m_context); });
}

LONG BaseClient::Disconnect() {
  LONG result = 0;
  RpcTryExcept {
    result = m_connector ? m_disconnect(m_connector->binding(), &m_context) : RPC_S_INVALID_BINDING;
  }
  // Exceptions the filter accepts become the result and are reported.
  RpcExcept(RpcExceptionFilter(static_cast<ULONG>(RpcExceptionCode()))) {
    result = RpcExceptionCode();
    if (m_reporter) m_reporter(u"vemto::RPC::BaseClient::Disconnect", static_cast<ULONG>(result));
  }
  RpcEndExcept
  return result;
}

LONG BaseClient::Bind() {
  // Already bound: nothing is redone, and kBound lets CallChecked go ahead.
  if (m_connector) return kBound;
  // An empty account stands for LocalSystem, so its name as the account database spells it becomes
  // the principal.
  auto connector = std::make_unique<RPCConnector>(m_account.GetLength() != 0 ? m_account : GetLocalSystemAccountName());
  // A binding that could not be made stays: the next call through it fails inside the guard.
  connector->Connect();
  m_connector = std::move(connector);
  // With a connect procedure, the result is Connect's, and the call goes ahead only when that
  // result equals kBound.
  return m_connect ? Connect() : kBound;
}

}  // namespace RPC
}  // namespace vemto
