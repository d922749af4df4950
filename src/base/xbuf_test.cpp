/*
 * Exercises UXBufChunk and UXBuf: chunk geometry and argument checks, tail appends that fill a
 * chunk before adding one, whole and partial moves between buffers, and extraction into plain
 * memory. It also covers the sharing rules: a chunk held by two buffers is copied before either
 * changes it, large splits become views of the owning block, borrowed bytes are copied when split,
 * and bytes go in front of the head only into room the buffer owns. Helpers build buffers of known
 * chunk lengths with counting byte patterns and read them back through extractToBuf.
 */
#include "base/xbuf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/frame_base.h"
#include "base/recording_log.h"

namespace {

// The bytes are start, start+1, and so on, wrapping past 255 through the BYTE cast. Any run of a
// buffer can then be compared against a slice of one pattern.
std::vector<BYTE> pattern(size_t n, BYTE start = 0) {
  std::vector<BYTE> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<BYTE>(start + i);
  return v;
}

// Chunk lengths, head first.
std::vector<LONG> geometry(const UXBuf& buf) {
  std::vector<LONG> lengths;
  UXBuf::POSITION pos = buf.getHeadPosition();
  while (pos) lengths.push_back(buf.getNextChunk(pos)->getLength());
  return lengths;
}

// Reads the whole buffer out through extractToBuf, which leaves it empty and releases each chunk
// used up. The count returned must equal the total.
std::vector<BYTE> drain(UXBuf& buf) {
  std::vector<BYTE> out(static_cast<size_t>(buf.m_total));
  if (!out.empty()) {
    EXPECT_EQ(static_cast<LONG>(out.size()), buf.extractToBuf(out.data(), static_cast<LONG>(out.size())));
  }
  return out;
}

// A buffer made of whole chunks of the given lengths, bytes counting up from start.
UAutoRefPtr<UXBuf> chunked(const std::vector<LONG>& lengths, BYTE start = 0) {
  // Each chunk is made by new with capacity equal to its length, so it has no free room, and
  // addChunk takes the buffer's one reference on it. start carries on across chunks, so the whole
  // buffer counts up without a break.
  UAutoRefPtr<UXBuf> buf(UXBuf::create());
  for (LONG len : lengths) {
    std::vector<BYTE> bytes = pattern(static_cast<size_t>(len), start);
    start = static_cast<BYTE>(start + len);
    UXBufChunk* chunk = new UXBufChunk(bytes.data(), len, len);
    buf->addChunk(chunk);
  }
  return buf;
}

// Narrows each UTF-16 unit to char, which preserves only the ASCII messages the tests compare.
std::string messageOf(const UException& e) {
  std::string s;
  const CString& m = e.getMessage();
  for (int i = 0; i < m.GetLength(); ++i) s += static_cast<char>(static_cast<LPCWSTR>(m)[i]);
  return s;
}

TEST(XBufChunkTest, Geometry) {
  // The capacity is the larger of size and capacity: (100, 0) gives 100, (0, 64) gives 64 with
  // nothing written, and (100, 50) gives 100.
  UXBufChunk written(100, 0);
  EXPECT_EQ(100, written.getCapacity());
  EXPECT_EQ(100, written.getEnd());
  UXBufChunk room(0, 64);
  EXPECT_EQ(64, room.getCapacity());
  EXPECT_EQ(0, room.getLength());
  UXBufChunk smallCap(100, 50);  // a capacity below the size is ignored
  EXPECT_EQ(100, smallCap.getCapacity());

  std::vector<BYTE> bytes = pattern(10);
  // The copying constructor also keeps the larger capacity: 10 bytes in 1024 of room.
  UXBufChunk copy(bytes.data(), 10, 1024);
  EXPECT_EQ(1024, copy.getCapacity());
  EXPECT_EQ(10, copy.getLength());
  EXPECT_EQ(0, memcmp(bytes.data(), copy.getData(), 10));
}

TEST(XBufChunkTest, InvalidArgumentsRaise) {
  URecordingLog log;
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* message;
  };
  std::vector<BYTE> bytes = pattern(4);
  // Each message follows its check's format: the size check prints size and capacity, and the copy
  // checks print only the length or nothing.
  const Case cases[] = {
      {"size 0 capacity 0", [] { UXBufChunk c(0, 0); }, "EXCEPTION - invalid buffer size, 0, 0"},
      {"negative size", [] { UXBufChunk c(-1, 10); }, "EXCEPTION - invalid buffer size, -1, 10"},
      {"null data", [] { UXBufChunk c(nullptr, 4, 4); }, "EXCEPTION - buffer is NULL"},
      {"zero length", [&] { UXBufChunk c(bytes.data(), 0, 4); }, "EXCEPTION - invalid buffer size, 0"},
  };
  for (const Case& c : cases) {
    try {
      c.make();
      // Reached only when make does not throw.
      ADD_FAILURE() << c.what;
    } catch (const UException& e) {
      EXPECT_EQ(c.message, messageOf(e)) << c.what;
    }
  }
}

