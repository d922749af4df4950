/*
 * Computes MD5 digests incrementally. Init loads the starting state. Update keeps up to 63 bytes
 * in m_buffer and runs Transform on each complete 64-byte block. Final pads the message, appends
 * the 64-bit bit count, writes the 16-byte digest and wipes every field. After Final the state is
 * zero, so Init, or Compute which calls it, must run before the next message.
 */
#include "base/md5.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {

// n always comes from kShift, which holds 4 to 23, so neither shift reaches 32.
inline DWORD RotateLeft(DWORD x, int n) { return (x << n) | (x >> (32 - n)); }

// Per-round shift amounts and the sine-derived constants of RFC 1321.
const int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                        5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
const DWORD kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

}  // namespace

CMD5::CMD5() { Init(); }

CMD5::~CMD5() { Wipe(); }

void CMD5::Init() {
  m_state[0] = 0x67452301;
  m_state[1] = 0xefcdab89;
  m_state[2] = 0x98badcfe;
  m_state[3] = 0x10325476;
  m_count[0] = m_count[1] = 0;
  memset(m_buffer, 0, sizeof m_buffer);
}

void CMD5::Wipe() {
  OPENSSL_cleanse(m_state, sizeof m_state);
  OPENSSL_cleanse(m_count, sizeof m_count);
  OPENSSL_cleanse(m_buffer, sizeof m_buffer);
}

void CMD5::Transform(const BYTE block[64]) {
  DWORD x[16];
  for (int i = 0; i < 16; ++i)
    x[i] = static_cast<DWORD>(block[4 * i]) | static_cast<DWORD>(block[4 * i + 1]) << 8 |
           static_cast<DWORD>(block[4 * i + 2]) << 16 | static_cast<DWORD>(block[4 * i + 3]) << 24;
  DWORD a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
  for (int i = 0; i < 64; ++i) {
    DWORD f;
    int g;
    // Each quarter of the 64 steps has its own mixing function and word order. For example, step
    // 17 reads x[86 % 16] = x[6], step 33 reads x[104 % 16] = x[8] and step 50 reads x[350 % 16] =
    // x[14].
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (b & d) | (c & ~d);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    DWORD next = b + RotateLeft(a + f + kSine[i] + x[g], kShift[i]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  // Adding onto the old state, rather than replacing it, chains this block to all earlier ones.
  m_state[0] += a;
  m_state[1] += b;
  m_state[2] += c;
  m_state[3] += d;
  OPENSSL_cleanse(x, sizeof x);
}

void CMD5::Update(const BYTE* data, int length) {
  if (!data || length <= 0) return;
  DWORD len = static_cast<DWORD>(length);
  // The low word modulo 64 equals the full count modulo 64, because 2^32 is a multiple of 64.
  DWORD used = m_count[0] & 63;
  m_count[0] += len;
  if (m_count[0] < len) ++m_count[1];
  DWORD offset = 0;
  if (used) {
    // Example: with 60 bytes waiting and 10 arriving, take is 4 and the block is hashed. The loop
    // then finds no whole block, and the other 6 bytes start the buffer again.
    DWORD take = 64 - used < len ? 64 - used : len;
    memcpy(m_buffer + used, data, take);
    offset = take;
    if (used + take < 64) return;
    Transform(m_buffer);
  }
  for (; offset + 64 <= len; offset += 64) Transform(data + offset);
  if (offset < len) memcpy(m_buffer, data + offset, len - offset);
}

void CMD5::Final(BYTE* digest) {
  ULONGLONG bits = ((static_cast<ULONGLONG>(m_count[1]) << 32) | m_count[0]) << 3;
  BYTE tail[72] = {0x80};
  DWORD used = m_count[0] & 63;
  // The 8-byte length must end a block. With 3 bytes used, pad is 53 and a 61-byte tail fills one
  // block. With 56 used, pad is 64 and the 72-byte tail spans two blocks, the most tail holds.
  DWORD pad = used < 56 ? 56 - used : 120 - used;
  for (int i = 0; i < 8; ++i) tail[pad + i] = static_cast<BYTE>(bits >> (8 * i));
  // Update would add the padding to the count; the count is final already.
  DWORD low = m_count[0], high = m_count[1];
  Update(tail, static_cast<int>(pad + 8));
  m_count[0] = low;
  m_count[1] = high;
  if (digest)
    for (int i = 0; i < 4; ++i)
      for (int k = 0; k < 4; ++k) digest[4 * i + k] = static_cast<BYTE>(m_state[i] >> (8 * k));
  Wipe();
}

void CMD5::Compute(BYTE* digest, const BYTE* data, int length) {
  Init();
  Update(data, length);
  Final(digest);
}
