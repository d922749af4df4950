// Local RPC: the runtime's server, client, binding, endpoint-map and caller-identity calls.
//
// Only the local protocol sequence "ncalrpc" exists. Its endpoints are Unix stream sockets in
// run/vemto/ below the root; the endpoint map (run/vemto/epmap) resolves an interface's UUID and
// version to the endpoint of a live server. Calls carry the authentication level and service the
// client set on its binding; the caller's process id, user and group come from the kernel
// (SO_PEERCRED at connection time; every request must come from that same process, still running
// the program it ran when it connected), never from the request's bytes.
//
// Semantics the programs rely on:
// - A client binding handle owns one connection (made on its first call, and again after a
//   broken one); calls through one binding are made one at a time. A context handle keeps the
//   connection it was opened on, even after its binding handle is freed.
// - On the server, the binding handle a procedure receives names the client's connection: every
//   call that a client makes over one binding handle gets the same server binding value, and a
//   value is never reused. Context handles belong to that connection and run down (their
//   rundown routine is called) when it closes.
// - Communication failures of a call are raised as RpcException (RpcTryExcept below) with the
//   RPC status; a procedure's own result comes back as its return value.
// - A request that is malformed, truncated or larger than the maximum message size gets a fault
//   and its connection is closed; the server goes on serving everyone else.
//
// The interface descriptions that stubs are built from are in platform/rpcndr.h.
#pragma once

#include "platform/errors.h"
#include "platform/types.h"

typedef LONG RPC_STATUS;
typedef void* RPC_BINDING_HANDLE;
typedef RPC_BINDING_HANDLE handle_t;
typedef void* RPC_IF_HANDLE;
typedef WCHAR* RPC_WSTR;
typedef const WCHAR* RPC_CWSTR;
typedef void* RPC_AUTH_IDENTITY_HANDLE;
typedef void* RPC_AUTHZ_HANDLE;

#define RPC_ENTRY
#define __RPC_FAR
#define __RPC_USER
#define __RPC_STUB
#define __RPC_API

// ---- status codes ----------------------------------------------------------------------------
#define RPC_S_OK ERROR_SUCCESS
#define RPC_S_ACCESS_DENIED ERROR_ACCESS_DENIED
#define RPC_S_OUT_OF_MEMORY ERROR_OUTOFMEMORY
#define RPC_S_INVALID_ARG ERROR_INVALID_PARAMETER
#define RPC_X_SS_CONTEXT_MISMATCH ERROR_INVALID_HANDLE
#define RPC_S_INVALID_STRING_BINDING 1700L
#define RPC_S_WRONG_KIND_OF_BINDING 1701L
#define RPC_S_INVALID_BINDING 1702L
#define RPC_S_PROTSEQ_NOT_SUPPORTED 1703L
#define RPC_S_INVALID_RPC_PROTSEQ 1704L
#define RPC_S_INVALID_STRING_UUID 1705L
#define RPC_S_INVALID_ENDPOINT_FORMAT 1706L
#define RPC_S_INVALID_NET_ADDR 1707L
#define RPC_S_NO_ENDPOINT_FOUND 1708L
#define RPC_S_ALREADY_LISTENING 1713L
#define RPC_S_NO_PROTSEQS_REGISTERED 1714L
#define RPC_S_NOT_LISTENING 1715L
#define RPC_S_UNKNOWN_MGR_TYPE 1716L
#define RPC_S_UNKNOWN_IF 1717L
#define RPC_S_NO_BINDINGS 1718L
#define RPC_S_CANT_CREATE_ENDPOINT 1720L
#define RPC_S_OUT_OF_RESOURCES 1721L
#define RPC_S_SERVER_UNAVAILABLE 1722L
#define RPC_S_SERVER_TOO_BUSY 1723L
#define RPC_S_INVALID_NETWORK_OPTIONS 1724L
#define RPC_S_NO_CALL_ACTIVE 1725L
#define RPC_S_CALL_FAILED 1726L
#define RPC_S_CALL_FAILED_DNE 1727L
#define RPC_S_PROTOCOL_ERROR 1728L
#define RPC_S_UNSUPPORTED_TRANS_SYN 1730L
#define RPC_S_UNSUPPORTED_TYPE 1732L
#define RPC_S_INVALID_BOUND 1734L
#define RPC_S_DUPLICATE_ENDPOINT 1740L
#define RPC_S_MAX_CALLS_TOO_SMALL 1742L
#define RPC_S_PROCNUM_OUT_OF_RANGE 1745L
#define RPC_S_BINDING_HAS_NO_AUTH 1746L
#define RPC_S_UNKNOWN_AUTHN_SERVICE 1747L
#define RPC_S_UNKNOWN_AUTHN_LEVEL 1748L
#define RPC_S_INVALID_AUTH_IDENTITY 1749L
#define RPC_S_UNKNOWN_AUTHZ_SERVICE 1750L
#define EPT_S_INVALID_ENTRY 1751L
#define EPT_S_CANT_PERFORM_OP 1752L
#define EPT_S_NOT_REGISTERED 1753L
#define RPC_S_CANNOT_SUPPORT 1764L
#define RPC_S_NO_CONTEXT_AVAILABLE 1765L
#define RPC_S_INTERNAL_ERROR 1766L
#define RPC_X_SS_IN_NULL_CONTEXT 1775L
#define RPC_X_SS_CONTEXT_DAMAGED 1777L
#define RPC_X_SS_HANDLES_MISMATCH 1778L
#define RPC_X_NULL_REF_POINTER 1780L
#define RPC_X_ENUM_VALUE_OUT_OF_RANGE 1781L
#define RPC_X_BAD_STUB_DATA 1783L
#define RPC_S_CALL_CANCELLED 1818L
#define RPC_S_UNSUPPORTED_AUTHN_LEVEL 1821L
#define SEC_E_WRONG_PRINCIPAL static_cast<RPC_STATUS>(0x80090322L)

