/*
 * Turns a session channel's transport bytes into application data and back. Ingress cuts bytes
 * into frames, one partial-frame slot per nesting level, and hands each frame to the filter its
 * message id selects. It then recurses one level deeper on that filter's output, so filter
 * replies, and inner replies re-encoded by the outer filter, collect as bytes for the peer.
 * UTwyneStreamProcessor adds the 8-byte preamble exchange at level 0 and routes ids with top byte
 * 0x01 to its session filter. On egress it compresses blocks with the ladder's current codec and
 * wraps each in a session frame. A failure in level-0 ingress or in egress puts the session filter
 * in its error state before the exception goes on.
 */
#include "twyne/stream_processor.h"

#include <cstring>

#include "base/exception.h"
#include "base/message_format.h"
#include "twyne/codec.h"
#include "twyne/codec_manager.h"
#include "twyne/codec_set.h"

namespace {

// Its last byte has the low bit set, which is what processLevelZero demands of the peer's
// preamble, so two of these processors accept each other's.
const BYTE kPreamble[UTwyneStreamProcessor::kPreambleLength] = {0, 0, 0, 0, 0, 0, 0, 1};

// Appends a frame's wire form to out (made when there is none): the header's bytes behind
// out's last ones, in the free room of its tail chunk where out alone holds that, then the
// payload's chunks, moved. The frame is reset, as serializing it does.
void appendFrame(UAutoRefPtr<UXBuf>& out, UFrame& frame) {
  if (!frame.isReady()) {
    UAutoRefPtr<UXBuf> refused;
    frame.serialize(refused);  // raises its "not ready" failure
  }
  BYTE wire[UFrameHeader::kWireSize];
  frame.getHeader()->toWire(wire);
  // Out is created only when something is appended, so callers can test out for null to learn
  // whether there is anything to send.
  if (!out) out = check_new(UXBuf::create());
  out->copyBufToTail(wire, UFrameHeader::kWireSize);
  if (frame.getPayload()) out->addToTail(frame.getPayload());
  // After the reset the frame holds neither header nor payload, so a caller may reuse it.
  frame.reset();
}

void checkFrame(LPCWSTR function, const UAutoRefPtr<UFrame>& frame) {
  if (!frame) U_THROW(function, u"EXCEPTION - %s", u"invalid argument - input frame is NULL");
  if (!frame->getHeader()) U_THROW(function, u"EXCEPTION - %s", u"invalid argument - input frame header is NULL");
}

// A frame without payload yields a new empty buffer, so decoders can read its size without a null
// check.
UAutoRefPtr<UXBuf> payloadOf(const UFrame& frame) {
  return frame.getPayload() ? frame.getPayload() : UAutoRefPtr<UXBuf>(UXBuf::create());
}

// The member pointers pick which pair of counters to bump. For example, an LZO frame with a
// 100-byte payload adds 100 to ingress_in and 1 to ingress_in_count of m_stats.LZOCodec. A null
// record, for an id with no codec family, changes nothing.
void add(UStatsDataFilter* record, UDataUINT64 UStatsDataFilter::*bytes, UDataUINT32 UStatsDataFilter::*count,
         ULONGLONG n) {
  if (!record) return;
  (record->*bytes).m_value += n;
  (record->*count).m_value += 1;
}

}  // namespace

// --- the processor's own filters ---------------------------------------------------------------

UAutoRefPtr<UFrame> UDataEndpointFilter::encode(const UAutoRefPtr<UXBuf>& payload) {
  return UAutoRefPtr<UFrame>(new UFrame(BYTESTREAM_DATA, payload));
}

// Decoded application bytes land in m_output, the processor's m_decoded. The null result means
// ingress does not recurse on them.
UAutoRefPtr<UXBuf> UDataEndpointFilter::decode(const UAutoRefPtr<UFrame>& frame, UAutoRefPtr<UFrame>& reply) {
  reply.reset();
  checkFrame(u"UDataEndpointCodec::decode()", frame);
  if (frame->getPayload()) m_output->addToTail(frame->getPayload());
  frame->reset();
  return UAutoRefPtr<UXBuf>();
}