TEST(XBufChunkTest, OffsetAndTrimBounds) {
  URecordingLog log;
  // Offset 0, end 10, capacity 20.
  UXBufChunk chunk(10, 20);
  chunk.setOffset(10);  // the end itself is allowed and leaves nothing unread
  EXPECT_EQ(0, chunk.getLength());
  try {
    // The message prints the position, then the current end.
    chunk.setOffset(11);
    FAIL();
  } catch (const UException& e) {
    EXPECT_EQ("EXCEPTION - invalid parameter, 11, 10", messageOf(e));
  }
  EXPECT_THROW(chunk.setOffset(-1), UException);
  chunk.trimTo(10);  // offset 10 + 10 = capacity
  EXPECT_EQ(20, chunk.getEnd());
  // 10 + 11 = 21 exceeds the capacity of 20.
  EXPECT_THROW(chunk.trimTo(11), UException);
  EXPECT_THROW(chunk.trimTo(-1), UException);
  // In 32 bits, 10 + 0x7fffffff would wrap negative and pass. The 64-bit sum, 2147483657, fails.
  EXPECT_THROW(chunk.trimTo(0x7fffffff), UException);
}

TEST(XBufTest, AppendFillsTailChunkBeforeMakingANewOne) {
  UXBuf buf;
  std::vector<BYTE> bytes = pattern(3000);
  // The first append makes a chunk of kMinChunkCapacity (1024) and writes 100 bytes into it.
  buf.copyBufToTail(bytes.data(), 100);
  ASSERT_EQ(1, buf.getChunkCount());
  EXPECT_EQ(1024, buf.getTailChunk()->getCapacity());
  EXPECT_EQ(100, buf.getTailChunk()->getEnd());
  // 924 bytes are free and only this buffer holds the tail, so the 900 bytes are written in place.
  buf.copyBufToTail(bytes.data() + 100, 900);
  ASSERT_EQ(1, buf.getChunkCount());
  EXPECT_EQ(1000, buf.getTailChunk()->getEnd());
  buf.copyBufToTail(bytes.data() + 1000, 100);  // only 24 bytes free: a second chunk
  EXPECT_EQ((std::vector<LONG>{1000, 100}), geometry(buf));
  EXPECT_EQ(1100, buf.m_total);
  std::vector<BYTE> out = drain(buf);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin()));

  UXBuf big;
  // The length exceeds kMinChunkCapacity, so the new chunk's capacity is the length itself.
  big.copyBufToTail(bytes.data(), 3000);
  ASSERT_EQ(1, big.getChunkCount());
  EXPECT_EQ(3000, big.getTailChunk()->getCapacity());
}

