/*
 * Implements BaseRPCServer's start, stop and caller checks. StartListeningAsync starts a boost
 * thread running ThreadRun, which calls StartListening with the stored interfaces, and waits at
 * most 10 s on m_startedEvent. StartListening picks the ncalrpc protocol sequence, registers each
 * non-null interface for local and secure calls only, enters them in the endpoint map and starts
 * listening without blocking. It then sets started, signals the event and blocks until Stop ends
 * listening. On every exit it clears started and signals the event again, so a waiter is never
 * left blocked after a failure.
 */
#include "servicehost/base_rpc_server.h"

#include <boost/chrono.hpp>

#include "base/exception.h"
#include "base/m_strings.h"
#include "base/message_format.h"
#include "base/reg_access.h"
#include "servicehost/caller_check.h"

namespace {

// The wait for a start to be signalled, and for an earlier or ending listening thread to be
// joined.
const DWORD kStartWaitMs = 10000;
const unsigned kProtseqMaxCalls = 10;
const unsigned kMaxCalls = 1234;

// The runtime's string parameters are non-const; this only removes const from the literals passed
// to it.
RPC_WSTR Text(const WCHAR* s) { return const_cast<RPC_WSTR>(s); }

// The binding vector of the server, freed whatever way the registration goes.
class BindingVector {
 public:
  BindingVector() = default;
  ~BindingVector() {
    if (vector_) RpcBindingVectorFree(&vector_);
  }
  BindingVector(const BindingVector&) = delete;
  BindingVector& operator=(const BindingVector&) = delete;
  // out() gives RpcServerInqBindings the address to fill; the destructor frees whatever was filled
  // in, even when a throw leaves the block.
  RPC_BINDING_VECTOR** out() { return &vector_; }
  RPC_BINDING_VECTOR* get() const { return vector_; }

 private:
  RPC_BINDING_VECTOR* vector_ = nullptr;
};

// Puts the status into the format's %1 and throws a UException with code -1, which the caller's
// catch boundary handles.
[[noreturn]] void RaiseWithStatus(LPCWSTR function, const WCHAR* format, RPC_STATUS status) {
  const CString text = formatMessage(format, static_cast<long>(status)).str();
  throw UException(-1, UCutSourcePath(__FILE__), function, __LINE__, u"EXCEPTION - %s", static_cast<LPCWSTR>(text));
}

}  // namespace

BaseRPCServer::BaseRPCServer() : m_startedEvent(true, false) { m_startedEvent.reset(); }

BaseRPCServer::~BaseRPCServer() {
  // The interfaces are cleared before the listening thread is stopped and joined.
  m_interfaces.clear();
  // A listening thread still uses this object: it is stopped and waited for before the object
  // goes; one that will not end is let go.
  if (started) Stop();
  if (m_thread.joinable() && !m_thread.try_join_for(boost::chrono::milliseconds(kStartWaitMs))) m_thread.detach();
}

void BaseRPCServer::SetInterfaces(RPC_IF_HANDLE* interfaces, size_t count, UINT annotationId) {
  // The handles are copied, so the caller's array need not outlive this call.
  m_interfaces.assign(interfaces, interfaces + count);
  m_annotationId = annotationId;
}

bool BaseRPCServer::StartListeningAsync() {
  static const WCHAR kFunction[] = u"BaseRPCServer::StartListeningAsync";
  bool result = false;
  UException saved;
  try {
    if (m_interfaces.empty()) {
      U_LOG(U_LOG_ERROR, kFunction, u"Improper usage, SetInterfaces() must be called before starting listening");
      return false;
    }
    // An earlier listening thread still unregisters the interfaces after it stopped, and then
    // signals the event: it must be done before the interfaces are registered again and the
    // event is reset. One that does not end in time is let go.
    if (m_thread.joinable() && !m_thread.try_join_for(boost::chrono::milliseconds(kStartWaitMs))) m_thread.detach();
    // Reset only after the earlier thread has been joined, so that thread's final signal cannot be
    // taken as this start's.
    m_startedEvent.reset();
    m_thread = boost::thread(&BaseRPCServer::ThreadRun, this);
    // Either of StartListening's two signals ends the wait, and started tells them apart: true
    // when listening, false when the start failed or listening has already ended. After a time-out
    // the thread keeps running.
    const DWORD wait = m_startedEvent.wait(kStartWaitMs);
    if (wait != WAIT_OBJECT_0) {
      U_LOG(U_LOG_ERROR, kFunction, u"RPCServer start timed out");
    } else if (started) {
      result = true;
    } else {
      U_LOG(U_LOG_ERROR, kFunction, u"RPCServer failed to start");
    }
  }
  U_CATCH_BOUNDARY(kFunction, u"EXCEPTION", saved)
  return result;
}

