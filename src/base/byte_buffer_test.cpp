/*
 * Checks UByteBuffer's starting capacities, its step-wise growth, its big-endian integer writes
 * and toString's dropping of zero bytes.
 */
#include "base/byte_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<BYTE> bytes(const UByteBuffer& b) { return std::vector<BYTE>(b.getData(), b.getData() + b.getLength()); }

TEST(UByteBufferTest, DefaultAndTextConstruction) {
  UByteBuffer empty;
  EXPECT_EQ(128u, empty.getCapacity());
  EXPECT_EQ(0u, empty.getLength());

  UByteBuffer text("hello");
  EXPECT_EQ(5u, text.getCapacity());
  EXPECT_EQ(5u, text.getLength());
  EXPECT_EQ(0, text.getData()[5]);  // a terminator behind the capacity
  text.appendByte('!');
  EXPECT_EQ(69u, text.getCapacity());
  EXPECT_EQ(6u, text.getLength());
  EXPECT_EQ((std::vector<BYTE>{'h', 'e', 'l', 'l', 'o', '!'}), bytes(text));
}

TEST(UByteBufferTest, NetworkOrderAndGrowth) {
  UByteBuffer b("");
  b.appendUINT32(1);
  b.appendUINT16(0xA1B2);
  EXPECT_EQ((std::vector<BYTE>{0, 0, 0, 1, 0xA1, 0xB2}), bytes(b));
  // An empty text gives capacity 0, so the first append of four bytes grows it by 64.
  EXPECT_EQ(64u, b.getCapacity());

  std::vector<BYTE> big(200, 7);
  b.append(big.data(), 200);  // grows by the larger of 64 and the append
  // Only 58 bytes are free but 200 are needed, so the capacity grows by 200: 64 + 200 = 264.
  EXPECT_EQ(264u, b.getCapacity());
  EXPECT_EQ(206u, b.getLength());
  EXPECT_EQ(7, b.getData()[205]);
}

TEST(UByteBufferTest, ToStringSkipsZeroBytes) {
  UByteBuffer b("");
  const BYTE data[] = {'a', 0, 'b', 0xE9};
  b.append(data, 4);
  CString out(u"old");
  EXPECT_TRUE(b.toString(out));
  // 0xE9 becomes the single unit U+00E9, both zero bytes vanish, and the old text is replaced.
  EXPECT_TRUE(out == u"ab\u00e9");
}

}  // namespace
