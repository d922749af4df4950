/*
 * Implements blocking TCP connect, send, receive and line reading, and a timed connect that
 * another thread can cancel. Both connects resolve m_host and m_port through resolvePeer, try each
 * IPv4 and IPv6 entry in order and keep the first socket that connects in m_socket. send and
 * receive update m_stats. readln builds lines one byte at a time from isAvailable and receive,
 * keeping an unfinished line in m_line. Failures go through recordError into the error code and
 * text. USocketEx::close sets m_cancel, which its connect checks between 500 ms select slices.
 */
#include "net/socket.h"

#include <climits>
#include <cstring>

#include "base/exception.h"
#include "base/message_format.h"
#include "base/system_texts.h"
#include "net/resolve.h"
#include "net/socket_wait.h"

namespace {

const ULONG kNoAddress = 0xFFFFFFFF;
// The error a cancelled connect is recorded with.
const LONG kConnectCancelled = 105;
// USocketEx::connect waits in slices of this many milliseconds at most, so that a cancel is
// seen quickly.
const int kConnectSliceMs = 500;

// send and recv take int lengths: a DWORD above INT_MAX, such as 0x80000000, becomes 2147483647,
// and smaller ones pass unchanged.
int ClampToInt(DWORD n) { return n > static_cast<DWORD>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

}  // namespace

// ---- USocketBlocking ------------------------------------------------------------------------

USocketBlocking::USocketBlocking()
    : m_port(0),
      m_socket(INVALID_SOCKET),
      m_adoptedSocket(INVALID_SOCKET),
      m_ip(kNoAddress),
      m_stats(),
      m_discardingLine(false) {}

USocketBlocking::~USocketBlocking() {
  _close(FALSE);
  // An adopted socket stays open for its owner.
  m_socket = INVALID_SOCKET;
  m_adoptedSocket = INVALID_SOCKET;
}

void USocketBlocking::recordError(LONG code) { setError(code, SGetErrorMessage(static_cast<DWORD>(code))); }

int USocketBlocking::isOpened() { return m_socket != INVALID_SOCKET ? 1 : 0; }

int USocketBlocking::setPort(USHORT port) {
  m_port = port;
  return 0;
}

USHORT USocketBlocking::getPort() { return m_port; }

int USocketBlocking::setHost(LPCWSTR host) {
  m_host = host ? host : u"";
  return 0;
}

CString USocketBlocking::getHost() { return m_host; }

const char* USocketBlocking::getIP() {
  in_addr address;
  address.s_addr = m_ip;
  return inet_ntoa(address);
}

SOCKET USocketBlocking::getHandle() { return m_socket; }

HANDLE USocketBlocking::getReadEvent() { return nullptr; }

HANDLE USocketBlocking::getWriteEvent() { return nullptr; }

SocketStats* USocketBlocking::getStats() { return &m_stats; }

// Bytes handed to send whose sending has not completed, queued minus sent: 100 queued and 60 sent
// give 40.
ULONGLONG USocketBlocking::getUnsentBytes() { return m_stats.bytesQueued - m_stats.bytesSent; }

void USocketBlocking::resetStats() { m_stats = SocketStats(); }

int USocketBlocking::setSocket(SOCKET socket, BOOL adopted) {
  // An open object keeps its socket; the new one is refused and stays the caller's to close.
  if (isOpened()) return -1;
  m_socket = socket;
  // An adopted socket is held in both fields, and _close skips m_socket while m_adoptedSocket is
  // set.
  m_adoptedSocket = adopted ? socket : INVALID_SOCKET;
  return 0;
}

void USocketBlocking::setSocketOptions(SOCKET socket) {
  const int on = 1;
  if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) != 0)
    U_LOG(U_LOG_WARNING, u"USocketBlocking::setSocketOptions()",
          formatMessage(u"Failed to disable Nagle algorithm for the connection UNDER(error: %1)", WSAGetLastError()));
}

PADDRINFOA USocketBlocking::resolvePeer(LPCWSTR function) {
  ADDRINFOA hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  CString port;
  // getaddrinfo wants the port as text: 443 becomes "443".
  port.Format(u"%d", static_cast<int>(m_port));
  PADDRINFOA list = nullptr;
  const int rc = getaddrinfoT(m_host, port, &hints, &list);
  if (rc != 0) {
    // A host text that cannot even be converted leaves no resolver error behind.
    int code = WSAGetLastError();
    // A positive rc is the resolver's own code; -1 from a failed conversion becomes
    // WSAHOST_NOT_FOUND.
    if (code == 0) code = rc > 0 ? rc : WSAHOST_NOT_FOUND;
    recordError(code);
    throw UException(-1, UCutSourcePath(__FILE__), function, __LINE__, u"EXCEPTION - %s, %s, %d, %s",
                     u"Unable to resolve", static_cast<LPCWSTR>(m_host), code, static_cast<LPCWSTR>(m_errorText));
  }
  return list;
}