bool BaseRPCServer::ThreadRun() {
  static const WCHAR kFunction[] = u"BaseRPCServer::ThreadRun";
  bool result = false;
  UException saved;
  try {
    // Any exception from the listening run stops at this boundary, so the thread's body never lets
    // one escape.
    result = StartListening(m_interfaces.data(), m_interfaces.size(), m_annotationId);
  }
  U_CATCH_BOUNDARY(kFunction, u"EXCEPTION", saved)
  return result;
}

bool BaseRPCServer::StartListening(RPC_IF_HANDLE* interfaces, size_t count, UINT annotationId) {
  static const WCHAR kFunction[] = u"BaseRPCServer::StartListening";
  bool result = false;
  UException saved;
  try {
    // Reset here too, so a direct caller of StartListening also begins unsignalled.
    m_startedEvent.reset();
    // The null endpoint lets the runtime choose one.
    RPC_STATUS status = RpcServerUseProtseqEpW(Text(u"ncalrpc"), kProtseqMaxCalls, nullptr, nullptr);
    if (status != RPC_S_OK) RaiseWithStatus(kFunction, u"Failure specifying RPC protocol sequence:%1", status);

    for (size_t i = 0; i < count; ++i) {
      // Null entries are skipped in registration, endpoint-map entry and unregistration alike.
      if (!interfaces[i]) continue;
      // Calls are accepted only from the local machine and only when authenticated.
      status = RpcServerRegisterIfEx(interfaces[i], nullptr, nullptr, RPC_IF_ALLOW_LOCAL_ONLY | RPC_IF_ALLOW_SECURE_ONLY,
                                     kMaxCalls, nullptr);
      if (status != RPC_S_OK) RaiseWithStatus(kFunction, u"Failure registering interface with RPC run-time:%1", status);
    }

    {
      BindingVector bindings;
      status = RpcServerInqBindings(bindings.out());
      if (status != RPC_S_OK) RaiseWithStatus(kFunction, u"Failure obtaining binding vector for server:%1", status);
      for (size_t i = 0; i < count; ++i) {
        if (!interfaces[i]) continue;
        CString annotation = LoadStringResource(annotationId);
        status = RpcEpRegisterW(interfaces[i], bindings.get(), nullptr, Text(static_cast<LPCWSTR>(annotation)));
        if (status != RPC_S_OK)
          RaiseWithStatus(kFunction, u"Failure registering server address information to endpoint-map database:%1",
                          status);
      }
    }

    // DontWait is 1, so this returns at once; the blocking is done by RpcMgmtWaitServerListen
    // below.
    status = RpcServerListen(1, kMaxCalls, 1);
    if (status != RPC_S_OK) RaiseWithStatus(kFunction, u"Failure listening for requests (RpcServerListen):%1", status);

    // started is set and the event signalled only after listening has begun.
    started = true;
    m_startedEvent.set();
    U_LOG(U_LOG_INFO, kFunction, u"RPC Service started successfully... waiting for command");

    // Returns once RpcMgmtStopServerListening, called by Stop, has ended listening.
    status = RpcMgmtWaitServerListen();
    if (status != RPC_S_OK) {
      const CString text =
          formatMessage(u"Failure listening for requests (RpcMgmtWaitServerListen)", static_cast<long>(status)).str();
      U_THROW(kFunction, u"EXCEPTION - %s", static_cast<LPCWSTR>(text));
    }

    // Only this server's own interfaces: others of the process keep being served.
    for (size_t i = 0; i < count; ++i) {
      if (!interfaces[i]) continue;
      // FALSE does not wait for calls in progress; a failure here is only logged and the run still
      // counts as a success.
      status = RpcServerUnregisterIf(interfaces[i], nullptr, FALSE);
      if (status != RPC_S_OK)
        U_LOG(U_LOG_WARNING, kFunction,
              formatMessage(u"Failure removing interface from RPC runtime", static_cast<long>(status)));
    }
    result = true;
  }
  U_CATCH_BOUNDARY(kFunction, u"EXCEPTION", saved)
  started = false;
  // Runs on every exit, including after an exception, and comes after started was cleared, so a
  // waiter sees the run as ended.
  m_startedEvent.set();
  return result;
}

BaseRPCServer::Limits BaseRPCServer::ReadLimits(LPCWSTR serviceName) {
  // For a service named "svc" the key is SYSTEM\CurrentControlSet\Services\svc\Parameters.
  const CString key = CString(u"SYSTEM\\CurrentControlSet\\Services\\") + serviceName + u"\\Parameters";
  Limits limits;
  // Each read is given the field's default, 30000, 5000 or 16, as its last argument.
  limits.stopWaitMs = GetRegistryAsDWORDW(HKEY_LOCAL_MACHINE, key, u"RpcStopWaitMs", limits.stopWaitMs);
  limits.bindTimeoutMs = GetRegistryAsDWORDW(HKEY_LOCAL_MACHINE, key, u"RpcBindTimeoutMs", limits.bindTimeoutMs);
  limits.connectionsPerAccount =
      GetRegistryAsDWORDW(HKEY_LOCAL_MACHINE, key, u"RpcConnectionsPerAccount", limits.connectionsPerAccount);
  return limits;
}

