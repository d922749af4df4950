// Base64 with the standard alphabet and "=" padding, no line breaks.
#pragma once

#include "base/array.h"
#include "base/cstring.h"
#include "platform/types.h"

// Appends the Base64 of the bytes to out; the number of characters appended.
int EncodeBase64(const BYTE* data, int length, CString& out);
// The Base64 of the text's narrow (UTF-8) bytes; empty for a missing text or one that does not convert.
CString EncodeBase64(LPCWSTR text);

// Decoding skips every character outside the alphabet ("=", blanks, line breaks ...).
// Appends the decoded bytes; how many were appended (0 for a missing text).
int DecodeBase64(LPCWSTR text, UByteArray& out);
// A CString whose UTF-16 bytes are the decoded bytes (an odd last byte dropped); empty when
// fewer than 2 bytes come out.
CString DecodeBase64(LPCWSTR text);

// The largest number of bytes a text of textLength characters decodes to.
inline size_t Base64DecodedBound(size_t textLength) { return textLength / 4 * 3 + 3; }
// Decodes into out (room for Base64DecodedBound bytes); the number of bytes written.
size_t DecodeBase64Bytes(LPCWSTR text, size_t textLength, BYTE* out);
