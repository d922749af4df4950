/*
 * Packetizes writes: Write checks and counts the buffer, then hands it to writeHDLC or writeFast
 * according to m_framing. Those two cut the stream into frames and stray runs and pass each piece
 * to send, which calls the transport until every byte is taken. State carried between writes is
 * the cache (a frame whose end has not arrived), the held stray byte, and the m_skipping and
 * m_strayRun flags. resetState clears all of these on Open, Close, a pass-through switch and a
 * failed write. Open must succeed first, since it allocates the cache that Write requires.
 */
#include "channel/frame_packetizer_channel.h"

#include <cstring>

#include "base/exception.h"
#include "base/message_format.h"

namespace {

// Log levels passed to ULogEnabled, ULogWrite and U_LOG.
constexpr int kInfo = 48;
constexpr int kDebug = 80;
constexpr int kVerbose = 112;

// Header bytes 2 and 3 hold the big-endian payload length: for example, 0x07 0xD0 gives 7*256+208
// = 2000.
DWORD fastLength(const BYTE* header) { return static_cast<DWORD>(header[2]) * 256u + header[3]; }

}  // namespace

UFramePacketizerChannel::UFramePacketizerChannel(IUChannel* transport)
    : IUChannelImpl(transport),
      m_cacheSize(kCacheSize),
      m_cachedLength(0),
      m_framing(kHDLC),
      m_held(0),
      m_hasHeld(false),
      m_skipping(false),
      m_strayRun(0) {
  // Starts in packetizing mode and clears state along the same path that a later pass-through
  // switch uses.
  setPacketizeWriteStream(false);
}

UFramePacketizerChannel::~UFramePacketizerChannel() {
  m_cachedLength = 0;
  if (ULogEnabled(kDebug))
    ULogWrite(kDebug, __FILE__, __LINE__, u"UFramePacketizerChannel::~UFramePacketizerChannel()",
              formatMessage(u"exit", static_cast<const void*>(this)));
}

// Drops what waits in the cache along with every carried-over stray decision, and zeroes
// egress_in_buffer to match. The cache memory itself is left allocated.
void UFramePacketizerChannel::resetState() {
  m_cachedLength = 0;
  m_hasHeld = false;
  m_skipping = false;
  m_strayRun = 0;
  m_stats.stats.egress_in_buffer.m_value = 0;
}

void UFramePacketizerChannel::setPacketizeWriteStream(bool passThrough) {
  setPassThrough(passThrough);
  // The discard is logged only when bytes were actually waiting.
  if (m_cachedLength && ULogEnabled(kDebug))
    ULogWrite(kDebug, __FILE__, __LINE__, u"UFramePacketizerChannel::setPacketizeWriteStream()",
              formatMessage(u"Pending data discarded (bytes)", m_cachedLength));
  resetState();
}

int UFramePacketizerChannel::Open() {
  static const WCHAR kName[] = u"UFramePacketizerChannel::Open()";
  U_LOG(kInfo, kName, u"enter");
  int result = 0;
  UException saved;
  try {
    if (!m_iTransport) U_THROW(kName, u"EXCEPTION - %s", u"m_iTransport is NULL\n");
    // The cache is allocated before the transport is opened. Write refuses to run while getBlock()
    // is null.
    m_amCache.malloc(static_cast<LONG>(m_cacheSize), 1);
    resetState();
    // An already open channel does not reopen the transport. m_bOpen becomes 1 only on a 0 return,
    // and any other code is thrown with its number.
    if (!m_bOpen) {
      if (m_passThrough) U_LOG(2, kName, u"Packetizer in passthrough mode");
      int r = m_iTransport->Open();
      m_bOpen = (r == 0) ? 1 : 0;
      if (r != 0) {
        CString code;
        code.Format(u"%d", r);
        U_THROW(kName, u"EXCEPTION - %s, %s", u"m_iTransport->Open() failed", static_cast<LPCWSTR>(code));
      }
    }
  }
  U_CATCH_BOUNDARY_RESULT(kName, u"UFramePacketizerChannel::Open() - EXCEPTION", saved, result)
  U_LOG(kInfo, kName, u"exit");
  return result;
}

