// The stream processors: between a session channel's transport bytes and the application's
// bytes. Ingress turns the byte stream into frames, hands each to the filter of its message
// id and repeats on the filter's output, level by level, until application data remains;
// what the filters answer is collected as bytes for the peer. Egress compresses the
// application's bytes with the current codec and wraps each codec frame in a session data
// frame.
//
// UStreamProcessor is the general processor with its own three filters; UTwyneStreamProcessor
// adds the session filter, the 8-byte stream preamble and the adaptive choice of the codec.
//
// No lock: calls on one processor must not overlap. The codecs it uses are process-wide and
// safe to share.
#pragma once

#include <vector>

#include "channel/channel_stats.h"
#include "twyne/stream_filter.h"
#include "twyne/twyne_filter.h"

// Takes BYTESTREAM_DATA frames off the stream into the processor's decoded data.
class UDataEndpointFilter : public UStreamFilter {
 public:
  explicit UDataEndpointFilter(const UAutoRefPtr<UXBuf>& output) : m_output(output) {}
  UAutoRefPtr<UFrame> encode(const UAutoRefPtr<UXBuf>& payload) override;
  UAutoRefPtr<UXBuf> decode(const UAutoRefPtr<UFrame>& frame, UAutoRefPtr<UFrame>& reply) override;

 private:
  UAutoRefPtr<UXBuf> m_output;
};

// A test filter: a frame's payload is its output, unchanged.
class UDecapsulateFilter : public UStreamFilter {
 public:
  virtual twyne_msgid getMsgId() const { return TEST_DECAPSULATE_FILTER; }
  UAutoRefPtr<UFrame> encode(const UAutoRefPtr<UXBuf>& payload) override;
  UAutoRefPtr<UXBuf> decode(const UAutoRefPtr<UFrame>& frame, UAutoRefPtr<UFrame>& reply) override;
};

// A test filter: a frame's payload is its output, and a copy goes back to the peer.
class UEchoFilter : public UStreamFilter {
 public:
  UAutoRefPtr<UFrame> encode(const UAutoRefPtr<UXBuf>& payload) override;
  UAutoRefPtr<UXBuf> decode(const UAutoRefPtr<UFrame>& frame, UAutoRefPtr<UFrame>& reply) override;
};

class UStreamProcessor : public UStreamFilterEventSink {
 public:
  static constexpr int kMaxLevels = 10;

  UStreamProcessor();
  ~UStreamProcessor() override;
  UStreamProcessor(const UStreamProcessor&) = delete;
  UStreamProcessor& operator=(const UStreamProcessor&) = delete;

  int onFilterEvent(UStreamFilter* filter, int code, DWORD value) override;

  // Feeds count bytes; what the filters answer is kept for getEgressData. Returns the bytes
  // consumed (0 and a record for no bytes). Exceptions of filters and codecs pass through.
  int processIngressData(const BYTE* bytes, DWORD count);
  // Consumes in (an incomplete frame stays in its level's slot); out gets the bytes for the
  // peer, or stays empty.
  virtual void processIngressData(UAutoRefPtr<UXBuf>& out, UAutoRefPtr<UXBuf>& in, int level);
  LONG getIngressDataSize() const { return m_decoded->getSize(); }
  // Moves all decoded data to target's tail.
  void getIngressData(UXBuf* target);
  // Copies and removes up to count decoded bytes; the number copied.
  LONG getIngressData(BYTE* memory, LONG count);
  virtual void processEgressData(UAutoRefPtr<UXBuf>& out, const UAutoRefPtr<UXBuf>& in);
  LONG getEgressDataSize() const { return m_sendBack.getSize(); }
  LONG getEgressData(BYTE* memory, LONG count);
  virtual void reset();
  // Copies of the four codec records: NULL, Deflate, LZO, bzip2.
  UAutoRefPtr<UStatsTWyne> getStats() const;
  void resetStats();
  // The filter serving a message id, or null.
  virtual UStreamFilter* getFilter(DWORD msgId);

  BYTE getRawDataMode() const { return m_rawDataMode; }
  void setRawDataMode(BYTE mode) { m_rawDataMode = mode; }

 protected:
  // The codec filter of a compression id from the process-wide codec manager, or null.
  static UStreamFilter* getCodecFilter(DWORD msgId);
  // The codec statistics record of a compression id's family, or null.
  UStatsDataFilter* codecStats(DWORD msgId);