void BaseRPCServer::SetLimits(const Limits& limits) {
  // Atomic, because Stop may read it on another thread.
  m_stopWaitMs = limits.stopWaitMs;
  vemto_platform::RpcServerSetConnectionLimits({limits.bindTimeoutMs, limits.connectionsPerAccount});
}

bool BaseRPCServer::Stop() {
  static const WCHAR kFunction[] = u"BaseRPCServer::Stop";
  // Nothing to stop when listening never began or has already ended.
  if (!started) return true;
  // The null binding stops this process's own listening, which ends RpcMgmtWaitServerListen in
  // StartListening.
  const RPC_STATUS status = RpcMgmtStopServerListening(nullptr);
  // Cleared before waiting, so a second Stop, or the destructor, returns at once.
  started = false;
  if (status == RPC_S_OK) {
    // The listening thread ends once the calls in progress have returned: until then they may
    // use what the program would destroy after this.
    const DWORD waitMs = m_stopWaitMs;
    // A wait that runs out is only logged; the stop still reports success.
    if (m_thread.joinable() && !m_thread.try_join_for(boost::chrono::milliseconds(waitMs)))
      U_LOG(U_LOG_ERROR, kFunction,
            formatMessage(u"RPC calls in progress did not end within %1 ms of the stop", waitMs));
    return true;
  }
  U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"RpcMgmtStopServerListening() failure: error %1", static_cast<long>(status)));
  // After a failed stop the thread is still given up to 10 s to end, but the result is false
  // whatever happens.
  if (m_thread.joinable()) m_thread.try_join_for(boost::chrono::milliseconds(kStartWaitMs));
  return false;
}

// An exception raised during the checks is caught below and leaves the result false.
bool BaseRPCServer::CheckClient(RPC_BINDING_HANDLE hBinding) {
  static const WCHAR kFunction[] = u"BaseRPCServer::CheckClient";
  bool result = false;
  UException saved;
  try {
    U_LOG(U_LOG_DEBUG, kFunction, u"Performing client checks...");
    if (!IsClientSecure(hBinding)) {
      U_LOG(U_LOG_DEBUG, kFunction, u"Client uses not secure transport - acces denied");
    } else if (!IsClientTrusted()) {
      U_LOG(U_LOG_DEBUG, kFunction, u"Client isn't trusted");
    } else {
      result = true;
    }
  }
  U_CATCH_BOUNDARY(kFunction, u"Failed to check client", saved)
  return result;
}

bool BaseRPCServer::IsClientSecure(RPC_BINDING_HANDLE hBinding) {
  static const WCHAR kFunction[] = u"BaseRPCServer::IsClientSecure";
  RPC_AUTHZ_HANDLE privileges = nullptr;
  ULONG level = 0;
  // Only the authentication level is looked at; the privileges handle is unused.
  const RPC_STATUS status = RpcBindingInqAuthClientW(hBinding, &privileges, nullptr, &level, nullptr, nullptr);
  if (status != RPC_S_OK) {
    U_LOG(U_LOG_WARNING, kFunction, formatMessage(u"Failed to obtain client attributes (Error: %1)", static_cast<long>(status)));
    return false;
  }
  // Only packet privacy passes; any lower level, even an authenticated one, is refused.
  if (level == RPC_C_AUTHN_LEVEL_PKT_PRIVACY) return true;
  U_LOG(U_LOG_WARNING, kFunction, formatMessage(u"Client does not have adequate security measures (level: %1)", level));
  return false;
}

bool BaseRPCServer::IsClientTrusted() {
  static const WCHAR kFunction[] = u"BaseRPCServer::IsClientTrusted";
  ULONG pid = 0;
  // The null binding refers to the current call, so this works only on the runtime's call thread.
  const RPC_STATUS status = I_RpcBindingInqLocalClientPID(nullptr, &pid);
  if (status != RPC_S_OK) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"Unable to obtain client process id (status:%1)", static_cast<long>(status)));
    return false;
  }
  U_LOG(U_LOG_DEBUG, kFunction, formatMessage(u"Client Process ID (%1)", pid));
  // The decision rests entirely on the signature check of the client process's binary; the process
  // name is looked up only for the log line.
  const bool trusted = vemto::security::windows::IsProcessBinarySignedByVemto(pid);
  if (trusted) {
    const CString name = vemto::system::getProcessNameByID(pid);
    U_LOG(U_LOG_INFO, kFunction, formatMessage(u"Client %1 (PID:%2) has been authorized to use the service", name, pid));
  }
  return trusted;
}
