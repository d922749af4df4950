// The DTLS channel: a tunnel's data as DTLS records over its own UDP socket, through the crypto
// library. UDTLSChannel is what the chain holds; it forwards the channel operations to its
// UDTLSChannelImpl (dtls_channel_impl.h), which does the work.
#pragma once

#include "channel/channel.h"

class UDTLSChannelImpl;

class IUDTLSChannel : public IUChannelImpl {
 public:
  IUDTLSChannel() : IUChannelImpl(nullptr) {}
  // 0 client, 1 server.
  virtual int setMode(int mode) = 0;
};

class UDTLSChannel : public IUDTLSChannel {
 public:
  // Raises "UDTLSChannelImplCreate() failed" when the implementation cannot be made, and the
  // crypto library's set-up failure.
  UDTLSChannel();
  ~UDTLSChannel() override;

  using IUChannelImpl::Read;
  using IUChannelImpl::Write;
  using IUChannelImpl::setProperties;

  ChannelType::Type getType() override { return ChannelType::DTLSChannel; }
  int Open() override;
  int Close() override;
  int isOpened() override;
  int Read(BYTE* buffer, int length) override;
  int Write(const BYTE* data, int offset, int length) override;
  int shutdown(int how) override;
  int isAvailable(DWORD waitMs) override;
  int isWriteable() override;
  int getLastError() override;
  CString getLastErrorText() override;
  int setProperties(UPropertyList* properties) override;
  int getProperties(UPropertyList* properties) override;
  int getTraffic(ULONGLONG* received, ULONGLONG* sent) override;
  void resetStats() override;
  UAutoRefPtr<UStatsChannel> getStats() override;
  SOCKET getReadSocket() override;
  SOCKET getWriteSocket() override;
  int setMode(int mode) override;

  UDTLSChannelImpl* impl() const { return m_pImpl; }

 private:
  UDTLSChannelImpl* m_pImpl;
};