int USocketBlocking::connect(int) {
  int result = 0;
  UException saved;
  PADDRINFOA list = nullptr;
  try {
    resetError();
    // Already open: answers 0 at once with the socket and m_ip untouched. No list has been taken
    // yet, so none is freed.
    if (isOpened()) return 0;
    // Reset so getIP reports no address unless an IPv4 attempt succeeds below.
    m_ip = kNoAddress;
    list = resolvePeer(u"USocketBlocking::connect()");
    int lastError = WSAEAFNOSUPPORT;  // when the host has no address of a family we take
    bool connected = false;
    for (const ADDRINFOA* a = list; a && !connected; a = a->ai_next) {
      // Only IPv4 and IPv6 entries are tried; others leave lastError as it is.
      if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
      const SOCKET s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
      if (s == INVALID_SOCKET) {
        lastError = WSAGetLastError();
        U_LOG(U_LOG_ERROR, u"USocketBlocking::connect()",
              formatMessage(u"::socket() failed", lastError, SGetErrorMessage(static_cast<DWORD>(lastError))));
        continue;
      }
      m_socket = s;
      if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) {
        // Only an IPv4 peer's address is kept; an IPv6 connect leaves kNoAddress.
        if (a->ai_family == AF_INET) m_ip = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
        connected = true;
        break;
      }
      lastError = WSAGetLastError();
      U_LOG(U_LOG_ERROR, u"USocketBlocking::connect()",
            formatMessage(u"::connect failed", m_host, m_port, SGetErrorMessage(static_cast<DWORD>(lastError))));
      if (closesocket(s) != 0)
        U_LOG(U_LOG_ERROR, u"USocketBlocking::connect()", formatMessage(u"closesocket() error", WSAGetLastError()));
      // Each failed attempt closes its socket and clears m_socket before the next entry is tried,
      // so at most one owned socket is open.
      m_socket = INVALID_SOCKET;
    }
    if (!connected) {
      recordError(lastError);
      U_THROW(u"USocketBlocking::connect()", u"EXCEPTION - %s, %s, %hu, %s", u"Failed to connect",
              static_cast<LPCWSTR>(m_host), m_port, static_cast<LPCWSTR>(m_errorText));
    }
    setSocketOptions(m_socket);
  }
  U_CATCH_BOUNDARY_RESULT(u"USocketBlocking::connect()", u"USocketBlocking::connect: EXCEPTION!!!", saved, result)
  if (list) freeaddrinfo(list);
  return result;
}

int USocketBlocking::send(const void* data, DWORD length) {
  if (length == 0) return 0;
  int result = 0;
  UException saved;
  try {
    // Counted before any byte leaves, so after a failure getUnsentBytes shows what did not go out.
    m_stats.bytesQueued += length;
    const char* p = static_cast<const char*>(data);
    DWORD left = length;
    // ::send may accept fewer bytes than asked, so the loop sends the rest from p until none is
    // left.
    while (left > 0) {
      const int n = ::send(m_socket, p, ClampToInt(left), 0);
      if (n == SOCKET_ERROR) {
        recordError(WSAGetLastError());
        U_THROW(u"USocketBlocking::send()", u"EXCEPTION - %s, %s, %s", u"Failed to send data",
                static_cast<LPCWSTR>(m_host), static_cast<LPCWSTR>(m_errorText));
      }
      m_stats.bytesSent += static_cast<DWORD>(n);
      p += n;
      left -= static_cast<DWORD>(n);
    }
    // A length above INT_MAX is reported as INT_MAX, though every byte was sent.
    result = ClampToInt(length);
  }
  U_CATCH_BOUNDARY_RESULT(u"USocketBlocking::send()", u"USocketBlocking::send:EXCEPTION!!!", saved, result)
  return result;
}

