/*
 * Runs a TCP socket with overlapped WinSock sends and receives on two small linked lists of slots,
 * four for receiving and two for sending. In each list the head is the slot the next operation
 * looks at, and a used slot is rotated to the tail. connect and setSocket post every receive
 * through postReceives. isAvailable and receive consume the receive head, and
 * resubmitCurSendBuffer re-posts an emptied head. A slot's wsabuf.len doubles as its busy flag,
 * and _close cancels everything and waits on the busy slots' events before the buffers may go.
 */
#include "net/overlapped_io_socket.h"

#include <climits>
#include <cstring>

#include "base/exception.h"
#include "base/message_format.h"
#include "base/system_texts.h"

namespace {

// _close stops dropping unread data after this many bytes.
const ULONGLONG kMaxDroppedOnClose = 0x300000;

CString ErrorText(int code) { return SGetErrorMessage(static_cast<DWORD>(code)); }

// Moves `taken`, the head of a list, to its tail; answers the new head.
OverlappedIOBuffer* MoveHeadToTail(OverlappedIOBuffer* taken) {
  // A one-slot list is its own head and tail, so nothing moves.
  if (!taken->next) return taken;
  OverlappedIOBuffer* head = taken->next;
  // Walks from the new head to the last slot.
  OverlappedIOBuffer* tail = head;
  while (tail->next) tail = tail->next;
  tail->next = taken;
  taken->next = nullptr;
  return head;
}

}  // namespace

// Tying hEvent to the slot's own event makes the platform signal it when this slot's overlapped
// operation completes; getReadEvent and getWriteEvent hand that event out.
OverlappedIOBuffer::OverlappedIOBuffer() : overlapped(), wsabuf(), memory(), event(true, false), next(nullptr) {
  overlapped.hEvent = event.getHandle();
}

UOverlappedIOSocket::UOverlappedIOSocket()
    : m_sendHead(&m_sendBuffers[0]), m_recvHead(&m_recvBuffers[0]), m_recvLeft(0), m_recvTransferred(0) {
  // Links send slots 0 to 1 and receive slots 0 to 3; each last slot keeps the null next from its
  // constructor, which ends the list.
  m_sendBuffers[0].next = &m_sendBuffers[1];
  for (int i = 0; i < 3; ++i) m_recvBuffers[i].next = &m_recvBuffers[i + 1];
}

// An exception escaping a destructor would end the program, so anything _close raises is
// swallowed.
UOverlappedIOSocket::~UOverlappedIOSocket() {
  try {
    _close();
  } catch (...) {
  }
}

int UOverlappedIOSocket::shutdown(int how) {
  // A closed object answers 0 without calling the platform.
  if (!isOpened()) return 0;
  U_LOG(U_LOG_DEBUG, u"UOverlappedIOSocket::shutdown()",
        formatMessage(u"enter(a_how, this)", how, static_cast<const void*>(this)));
  return ::shutdown(m_socket, how);
}

// The receive head is the buffer that receive reads next, so its completion is the one worth
// waiting on.
HANDLE UOverlappedIOSocket::getReadEvent() { return m_recvHead->event.getHandle(); }

// The send head is the slot the next send needs free.
HANDLE UOverlappedIOSocket::getWriteEvent() { return m_sendHead->event.getHandle(); }

