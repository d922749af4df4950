/*
 * The base channel layer passes each operation to the transport channel below it and adds an open
 * flag, traffic totals and four-way statistics counting. Reads and writes each come in a byte form
 * and a buffer form. Outside pass-through, the buffer forms copy through a temporary block and
 * call the byte forms, so the counting is done once. In pass-through they go straight to the
 * transport and count for themselves. Open and Close change the open flag only when pass-through
 * is off.
 */
#include "channel/channel.h"

#include <new>

#include "base/auto_memory.h"
#include "base/message_format.h"
#include "base/system_texts.h"

namespace {

// Indexed directly by the ChannelType code, so the order must match the enum values 0 to 26.
const WCHAR* const kTypeNames[] = {
    u"SocketChannel",        u"ProxyChannel",
    u"SSLChannel",           u"HTTPChannel",
    u"CompressionChannel",   u"PassiveFTPChannel",
    u"DTLSChannel",          u"DTLSChannelImpl",
    u"TWyneChannel",         u"FECChannel",
    u"ModemEmulatorChannel", u"GZIPCompressionChannel",
    u"UDPSocketChannel",     u"FramePacketizerChannel",
    u"UBufferChannel",       u"UPacketMemoryBufChannel",
    u"UTunChannel",          u"UVemtoFramePacketizerChannel",
    u"UVemtoPPPEmulationChannel", u"PPPEmulationChannel",
    u"ULithweaveCtrlServerChannel", u"PeerEmulatorChannel",
    u"URawUDPChannel",       u"ULoggingChannel",
    u"UConsoleChannel",      u"UPacketLoopbackChannel",
    u"UGenericType",
};

// Returned by the socket queries when there is no transport.
constexpr SOCKET kNoSocket = static_cast<SOCKET>(-1);

}  // namespace

CString ChannelType::toString(int code) {
  // The bound is the table's length, 27 entries: codes -1 and 27 both give "unknown".
  if (code < 0 || code >= static_cast<int>(sizeof(kTypeNames) / sizeof(kTypeNames[0]))) return CString(u"unknown");
  return CString(kTypeNames[code]);
}

// The channel starts closed, with pass-through off and zero totals; the transport may be null.
IUChannelImpl::IUChannelImpl(IUChannel* transport)
    : m_pEventHandler(UGetDefaultEventHandler()),
      m_iTransport(transport),
      m_companion(nullptr),
      m_bOpen(0),
      m_passThrough(0),
      m_received(0),
      m_sent(0) {}

// Only the pointers are cleared; nothing is deleted.
IUChannelImpl::~IUChannelImpl() {
  m_pEventHandler = nullptr;
  m_iTransport = nullptr;
}

int IUChannelImpl::Open() {
  int result = -1;
  // An already opened transport counts as success (0) and is not opened again; with no transport
  // the result is -1.
  if (m_iTransport) result = m_iTransport->isOpened() ? 0 : m_iTransport->Open();
  // In pass-through the result goes back as is, leaving the open flag and the own error untouched.
  if (m_passThrough) return result;
  // The own error is cleared even when the open failed.
  resetError();
  if (result >= 0) m_bOpen = 1;
  return result;
}

int IUChannelImpl::Close() {
  U_LOG(80, u"IUChannelImpl::Close()", u"enter");
  // Outside pass-through the channel is marked closed even when the transport's Close fails.
  int result = m_iTransport ? m_iTransport->Close() : -1;
  if (!m_passThrough) {
    m_bOpen = 0;
    U_LOG(80, u"IUChannelImpl::Close()", formatMessage(u"exit", result));
  }
  return result;
}

// This is the channel's own flag, not the transport's; pass-through leaves it at its last value.
int IUChannelImpl::isOpened() { return m_bOpen; }

int IUChannelImpl::Read(BYTE* buffer, int length) {
  if (!m_iTransport) return -1;
  int n = m_iTransport->Read(buffer, length);
  if (n <= 0) return n;
  // With a null buffer the bytes count only as ingress out and are left out of the received total.
  if (buffer) {
    m_received += static_cast<ULONGLONG>(n);
    countIngressIn(static_cast<ULONGLONG>(n));
  }
  countIngressOut(static_cast<ULONGLONG>(n));
  return n;
}