TEST(XBufTest, AppendArgumentChecks) {
  URecordingLog log;
  UXBuf buf;
  // Zero length is a no-op with or without data. Null data is rejected only with a nonzero length.
  buf.copyBufToTail(nullptr, 0);
  buf.copyBufToTail(&buf, 0);
  EXPECT_EQ(0, buf.m_total);
  EXPECT_EQ(0, buf.getChunkCount());
  try {
    buf.copyBufToTail(nullptr, 5);
    FAIL();
  } catch (const UException& e) {
    // ptrText prints a null pointer as 0x00000000.
    EXPECT_EQ("EXCEPTION - invalid parameters, 0x00000000, 5", messageOf(e));
  }
  try {
    buf.copyBufToTail(&buf, -1);
    FAIL();
  } catch (const UException& e) {
    EXPECT_EQ("EXCEPTION - invalid size, -1", messageOf(e));
  }
}

TEST(XBufTest, AddAllMovesChunksWithoutCopying) {
  UAutoRefPtr<UXBuf> src = chunked({100, 200, 300});
  UXBufChunk* first = src->getHeadChunk();
  const BYTE* firstBytes = first->getData();
  UXBuf dst;
  dst.copyBufToTail("ab", 2);
  // The whole move returns only what src held, 600; the 2 bytes already in dst do not count.
  EXPECT_EQ(600, dst.addToTail(src));
  EXPECT_EQ(0, src->m_total);
  EXPECT_EQ(0, src->getChunkCount());
  EXPECT_EQ((std::vector<LONG>{2, 100, 200, 300}), geometry(dst));
  // The same chunk object and block, with the buffer's one reference.
  UXBuf::POSITION pos = dst.getHeadPosition();
  dst.getNextChunk(pos);
  // Skips dst's own 2-byte chunk to reach the first chunk taken from src.
  UXBufChunk* moved = dst.getNextChunk(pos);
  EXPECT_EQ(first, moved);
  EXPECT_EQ(firstBytes, moved->getData());
  // The reference moved with the chunk pointer, so no count changed.
  EXPECT_EQ(1, moved->getRefCount());
  // An empty source returns 0 before anything is walked.
  EXPECT_EQ(0, dst.addToTail(src));  // an empty source adds nothing
}

TEST(XBufTest, PartialMoveSplitsOnlyTheLastChunk) {
  // Table of (head chunk lengths, n) -> (moved geometry, remaining geometry).
  struct Case {
    std::vector<LONG> chunks;
    LONG n;
    std::vector<LONG> moved;
    std::vector<LONG> left;
  };
  // Whole chunks move while they fit in n, and the chunk that does not fit is split, with parts
  // below kMinViewLength copied. For (100, 200) and 150, the 100-byte chunk moves, a 50-byte copy
  // follows, and the 200-byte chunk's offset moves by 50, leaving 150. An n of 0 moves nothing,
  // and an n of at least the total moves every chunk.
  const Case cases[] = {
      {{100, 200}, 150, {100, 50}, {150}},
      {{100, 200}, 100, {100}, {200}},
      {{100, 200}, 1, {1}, {99, 200}},
      {{100, 200}, 299, {100, 199}, {1}},
      {{100, 200}, 300, {100, 200}, {}},
      {{100, 200}, 5000, {100, 200}, {}},
      {{10, 10, 10}, 25, {10, 10, 5}, {5}},
      {{100, 200}, 0, {}, {100, 200}},
  };
  for (const Case& c : cases) {
    UAutoRefPtr<UXBuf> src = chunked(c.chunks);
    UXBufChunk* splitCandidate = nullptr;
    UXBuf dst;
    const LONG total = src->m_total;
    // addToTail reports the bytes added, never more than the source held.
    const LONG expected = std::min(c.n, total);
    EXPECT_EQ(expected, dst.addToTail(src, c.n)) << c.n;
    EXPECT_EQ(c.moved, geometry(dst)) << c.n;
    EXPECT_EQ(c.left, geometry(*src)) << c.n;
    EXPECT_EQ(total - expected, src->m_total);
    // Bytes arrive in order and the rest stays in order.
    std::vector<BYTE> all = pattern(static_cast<size_t>(total));
    std::vector<BYTE> a = drain(dst), b = drain(*src);
    a.insert(a.end(), b.begin(), b.end());
    EXPECT_EQ(all, a) << c.n;
    (void)splitCandidate;
  }
}

