/*
 * Checks makeCompressionString against fixed texts for five presence patterns of a codec record,
 * then checks that parseCompressionString reads each text back into the matching codec flags.
 */
#include "tunnelmgr/compression_string.h"

#include <gtest/gtest.h>

#include <string>

#include "lithweave/messages.h"
#include "platform/utf.h"
#include "twyne/codec_set.h"

namespace {

TEST(CompressionStringTest, MadeFromTheCodecRecordAndReadBack) {
  struct Case {
    bool adaptive, null, lzo, deflate, bzip2;
    const char* text;
  };
  const Case cases[] = {
      {true, true, true, true, true,
       "NegotiateADAPTIVECompression,NegotiateNULLCompression,NegotiateLZOCompression,NegotiateBZIP2Compression"},
      {false, true, false, true, false, "NegotiateNULLCompression,"},
      {false, false, false, false, false, ""},
      {false, false, true, false, true, "NegotiateLZOCompression,NegotiateBZIP2Compression"},
      {true, false, false, false, false, "NegotiateADAPTIVECompression,"},
  };
  for (const Case& c : cases) {
    UCodecsInfo record;
    // A member counts as present when it is filled at all, so an empty UDataNULL is enough.
    if (c.adaptive) record.adaptiveCompression = new UDataNULL();
    if (c.null) record.nullCodec = new UDataNULL();
    if (c.lzo) record.lzoCodec = new UDataNULL();
    // Deflate changes neither the text nor the expected flags: the case with null and Deflate
    // gives only "NegotiateNULLCompression,".
    if (c.deflate) record.deflateCodec = new UDataNULL();
    if (c.bzip2) record.bzip2Codec = new UDataNULL();
    const CString made = makeCompressionString(record);
    EXPECT_EQ(c.text, vemto_platform::Utf16ToUtf8(static_cast<LPCWSTR>(made)));
    // What the writer makes, the reader takes back (Deflate has no keyword).
    const DWORD expected = (c.adaptive ? TWYNE_CODEC_ADAPTIVE : 0) | (c.null ? TWYNE_CODEC_NULL : 0) |
                           (c.lzo ? TWYNE_CODEC_LZO : 0) | (c.bzip2 ? TWYNE_CODEC_BZIP2 : 0);
    // Texts that end in a comma, as in the null-only case, must still read back to their flags.
    EXPECT_EQ(expected, parseCompressionString(made)) << c.text;
  }
}

}  // namespace
