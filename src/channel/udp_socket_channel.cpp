/*
 * Implements a datagram channel over a UUDPSocket. Open resolves the stored host through the event
 * handler and fixes the socket's peer. Write sends each call as one datagram. Read and isAvailable
 * pull one datagram at a time into a buffer of kReceiveCapacity bytes, and m_pending counts the
 * unread bytes at its front; the socket is asked for another datagram only once that count reaches
 * zero. Open uses the host and port that setProperties stored, and every step also updates the
 * statistics record.
 */
#include "channel/udp_socket_channel.h"

#include <cstring>

#include "base/exception.h"
#include "base/message_format.h"
#include "channel/event_handler.h"

// The base gets no event handler; Open needs one set later, because host resolution goes through
// it.
UUDPSocketChannel::UUDPSocketChannel() : IUChannelImpl(nullptr), m_port(0), m_capacity(kReceiveCapacity), m_pending(0) {}

UUDPSocketChannel::~UUDPSocketChannel() {
  // Any exception from logging or Close is swallowed so that none leaves the destructor.
  try {
    U_LOG(80, u"UUDPSocketChannel::~UUDPSocketChannel()", u"enter");
    Close();
    U_LOG(80, u"UUDPSocketChannel::~UUDPSocketChannel()", u"exit");
  } catch (...) {
  }
}

int UUDPSocketChannel::Open() {
  static const WCHAR kName[] = u"UUDPSocketChannel::Open()";
  U_LOG(80, kName, u"enter");
  resetError();
  int result = 0;
  UException saved;
  try {
    if (m_bOpen)
      throw UException(0, UCutSourcePath(__FILE__), kName, __LINE__, u"%s",
                       u"UUDPSocketChannel::Open() - already opened!!\n");
    // Reopening sizes the buffer back to capacity and drops any bytes left from before.
    m_buffer.resize(m_capacity);
    m_pending = 0;
    U_LOG(48, kName, u"UDP - uEventHandlerResolveHostName");
    CString address;
    // Asks the handler for the first candidate (index 0) address of m_host; any non-zero answer
    // aborts the open.
    if (uEventHandlerResolveHostName(m_pEventHandler, m_host, 0, &address) != 0)
      U_THROW(kName, u"%s", u"name resolution failed!!\n");
    if (ULogEnabled(48))
      ULogWrite(48, __FILE__, __LINE__, kName, CString(u"UDP - uEventHandlerResolveHostName, ") + address);
    m_socket.setPeerHost(address);
    m_socket.setPeerPort(m_port);
    uEventHandlerSetPreferredIPForHostName(m_pEventHandler, m_host, address);
    m_bOpen = 1;
  }
  U_CATCH_BOUNDARY_RESULT(kName, u"UUDPSocketChannel::Open() - EXCEPTION", saved, result)
  if (result != 0) {
    Close();
    U_LOG(1, kName, u"error");
  }
  if (ULogEnabled(80)) ULogWrite(80, __FILE__, __LINE__, kName, formatMessage(u"exit", result));
  return result;
}

int UUDPSocketChannel::Close() {
  U_LOG(80, u"UUDPSocketChannel::Close()", u"enter");
  m_bOpen = 0;
  U_LOG(80, u"UUDPSocketChannel::Close()", u"exit");
  return -1;
}

int UUDPSocketChannel::receiveOne() {
  // The vector is empty until Open, so a receive before Open would otherwise write into no
  // storage.
  if (m_buffer.size() < m_capacity) m_buffer.resize(m_capacity);
  // At most m_capacity bytes are taken, so a longer datagram yields only its first 10000 bytes:
  // the test sends 12000 and reads 10000.
  const int n = m_socket.receive(m_buffer.data(), m_capacity);
  if (n >= 0) {
    m_pending = static_cast<DWORD>(n);
    m_stats.stats.ingress_in.m_value += static_cast<ULONGLONG>(n);
    m_stats.stats.ingress_in_count.m_value += 1;
    m_stats.stats.ingress_in_packets.m_value += 1;
    m_stats.stats.ingress_out_buffer.m_value = m_pending;
  }
  return n;
}

