/*
 * Manages a malloc'd byte block with a separate used length and capacity. Each append first calls
 * reserve, which grows the block by a fixed step or by the append size rather than doubling, and
 * then writes at the end. Multi-byte integers are written big-endian, and toString turns the bytes
 * into a wide string.
 */
#include "base/byte_buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

UByteBuffer::UByteBuffer() : m_capacity(kInitialCapacity), m_length(0), m_data(nullptr) {
  m_data = static_cast<BYTE*>(std::calloc(1, kInitialCapacity));
  if (!m_data) throw std::bad_alloc();
}

UByteBuffer::UByteBuffer(LPCSTR text) : m_capacity(0), m_length(0), m_data(nullptr) {
  const size_t length = text ? std::strlen(text) : 0;
  m_data = static_cast<BYTE*>(std::malloc(length + 1));
  if (!m_data) throw std::bad_alloc();
  if (length) std::memcpy(m_data, text, length);
  m_data[length] = 0;
  // Capacity equals the length, so the zero byte at index length lies outside it and the first
  // append reallocates.
  m_capacity = m_length = static_cast<DWORD>(length);
}

UByteBuffer::~UByteBuffer() { std::free(m_data); }

void UByteBuffer::reserve(DWORD needed, DWORD grow) {
  if (m_capacity - m_length >= needed) return;
  // Only the shortfall check uses needed. Every caller passes a grow at least as large as needed,
  // so the new room is enough. "hello" at capacity 5 grows to 69 when one byte is appended.
  const DWORD capacity = m_capacity + grow;
  BYTE* data = static_cast<BYTE*>(std::malloc(capacity));
  if (!data) throw std::bad_alloc();
  std::memset(data, 0, m_capacity);
  std::memcpy(data, m_data, m_length);
  std::free(m_data);
  m_data = data;
  m_capacity = capacity;
}

void UByteBuffer::appendByte(BYTE value) {
  reserve(1, kGrowStep);
  m_data[m_length++] = value;
}

void UByteBuffer::append(const void* bytes, DWORD count) {
  if (count == 0) return;
  reserve(count, count > kGrowStep ? count : kGrowStep);
  std::memcpy(m_data + m_length, bytes, count);
  m_length += count;
}

void UByteBuffer::appendUINT16(WORD value) {
  reserve(2, kGrowStep);
  m_data[m_length++] = static_cast<BYTE>(value >> 8);
  m_data[m_length++] = static_cast<BYTE>(value);
}

void UByteBuffer::appendUINT32(DWORD value) {
  reserve(4, kGrowStep);
  m_data[m_length++] = static_cast<BYTE>(value >> 24);
  m_data[m_length++] = static_cast<BYTE>(value >> 16);
  m_data[m_length++] = static_cast<BYTE>(value >> 8);
  m_data[m_length++] = static_cast<BYTE>(value);
}

bool UByteBuffer::toString(CString& out) const {
  out.Empty();
  if (m_length == 0) return true;
  // One buffer for the whole text rather than a growing string per byte.
  WCHAR* text = out.GetBuffer(static_cast<int>(m_length));
  int n = 0;
  for (DWORD i = 0; i < m_length; ++i)
    if (m_data[i] != 0) text[n++] = static_cast<WCHAR>(m_data[i]);
  out.ReleaseBuffer(n);
  return true;
}