// ---- constants -------------------------------------------------------------------------------
#define RPC_C_LISTEN_MAX_CALLS_DEFAULT 1234u
#define RPC_C_PROTSEQ_MAX_REQS_DEFAULT 10u

#define RPC_IF_AUTOLISTEN 0x0001u
#define RPC_IF_OLE 0x0002u
#define RPC_IF_ALLOW_UNKNOWN_AUTHORITY 0x0004u
#define RPC_IF_ALLOW_SECURE_ONLY 0x0008u
#define RPC_IF_ALLOW_CALLBACKS_WITH_NO_AUTH 0x0010u
#define RPC_IF_ALLOW_LOCAL_ONLY 0x0020u
#define RPC_IF_SEC_NO_CACHE 0x0040u

#define RPC_C_AUTHN_LEVEL_DEFAULT 0u
#define RPC_C_AUTHN_LEVEL_NONE 1u
#define RPC_C_AUTHN_LEVEL_CONNECT 2u
#define RPC_C_AUTHN_LEVEL_CALL 3u
#define RPC_C_AUTHN_LEVEL_PKT 4u
#define RPC_C_AUTHN_LEVEL_PKT_INTEGRITY 5u
#define RPC_C_AUTHN_LEVEL_PKT_PRIVACY 6u

#define RPC_C_AUTHN_NONE 0u
#define RPC_C_AUTHN_WINNT 10u
#define RPC_C_AUTHN_DEFAULT 0xFFFFFFFFu

#define RPC_C_AUTHZ_NONE 0u
#define RPC_C_AUTHZ_NAME 1u

#define RPC_C_SECURITY_QOS_VERSION 1u
#define RPC_C_SECURITY_QOS_VERSION_1 1u
#define RPC_C_QOS_CAPABILITIES_DEFAULT 0x0u
#define RPC_C_QOS_CAPABILITIES_MUTUAL_AUTH 0x1u
#define RPC_C_QOS_IDENTITY_STATIC 0u
#define RPC_C_QOS_IDENTITY_DYNAMIC 1u
#define RPC_C_IMP_LEVEL_DEFAULT 0u
#define RPC_C_IMP_LEVEL_ANONYMOUS 1u
#define RPC_C_IMP_LEVEL_IDENTIFY 2u
#define RPC_C_IMP_LEVEL_IMPERSONATE 3u
#define RPC_C_IMP_LEVEL_DELEGATE 4u

// ---- types -----------------------------------------------------------------------------------
typedef struct _RPC_VERSION {
  USHORT MajorVersion;
  USHORT MinorVersion;
} RPC_VERSION;

typedef struct _RPC_SYNTAX_IDENTIFIER {
  GUID SyntaxGUID;
  RPC_VERSION SyntaxVersion;
} RPC_SYNTAX_IDENTIFIER, *PRPC_SYNTAX_IDENTIFIER;

typedef struct _RPC_BINDING_VECTOR {
  ULONG Count;
  RPC_BINDING_HANDLE BindingH[1];
} RPC_BINDING_VECTOR;

typedef struct _UUID_VECTOR {
  ULONG Count;
  UUID* Uuid[1];
} UUID_VECTOR;

typedef struct _RPC_SECURITY_QOS {
  ULONG Version;
  ULONG Capabilities;
  ULONG IdentityTracking;
  ULONG ImpersonationType;
} RPC_SECURITY_QOS, *PRPC_SECURITY_QOS;

