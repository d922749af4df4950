// The client side of the runtime: connections of binding handles, calls, context handles.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/accounts.h"
#include "platform/blocking.h"
#include "platform/rpc/rpc_runtime.h"
#include "platform/syscalls.h"

namespace vemto_platform {
namespace rpc {

// One connection to a server: the association that context handles belong to.
class ClientConnection {
 public:
  std::mutex callMu;  // one call at a time; guards everything below
  ScopedFd fd;
  std::atomic<bool> broken{false};  // read without the lock when a binding picks its connection
  // Call ids start at 1 and increase with each request sent on this connection.
  uint32_t nextCallId = 1;
  // Reused for every request on this connection; it is only touched under callMu.
  std::vector<uint8_t> out;
  // Starts at 4096 bytes and grows to the largest frame read so far; inEnd counts the valid bytes
  // at the front.
  std::vector<uint8_t> in = std::vector<uint8_t>(4096);
  size_t inEnd = 0;
};

namespace {

// A context handle as the program sees it: the 20 bytes the server sent, plus the connection that
// made them, which is the only one they mean anything on.
struct ClientContext {
  uint8_t wire[20];
  std::shared_ptr<ClientConnection> connection;
};

using ContextTable = HandleTable<ClientContext, void*>;
// The table is allocated once and never deleted, so it stays usable during static destruction at
// exit.
ContextTable& Contexts() {
  static auto* table = new ContextTable;
  return *table;
}

// The first 4 bytes are ignored; a handle is nil when the remaining 16 bytes are all zero.
bool IsNilWire(const uint8_t wire[20]) {
  for (int i = 4; i < 20; ++i)
    if (wire[i]) return false;
  return true;
}

// Used by the marshaller for one call: it turns context handles into wire bytes and wire bytes
// into handles, all tied to the connection the call goes over.
class CallContexts : public ClientContexts {
 public:
  explicit CallContexts(std::shared_ptr<ClientConnection> c) : conn_(std::move(c)) {}
  // A null handle is sent as 20 zero bytes, but only when the parameter allows null; otherwise an
  // exception is raised.
  void Wire(void* handle, bool nullAllowed, uint8_t wire[20]) override {
    if (!handle) {
      if (!nullAllowed) RpcRaiseException(RPC_X_SS_IN_NULL_CONTEXT);
      memset(wire, 0, 20);
      return;
    }
    std::shared_ptr<ClientContext> ctx = Contexts().Find(handle);
    // A handle of another connection (or of an earlier one of this binding) means nothing to
    // this server connection.
    if (!ctx || ctx->connection != conn_) RpcRaiseException(RPC_X_SS_CONTEXT_MISMATCH);
    memcpy(wire, ctx->wire, 20);
  }
  // If an [in] handle comes back with the same 16 identifying bytes, it is kept; otherwise the old
  // entry is removed, and a new handle is made unless the returned wire is nil, in which case the
  // cell is left null.
  void Update(const uint8_t wire[20], void** cell, bool wasIn) override {
    void* old = wasIn ? *cell : nullptr;
    std::shared_ptr<ClientContext> oldCtx = old ? Contexts().Find(old) : nullptr;
    if (oldCtx && !IsNilWire(wire) && memcmp(oldCtx->wire + 4, wire + 4, 16) == 0) return;  // the same handle
    if (oldCtx) Contexts().Remove(old);
    *cell = nullptr;
    if (IsNilWire(wire)) return;
    auto ctx = std::make_shared<ClientContext>();
    memcpy(ctx->wire, wire, 20);
    ctx->connection = conn_;
    *cell = Contexts().Add(std::move(ctx));
  }

