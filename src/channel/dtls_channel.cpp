/*
 * Public DTLS channel that owns one UDTLSChannelImpl and forwards each channel operation defined
 * here to it. The implementation is made in the constructor and deleted in the destructor, so all
 * session state lives there.
 */
#include "channel/dtls_channel.h"

#include <new>

#include "base/exception.h"
#include "channel/dtls_channel_impl.h"

// nothrow new yields null rather than raising bad_alloc, so the failure is reported with this
// channel's own exception text.
UDTLSChannel::UDTLSChannel() : m_pImpl(new (std::nothrow) UDTLSChannelImpl()) {
  if (!m_pImpl) U_THROW(u"UDTLSChannel::UDTLSChannel()", u"%s", u"UDTLSChannelImplCreate() failed");
}

UDTLSChannel::~UDTLSChannel() { delete m_pImpl; }

// Each forwarder dereferences m_pImpl, which the constructor leaves non-null for the object's
// whole lifetime.
int UDTLSChannel::Open() { return m_pImpl->Open(); }
int UDTLSChannel::Close() { return m_pImpl->Close(); }
int UDTLSChannel::isOpened() { return m_pImpl->isOpened(); }
int UDTLSChannel::Read(BYTE* buffer, int length) { return m_pImpl->Read(buffer, length); }
int UDTLSChannel::Write(const BYTE* data, int offset, int length) { return m_pImpl->Write(data, offset, length); }
int UDTLSChannel::shutdown(int how) { return m_pImpl->shutdown(how); }
int UDTLSChannel::isAvailable(DWORD waitMs) { return m_pImpl->isAvailable(waitMs); }
int UDTLSChannel::isWriteable() { return m_pImpl->isWriteable(); }
int UDTLSChannel::getLastError() { return m_pImpl->getLastError(); }
CString UDTLSChannel::getLastErrorText() { return m_pImpl->getLastErrorText(); }
int UDTLSChannel::setProperties(UPropertyList* properties) { return m_pImpl->setProperties(properties); }
int UDTLSChannel::getProperties(UPropertyList* properties) { return m_pImpl->getProperties(properties); }
int UDTLSChannel::getTraffic(ULONGLONG* received, ULONGLONG* sent) { return m_pImpl->getTraffic(received, sent); }
void UDTLSChannel::resetStats() { m_pImpl->resetStats(); }
UAutoRefPtr<UStatsChannel> UDTLSChannel::getStats() { return m_pImpl->getStats(); }
SOCKET UDTLSChannel::getReadSocket() { return m_pImpl->getReadSocket(); }
SOCKET UDTLSChannel::getWriteSocket() { return m_pImpl->getWriteSocket(); }
int UDTLSChannel::setMode(int mode) { return m_pImpl->setMode(mode); }
