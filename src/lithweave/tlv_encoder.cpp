/*
 * Appends each visited element's tag, 32-bit value length and value to one growing heap buffer,
 * every integer most significant byte first. reserve makes room and returns the write position,
 * and the caller advances m_length only after writing, so each pointer from reserve is used before
 * the next reserve can move the block. Complex elements write a header with a zero length, let
 * their members visit this same encoder, and then patch in the real length. String and complex
 * visits hold a Scope, and the outermost one rolls m_length back to where its visit began when an
 * exception leaves it.
 */
#include "lithweave/tlv_encoder.h"

#include <cstdlib>
#include <exception>
#include <new>

#include "base/exception.h"
#include "base/system_texts.h"
#include "lithweave/tlv_header.h"
#include "platform/windows.h"

// Tracks the nesting of visits; when the outermost one ends by an exception, the bytes it
// wrote are dropped so the buffer holds only whole messages.
class UDataTLVEncoder::Scope {
 public:
  // Records where the visit starts and how many exceptions were already in flight, so a Scope
  // built during another exception's unwinding does not mistake that exception for its own
  // failure.
  explicit Scope(UDataTLVEncoder& encoder)
      : m_encoder(encoder), m_start(encoder.m_length), m_exceptions(std::uncaught_exceptions()) {
    ++m_encoder.m_depth;
  }
  ~Scope() {
    // Only the outermost scope restores: its start lies before every byte its inner visits wrote,
    // so one reset drops them all.
    if (--m_encoder.m_depth == 0 && std::uncaught_exceptions() > m_exceptions) m_encoder.m_length = m_start;
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  UDataTLVEncoder& m_encoder;
  DWORD m_start;
  int m_exceptions;
};

UDataTLVEncoder::UDataTLVEncoder() : m_data(nullptr), m_length(0), m_capacity(kInitialCapacity), m_depth(0) {
  m_data = static_cast<BYTE*>(std::calloc(1, kInitialCapacity));
  if (!m_data) throw std::bad_alloc();
}

UDataTLVEncoder::~UDataTLVEncoder() { std::free(m_data); }

// Example: capacity 128, length 120 and n 20 give needed 140, so the block doubles to 256. needed
// is summed in 64 bits so the 4 GiB check sees the true sum. The returned pointer holds only until
// the next reserve, because realloc may move the block.
BYTE* UDataTLVEncoder::reserve(DWORD n) {
  if (m_capacity - m_length < n) {
    const ULONGLONG needed = static_cast<ULONGLONG>(m_length) + n;
    if (needed > 0xFFFFFFFFull)
      U_THROW(u"UDataTLVEncoder::reserve()", u"EXCEPTION - %s, %I64u", u"message is too long", needed);
    ULONGLONG capacity = static_cast<ULONGLONG>(m_capacity) * 2;
    if (capacity < needed) capacity = needed;
    if (capacity > 0xFFFFFFFFull) capacity = 0xFFFFFFFFull;
    BYTE* data = static_cast<BYTE*>(std::realloc(m_data, static_cast<size_t>(capacity)));
    if (!data) throw std::bad_alloc();
    m_data = data;
    m_capacity = static_cast<DWORD>(capacity);
  }
  return m_data + m_length;
}

// Tag high byte then low byte, then the length from its top byte down: tag 0x0006 with length 4
// gives 00 06 00 00 00 04.
void UDataTLVEncoder::putHeader(WORD tag, DWORD length) {
  BYTE* p = reserve(UTLVHeader::kWireSize);
  p[0] = static_cast<BYTE>(tag >> 8);
  p[1] = static_cast<BYTE>(tag);
  p[2] = static_cast<BYTE>(length >> 24);
  p[3] = static_cast<BYTE>(length >> 16);
  p[4] = static_cast<BYTE>(length >> 8);
  p[5] = static_cast<BYTE>(length);
  m_length += UTLVHeader::kWireSize;
}

// Fills the value from its last byte backwards, so 0x11223344 with size 4 gives 11 22 33 44, and
// bits above size bytes are dropped. The value pointer is taken after the header is written, so
// the header's reserve cannot leave it stale.
void UDataTLVEncoder::putNumber(WORD tag, ULONGLONG value, int size) {
  putHeader(tag, static_cast<DWORD>(size));
  BYTE* p = reserve(static_cast<DWORD>(size));
  for (int i = size - 1; i >= 0; --i) {
    p[i] = static_cast<BYTE>(value);
    value >>= 8;
  }
  m_length += static_cast<DWORD>(size);
}

void UDataTLVEncoder::visitNULL(UDataNULL* element) { putHeader(element->getTag(), 0); }

void UDataTLVEncoder::visitBOOL(UDataBOOL* element) { putNumber(element->getTag(), element->m_value ? 1 : 0, 1); }

void UDataTLVEncoder::visitBYTE(UDataBYTE* element) { putNumber(element->getTag(), element->m_value, 1); }

void UDataTLVEncoder::visitUINT16(UDataUINT16* element) { putNumber(element->getTag(), element->m_value, 2); }

void UDataTLVEncoder::visitUINT32(UDataUINT32* element) { putNumber(element->getTag(), element->m_value, 4); }

void UDataTLVEncoder::visitUINT64(UDataUINT64* element) { putNumber(element->getTag(), element->m_value, 8); }

void UDataTLVEncoder::visitENUM(UDataENUM* element) { putNumber(element->getTag(), element->getValue(), 4); }

void UDataTLVEncoder::visitUTF8String(UDataUTF8String* element) {
  Scope scope(*this);
  const CString& text = element->m_value;
  const int count = text.GetLength();
  // An empty string is a bare header, with no value bytes and no conversion call.
  if (count == 0) {
    putHeader(element->getTag(), 0);
    return;
  }
  LPCWSTR chars = text;
  // Counts the leading characters below 0x80; only a string made wholly of them takes the
  // narrowing path.
  int ascii = 0;
  while (ascii < count && chars[ascii] < 0x80) ++ascii;
  if (ascii == count) {
    // Plain ASCII, the usual case: its UTF-8 form is its characters narrowed.
    putHeader(element->getTag(), static_cast<DWORD>(count));
    BYTE* p = reserve(static_cast<DWORD>(count));
    for (int i = 0; i < count; ++i) p[i] = static_cast<BYTE>(chars[i]);
    m_length += static_cast<DWORD>(count);
    return;
  }
  // Converted straight into the output: no intermediate copy of the text.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, count, nullptr, 0, nullptr, nullptr);
  // This first call only measures. count is passed instead of -1, so no terminating zero is
  // counted or written. Example: ä€😀 measures 2 + 3 + 4 = 9 bytes.
  if (size <= 0) {
    const CString error = SGetErrorMessage(GetLastError());
    U_THROW(u"UDataTLVEncoder::visitUTF8String()", u"EXCEPTION - %s, %s", u"WideCharToMultiByte() failed",
            static_cast<LPCWSTR>(error));
  }
  putHeader(element->getTag(), static_cast<DWORD>(size));
  BYTE* p = reserve(static_cast<DWORD>(size));
  WideCharToMultiByte(CP_UTF8, 0, text, count, reinterpret_cast<LPSTR>(p), size, nullptr, nullptr);
  m_length += static_cast<DWORD>(size);
}

// The header goes first with a zero length, the children behind it, then the length is
// filled in: one pass, no nested buffer to copy.
void UDataTLVEncoder::putComplex(UDataComplex* element) {
  Scope scope(*this);
  const DWORD at = m_length;
  putHeader(element->getTag(), 0);
  element->visitMembers(this);
  const DWORD length = m_length - at - UTLVHeader::kWireSize;
  // The address is recomputed from m_data after the members were written, because their reserves
  // may have moved the block. Example: a client hello's two members take 10 and 6 bytes, so 0x10
  // is patched in.
  BYTE* p = m_data + at + 2;
  p[0] = static_cast<BYTE>(length >> 24);
  p[1] = static_cast<BYTE>(length >> 16);
  p[2] = static_cast<BYTE>(length >> 8);
  p[3] = static_cast<BYTE>(length);
}

void UDataTLVEncoder::visitChoice(UDataChoice* element) { putComplex(element); }

void UDataTLVEncoder::visitSequence(UDataSequence* element) { putComplex(element); }

void UDataTLVEncoder::visitSet(UDataSet* element) { putComplex(element); }
