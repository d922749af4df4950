// Admission on the accepting side: WSAAccept with its condition, and the account that owns a
// loopback connection's other end (platform/net/sock_diag_linux.h).
#include <cstring>
#include <memory>

#include "platform/errors.h"
#include "platform/net/sock_diag_linux.h"
#include "platform/net/socket_object.h"
#include "platform/net/winsock_startup.h"
#include "platform/winsock.h"

using vemto_platform::SocketObject;
using vemto_platform::SocketTable;

namespace {

std::shared_ptr<SocketObject> Find(SOCKET s) {
  if (!vemto_platform::WinsockStarted()) return nullptr;
  std::shared_ptr<SocketObject> socket = SocketTable().Find(s);
  if (!socket) SetLastError(WSAENOTSOCK);
  return socket;
}

SOCKET FailSocket(int code) {
  SetLastError(static_cast<DWORD>(code));
  return INVALID_SOCKET;
}

// Ends a connection the condition turned down: a reset, so the client reads no byte and sees
// its connection refused rather than closed in order.
void Refuse(const std::shared_ptr<SocketObject>& connection) {
  const linger reset = {1, 0};
  connection->SetOption(SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
  connection->Close();  // the descriptor closes when the last holder lets go, at the end of the call
}

}  // namespace

SOCKET WSAAccept(SOCKET s, sockaddr* addr, LPINT addrlen, LPCONDITIONPROC lpfnCondition, DWORD_PTR dwCallbackData) {
  auto listener = Find(s);
  if (!listener) return INVALID_SOCKET;
  if (!lpfnCondition) return accept(s, addr, addrlen);
  if (addr) {
    // As accept: the room is checked before a connection is taken.
    sockaddr_storage own;
    int ownLength = sizeof own;
    if (int rc = listener->LocalAddress(reinterpret_cast<BYTE*>(&own), &ownLength)) return FailSocket(rc);
    const int needed = own.ss_family == AF_INET6 ? static_cast<int>(sizeof(sockaddr_in6)) : static_cast<int>(sizeof(sockaddr_in));
    if (!addrlen || *addrlen < needed) return FailSocket(WSAEFAULT);
  }
  std::shared_ptr<SocketObject> connection;
  sockaddr_storage caller;
  int callerLength = sizeof caller;
  if (int rc = listener->Accept(&connection, reinterpret_cast<BYTE*>(&caller), &callerLength)) return FailSocket(rc);
  sockaddr_storage callee;
  int calleeLength = sizeof callee;
  if (int rc = connection->LocalAddress(reinterpret_cast<BYTE*>(&callee), &calleeLength)) {
    Refuse(connection);
    return FailSocket(rc);
  }
  WSABUF callerId = {static_cast<ULONG>(callerLength), reinterpret_cast<CHAR*>(&caller)};
  WSABUF calleeId = {static_cast<ULONG>(calleeLength), reinterpret_cast<CHAR*>(&callee)};
  GROUP group = 0;
  const int answer = lpfnCondition(&callerId, nullptr, nullptr, nullptr, &calleeId, nullptr, &group, dwCallbackData);
  if (answer != CF_ACCEPT) {
    Refuse(connection);
    // A deferred connection cannot go back to the kernel's queue: it is refused all the same.
    return FailSocket(answer == CF_REJECT ? WSAECONNREFUSED : answer == CF_DEFER ? WSAEOPNOTSUPP : WSAEINVAL);
  }
  if (addr) {
    memcpy(addr, &caller, static_cast<size_t>(callerLength));
    *addrlen = callerLength;
  }
  return SocketTable().Add(std::move(connection));
}

namespace vemto_platform {

bool LoopbackPeerUid(SOCKET s, uid_t* uid) {
  auto socket = Find(s);
  if (!socket) return false;
  if (!uid) {
    SetLastError(WSAEFAULT);
    return false;
  }
  uint32_t owner = 0;
  if (DWORD rc = LoopbackPeerUidOfFd(socket->fd(), &owner)) {
    SetLastError(rc);
    return false;
  }
  *uid = static_cast<uid_t>(owner);
  return true;
}

bool LastAcceptedPeer(sockaddr_storage* peer, int* length) {
  if (!peer || !length) return false;
  const int n = LastAcceptedPeerBytes(reinterpret_cast<BYTE*>(peer), static_cast<int>(sizeof *peer));
  if (n == 0) return false;
  *length = n;
  return true;
}

}  // namespace vemto_platform
