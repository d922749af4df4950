// UByteBuffer: the growable output buffer of the serialisers. Nothing in it is terminated.
#pragma once

#include "base/cstring.h"
#include "platform/types.h"

class UByteBuffer {
 public:
  static constexpr DWORD kInitialCapacity = 128;
  static constexpr DWORD kGrowStep = 64;

  UByteBuffer();  // 128 zero bytes of room
  // Holds the text's bytes (capacity = length = its length), with a zero byte kept behind.
  explicit UByteBuffer(LPCSTR text);
  ~UByteBuffer();

  UByteBuffer(const UByteBuffer&) = delete;
  UByteBuffer& operator=(const UByteBuffer&) = delete;

  void appendByte(BYTE value);
  void append(const void* bytes, DWORD count);
  // Big-endian (network order).
  void appendUINT16(WORD value);
  void appendUINT32(DWORD value);

  // Empties out, then appends every non-zero byte of the buffer as one wide character.
  bool toString(CString& out) const;

  DWORD getCapacity() const { return m_capacity; }
  DWORD getLength() const { return m_length; }
  const BYTE* getData() const { return m_data; }

 private:
  void reserve(DWORD needed, DWORD grow);

  DWORD m_capacity;
  DWORD m_length;
  BYTE* m_data;
};

// The HTTP layer's name for a buffer built from a zero-terminated text: the bytes to parse.
typedef UByteBuffer CByteBuffer;
