/*
 * The setters only record hosts and ports. The peer is resolved by PeerInit when first needed and
 * kept in m_peerList and m_peer until close. The socket is made by SocketInit in the family of the
 * first address that needs one, and a pending bind runs before the next send or receive, resolving
 * the local host in the peer's family so both fit the same socket. receiveAnswer turns the
 * platform's receive results into counts and codes, and receiveEx drops datagrams that do not
 * match the peer on unconnected sockets.
 */
#include "net/udp_socket.h"

#include <cstring>
#include <memory>
#include <vector>

#include "base/exception.h"
#include "base/m_strings.h"
#include "base/message_format.h"
#include "base/system_texts.h"
#include "net/resolve.h"
#include "net/socket_wait.h"

namespace {

// Frees an address list when the scope ends, also when a failure is raised.
struct AddressListGuard {
  // Stays null until PeerInit fills it, so a failed resolution frees nothing.
  PADDRINFOA list = nullptr;
  ~AddressListGuard() {
    if (list) freeaddrinfo(list);
  }
};

// Room for the largest socket address (IPv6).
const int kSourceRoom = 28;

}  // namespace

// No socket, no peer and no pending bind: a bind happens only after a local setter is called.
UUDPSocket::UUDPSocket()
    : m_localPort(0),
      m_peerPort(0),
      m_socket(INVALID_SOCKET),
      m_bindPending(0),
      m_connected(0),
      m_peer(nullptr),
      m_peerList(nullptr) {}

// An exception escaping a destructor would end the program, so anything close raises is swallowed
// here.
UUDPSocket::~UUDPSocket() {
  try {
    close();
  } catch (...) {
  }
}

void UUDPSocket::setPeerPort(USHORT port) { m_peerPort = port; }
USHORT UUDPSocket::getPeerPort() { return m_peerPort; }
// A null host is stored as empty, which PeerInit then rejects with "address is unknown".
void UUDPSocket::setPeerHost(LPCWSTR host) { m_peerHost = host ? host : u""; }
CString UUDPSocket::getPeerHost() { return m_peerHost; }

// Any port, 0 included, marks a bind as pending.
void UUDPSocket::setLocalPort(USHORT port) {
  m_localPort = port;
  m_bindPending = 1;
}

USHORT UUDPSocket::getLocalPort() { return m_localPort; }

void UUDPSocket::setLocalHost(LPCWSTR host) {
  m_localHost = host ? host : u"";
  m_bindPending = 1;
}

CString UUDPSocket::getLocalHost() { return m_localHost; }

// A list left from before is freed, with an error logged, before resolving again. The port is
// passed as decimal service text, so 4000 becomes "4000".
void UUDPSocket::PeerInit(PADDRINFOA* list, PADDRINFOA* entry, const CString& host, USHORT port, int family) {
  U_LOG(U_LOG_DEBUG, u"UUDPSocket::PeerInit ", formatMessage(u" host, port", host, port));
  if (*list) {
    U_LOG(U_LOG_ERROR, u"UUDPSocket::PeerInit ", u"NULL != a_addrinfo");
    freeaddrinfo(*list);
  }
  *list = nullptr;
  *entry = nullptr;
  ADDRINFOA hints = {};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  CString service;
  service.Format(u"%d", static_cast<int>(port));
  if (getaddrinfoT(host, service, &hints, list) != 0) {
    const int code = WSAGetLastError();
    const CString text = SGetErrorMessage(static_cast<DWORD>(code));
    throw UException(-1, UCutSourcePath(__FILE__), u"UUDPSocket::PeerInit ", __LINE__, u"EXCEPTION - %s, %s, %d, %s",
                     u"Unable to resolve", static_cast<LPCWSTR>(host), code, static_cast<LPCWSTR>(text));
  }
  // The scan stops at the first IPv4 or IPv6 element; elements of other families are passed over.
  for (PADDRINFOA a = *list; a && !*entry; a = a->ai_next)
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6) *entry = a;
  if (!*list) U_LOG(U_LOG_ERROR, u"UUDPSocket::PeerInit ", u"a_addrinfo is NULL");
  if (!*entry) U_LOG(U_LOG_ERROR, u"UUDPSocket::PeerInit ", u"a_peer is NULL");
}

void UUDPSocket::PeerInit() {
  // Once resolved, the peer is reused until close clears m_peer.
  if (m_peer) return;
  if (m_peerPort == 0) {
    U_LOG(U_LOG_ERROR, u"UUDPSocket::PeerInit", formatMessage(u"host, port)", m_peerHost, m_peerPort));
    U_THROW(u"UUDPSocket::PeerInit", u"EXCEPTION - %s", u"port is unknown");
  }
  if (m_peerHost.GetLength() == 0) U_THROW(u"UUDPSocket::PeerInit", u"EXCEPTION - %s", u"address is unknown");
  // Family 0 lets the peer resolve to either family.
  PeerInit(&m_peerList, &m_peer, m_peerHost, m_peerPort, 0);
}