int UFramePacketizerChannel::Close() {
  static const WCHAR kName[] = u"UFramePacketizerChannel::Close()";
  U_LOG(kInfo, kName, u"enter");
  int result = 0;
  UException saved;
  // The channel is marked closed before the transport is closed, so a throwing Close still leaves
  // it closed. The state is reset after the boundary either way.
  m_bOpen = 0;
  try {
    if (m_iTransport) m_iTransport->Close();
  }
  U_CATCH_BOUNDARY_RESULT(kName, u"UFramePacketizerChannel::Close() - EXCEPTION", saved, result)
  resetState();
  U_LOG(kInfo, kName, u"exit");
  return result;
}

int UFramePacketizerChannel::setProperties(UPropertyList* properties) {
  // A null list counts as 0 and selects HDLC; any non-zero FastPPPMode selects fast framing.
  // Without a transport the result is 0.
  const int mode = properties ? properties->getProperty(u"FastPPPMode", 0) : 0;
  if (mode != 0) {
    m_framing = kFast;
    U_LOG(kInfo, u"UFramePacketizerChannel::setProperties()", u"fast framing will be used");
  } else {
    m_framing = kHDLC;
  }
  return m_iTransport ? m_iTransport->setProperties(properties) : 0;
}

int UFramePacketizerChannel::setProperties(UPropertyList* properties, int mode) {
  // Mode 0 is the gentle form: an absent property (default -1) keeps the current framing, 0
  // selects HDLC, and any other value selects fast. Without a transport the result is 1, unlike
  // the one-argument form.
  if (mode != 0) return setProperties(properties);
  const int value = properties ? properties->getProperty(u"FastPPPMode", -1) : -1;
  if (value == 0) {
    m_framing = kHDLC;
    U_LOG(kInfo, u"UFramePacketizerChannel::setProperties()", u"HDLC framing will be used");
  } else if (value != -1) {
    m_framing = kFast;
    U_LOG(kInfo, u"UFramePacketizerChannel::setProperties()", u"fast framing will be used");
  }
  return m_iTransport ? m_iTransport->setProperties(properties, 0) : 1;
}

int UFramePacketizerChannel::Write(const BYTE* data, int offset, int length) {
  static const WCHAR kName[] = u"UFramePacketizerChannel::Write()";
  if (ULogEnabled(kVerbose)) ULogWrite(kVerbose, __FILE__, __LINE__, kName, formatMessage(u"need to send", length));
  // Pass-through skips the checks, the counters and the framing below.
  if (m_passThrough) return IUChannelImpl::Write(data, offset, length);
  // Success reports the whole length, even when bytes stay cached or a single stray byte is
  // dropped.
  int result = length;
  UException saved;
  try {
    if (length < 0 || (!data && length > 0)) U_THROW(kName, u"EXCEPTION - %s", u"invalid buffer");
    // The incoming counters are raised before the open check, so a write refused as not opened is
    // still counted.
    m_stats.stats.egress_in.m_value += static_cast<ULONGLONG>(length);
    m_stats.stats.egress_in_count.m_value += 1;
    if (!m_bOpen || !m_iTransport || !m_amCache.getBlock()) U_THROW(kName, u"EXCEPTION - %s", u"not opened");
    if (length > 0) {
      if (m_framing == kHDLC)
        writeHDLC(data + offset, length);
      else
        writeFast(data + offset, length);
    }
    // Bytes still waiting: the cache plus the held stray byte.
    m_stats.stats.egress_in_buffer.m_value = m_cachedLength + (m_hasHeld ? 1 : 0);
  }
  U_CATCH_BOUNDARY_RESULT(kName, u"UFramePacketizerChannel::Write() - EXCEPTION", saved, result)
  if (result < 0) {
    resetState();
    result = -1;
  }
  if (ULogEnabled(kVerbose)) ULogWrite(kVerbose, __FILE__, __LINE__, kName, formatMessage(u"exit", result));
  return result;
}