// The security callback of an interface: RPC_S_OK admits the call; anything else refuses it
// with RPC_S_ACCESS_DENIED. Context is the call's binding handle.
typedef RPC_STATUS RPC_ENTRY RPC_IF_CALLBACK_FN(RPC_IF_HANDLE InterfaceUuid, void* Context);

// ---- server ----------------------------------------------------------------------------------
// Makes an endpoint of the protocol sequence: the named one, or with a null Endpoint one the
// runtime names (one per process, used again by later calls). A name taken by this process,
// or by a live server of another, is RPC_S_DUPLICATE_ENDPOINT. SecurityDescriptor must be null.
RPC_STATUS RPC_ENTRY RpcServerUseProtseqEpW(RPC_WSTR Protseq, unsigned int MaxCalls, RPC_WSTR Endpoint,
                                            void* SecurityDescriptor);
// MgrTypeUuid must be null or nil and MgrEpv null (the interface's own routines). Registering an
// interface again replaces its flags, call limit and callback.
RPC_STATUS RPC_ENTRY RpcServerRegisterIfEx(RPC_IF_HANDLE IfSpec, UUID* MgrTypeUuid, void* MgrEpv,
                                           unsigned int Flags, unsigned int MaxCalls,
                                           RPC_IF_CALLBACK_FN* IfCallback);
// A null IfSpec removes every interface. With WaitForCallsToComplete the call returns once the
// interface's calls in progress have ended.
RPC_STATUS RPC_ENTRY RpcServerUnregisterIf(RPC_IF_HANDLE IfSpec, UUID* MgrTypeUuid,
                                           unsigned int WaitForCallsToComplete);
// One binding handle per endpoint of the process; free the vector with RpcBindingVectorFree.
RPC_STATUS RPC_ENTRY RpcServerInqBindings(RPC_BINDING_VECTOR** BindingVector);
RPC_STATUS RPC_ENTRY RpcBindingVectorFree(RPC_BINDING_VECTOR** BindingVector);
// Starts dispatching calls to the registered interfaces (those registered with
// RPC_IF_AUTOLISTEN are dispatched without it). DontWait 0 blocks until listening stops.
RPC_STATUS RPC_ENTRY RpcServerListen(unsigned int MinimumCallThreads, unsigned int MaxCalls, unsigned int DontWait);
// Blocks until listening has stopped and the calls in progress have ended.
RPC_STATUS RPC_ENTRY RpcMgmtWaitServerListen(void);
// Binding must be null (this process's server).
RPC_STATUS RPC_ENTRY RpcMgmtStopServerListening(RPC_BINDING_HANDLE Binding);

// Enters the interface under each binding of the vector into the endpoint map, replacing this
// server's earlier entries for that interface and endpoint. UuidVector must be null or empty;
// the annotation is cut to 63 characters.
RPC_STATUS RPC_ENTRY RpcEpRegisterW(RPC_IF_HANDLE IfSpec, RPC_BINDING_VECTOR* BindingVector, UUID_VECTOR* UuidVector,
                                    RPC_WSTR Annotation);

// ---- the current call's caller (server side) ---------------------------------------------------
// ClientBinding null means the calling thread's current call. A call made without
// authentication gives RPC_S_BINDING_HAS_NO_AUTH. *Privs is the caller's account name (valid
// during the call); *ServerPrincName is a copy of the principal the client named (free it with
// RpcStringFreeW), null when it named none.
RPC_STATUS RPC_ENTRY RpcBindingInqAuthClientW(RPC_BINDING_HANDLE ClientBinding, RPC_AUTHZ_HANDLE* Privs,
                                              RPC_WSTR* ServerPrincName, ULONG* AuthnLevel, ULONG* AuthnSvc,
                                              ULONG* AuthzSvc);
RPC_STATUS RPC_ENTRY I_RpcBindingInqLocalClientPID(RPC_BINDING_HANDLE Binding, ULONG* Pid);
// The calling thread acts as the caller (filesystem identity, registry, data protection) until
// RpcRevertToSelf or the end of the call. A client that allowed only anonymous or
// identification-level impersonation gives RPC_S_NO_CONTEXT_AVAILABLE.
RPC_STATUS RPC_ENTRY RpcImpersonateClient(RPC_BINDING_HANDLE BindingHandle);
RPC_STATUS RPC_ENTRY RpcRevertToSelf(void);

