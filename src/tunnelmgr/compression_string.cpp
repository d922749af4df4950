/*
 * Builds the comma-separated codec keyword text from a codec record by testing each optional
 * member for presence only.
 */
#include "tunnelmgr/compression_string.h"

#include "lithweave/messages.h"
#include "twyne/codec_set.h"

CString makeCompressionString(const UCodecsInfo& record) {
  CString text;
  if (record.adaptiveCompression) {
    text += TWYNE_KEYWORD_ADAPTIVE;
    text += u",";
  }
  if (record.nullCodec) {
    text += TWYNE_KEYWORD_NULL;
    text += u",";
  }
  if (record.lzoCodec) {
    text += TWYNE_KEYWORD_LZO;
    text += u",";
  }
  if (record.bzip2Codec) text += TWYNE_KEYWORD_BZIP2;
  return text;
}
