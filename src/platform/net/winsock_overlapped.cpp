// Overlapped socket calls and the cancelling of overlapped I/O. The reactor
// (platform/net/reactor.h) completes what the socket objects queue.
#include <memory>

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/net/socket_object.h"
#include "platform/net/winsock_startup.h"
#include "platform/winsock.h"

using vemto_platform::IoBuffer;
using vemto_platform::SocketObject;
using vemto_platform::SocketTable;

namespace {

// Every failure path goes through here so the last error is set before SOCKET_ERROR is answered.
int Fail(int code) {
  SetLastError(static_cast<DWORD>(code));
  return SOCKET_ERROR;
}

// When the layer is not started this answers null and sets no error itself; otherwise an unknown
// value gets WSAENOTSOCK. The lookup goes through the per-thread cache in FindSocket.
std::shared_ptr<SocketObject> Find(SOCKET s) {
  if (!vemto_platform::WinsockStarted()) return nullptr;
  std::shared_ptr<SocketObject> socket = vemto_platform::FindSocket(s);
  if (!socket) SetLastError(WSAENOTSOCK);
  return socket;
}

// The cast is sound because winsock_socket.cpp asserts that WSABUF and IoBuffer share size and
// field offsets.
const IoBuffer* Buffers(LPWSABUF buffers) { return reinterpret_cast<const IoBuffer*>(buffers); }

}  // namespace

// The handle is checked before any argument, so a bad socket reports WSAENOTSOCK even with bad
// buffers. Completion routines are refused. Without an overlapped record the send blocks and a
// byte count is required; with one the count is optional.
int WSASend(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent, DWORD dwFlags,
            LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
  auto socket = Find(s);
  if (!socket) return SOCKET_ERROR;
  if (lpCompletionRoutine) return Fail(WSAEINVAL);
  if (!lpBuffers || dwBufferCount == 0) return Fail(WSAEFAULT);
  DWORD sent = 0;
  int rc;
  if (!lpOverlapped) {
    if (!lpNumberOfBytesSent) return Fail(WSAEFAULT);
    rc = socket->Send(Buffers(lpBuffers), dwBufferCount, static_cast<int>(dwFlags), nullptr, 0, &sent);
  } else {
    // Queued sends take no flags.
    if (dwFlags != 0) return Fail(WSAEOPNOTSUPP);
    rc = socket->PostSend(Buffers(lpBuffers), dwBufferCount, lpOverlapped, &sent);
  }
  // A post that has to wait comes back as WSA_IO_PENDING through this path, so the count is
  // written only for a send finished at once.
  if (rc) return Fail(rc);
  if (lpNumberOfBytesSent) *lpNumberOfBytesSent = sent;
  return 0;
}

// lpFlags must be given in both modes, unlike WSASend's flags.
int WSARecv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesRecvd, LPDWORD lpFlags,
            LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
  auto socket = Find(s);
  if (!socket) return SOCKET_ERROR;
  if (lpCompletionRoutine) return Fail(WSAEINVAL);
  if (!lpBuffers || dwBufferCount == 0 || !lpFlags) return Fail(WSAEFAULT);
  DWORD received = 0;
  int rc;
  if (!lpOverlapped) {
    if (!lpNumberOfBytesRecvd) return Fail(WSAEFAULT);
    rc = socket->Receive(Buffers(lpBuffers), dwBufferCount, static_cast<int>(*lpFlags), nullptr, nullptr, &received);
  } else {
    // Queued receives refuse any flag, MSG_PEEK among them.
    if (*lpFlags != 0) return Fail(WSAEOPNOTSUPP);
    rc = socket->PostReceive(Buffers(lpBuffers), dwBufferCount, lpOverlapped, &received);
  }
  // WSAEMSGSIZE still reports the bytes that fit and clears the flags, yet it is answered as an
  // error.
  if (rc == 0 || rc == WSAEMSGSIZE) {
    if (lpNumberOfBytesRecvd) *lpNumberOfBytesRecvd = received;
    *lpFlags = 0;
  }
  return rc ? Fail(rc) : 0;
}

// The byte count and the flags are written even on failure. For example, a still-pending receive
// yields 0 bytes with WSA_IO_INCOMPLETE. A true fWait blocks on the record's event.
BOOL WSAGetOverlappedResult(SOCKET s, LPWSAOVERLAPPED lpOverlapped, LPDWORD lpcbTransfer, BOOL fWait,
                            LPDWORD lpdwFlags) {
  auto socket = Find(s);
  if (!socket) return FALSE;
  if (!lpOverlapped || !lpcbTransfer || !lpdwFlags) {
    SetLastError(WSAEFAULT);
    return FALSE;
  }
  DWORD bytes = 0;
  const int rc = socket->Result(lpOverlapped, fWait != FALSE, &bytes);
  *lpcbTransfer = bytes;
  *lpdwFlags = 0;
  if (rc) {
    SetLastError(static_cast<DWORD>(rc));
    return FALSE;
  }
  return TRUE;
}

// The tests show that queued receives end with 0 bytes after this.
int WSARecvDisconnect(SOCKET s, LPWSABUF lpInboundDisconnectData) {
  auto socket = Find(s);
  if (!socket) return SOCKET_ERROR;
  if (lpInboundDisconnectData) lpInboundDisconnectData->len = 0;  // a stream carries none
  if (int rc = socket->Shutdown(SD_RECEIVE)) return Fail(rc);
  return 0;
}

// This looks in the socket table directly, with no startup check and no per-thread cache. Other
// known handles succeed with nothing to cancel. The tests show that only the calling thread's
// operations are cancelled, and TRUE comes back even when none was pending.
BOOL CancelIo(HANDLE hFile) {
  std::shared_ptr<SocketObject> socket = SocketTable().Find(reinterpret_cast<UINT_PTR>(hFile));
  if (!socket) {
    if (vemto_platform::LookupHandle(hFile)) return TRUE;  // no overlapped I/O on other objects
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  socket->Cancel(nullptr, true);
  return TRUE;
}

// A null record cancels every operation. ERROR_NOT_FOUND is answered when Cancel reports none
// cancelled, and also for any non-socket handle.
BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
  std::shared_ptr<SocketObject> socket = SocketTable().Find(reinterpret_cast<UINT_PTR>(hFile));
  if (!socket && !vemto_platform::LookupHandle(hFile)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!socket || socket->Cancel(lpOverlapped, false) == 0) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}
