// Inside the RPC runtime, on the Linux side: binding objects, endpoints' sockets, connection
// I/O and the endpoint map. Only the runtime's own files include this.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/handle_table.h"
#include "platform/rpc/rpc_internal.h"
#include "platform/scoped_fd.h"

namespace vemto_platform {
namespace rpc {

// What a client asked for with RpcBindingSetAuthInfoExW; `set` false: no authentication.
struct AuthInfo {
  bool set = false;
  uint32_t level = RPC_C_AUTHN_LEVEL_NONE;
  uint32_t service = RPC_C_AUTHN_NONE;
  uint32_t impersonation = RPC_C_IMP_LEVEL_IMPERSONATE;
  uint32_t capabilities = 0;
  std::u16string principal;
};

// The kernel's word on the process at the other end of a connection, as it was when it connected.
struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups (server side only)
};

// The process at the other end of a server connection, taken once when it connected: its
// credentials, a pidfd naming that process from then on, and the program file it ran then. A
// check made for this identity holds only while the same process runs the same program: an
// exec (a signed program started over an unsigned one's connection) or another process behind
// the same id changes it.
class PeerIdentity {
 public:
  // False when the peer's credentials or process cannot be had (it has ended).
  bool Take(int fd);
  // True while the process that connected runs and runs the program file it ran then.
  bool Unchanged() const;
  const Peer& peer() const { return peer_; }

 private:
  struct Image {
    bool known = false;  // false: the program file could not be looked at (another account's)
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Image& o) const { return known == o.known && dev == o.dev && ino == o.ino; }
  };
  Image Current() const;
  bool Alive() const;

  Peer peer_;
  ScopedFd pidfd_;
  Image image_;
};

class BindingObject {
 public:
  enum class Kind { kClient, kServerConnection, kEndpoint };
  explicit BindingObject(Kind k) : kind(k) {}
  virtual ~BindingObject() = default;
  BindingObject(const BindingObject&) = delete;
  BindingObject& operator=(const BindingObject&) = delete;
  const Kind kind;
};

class ClientConnection;

class ClientBinding : public BindingObject {
 public:
  ClientBinding() : BindingObject(Kind::kClient) {}
  std::mutex mu;  // guards everything below
  std::u16string objectUuid, protseq, networkAddress, endpoint, options;
  AuthInfo auth;
  bool requireServerUid = false;  // RpcBindingRequireServerUid
  uid_t serverUid = 0;
  std::shared_ptr<ClientConnection> connection;  // null until the first call
};

// One endpoint of this process's server (RpcServerInqBindings).
class EndpointBinding : public BindingObject {
 public:
  explicit EndpointBinding(std::u16string name) : BindingObject(Kind::kEndpoint), endpoint(std::move(name)) {}
  const std::u16string endpoint;
};

// A client's connection as the server's procedures see it: the binding handle they receive.
class ServerConnectionBinding : public BindingObject {
 public:
  ServerConnectionBinding(const Peer& p, const AuthInfo& a, std::u16string account)
      : BindingObject(Kind::kServerConnection), peer(p), auth(a), accountName(std::move(account)) {}
  const Peer peer;
  const AuthInfo auth;
  const std::u16string accountName;
};

using BindingTable = HandleTable<BindingObject, RPC_BINDING_HANDLE>;
BindingTable& Bindings();

// A copy of the text for the caller, freed with RpcStringFreeW; null when out of memory.
RPC_WSTR AllocRpcString(const std::u16string& text);

// ---- endpoints ---------------------------------------------------------------------------------------
// run/vemto below the root, made when missing.
std::string EndpointDirectory();
// The socket file of an endpoint name (letters, digits, "_", "-" and "." not first; at most 64);
// false for a name that is not one.
bool EndpointSocketPath(const std::u16string& endpoint, std::string* path);
// A listening socket on the endpoint's file (replacing the file of a server that is gone):
// RPC_S_OK, RPC_S_DUPLICATE_ENDPOINT, RPC_S_ACCESS_DENIED or RPC_S_CANT_CREATE_ENDPOINT.
RPC_STATUS ListenOnEndpoint(const std::string& path, ScopedFd* listener);
// A connected socket: RPC_S_OK, RPC_S_SERVER_UNAVAILABLE or RPC_S_ACCESS_DENIED.
RPC_STATUS ConnectToEndpoint(const std::string& path, ScopedFd* fd);
bool PeerOf(int fd, Peer* peer);
// Start time of a process (clock ticks since boot, /proc/<pid>/stat); 0 when it does not run.
uint64_t ProcessStartTime(pid_t pid);

// ---- the endpoint map --------------------------------------------------------------------------------
struct EpEntry {
  GUID iface;
  uint16_t major = 0;
  uint16_t minor = 0;
  std::u16string endpoint;
  pid_t pid = 0;
  uint64_t startTime = 0;
  std::u16string annotation;
};
// Adds the entries, replacing entries of the same interface, version and endpoint, and drops
// the entries of servers that are gone. EPT_S_CANT_PERFORM_OP when the map cannot be written.
RPC_STATUS EpMapRegister(const std::vector<EpEntry>& entries);
// The endpoint of the newest live server of the interface with the same major and at least
// the minor version; EPT_S_NOT_REGISTERED when there is none.
RPC_STATUS EpMapResolve(const GUID& iface, uint16_t major, uint16_t minor, std::u16string* endpoint);
// Every entry, live or not, as the map holds them (for tests and diagnostics).
std::vector<EpEntry> EpMapEntries();

}  // namespace rpc
}  // namespace vemto_platform