// Each transport write gets the same base pointer and a growing offset. A return above what
// remains is clamped, so done never passes length. Example: 10 bytes taken 4, 4, 4 gives done 4,
// 8, then 10, with the last 4 clamped to 2. One call counts as one out packet, however many
// transport writes it took.
void UFramePacketizerChannel::send(const BYTE* data, DWORD length, bool frame) {
  static const WCHAR kName[] = u"UFramePacketizerChannel::Write()";
  if (ULogEnabled(kDebug))
    ULogWrite(kDebug, __FILE__, __LINE__, kName,
              formatMessage(frame ? u"sending packet with length" : u"sending unknown traffic with length", length));
  DWORD done = 0;
  while (done < length) {
    const int r = m_iTransport->Write(data, static_cast<int>(done), static_cast<int>(length - done));
    if (r <= 0) {
      // A transport that takes nothing would have us loop for ever: that is a failure too.
      CString code;
      code.Format(u"%d", r);
      U_THROW(kName, u"EXCEPTION - %s, %s", u"m_iTranspot->Write() failed", static_cast<LPCWSTR>(code));
    }
    const DWORD taken = static_cast<DWORD>(r) < length - done ? static_cast<DWORD>(r) : length - done;
    done += taken;
    m_sent += taken;
    m_stats.stats.egress_out.m_value += taken;
  }
  m_stats.stats.egress_out_count.m_value += 1;
  m_stats.stats.egress_out_packets.m_value += 1;
}

// --- HDLC ------------------------------------------------------------------------------------

void UFramePacketizerChannel::addSkipped(const BYTE* data, DWORD count) {
  // While the opener is unsettled, a lone first stray byte is held back, since it may be the
  // single byte that settleSkipped drops. Once a second one comes, the held byte and the new ones
  // go on in order, and m_skipping marks that the run is already sent.
  if (!count) return;
  if (!m_skipping && !m_hasHeld && count == 1) {
    m_held = data[0];
    m_hasHeld = true;
    return;
  }
  if (m_hasHeld) {
    m_hasHeld = false;
    sendUnframed(&m_held, 1);
  }
  m_skipping = true;
  sendUnframed(data, count);
}

// Example: "7E" is written, then "7E 41 7E". The second flag moves the cached opener on, so the
// old one is held. The 41 then settles it with a total of 1, so that flag is dropped and only "7E
// 41 7E" goes on.
void UFramePacketizerChannel::settleSkipped(const BYTE* data, DWORD count) {
  // One stray byte in all is dropped; two or more go on.
  if (m_skipping || (m_hasHeld ? 1u : 0u) + count >= 2) {
    if (m_hasHeld) sendUnframed(&m_held, 1);
    sendUnframed(data, count);
  }
  m_skipping = false;
  m_hasHeld = false;
}

// A non-empty cache means the input continues a frame: bytes up to and including the next flag are
// appended and the frame is sent. An empty cache makes the byte at pos the opener. Example: "7E 41
// 7E 7E 42 7E" gives the frame 0..2, then opener 3 and the frame 3..5.
void UFramePacketizerChannel::writeHDLC(const BYTE* d, int length) {
  const DWORD len = static_cast<DWORD>(length);
  DWORD pos = 0;
  BYTE* cache = m_amCache.getBlock();
  while (pos < len) {
    if (m_cachedLength > 0) {
      if (m_cachedLength == 1 && d[pos] == kHDLCFlag) {
        // A flag right behind the opener: the opener is passed over, the flag opens.
        addSkipped(cache, 1);
        cache[0] = kHDLCFlag;
        ++pos;
        continue;
      }
      // A non-flag byte settles the cached opener. The stray run before it is resolved now, before
      // any frame byte goes out, so the order is kept.
      if (m_cachedLength == 1) settleSkipped(nullptr, 0);
      const void* flag = std::memchr(d + pos, kHDLCFlag, len - pos);
      const DWORD n = flag ? static_cast<DWORD>(static_cast<const BYTE*>(flag) - (d + pos)) + 1 : len - pos;
      // If appending would overflow the cache, the cache goes on as it is and the same input is
      // searched again with an empty cache. There its first byte becomes a new opener.
      if (m_cachedLength + n > m_cacheSize) {
        U_LOG(2, u"UFramePacketizerChannel::findHDLCPacket()", u"cache buffer is full");
        const DWORD cached = m_cachedLength;
        m_cachedLength = 0;
        sendFrame(cache, cached);
        continue;  // the same input, with an empty cache
      }
      std::memcpy(cache + m_cachedLength, d + pos, n);
      m_cachedLength += n;
      pos += n;
      if (flag) {
        const DWORD cached = m_cachedLength;
        m_cachedLength = 0;
        sendFrame(cache, cached);
      }
      continue;
    }
    // Empty cache: the byte at pos opens a frame.
    const DWORD start = pos;
    DWORD opener = pos;
    while (opener + 1 < len && d[opener + 1] == kHDLCFlag) ++opener;
    if (opener + 1 >= len) {
      // The opener ends the input: whether it opens a frame depends on the next byte.
      addSkipped(d + start, opener - start);
      cache[0] = d[opener];
      m_cachedLength = 1;
      return;
    }
    const void* flag = std::memchr(d + opener + 1, kHDLCFlag, len - opener - 1);
    if (flag) {
      // end is one past the closing flag, so the frame includes both flags.
      const DWORD end = static_cast<DWORD>(static_cast<const BYTE*>(flag) - d) + 1;
      settleSkipped(d + start, opener - start);
      sendFrame(d + opener, end - opener);
      pos = end;
      continue;
    }
    // With no closing flag, the tail is cached if it fits, after settling the stray run. Otherwise
    // everything from start goes on unframed, the opener and passed-over flags included.
    const DWORD n = len - opener;
    if (n <= m_cacheSize) {
      settleSkipped(d + start, opener - start);
      std::memcpy(cache, d + opener, n);
      m_cachedLength = n;
    } else {
      sendUnframed(d + start, len - start);  // longer than the cache: on as it came
    }
    return;
  }
}