int UUDPSocketChannel::Read(BYTE* buffer, int length) {
  m_stats.stats.ingress_out_count.m_value += 1;
  if (m_pending == 0) {
    // Polls without waiting, so Read never blocks; 0 means nothing arrived.
    if (m_socket.isAvailable(0) == 0) return 0;
    const int n = receiveOne();
    if (n < 0) {
      U_LOG(2, u"UUDPSocketChannel::Read()", u"error");
      return n;
    }
  }
  // Takes min(pending, length). With 1500 pending, Read(buffer, 1000) returns 1000 and leaves 500,
  // which the next call returns without touching the socket.
  const DWORD n = length > 0 ? (m_pending < static_cast<DWORD>(length) ? m_pending : static_cast<DWORD>(length)) : 0;
  if (n > 0) {
    memcpy(buffer, m_buffer.data(), n);
    // memmove is needed because the remaining bytes overlap their new place at the front.
    memmove(m_buffer.data(), m_buffer.data() + n, m_pending - n);
  }
  m_stats.stats.ingress_out.m_value += n;
  m_pending -= n;
  m_stats.stats.ingress_out_buffer.m_value = m_pending;
  return static_cast<int>(n);
}

int UUDPSocketChannel::Write(const BYTE* data, int offset, int length) {
  const DWORD size = length > 0 ? static_cast<DWORD>(length) : 0;
  // These counters grow before the send, so they count failed sends too.
  m_stats.stats.egress_in_count.m_value += 1;
  m_stats.stats.egress_in.m_value += size;
  m_stats.stats.egress_in_packets.m_value += 1;
  m_stats.stats.egress_out_count.m_value += 1;
  int n = -1;
  UException saved;
  try {
    n = m_socket.send(data + offset, size);
  }
  U_CATCH_BOUNDARY_RESULT(u"UUDPSocketChannel::Write()", u"UUDPSocketChannel::Write() - EXCEPTION", saved, n)
  if (n >= 0) {
    m_sent += static_cast<ULONGLONG>(n);
    m_stats.stats.egress_out.m_value += static_cast<ULONGLONG>(n);
    m_stats.stats.egress_out_packets.m_value += 1;
  }
  return n;
}

int UUDPSocketChannel::shutdown(int) { return 0; }

int UUDPSocketChannel::isAvailable(DWORD waitMs) {
  // Receives only when no bytes are pending, so a partly read datagram is never overwritten; the
  // return value is the pending byte count.
  if (m_pending == 0 && m_socket.isAvailable(waitMs) != 0) receiveOne();
  return static_cast<int>(m_pending);
}

int UUDPSocketChannel::isWriteable() { return m_socket.isWriteable(); }

// The channel's own error takes precedence over the socket's.
int UUDPSocketChannel::getLastError() { return m_errorCode != 0 ? m_errorCode : m_socket.getErrorCode(); }

CString UUDPSocketChannel::getLastErrorText() { return m_errorCode != 0 ? m_errorText : m_socket.getErrorText(); }

int UUDPSocketChannel::setProperties(UPropertyList* properties) {
  if (!properties) return 0;
  CString host;
  int port = 0;
  firstHopFromProperties(*properties, host, port);
  m_host = host;
  m_port = static_cast<USHORT>(port);
  return 0;
}

int UUDPSocketChannel::getProperties(UPropertyList* properties) {
  if (!properties) return 0;
  properties->setProperty(u"TunnelTransportProto", u"UDP");
  properties->setProperty(u"TunnelHost", m_host);
  properties->setProperty(u"TunnelPort", static_cast<DWORD>(m_port));
  return 0;
}

SOCKET UUDPSocketChannel::getReadSocket() {
  SOCKET s = INVALID_SOCKET;
  UException saved;
  int result = 0;
  try {
    // If getHandle throws, the boundary catches it and INVALID_SOCKET is returned.
    s = m_socket.getHandle();
  }
  U_CATCH_BOUNDARY_RESULT(u"UUDPSocketChannel::getReadSocket()", u"UUDPSocketChannel::getReadSocket() - EXCEPTION",
                          saved, result)
  return s;
}

SOCKET UUDPSocketChannel::getWriteSocket() { return getReadSocket(); }
