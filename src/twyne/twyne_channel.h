// UTwyneChannel: the channel that speaks the Twyne session protocol over the channel below
// it. Above it are plain bytes; below it the 8-byte stream preamble and Twyne frames. Open
// runs the handshake when the session is new and opens one tunnelled connection with a SYN;
// Close exchanges FIN (and REUSE when negotiated) and keeps the session for the next Open.
//
// No lock and no thread: one thread drives the channel at a time.
#pragma once

#include <vector>

#include "channel/channel.h"
#include "twyne/stream_processor.h"

class UTwyneChannel : public IUChannelImpl {
 public:
  // The value getLastError gives while the session is in TWYNE_STATE_ERROR.
  static constexpr DWORD kProtocolError = 0xC5003001;
  static constexpr int kDefaultTunnelType = 3;
  static constexpr int kReadChunk = 32768;
  static constexpr DWORD kWaitTimeoutMs = 20000;
  static constexpr DWORD kWaitStepMs = 20;

  // The channel chain's maker of this channel, and its registration (UCodecManager::Init
  // registers it).
  static IUChannel* create(IUChannel* transport);
  static void registerFactory();

  // Throws "transport is NULL" without a transport.
  explicit UTwyneChannel(IUChannel* transport);
  // Closes the session and the transport (no FIN for an open tunnelled connection).
  ~UTwyneChannel() override;

  using IUChannelImpl::Read;
  using IUChannelImpl::Write;

  ChannelType::Type getType() override { return ChannelType::TWyneChannel; }
  int Open() override;
  int Close() override;
  int Read(BYTE* buffer, int length) override;
  // count when every encoded byte went to the transport; negative otherwise (-1 wrong state
  // or a failed session, -2 half closed, or the transport's negative result).
  int Write(const BYTE* data, int offset, int count) override;
  int shutdown(int how) override;
  int isAvailable(DWORD waitMs) override;
  int getLastError() override;
  int setProperties(UPropertyList* properties, int mode) override;
  int setProperties(UPropertyList* properties) override;
  int getProperties(UPropertyList* properties) override;
  void resetStats() override;
  UAutoRefPtr<UStatsChannel> getStats() override;
  void setSharedCounters(UReadTimingRecord* record) override { m_timing = record; }
  int CloseAll() override;

  // 0 when the transport has data, 1 on time-out.
  int WaitForIngressData(DWORD timeoutMs, DWORD stepMs);
  // Reads once from the transport and runs the bytes through the processor; the read's
  // result, or negative.
  int receiveData();
  // Queues buffer (may be none) and writes everything queued; the bytes written, 0 when
  // nothing was queued, or negative when the transport did not take them all.
  int sendData(const UAutoRefPtr<UXBuf>& buffer);
  int closeTunneledConnection();
  int closeTunnel();

  UTwyneStreamProcessor& getProcessor() { return m_processor; }
  DWORD getState() const { return m_processor.getState(); }
  int getTunnelType() const { return m_tunnelType; }
  bool isTunnelTypeGiven() const { return m_tunnelTypeGiven != 0; }
  const CString& getRemoteHost() const { return m_remoteHost; }
  WORD getRemotePort() const { return m_remotePort; }
  const CString& getResourceId() const { return m_resourceId; }
  const CString& getUUIDText() const { return m_uuidText; }

 private:
  void discardReport(LPCWSTR function);
  // After a failure that left the session in TWYNE_STATE_ERROR: the connection cannot go on.
  void closeOnError(LPCWSTR function);

  int m_tunnelType;
  CString m_uuidText;
  CString m_remoteHost;
  CString m_compressionText;
  CString m_resourceId;
  WORD m_remotePort;
  UAutoRefPtr<UXBuf> m_ingress;
  UAutoRefPtr<UXBuf> m_egress;
  UAutoRefPtr<UXBuf> m_plain;  // the bytes of the write in progress
  UTwyneStreamProcessor m_processor;
  BYTE m_tunnelTypeGiven;
  ULONGLONG m_uuLastMinWriteTime;
  UReadTimingRecord* m_timing;
  int m_lastInputBytes;
  int m_lastOutputBytes;
  ULONGLONG m_throughputSamples[4];
  ULONGLONG m_sampleCounter;
  std::vector<BYTE> m_sendBlock;  // the contiguous block of one transport write, kept for reuse
};