void UOverlappedIOSocket::postReceives() {
  m_recvLeft = 0;
  for (OverlappedIOBuffer* b = m_recvHead; b; b = b->next) {
    b->wsabuf.len = kReceiveCapacity;
    // Memory only grows: a block already at least kReceiveCapacity bytes is kept.
    if (b->memory.getSize() < static_cast<LONG>(kReceiveCapacity)) b->memory.malloc(kReceiveCapacity);
    b->wsabuf.buf = reinterpret_cast<CHAR*>(b->memory.getBlock());
    // Reset before posting, so the event reports only this receive's completion.
    b->event.reset();
    DWORD received = 0, flags = 0;
    if (WSARecv(m_socket, &b->wsabuf, 1, &received, &flags, &b->overlapped, nullptr) == SOCKET_ERROR) {
      const int code = WSAGetLastError();
      if (code != WSA_IO_PENDING) {
        // Nothing was posted in this slot: it reads as free ("no data"), and waiters wake.
        for (OverlappedIOBuffer* rest = b; rest; rest = rest->next) rest->wsabuf.len = 0;
        b->event.set();
        U_THROW(u"UOverlappedIOSocket::setSocket()", u"EXCEPTION - %s, %d, %s", u"WSARecv() failed", code,
                static_cast<LPCWSTR>(ErrorText(code)));
      }
    }
  }
  // Every send slot reads free with its event cleared, so isWriteable answers 1 right after the
  // receives are posted.
  for (OverlappedIOBuffer& b : m_sendBuffers) {
    b.wsabuf.len = 0;
    b.event.reset();
  }
}

int UOverlappedIOSocket::connect(int timeoutSeconds) {
  int result = 0;
  UException saved;
  PADDRINFOA list = nullptr;
  try {
    // A positive time-out on a closed object goes to the base class; on an open object the code
    // falls through to the check below and answers 0.
    if (timeoutSeconds > 0 && !isOpened()) {
      // A time-out is honoured as USocketEx honours it; the receives follow the connection.
      result = USocketEx::connect(timeoutSeconds);
      if (result == 0) postReceives();
      return result;
    }
    resetError();
    if (isOpened()) return 0;
    // m_ip keeps this value unless the connection is made over IPv4, where it gets that address.
    m_ip = 0xFFFFFFFF;
    list = resolvePeer(u"UOverlappedIOSocket::connect()");
    // This stays the reported error when the resolved list holds no IPv4 or IPv6 entry.
    int lastError = WSAEAFNOSUPPORT;
    bool connected = false;
    for (const ADDRINFOA* a = list; a && !connected; a = a->ai_next) {
      if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
      // The overlapped flag is needed for the overlapped WSASend and WSARecv used throughout.
      const SOCKET s = WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
      if (s == INVALID_SOCKET) {
        lastError = WSAGetLastError();
        U_LOG(U_LOG_ERROR, u"UOverlappedIOSocket::connect()",
              formatMessage(u"WSASocket() failed", lastError, ErrorText(lastError)));
        continue;
      }
      // Set before WSAConnect and cleared on failure, so after the loop m_socket holds only a
      // connected socket.
      m_socket = s;
      if (WSAConnect(s, a->ai_addr, static_cast<int>(a->ai_addrlen), nullptr, nullptr, nullptr, nullptr) == 0) {
        if (a->ai_family == AF_INET) m_ip = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
        connected = true;
        break;
      }
      lastError = WSAGetLastError();
      U_LOG(U_LOG_ERROR, u"UOverlappedIOSocket::connect()",
            formatMessage(u"WSAConnect() failed", m_host, m_port, ErrorText(lastError)));
      // A failed attempt's socket is closed before the next address is tried; a close error is
      // only logged.
      if (closesocket(s) != 0) {
        const int code = WSAGetLastError();
        U_LOG(U_LOG_ERROR, u"UOverlappedIOSocket::connect()", formatMessage(u"closesocket() error", code, ErrorText(code)));
      }
      m_socket = INVALID_SOCKET;
    }
    if (!connected) {
      recordError(lastError);
      U_THROW(u"UOverlappedIOSocket::connect()", u"EXCEPTION - %s, %d, %s", u"failed", lastError,
              static_cast<LPCWSTR>(m_errorText));
    }
    const int on = 1;
    // Disabling Nagle is best effort: a failure is a warning and the connection stays.
    if (setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
      const int code = WSAGetLastError();
      U_LOG(U_LOG_WARNING, u"UOverlappedIOSocket::connect()",
            formatMessage(u"Failed to disable Nagle algorithm for the connection (error: %1, %2)", code, ErrorText(code)));
    }
    postReceives();
  }
  U_CATCH_BOUNDARY_RESULT(u"UOverlappedIOSocket::connect()", u"UOverlappedIOSocket::connect() - EXCEPTION", saved,
                          result)
  if (list) freeaddrinfo(list);
  return result;
}