// --- fast framing ----------------------------------------------------------------------------

void UFramePacketizerChannel::emitStray(const BYTE* data, DWORD count) {
  // Any held byte goes first and starts a run of 1. m_strayRun saturates at 2, because
  // strayBeforeMarker only needs to know whether 0, 1, or at least 2 bytes of the run are already
  // gone.
  if (!count) return;
  if (m_hasHeld) {
    m_hasHeld = false;
    sendUnframed(&m_held, 1);
    m_strayRun = 1;
  }
  m_strayRun = (m_strayRun + count) >= 2 ? 2 : m_strayRun + count;
  sendUnframed(data, count);
}

// total counts the run's bytes: already sent, held, and new. When valid, a run of exactly one is
// dropped and a longer run sends whatever is still unsent. Example: "a" before a marker gives
// total 1 and is dropped, while "ab" gives total 2 and goes on. Either way the run ends.
void UFramePacketizerChannel::strayBeforeMarker(const BYTE* data, DWORD count, bool valid) {
  const DWORD total = m_strayRun + (m_hasHeld ? 1 : 0) + count;
  if (valid) {
    if (total > 1 && (m_hasHeld || count)) {
      if (m_hasHeld) {
        m_hasHeld = false;
        sendUnframed(&m_held, 1);
      }
      sendUnframed(data, count);
    }
    m_hasHeld = false;
    m_strayRun = 0;
    return;
  }
  // The marker's header is incomplete: one stray byte waits for its verdict.
  if (total == 1 && m_strayRun == 0) {
    if (count == 1) {
      m_held = data[0];
      m_hasHeld = true;
    }
    return;
  }
  emitStray(data, count);
}