// ---- limits and admission of this layer (no platform counterpart) -----------------------------
namespace vemto_platform {
// How many connections the server takes and how long it waits for their binds. A connection
// that has not bound within bindTimeoutMs (on the process's clock) is closed; an account other
// than root holds at most connectionsPerAccount connections at once (0: no limit), and one
// beyond that is closed at once. Connections made before a change keep the old time-out.
struct RpcServerConnectionLimits {
  DWORD bindTimeoutMs = 5000;
  DWORD connectionsPerAccount = 16;
};
void RpcServerSetConnectionLimits(const RpcServerConnectionLimits& limits);
// *admitted: the caller of the call (Binding null: the thread's current call) was root, or a
// member of the local group `group` (its effective group or a supplementary one), when it
// connected. A group that does not exist admits root alone.
RPC_STATUS RpcClientIsRootOrGroupMember(RPC_BINDING_HANDLE Binding, const char* group, BOOL* admitted);
// Client side: the binding's connections (and the context handles opened over them) go only to a
// server process that runs as account `uid` when the client connects, as the kernel tells; any
// other server gets nothing: the call raises RPC_S_ACCESS_DENIED before a byte is sent. Asks
// no authentication of the bind. An endpoint name that another account took while the wanted
// server is down is thus refused.
RPC_STATUS RpcBindingRequireServerUid(RPC_BINDING_HANDLE Binding, DWORD uid);
}  // namespace vemto_platform

// ---- client ----------------------------------------------------------------------------------
// "ObjUuid@Protseq:NetworkAddr[Endpoint,Options]", with "@", ":", "[", "]", "," and "\" escaped
// by "\" inside the parts; free it with RpcStringFreeW.
RPC_STATUS RPC_ENTRY RpcStringBindingComposeW(RPC_WSTR ObjUuid, RPC_WSTR ProtSeq, RPC_WSTR NetworkAddr,
                                              RPC_WSTR Endpoint, RPC_WSTR Options, RPC_WSTR* StringBinding);
RPC_STATUS RPC_ENTRY RpcStringFreeW(RPC_WSTR* String);
// The network address must be empty or this machine's name; a binding without an endpoint is
// resolved through the endpoint map on its first call (or by RpcEpResolveBinding).
RPC_STATUS RPC_ENTRY RpcBindingFromStringBindingW(RPC_WSTR StringBinding, RPC_BINDING_HANDLE* Binding);
// Authentication service RPC_C_AUTHN_WINNT or RPC_C_AUTHN_DEFAULT (RPC_C_AUTHN_NONE only with
// level NONE); no explicit identity (AuthIdentity null: the process's own account). With
// RPC_C_QOS_CAPABILITIES_MUTUAL_AUTH and a principal, a call fails with SEC_E_WRONG_PRINCIPAL
// unless the server runs as that account.
RPC_STATUS RPC_ENTRY RpcBindingSetAuthInfoExW(RPC_BINDING_HANDLE Binding, RPC_WSTR ServerPrincName, ULONG AuthnLevel,
                                              ULONG AuthnSvc, RPC_AUTH_IDENTITY_HANDLE AuthIdentity,
                                              ULONG AuthzSvc, RPC_SECURITY_QOS* SecurityQos);
RPC_STATUS RPC_ENTRY RpcBindingFree(RPC_BINDING_HANDLE* Binding);
RPC_STATUS RPC_ENTRY RpcEpResolveBinding(RPC_BINDING_HANDLE Binding, RPC_IF_HANDLE IfSpec);
// Forgets a client context handle without telling the server (which runs it down when the
// connection closes) and sets it to null.
void RPC_ENTRY RpcSsDestroyClientContext(void** ContextHandle);

// ---- exceptions ------------------------------------------------------------------------------
namespace vemto_platform {
struct RpcException {
  RPC_STATUS code;
};
}  // namespace vemto_platform

[[noreturn]] void RPC_ENTRY RpcRaiseException(RPC_STATUS exception);
// 0 (let it pass) for the exception codes of program faults, 1 (handle it) for every other code.
int RPC_ENTRY RpcExceptionFilter(ULONG ExceptionCode);

//   RpcTryExcept { status = SomeProcedure(binding, ...); }
//   RpcExcept(RpcExceptionFilter(RpcExceptionCode())) { status = RpcExceptionCode(); }
//   RpcEndExcept
// A filter that yields 0 passes the exception on.
#define RpcTryExcept try {
#define RpcExcept(expr)                                       \
  }                                                           \
  catch (const ::vemto_platform::RpcException& rpcException_) { \
    if (!(expr)) throw;
#define RpcEndExcept }
#define RpcExceptionCode() (rpcException_.code)

// ---- memory of the stubs ---------------------------------------------------------------------
// Every block that a stub hands over (out-parameters on the client, records a manager routine
// returns on the server) comes from midl_user_allocate and goes back with midl_user_free.
void* __RPC_USER midl_user_allocate(size_t size);
void __RPC_USER midl_user_free(void* p);
