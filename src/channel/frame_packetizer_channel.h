// UFramePacketizerChannel: cuts the byte stream of the virtual adapter's PPP connection back
// into whole frames and hands each frame to the channel below in a write of its own. Reads
// pass through unchanged.
//
// Two framings:
// - HDLC (1, the default): a frame runs from an opening flag 0x7E through the next flag.
//   Where a search starts (the beginning of the stream, or after a frame) the byte there opens
//   the frame whatever its value; a flag right behind the opener moves the opening on (no
//   empty frames), and the bytes passed over that way are stray.
// - Fast framing (2): marker 0xB7, one byte carried unchanged, a 16-bit big-endian payload
//   length L of at most 2000, then L bytes. A marker with a longer length starts nothing.
// Stray bytes (bytes in no frame) go on unframed, in order, as they come; a stray run of
// exactly one byte right before a frame is dropped.
//
// The decisions depend only on the stream, never on where the caller's writes cut it: a frame
// or packet whose end has not arrived waits in a fixed 4000-byte cache, and the little that is
// still undecided at the end of a write (an opener not yet followed by a non-flag byte, a
// marker whose length field is incomplete, the one stray byte before either) is carried over.
// The one exception is a frame longer than the cache: when it arrives in several writes the
// cache is handed on whole ("cache buffer is full") and the search starts afresh. A fast-framing
// stray run split so that its last byte ends one write and a packet starts the next is handed
// on, where the same run inside one write would be dropped.
//
// Every byte a write accepts either reaches the transport or is dropped by the rules above: a
// short transport write is followed by the rest of the frame, and a transport that fails or
// takes nothing fails the write (-1, cache emptied).
#pragma once

#include "base/auto_memory.h"
#include "channel/channel.h"

class UFramePacketizerChannel : public IUChannelImpl {
 public:
  static constexpr DWORD kCacheSize = 4000;
  static constexpr DWORD kMaxFastPayload = 2000;
  static constexpr BYTE kHDLCFlag = 0x7E;
  static constexpr BYTE kFastMarker = 0xB7;
  enum Framing { kHDLC = 1, kFast = 2 };

  // The transport must outlive the channel.
  explicit UFramePacketizerChannel(IUChannel* transport);
  ~UFramePacketizerChannel() override;

  using IUChannelImpl::Read;
  using IUChannelImpl::Write;
  using IUChannelImpl::setProperties;

  ChannelType::Type getType() override { return ChannelType::FramePacketizerChannel; }
  int Open() override;
  int Close() override;
  // The whole length, or -1.
  int Write(const BYTE* data, int offset, int length) override;
  int setProperties(UPropertyList* properties, int mode) override;
  int setProperties(UPropertyList* properties) override;

  // Pass-through on or off; drops whatever waits in the cache.
  void setPacketizeWriteStream(bool passThrough);
  int getFraming() const { return m_framing; }
  DWORD getCachedLength() const { return m_cachedLength; }

 private:
  void writeHDLC(const BYTE* data, int length);
  void writeFast(const BYTE* data, int length);
  // The bytes handed on in one piece (a frame or a run of stray bytes); the rest after a
  // short transport write. Raises when the transport fails or takes nothing.
  void send(const BYTE* data, DWORD length, bool frame);
  void sendFrame(const BYTE* data, DWORD length) { send(data, length, true); }
  void sendUnframed(const BYTE* data, DWORD length) {
    if (length) send(data, length, false);
  }
  // HDLC: stray bytes before an opener that is not settled yet.
  void addSkipped(const BYTE* data, DWORD count);
  // HDLC: the opener is settled; one stray byte in all is dropped, more go on.
  void settleSkipped(const BYTE* data, DWORD count);
  // Fast: stray bytes with no packet behind them in this write.
  void emitStray(const BYTE* data, DWORD count);
  // Fast: the stray bytes before a marker; valid: a packet follows.
  void strayBeforeMarker(const BYTE* data, DWORD count, bool valid);
  // Fast: searches from data on with an empty cache.
  void scanFast(const BYTE* data, DWORD length);
  void resetState();

  AutoMemory m_amCache;
  DWORD m_cacheSize;
  DWORD m_cachedLength;
  int m_framing;
  // The undecided stray byte (HDLC: the first byte passed over before an unsettled opener;
  // fast: one stray byte before a marker whose header is incomplete).
  BYTE m_held;
  bool m_hasHeld;
  // HDLC: stray bytes before the unsettled opener are already going on (two or more).
  bool m_skipping;
  // Fast: stray bytes of the current run already handed on (saturates at 2).
  DWORD m_strayRun;
};