// The stray bytes between strayStart and the next marker are settled when its header proves valid,
// or left pending when the header is cut off. A marker with an over-long length is skipped without
// moving strayStart, so it joins the stray run. A whole packet is sent; a partial one is cached
// and ends the scan.
void UFramePacketizerChannel::scanFast(const BYTE* d, DWORD len) {
  DWORD pos = 0;
  DWORD strayStart = 0;
  while (pos < len) {
    const void* m = std::memchr(d + pos, kFastMarker, len - pos);
    if (!m) break;
    const DWORD i = static_cast<DWORD>(static_cast<const BYTE*>(m) - d);
    if (len - i < 4) {
      strayBeforeMarker(d + strayStart, i - strayStart, false);
      std::memcpy(m_amCache.getBlock(), d + i, len - i);
      m_cachedLength = len - i;
      return;
    }
    const DWORD payload = fastLength(d + i);
    if (payload > kMaxFastPayload) {
      if (ULogEnabled(2))
        ULogWrite(2, __FILE__, __LINE__, u"UFramePacketizerChannel::findFastVemtoPacket()",
                  formatMessage(u"Invalid packet length", payload));
      pos = i + 1;
      continue;
    }
    strayBeforeMarker(d + strayStart, i - strayStart, true);
    // The four header bytes plus the payload: whether the whole packet is present in this input.
    if (len - i >= payload + 4) {
      sendFrame(d + i, payload + 4);
      pos = strayStart = i + payload + 4;
      continue;
    }
    const DWORD n = len - i;
    if (n >= m_cacheSize) {
      CString capacity;
      capacity.Format(u"%lu", static_cast<unsigned long>(m_cacheSize));
      U_THROW(u"UFramePacketizerChannel::findFastVemtoPacket()", u"EXCEPTION - %s, %s",
              u"insufficient space in internal buffer", static_cast<LPCWSTR>(capacity));
    }
    std::memcpy(m_amCache.getBlock(), d + i, n);
    m_cachedLength = n;
    return;
  }
  // The bytes after the last packet, with no marker among them, go on as stray and count toward
  // m_strayRun.
  emitStray(d + strayStart, len - strayStart);
}

// With an empty cache, scanFast takes the rest of the input. Otherwise the cache starts with a
// marker: first its header is filled to 4 bytes and checked, then the packet is filled to length+4
// bytes and sent. The loop goes on with the remaining input.
void UFramePacketizerChannel::writeFast(const BYTE* d, int length) {
  const DWORD len = static_cast<DWORD>(length);
  DWORD pos = 0;
  BYTE* cache = m_amCache.getBlock();
  while (pos < len) {
    if (m_cachedLength == 0) {
      scanFast(d + pos, len - pos);
      return;
    }
    if (m_cachedLength < 4) {
      // Example: with 3 header bytes cached, take is min(1, bytes left) = 1.
      const DWORD take = (4 - m_cachedLength) < (len - pos) ? 4 - m_cachedLength : len - pos;
      std::memcpy(cache + m_cachedLength, d + pos, take);
      m_cachedLength += take;
      pos += take;
      // The header is still incomplete, so the stray decision stays pending too.
      if (m_cachedLength < 4) return;
      const DWORD payload = fastLength(cache);
      if (ULogEnabled(kDebug))
        ULogWrite(kDebug, __FILE__, __LINE__, u"UFramePacketizerChannel::findFastVemtoPacket()",
                  formatMessage(u"Detected packet with length", payload));
      if (payload > kMaxFastPayload) {
        if (ULogEnabled(2))
          ULogWrite(2, __FILE__, __LINE__, u"UFramePacketizerChannel::findFastVemtoPacket()",
                    formatMessage(u"Invalid packet length", payload));
        // The marker starts nothing: it is stray, and the three bytes behind it are searched again.
        BYTE rest[3] = {cache[1], cache[2], cache[3]};
        const BYTE marker = cache[0];
        m_cachedLength = 0;
        // If stray bytes are already pending or sent, the marker joins that run and goes on.
        // Otherwise it becomes the held byte, since it might be a lone stray before a later
        // packet.
        if (m_hasHeld || m_strayRun) {
          emitStray(&marker, 1);
        } else {
          m_held = marker;
          m_hasHeld = true;
        }
        // The three bytes are copied out first because scanFast may write its cache over them.
        scanFast(rest, 3);
        continue;
      }
      // The header is valid, so any pending stray bytes are settled before the packet.
      strayBeforeMarker(nullptr, 0, true);  // a packet follows the stray bytes
    }
    // Example: with 3 bytes of a packet with L=7 cached, 1 byte completes the header. Then packet
    // is 11, the remaining 7 are taken, and the packet is sent.
    const DWORD packet = fastLength(cache) + 4;
    const DWORD take = (packet - m_cachedLength) < (len - pos) ? packet - m_cachedLength : len - pos;
    std::memcpy(cache + m_cachedLength, d + pos, take);
    m_cachedLength += take;
    pos += take;
    if (m_cachedLength == packet) {
      m_cachedLength = 0;
      sendFrame(cache, packet);
    }
  }
}