UAutoRefPtr<UFrame> UDecapsulateFilter::encode(const UAutoRefPtr<UXBuf>& payload) {
  const ULONGLONG length = payload ? static_cast<ULONGLONG>(payload->getSize()) : 0;
  // Length 0 is recorded for a null payload; in and out get the same length because the payload
  // passes through unchanged.
  countEgressIn(length);
  countEgressOut(length);
  return UAutoRefPtr<UFrame>(new UFrame(getMsgId(), payload));
}

UAutoRefPtr<UXBuf> UDecapsulateFilter::decode(const UAutoRefPtr<UFrame>& frame, UAutoRefPtr<UFrame>& reply) {
  reply.reset();
  checkFrame(u"UDecapsulateFilter::decode()", frame);
  UAutoRefPtr<UXBuf> payload = payloadOf(*frame);
  frame->reset();
  countIngressIn(static_cast<ULONGLONG>(payload->getSize()));
  countIngressOut(static_cast<ULONGLONG>(payload->getSize()));
  return payload;
}

UAutoRefPtr<UFrame> UEchoFilter::encode(const UAutoRefPtr<UXBuf>& payload) {
  return UAutoRefPtr<UFrame>(new UFrame(TEST_ECHO_FILTER, payload));
}

UAutoRefPtr<UXBuf> UEchoFilter::decode(const UAutoRefPtr<UFrame>& frame, UAutoRefPtr<UFrame>& reply) {
  checkFrame(u"UEchoFilter::decode()", frame);
  UAutoRefPtr<UXBuf> payload = payloadOf(*frame);
  // The reply is built from payload->clone() rather than payload, because both go on: the returned
  // payload is decoded at the next level while appendFrame moves the reply's payload into out.
  reply = new UFrame(TEST_ECHO_FILTER, payload->clone());
  frame->reset();
  return payload;
}

// --- UStreamProcessor ---------------------------------------------------------------------------

UStreamProcessor::UStreamProcessor()
    : m_rawDataMode(1), m_decoded(UXBuf::create()), m_endpoint(m_decoded) {
  // m_decoded is declared before m_endpoint, so it is already set when the endpoint is built from
  // it. Endpoint events reach onFilterEvent, which ignores them in this class.
  m_endpoint.setEventSink(this);
}

UStreamProcessor::~UStreamProcessor() {}

int UStreamProcessor::onFilterEvent(UStreamFilter*, int, DWORD) { return 0; }

int UStreamProcessor::processIngressData(const BYTE* bytes, DWORD count) {
  // A null or empty input is logged and reported as 0 bytes consumed, without touching any level's
  // slot.
  if (!bytes || count == 0) {
    U_LOG(U_LOG_ERROR, u"UStreamProcessor::processIngressData()",
          formatMessage(u"%1, %2, %3", u"invalid parameters (buf, count)", static_cast<const void*>(bytes), count));
    return 0;
  }
  UAutoRefPtr<UXBuf> in(new UXBuf(bytes, static_cast<LONG>(count)));
  UAutoRefPtr<UXBuf> out;
  // Level 0 goes through the virtual overload, so UTwyneStreamProcessor's preamble handling runs
  // here too.
  processIngressData(out, in, 0);
  // Replies wait in m_sendBack until getEgressData drains them.
  if (out) m_sendBack.addToTail(out);
  // The loop runs until in is empty, so this is normally count; for example, 20 bytes fed gives
  // 20.
  return static_cast<int>(count) - in->getSize();
}

UAutoRefPtr<UFrame>& UStreamProcessor::frameSlot(int level, LPCWSTR function) {
  // The depth cap bounds the recursion. A frame nested so that level 10 is reached throws
  // "out-of-bound access, 10" instead of indexing past m_frames.
  if (level < 0 || level >= kMaxLevels) {
    CString value;
    value.Format(u"%d", level);
    U_THROW(function, u"EXCEPTION - %s, %s", u"out-of-bound access", static_cast<LPCWSTR>(value));
  }
  return m_frames[level];
}

UStatsDataFilter* UStreamProcessor::codecStats(DWORD msgId) {
  // Both bzip2 ids share one record, and Deflate has no case, so its record is never counted here.
  switch (msgId) {
    case COMPRESSION_NULL_CODEC: return &m_stats.NULLCodec;
    case COMPRESSION_LZO_CODEC: return &m_stats.LZOCodec;
    case COMPRESSION_BZIP2_CODEC:
    case COMPRESSION_BZIP2_CODEC_NULL: return &m_stats.BZIP2Codec;
    default: return nullptr;
  }
}

