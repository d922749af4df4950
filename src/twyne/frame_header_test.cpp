/*
 * Tests for UFrameHeader and UFrame. The header is 8 bytes: four bytes that encode the message id,
 * then the payload length in big-endian order. UFrameHeader::parse takes header bytes from the
 * front of a UXBuf across as many calls as needed, and leaves every byte after the eighth for the
 * caller. UFrame::accept runs that parse and then moves exactly the announced number of payload
 * bytes. serialize puts the header in front of the payload chunks, and reset must run before the
 * frame object is reused for the next frame.
 */
#include "twyne/frame_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/exception.h"
#include "base/recording_log.h"
#include "platform/utf.h"

namespace {

// Copies all m_total bytes out of the buffer. extractToBuf is skipped for an empty buffer, so it
// is never called with a zero size.
std::vector<BYTE> bytesOf(UXBuf& buf) {
  std::vector<BYTE> out(static_cast<size_t>(buf.m_total));
  if (!out.empty()) buf.extractToBuf(out.data(), static_cast<LONG>(out.size()));
  return out;
}

UAutoRefPtr<UXBuf> bufferOf(const std::vector<BYTE>& bytes) {
  UAutoRefPtr<UXBuf> buf(UXBuf::create());
  buf->copyBufToTail(bytes.data(), static_cast<LONG>(bytes.size()));
  return buf;
}

// Converts a UTF-16 CString to UTF-8 so that it can be compared with std::string literals.
std::string text(const CString& s) { return vemto_platform::Utf16ToUtf8(static_cast<LPCWSTR>(s)); }

TEST(FrameHeaderTest, ParsesOneByteAtATime) {
  URecordingLog log(80);
  const std::vector<BYTE> wire = {0x01, 0x03, 0x00, 0xF0, 0x00, 0x01, 0x02, 0x03, 0xAA};
  UFrameHeader header;
  // Feeds only the first 8 bytes, one per call. parse returns true only when the eighth byte
  // completes the header (i == 7), and each one-byte buffer is drained.
  for (int i = 0; i < 8; ++i) {
    UAutoRefPtr<UXBuf> one = bufferOf({wire[static_cast<size_t>(i)]});
    EXPECT_EQ(i == 7, header.parse(one)) << i;
    EXPECT_EQ(0, one->m_total);
  }
  EXPECT_TRUE(header.isReady());
  EXPECT_EQ(TWYNE_DATA, header.getMsgId());
  // The length bytes 00 01 02 03 read big-endian give 0x00010203, which is 66051 in decimal: the
  // number the log line below must contain.
  EXPECT_EQ(0x00010203u, header.getLength());
  // A ready header takes nothing more.
  UAutoRefPtr<UXBuf> rest = bufferOf({0xAA});
  EXPECT_TRUE(header.parse(rest));
  EXPECT_EQ(1, rest->m_total);
  bool logged = false;
  for (const auto& line : log.lines)
    logged |= line.find("frame parsed, type=TWYNE_DATA, length=66051") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(FrameHeaderTest, ParsesAcrossUnevenPieces) {
  UFrameHeader header;
  // The first piece gives 3 of the 8 header bytes, so parse returns false with a count of 3. The
  // second piece supplies the other 5 and leaves 'x' and 'y' unread.
  UAutoRefPtr<UXBuf> a = bufferOf({0x03, 0x01, 0x00});
  UAutoRefPtr<UXBuf> b = bufferOf({0x21, 0x00, 0x00, 0x00, 0x05, 'x', 'y'});
  EXPECT_FALSE(header.parse(a));
  EXPECT_EQ(3, header.getParsedCount());
  EXPECT_TRUE(header.parse(b));
  EXPECT_EQ(COMPRESSION_LZO_CODEC, header.getMsgId());
  EXPECT_EQ(5u, header.getLength());
  EXPECT_EQ(2, b->m_total);  // the payload bytes stay for the frame
}

TEST(FrameHeaderTest, EmptyBufferReferenceIsLoggedNotThrown) {
  URecordingLog log;
  UFrameHeader header;
  UAutoRefPtr<UXBuf> none;
  // For an empty reference, parse returns false and writes a log line. UFrame::accept throws in
  // the same case (see AcceptOfEmptyReferenceThrows).
  EXPECT_FALSE(header.parse(none));
  ASSERT_FALSE(log.lines.empty());
  EXPECT_NE(std::string::npos, log.lines.back().find("UFrameHeader::parse(), buffer is NULL"));
}

TEST(FrameHeaderTest, SerialisesExactBytes) {
  UFrameHeader header;
  header.setMsgId(TWYNE_MSG_SYN);
  header.setLength(0xA1B2C3D4);
  UAutoRefPtr<UXBuf> out;
  header.serialize(out);
  ASSERT_TRUE(out);
  // A reference count of 1 means the output buffer is held only by out.
  EXPECT_EQ(1, out->getRefCount());
  // The length 0xA1B2C3D4 comes out as A1 B2 C3 D4, most significant byte first.
  EXPECT_EQ((std::vector<BYTE>{0x01, 0x02, 0x00, 0x02, 0xA1, 0xB2, 0xC3, 0xD4}), bytesOf(*out));
  EXPECT_EQ(TWYNE_MSG_SYN, header.getMsgId());  // unchanged by serialising
}

TEST(FrameHeaderTest, DataFrameHeaderGoldenBytes) {
  UFrameHeader header;
  header.setMsgId(TWYNE_DATA);
  header.setLength(13);
  UAutoRefPtr<UXBuf> out;
  header.serialize(out);
  EXPECT_EQ((std::vector<BYTE>{0x01, 0x03, 0x00, 0xF0, 0x00, 0x00, 0x00, 0x0D}), bytesOf(*out));
}

// A peer could otherwise announce 4 GB and have the frame assembled in memory.
TEST(FrameHeaderTest, LengthAboveTheLimitIsRefusedForGood) {
  URecordingLog log;
  const DWORD limit = UFrameHeader::kMaxLength;
  // Builds a header with the same four id bytes as the TWYNE_DATA wire in ParsesOneByteAtATime,
  // followed by the given length in big-endian order.
  auto wire = [](DWORD length) {
    return std::vector<BYTE>{0x01, 0x03, 0x00, 0xF0, static_cast<BYTE>(length >> 24), static_cast<BYTE>(length >> 16),
                             static_cast<BYTE>(length >> 8), static_cast<BYTE>(length)};
  };
  UFrameHeader atLimit;
  UAutoRefPtr<UXBuf> in = bufferOf(wire(limit));
  // A length equal to kMaxLength is accepted; only lengths above it are refused.
  EXPECT_TRUE(atLimit.parse(in));
  EXPECT_EQ(limit, atLimit.getLength());

  // Checks the first value above the limit and the largest DWORD.
  for (DWORD length : {limit + 1, 0xFFFFFFFFu}) {
    UFrameHeader header;
    UAutoRefPtr<UXBuf> first = bufferOf(wire(length));
    first->copyBufToTail("payload", 7);
    try {
      header.parse(first);
      FAIL() << length;
    } catch (const UException& e) {
      EXPECT_EQ("EXCEPTION - frame length above the limit, " + std::to_string(length) + ", " + std::to_string(limit),
                text(e.getMessage()));
    }
    EXPECT_FALSE(header.isReady());
    // 8 header bytes plus 7 payload bytes went in, so 7 remaining shows that the refused header
    // did not consume payload.
    EXPECT_EQ(7, first->m_total);  // the header took its own 8 bytes only
    // Nothing after the refused header can be read as frames: every later call refuses again.
    UAutoRefPtr<UXBuf> more = bufferOf({0, 0, 0, 0});
    EXPECT_THROW(header.parse(more), UException);
    EXPECT_EQ(4, more->m_total);
    // The stored length is still the refused value, which shows the later call did not parse the
    // new bytes as a length.
    EXPECT_EQ(length, header.getLength());  // converted once, not again on the later call
  }
}

TEST(FrameHeaderTest, TextForm) {
  struct Case {
    DWORD id;
    DWORD length;
    const char* expected;
  };
  const Case cases[] = {
      {TWYNE_MSG_NONE, 0, "type=TWYNE_MSG_NONE, length=0"},
      {COMPRESSION_BZIP2_CODEC_NULL, 12, "type=COMPRESSION_BZIP2_CODEC_NULL, length=12"},
      {TEST_DECAPSULATE_FILTER, 4294967295u, "type=TEST_DECAPSULATE_FILTER, length=4294967295"},
      {0x030100F0, 7, "type=Unknown - 50397424, length=7"},
  };
  for (const Case& c : cases) {
    UFrameHeader header;
    header.setMsgId(static_cast<twyne_msgid>(c.id));
    header.setLength(c.length);
    CString out;
    header.toString(out);
    EXPECT_EQ(c.expected, text(out));
  }
}

TEST(FrameTest, AcceptAssemblesFramesFromAStream) {
  // Two frames back to back, fed in pieces of 3 bytes: each frame takes exactly its bytes.
  std::vector<BYTE> stream = {0x02, 0x00, 0x00, 0x01, 0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o',
                              0x01, 0x02, 0x00, 0x01, 0, 0, 0, 0,
                              0x02, 0x00, 0x00, 0x01, 0, 0, 0, 2, 'o', 'k'};
  UAutoRefPtr<UXBuf> input(UXBuf::create());
  std::vector<std::pair<DWORD, std::string>> frames;
  UAutoRefPtr<UFrame> frame(new UFrame());
  // The 31-byte stream is made of frames of 13, 8 and 10 bytes. Adding 3 bytes per step gives 11
  // pieces, and the last piece is 1 byte.
  for (size_t at = 0; at < stream.size(); at += 3) {
    input->copyBufToTail(stream.data() + at, static_cast<LONG>(std::min<size_t>(3, stream.size() - at)));
    // The loop keeps going while input remains or a frame is ready, so a second frame that arrives
    // in the same piece is also taken. It breaks when a frame is still incomplete, so the frame
    // waits for the next piece.
    while (input->m_total > 0 || frame->isReady()) {
      frame->accept(input);
      if (!frame->isReady()) break;
      std::vector<BYTE> payload = bytesOf(*frame->getPayload());
      frames.emplace_back(frame->getHeader()->getMsgId(), std::string(payload.begin(), payload.end()));
      // Without reset the frame would stay ready, and the next accept would not start a new
      // header.
      frame->reset();
    }
  }
  ASSERT_EQ(3u, frames.size());
  EXPECT_EQ(BYTESTREAM_DATA, frames[0].first);
  EXPECT_EQ("hello", frames[0].second);
  EXPECT_EQ(TWYNE_MSG_FIN, frames[1].first);
  EXPECT_EQ("", frames[1].second);
  EXPECT_EQ("ok", frames[2].second);
  EXPECT_EQ(0, input->m_total);
}

TEST(FrameTest, AcceptLeavesNextFrameBytesInInput) {
  UAutoRefPtr<UXBuf> input = bufferOf({0x02, 0, 0, 1, 0, 0, 0, 2, 'a', 'b', 'c', 'd'});
  UFrame frame;
  // Takes the 8 header bytes and the 2 announced payload bytes, leaving 'c' and 'd' as the start
  // of the next frame.
  frame.accept(input);
  EXPECT_TRUE(frame.isReady());
  EXPECT_EQ(2, frame.getPayload()->m_total);
  EXPECT_EQ(2, input->m_total);
}

TEST(FrameTest, AcceptOfEmptyReferenceThrows) {
  URecordingLog log;
  UFrame frame;
  UAutoRefPtr<UXBuf> none;
  try {
    frame.accept(none);
    FAIL();
  } catch (const UException& e) {
    EXPECT_TRUE(e.getFunction() == u"UFrame::accept()");
    EXPECT_TRUE(e.getMessage() == u"EXCEPTION - buffer is NULL");
  }
}

TEST(FrameTest, SerializeMovesPayloadChunksBehindHeaderAndResets) {
  UAutoRefPtr<UXBuf> payload(UXBuf::create());
  payload->copyBufToTail("0123456789", 10);
  UXBufChunk* payloadChunk = payload->getHeadChunk();
  // Constructing with a payload sets the header length from the payload's m_total, which is 10
  // here, and makes the frame ready.
  UAutoRefPtr<UFrame> frame(new UFrame(COMPRESSION_NULL_CODEC, payload));
  EXPECT_EQ(10u, frame->getHeader()->getLength());
  EXPECT_TRUE(frame->isReady());
  payload->copyBufToTail("AB", 2);  // shared, not copied: more than announced, still ready

  UAutoRefPtr<UXBuf> out;
  frame->serialize(out);
  ASSERT_TRUE(out);
  // The output has one chunk for the header, followed by the payload chunk itself. The first
  // getNextChunk call skips over the header chunk.
  EXPECT_EQ(2, out->getChunkCount());
  UXBuf::POSITION pos = out->getHeadPosition();
  out->getNextChunk(pos);
  EXPECT_EQ(payloadChunk, out->getNextChunk(pos));  // moved, not copied
  // Moving the chunk into out leaves the caller's payload buffer empty.
  EXPECT_EQ(0, payload->m_total);
  std::vector<BYTE> bytes = bytesOf(*out);
  // The header still announces 10 bytes, but all 12 payload bytes follow it, including the "AB"
  // appended after construction.
  EXPECT_EQ((std::vector<BYTE>{0x03, 0x01, 0x00, 0x20, 0, 0, 0, 10, '0', '1', '2', '3', '4', '5', '6', '7',
                               '8', '9', 'A', 'B'}),
            bytes);
  // Reset: a fresh header and no payload.
  EXPECT_FALSE(frame->getHeader()->isReady());
  EXPECT_EQ(TWYNE_MSG_NONE, frame->getHeader()->getMsgId());
  EXPECT_FALSE(frame->getPayload());
}

// A frame refilled after reset parses the next header from scratch; a header someone else
// still holds keeps what it said.
TEST(FrameTest, ResetGivesAFreshHeaderWithoutTouchingAHeldOne) {
  UAutoRefPtr<UXBuf> wire(UXBuf::create());
  const BYTE two[] = {0x03, 0x01, 0x00, 0x20, 0, 0, 0, 1, 'a', 0x02, 0x00, 0x00, 0x01, 0, 0, 0, 2, 'b', 'c'};
  wire->copyBufToTail(two, sizeof two);
  UAutoRefPtr<UFrame> frame(new UFrame());
  frame->accept(wire);
  ASSERT_TRUE(frame->isReady());
  UAutoRefPtr<UFrameHeader> held = frame->getHeader();
  frame->reset();
  // The old header is still referenced by held, so reset installs a new header rather than
  // clearing the one held still reads.
  EXPECT_NE(held.get(), frame->getHeader().get());
  EXPECT_EQ(COMPRESSION_NULL_CODEC, held->getMsgId());
  EXPECT_EQ(1u, held->getLength());
  frame->accept(wire);
  ASSERT_TRUE(frame->isReady());
  EXPECT_EQ(BYTESTREAM_DATA, frame->getHeader()->getMsgId());
  EXPECT_EQ(2u, frame->getHeader()->getLength());
  // Alone with its header, the frame clears it for the next one.
  const UFrameHeader* before = frame->getHeader().get();
  frame->reset();
  // When the frame holds the only reference, reset clears the existing header in place and keeps
  // the same object.
  EXPECT_EQ(before, frame->getHeader().get());
  EXPECT_FALSE(frame->getHeader()->isReady());
  EXPECT_EQ(TWYNE_MSG_NONE, frame->getHeader()->getMsgId());
  EXPECT_EQ(0u, frame->getHeader()->getLength());
  EXPECT_EQ(0, frame->getHeader()->getParsedCount());
  EXPECT_FALSE(frame->getPayload());
}

TEST(FrameTest, SerializeOfShortPayloadIsNotReady) {
  URecordingLog log;
  UAutoRefPtr<UXBuf> payload(UXBuf::create());
  payload->copyBufToTail("0123456789", 10);
  UFrame frame(TWYNE_DATA, payload);
  // The payload has 10 bytes, but the header now announces 20, so the frame is not ready.
  frame.getHeader()->setLength(20);
  UAutoRefPtr<UXBuf> out;
  try {
    frame.serialize(out);
    FAIL();
  } catch (const UException& e) {
    EXPECT_TRUE(e.getMessage() == u"EXCEPTION - is not ready");
    EXPECT_TRUE(e.getFunction() == u"UXBufPtr::serialize()");
  }
  // After the throw, out is still null and the payload keeps all 10 of its bytes.
  EXPECT_FALSE(out);
  EXPECT_EQ(10, frame.getPayload()->m_total);
}

TEST(FrameTest, ZeroLengthFrameIsReadyWithEmptyPayload) {
  UAutoRefPtr<UXBuf> input = bufferOf({0x01, 0x02, 0x00, 0x04, 0, 0, 0, 0});
  UFrame frame;
  frame.accept(input);
  // With a zero length, the completed header alone makes the frame ready, and serialize writes
  // only the 8 header bytes.
  EXPECT_TRUE(frame.isReady());
  EXPECT_EQ(TWYNE_MSG_REUSE, frame.getHeader()->getMsgId());
  UAutoRefPtr<UXBuf> out;
  frame.serialize(out);
  EXPECT_EQ((std::vector<BYTE>{0x01, 0x02, 0x00, 0x04, 0, 0, 0, 0}), bytesOf(*out));
}

}  // namespace
