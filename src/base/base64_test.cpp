/*
 * Checks Base64 against the RFC 4648 test vectors, the decoder's skipping of characters outside
 * the alphabet, null inputs, and the wide forms that go through narrow text or UTF-16 bytes.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Widens each char one-to-one, which leaves the ASCII vectors unchanged.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// RFC 4648, section 10.
const struct {
  const char* plain;
  const char* encoded;
} kRfc4648[] = {
    {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

}  // namespace

TEST(Base64, Rfc4648Vectors) {
  for (const auto& v : kRfc4648) {
    std::string plain = v.plain;
    // The prefix here and the 0xEE byte below check that both encoding and decoding append rather
    // than replace.
    CString out(u"prefix:");
    int n = EncodeBase64(reinterpret_cast<const BYTE*>(plain.data()), static_cast<int>(plain.size()), out);
    EXPECT_EQ(static_cast<int>(strlen(v.encoded)), n);
    EXPECT_EQ(u"prefix:" + Wide(v.encoded), std::u16string(out));

    UByteArray bytes;
    bytes.Add(0xEE);  // decoding appends
    std::u16string encoded = Wide(v.encoded);
    EXPECT_EQ(static_cast<int>(plain.size()), DecodeBase64(encoded.c_str(), bytes));
    ASSERT_EQ(static_cast<int>(plain.size()) + 1, bytes.GetSize());
    EXPECT_EQ(0xEE, bytes[0]);
    EXPECT_EQ(plain, std::string(reinterpret_cast<const char*>(bytes.GetData()) + 1, plain.size()));
    EXPECT_EQ(Wide(v.encoded), std::u16string(EncodeBase64(Wide(plain).c_str())));
  }
}

TEST(Base64, DecoderSkipsNonAlphabet) {
  UByteArray clean, noisy;
  DecodeBase64(u"Zm9vYmFy", clean);
  // Line breaks, blanks, tabs and even an '=' in the middle are all skipped, which leaves the same
  // 6 bytes as the clean text.
  DecodeBase64(u"Zm9v\r\nYm=F y\t==", noisy);
  ASSERT_EQ(clean.GetSize(), noisy.GetSize());
  EXPECT_EQ(0, memcmp(clean.GetData(), noisy.GetData(), 6));
  EXPECT_EQ(0, DecodeBase64(nullptr, clean));
  EXPECT_EQ(u"", std::u16string(DecodeBase64(static_cast<LPCWSTR>(nullptr))));
}

TEST(Base64, WideForms) {
  // 3 bytes decode to a string of one character (the odd byte is dropped).
  CString one = DecodeBase64(u"YWJj");
  ASSERT_EQ(1, one.GetLength());
  EXPECT_EQ(static_cast<WCHAR>('a' | 'b' << 8), static_cast<LPCWSTR>(one)[0]);
  EXPECT_EQ(u"", std::u16string(DecodeBase64(u"YQ==")));  // one byte: empty
  // The narrow form of a wide text is UTF-8, sized by its converted length.
  EXPECT_EQ(u"w6nDqcOpw6k=", std::u16string(EncodeBase64(u"\u00e9\u00e9\u00e9\u00e9")));
  std::u16string many(300, u'\u20ac');
  CString encoded = EncodeBase64(many.c_str());
  UByteArray bytes;
  // Each euro sign is three UTF-8 bytes, so 300 of them decode to 900 bytes.
  EXPECT_EQ(900, DecodeBase64(encoded, bytes));
  EXPECT_EQ(u"", std::u16string(EncodeBase64(static_cast<LPCWSTR>(nullptr))));
}