void UStreamProcessor::processIngressData(UAutoRefPtr<UXBuf>& out, UAutoRefPtr<UXBuf>& in, int level) {
  constexpr LPCWSTR kFunction = u"UStreamProcessor::processIngressData()";
  // Out starts empty on every call; nothing from an earlier call is carried in it.
  out.reset();
  while (in && in->getSize() >= 1) {
    UAutoRefPtr<UFrame>& slot = frameSlot(level, u"UStreamProcessor::getFrameBuffer()");
    // A frame is created only when the slot is empty. A frame that stays incomplete at the end of
    // in stays in its level's slot and is completed by a later call.
    if (!slot) slot = new UFrame();
    slot->accept(in);
    // An incomplete frame has taken all it could from in, so the loop condition ends the pass.
    if (!slot->isReady()) continue;
    UAutoRefPtr<UFrame> frame = slot;
    // The slot is filled again on the next pass: with this frame once it is done, if nothing
    // else kept it.
    frameSlot(level, u"UStreamProcessor::resetFrameBuffer()").reset();

    const DWORD id = frame->getHeader()->getMsgId();
    UStreamFilter* filter = getFilter(id);
    // A frame whose id no filter serves is logged and dropped; its bytes are already consumed, so
    // the stream goes on with the next frame.
    if (!filter) {
      if (ULogEnabled(U_LOG_ERROR)) {
        CString header;
        frame->getHeader()->toString(header);
        ULogWrite(U_LOG_ERROR, __FILE__, __LINE__, kFunction, formatMessage(u"%1, %2, %3", u"unsupported filter", id, header));
      }
      continue;
    }
    UStatsDataFilter* stats = codecStats(id);
    add(stats, &UStatsDataFilter::ingress_in, &UStatsDataFilter::ingress_in_count,
        frame->getPayload() ? static_cast<ULONGLONG>(frame->getPayload()->getSize()) : 0);
    UAutoRefPtr<UFrame> reply;
    UAutoRefPtr<UXBuf> decoded = filter->decode(frame, reply);
    add(stats, &UStatsDataFilter::ingress_out, &UStatsDataFilter::ingress_out_count,
        decoded ? static_cast<ULONGLONG>(decoded->getSize()) : 0);
    // A filter's reply goes to the peer at this level, as serialized bytes in out.
    if (reply) {
      U_LOG(U_LOG_INFO, kFunction, u"have data to send back");
      appendFrame(out, *reply);
    }
    // In raw-data mode, non-empty output of a filter whose id has both bits of 0x03000000 set goes
    // to m_decoded as application data.
    if (m_rawDataMode && decoded && decoded->getSize() > 0 && (id & 0x03000000) == 0x03000000)
      m_decoded->addToTail(decoded);
    // Output is decoded again one level deeper. For a session frame carrying a codec frame, level
    // 0 decodes the session frame and level 1 the codec frame. Anything the inner level answers is
    // wrapped by this filter's encode so it travels inside a frame of this level's kind.
    if (decoded && decoded->getSize() >= 1) {
      UAutoRefPtr<UXBuf> inner;
      processIngressData(inner, decoded, level + 1);
      if (inner && inner->getSize() > 0) {
        UAutoRefPtr<UFrame> wrapped = filter->encode(inner);
        if (wrapped) appendFrame(out, *wrapped);
      }
    }
    UAutoRefPtr<UFrame>& next = frameSlot(level, u"UStreamProcessor::resetFrameBuffer()");
    // A reference count of 1 means only this local holds the frame. If a filter kept a reference,
    // or the slot was refilled, the next pass creates a fresh frame instead.
    if (!next && frame->getRefCount() == 1) {
      frame->reset();
      next = frame;
    }
  }
}

void UStreamProcessor::getIngressData(UXBuf* target) { m_decoded->extractToXBuf(target, -1); }

LONG UStreamProcessor::getIngressData(BYTE* memory, LONG count) { return m_decoded->extractToBuf(memory, count); }

// The base processor has no egress path: out is always left null.
void UStreamProcessor::processEgressData(UAutoRefPtr<UXBuf>& out, const UAutoRefPtr<UXBuf>&) { out.reset(); }

LONG UStreamProcessor::getEgressData(BYTE* memory, LONG count) { return m_sendBack.extractToBuf(memory, count); }

