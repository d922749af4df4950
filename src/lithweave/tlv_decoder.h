// The TLV decoder: cuts whole frames out of the received byte stream and rebuilds each
// frame's element through the element factories (IUDataContext).
//
// The stream comes from the gateway, so every length is checked before it is used: a frame
// announcing more than kMaxFrameLength is refused as soon as its header is in (nothing of its
// payload is kept), a child whose header or value runs past its parent fails the frame, and
// complex elements nest at most kMaxNestingDepth deep. A failure raises a UException and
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

  UAutoRefArray<UDataBase> m_elements;
  UTLVFrame m_frame;
  std::vector<BYTE> m_scratch;  // a text value that spans payload chunks, made contiguous
};