int UOverlappedIOSocket::setSocket(SOCKET socket, BOOL) {
  // An open object keeps its socket and leaves the offered one untouched.
  if (isOpened()) return -1;
  int result = 0;
  UException saved;
  try {
    // Stored before posting, so the object holds the socket even when postReceives throws.
    m_socket = socket;
    postReceives();
  }
  U_CATCH_BOUNDARY_RESULT(u"UOverlappedIOSocket::setSocket()", u"UOverlappedIOSocket::setSocket() - EXCEPTION", saved,
                          result)
  return result;
}

bool UOverlappedIOSocket::sendEnded(OverlappedIOBuffer* b) {
  DWORD bytes = 0, flags = 0;
  // Polls without waiting; a completed send counts its whole posted length.
  if (WSAGetOverlappedResult(m_socket, &b->overlapped, &bytes, FALSE, &flags)) {
    m_stats.bytesSent += b->wsabuf.len;
  } else {
    // Still running: the slot stays busy with its length untouched.
    if (WSAGetLastError() == WSA_IO_INCOMPLETE) return false;
    // A send that failed has ended too: only what went out counts, and the slot is free again
    // (the next send reports the failure). Kept busy, it would hold its signalled event and a
    // caller waiting on it would spin.
    m_stats.bytesSent += bytes;
  }
  b->wsabuf.len = 0;
  return true;
}

int UOverlappedIOSocket::isWriteable() {
  // A free head answers at once; a busy one is polled and freed if its send has ended.
  const int answer = (m_sendHead->wsabuf.len == 0 || sendEnded(m_sendHead)) ? 1 : 0;
  U_LOG(U_LOG_DEBUG, u"UOverlappedIOSocket::isWriteable()", formatMessage(u"return", answer));
  return answer;
}

int UOverlappedIOSocket::send(const void* data, DWORD length) {
  int result = 0;
  UException saved;
  try {
    U_LOG(U_LOG_DEBUG, u"UOverlappedIOSocket::send()", formatMessage(u"enter", length));
    // isWriteable also frees a head whose send has ended, so this both tests and reclaims the
    // slot.
    if (isWriteable() == 0) U_THROW(u"UOverlappedIOSocket::send()", u"EXCEPTION - %s", u"is not writeable");
    if (length > static_cast<DWORD>(INT_MAX))
      U_THROW(u"UOverlappedIOSocket::send()", u"EXCEPTION - %s", u"length out of range");
    OverlappedIOBuffer* b = m_sendHead;
    // Rotating first makes the other slot the head. With slots A and B, a send into A leaves B as
    // head, and a send into B leaves A as head, so a third send waits for A, the older send.
    m_sendHead = MoveHeadToTail(b);
    m_stats.bytesSent += b->wsabuf.len;
    b->wsabuf.len = length;
    // The block only grows, so a slot keeps the largest block it has needed.
    if (b->memory.getSize() < static_cast<LONG>(length)) b->memory.malloc(static_cast<LONG>(length));
    b->wsabuf.buf = reinterpret_cast<CHAR*>(b->memory.getBlock());
    if (length) memcpy(b->wsabuf.buf, data, length);
    b->event.reset();
    DWORD sent = 0;
    // An immediate completion is counted at once and frees the slot.
    if (WSASend(m_socket, &b->wsabuf, 1, &sent, 0, &b->overlapped, nullptr) == 0) {
      U_LOG(U_LOG_DEBUG, u"UOverlappedIOSocket::send()", u"operation completed immediately");
      m_stats.bytesSent += b->wsabuf.len;
      b->wsabuf.len = 0;
    } else {
      const int code = WSAGetLastError();
      if (code != WSA_IO_PENDING) {
        // Nothing went out: the slot is free again and nothing is counted.
        b->wsabuf.len = 0;
        b->event.set();
        U_THROW(u"UOverlappedIOSocket::send()", u"EXCEPTION - %s, %d, %s", u"WSASend() failed", code,
                static_cast<LPCWSTR>(ErrorText(code)));
      }
    }
    // Only a posted or completed send gets here, so bytesQueued minus bytesSent is what is still
    // going out.
    m_stats.bytesQueued += length;
    result = static_cast<int>(length);
    U_LOG(U_LOG_DEBUG, u"UOverlappedIOSocket::send()", formatMessage(u"return", result));
  }
  U_CATCH_BOUNDARY_RESULT(u"UOverlappedIOSocket::send()", u"UOverlappedIOSocket::send() - EXCEPTION", saved, result)
  return result;
}