// Decoded data, queued replies and partial frames at every level are dropped; statistics are kept.
void UStreamProcessor::reset() {
  m_decoded->clear();
  m_sendBack.clear();
  for (auto& frame : m_frames) frame.reset();
}

UAutoRefPtr<UStatsTWyne> UStreamProcessor::getStats() const {
  UAutoRefPtr<UStatsTWyne> record(check_new(new UStatsTWyne()));
  record->NULLCodec = m_stats.NULLCodec;
  record->DeflateCodec = m_stats.DeflateCodec;
  record->LZOCodec = m_stats.LZOCodec;
  record->BZIP2Codec = m_stats.BZIP2Codec;
  return record;
}

void UStreamProcessor::resetStats() {
  // A default-constructed record supplies the zeroed values for each of the four codec records.
  const UStatsTWyne fresh;
  m_stats.NULLCodec = fresh.NULLCodec;
  m_stats.DeflateCodec = fresh.DeflateCodec;
  m_stats.LZOCodec = fresh.LZOCodec;
  m_stats.BZIP2Codec = fresh.BZIP2Codec;
}

UStreamFilter* UStreamProcessor::getCodecFilter(DWORD msgId) {
  UCodecManager* manager = UCodecManager::Get();
  // Without an initialised codec manager every codec id has no filter, so ingress logs such frames
  // as unsupported.
  return manager ? manager->getCodec(msgId) : nullptr;
}

UStreamFilter* UStreamProcessor::getFilter(DWORD msgId) {
  // The prefix test runs before the switch, so any id with top byte 0x01 goes to m_decapsulate.
  if ((msgId & 0xFF000000) == 0x01000000) return &m_decapsulate;
  switch (msgId) {
    case BYTESTREAM_DATA: return &m_endpoint;
    case TEST_ECHO_FILTER: return &m_echo;
    case TEST_DECAPSULATE_FILTER: return &m_decapsulate;
    default: return getCodecFilter(msgId);
  }
}

// --- UTwyneStreamProcessor ------------------------------------------------------------------

UTwyneStreamProcessor::UTwyneStreamProcessor(DWORD role)
    : m_preambleReceived{},
      m_preambleBytesReceived(0),
      m_preambleSent(0),
      m_filter(role),
      m_localCodecs(TWYNE_CODEC_NULL),
      m_workingCodecs(0),
      m_iCurrentCodecIndex(0),
      m_iPrevCodecIndex(0),
      m_dwCodecChangeRequestCount(4),
      m_uuLastThroughput(0) {
  // Session filter events, including the connected state that loads the ladder, arrive at
  // onFilterEvent.
  m_filter.setEventSink(this);
}

// The sink is cleared before the members are destroyed, so m_filter no longer points at this
// processor while it is torn down.
UTwyneStreamProcessor::~UTwyneStreamProcessor() { m_filter.setEventSink(nullptr); }

int UTwyneStreamProcessor::onFilterEvent(UStreamFilter* filter, int code, DWORD value) {
  // Only the session filter reaching TWYNE_STATE_CONNECTED with code 0 rebuilds the ladder; every
  // other event is ignored.
  if (filter != &m_filter || code != 0 || value != TWYNE_STATE_CONNECTED) return 0;
  m_workingCodecs = m_filter.getNegotiatedCodecSet();
  m_ladder.clear();
  // The ladder is always ordered NULL, LZO, BZIP2, so a higher index means stronger compression;
  // for example, a negotiated NULL|BZIP2 gives {NULL, BZIP2}.
  if (m_workingCodecs & TWYNE_CODEC_NULL) m_ladder.push_back(COMPRESSION_NULL_CODEC);
  if (m_workingCodecs & TWYNE_CODEC_LZO) m_ladder.push_back(COMPRESSION_LZO_CODEC);
  if (m_workingCodecs & TWYNE_CODEC_BZIP2) m_ladder.push_back(COMPRESSION_BZIP2_CODEC);
  resetTDRIState();
  return 0;
}

void UTwyneStreamProcessor::processIngressData(UAutoRefPtr<UXBuf>& out, UAutoRefPtr<UXBuf>& in, int level) {
  // Deeper levels come here from the base loop's recursive call and skip the preamble and the
  // error-state handling.
  if (level != 0) {
    UStreamProcessor::processIngressData(out, in, level);
    return;
  }
  // Any failure on the way in (a corrupt codec frame included) ends the session: bytes after
  // it could only be delivered with a gap.
  try {
    processLevelZero(out, in);
  } catch (...) {
    m_filter.setErrorState();
    throw;
  }
}