int IUChannelImpl::Read(UAutoRefPtr<UXBuf>& buffer, int maxBytes) {
  if (m_passThrough) {
    if (!m_iTransport) return -1;
    int n = m_iTransport->Read(buffer, maxBytes);
    if (n <= 0) return n;
    if (buffer) {
      m_received += static_cast<ULONGLONG>(n);
      // Ingress in counts the buffer's whole size, which exceeds n when the buffer already held
      // data.
      countIngressIn(static_cast<ULONGLONG>(buffer->getSize()));
    }
    countIngressOut(static_cast<ULONGLONG>(n));
    return n;
  }
  // A maxBytes of 0 or less reads up to 10240 bytes. For example, a transport giving 300 bytes
  // appends those 300 to the buffer (created if null), and the byte form counts them.
  const int size = maxBytes > 0 ? maxBytes : kDefaultReadBlock;
  AutoMemory block(size);
  int n = Read(block.getBlock(), size);
  if (n > 0) {
    if (!buffer) buffer = UXBuf::create();
    buffer->copyBufToTail(block.getBlock(), n);
  }
  return n;
}

int IUChannelImpl::Write(const BYTE* data, int offset, int length) {
  // The attempt is counted before forwarding, with a negative length counted as 0, so failed
  // writes still appear as egress in.
  countEgressIn(static_cast<ULONGLONG>(length > 0 ? length : 0));
  int result = m_iTransport ? m_iTransport->Write(data, offset, length) : -1;
  if (result >= 0) {
    m_sent += static_cast<ULONGLONG>(result);
    countEgressOut(static_cast<ULONGLONG>(result));
    return result;
  }
  // Any negative result closes the channel, after which isAvailable and isWriteable return -1.
  m_bOpen = 0;
  U_LOG(2, u"IUChannelImpl::Write()", u"write to transport failed, mark the channel as closed");
  return result;
}

int IUChannelImpl::Write(UAutoRefPtr<UXBuf>& buffer) {
  if (m_passThrough) {
    // The buffer must be non-null here, because its size is read before any check.
    countEgressIn(static_cast<ULONGLONG>(buffer->getSize()));
    if (!m_iTransport) return -1;
    int result = m_iTransport->Write(buffer);
    if (result >= 0) {
      m_sent += static_cast<ULONGLONG>(result);
      countEgressOut(static_cast<ULONGLONG>(result));
    }
    return result;
  }
  // The whole buffer is drained and the caller's reference dropped, so buffer is null afterwards
  // whatever the write returns. A 500-byte buffer becomes Write(block, 0, 500).
  const LONG total = buffer ? buffer->getSize() : 0;
  AutoMemory block(total);
  LONG moved = buffer ? buffer->extractToBuf(block.getBlock(), total) : 0;
  buffer.reset();
  return Write(block.getBlock(), 0, moved);
}

// With no transport the result is 3.
int IUChannelImpl::ioControl(int a, int b, int c, int d) { return m_iTransport ? m_iTransport->ioControl(a, b, c, d) : 3; }

int IUChannelImpl::setPassThrough(bool passThrough) {
  m_passThrough = passThrough ? 1 : 0;
  return 0;
}

int IUChannelImpl::shutdown(int how) { return m_iTransport ? m_iTransport->shutdown(how) : 0; }

int IUChannelImpl::isAvailable(DWORD waitMs) {
  if (ULogEnabled(112))
    ULogWrite(112, __FILE__, __LINE__, u"IUChannelImpl::isAvailable()",
              formatMessage(u"enter (m_bOpen)", m_bOpen, static_cast<const void*>(this)));
  // Only an open channel asks the transport; a closed one returns -1 without waiting.
  if (isOpened()) return m_iTransport ? m_iTransport->isAvailable(waitMs) : 0;
  U_LOG(48, u"IUChannelImpl::isAvailable()", u"is not open");
  return -1;
}

int IUChannelImpl::isWriteable() {
  if (!isOpened()) return -1;
  return m_iTransport ? m_iTransport->isWriteable() : 0;
}

int IUChannelImpl::getLastError() {
  // The own error takes precedence unless it is 0 or -1, which defer to the transport.
  if (m_errorCode != 0 && m_errorCode != -1) return m_errorCode;
  return m_iTransport ? m_iTransport->getLastError() : 0;
}