int UOverlappedIOSocket::isAvailable(DWORD timeoutMs) {
  // While part of the head is undelivered, that rest is the answer. m_recvTransferred still holds
  // the buffer's full count, which receive needs to find the offset.
  if (m_recvLeft != 0) return static_cast<int>(m_recvLeft);
  DWORD remaining = timeoutMs;
  for (;;) {
    OverlappedIOBuffer* b = m_recvHead;
    // Cleared each round so a pending or failed result leaves no stale count.
    m_recvTransferred = 0;
    // Length 0 means the post into this slot failed, so nothing will complete into it.
    if (b->wsabuf.len == 0) {
      U_LOG(U_LOG_DEBUG, u"UOverlappedIOSocket::isAvailable()", u"no data");
      return -1;
    }
    DWORD flags = 0;
    if (WSAGetOverlappedResult(m_socket, &b->overlapped, &m_recvTransferred, FALSE, &flags)) {
      // A receive completing with zero bytes is the peer's orderly close.
      if (m_recvTransferred == 0) {
        recordError(WSAESHUTDOWN);
        return -2;
      }
      if (m_recvTransferred == b->wsabuf.len)
        U_LOG(U_LOG_DEBUG, u"UOverlappedIOSocket::isAvailable()",
              formatMessage(u"full buffer received", m_recvTransferred));
      return static_cast<int>(m_recvTransferred);
    }
    const int code = WSAGetLastError();
    // A cancelled receive that still brought bytes reports them lost. Otherwise the head is
    // re-posted and rotated, and the loop goes on.
    if (code == WSA_OPERATION_ABORTED) {
      U_LOG(U_LOG_DEBUG, u"UOverlappedIOSocket::isAvailable()",
            formatMessage(u"no data", m_recvTransferred, ErrorText(code)));
      if (m_recvTransferred != 0) {
        U_LOG(U_LOG_ERROR, u"UOverlappedIOSocket::isAvailable()",
              formatMessage(u"WSAGetOverlappedResult() eroror WSA_OPERATION_ABORTED, data lost (bytes)",
                            m_recvTransferred));
        m_recvTransferred = 0;
        return -1;
      }
      U_LOG(U_LOG_DEBUG, u"UOverlappedIOSocket::isAvailable()", u"WSAGetOverlappedResult() eroror WSA_OPERATION_ABORTED");
      m_recvTransferred = 0;
      resubmitCurSendBuffer();
    } else if (code != WSA_IO_INCOMPLETE) {
      U_LOG(U_LOG_DEBUG, u"UOverlappedIOSocket::isAvailable()",
            formatMessage(u"no data", m_recvTransferred, ErrorText(code)));
      recordError(code);
      U_LOG(U_LOG_ERROR, u"UOverlappedIOSocket::isAvailable()",
            formatMessage(u"WSAGetOverlappedResult() error", code, m_errorText));
      return -1;
    }
    // Pending with no time left answers 0. Otherwise there is one wait on the slot's event and
    // then one more look with no time left, so timeoutMs bounds a single wait.
    if (remaining == 0) return 0;
    WaitForSingleObject(b->event.getHandle(), remaining);
    remaining = 0;
  }
}