void UTwyneStreamProcessor::processLevelZero(UAutoRefPtr<UXBuf>& out, UAutoRefPtr<UXBuf>& in) {
  const int level = 0;
  // The peer's preamble can arrive split over calls: for example, 5 bytes in the first call and 3
  // in the next, after which the rest of in is parsed as frames.
  if (level == 0 && in && m_preambleBytesReceived < kPreambleLength) {
    const LONG n = in->extractToBuf(m_preambleReceived + m_preambleBytesReceived,
                                     static_cast<LONG>(kPreambleLength - m_preambleBytesReceived));
    m_preambleBytesReceived += static_cast<DWORD>(n);
    // The check runs once, on the call that completes the 8 bytes.
    if (m_preambleBytesReceived == kPreambleLength && (m_preambleReceived[7] & 1) == 0) {
      DWORD high, low;
      // The two halves are printed as big-endian 32-bit words in the failure message.
      std::memcpy(&high, m_preambleReceived, 4);
      std::memcpy(&low, m_preambleReceived + 4, 4);
      CString halves;
      halves.Format(u"%08x, %08x", ntohl(high), ntohl(low));
      U_THROW(u"UTwyneStreamProcessor::processIngressData()", u"EXCEPTION - %s, %s", u"unsupported frame header encoding",
              static_cast<LPCWSTR>(halves));
    }
  }
  UStreamProcessor::processIngressData(out, in, level);
  // Only the outermost level speaks first on the wire; an inner level's answer travels inside
  // a frame of the level above.
  if (level == 0 && !m_preambleSent) {
    UAutoRefPtr<UXBuf> preamble = getPreamble();
    // The preamble comes first, followed by whatever replies this pass produced; with no replies
    // out is just the 8 preamble bytes.
    if (out) preamble->addToTail(out);
    out = preamble;
  }
}

UAutoRefPtr<UXBuf> UTwyneStreamProcessor::getPreamble() {
  UAutoRefPtr<UXBuf> buffer(UXBuf::create());
  if (!m_preambleSent) {
    buffer->copyBufToTail(kPreamble, kPreambleLength);
    // A nonzero m_preambleSent keeps both this method and processLevelZero from sending the
    // preamble again.
    m_preambleSent = kPreambleLength;
  }
  return buffer;
}

void UTwyneStreamProcessor::processEgressData(UAutoRefPtr<UXBuf>& out, const UAutoRefPtr<UXBuf>& in) {
  // This check sits outside the try, so a null input throws without putting the session into its
  // error state.
  if (!in) U_THROW(u"UTwyneStreamProcessor::processEgressData()", u"EXCEPTION - %s", u"input buffer is NULL");
  // A failed encode ends the session too: a block that did not go out leaves a gap.
  try {
    // In raw-data mode the input goes straight to the codec; otherwise it is first wrapped in a
    // BYTESTREAM_DATA frame and serialised.
    if (m_rawDataMode) {
      doTDRIprocessing(out, in);
      return;
    }
    UAutoRefPtr<UFrame> frame = m_endpoint.encode(in);
    UAutoRefPtr<UXBuf> data;
    appendFrame(data, *frame);
    doTDRIprocessing(out, data);
  } catch (...) {
    // Out is cleared so the caller never receives the part of a write that was framed before the
    // failure.
    out.reset();
    m_filter.setErrorState();
    throw;
  }
}

void UTwyneStreamProcessor::reset() {
  UStreamProcessor::reset();
  std::memset(m_preambleReceived, 0, sizeof(m_preambleReceived));
  m_preambleBytesReceived = 0;
  m_preambleSent = 0;
  m_filter.reset();
  // Before the session connects, the ladder holds only the null codec, so resetTDRIState puts the
  // index at 0 and egress sends uncompressed.
  m_ladder.assign(1, COMPRESSION_NULL_CODEC);
  resetTDRIState();
}

UStreamFilter* UTwyneStreamProcessor::getFilter(DWORD msgId) {
  // Ids with top byte 0x01 reach the session filter here before the base class can give them to
  // m_decapsulate.
  if ((msgId & 0xFF000000) == 0x01000000) return &m_filter;
  return UStreamProcessor::getFilter(msgId);
}