  BYTE m_rawDataMode;
  UAutoRefPtr<UFrame> m_frames[kMaxLevels];
  UAutoRefPtr<UXBuf> m_decoded;
  UXBuf m_sendBack;
  UDataEndpointFilter m_endpoint;
  UDecapsulateFilter m_decapsulate;
  UEchoFilter m_echo;
  UStatsTWyne m_stats;

 private:
  UAutoRefPtr<UFrame>& frameSlot(int level, LPCWSTR function);
};

class UTwyneStreamProcessor : public UStreamProcessor {
 public:
  static constexpr int kPreambleLength = 8;
  static constexpr LONG kMaxChunk = 65535;
  // A bzip2 block shorter than this leaves stored, by the bzip2 null codec.
  static constexpr LONG kMinBZIP2Block = 17;

  // role: the session filter's (UTwyneFilter::ROLE_CLIENT or ROLE_SERVER).
  explicit UTwyneStreamProcessor(DWORD role = UTwyneFilter::ROLE_CLIENT);
  ~UTwyneStreamProcessor() override;

  // Loads the codec ladder when the session filter reaches TWYNE_STATE_CONNECTED.
  int onFilterEvent(UStreamFilter* filter, int code, DWORD value) override;
  using UStreamProcessor::processIngressData;
  // Takes the peer's preamble first (a last byte without its low bit set throws
  // "unsupported frame header encoding"); the output starts with this side's preamble until
  // it has gone out.
  void processIngressData(UAutoRefPtr<UXBuf>& out, UAutoRefPtr<UXBuf>& in, int level) override;
  void processEgressData(UAutoRefPtr<UXBuf>& out, const UAutoRefPtr<UXBuf>& in) override;
  void reset() override;
  UStreamFilter* getFilter(DWORD msgId) override;
  DWORD getState() const { return m_filter.getState(); }

  // The 8 preamble bytes, marked as sent; an empty buffer once they were.
  UAutoRefPtr<UXBuf> getPreamble();
  // The filter's operations, their frame serialised into a new buffer; none without a frame.
  UAutoRefPtr<UXBuf> openTunnel(const CString& host, WORD port, const CString& resourceId);
  UAutoRefPtr<UXBuf> closeTunnel();
  UAutoRefPtr<UXBuf> shutdownTunnel(int how);

  UTwyneFilter& getSessionFilter() { return m_filter; }
  // The codec set of the "CompressionString"; 0x02 until set.
  DWORD getLocalCodecSet() const { return m_localCodecs; }
  void setLocalCodecSet(DWORD codecs) { m_localCodecs = codecs; }

  // Adaptive compression.
  void resetTDRIState();
  // Compresses and frames one block: TWYNE_DATA frames of one codec frame of at most 65535
  // input bytes each.
  void doTDRIprocessing(UAutoRefPtr<UXBuf>& out, const UAutoRefPtr<UXBuf>& in);
  // Once per application write: a wait above 9 ticks asks for more compression, else less.
  void updateMetrics(ULONGLONG waitTime, ULONGLONG throughput);
  // True when the ladder's end stops the move.
  bool increaseCompression(ULONGLONG throughput);
  bool decreaseCompression(ULONGLONG throughput);
  static CString codecName(DWORD msgId);

  const std::vector<DWORD>& getCodecLadder() const { return m_ladder; }
  DWORD getCurrentCodec() const;
  int getCurrentCodecIndex() const { return m_iCurrentCodecIndex; }
  int getPrevCodecIndex() const { return m_iPrevCodecIndex; }
  DWORD getCodecChangeRequestCount() const { return m_dwCodecChangeRequestCount; }
  ULONGLONG getLastThroughput() const { return m_uuLastThroughput; }

 private:
  void processLevelZero(UAutoRefPtr<UXBuf>& out, UAutoRefPtr<UXBuf>& in);

  BYTE m_preambleReceived[kPreambleLength];
  DWORD m_preambleBytesReceived;
  DWORD m_preambleSent;
  UTwyneFilter m_filter;
  DWORD m_localCodecs;
  DWORD m_workingCodecs;
  std::vector<DWORD> m_ladder;
  int m_iCurrentCodecIndex;
  int m_iPrevCodecIndex;
  DWORD m_dwCodecChangeRequestCount;
  ULONGLONG m_uuLastThroughput;
};