int UOverlappedIOSocket::receive(void* buffer, DWORD size) {
  int result = 0;
  UException saved;
  try {
    DWORD copied = 0;
    while (size > 0) {
      const int available = isAvailable(0);
      if (available > 0) {
        OverlappedIOBuffer* b = m_recvHead;
        const DWORD a = static_cast<DWORD>(available);
        // m_recvTransferred - a is the offset of the undelivered rest: with 100 bytes arrived and
        // 40 handed out, a is 60 and copying starts at byte 40.
        const BYTE* from = b->memory.getBlock() + (m_recvTransferred - a);
        // A buffer's bytes count as received only on the first look, not again for its remainder.
        if (m_recvLeft == 0) m_stats.bytesReceived += a;
        const DWORD n = a < size ? a : size;
        m_recvLeft = a - n;
        memcpy(static_cast<BYTE*>(buffer) + copied, from, n);
        copied += n;
        m_stats.bytesDelivered += n;
        size -= n;
        // An emptied buffer is re-posted and rotated, so the next pass reads the following receive
        // buffer.
        if (m_recvLeft == 0) resubmitCurSendBuffer();
        continue;
      }
      // With nothing ready, or with data already copied, the copied count is returned; a failure
      // then shows on the next call.
      if (available == 0 || copied > 0) break;
      // Clearing the head's event keeps a caller waiting on getReadEvent from waking again for a
      // failure or close already reported.
      m_recvHead->event.reset();
      return available;
    }
    result = copied > static_cast<DWORD>(INT_MAX) ? INT_MAX : static_cast<int>(copied);
  }
  U_CATCH_BOUNDARY_RESULT(u"UOverlappedIOSocket::receive", u"UOverlappedIOSocket::receive() - EXCEPTION", saved, result)
  return result;
}

void UOverlappedIOSocket::resubmitCurSendBuffer() {
  OverlappedIOBuffer* b = m_recvHead;
  m_recvHead = MoveHeadToTail(b);
  // The room offered is the whole block, and wsabuf.buf still points into it from postReceives.
  b->wsabuf.len = static_cast<ULONG>(b->memory.getSize());
  b->event.reset();
  DWORD received = 0, flags = 0;
  if (WSARecv(m_socket, &b->wsabuf, 1, &received, &flags, &b->overlapped, nullptr) == SOCKET_ERROR) {
    const int code = WSAGetLastError();
    // A failed post leaves the slot empty with its event set; isAvailable reports "no data" once
    // it is head. The failure is only logged.
    if (code != WSA_IO_PENDING) {
      b->wsabuf.len = 0;
      b->event.set();
      U_LOG(U_LOG_ERROR, u"UOverlappedIOSocket::resubmitCurSendBuffer()",
            formatMessage(u"WSARecv() failed", code, ErrorText(code)));
    }
  }
}

SocketStats* UOverlappedIOSocket::getStats() {
  // Busy send slots are polled so that ended sends are counted before the counters are handed out.
  for (OverlappedIOBuffer* b = m_sendHead; b; b = b->next)
    if (b->wsabuf.len != 0) sendEnded(b);
  return &m_stats;
}

ULONGLONG UOverlappedIOSocket::getUnsentBytes() {
  const SocketStats* stats = getStats();
  return stats->bytesQueued - stats->bytesSent;
}