TEST(XBufTest, SplitAdvancesTheSourceChunkOffset) {
  UAutoRefPtr<UXBuf> src = chunked({100, 200});
  UXBufChunk* second = nullptr;
  {
    UXBuf::POSITION pos = src->getHeadPosition();
    src->getNextChunk(pos);
    second = src->getNextChunk(pos);
  }
  UXBuf dst;
  EXPECT_EQ(150, dst.addToTail(src, 150));
  EXPECT_EQ(second, src->getHeadChunk());
  // The source holds the chunk alone, so its offset moves in place: 0 + 50.
  EXPECT_EQ(50, second->getOffset());
  // create(data, n, n) gives the copied part exactly n bytes.
  EXPECT_EQ(50, dst.getTailChunk()->getCapacity());  // the copied part has exactly its size
}

TEST(XBufTest, AddToTailArgumentChecks) {
  URecordingLog log;
  UXBuf dst;
  UAutoRefPtr<UXBuf> src = chunked({10});
  try {
    // -1 means all; anything below it is rejected before any byte moves.
    dst.addToTail(src, -2);
    FAIL();
  } catch (const UException& e) {
    EXPECT_EQ("EXCEPTION - invalid input parameter, -2", messageOf(e));
  }
  EXPECT_THROW(dst.addToTail(static_cast<UXBuf*>(nullptr), -1), UException);
  try {
    src->extractToXBuf(static_cast<UXBuf*>(nullptr), -1);
    FAIL();
  } catch (const UException& e) {
    EXPECT_EQ("EXCEPTION - invalid input parameter, 0x00000000", messageOf(e));
  }
  // None of the failed calls moved a byte.
  EXPECT_EQ(10, src->m_total);
}

TEST(XBufTest, MovingABufferOntoItselfKeepsItsBytes) {
  UAutoRefPtr<UXBuf> buf = chunked({10, 20});
  // Moving a whole buffer onto itself returns 0 and changes nothing.
  EXPECT_EQ(0, buf->addToTail(buf, -1));
  EXPECT_EQ(30, buf->m_total);
  // The 10-byte chunk is appended to the tail, then removed from the head. The next head has 20
  // bytes, so 5 go round as a copy and its offset moves by 5. The buffer then reads bytes 15..29,
  // 0..9, 10..14, and the total stays 30 because each step adds and subtracts the same count.
  EXPECT_EQ(15, buf->addToTail(buf, 15));  // rotates: 10 + 5 go round to the tail
  EXPECT_EQ(30, buf->m_total);
  std::vector<BYTE> expected = pattern(30);
  std::rotate(expected.begin(), expected.begin() + 15, expected.end());
  EXPECT_EQ(expected, drain(*buf));
}

TEST(XBufTest, ExtractToXBufMovesFromHead) {
  UAutoRefPtr<UXBuf> src = chunked({100, 200});
  UAutoRefPtr<UXBuf> dst(UXBuf::create());
  // extractToXBuf is target->addToTail(this, n): the 100-byte chunk moves and 50 bytes of the
  // 200-byte chunk are copied.
  EXPECT_EQ(150, src->extractToXBuf(dst, 150));
  EXPECT_EQ(150, dst->m_total);
  EXPECT_EQ(150, src->m_total);
  EXPECT_EQ(pattern(150), drain(*dst));
}