namespace {
UAutoRefPtr<UXBuf> serialized(const UAutoRefPtr<UFrame>& frame) {
  UAutoRefPtr<UXBuf> bytes;
  // Without a frame from the filter the result stays null.
  if (frame) frame->serialize(bytes);
  return bytes;
}
}  // namespace

UAutoRefPtr<UXBuf> UTwyneStreamProcessor::openTunnel(const CString& host, WORD port, const CString& resourceId) {
  return serialized(m_filter.openTunnel(host, port, resourceId));
}

UAutoRefPtr<UXBuf> UTwyneStreamProcessor::closeTunnel() { return serialized(m_filter.closeTunnel()); }

UAutoRefPtr<UXBuf> UTwyneStreamProcessor::shutdownTunnel(int how) { return serialized(m_filter.shutdownTunnel(how)); }

// --- adaptive compression ---------------------------------------------------------------------

CString UTwyneStreamProcessor::codecName(DWORD msgId) {
  switch (msgId) {
    case COMPRESSION_NULL_CODEC: return u"COMPRESSION_NULL_CODEC";
    case COMPRESSION_LZO_CODEC: return u"COMPRESSION_LZO_CODEC";
    case COMPRESSION_DEFLATE_CODEC: return u"COMPRESSION_DEFLATE_CODEC";
    case COMPRESSION_BZIP2_CODEC: return u"COMPRESSION_BZIP2_CODEC";
    case COMPRESSION_BZIP2_CODEC_NULL: return u"COMPRESSION_BZIP2_CODEC_NULL";
    default: return formatMessage(u"Unknown codec %1", msgId).str();
  }
}

DWORD UTwyneStreamProcessor::getCurrentCodec() const {
  // An empty ladder or an index off its end gives 0, which doTDRIprocessing's switch rejects.
  if (m_iCurrentCodecIndex < 0 || static_cast<size_t>(m_iCurrentCodecIndex) >= m_ladder.size()) return 0;
  return m_ladder[static_cast<size_t>(m_iCurrentCodecIndex)];
}

void UTwyneStreamProcessor::resetTDRIState() {
  constexpr LPCWSTR kFunction = u"UTwyneStreamProcessor::resetTDRIState()";
  // The request counter starts midway between 0, which triggers a downgrade, and 8, which triggers
  // an upgrade.
  m_dwCodecChangeRequestCount = 4;
  m_iCurrentCodecIndex = 0;
  const int size = static_cast<int>(m_ladder.size());
  // Adaptive mode starts on the highest rung that is not bzip2; otherwise on the top rung. With
  // {NULL, LZO, BZIP2} that is index 1 or 2. With {BZIP2} alone the adaptive loop finds nothing
  // and the index stays 0.
  if (m_localCodecs & TWYNE_CODEC_ADAPTIVE) {
    U_LOG(U_LOG_INFO, kFunction, u"adaptive compression enabled");
    for (int i = size - 1; i >= 0; --i)
      if (m_ladder[static_cast<size_t>(i)] != COMPRESSION_BZIP2_CODEC) {
        m_iCurrentCodecIndex = i;
        break;
      }
  } else if (size > 0) {
    m_iCurrentCodecIndex = size - 1;
  }
  m_iPrevCodecIndex = m_iCurrentCodecIndex;
  m_uuLastThroughput = 0;
  U_LOG(U_LOG_INFO, kFunction, formatMessage(u"%1, %2", u"current compressor", codecName(getCurrentCodec())));
}

