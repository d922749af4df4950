// The TLV encoder: visiting an element appends its complete tag-length-value bytes (tag,
// value length, value; integers big-endian) to the encoder's buffer. A message is encoded by
// calling its acceptVisitor with the encoder; complex elements hold their children's TLVs in
// member order (sequence), position order (set) or as their one item (choice).
//
// One buffer is kept for the encoder's life and only grows; the owner takes the bytes
// (getData, getLength) and calls reset before the next message. An element that fails to
// encode leaves the buffer as it was before its visit began.
#pragma once

#include "lithweave/data_complex.h"
#include "lithweave/data_types.h"
#include "platform/types.h"

class UDataTLVEncoder : public UDataTypeVisitor {
 public:
  static constexpr DWORD kInitialCapacity = 128;

  UDataTLVEncoder();
  ~UDataTLVEncoder() override;
  UDataTLVEncoder(const UDataTLVEncoder&) = delete;
  UDataTLVEncoder& operator=(const UDataTLVEncoder&) = delete;

  void visitNULL(UDataNULL* element) override;
  void visitBOOL(UDataBOOL* element) override;
  void visitBYTE(UDataBYTE* element) override;
  void visitUINT16(UDataUINT16* element) override;
  void visitUINT32(UDataUINT32* element) override;
  void visitUINT64(UDataUINT64* element) override;
  void visitENUM(UDataENUM* element) override;
  void visitUTF8String(UDataUTF8String* element) override;
  void visitChoice(UDataChoice* element) override;
  void visitSequence(UDataSequence* element) override;
  void visitSet(UDataSet* element) override;

  const BYTE* getData() const { return m_data; }
  DWORD getLength() const { return m_length; }
  DWORD getCapacity() const { return m_capacity; }
  // Forgets the encoded bytes; the room stays for the next message.
  void reset() { m_length = 0; }

 private:
  class Scope;

  // Room for n more bytes; grows by doubling so that large messages cost linear time.
  BYTE* reserve(DWORD n);
  void putHeader(WORD tag, DWORD length);
  void putNumber(WORD tag, ULONGLONG value, int size);
  void putComplex(UDataComplex* element);

  BYTE* m_data;
  DWORD m_length;
  DWORD m_capacity;
  int m_depth;  // visits in progress, to restore the buffer when the outermost one fails
};