TEST(XBufTest, ExtractToBufCopiesAndConsumes) {
  URecordingLog log;
  UAutoRefPtr<UXBuf> buf = chunked({10, 20, 30});
  BYTE out[100];
  // A length of 0 copies nothing and leaves every chunk in place.
  EXPECT_EQ(0, buf->extractToBuf(out, 0));
  EXPECT_EQ(60, buf->m_total);
  EXPECT_EQ(3, buf->getChunkCount());
  EXPECT_EQ(15, buf->extractToBuf(out, 15));  // first chunk used up and gone, second split
  EXPECT_EQ(2, buf->getChunkCount());
  // Only this buffer holds the second chunk, so its offset moves in place to 5.
  EXPECT_EQ(5, buf->getHeadChunk()->getOffset());
  EXPECT_EQ(0, memcmp(pattern(15).data(), out, 15));
  // wanted is min(100, 45).
  EXPECT_EQ(45, buf->extractToBuf(out, 100));  // more than held: everything
  EXPECT_EQ(0, buf->m_total);
  EXPECT_EQ(0, buf->getChunkCount());
  // The rest starts at byte 15 of the pattern.
  EXPECT_EQ(0, memcmp(pattern(45, 15).data(), out, 45));
  // An empty buffer returns 0.
  EXPECT_EQ(0, buf->extractToBuf(out, 10));
  try {
    buf->extractToBuf(nullptr, 1);
    FAIL();
  } catch (const UException& e) {
    EXPECT_EQ("EXCEPTION - invalid input parameter, 0x00000000, 1", messageOf(e));
  }
  EXPECT_THROW(buf->extractToBuf(out, -1), UException);
}

TEST(XBufTest, CloneCopiesAndPacksWithoutTouchingSource) {
  UAutoRefPtr<UXBuf> src = chunked({10, 10, 10});
  // clone goes through copyBufToTail, so the three 10-byte chunks pack into one 1024-byte chunk.
  // The returned pointer holds the only reference to the copy.
  UAutoRefPtr<UXBuf> copy = src->clone();
  EXPECT_EQ(1, copy->getRefCount());
  EXPECT_EQ((std::vector<LONG>{30}), geometry(*copy));
  EXPECT_EQ((std::vector<LONG>{10, 10, 10}), geometry(*src));
  EXPECT_EQ(pattern(30), drain(*copy));
  EXPECT_EQ(30, src->m_total);
}

TEST(XBufTest, SharedChunkOutlivesOneBuffer) {
  UXBufChunk* chunk = new UXBufChunk(pattern(8).data(), 8, 8);
  {
    UXBuf a;
    a.addChunk(chunk);
    {
      UXBuf b;
      b.addChunk(chunk);
      // Each addChunk took a reference.
      EXPECT_EQ(2, chunk->getRefCount());
    }
    // Destroying b cleared it and released its reference.
    EXPECT_EQ(1, chunk->getRefCount());
    EXPECT_EQ(pattern(8), drain(a));  // consuming the last byte releases the chunk
  }
}