void UTwyneStreamProcessor::doTDRIprocessing(UAutoRefPtr<UXBuf>& out, const UAutoRefPtr<UXBuf>& in) {
  constexpr LPCWSTR kFunction = u"UTwyneStreamProcessor::doTDRIprocessing()";
  // The index is checked against the ladder: an empty ladder (a negotiation that kept no
  // codec of the data path) fails the write instead of reading outside it.
  const DWORD codec = getCurrentCodec();
  DWORD filterId;
  switch (codec) {
    case COMPRESSION_NULL_CODEC:
    case COMPRESSION_LZO_CODEC: filterId = codec; break;
    case COMPRESSION_BZIP2_CODEC:
      // The size test looks at the whole write, not at each block. A 10-byte write uses
      // BZIP2_CODEC_NULL; a 70000-byte write sends both its blocks, 65535 and 4465 bytes, through
      // COMPRESSION_BZIP2_CODEC.
      filterId = in && in->getSize() < kMinBZIP2Block ? COMPRESSION_BZIP2_CODEC_NULL : COMPRESSION_BZIP2_CODEC;
      break;
    default: U_THROW(kFunction, u"EXCEPTION - %s", u"no codecs available");
  }
  UStreamFilter* filter = getFilter(filterId);
  if (!filter)
    U_THROW(kFunction, u"EXCEPTION - %s", u"compression codecs initialization failure: cannot select compression codec");
  out.reset();
  if (!in) U_THROW(u"UAutoRefPtr", u"EXCEPTION - %s", u"pointer is NULL");
  // Both bzip2 filter ids count into the same record.
  UStatsDataFilter* stats = codecStats(filterId);
  while (in->getSize() > 0) {
    // The input itself when it makes one block, else the next block in a buffer of its own: a
    // codec consumes what it is given, or keeps it as its payload until the frame is written.
    UAutoRefPtr<UXBuf> block = in;
    if (in->getSize() > kMaxChunk) {
      block = check_new(UXBuf::create());
      // The first kMaxChunk bytes are taken off in. The loop only advances because in shrinks
      // here, or is emptied by the clear below when block is in itself.
      block->addToTail(in, kMaxChunk);
    }
    const LONG moved = block->getSize();
    add(stats, &UStatsDataFilter::egress_in, &UStatsDataFilter::egress_in_count, static_cast<ULONGLONG>(moved));
    UAutoRefPtr<UFrame> frame = filter->encode(block);
    UAutoRefPtr<UXBuf> codecBytes;
    if (frame) {
      add(stats, &UStatsDataFilter::egress_out, &UStatsDataFilter::egress_out_count,
          frame->getPayload() ? static_cast<ULONGLONG>(frame->getPayload()->getSize()) : 0);
      // The codec frame's header goes into a chunk with room in front for the data frame's.
      BYTE headers[2 * UFrameHeader::kWireSize];
      // The appendFrame call is there only for its failure; codecBytes is replaced two lines down.
      if (!frame->isReady()) appendFrame(codecBytes, *frame);  // raises its "not ready" failure
      frame->getHeader()->toWire(headers + UFrameHeader::kWireSize);
      codecBytes = check_new(UXBuf::create());
      // The chunk holds two header slots; the offset leaves the first empty so a session header
      // can later be written in front without copying the payload.
      UAutoRefPtr<UXBufChunk> chunk(UXBufChunk::create(headers, sizeof headers, UXBuf::kMinChunkCapacity));
      chunk->setOffset(UFrameHeader::kWireSize);
      codecBytes->addChunk(chunk.get());
      chunk.reset();
      if (frame->getPayload()) codecBytes->addToTail(frame->getPayload());
      frame->reset();
    }
    block->clear();  // taken, whatever the codec left of it
    if (!codecBytes) continue;
    UAutoRefPtr<UFrame> data = m_filter.encode(codecBytes);
    if (!data) continue;
    // For the first block only, when the session frame's payload is codecBytes itself, its header
    // goes into the free room in front. If copyBufToHead refuses, the frame is appended normally.
    if (!out && data->isReady() && data->getPayload() == codecBytes) {
      BYTE header[UFrameHeader::kWireSize];
      data->getHeader()->toWire(header);
      if (codecBytes->copyBufToHead(header, UFrameHeader::kWireSize)) {
        data->reset();
        out = codecBytes;
        continue;
      }
    }
    appendFrame(out, *data);
  }
  // Out is never null after a successful call, even for an empty input.
  if (!out) out = check_new(UXBuf::create());
}

void UTwyneStreamProcessor::updateMetrics(ULONGLONG waitTime, ULONGLONG throughput) {
  if (!(m_localCodecs & TWYNE_CODEC_ADAPTIVE)) return;
  U_LOG(U_LOG_DEBUG, u"UTwyneStreamProcessor::updateMetrics()",
        formatMessage(u"%1, %2, %3, %4", u"m_dwCodecChangeRequestCount, a_dwThroughput, m_uuLastThroughput",
                      m_dwCodecChangeRequestCount, throughput, m_uuLastThroughput));
  // More than 9 ticks of waiting asks for stronger compression, otherwise weaker.
  if (waitTime > 9)
    increaseCompression(throughput);
  else
    decreaseCompression(throughput);
  // The stored throughput grows by 1/64 per call: 6400 becomes 6500, while values below 64,
  // including the marker 1, stay unchanged.
  m_uuLastThroughput += m_uuLastThroughput / 64;
}

