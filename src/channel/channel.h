// The channel interface of the tunnel stack and its base class.
//
// Every layer of a stack is a channel: a byte-stream endpoint that reads and writes through
// the channel below it (its transport) and adds one function of its own. IUChannel is what
// users hold; IUChannelImpl implements every operation by passing it to the transport, with
// the bookkeeping all channels share (open flag, own last error, traffic totals and a
// UStatsChannel record). A concrete channel overrides only what it changes; one that
// overrides a byte form of Read or Write brings the base's buffer form back with a using
// declaration.
//
// Lifetime: a channel neither owns nor deletes its transport or its companion; the chain that
// built a stack owns all its channels and destroys them top first, so a channel's transport
// outlives it. The event handler must outlive the channel too.
//
// Results: 0 or a byte count on success, negative values or error codes on failure, -1 when
// there is no channel below. No lock: one thread drives a stack at a time.
#pragma once

#include "base/auto_ref.h"
#include "base/cstring.h"
#include "base/hash_table.h"
#include "base/object.h"
#include "base/xbuf.h"
#include "channel/channel_stats.h"
#include "channel/event_handler.h"
#include "platform/windows.h"

class ChannelType {
 public:
  enum Type : int {
    SocketChannel = 0,
    ProxyChannel = 1,
    SSLChannel = 2,
    HTTPChannel = 3,
    CompressionChannel = 4,
    PassiveFTPChannel = 5,
    DTLSChannel = 6,
    DTLSChannelImpl = 7,
    TWyneChannel = 8,
    FECChannel = 9,
    ModemEmulatorChannel = 10,
    GZIPCompressionChannel = 11,
    UDPSocketChannel = 12,
    FramePacketizerChannel = 13,
    UBufferChannel = 14,
    UPacketMemoryBufChannel = 15,
    UTunChannel = 16,
    UVemtoFramePacketizerChannel = 17,
    UVemtoPPPEmulationChannel = 18,
    PPPEmulationChannel = 19,
    ULithweaveCtrlServerChannel = 20,
    PeerEmulatorChannel = 21,
    URawUDPChannel = 22,
    ULoggingChannel = 23,
    UConsoleChannel = 24,
    UPacketLoopbackChannel = 25,
    UGenericType = 26,
  };
  // The type's name; "unknown" for any other code.
  static CString toString(int code);
};

// Six performance-counter readings a tunnel's pump shares with its tunnel-side session
// channel: the pump writes the read times and the wait interval, the session channel the
// three in between.
struct UReadTimingRecord {
  ULONGLONG readStart = 0;
  ULONGLONG readEnd = 0;
  ULONGLONG compressionStart = 0;
  ULONGLONG compressionEnd = 0;
  ULONGLONG writeEnd = 0;
  ULONGLONG waitInterval = 0;  // this read start minus the previous one
};

// Slots in this order; the session channel and its users rely on it.
class IUChannel : public UObject {
 public:
  ~IUChannel() override {}
  virtual ChannelType::Type getType() = 0;
  virtual int Open() = 0;
  virtual int Close() = 0;
  virtual int isOpened() = 0;
  // maxBytes 0: the default block size.
  virtual int Read(UAutoRefPtr<UXBuf>& buffer, int maxBytes) = 0;
  virtual int Read(BYTE* buffer, int length) = 0;
  virtual int Write(UAutoRefPtr<UXBuf>& buffer) = 0;
  // The bytes at data + offset.
  virtual int Write(const BYTE* data, int offset, int length) = 0;
  virtual int ioControl(int a, int b, int c, int d) = 0;
  virtual int setPassThrough(bool passThrough) = 0;
  virtual int shutdown(int how) = 0;
  virtual int isAvailable(DWORD waitMs) = 0;
  virtual int isWriteable() = 0;
  virtual int getLastError() = 0;
  virtual CString getLastErrorText() = 0;
  // mode 1: this channel takes the list (the one-argument form); other modes go down.
  virtual int setProperties(UPropertyList* properties, int mode) = 0;
  virtual int setProperties(UPropertyList* properties) = 0;
  virtual int getProperties(UPropertyList* properties) = 0;
  virtual int getTraffic(ULONGLONG* received, ULONGLONG* sent) = 0;
  virtual void resetStats() = 0;
  virtual UAutoRefPtr<UStatsChannel> getStats() = 0;
  virtual LONGLONG getUnsentBytes() = 0;
  virtual void setSharedCounters(UReadTimingRecord* record) = 0;
  virtual int setEventHandler(IUEventHandler* handler) = 0;
  virtual SOCKET getReadSocket() = 0;
  virtual SOCKET getWriteSocket() = 0;
  virtual HANDLE getReadEvent() = 0;
  virtual HANDLE getWriteEvent() = 0;
  virtual IUChannel* setCompanionChannel(IUChannel* companion) = 0;
  virtual IUChannel* getCompanionChannel() = 0;
  virtual void setTransport(IUChannel* transport) = 0;
  virtual IUChannel* getTransport() = 0;
  virtual int CloseAll() = 0;
  virtual int OnPushEvent() = 0;
};