DWORD UOverlappedIOSocket::collectBuffersToBeReleased(HANDLE* events) {
  if (m_socket == INVALID_SOCKET) {
    U_LOG(U_LOG_DEBUG, u"UOverlappedIOSocket::collectBuffersToBeReleased()", u"m_socket is not set");
    return 0;
  }
  DWORD count = 0;
  // Receive list first, then send list; four and two slots keep the count at most six, the size of
  // the array _close passes.
  for (int list = 0; list < 2; ++list) {
    for (OverlappedIOBuffer* b = list == 0 ? m_recvHead : m_sendHead; b; b = b->next) {
      if (b->wsabuf.len == 0) continue;
      DWORD bytes = 0, flags = 0;
      // A completed operation no longer holds its buffer.
      if (WSAGetOverlappedResult(m_socket, &b->overlapped, &bytes, FALSE, &flags)) continue;
      const int code = WSAGetLastError();
      if (code == WSA_IO_INCOMPLETE) {
        events[count++] = b->event.getHandle();
        U_LOG(U_LOG_DEBUG, u"UOverlappedIOSocket::collectBuffersToBeReleased()",
              list == 0 ? u"receive pending buffer found" : u"send pending buffer found");
      } else {
        // A reset, or the cancel this close has just asked for, is no error of its own.
        const bool expected = code == WSAECONNRESET || code == WSA_OPERATION_ABORTED;
        U_LOG(expected ? U_LOG_DEBUG : U_LOG_ERROR, u"UOverlappedIOSocket::collectBuffersToBeReleased()",
              formatMessage(u"WSAGetOverlappedResult() error", code, ErrorText(code)));
      }
    }
  }
  return count;
}

int UOverlappedIOSocket::_close() {
  U_LOG(U_LOG_DEBUG, u"UOverlappedIOSocket::_close()", formatMessage(u"this", static_cast<const void*>(this)));
  if (!isOpened()) return 0;
  ULONGLONG dropped = 0;
  // Drains what has already arrived, buffer by buffer, without waiting. A partly read head adds
  // only its rest: 1000 arrived with 100 read drops 900.
  for (int available; (available = isAvailable(0)) > 0;) {
    dropped += static_cast<DWORD>(available);
    m_recvLeft = 0;
    // Re-posting rotates to the next buffer. The cap is checked after each buffer, so up to one
    // more buffer may be dropped past kMaxDroppedOnClose.
    resubmitCurSendBuffer();
    if (dropped > kMaxDroppedOnClose) break;
  }
  if (WSARecvDisconnect(m_socket, nullptr) != 0) {
    const int code = WSAGetLastError();
    U_LOG(U_LOG_ERROR, u"UOverlappedIOSocket::_close()", formatMessage(u"WSARecvDisconnect() error", code, ErrorText(code)));
  }
  // Every pending operation, whichever thread posted it; none may outlive the socket.
  if (!CancelIoEx(reinterpret_cast<HANDLE>(static_cast<SOCKET>(m_socket)), nullptr) && GetLastError() != ERROR_NOT_FOUND)
    U_LOG(U_LOG_ERROR, u"UOverlappedIOSocket::_close()", formatMessage(u"CancelIo() failed", ErrorText(GetLastError())));
  HANDLE events[6];
  // Collected after the cancel and before closesocket, while the socket can still be queried, so
  // only operations that have not ended are waited for.
  const DWORD count = collectBuffersToBeReleased(events);
  const int result = closesocket(m_socket);
  if (result != 0) {
    const int code = WSAGetLastError();
    U_LOG(U_LOG_ERROR, u"UOverlappedIOSocket::_close()", formatMessage(u"closesocket() error", code, ErrorText(code)));
  }
  m_socket = INVALID_SOCKET;
  if (count > 0) {
    // The wait covers all collected events at once, for up to 20 seconds, before the buffers may
    // be freed. Any answer but WAIT_OBJECT_0 is logged as a warning.
    const DWORD answer = WaitForMultipleObjects(count, events, TRUE, 20000);
    if (answer != WAIT_OBJECT_0)
      U_LOG(U_LOG_WARNING, u"UOverlappedIOSocket::_close()",
            formatMessage(u"WaitForMultipleObjects() returned unexpected result", answer, ErrorText(GetLastError())));
  }
  if (dropped > 0) U_LOG(U_LOG_DEBUG, u"UOverlappedIOSocket::_close()", formatMessage(u"dropped bytes", dropped));
  // Answers closesocket's result.
  return result;
}

int UOverlappedIOSocket::close(BOOL) { return _close(); }
