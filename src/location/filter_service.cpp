/*
 * Client for a local RPC service. Connect binds over ncalrpc to a named endpoint and requires the
 * serving process to run as kServiceUid. It then calls procedure 0 to open the context handle kept
 * in m_context. Every other operation sends a numbered procedure call carrying that handle and
 * returns the status. Guarded turns runtime exceptions into statuses, and WithOutcomeLines and
 * WithFailureLine add the log lines around it. toString formats mapping rules for the logs.
 * Disconnect closes the handle, and the destructor calls it.
 */
#include "location/filter_service.h"

#include <cstring>
#include <mutex>

#include "base/exception.h"
#include "base/message_format.h"
#include "base/system_texts.h"
#include "location/filter_service_rpc.h"
#include "platform/rpcndr.h"

namespace vemto {

namespace {

namespace ndr = vemto_platform::ndr;
using filter_rpc::kFilterServiceRpc;
using filter_rpc::kPacketFilterRpc;

const WCHAR kFunction[] = u"UFilterService::Connect";
// The account the service runs as: a process of any other account that serves the endpoint is
// not the service.
const DWORD kServiceUid = 0;

// Connect calls of all instances share the interface's implicit binding handle.
std::mutex& ConnectLock() {
  // A function-local static, so one lock serves the whole process.
  static std::mutex lock;
  return lock;
}

// Runs a remote call; an exception the runtime raises becomes the status, after its line.
template <class Call>
LONG Guarded(Call call, LPCWSTR exceptionLine, bool* raised) {
  // Stays 0 only when the call ran and returned 0. After an exception, the exception code is
  // returned and raised is set so callers can tell the two apart.
  LONG status = 0;
  RpcTryExcept { status = call(); }
  RpcExcept(RpcExceptionFilter(RpcExceptionCode())) {
    status = RpcExceptionCode();
    *raised = true;
    ERRORLOGLEVEL1(exceptionLine, status);
  }
  RpcEndExcept
  return status;
}

// An operation with a success line: after the call, its failure line (status first) or its
// success line, both with the operation's own arguments.
template <class Call, class... Args>
LONG WithOutcomeLines(Call call, LPCWSTR exceptionLine, LPCWSTR failureLine, LPCWSTR successLine, Args... args) {
  bool raised = false;
  // An exception here writes both its own line and the failure line, because its code is also a
  // nonzero status.
  const LONG status = Guarded(call, exceptionLine, &raised);
  if (status != 0)
    ERRORLOGLEVEL1(failureLine, status, args...);
  else
    ERRORLOGLEVEL48(successLine, args...);
  return status;
}

// An operation without a success line: its failure line only for a status the service returned.
template <class Call>
LONG WithFailureLine(Call call, LPCWSTR exceptionLine, LPCWSTR failureLine) {
  bool raised = false;
  const LONG status = Guarded(call, exceptionLine, &raised);
  // An exception writes only its own line here; the failure line is for statuses the service
  // returned.
  if (status != 0 && !raised) ERRORLOGLEVEL1(failureLine, status);
  return status;
}

CString Dotted(const BYTE* a) { return SFormat(u"%u.%u.%u.%u", a[0], a[1], a[2], a[3]); }

unsigned NetworkPort(SHORT stored) {
  const auto v = static_cast<USHORT>(stored);
  const BYTE* b = reinterpret_cast<const BYTE*>(&v);  // the bytes as kept, high byte first
  // The first stored byte becomes the high byte: stored bytes 0x01, 0xBB give 443.
  return static_cast<unsigned>(b[0]) << 8 | b[1];
}

}  // namespace

FilterService::~FilterService() {
  try {
    // Any exception is swallowed so that it does not leave the destructor.
    Disconnect();
  } catch (...) {
  }
}

LONG FilterService::Connect() {
  std::lock_guard<std::mutex> guard(ConnectLock());
  // Checked under the lock, so concurrent callers do not both open a context.
  if (m_context) return 0;
  RPC_WSTR stringBinding = nullptr;
  // Kept as modifiable arrays because the compose call takes non-const strings.
  WCHAR protseq[] = u"ncalrpc";
  WCHAR endpoint[] = u"VemtoFltRedirSrv";
  RPC_STATUS status = RpcStringBindingComposeW(nullptr, protseq, nullptr, endpoint, nullptr, &stringBinding);
  if (status != RPC_S_OK) {
    U_LOG(U_LOG_WARNING, kFunction, formatMessage(u"RpcStringBindingCompose failure. Status=%1", status));
    return status;
  }
  status = RpcBindingFromStringBindingW(stringBinding, &filter_rpc::g_binding);
  if (status != RPC_S_OK) {
    U_LOG(U_LOG_WARNING, kFunction, formatMessage(u"RpcBindingFromStringBinding failure. Status=%1", status));
    RpcStringFreeW(&stringBinding);
    return status;
  }
  // Procedure 0 runs only if the server account check passes. Otherwise the check's status selects
  // the log line below.
  status = vemto_platform::RpcBindingRequireServerUid(filter_rpc::g_binding, kServiceUid);
  if (status == RPC_S_OK) {
    RpcTryExcept { status = ndr::ClientCall(ndr::IfHandle(&kFilterServiceRpc), 0, &m_context); }
    RpcExcept(RpcExceptionFilter(RpcExceptionCode())) { status = RpcExceptionCode(); }
    RpcEndExcept
  }
  if (status == 0) {
    U_LOG(U_LOG_INFO, kFunction, u"Connected to Vemto DNS Relay Proxy service.");
  } else if (status == RPC_S_SERVER_UNAVAILABLE) {
    U_LOG(U_LOG_WARNING, kFunction,
          u"Failure connecting to Vemto DNS Relay Proxy service. Service is not installed or is not running.");
  } else {
    U_LOG(U_LOG_ERROR, kFunction,
          formatMessage(u"Failure connecting to Vemto DNS Relay Proxy service. Direct backend DNS/IP address "
                        u"connections possibly will not be available. Status=%1",
                        status));
  }
  // Freed on every path past binding, success included; later calls pass m_context.
  RpcBindingFree(&filter_rpc::g_binding);
  RpcStringFreeW(&stringBinding);
  return status;
}

LONG FilterService::Disconnect() {
  // Without a context there is nothing to close, and 0 is returned.
  if (!m_context) return 0;
  bool raised = false;
  const LONG status =
      Guarded([&] { return ndr::ClientCall(ndr::IfHandle(&kFilterServiceRpc), 13, &m_context); },
              u"UFilterService::Disconnect(), Run-time exception.Exception code=0x%x\n", &raised);
  if (status == 0) {
    ERRORLOGLEVEL48(u"UFilterService::Disconnect(), Disconnected from service.\n");
  } else {
    ERRORLOGLEVEL1(u"UFilterService::Disconnect(), Failure disconnecting from service. Status=0x%x\n", status);
    // Frees the client side when procedure 13 fails, so m_context does not keep a handle the
    // service may no longer know.
    DestroyContext();
  }
  // A service that answered success without closing the handle leaves nothing behind either.
  if (m_context) DestroyContext();
  return status;
}

void FilterService::DestroyContext() {
  // RpcSsDestroyClientContext frees the client-side context and sets it to null. After an
  // exception, the pointer is cleared by hand instead, and the final line is written in both
  // cases.
  RpcTryExcept { RpcSsDestroyClientContext(&m_context); }
  RpcExcept(RpcExceptionFilter(RpcExceptionCode())) {
    ERRORLOGLEVEL1(u"UFilterService::DestroyContext(), :Run-time exception.Exception code=0x%x\n",
                   RpcExceptionCode());
    m_context = nullptr;
  }
  RpcEndExcept
  ERRORLOGLEVEL48(u"UFilterService::DestroyContext(), Client handle destroyed\n");
}

LONG FilterService::FltServiceAddMappingRule(const FilterServiceMappingRule* rule) {
  // Same log pattern as WithOutcomeLines, written out so that the logged argument is the rule's
  // text.
  bool raised = false;
  const LONG status =
      Guarded([&] { return ndr::ClientCall(ndr::IfHandle(&kFilterServiceRpc), 1, m_context, rule); },
              u"UFilterService::FltServiceAddMappingRule(), Run-time exception.Exception code=0x%x\n", &raised);
  // Built after the call: a rule of an unknown family raises here.
  const CString text = toString(rule);
  if (status != 0)
    ERRORLOGLEVEL1(u"UFilterService::FltServiceAddMappingRule(), Failure adding rule. Status=0x%x, rule=\"%s\"\n",
                   status, static_cast<LPCWSTR>(text));
  else
    ERRORLOGLEVEL48(u"UFilterService::FltServiceAddMappingRule(), Rule added, rule=\"%s\"\n",
                    static_cast<LPCWSTR>(text));
  return status;
}

LONG FilterService::FltServiceRemoveMappingRule(const FilterServiceMappingRule* rule) {
  bool raised = false;
  const LONG status =
      Guarded([&] { return ndr::ClientCall(ndr::IfHandle(&kFilterServiceRpc), 2, m_context, rule); },
              u"UFilterService::FltServiceRemoveMappingRule(), Run-time exception.Exception code=0x%x\n", &raised);
  // A null rule gives empty text plus toString's warning, after the call has already been made.
  const CString text = toString(rule);
  if (status != 0)
    ERRORLOGLEVEL1(
        u"UFilterService::FltServiceRemoveMappingRule(), Failure removing rule. Status=0x%x, rule=\"%s\"\n", status,
        static_cast<LPCWSTR>(text));
  else
    ERRORLOGLEVEL48(u"UFilterService::FltServiceRemoveMappingRule(), Rule removed, rule=\"%s\"\n",
                    static_cast<LPCWSTR>(text));
  return status;
}

LONG FilterService::AddStaticEntry(LPCWSTR name, LPCWSTR address) {
  return WithOutcomeLines(
      [&] { return ndr::ClientCall(ndr::IfHandle(&kFilterServiceRpc), 4, m_context, name, address); },
      u"UFilterService::AddStaticEntry(), Run-time exception.Exception code=0x%x\n",
      u"UFilterService::AddStaticEntry(), Failure adding entry rule. Status=0x%x, \"%s\" => \"%s\"\n",
      u"UFilterService::AddStaticEntry(), Static entry added, \"%s\" => \"%s\"\n", name, address);
}

LONG FilterService::RemoveStaticEntry(LPCWSTR name, LPCWSTR address) {
  return WithOutcomeLines(
      [&] { return ndr::ClientCall(ndr::IfHandle(&kFilterServiceRpc), 5, m_context, name, address); },
      u"UFilterService::RemoveStaticEntry(), Run-time exception.Exception code=0x%x\n",
      u"UFilterService::RemoveStaticEntry(), Failure removing entry rule. Status=0x%x, \"%s\" => \"%s\"\n",
      u"UFilterService::RemoveStaticEntry(), Static entry removed, \"%s\" => \"%s\"\n", name, address);
}

LONG FilterService::SetVPNDNSAccessPattern(LPCWSTR dnsAddresses, LPCWSTR pattern) {
  return WithOutcomeLines(
      [&] { return ndr::ClientCall(ndr::IfHandle(&kFilterServiceRpc), 7, m_context, dnsAddresses, pattern); },
      u"UFilterService::SetVPNDNSAccessPattern(), Run-time exception.Exception code=0x%x\n",
      u"UFilterService::SetVPNDNSAccessPattern(), Failure setting access pattern. Status=0x%x, dns_address=%s, "
      u"pattern=%s\n",
      u"UFilterService::SetVPNDNSAccessPattern(), Access pattern set. dns_address=%s, pattern=%s\n", dnsAddresses,
      pattern);
}

LONG FilterService::RemoveVPNDNSAccessPattern() {
  return WithOutcomeLines(
      [&] { return ndr::ClientCall(ndr::IfHandle(&kFilterServiceRpc), 9, m_context); },
      u"UFilterService::RemoveVPNDNSAccessPattern(), Run-time exception.Exception code=0x%x\n",
      u"UFilterService::RemoveVPNDNSAccessPattern(), Failure removing access pattern. Status=0x%x\n",
      u"UFilterService::RemoveVPNDNSAccessPattern(), Access pattern removed.\n");
}

// No success line for this and the following three operations.
LONG FilterService::SetExcludedDomainNames(LPCWSTR domainNames) {
  return WithFailureLine(
      [&] { return ndr::ClientCall(ndr::IfHandle(&kFilterServiceRpc), 15, m_context, domainNames); },
      u"UFilterService::SetExcludedDomainNames:Run-time exception.Exception code=0x%X\n",
      u"FltServiceSetExcludedDomainNames failed (error 0x%X)\n");
}

LONG FilterService::FltServiceRemoveExcludedDomainNames() {
  return WithFailureLine(
      [&] { return ndr::ClientCall(ndr::IfHandle(&kFilterServiceRpc), 17, m_context); },
      u"UFilterService::FltServiceRemoveExcludedDomainNames:Run-time exception.Exception code=0x%X\n",
      u"FltServiceRemoveExcludedDomainNames failed (error 0x%X)\n");
}

LONG FilterService::DynamicUpdatePacketFilterSet(LONG value) {
  // The only call on the second interface, kPacketFilterRpc, still using the context opened on the
  // first.
  return WithFailureLine(
      [&] { return ndr::ClientCall(ndr::IfHandle(&kPacketFilterRpc), 0, m_context, value); },
      u"UFilterService::DynamicUpdatePacketFilterSet:Run-time exception.Exception code=0x%X\n",
      u"FltServiceDynamicUpdatePacketFilterSet failed (error 0x%X)\n");
}

LONG FilterService::InterceptDNSforAlwaysConnected() {
  return WithFailureLine(
      [&] { return ndr::ClientCall(ndr::IfHandle(&kFilterServiceRpc), 18, m_context); },
      u"UFilterService::InterceptDNSforAlwaysConnected:Run-time exception.Exception code=0x%X\n",
      u"FltServiceInterceptDNSforAlwaysConnected failed (error 0x%X)\n");
}

LONG FilterService::InsertVPNDNSSuffix(LPCWSTR suffixes, CHAR flag) {
  // The flag is sent but not logged.
  return WithOutcomeLines(
      [&] { return ndr::ClientCall(ndr::IfHandle(&kFilterServiceRpc), 10, m_context, suffixes, flag); },
      u"UFilterService::InsertVPNDNSSuffix(), Run-time exception.Exception code=0x%x\n",
      u"UFilterService::InsertVPNDNSSuffix(), Failure setting DNS suffix. Status=0x%x, dns_suffixes=%s\n",
      u"UFilterService::InsertVPNDNSSuffix(), DNS suffix set. dns_suffixes=%s\n", suffixes);
}

LONG FilterService::RemoveVPNDNSSuffix() {
  return WithOutcomeLines(
      [&] { return ndr::ClientCall(ndr::IfHandle(&kFilterServiceRpc), 12, m_context); },
      u"UFilterService::RemoveVPNDNSSuffix(), Run-time exception.Exception code=0x%x\n",
      u"UFilterService::RemoveVPNDNSSuffix(), Failure removing DNS suffix. Status=0x%x\n",
      u"UFilterService::RemoveVPNDNSSuffix(), DNS suffix removed.\n");
}

LONG FilterService::EnableDynamicMapping(DWORD address, USHORT port, DWORD processId) {
  FilterServiceMappingRule rule;
  // Zeroing first leaves every field not set below at 0.
  memset(&rule, 0, sizeof rule);
  // Family 2 is the one toString prints as dotted addresses with ports.
  rule.family = 2;
  rule.protocol = 6;
  rule.sourcePort = static_cast<SHORT>(port);
  // Copies the address's bytes as they lie in memory, which is the order Dotted prints.
  memcpy(rule.sourceAddress, &address, 4);
  rule.destinationPort = 0;
  // Every destination address byte becomes 0xFF, printed as 255.255.255.255.
  memset(rule.destinationAddress, 0xFF, 4);
  rule.processId = static_cast<LONG>(processId);
  return WithOutcomeLines(
      [&] { return ndr::ClientCall(ndr::IfHandle(&kFilterServiceRpc), 19, m_context, &rule); },
      u"UFilterService::EnableDynamicMapping(), Run-time exception.Exception code=0x%x\n",
      u"UFilterService::EnableDynamicMapping(), Failure enabling dynamic mapping. Status=0x%x\n",
      u"UFilterService::EnableDynamicMapping(), Dynamic mapping enabled.\n");
}

LONG FilterService::DisableDynamicMapping() {
  return WithOutcomeLines(
      [&] { return ndr::ClientCall(ndr::IfHandle(&kFilterServiceRpc), 20, m_context); },
      u"UFilterService::DisableDynamicMapping(), Run-time exception.Exception code=0x%x\n",
      u"UFilterService::DisableDynamicMapping(), Failure disabling dynamic mapping. Status=0x%x\n",
      u"UFilterService::DisableDynamicMapping(), Dynamic mapping disabled.\n");
}

CString FilterService::toString(const FilterServiceMappingRule* rule) {
  if (!rule) {
    U_LOG(U_LOG_WARNING, u"UFilterService::toString", u"Rule parameter is NULL");
    return CString();
  }
  CString text;
  switch (rule->family) {
    case 2:
      text = formatMessage(u"%1:%2 => ", Dotted(rule->sourceAddress), NetworkPort(rule->sourcePort)).str();
      text += formatMessage(u"%1:%2", Dotted(rule->destinationAddress), NetworkPort(rule->destinationPort)).str();
      break;
    case 23:
      break;
    default:
      U_THROW(u"UFilterService::toString", u"EXCEPTION - %s, %s", u"unknown type",
              static_cast<LPCWSTR>(SFormat(u"%d", static_cast<int>(rule->family))));
  }
  // Longer texts are cut to their first 199 characters.
  return text.GetLength() > 199 ? text.Left(199) : text;
}

}  // namespace vemto