// A chunk that two buffers hold is theirs alike: what one buffer does leaves the other's bytes
// and total as they were. The chunk has free room, so an in-place append would have fitted.
TEST(XBufTest, SharedChunkIsNeverChangedByOneOfItsBuffers) {
  struct Case {
    const char* what;
    std::function<void(UXBuf&)> act;
    std::vector<BYTE> left;  // what the acting buffer holds afterwards
  };
  const std::vector<BYTE> eight = pattern(8);
  auto join = [](std::vector<BYTE> a, const std::vector<BYTE>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The append finds a tail counted twice and writes a new chunk instead. The partial extract and
  // the partial move first replace a's head with a copy of its 8 bytes, then move the copy's
  // offset by 3, leaving bytes 3..7 in a.
  const Case cases[] = {
      {"append", [](UXBuf& a) { a.copyBufToTail("xyz", 3); }, join(eight, {'x', 'y', 'z'})},
      {"partial extract",
       [](UXBuf& a) {
         BYTE out[3];
         EXPECT_EQ(3, a.extractToBuf(out, 3));
       },
       pattern(5, 3)},
      {"partial move",
       [](UXBuf& a) {
         UXBuf target;
         // 3 is below kMinViewLength, so the target gets a copy.
         EXPECT_EQ(3, target.addToTail(&a, 3));
       },
       pattern(5, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty 64-byte room is filled by hand and marked written with trimTo, leaving 56 bytes
    // free.
    UXBufChunk* chunk = new UXBufChunk(0, 64);
    memcpy(chunk->getFree(), eight.data(), 8);
    chunk->trimTo(8);
    UXBuf a, b;
    a.addChunk(chunk);
    b.addChunk(chunk);
    c.act(a);
    // The shared chunk still has its 8 bytes after a's action, and b's reference keeps it alive.
    EXPECT_EQ(8, chunk->getLength());
    EXPECT_EQ(8, b.m_total);
    EXPECT_EQ(eight, drain(b));
    EXPECT_EQ(static_cast<LONG>(c.left.size()), a.m_total);
    EXPECT_EQ(c.left, drain(a));
  }
}

// A large part split off a chunk reads the same block (no copy) and keeps it alive; the rest
// stays in the source buffer, whose offset still moves on without a copy; parts of parts read
// the same block too. Bytes always come out in order, whichever buffer goes first.
TEST(XBufTest, LargeSplitsAreViewsOfTheBlock) {
  for (bool sourceFirst : {true, false}) {
    SCOPED_TRACE(sourceFirst ? "source released first" : "views released first");
    const std::vector<BYTE> bytes = pattern(3000);
    UAutoRefPtr<UXBuf> src(UXBuf::create());
    // A chunk made by new, with its block from malloc.
    src->addChunk(new UXBufChunk(bytes.data(), 3000, 3000));
    UXBufChunk* block = src->getHeadChunk();
    UAutoRefPtr<UXBuf> first(UXBuf::create()), second(UXBuf::create()), small(UXBuf::create());
    // 1000 is at least kMinViewLength, so first gets a view of the block. The view holds the block
    // chunk and is counted in its views, so src still counts as the chunk's only holder and the
    // offset moves in place.
    EXPECT_EQ(1000, first->addToTail(src, 1000));
    // The view starts at byte 0 of the block, and the source's unread bytes start at byte 1000.
    EXPECT_EQ(block->getData() - 1000, first->getHeadChunk()->getData()) << "the same bytes, not a copy";
    EXPECT_EQ(block, src->getHeadChunk()) << "the source advanced in place";
    EXPECT_EQ(1000, block->getOffset());
    EXPECT_EQ(0, first->getHeadChunk()->getFreeSpace()) << "a view is never written";
    // The view's owner is the block chunk, so the new view holds that chunk, not the first view.
    // first alone holds the first view, so its offset moves to 600.
    EXPECT_EQ(600, second->addToTail(first, 600));  // a part of the part
    EXPECT_EQ(block->getBuffer(), second->getHeadChunk()->getBuffer());
    // 10 bytes are below kMinViewLength and get copied. The block chunk's offset moves to 1010.
    EXPECT_EQ(10, small->addToTail(src, 10));
    EXPECT_NE(block->getBuffer(), small->getHeadChunk()->getBuffer()) << "a small part is copied";
    // The view has no free room, so the byte goes into a new chunk behind it.
    first->copyBufToTail("x", 1);  // into a new chunk, behind the view
    // The views keep references on the block chunk, so its bytes stay readable after src goes.
    if (sourceFirst) src.reset();
    EXPECT_EQ(std::vector<BYTE>(bytes.begin(), bytes.begin() + 600), drain(*second));
    // first still reads bytes 600..999 through its view, then the appended 'x'.
    std::vector<BYTE> rest(bytes.begin() + 600, bytes.begin() + 1000);
    rest.push_back('x');
    EXPECT_EQ(rest, drain(*first));
    EXPECT_EQ(std::vector<BYTE>(bytes.begin() + 1000, bytes.begin() + 1010), drain(*small));
    if (!sourceFirst) {
      // Drained last, src reads from offset 1010 to the end.
      EXPECT_EQ(std::vector<BYTE>(bytes.begin() + 1010, bytes.end()), drain(*src));
    }
  }
}

// A borrowed chunk reads the lender's bytes; splits of it are copies, and detach gives a
// holder that outlives the lender's bytes a copy of its own.
TEST(XBufTest, BorrowedBytesAreReadInPlaceAndDetachedWhenKept) {
  std::vector<BYTE> lent = pattern(2000);
  // borrow gives a chunk with count 0 over the vector's bytes. Its capacity equals its end, so it
  // has no free room.
  UAutoRefPtr<UXBufChunk> chunk(UXBufChunk::borrow(lent.data(), 2000));
  EXPECT_TRUE(chunk->isBorrowed());
  EXPECT_EQ(lent.data(), chunk->getData());
  EXPECT_EQ(0, chunk->getFreeSpace());
  UAutoRefPtr<UXBuf> buf(UXBuf::create()), part(UXBuf::create());
  buf->addChunk(chunk.get());
  // view copies parts of a borrowed block. buf then moves its offset, but the smart pointer also
  // holds the chunk, so ownHeadChunk first replaces buf's head with a copy of the unread bytes.
  EXPECT_EQ(500, part->addToTail(buf, 500));
  EXPECT_NE(lent.data(), part->getHeadChunk()->getData()) << "a part of borrowed bytes is a copy";
  // From here the chunk reads its own block, so zeroing the lent vector below reaches neither
  // buffer.
  chunk->detach();
  EXPECT_FALSE(chunk->isBorrowed());
  std::fill(lent.begin(), lent.end(), 0);
  const std::vector<BYTE> expected = pattern(2000);
  EXPECT_EQ(std::vector<BYTE>(expected.begin(), expected.begin() + 500), drain(*part));
  EXPECT_EQ(std::vector<BYTE>(expected.begin() + 500, expected.end()), drain(*buf));
  // borrow runs the same checks as the copying constructors.
  EXPECT_THROW(UXBufChunk::borrow(nullptr, 1), UException);
}

// Bytes go in front of the head only into room that no one else can read.
TEST(XBufTest, CopyToHeadOnlyIntoRoomOfItsOwn) {
  const std::vector<BYTE> body = pattern(600, 10);
  // Makes one chunk with room bytes of 0xEE in front of the body and moves its offset past them.
  // Capacity 0 makes create use the length.
  auto withRoom = [&](LONG room) {
    UAutoRefPtr<UXBuf> buf(UXBuf::create());
    std::vector<BYTE> bytes(static_cast<size_t>(room), 0xEE);
    bytes.insert(bytes.end(), body.begin(), body.end());
    UXBufChunk* chunk = UXBufChunk::create(bytes.data(), static_cast<LONG>(bytes.size()), 0);
    chunk->setOffset(room);
    buf->addChunk(chunk);
    return buf;
  };
  {
    UAutoRefPtr<UXBuf> buf = withRoom(8);
    // 9 bytes need more room than the offset of 8 provides.
    EXPECT_FALSE(buf->copyBufToHead("123456789", 9)) << "more than the room";
    // The offset moves back from 8 to 4, and the four bytes land right in front of the body.
    EXPECT_TRUE(buf->copyBufToHead("1234", 4));
    std::vector<BYTE> expected = {'1', '2', '3', '4'};
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(604, buf->m_total);
    EXPECT_EQ(expected, drain(*buf));
  }
  {
    UAutoRefPtr<UXBuf> buf = withRoom(8);
    UXBuf other;
    // A second holder makes the count 2, so the room is not written.
    other.addChunk(buf->getHeadChunk());
    EXPECT_FALSE(buf->copyBufToHead("1234", 4)) << "another buffer holds the chunk";
    EXPECT_EQ(body, drain(other));
  }
  {
    UAutoRefPtr<UXBuf> buf = withRoom(0), part(UXBuf::create());
    // 300 is at least kMinViewLength, so part gets a view that holds buf's chunk. That extra
    // reference makes the count 2.
    part->addToTail(buf, 300);
    EXPECT_FALSE(buf->copyBufToHead("1234", 4)) << "the room is a view's bytes";
    UAutoRefPtr<UXBuf> rest(UXBuf::create());
    // Splitting the view again gives rest another view of the same owner, and part's view moves
    // its offset to 280. A chunk with a source is never written in front of its bytes.
    rest->addToTail(part, 280);
    EXPECT_FALSE(part->copyBufToHead("1234", 4)) << "a view's room is another view's bytes";
    EXPECT_EQ(std::vector<BYTE>(body.begin(), body.begin() + 280), drain(*rest));
  }
  std::vector<BYTE> lent = pattern(300);
  UAutoRefPtr<UXBuf> borrowed(UXBuf::create());
  UXBufChunk* chunk = UXBufChunk::borrow(lent.data(), 300);
  borrowed->addChunk(chunk);
  // Moving the offset to 10 makes room, but a borrowed chunk is refused anyway.
  chunk->setOffset(10);
  EXPECT_FALSE(borrowed->copyBufToHead("1234", 4)) << "the lender's bytes";
  // lent[0] is still pattern byte 0, so nothing was written into the lender's bytes.
  EXPECT_EQ(0, lent[0]);
}

TEST(XBufTest, ReaderFillsAChunkDirectly) {
  // An empty 64-byte room that a reader writes through getFree and marks with trimTo. addChunk
  // then adds the 5 bytes to the total.
  UXBufChunk* chunk = new UXBufChunk(0, 64);
  memcpy(chunk->getFree(), "hello", 5);
  chunk->trimTo(5);
  UXBuf buf;
  buf.addChunk(chunk);
  EXPECT_EQ(5, buf.m_total);
  char out[5];
  EXPECT_EQ(5, buf.extractToBuf(out, 5));
  EXPECT_EQ(0, memcmp(out, "hello", 5));
}

TEST(XBufTest, ClearReleasesEverything) {
  UAutoRefPtr<UXBuf> buf = chunked({10, 20});
  UXBufChunk* head = buf->getHeadChunk();
  head->addRef();  // keep it to look at its count afterwards
  buf->clear();
  EXPECT_EQ(0, buf->m_total);
  EXPECT_EQ(0, buf->getChunkCount());
  // The buffer's release left only the test's own reference.
  EXPECT_EQ(1, head->getRefCount());
  head->release();
  buf->copyBufToTail("x", 1);  // usable again after clearing
  EXPECT_EQ(1, buf->m_total);
}

TEST(XPtrListTest, NodesAreRecycledAcrossBlocks) {
  // Three rounds of filling, rotating and emptying check that head-first order holds while list
  // nodes are reused.
  UXPtrList list(3);
  int values[10];
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 10; ++i) list.AddTail(&values[i]);
    EXPECT_EQ(10, list.GetCount());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(&values[i], list.RemoveHead());
    for (int i = 0; i < 5; ++i) list.AddTail(&values[i]);
    UXPtrList::POSITION pos = list.GetHeadPosition();
    for (int i = 5; i < 10; ++i) EXPECT_EQ(&values[i], list.GetNext(pos));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(&values[i], list.GetNext(pos));
    // GetNext past the last node sets pos to null.
    EXPECT_EQ(nullptr, pos);
    while (!list.IsEmpty()) list.RemoveHead();
    EXPECT_EQ(nullptr, list.GetHead());
    // An empty list gives null from both GetHead and RemoveHead.
    EXPECT_EQ(nullptr, list.RemoveHead());
  }
}

}  // namespace
