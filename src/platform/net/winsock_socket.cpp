// Sockets: creation, addresses, connections, options and the blocking data calls. The checks of
// the platform's arguments are made here; platform/net/socket_object.h does the work.
#include <cstddef>
#include <memory>

#include "platform/errors.h"
#include "platform/net/socket_object.h"
#include "platform/net/winsock_startup.h"
#include "platform/winsock.h"

using vemto_platform::IoBuffer;
using vemto_platform::SocketObject;
using vemto_platform::SocketTable;

// This lets WSABUF arrays be reinterpreted as IoBuffer arrays with no copy.
static_assert(sizeof(WSABUF) == sizeof(IoBuffer) && offsetof(WSABUF, len) == offsetof(IoBuffer, len) &&
                  offsetof(WSABUF, buf) == offsetof(IoBuffer, buf),
              "WSABUF crosses to the socket objects as it is");

namespace vemto_platform {

// The table is allocated once and never freed, so calls made from static destructors at exit still
// find it.
HandleTable<SocketObject, UINT_PTR, std::shared_mutex>& SocketTable() {
  static auto* table = new HandleTable<SocketObject, UINT_PTR, std::shared_mutex>;
  return *table;
}

namespace {

// Each thread keeps a direct-mapped cache of 8 entries. The weak pointers keep a closed socket
// from being held alive by a cache.
struct ThreadSockets {
  static constexpr size_t kSlots = 8;
  struct Slot {
    UINT_PTR value = 0;
    std::weak_ptr<SocketObject> socket;
  };
  Slot slots[kSlots];
  ~ThreadSockets();
};

thread_local ThreadSockets t_sockets;
// Once this thread's cache is destroyed, lookups skip it and go to the table.
thread_local bool t_socketsGone = false;  // destructors at exit may still call in

ThreadSockets::~ThreadSockets() { t_socketsGone = true; }

}  // namespace

// The slot is (s >> 2) % 8. For example, s = 0x104 gives 65 % 8 = 1. A hit whose socket is gone or
// closed clears the slot and answers null without asking the table, which relies on values never
// being reused. s = 0 never hits, because an empty slot holds 0.
std::shared_ptr<SocketObject> FindSocket(UINT_PTR s) {
  if (t_socketsGone) return SocketTable().Find(s);
  // Socket values are never reused: a kept entry names its socket until that is closed.
  ThreadSockets::Slot& slot = t_sockets.slots[(s >> 2) % ThreadSockets::kSlots];
  if (slot.value == s && s != 0) {
    std::shared_ptr<SocketObject> socket = slot.socket.lock();
    if (socket && !socket->closed()) return socket;
    slot = ThreadSockets::Slot();
    return nullptr;
  }
  // On a miss the table is asked, and only a found socket replaces the slot's entry.
  std::shared_ptr<SocketObject> socket = SocketTable().Find(s);
  if (socket) {
    slot.value = s;
    slot.socket = socket;
  }
  return socket;
}

}  // namespace vemto_platform

namespace {

int Fail(int code) {
  SetLastError(static_cast<DWORD>(code));
  return SOCKET_ERROR;
}

// This is the SOCKET-returning twin of Fail, for calls whose error value is INVALID_SOCKET.
SOCKET FailSocket(int code) {
  SetLastError(static_cast<DWORD>(code));
  return INVALID_SOCKET;
}

std::shared_ptr<SocketObject> Find(SOCKET s) {
  if (!vemto_platform::WinsockStarted()) return nullptr;
  std::shared_ptr<SocketObject> socket = vemto_platform::FindSocket(s);
  if (!socket) SetLastError(WSAENOTSOCK);
  return socket;
}

// 0, or SOCKET_ERROR with the error as the last error.
int Answer(int rc) { return rc ? Fail(rc) : 0; }

const BYTE* Bytes(const sockaddr* address) { return reinterpret_cast<const BYTE*>(address); }

}  // namespace

// Protocol info, groups and any flag beyond overlapped and no-inherit are refused. A created
// object becomes reachable only once the table has given it its value.
SOCKET WSASocketW(int af, int type, int protocol, LPWSAPROTOCOL_INFOW lpProtocolInfo, GROUP g, DWORD dwFlags) {
  if (!vemto_platform::WinsockStarted()) return INVALID_SOCKET;
  if (lpProtocolInfo || g != 0 || (dwFlags & ~static_cast<DWORD>(WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)))
    return FailSocket(WSAEINVAL);
  std::shared_ptr<SocketObject> socket;
  if (int rc = SocketObject::Create(af, type, protocol, &socket)) return FailSocket(rc);
  return SocketTable().Add(std::move(socket));
}

