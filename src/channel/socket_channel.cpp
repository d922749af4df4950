/*
 * Carries a channel's bytes over one blocking socket. Open asks the event handler for the host's
 * addresses one at a time and connects to each until one accepts. Read and Write pass through to
 * the socket and add to the channel's counters. The egress counters come from the socket's own
 * totals, counted from a baseline taken when the socket is set and when Open succeeds. Errors the
 * channel set itself come before the socket's.
 */
#include "channel/socket_channel.h"

#include "base/exception.h"
#include "base/message_format.h"

namespace {

const WCHAR kNoSuchHost[] = u"No such host is known.";
const WCHAR kUnreachable[] = u"The network location cannot be reached.";

// A socket without stats counts as all zeros, so later differences start from nothing.
SocketStats snapshot(USocketBlocking* socket) {
  SocketStats* stats = socket->getStats();
  return stats ? *stats : SocketStats{0, 0, 0, 0};
}

}  // namespace

USocketChannel::USocketChannel(USocketBlocking* socket)
    : IUChannelImpl(nullptr), m_pSocket(socket), m_baseline{0, 0, 0, 0} {
  // Taking the baseline here means refreshStats later adds only traffic sent after this channel
  // took the socket.
  if (m_pSocket) m_baseline = snapshot(m_pSocket);
}

USocketChannel::~USocketChannel() {
  try {
    if (ULogEnabled(80))
      ULogWrite(80, __FILE__, __LINE__, u"USocketChannel::~USocketChannel()",
                formatMessage(u"enter, this, socket", static_cast<const void*>(this),
                              static_cast<const void*>(m_pSocket), m_bOpen));
    _close();
    U_LOG(80, u"USocketChannel::~USocketChannel()", u"exit");
  } catch (...) {
  }
}

void USocketChannel::setSocket(USocketBlocking* socket) {
  m_pSocket = socket;
  m_baseline = socket ? snapshot(socket) : SocketStats{0, 0, 0, 0};
}

int USocketChannel::Open() {
  static const WCHAR kName[] = u"USocketChannel::Open()";
  U_LOG(80, kName, u"enter");
  resetError();
  // The attempt index tells the resolver which address to hand out next; it goes up once per pass,
  // whether or not the connect worked.
  DWORD attempt = 0;
  CString address;
  bool connectFailed = false;  // an address of the resolver was tried and refused
  for (;;) {
    // Starts non-zero so that a failure before resolution, such as a null socket, ends the loop at
    // once.
    int resolved = 5;
    int result = 0;
    UException saved;
    try {
      if (!m_pSocket) U_THROW(kName, u"%s", u"m_pSocket is NULL");
      if (isOpened()) {
        U_LOG(2, kName, u"already opened");
        throw UBreakException();
      }
      resolved = uEventHandlerResolveHostName(m_pEventHandler, m_host, attempt, &address);
      ++attempt;
      // With no handler answer, the host text goes to the socket as it is.
      if (resolved == U_EVENT_NOT_HANDLED) {
        address = m_host;
      } else if (resolved != 0) {
        // No (further) address. After a refused address that refusal is the failure to report.
        if (!connectFailed) setError(WSAHOST_NOT_FOUND, kNoSuchHost);
        U_THROW(kName, u"%s", u"name resolution failed");
      }
      m_pSocket->setHost(address);
      if (m_pSocket->connect(kConnectTimeoutSeconds) != 0) {
        connectFailed = true;
        setError(ERROR_HOST_UNREACHABLE, kUnreachable);
        U_THROW(kName, u"%s", u"connect failed");
      }
      // The address that connected is reported back, so the handler can favour it for this host
      // next time.
      uEventHandlerSetPreferredIPForHostName(m_pEventHandler, m_host, address);
      m_bOpen = 1;
      // A fresh baseline after connecting keeps traffic queued before the open out of the first
      // refreshStats difference.
      m_baseline = snapshot(m_pSocket);
    }
    U_CATCH_BOUNDARY_RESULT(kName, u"USocketChannel::Open() - EXCEPTION!!\n", saved, result)
    if (result != 0) {
      _close();
      if (ULogEnabled(2))
        ULogWrite(2, __FILE__, __LINE__, kName, formatMessage(u"Failed to open socket channel to %1", address));
    }
    // The loop goes round again only when this attempt's address came from the resolver (resolved
    // 0) and the connect failed; any other failure or a success returns.
    if (result == 0 || resolved != 0) {
      if (ULogEnabled(80)) ULogWrite(80, __FILE__, __LINE__, kName, formatMessage(u"exit", result));
      return result;
    }
    U_LOG(48, kName, u"Retry with next IP address");
  }
}

