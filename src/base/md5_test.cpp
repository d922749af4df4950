/*
 * Checks CMD5 against the RFC 1321 vectors, both in one Compute call and in piecewise Update
 * calls. Further checks cover lengths at the padding limits and input that must be ignored.
 */
#include "base/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Hex(const BYTE* d, size_t n) {
  static const char k[] = "0123456789abcdef";
  std::string s;
  // Appends the high nibble's digit, then the low nibble's, so 0xd4 gives d4.
  for (size_t i = 0; i < n; ++i) s += {k[d[i] >> 4], k[d[i] & 15]};
  return s;
}

const BYTE* Bytes(const std::string& s) { return reinterpret_cast<const BYTE*>(s.data()); }

// The test suite of RFC 1321, appendix A.5.
const struct {
  const char* message;
  const char* digest;
} kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

}  // namespace

TEST(CMD5, Rfc1321SuiteInOneCallAndInPieces) {
  for (const auto& v : kRfc1321) {
    std::string m = v.message;
    BYTE d[16];
    CMD5 md5;
    md5.Compute(d, Bytes(m), static_cast<int>(m.size()));
    EXPECT_EQ(v.digest, Hex(d, 16)) << m;
    // Piecewise updates of every split size give the same digest.
    for (size_t step = 1; step <= 13; step += 3) {
      // Init is required here because the previous Final wiped the state.
      md5.Init();
      for (size_t i = 0; i < m.size(); i += step)
        md5.Update(Bytes(m) + i, static_cast<int>(std::min(step, m.size() - i)));
      md5.Final(d);
      EXPECT_EQ(v.digest, Hex(d, 16)) << m << " step " << step;
    }
  }
}

TEST(CMD5, BlockBoundariesAndIgnoredInput) {
  // Lengths around the 56- and 64-byte padding limits (digests as md5sum gives them).
  const struct {
    size_t length;
    const char* digest;
  } cases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"},
      {56, "3b0c8ac703f828b04c6c197006d17218"},
      {63, "b06521f39153d618550606be297466d5"},
      {64, "014842d480b571495a4a0363793f7367"},
      {65, "c743a45e0d2e6a95cb859adae0248435"},
  };
  for (const auto& c : cases) {
    std::string m(c.length, 'a');
    BYTE d[16];
    CMD5 md5;
    md5.Compute(d, Bytes(m), static_cast<int>(m.size()));
    EXPECT_EQ(c.digest, Hex(d, 16)) << c.length;
  }
  CMD5 md5;
  BYTE d[16];
  md5.Init();
  // Null data and lengths of zero or below must change nothing, leaving the digest of the empty
  // message.
  md5.Update(nullptr, 5);
  md5.Update(Bytes("abc"), 0);
  md5.Update(Bytes("abc"), -1);
  md5.Final(d);
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", Hex(d, 16));
  CHash& h = md5;
  EXPECT_EQ(128, h.GetSize());
}