CString IUChannelImpl::getLastErrorText() {
  if (m_errorCode != 0 && m_errorCode != -1)
    return m_errorText.GetLength() ? m_errorText : SGetErrorMessage(static_cast<DWORD>(m_errorCode));
  return m_iTransport ? m_iTransport->getLastErrorText() : CString();
}

void IUChannelImpl::firstHopFromProperties(UPropertyList& properties, CString& host, int& port) {
  host = properties.getProperty(u"ProxyHost");
  port = properties.getProperty(u"ProxyPort", 0);
  if (host.GetLength() == 0 || port == 0) {
    host = properties.getProperty(u"TunnelHost");
    port = properties.getProperty(u"TunnelPort", 0);
  }
}

int IUChannelImpl::setProperties(UPropertyList* properties, int mode) {
  // The one-argument call is virtual, so a subclass's override receives mode-1 lists.
  if (mode == 1) return setProperties(properties);
  return m_iTransport ? m_iTransport->setProperties(properties, mode) : 0;
}

int IUChannelImpl::setProperties(UPropertyList* properties) {
  return m_iTransport ? m_iTransport->setProperties(properties) : 0;
}

int IUChannelImpl::getProperties(UPropertyList* properties) {
  return m_iTransport ? m_iTransport->getProperties(properties) : 0;
}

int IUChannelImpl::getTraffic(ULONGLONG* received, ULONGLONG* sent) {
  if (received) *received = m_received;
  if (sent) *sent = m_sent;
  return 0;
}

void IUChannelImpl::resetStats() {
  m_received = 0;
  m_sent = 0;
  // Assigning a default record zeroes every counter at once.
  m_stats = UStatsChannel();
}

UAutoRefPtr<UStatsChannel> IUChannelImpl::getStats() {
  // The caller gets a copy tagged with this channel's type name, so later traffic does not change
  // it.
  UAutoRefPtr<UStatsChannel> copy(check_new(new (std::nothrow) UStatsChannel(m_stats)));
  copy->id.m_value = ChannelType::toString(getType());
  return copy;
}

LONGLONG IUChannelImpl::getUnsentBytes() { return m_iTransport ? m_iTransport->getUnsentBytes() : 0; }

// The shared timing record is ignored at this level.
void IUChannelImpl::setSharedCounters(UReadTimingRecord*) {}

int IUChannelImpl::setEventHandler(IUEventHandler* handler) {
  m_pEventHandler = handler;
  return m_iTransport ? m_iTransport->setEventHandler(handler) : 0;
}

SOCKET IUChannelImpl::getReadSocket() { return m_iTransport ? m_iTransport->getReadSocket() : kNoSocket; }
SOCKET IUChannelImpl::getWriteSocket() { return m_iTransport ? m_iTransport->getWriteSocket() : kNoSocket; }
HANDLE IUChannelImpl::getReadEvent() { return m_iTransport ? m_iTransport->getReadEvent() : nullptr; }
HANDLE IUChannelImpl::getWriteEvent() { return m_iTransport ? m_iTransport->getWriteEvent() : nullptr; }

IUChannel* IUChannelImpl::setCompanionChannel(IUChannel* companion) {
  IUChannel* previous = m_companion;
  m_companion = companion;
  // The companion is always stored here, but the previous one is returned only when there is no
  // transport; otherwise the transport's answer is returned.
  return m_iTransport ? m_iTransport->setCompanionChannel(companion) : previous;
}

IUChannel* IUChannelImpl::getCompanionChannel() { return m_companion; }
void IUChannelImpl::setTransport(IUChannel* transport) { m_iTransport = transport; }
IUChannel* IUChannelImpl::getTransport() { return m_iTransport; }

int IUChannelImpl::CloseAll() {
  U_LOG(80, u"IUChannelImpl::CloseAll()", u"enter");
  // At this level closing all is closing this channel, which forwards to the transport.
  int result = Close();
  U_LOG(80, u"IUChannelImpl::CloseAll()", formatMessage(u"exit", result));
  return result;
}

int IUChannelImpl::OnPushEvent() { return m_iTransport ? m_iTransport->OnPushEvent() : 0; }