class IUChannelImpl : public IUChannel {
 public:
  // The block a buffer-form Read uses when the caller names no size.
  static constexpr int kDefaultReadBlock = 10240;

  explicit IUChannelImpl(IUChannel* transport);
  ~IUChannelImpl() override;
  IUChannelImpl(const IUChannelImpl&) = delete;
  IUChannelImpl& operator=(const IUChannelImpl&) = delete;

  int Open() override;
  int Close() override;
  int isOpened() override;
  int Read(UAutoRefPtr<UXBuf>& buffer, int maxBytes) override;
  int Read(BYTE* buffer, int length) override;
  int Write(UAutoRefPtr<UXBuf>& buffer) override;
  int Write(const BYTE* data, int offset, int length) override;
  int ioControl(int a, int b, int c, int d) override;
  int setPassThrough(bool passThrough) override;
  int shutdown(int how) override;
  int isAvailable(DWORD waitMs) override;
  int isWriteable() override;
  int getLastError() override;
  CString getLastErrorText() override;
  int setProperties(UPropertyList* properties, int mode) override;
  int setProperties(UPropertyList* properties) override;
  int getProperties(UPropertyList* properties) override;
  int getTraffic(ULONGLONG* received, ULONGLONG* sent) override;
  void resetStats() override;
  UAutoRefPtr<UStatsChannel> getStats() override;
  LONGLONG getUnsentBytes() override;
  void setSharedCounters(UReadTimingRecord* record) override;
  int setEventHandler(IUEventHandler* handler) override;
  SOCKET getReadSocket() override;
  SOCKET getWriteSocket() override;
  HANDLE getReadEvent() override;
  HANDLE getWriteEvent() override;
  IUChannel* setCompanionChannel(IUChannel* companion) override;
  IUChannel* getCompanionChannel() override;
  void setTransport(IUChannel* transport) override;
  IUChannel* getTransport() override;
  int CloseAll() override;
  int OnPushEvent() override;

  bool isPassThrough() const { return m_passThrough != 0; }
  // The embedded record itself (getStats hands out copies).
  const UStatsDataFilter& statsFilter() const { return m_stats.stats; }

 protected:
  // The first hop of a socket-level channel: the proxy when the list names both its host and
  // port, else the tunnel's host and port.
  static void firstHopFromProperties(UPropertyList& properties, CString& host, int& port);
  // Counting helpers for the operations of the concrete channels.
  void countIngressIn(ULONGLONG bytes) {
    m_stats.stats.ingress_in.m_value += bytes;
    m_stats.stats.ingress_in_count.m_value += 1;
    m_stats.stats.ingress_in_packets.m_value += 1;
  }
  void countIngressOut(ULONGLONG bytes) {
    m_stats.stats.ingress_out.m_value += bytes;
    m_stats.stats.ingress_out_count.m_value += 1;
    m_stats.stats.ingress_out_packets.m_value += 1;
  }
  void countEgressIn(ULONGLONG bytes) {
    m_stats.stats.egress_in.m_value += bytes;
    m_stats.stats.egress_in_count.m_value += 1;
    m_stats.stats.egress_in_packets.m_value += 1;
  }
  void countEgressOut(ULONGLONG bytes) {
    m_stats.stats.egress_out.m_value += bytes;
    m_stats.stats.egress_out_count.m_value += 1;
    m_stats.stats.egress_out_packets.m_value += 1;
  }

  IUEventHandler* m_pEventHandler;
  IUChannel* m_iTransport;
  IUChannel* m_companion;
  int m_bOpen;
  BYTE m_passThrough;
  ULONGLONG m_received;
  ULONGLONG m_sent;
  UStatsChannel m_stats;
};