int USocketBlocking::receive(void* buffer, DWORD size) {
  if (size == 0) {
    U_LOG(U_LOG_WARNING, u"USocketBlocking::receive()", u"input buffer has ZERO size");
    return 0;
  }
  int n = ::recv(m_socket, static_cast<char*>(buffer), ClampToInt(size), 0);
  // recv answers 0 when the peer has shut down its sending side; this is recorded as WSAESHUTDOWN
  // and answered -2.
  if (n == 0) {
    U_LOG(U_LOG_DEBUG, u"USocketBlocking::receive()", u"connection is closed");
    recordError(WSAESHUTDOWN);
    return -2;
  }
  if (n == SOCKET_ERROR) {
    const int code = WSAGetLastError();
    recordError(code);
    switch (code) {
      // Nothing is ready on a non-blocking socket: answers 0, with the code still recorded.
      case WSAEWOULDBLOCK:
        return 0;
      case WSAEMSGSIZE:
        // The buffer was filled with a truncated message, so its whole size is counted.
        n = ClampToInt(size);
        break;
      case WSAECONNABORTED:
      case WSAECONNRESET:
        U_LOG(U_LOG_DEBUG, u"USocketBlocking::receive()", formatMessage(u"recv() error", code));
        return -1;
      default:
        U_LOG(U_LOG_ERROR, u"USocketBlocking::receive()", formatMessage(u"receive() failed", m_errorText));
        return -1;
    }
  }
  // Nothing is buffered here: every byte taken from the network is delivered at once, so both
  // counters grow alike.
  m_stats.bytesReceived += static_cast<DWORD>(n);
  m_stats.bytesDelivered += static_cast<DWORD>(n);
  return n;
}

CString USocketBlocking::readln(int timeoutMs) {
  CString result;
  UException saved;
  try {
    // Only a previous time-out is cleared, so a retry after one starts without it while other
    // errors stay recorded.
    if (m_errorCode == WSAETIMEDOUT) resetError();
    const DWORD start = GetTickCount();
    for (;;) {
      // Polls in 100 ms steps. A -1 from isAvailable also leaves the wait, and receive then
      // reports the failure.
      while (isAvailable(100) == 0) {
        // Unsigned subtraction keeps the elapsed time right across a tick-count wrap. The time
        // counts from this call, not from the line's first byte.
        if (timeoutMs >= 0 && GetTickCount() - start > static_cast<DWORD>(timeoutMs)) {
          recordError(WSAETIMEDOUT);
          return result;  // the unfinished line waits in m_line for the next call
        }
      }
      BYTE byte = 0;
      // Any answer other than one byte, whether 0, -1 or -2, ends the line unfinished.
      if (receive(&byte, 1) != 1) {
        if (!m_line.empty())
          U_LOG(U_LOG_DEBUG, u"USocketBlocking::readln()",
                formatMessage(u"Reading from %1 failed unexpectedly (%2), result=(\"%3\")", m_host, m_errorText,
                              CString(m_line.c_str(), static_cast<int>(m_line.size()))));
        m_line.clear();
        m_discardingLine = false;
        return result;
      }
      // Bytes of an over-long line are skipped through its line feed; then the same call reads the
      // next line.
      if (m_discardingLine) {
        if (byte == '\n') m_discardingLine = false;
        continue;
      }
      // Each byte becomes the UTF-16 unit of its value, with no UTF-8 decoding: 0xE9 becomes
      // U+00E9.
      m_line.push_back(static_cast<char16_t>(byte));
      if (byte == '\n') {
        result = CString(m_line.c_str(), static_cast<int>(m_line.size()));
        m_line.clear();
        return result;
      }
      // The check comes after the push, so a line feed arriving as the kMaxLineLength-th unit
      // still returns the line. A 262144th byte that is not a line feed drops it.
      if (m_line.size() >= kMaxLineLength) {
        // A peer that never ends its line must not grow it without bound: the line is
        // dropped and so is the rest of it, up to its line feed.
        recordError(WSAEMSGSIZE);
        U_LOG(U_LOG_ERROR, u"USocketBlocking::readln()",
              formatMessage(u"Line from %1 longer than %2 bytes dropped", m_host, static_cast<unsigned int>(kMaxLineLength)));
        m_line.clear();
        m_discardingLine = true;
        return result;
      }
    }
  }
  U_CATCH_BOUNDARY(u"USocketBlocking::readln()", u"USocketBlocking::readln::EXCEPTION!!!", saved)
  return result;
}

int USocketBlocking::write(const char* text) {
  // send's answer is ignored; a failure shows only through the recorded error.
  send(text, static_cast<DWORD>(strlen(text)));
  return 0;
}