int USocketChannel::_close() {
  U_LOG(80, u"USocketChannel::_close()", u"enter");
  if (m_pSocket) m_pSocket->close(TRUE);
  m_bOpen = 0;
  return 0;
}

int USocketChannel::Close() {
  static const WCHAR kName[] = u"USocketChannel::Close()";
  U_LOG(80, kName, u"enter");
  int result = 0;
  UException saved;
  try {
    result = _close();
  }
  U_CATCH_BOUNDARY_RESULT(kName, u"USocketChannel::Close() - EXCEPTION", saved, result)
  if (ULogEnabled(80)) ULogWrite(80, __FILE__, __LINE__, kName, formatMessage(u"exit", result));
  return result;
}

int USocketChannel::isOpened() {
  if (!m_pSocket) return 0;
  // A zero-timeout select tells, without waiting, whether the socket has something to read. Only
  // then is one byte peeked, which leaves the data in place for Read. Only a SOCKET_ERROR from
  // select or the peek marks the channel closed.
  if (m_bOpen) {
    const SOCKET s = m_pSocket->getHandle();
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval zero = {0, 0};
    int r = select(0, &readable, nullptr, nullptr, &zero);
    if (r > 0) {
      char peek;
      r = recv(s, &peek, 1, MSG_PEEK);
    }
    if (r == SOCKET_ERROR) {
      if (ULogEnabled(1))
        ULogWrite(1, __FILE__, __LINE__, u"USocketChannel::isOpened()",
                  formatMessage(u"Socket failure (error: %1)", WSAGetLastError()));
      _close();
    }
  }
  return m_bOpen;
}

int USocketChannel::Read(BYTE* buffer, int length) {
  if (!m_pSocket) return -1;
  const int n = m_pSocket->receive(buffer, static_cast<DWORD>(length > 0 ? length : 0));
  // -2 from receive means the peer shut the connection down; it goes back to the caller unchanged,
  // with no counters touched.
  if (n == -2) {
    U_LOG(48, u"USocketChannel::Read()", u"connection shut down");
    return -2;
  }
  if (n < 0) {
    if (ULogEnabled(48)) ULogWrite(48, __FILE__, __LINE__, u"USocketChannel::Read()", formatMessage(u"read error", n));
    return n;
  }
  // Received bytes count as both ingress in and ingress out, since nothing is buffered on the way
  // in.
  m_received += static_cast<ULONGLONG>(n);
  m_stats.stats.ingress_in.m_value += static_cast<ULONGLONG>(n);
  m_stats.stats.ingress_out.m_value += static_cast<ULONGLONG>(n);
  m_stats.stats.ingress_in_count.m_value += 1;
  m_stats.stats.ingress_out_count.m_value += 1;
  return n;
}

int USocketChannel::Write(const BYTE* data, int offset, int length) {
  if (!m_pSocket) return -1;
  const int n = m_pSocket->send(data + offset, static_cast<DWORD>(length > 0 ? length : 0));
  if (n < 0) return n;
  m_sent += static_cast<ULONGLONG>(n);
  refreshStats();
  m_stats.stats.egress_in_count.m_value += 1;
  m_stats.stats.egress_out_count.m_value += 1;
  return n;
}