bool UTwyneStreamProcessor::increaseCompression(ULONGLONG t) {
  constexpr LPCWSTR kFunction = u"UTwyneStreamProcessor::increaseCompression()";
  U_LOG(U_LOG_INFO, kFunction, formatMessage(u"%1, %2, %3", u"last, current", m_uuLastThroughput, t));
  U_LOG(U_LOG_INFO, kFunction,
        formatMessage(u"%1, %2, %3", u"m_iPrevCodecIndex, m_iCurrentCodecIndex", m_iPrevCodecIndex, m_iCurrentCodecIndex));
  // The increase is skipped only when the last move was down, the stored throughput is neither the
  // marker 1 nor at least t, and the counter is at 4 or more.
  const bool counts = m_iPrevCodecIndex <= m_iCurrentCodecIndex || m_uuLastThroughput == 1 || m_uuLastThroughput >= t ||
                      m_dwCodecChangeRequestCount < 4;
  if (!counts) {
    U_LOG(U_LOG_INFO, kFunction, u"skip the increase");
    return false;
  }
  // The counter is shared with decreaseCompression: from 4, the fourth counting call in a row
  // reaches 8, while a call in the other direction undoes one step.
  if (++m_dwCodecChangeRequestCount < 8) return false;
  if (m_iCurrentCodecIndex >= static_cast<int>(m_ladder.size()) - 1) {
    // At the top rung the counter is held at 8, so every further counting call returns true at
    // once.
    m_dwCodecChangeRequestCount = 8;
    return true;
  }
  const DWORD old = getCurrentCodec();
  m_dwCodecChangeRequestCount = 4;
  m_iPrevCodecIndex = m_iCurrentCodecIndex++;
  // The first move after a reset stores 1 as a marker instead of t, and the marker makes the next
  // skip test count.
  m_uuLastThroughput = m_uuLastThroughput == 0 ? 1 : t;
  U_LOG(U_LOG_INFO, kFunction, formatMessage(u"%1, %2, %3", u"codec upgraded (old, new)", codecName(old), codecName(getCurrentCodec())));
  return false;
}

bool UTwyneStreamProcessor::decreaseCompression(ULONGLONG t) {
  constexpr LPCWSTR kFunction = u"UTwyneStreamProcessor::decreaseCompression()";
  U_LOG(U_LOG_INFO, kFunction, formatMessage(u"%1, %2, %3", u"throughput (last, current)", m_uuLastThroughput, t));
  U_LOG(U_LOG_INFO, kFunction,
        formatMessage(u"%1, %2, %3", u"m_iPrevCodecIndex, m_iCurrentCodecIndex", m_iPrevCodecIndex, m_iCurrentCodecIndex));
  // The decrease is skipped only when the last move was up, the stored throughput is neither the
  // marker 1 nor at least t, and the counter is at 4 or less.
  const bool counts = m_iPrevCodecIndex >= m_iCurrentCodecIndex || m_uuLastThroughput == 1 || m_uuLastThroughput >= t ||
                      m_dwCodecChangeRequestCount > 4;
  if (!counts) {
    U_LOG(U_LOG_INFO, kFunction, u"skip the decrease");
    return false;
  }
  if (--m_dwCodecChangeRequestCount != 0) return false;
  // The index never moves onto the null codec or below 0. The counter is held at 1, so the next
  // counting call reaches 0 and returns true again.
  if (m_iCurrentCodecIndex <= 0 || m_ladder[static_cast<size_t>(m_iCurrentCodecIndex - 1)] == COMPRESSION_NULL_CODEC) {
    m_dwCodecChangeRequestCount = 1;
    return true;
  }
  const DWORD old = getCurrentCodec();
  m_dwCodecChangeRequestCount = 4;
  m_iPrevCodecIndex = m_iCurrentCodecIndex--;
  m_uuLastThroughput = m_uuLastThroughput == 0 ? 1 : t;
  U_LOG(U_LOG_INFO, kFunction,
        formatMessage(u"%1, %2, %3", u"codec downgraded (old, new)", codecName(old), codecName(getCurrentCodec())));
  return false;
}