void UUDPSocket::SocketInit(const ADDRINFOA* entry) {
  // An existing socket is kept whatever the entry's family, so the first address that made it
  // decides the family.
  if (m_socket != INVALID_SOCKET) return;
  if (!entry) U_THROW(u"UUDPSocket::SocketInit()", u"EXCEPTION - %s", u"invalid peer");
  m_socket = ::socket(entry->ai_family, entry->ai_socktype, entry->ai_protocol);
  if (m_socket == INVALID_SOCKET)
    U_THROW(u"UUDPSocket::SocketInit()", u"EXCEPTION - %s, %d", u"socket failed", WSAGetLastError());
}

SOCKET UUDPSocket::getHandle() {
  if (m_socket == INVALID_SOCKET) {
    // Making the handle resolves the peer first, so without a peer port or host this raises.
    PeerInit();
    SocketInit(m_peer);
  }
  return m_socket;
}

void UUDPSocket::bind() {
  // Runs only when a local setter was called since the last successful bind.
  if (!m_bindPending) return;
  // The local address takes the peer's family.
  if (m_peerHost.GetLength() != 0) PeerInit();
  // The local list is freed on leaving, also when raising; entry points into it and is used only
  // inside this call.
  AddressListGuard local;
  PADDRINFOA entry = nullptr;
  PeerInit(&local.list, &entry, m_localHost, m_localPort, m_peer ? m_peer->ai_family : AF_UNSPEC);
  if (!entry) U_THROW(u"UUDPSocket::bind", u"EXCEPTION - %s", u"no local address of the socket's family");
  SocketInit(entry);
  if (m_socket == INVALID_SOCKET) getHandle();
  const int rc = ::bind(m_socket, entry->ai_addr, static_cast<int>(entry->ai_addrlen));
  if (rc != 0)
    U_THROW(u"UUDPSocket::bind", u"EXCEPTION - %s, %d, %d", u" bind failed(res, error", rc, WSAGetLastError());
  // Cleared only after a successful bind, so a raised failure leaves it pending and the next send
  // or receive tries again.
  m_bindPending = 0;
}

int UUDPSocket::connect() {
  PeerInit();
  getHandle();
  const int rc = ::connect(m_socket, m_peer->ai_addr, static_cast<int>(m_peer->ai_addrlen));
  // m_connected makes receiveEx use recv and skip its source check.
  if (rc == 0) m_connected = 1;
  return rc;
}

int UUDPSocket::send(const ADDRINFOA* peerEntry, const void* data, DWORD length) {
  // A zero length answers before any bind or socket creation.
  if (length == 0) return 0;
  if (m_bindPending) bind();
  SocketInit(peerEntry);
  int result = 0;
  UException saved;
  try {
    const char* p = static_cast<const char*>(data);
    DWORD left = length;
    while (left > 0) {
      const int n = ::sendto(m_socket, p, static_cast<int>(left), 0, peerEntry->ai_addr,
                             static_cast<int>(peerEntry->ai_addrlen));
      if (n == SOCKET_ERROR) {
        const int code = WSAGetLastError();
        setError(code, SGetErrorMessage(static_cast<DWORD>(code)));
        U_THROW(u"UUDPSocket::send", u"EXCEPTION - %s, %s", u"send() error", static_cast<LPCWSTR>(m_errorText));
      }
      // n bytes are skipped and the loop sends the rest until left reaches 0.
      p += n;
      left -= static_cast<DWORD>(n);
    }
    result = static_cast<int>(length);
  }
  U_CATCH_BOUNDARY_RESULT(u"UUDPSocket::send", u"UUDPSocket::send:EXCEPTION!!!", saved, result)
  return result;
}

int UUDPSocket::send(const void* data, DWORD length) {
  PeerInit();
  return send(m_peer, data, length);
}

int UUDPSocket::write(const char* text) { return send(text, static_cast<DWORD>(strlen(text))); }

// 0 from the platform means an empty datagram (-2). WSAEMSGSIZE means it was cut to size, so size
// is answered. WSAEWOULDBLOCK answers 0 with *error still set. Other codes are recorded; aborts
// and resets are not logged.
int UUDPSocket::receiveAnswer(int n, DWORD size, int* error) {
  if (n == 0) return -2;
  if (n > 0) return n;
  *error = WSAGetLastError();
  if (*error == WSAEMSGSIZE) return static_cast<int>(size);
  if (*error == WSAEWOULDBLOCK) return 0;
  setError(*error, SGetErrorMessage(static_cast<DWORD>(*error)));
  if (*error != WSAECONNABORTED && *error != WSAECONNRESET)
    ERRORLOGLEVEL2(u"UUDPSocket::receive() - receive error = %d \n", *error);
  return -1;
}

