/*
 * Converts between bytes and standard-alphabet Base64 held in wide strings. Encoding writes four
 * characters for every three bytes straight into the CString's buffer. DecodeBase64Bytes decodes
 * through a 256-entry lookup table, and both DecodeBase64 forms size their output with
 * Base64DecodedBound before calling it. Temporary narrow or decoded copies are wiped with
 * OPENSSL_cleanse before they are freed.
 */
#include "base/base64.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/utf.h"
#include "platform/windows.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct DecodeTable {
  BYTE value[256];
  constexpr DecodeTable() : value() {
    // Every entry starts at 127, which is outside 0..63, so any byte not in the alphabet reads as
    // one to skip, '=' included. The second loop then gives each alphabet character its index.
    for (int i = 0; i < 256; ++i) value[i] = 127;
    for (int i = 0; i < 64; ++i) value[static_cast<BYTE>(kAlphabet[i])] = static_cast<BYTE>(i);
  }
};

// Built at compile time, so no thread ever sees it half filled.
constexpr DecodeTable kDecode;

}  // namespace

int EncodeBase64(const BYTE* data, int length, CString& out) {
  if (!data || length <= 0) return 0;
  // Always a multiple of four, because the padding is counted: 1 byte gives (1+2)/3*4 = 4
  // characters, and 4 bytes give 8.
  int chars = (length + 2) / 3 * 4;
  int old = out.GetLength();
  LPWSTR p = out.GetBuffer(old + chars) + old;
  int i = 0;
  for (; i + 3 <= length; i += 3) {
    DWORD v = static_cast<DWORD>(data[i]) << 16 | static_cast<DWORD>(data[i + 1]) << 8 | data[i + 2];
    *p++ = static_cast<WCHAR>(kAlphabet[v >> 18]);
    *p++ = static_cast<WCHAR>(kAlphabet[(v >> 12) & 63]);
    *p++ = static_cast<WCHAR>(kAlphabet[(v >> 6) & 63]);
    *p++ = static_cast<WCHAR>(kAlphabet[v & 63]);
  }
  if (i < length) {
    // One or two bytes remain, and a missing second byte counts as zero. For "f" (0x66), v>>18 =
    // 25 gives 'Z' and (v>>12)&63 = 32 gives 'g', then two '=' make "Zg==".
    DWORD v = static_cast<DWORD>(data[i]) << 16 | (i + 1 < length ? static_cast<DWORD>(data[i + 1]) << 8 : 0);
    *p++ = static_cast<WCHAR>(kAlphabet[v >> 18]);
    *p++ = static_cast<WCHAR>(kAlphabet[(v >> 12) & 63]);
    *p++ = i + 1 < length ? static_cast<WCHAR>(kAlphabet[(v >> 6) & 63]) : u'=';
    *p++ = u'=';
  }
  out.ReleaseBuffer(old + chars);
  return chars;
}

CString EncodeBase64(LPCWSTR text) {
  CString result;
  if (!text) return result;
  // Sized from the converted length: a character may take up to three narrow bytes.
  int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return result;
  auto* narrow = static_cast<char*>(malloc(static_cast<size_t>(size)));
  if (!narrow) return result;
  if (WideCharToMultiByte(CP_ACP, 0, text, -1, narrow, size, nullptr, nullptr) == size) {
    int bytes = 0;
    while (narrow[bytes]) ++bytes;
    EncodeBase64(reinterpret_cast<const BYTE*>(narrow), bytes, result);
  }
  OPENSSL_cleanse(narrow, static_cast<size_t>(size));  // the text may be a credential
  free(narrow);
  return result;
}

size_t DecodeBase64Bytes(LPCWSTR text, size_t textLength, BYTE* out) {
  size_t n = 0;
  DWORD bits = 0;
  int count = 0;
  for (size_t i = 0; i < textLength; ++i) {
    // The table is indexed by the unit's low 8 bits. Values of 64 or more mark characters to skip,
    // so padding and blanks never enter the bit accumulator.
    BYTE v = kDecode.value[text[i] & 0xFF];
    if (v >= 64) continue;
    bits = bits << 6 | v;
    if (++count == 4) {
      out[n++] = static_cast<BYTE>(bits >> 16);
      out[n++] = static_cast<BYTE>(bits >> 8);
      out[n++] = static_cast<BYTE>(bits);
      bits = 0;
      count = 0;
    }
  }
  // Leftover sextets after the last full group: two carry 12 bits and give one byte, three carry
  // 18 bits and give two, and a lone sextet is dropped. For "Zm8=", count 3 yields 102 'f' and 111
  // 'o'.
  if (count == 2) {
    out[n++] = static_cast<BYTE>(bits >> 4);
  } else if (count == 3) {
    out[n++] = static_cast<BYTE>(bits >> 10);
    out[n++] = static_cast<BYTE>(bits >> 2);
  }
  return n;
}

int DecodeBase64(LPCWSTR text, UByteArray& out) {
  if (!text) return 0;
  size_t length = vemto_platform::WStrLen(text);
  int old = out.GetSize();
  out.SetSize(old + static_cast<int>(Base64DecodedBound(length)));
  size_t n = DecodeBase64Bytes(text, length, out.GetData() + old);
  out.SetSize(old + static_cast<int>(n));
  return static_cast<int>(n);
}

CString DecodeBase64(LPCWSTR text) {
  CString result;
  if (!text) return result;
  size_t length = vemto_platform::WStrLen(text);
  size_t bound = Base64DecodedBound(length);
  auto* bytes = static_cast<BYTE*>(malloc(bound));
  if (!bytes) throw std::bad_alloc();
  size_t n = DecodeBase64Bytes(text, length, bytes);
  if (n >= 2) {
    int chars = static_cast<int>(n / 2);
    LPWSTR p = result.GetBuffer(chars);
    // Pairs of decoded bytes become UTF-16 units in memory order; an odd last byte is left out
    // because chars is n/2.
    memcpy(p, bytes, static_cast<size_t>(chars) * 2);
    result.ReleaseBuffer(chars);
  }
  OPENSSL_cleanse(bytes, bound);
  free(bytes);
  return result;
}