int USocketBlocking::writeln(const char* text) {
  send(text, static_cast<DWORD>(strlen(text)));
  // The line feed goes in a second send, so it can fail alone after the text went out.
  send("\n", 1);
  return 0;
}

int USocketBlocking::isAvailable(DWORD timeoutMs) {
  const int n = vemto::WaitReadable(m_socket, timeoutMs);
  if (n == SOCKET_ERROR) {
    U_LOG(U_LOG_ERROR, u"USocketBlocking::isAvailable()", formatMessage(u"select() error", WSAGetLastError()));
    return -1;
  }
  return n;
}

int USocketBlocking::isWriteable() {
  // A failed poll is logged and answered as not writeable.
  const int n = vemto::PollWriteable(m_socket);
  if (n == SOCKET_ERROR) {
    U_LOG(U_LOG_ERROR, u"USocketBlocking::isWriteable()", formatMessage(u"select error", WSAGetLastError()));
    return 0;
  }
  return n;
}

int USocketBlocking::shutdown(int how) {
  if (!isOpened()) return 0;
  U_LOG(U_LOG_DEBUG, u"USocketBlocking::shutdown()",
        formatMessage(u"enter(a_how, this)", how, static_cast<const void*>(this)));
  return ::shutdown(m_socket, how);
}

int USocketBlocking::_close(BOOL closeAdopted) {
  int result = 0;
  SOCKET own = m_socket;
  // With an adopted socket, m_socket holds that same socket, so this branch leaves it open.
  if (own != INVALID_SOCKET && m_adoptedSocket == INVALID_SOCKET) {
    U_LOG(U_LOG_DEBUG, u"USocketBlocking::_close()", formatMessage(u"this", static_cast<const void*>(this)));
    result = closesocket(own);
    if (result != 0)
      U_LOG(U_LOG_ERROR, u"USocketBlocking::_close()", formatMessage(u"closesocket() error", WSAGetLastError()));
    // A connect that runs on another thread may have put a new socket in meanwhile: it is
    // that connect's to close.
    m_socket.compare_exchange_strong(own, INVALID_SOCKET);
  }
  // Only close(TRUE) closes the adopted socket and clears both fields.
  if (closeAdopted && m_adoptedSocket != INVALID_SOCKET) {
    U_LOG(U_LOG_TRACE, u"USocketBlocking::close(TRUE)",
          formatMessage(u"ext, this", static_cast<unsigned long long>(m_adoptedSocket), static_cast<const void*>(this)));
    closesocket(m_adoptedSocket);
    m_socket = INVALID_SOCKET;
    m_adoptedSocket = INVALID_SOCKET;
  }
  // Dropping readln's state keeps a partial or discarded line from carrying over to the next
  // connection.
  m_line.clear();
  m_discardingLine = false;
  return result;
}

int USocketBlocking::close(BOOL closeAdopted) { return _close(closeAdopted); }

// ---- USocketEx ------------------------------------------------------------------------------

USocketEx::USocketEx() : m_cancel(0) {}

int USocketEx::close(BOOL closeAdopted) {
  // Set before closing, so a connect waiting on another thread stops at its next slice and reports
  // the cancel.
  m_cancel = 1;
  return _close(closeAdopted);
}