void USocketChannel::refreshStats() {
  if (!m_pSocket) return;
  const SocketStats now = snapshot(m_pSocket);
  // The socket's queued and sent totals only grow, so differences from the baseline are the new
  // bytes. Example: baseline 100 queued and 80 sent, now 150 and 120: egress_in gains 50,
  // egress_out gains 40, and 30 bytes are waiting in the buffer.
  m_stats.stats.egress_in.m_value += now.bytesQueued - m_baseline.bytesQueued;
  m_stats.stats.egress_out.m_value += now.bytesSent - m_baseline.bytesSent;
  m_baseline = now;
  m_stats.stats.egress_out_buffer.m_value = now.bytesQueued - now.bytesSent;
}

UAutoRefPtr<UStatsChannel> USocketChannel::getStats() {
  refreshStats();
  return IUChannelImpl::getStats();
}

int USocketChannel::shutdown(int how) { return m_pSocket ? m_pSocket->shutdown(how) : -1; }

int USocketChannel::isAvailable(DWORD waitMs) {
  U_LOG(112, u"USocketChannel::isAvailable()", u"enter");
  if (!m_pSocket) {
    U_LOG(48, u"USocketChannel::isAvailable()", u"no m_pSocket");
    return -1;
  }
  return m_pSocket->isAvailable(waitMs);
}

int USocketChannel::isWriteable() { return m_pSocket ? m_pSocket->isWriteable() : -1; }

int USocketChannel::getLastError() {
  // The channel's own error from Open, such as WSAHOST_NOT_FOUND, hides whatever the socket last
  // recorded.
  if (m_errorCode != 0) return m_errorCode;
  return m_pSocket ? m_pSocket->getErrorCode() : 0;
}

CString USocketChannel::getLastErrorText() {
  if (m_errorCode != 0) return m_errorText;
  return m_pSocket ? m_pSocket->getErrorText() : CString();
}

int USocketChannel::setProperties(UPropertyList* properties) {
  if (!m_pSocket || !properties) {
    U_LOG(2, u"USocketChannel::setProperties()", u"Invalid socket");
    return -1;
  }
  CString host;
  int port = 0;
  // The host is only stored here; Open resolves it later, while the port goes straight to the
  // socket.
  firstHopFromProperties(*properties, host, port);
  m_host = host;
  return m_pSocket->setPort(static_cast<USHORT>(port));
}

int USocketChannel::getProperties(UPropertyList* properties) {
  if (!m_pSocket || !properties) {
    U_LOG(2, u"USocketChannel::getProperties()", u"Invalid socket");
    return -1;
  }
  properties->setProperty(u"TunnelHost", m_host);
  properties->setProperty(u"TunnelPort", static_cast<DWORD>(m_pSocket->getPort()));
  properties->setProperty(u"TunnelTransportProto", u"TCP");
  return 0;
}

LONGLONG USocketChannel::getUnsentBytes() {
  return m_pSocket ? static_cast<LONGLONG>(m_pSocket->getUnsentBytes()) : 0;
}

SOCKET USocketChannel::getReadSocket() { return m_pSocket ? m_pSocket->getHandle() : 0; }
SOCKET USocketChannel::getWriteSocket() { return m_pSocket ? m_pSocket->getHandle() : 0; }
HANDLE USocketChannel::getReadEvent() { return m_pSocket ? m_pSocket->getReadEvent() : nullptr; }
HANDLE USocketChannel::getWriteEvent() { return m_pSocket ? m_pSocket->getWriteEvent() : nullptr; }

// This channel sits on a socket, not on another channel, so any call raises.
void USocketChannel::setTransport(IUChannel*) {
  U_THROW(u"USocketChannel::setTransport()", u"%s", u"operation is not supported");
}
