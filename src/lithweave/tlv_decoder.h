// The TLV decoder: cuts whole frames out of the received byte stream and rebuilds each
// frame's element through the element factories (IUDataContext).
//
// The stream comes from the gateway, so every length is checked before it is used: a frame
// announcing more than kMaxFrameLength is refused as soon as its header is in (nothing of its
// payload is kept), a child whose header or value runs past its parent fails the frame, and
// complex elements nest at most kMaxNestingDepth deep, and the elements of one frame take at
// most a budget of memory in proportion to its length. A failure raises a UException and
// drops the partly received frame, so the same decoder serves the next connection.
#pragma once

#include <vector>

#include "base/array.h"
#include "lithweave/data_complex.h"
#include "lithweave/tlv_header.h"

class UDataTLVDecoder {
 public:
  // The largest control messages, the route and access lists, take tens of kilobytes for
  // hundreds of entries; frames above 0x90000 bytes are already logged as big. 4 MiB leaves
  // a margin of seven times that and bounds what one frame can make the client hold.
  static constexpr DWORD kMaxFrameLength = 0x400000;
  // Legitimate messages nest complex elements at most six deep (an error message quoting an
  // access message with its lists).
  static constexpr int kMaxNestingDepth = 32;
  // What the elements of one frame may take of memory: kBudgetBase bytes and kBudgetPerByte
  // per byte of the frame. Counted in bytes allocated (each element's object as the heap holds
  // it, and the text of each string), not in elements: a record costs ten times a flag, so no
  // element count bounds memory without refusing lists of small entries. Legitimate messages
  // take at most 14 times their length (a record sent with only its mandatory members); a
  // frame of empty records, 6 bytes each, would take over 50 times.
  static constexpr size_t kBudgetBase = 64 * 1024;
  static constexpr size_t kBudgetPerByte = 24;

  UDataTLVDecoder() {}
  UDataTLVDecoder(const UDataTLVDecoder&) = delete;
  UDataTLVDecoder& operator=(const UDataTLVDecoder&) = delete;

  // Takes every byte of buffer: whole frames are decoded with context creating their
  // elements by tag and appended to the decoded list; the bytes of an unfinished frame wait
  // in the current frame for the next call. Returns the number of elements appended.
  int _processUXBuf(UAutoRefPtr<UXBuf>& buffer, IUDataContext* context);
  // The element of a complete frame, or an empty reference when the context knows no
  // element for its tag (logged; the frame counts as consumed).
  UAutoRefPtr<UDataBase> parseObject(UTLVFrame& frame, IUDataContext* context);

  // The decoded elements, oldest first; the owner takes them and empties the list.
  UAutoRefArray<UDataBase>& getElements() { return m_elements; }
  // Forgets a partly received frame, for a new connection.
  void reset() { m_frame.reset(); }
  const UTLVFrame& getCurrentFrame() const { return m_frame; }

 private:
  class Reader;
  UAutoRefPtr<UDataBase> decode(Reader& reader, WORD tag, DWORD length, IUDataContext* context, int depth);
  void decodeSimple(Reader& reader, UDataBase* element, DWORD length);

  // Charges bytes to the current frame's budget; raises when it is spent.
  void charge(size_t bytes);

  UAutoRefArray<UDataBase> m_elements;
  UTLVFrame m_frame;
  size_t m_budgetLeft = 0;  // of the frame being decoded
  std::vector<BYTE> m_scratch;  // a text value that spans payload chunks, made contiguous
};