int USocketEx::connect(int timeoutSeconds) {
  // A close made before this call must not cancel it.
  m_cancel = 0;
  // 0 or less selects the blocking connect, which has no time limit of its own.
  if (timeoutSeconds <= 0) return USocketBlocking::connect(0);
  if (timeoutSeconds > 3600)
    U_THROW(u"USocketEx::connect()", u"EXCEPTION - %s", u"Values more than 1 hour are not suported");
  // Open already, with an adopted socket or one of its own: connecting again would lose the
  // socket it holds.
  if (isOpened()) {
    m_cancel = 0;
    return 0;
  }
  int result = 0;
  UException saved;
  PADDRINFOA list = nullptr;
  bool nonBlocking = false;
  try {
    resetError();
    m_ip = kNoAddress;
    list = resolvePeer(u"USocketEx::connect()");
    int lastError = WSAEAFNOSUPPORT;
    bool taken = false;
    for (const ADDRINFOA* a = list; a && !taken; a = a->ai_next) {
      if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
      const SOCKET s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
      if (s == INVALID_SOCKET) {
        lastError = WSAGetLastError();
        U_LOG(U_LOG_ERROR, u"USocketEx::connect()",
              formatMessage(u"::socket() failed", lastError, SGetErrorMessage(static_cast<DWORD>(lastError))));
        continue;
      }
      m_socket = s;
      ULONG on = 1;
      // If non-blocking mode cannot be set, ::connect below blocks, and only its immediate answer
      // counts.
      nonBlocking = ioctlsocket(s, FIONBIO, &on) == 0;
      // A non-blocking connect answers WSAEWOULDBLOCK while still under way; that socket is taken
      // and waited for below.
      if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0 ||
          (nonBlocking && WSAGetLastError() == WSAEWOULDBLOCK)) {
        if (a->ai_family == AF_INET) m_ip = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
        taken = true;
        break;
      }
      lastError = WSAGetLastError();
      U_LOG(U_LOG_ERROR, u"USocketEx::connect()",
            formatMessage(u"::connect() failed", m_host, m_port, SGetErrorMessage(static_cast<DWORD>(lastError))));
      if (closesocket(s) != 0)
        U_LOG(U_LOG_ERROR, u"USocketEx::connect()", formatMessage(u"closesocket() error", WSAGetLastError()));
      m_socket = INVALID_SOCKET;
      nonBlocking = false;
    }
    if (!taken) {
      recordError(lastError);
      U_THROW(u"USocketEx::connect()", u"EXCEPTION - %s, %s, %hu, %s", u"Failed to connect",
              static_cast<LPCWSTR>(m_host), m_port, static_cast<LPCWSTR>(m_errorText));
    }
    LONG error = 0;
    if (nonBlocking) {
      // Whole seconds as milliseconds: 2 seconds give 2000, four slices of 500 ms.
      int remaining = timeoutSeconds * 1000;
      for (;;) {
        const int slice = remaining < kConnectSliceMs ? remaining : kConnectSliceMs;
        // Checked before each slice, so a close is seen within one slice.
        if (m_cancel) break;
        // A local copy is used because a close on another thread may replace m_socket while select
        // waits.
        const SOCKET s = m_socket;
        fd_set writeSet, exceptSet;
        FD_ZERO(&writeSet);
        FD_ZERO(&exceptSet);
        FD_SET(s, &writeSet);
        FD_SET(s, &exceptSet);
        timeval time;
        time.tv_sec = slice / 1000;
        // A 500 ms slice gives 0 seconds and 500000 microseconds.
        time.tv_usec = (slice % 1000) * 1000;
        const int n = ::select(0, nullptr, &writeSet, &exceptSet, &time);
        remaining -= slice;
        if (n == 0) {
          // Empty slices are waited out until the whole time is spent; then the socket is closed
          // as timed out.
          if (remaining > 0) continue;
          error = WSAETIMEDOUT;
          close(FALSE);
          break;
        }
        if (n == SOCKET_ERROR) {
          error = WSAGetLastError();
          break;
        }
        // A socket in the except set failed to connect. SO_ERROR gives the reason, or WSAETIMEDOUT
        // is used if it cannot be read.
        if (FD_ISSET(s, &exceptSet)) {
          int value = 0;
          int length = sizeof value;
          error = getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&value), &length) == 0 ? value
                                                                                                     : WSAETIMEDOUT;
          break;
        }
        // Writeable means connected, leaving error 0.
        if (!FD_ISSET(s, &writeSet)) error = WSAETIMEDOUT;
        break;
      }
    }
    // A cancel, whether seen in the loop or arriving before this check, turns even a completed
    // connect into kConnectCancelled and closes the socket.
    if (error == 0 && m_cancel) {
      U_LOG(U_LOG_WARNING, u"USocketEx::connect()", u"Connect was cancelled");
      error = kConnectCancelled;
      close(FALSE);
    }
    if (error != 0) {
      // A failed connect leaves the object closed, whatever failed: left open, the dead socket
      // would make the next connect answer 0 at once.
      if (isOpened()) close(FALSE);
      m_ip = kNoAddress;
      recordError(error);
      U_THROW(u"USocketEx::connect()", u"EXCEPTION - %s, %s, %s", u"Failed to connect", static_cast<LPCWSTR>(m_host),
              static_cast<LPCWSTR>(m_errorText));
    }
    setSocketOptions(m_socket);
  }
  U_CATCH_BOUNDARY_RESULT(u"USocketEx::connect()", u"USocketEx::connect::EXCEPTION!!!", saved, result)
  m_cancel = 0;
  if (list) freeaddrinfo(list);
  // Blocking mode is set back so the inherited send and receive calls block.
  if (nonBlocking) {
    ULONG off = 0;
    ioctlsocket(m_socket, FIONBIO, &off);
  }
  return result;
}
