/*
 * Checks parseCompressionString against a table of texts and the codec bits each must give.
 */
#include "twyne/codec_set.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/utf.h"

namespace {

TEST(CodecSetTest, ParseCompressionString) {
  struct Case {
    const char16_t* text;
    DWORD set;
  };
  // The expected sets add up the bits: NULL 0x02 with LZO 0x08 gives 0x0A. All four keywords give
  // 0x1B (0x01+0x02+0x08+0x10), as does the bare prefix "Negotiate". "NegotiateB,NegotiateN" gives
  // BZIP2 0x10 plus NULL 0x02, which is 0x12. DEFLATE has no keyword, so it gives 0.
  const Case cases[] = {
      {u"", 0},
      {u",", 0},
      {u",,", 0},
      {u"NegotiateNULLCompression,NegotiateLZOCompression", 0x0A},
      {u"NegotiateLZOCompression,NegotiateNULLCompression", 0x0A},
      {u"NegotiateADAPTIVECompression,NegotiateNULLCompression,NegotiateLZOCompression,NegotiateBZIP2Compression",
       0x1B},
      {u"NegotiateBZIP2Compression,,NegotiateADAPTIVECompression,", 0x11},
      {u"NegotiateNULLCompression,", 0x02},
      {u" NegotiateLZOCompression ", 0x08},
      {u"\tNegotiateLZOCompression", 0},  // only blanks are trimmed
      {u"negotiatelzocompression", 0},
      {u"NegotiateLZO", 0x08},
      {u"Negotiate", 0x1B},
      {u"NegotiateNULLCompression, ,", 0x1B},  // an item of blanks is an empty item
      {u"NegotiateLZOCompressionX", 0},
      {u"NegotiateDEFLATECompression", 0},
      {u"NegotiateB,NegotiateN", 0x12},
  };
  for (const Case& c : cases) {
    // The failing text is converted to UTF-8 so the gtest message shows which case broke.
    EXPECT_EQ(c.set, parseCompressionString(CString(c.text))) << vemto_platform::Utf16ToUtf8(c.text);
  }
}

}  // namespace
