// The codec set: the bit set of compression codecs a tunnel may use (offered in the handshake,
// climbed by the adaptive compression, keying the tie pools), and its text form, the
// "CompressionString" property: comma-separated keywords.
#pragma once

#include "base/cstring.h"
#include "platform/types.h"

// Only these bits are defined; all others stay zero. An empty set names no codec.
constexpr DWORD TWYNE_CODEC_ADAPTIVE = 0x01;  // switches the adaptive choice among the codecs below
constexpr DWORD TWYNE_CODEC_NULL = 0x02;
constexpr DWORD TWYNE_CODEC_DEFLATE = 0x04;  // a handshake entry and a statistics name only; no codec serves it
constexpr DWORD TWYNE_CODEC_LZO = 0x08;
constexpr DWORD TWYNE_CODEC_BZIP2 = 0x10;

// The keywords of the text form.
constexpr WCHAR TWYNE_KEYWORD_ADAPTIVE[] = u"NegotiateADAPTIVECompression";
constexpr WCHAR TWYNE_KEYWORD_NULL[] = u"NegotiateNULLCompression";
constexpr WCHAR TWYNE_KEYWORD_LZO[] = u"NegotiateLZOCompression";
constexpr WCHAR TWYNE_KEYWORD_BZIP2[] = u"NegotiateBZIP2Compression";

// The codec set of a "CompressionString". Items may come in any order, with spaces (U+0020)
// around them and empty items between commas. An item selects every keyword it is a
// case-sensitive prefix of, so an empty item (one of spaces) selects all four. Never fails.
DWORD parseCompressionString(const CString& text);

// The text form of a control-channel codec record is made by makeCompressionString
// (tunnelmgr/compression_string.h).