// Plain sockets are always created overlapped-capable, so WSASend and WSARecv may queue on them.
SOCKET socket(int af, int type, int protocol) {
  return WSASocketW(af, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
}

int bind(SOCKET s, const sockaddr* name, int namelen) {
  auto socket = Find(s);
  if (!socket) return SOCKET_ERROR;
  return Answer(socket->Bind(Bytes(name), namelen));
}

int listen(SOCKET s, int backlog) {
  auto socket = Find(s);
  if (!socket) return SOCKET_ERROR;
  return Answer(socket->Listen(backlog));
}

// The accepted object enters the table only when Accept succeeds.
SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen) {
  auto socket = Find(s);
  if (!socket) return INVALID_SOCKET;
  std::shared_ptr<SocketObject> accepted;
  if (int rc = socket->Accept(&accepted, reinterpret_cast<BYTE*>(addr), addrlen)) return FailSocket(rc);
  return SocketTable().Add(std::move(accepted));
}

int connect(SOCKET s, const sockaddr* name, int namelen) {
  auto socket = Find(s);
  if (!socket) return SOCKET_ERROR;
  return Answer(socket->Connect(Bytes(name), namelen));
}

// Caller data, callee data and QOS are refused, but only after the handle is confirmed, so a bad
// socket still reports WSAENOTSOCK.
int WSAConnect(SOCKET s, const sockaddr* name, int namelen, LPWSABUF lpCallerData, LPWSABUF lpCalleeData,
               LPQOS lpSQOS, LPQOS lpGQOS) {
  if (lpCallerData || lpCalleeData || lpSQOS || lpGQOS) {
    if (!Find(s)) return SOCKET_ERROR;
    return Fail(WSAEOPNOTSUPP);
  }
  return connect(s, name, namelen);
}

// Only FIONBIO and FIONREAD are served, and both need argp. Any other command gets WSAEINVAL.
int ioctlsocket(SOCKET s, LONG cmd, ULONG* argp) {
  auto socket = Find(s);
  if (!socket) return SOCKET_ERROR;
  if (!argp) return Fail(WSAEFAULT);
  if (cmd == FIONBIO) return Answer(socket->SetNonBlocking(*argp != 0));
  if (cmd == FIONREAD) return Answer(socket->BytesReadable(argp));
  return Fail(WSAEINVAL);
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
  auto socket = Find(s);
  if (!socket) return SOCKET_ERROR;
  return Answer(socket->GetOption(level, optname, optval, optlen));
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
  auto socket = Find(s);
  if (!socket) return SOCKET_ERROR;
  return Answer(socket->SetOption(level, optname, optval, optlen));
}

int getsockname(SOCKET s, sockaddr* name, int* namelen) {
  auto socket = Find(s);
  if (!socket) return SOCKET_ERROR;
  return Answer(socket->LocalAddress(reinterpret_cast<BYTE*>(name), namelen));
}

// A null buffer is accepted only with length 0, which gives a zero-length send. The count comes
// back as the int result.
int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
  auto socket = Find(s);
  if (!socket) return SOCKET_ERROR;
  if (len < 0 || (!buf && len > 0)) return Fail(WSAEFAULT);
  IoBuffer buffer = {static_cast<ULONG>(len), const_cast<char*>(buf)};
  DWORD sent = 0;
  if (int rc = socket->Send(&buffer, 1, flags, to ? Bytes(to) : nullptr, tolen, &sent)) return Fail(rc);
  return static_cast<int>(sent);
}

int send(SOCKET s, const char* buf, int len, int flags) { return sendto(s, buf, len, flags, nullptr, 0); }

// The same buffer rules apply as for sendto. The peer address and its length go to Receive only
// when the caller supplies them.
int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
  auto socket = Find(s);
  if (!socket) return SOCKET_ERROR;
  if (len < 0 || (!buf && len > 0)) return Fail(WSAEFAULT);
  IoBuffer buffer = {static_cast<ULONG>(len), buf};
  DWORD received = 0;
  if (int rc = socket->Receive(&buffer, 1, flags, reinterpret_cast<BYTE*>(from), fromlen, &received))
    return Fail(rc);
  return static_cast<int>(received);
}

int recv(SOCKET s, char* buf, int len, int flags) { return recvfrom(s, buf, len, flags, nullptr, nullptr); }

int shutdown(SOCKET s, int how) {
  auto socket = Find(s);
  if (!socket) return SOCKET_ERROR;
  return Answer(socket->Shutdown(how));
}

// The socket leaves the table before Close, so no new table lookup finds it. Cached entries
// elsewhere drop it once closed() is true. The tests show Close aborting pending operations before
// it returns.
int closesocket(SOCKET s) {
  if (!vemto_platform::WinsockStarted()) return SOCKET_ERROR;
  std::shared_ptr<SocketObject> socket = SocketTable().Remove(s);
  if (!socket) return Fail(WSAENOTSOCK);
  socket->Close();
  return 0;
}