 private:
  std::shared_ptr<ClientConnection> conn_;
};

// ---- connection I/O -------------------------------------------------------------------------------

// RPC_S_OK, RPC_S_CALL_CANCELLED (the thread was stopped) or `failure`.
RPC_STATUS SendAll(ClientConnection& c, const uint8_t* p, size_t n, RPC_STATUS failure) {
  // Sends without blocking and waits in poll when the socket is full; MSG_NOSIGNAL keeps a closed
  // peer from raising SIGPIPE, and a zero-byte send is treated as a failure.
  BlockingCall call(Deadline::Never());
  while (n > 0) {
    const ssize_t k = sys::send(c.fd.get(), p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k > 0) {
      p += k;
      n -= static_cast<size_t>(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A stop request is noticed only when the send would block, so a send that goes through at
      // once always completes.
      if (call.Stopped()) return RPC_S_CALL_CANCELLED;
      struct pollfd pf = {c.fd.get(), POLLOUT, 0};
      if (call.Poll(&pf, 1) < 0) return failure;
      continue;
    }
    return failure;
  }
  return RPC_S_OK;
}

// Reads one whole frame into c.in; the server sends nothing but the answer to a request.
RPC_STATUS ReadFrame(ClientConnection& c, FrameHeader* h, const uint8_t** body) {
  // First reads until the header is complete, then grows c.in to the full frame length and keeps
  // reading until the whole frame is there.
  BlockingCall call(Deadline::Never());
  size_t need = kHeaderSize;
  bool haveHeader = false;
  for (;;) {
    if (!haveHeader && c.inEnd >= kHeaderSize) {
      const RPC_STATUS s = ParseHeader(c.in.data(), h);
      if (s != RPC_S_OK) return s;
      haveHeader = true;
      need = kHeaderSize + h->length;
      if (c.in.size() < need) c.in.resize(need);
    }
    if (haveHeader && c.inEnd >= need) break;
    if (call.Stopped()) return RPC_S_CALL_CANCELLED;
    struct pollfd pf = {c.fd.get(), POLLIN, 0};
    if (call.Poll(&pf, 1) < 0) return RPC_S_CALL_FAILED;
    // A recv may ask for more than one frame's bytes when c.in is larger than needed; the check
    // after the loop catches any extra bytes.
    const ssize_t n = sys::recv(c.fd.get(), c.in.data() + c.inEnd, c.in.size() - c.inEnd, MSG_DONTWAIT);
    if (n > 0) {
      c.inEnd += static_cast<size_t>(n);
    } else if (n == 0) {
      return RPC_S_CALL_FAILED;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return RPC_S_CALL_FAILED;
    }
  }
  // Bytes beyond one frame mean the server sent something it was not asked for.
  if (c.inEnd != need) return RPC_S_PROTOCOL_ERROR;
  // The next frame starts again at the front of c.in, so body stays valid only until the next
  // read.
  c.inEnd = 0;
  *body = c.in.data() + kHeaderSize;
  return RPC_S_OK;
}

// The bind body is five u32 fields (level, service, impersonation, capabilities, principal length)
// followed by the principal as u16 units; a 3-unit principal adds 6 bytes.
RPC_STATUS Bind(ClientConnection& c, const AuthInfo& auth) {
  const size_t units = auth.principal.size();
  if (units > kMaxPrincipalUnits) return RPC_S_INVALID_ARG;
  std::vector<uint8_t> frame(kHeaderSize + kBindFixedSize + units * 2);
  PutHeader(frame.data(), Frame::kBind, 0, static_cast<uint32_t>(frame.size() - kHeaderSize));
  uint8_t* b = frame.data() + kHeaderSize;
  PutU32(b, auth.set ? auth.level : RPC_C_AUTHN_LEVEL_NONE);
  PutU32(b + 4, auth.set ? auth.service : RPC_C_AUTHN_NONE);
  PutU32(b + 8, auth.impersonation);
  PutU32(b + 12, auth.capabilities);
  PutU32(b + 16, static_cast<uint32_t>(units));
  for (size_t i = 0; i < units; ++i) PutU16(b + kBindFixedSize + 2 * i, auth.principal[i]);
  RPC_STATUS s = SendAll(c, frame.data(), frame.size(), RPC_S_SERVER_UNAVAILABLE);
  if (s != RPC_S_OK) return s;
  FrameHeader h;
  const uint8_t* body;
  s = ReadFrame(c, &h, &body);
  if (s == RPC_S_CALL_FAILED) return RPC_S_SERVER_UNAVAILABLE;  // closed before it accepted us
  if (s != RPC_S_OK) return s;
  // A refusal carries the server's status in exactly 4 bytes, and that status is returned as the
  // result of the bind.
  if (h.type == Frame::kBindNak) return h.length == 4 ? static_cast<RPC_STATUS>(GetU32(body)) : RPC_S_PROTOCOL_ERROR;
  // An acceptance must also be 4 bytes long; its content is not read.
  if (h.type != Frame::kBindAck || h.length != 4) return RPC_S_PROTOCOL_ERROR;
  return RPC_S_OK;
}

// Makes the binding's connection, resolving its endpoint for `iface` first when it has none.
RPC_STATUS Connect(ClientBinding& b, const Interface& iface, std::shared_ptr<ClientConnection>* out) {
  if (b.endpoint.empty()) {
    const RPC_SYNTAX_IDENTIFIER& id = iface.id;
    const RPC_STATUS s = EpMapResolve(id.SyntaxGUID, id.SyntaxVersion.MajorVersion, id.SyntaxVersion.MinorVersion,
                                      &b.endpoint);
    if (s != RPC_S_OK) return s;
  }
  std::string path;
  if (!EndpointSocketPath(b.endpoint, &path)) return RPC_S_INVALID_ENDPOINT_FORMAT;
  auto c = std::make_shared<ClientConnection>();
  RPC_STATUS s = ConnectToEndpoint(path, &c->fd);
  if (s != RPC_S_OK) return s;
  // The uid check comes before the bind frame, so nothing is sent to a server running under the
  // wrong account.
  if (b.requireServerUid) {
    Peer server;
    if (!PeerOf(c->fd.get(), &server) || server.uid != b.serverUid) return RPC_S_ACCESS_DENIED;
  }
  // Checked only when authentication is set, mutual authentication was asked for and a principal
  // was given; otherwise the server's account is not checked.
  if (b.auth.set && (b.auth.capabilities & RPC_C_QOS_CAPABILITIES_MUTUAL_AUTH) && !b.auth.principal.empty()) {
    // Mutual authentication: the server must run as the principal the client named.
    uid_t expected;
    Peer server;
    if (!UidFromAccountName(b.auth.principal, &expected) || !PeerOf(c->fd.get(), &server) || server.uid != expected)
      return SEC_E_WRONG_PRINCIPAL;
  }
  s = Bind(*c, b.auth);
  if (s != RPC_S_OK) return s;
  *out = std::move(c);
  return RPC_S_OK;
}

// Throwing counterpart of ClientFor: raises instead of returning a status.
std::shared_ptr<ClientBinding> ClientBindingOf(handle_t h) {
  std::shared_ptr<BindingObject> b = Bindings().Find(h);
  if (!b) RpcRaiseException(RPC_S_INVALID_BINDING);
  if (b->kind != BindingObject::Kind::kClient) RpcRaiseException(RPC_S_WRONG_KIND_OF_BINDING);
  return std::static_pointer_cast<ClientBinding>(b);
}

// Reuses the binding's connection until it is marked broken; if Connect fails, the exception is
// raised with no connection stored, so the next call tries again.
std::shared_ptr<ClientConnection> ConnectionOfBinding(handle_t h, const Interface& iface) {
  std::shared_ptr<ClientBinding> b = ClientBindingOf(h);
  std::lock_guard<std::mutex> guard(b->mu);
  if (b->connection && !b->connection->broken) return b->connection;
  // A broken connection is replaced: the server has run its context handles down.
  b->connection.reset();
  std::shared_ptr<ClientConnection> c;
  const RPC_STATUS s = Connect(*b, iface, &c);
  if (s != RPC_S_OK) RpcRaiseException(s);
  b->connection = c;
  return c;
}

// The connection a call goes over: its binding parameter's, else its first [in] context
// handle's, else the interface's implicit binding's.
std::shared_ptr<ClientConnection> ConnectionForCall(const Interface& iface, const Procedure& proc,
                                                    const uintptr_t* args) {
  // An explicit binding handle, when present, is always the first parameter.
  if (proc.paramCount > 0 && proc.params[0].type->kind == Kind::kBinding)
    return ConnectionOfBinding(reinterpret_cast<handle_t>(args[0]), iface);
  for (uint16_t i = 0; i < proc.paramCount; ++i) {
    const Param& p = proc.params[i];
    if (p.type->kind != Kind::kContextHandle || !(p.flags & kIn)) continue;
    void* handle = reinterpret_cast<void*>(args[i]);
    // For a by-reference parameter the argument points at the handle, so it is dereferenced first.
    if (p.flags & kByRef) {
      if (!handle) RpcRaiseException(RPC_X_NULL_REF_POINTER);
      handle = *static_cast<void**>(handle);
    }
    if (!handle) RpcRaiseException(RPC_X_SS_IN_NULL_CONTEXT);
    std::shared_ptr<ClientContext> ctx = Contexts().Find(handle);
    if (!ctx) RpcRaiseException(RPC_X_SS_CONTEXT_MISMATCH);
    // The connection may already be broken; ClientCallSlots then fails with
    // RPC_S_SERVER_UNAVAILABLE rather than reconnecting, because the handle belongs to that
    // connection alone.
    return ctx->connection;
  }
  // Both the pointer to the implicit binding and the handle it holds must be non-null.
  if (iface.implicitBinding && *iface.implicitBinding) return ConnectionOfBinding(*iface.implicitBinding, iface);
  RpcRaiseException(RPC_S_INVALID_BINDING);
}

}  // namespace

// Checks the procedure and its argument count, picks the connection, then sends the request and
// reads the reply while holding the connection's lock, so requests and replies never interleave.
LONG ClientCallSlots(RPC_IF_HANDLE ifSpec, unsigned procNum, const uintptr_t* args, size_t count) {
  const auto* iface = static_cast<const Interface*>(ifSpec);
  if (!iface) RpcRaiseException(RPC_S_INVALID_ARG);
  if (procNum >= iface->procedureCount) RpcRaiseException(RPC_S_PROCNUM_OUT_OF_RANGE);
  const Procedure& proc = iface->procedures[procNum];
  if (count != proc.paramCount) RpcRaiseException(RPC_S_INTERNAL_ERROR);
  const RPC_STATUS valid = ValidateProcedure(proc);
  if (valid != RPC_S_OK) RpcRaiseException(valid);

  std::shared_ptr<ClientConnection> conn = ConnectionForCall(*iface, proc, args);
  std::unique_lock<std::mutex> lock(conn->callMu);
  // Checked again under the lock, because another call may have broken the connection while this
  // one was waiting.
  if (conn->broken) RpcRaiseException(RPC_S_SERVER_UNAVAILABLE);
  CallContexts contexts(conn);
  std::vector<uint8_t>& out = conn->out;
  // Space for the frame header and the request header is reserved here, and the marshaller appends
  // the arguments after it.
  out.assign(kHeaderSize + kRequestHeaderSize, 0);
  RequestHeader rh;
  rh.iface = iface->id.SyntaxGUID;
  rh.major = iface->id.SyntaxVersion.MajorVersion;
  rh.minor = iface->id.SyntaxVersion.MinorVersion;
  rh.procNum = static_cast<uint16_t>(procNum);
  PutRequestHeader(out.data() + kHeaderSize, rh);
  ClientMarshal(proc, args, &contexts, &out, kHeaderSize + kRequestHeaderSize);
  // The size limit is checked before a call id is used up or anything is sent.
  if (out.size() - kHeaderSize > kMaxMessageSize) RpcRaiseException(RPC_S_OUT_OF_RESOURCES);
  const uint32_t callId = conn->nextCallId++;
  PutHeader(out.data(), Frame::kRequest, callId, static_cast<uint32_t>(out.size() - kHeaderSize));

  // A send failure is reported as RPC_S_CALL_FAILED_DNE.
  RPC_STATUS s = SendAll(*conn, out.data(), out.size(), RPC_S_CALL_FAILED_DNE);
  FrameHeader h;
  const uint8_t* body = nullptr;
  if (s == RPC_S_OK) s = ReadFrame(*conn, &h, &body);
  // A reply with call id 0 passes this check, but only a fault may carry it; a response must carry
  // this call's id.
  if (s == RPC_S_OK && h.callId != callId && h.callId != 0) s = RPC_S_PROTOCOL_ERROR;
  if (s != RPC_S_OK) {
    // The stream's state is unknown now (a cancelled call may still be answered).
    conn->broken = true;
    RpcRaiseException(s);
  }
  // A well-formed fault leaves the stream in step, so the connection stays usable and only this
  // call fails.
  if (h.type == Frame::kFault) {
    if (h.length != 4) {
      conn->broken = true;
      RpcRaiseException(RPC_S_PROTOCOL_ERROR);
    }
    RpcRaiseException(static_cast<RPC_STATUS>(GetU32(body)));
  }
  if (h.type != Frame::kResponse || h.callId != callId) {
    conn->broken = true;
    RpcRaiseException(RPC_S_PROTOCOL_ERROR);
  }
  try {
    // The unmarshaller writes the [out] values and returns the procedure's result.
    return ClientUnmarshal(proc, args, body, h.length, &contexts);
  } catch (const RpcException&) {
    conn->broken = true;  // a server whose answers do not decode is not talked to again
    throw;
  }
}

}  // namespace rpc
}  // namespace vemto_platform

namespace ndr = vemto_platform::ndr;

namespace vemto_platform {
namespace ndr {
// Forwards to the runtime's implementation under the ndr namespace.
LONG ClientCallSlots(RPC_IF_HANDLE ifSpec, unsigned procNum, const uintptr_t* args, size_t count) {
  return rpc::ClientCallSlots(ifSpec, procNum, args, count);
}
}  // namespace ndr
}  // namespace vemto_platform

// Fills in the endpoint only when the binding has none; an existing connection is left as it is.
RPC_STATUS RPC_ENTRY RpcEpResolveBinding(RPC_BINDING_HANDLE Binding, RPC_IF_HANDLE IfSpec) {
  using namespace vemto_platform::rpc;
  const auto* iface = static_cast<const ndr::Interface*>(IfSpec);
  if (!iface) return RPC_S_INVALID_ARG;
  std::shared_ptr<BindingObject> o = Bindings().Find(Binding);
  if (!o) return RPC_S_INVALID_BINDING;
  if (o->kind != BindingObject::Kind::kClient) return RPC_S_WRONG_KIND_OF_BINDING;
  auto& b = static_cast<ClientBinding&>(*o);
  std::lock_guard<std::mutex> guard(b.mu);
  if (!b.endpoint.empty()) return RPC_S_OK;
  const RPC_SYNTAX_IDENTIFIER& id = iface->id;
  return EpMapResolve(id.SyntaxGUID, id.SyntaxVersion.MajorVersion, id.SyntaxVersion.MinorVersion, &b.endpoint);
}

// A null handle does nothing; an unknown handle raises RPC_X_SS_CONTEXT_MISMATCH. Only the local
// entry is removed, and the server is not told.
void RPC_ENTRY RpcSsDestroyClientContext(void** ContextHandle) {
  if (!ContextHandle) RpcRaiseException(RPC_S_INVALID_ARG);
  if (!*ContextHandle) return;
  if (!vemto_platform::rpc::Contexts().Remove(*ContextHandle)) RpcRaiseException(RPC_X_SS_CONTEXT_MISMATCH);
  *ContextHandle = nullptr;
}