int UUDPSocket::receive(void* buffer, DWORD size, int* error, sockaddr* fromAddress, int* fromLength) {
  *error = 0;
  // Binding before getHandle lets a receive-only object with just a local address get its socket
  // from bind, without needing a peer.
  if (m_bindPending) bind();
  getHandle();
  const int n = ::recvfrom(m_socket, static_cast<char*>(buffer), static_cast<int>(size), 0, fromAddress, fromLength);
  return receiveAnswer(n, size, error);
}

int UUDPSocket::receiveEx(void* buffer, DWORD size, int* error) {
  if (m_connected) {
    *error = 0;
    getHandle();
    const int n = ::recv(m_socket, static_cast<char*>(buffer), static_cast<int>(size), 0);
    return receiveAnswer(n, size, error);
  }
  sockaddr_in6 source = {};
  // sockaddr_in6 has room for either family's source; length tells recvfrom how much room there
  // is.
  int length = kSourceRoom;
  const int result = receive(buffer, size, error, reinterpret_cast<sockaddr*>(&source), &length);
  if (!m_peer) return result;
  // Only a datagram that arrived has a source to compare: a failure is passed on as one, and
  // "nothing yet" stays nothing.
  if (result == -1 || (result == 0 && *error == WSAEWOULDBLOCK)) return result;
  const USHORT port = ntohs(source.sin6_port);  // at the same place in both families
  // Only the family and the port are compared, not the address: with peer port 4000, a datagram
  // from port 4001 is dropped, while with peer port 0 any port passes.
  if (source.sin6_family == m_peer->ai_family && (m_peerPort == 0 || port == m_peerPort)) return result;
  U_LOG(U_LOG_DEBUG, u"UUDPSocket::receiveEx",
        formatMessage(u"UDP packet discarded (AF_ family, port)", static_cast<int>(source.sin6_family), port));
  *error = 0;
  return 0;
}

int UUDPSocket::receive(void* buffer, DWORD size) {
  int error = 0;
  return receiveEx(buffer, size, &error);
}

CString UUDPSocket::receiveString(DWORD maxLength) {
  // The cap keeps maxLength + 1 in range: 0xFFFFFFFF becomes 0x7FFFFFFE, making a block of
  // 0x7FFFFFFF bytes.
  if (maxLength >= 0x7FFFFFFF) maxLength = 0x7FFFFFFE;
  std::vector<char> block(static_cast<size_t>(maxLength) + 1, 0);
  const int n = receive(block.data(), maxLength);
  // -1, -2 and 0 all give empty text; a cut datagram answers maxLength, and its terminator still
  // lands inside the block.
  block[n > 0 ? static_cast<size_t>(n) : 0] = 0;
  return createString(block.data());
}

int UUDPSocket::isAvailable(DWORD timeoutMs) {
  // A timeout of 0 asks for the byte count with FIONREAD instead of waiting with select.
  if (timeoutMs == 0) {
    ULONG count = 0;
    if (ioctlsocket(m_socket, FIONREAD, &count) != 0) return -1;
    return static_cast<int>(count);
  }
  const int n = vemto::WaitReadable(m_socket, timeoutMs);
  if (n == SOCKET_ERROR) {
    U_LOG(U_LOG_WARNING, u"UUDPSocket::isAvailable()", formatMessage(u"select() error", WSAGetLastError()));
    return -1;
  }
  return n;
}

int UUDPSocket::isWriteable() {
  const int n = vemto::PollWriteable(m_socket);
  // A select failure answers 0, the same as "would block".
  if (n == SOCKET_ERROR) {
    U_LOG(U_LOG_WARNING, u"UUDPSocket::isWriteable()", formatMessage(u"select() error", WSAGetLastError()));
    return 0;
  }
  return n;
}

int UUDPSocket::close() {
  // Clearing the flag first makes receiveEx check sources again after a reopen.
  m_connected = 0;
  int result = 0;
  if (m_socket != INVALID_SOCKET) {
    U_LOG(U_LOG_DEBUG, u"UUDPSocket::close()", formatMessage(u"closing socket", static_cast<const void*>(this)));
    result = closesocket(m_socket);
    if (result != 0)
      U_LOG(U_LOG_WARNING, u"UUDPSocket::close()",
            formatMessage(u"UUDPSocket::close() - closesocket error=", WSAGetLastError()));
  }
  m_socket = INVALID_SOCKET;
  // m_peer points into m_peerList, so both are dropped together and the next PeerInit resolves
  // anew.
  if (m_peerList) freeaddrinfo(m_peerList);
  m_peerList = nullptr;
  m_peer = nullptr;
  U_LOG(U_LOG_DEBUG, u"UUDPSocket::close()", formatMessage(u"exit", result));
  return result;
}
