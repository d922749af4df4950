/*
 * Decodes TLV frames from incoming buffers into data elements. _processUXBuf feeds bytes into
 * m_frame until a header and its whole payload have arrived. parseObject then gives the frame a
 * memory budget, and decode walks the payload recursively through Reader. Each element comes from
 * the enclosing context's createByTag; simple values are filled from big-endian bytes, complex
 * ones from nested header-and-payload records. Decoded elements collect in m_elements, and any
 * exception resets m_frame so that the next call starts on a fresh frame.
 */
#include "lithweave/tlv_decoder.h"

#include <cstring>

#include "base/exception.h"
#include "base/m_strings.h"
#include "base/message_format.h"
#include "platform/memory.h"

namespace {

const WCHAR kParseObject[] = u"UDataTLVDecoder::parseObject()";

// Shared by Reader and decode for every case of a payload shorter than it claims.
[[noreturn]] void throwNotEnoughData() {
  U_THROW(kParseObject, u"EXCEPTION - %s", u"DATA_TYPE_COMPLEX, not enough data");
}

[[noreturn]] void throwLength(LPCWSTR what, DWORD length) {
  U_THROW(kParseObject, u"EXCEPTION - %s, %u", what, length);
}

// Folds the first size bytes, most significant first; bytes 01 02 give 0x0102, which is 258. A
// size above 4 would overflow the DWORD.
DWORD readBigEndian(const BYTE* p, int size) {
  DWORD value = 0;
  for (int i = 0; i < size; ++i) value = (value << 8) | p[i];
  return value;
}

}  // namespace

// Reads a frame's payload in place, across its chunks: only headers and simple values are
// copied out. Callers never ask past the payload's end (lengths are checked first); the
// reader refuses that as well.
class UDataTLVDecoder::Reader {
 public:
  // With a null payload m_next stays null, so any non-empty read ends in throwNotEnoughData.
  Reader(const UXBuf* payload, DWORD total)
      : m_payload(payload), m_next(payload ? payload->getHeadPosition() : nullptr), m_data(nullptr), m_left(0),
        m_position(0), m_total(total) {}

  DWORD position() const { return m_position; }

  // require runs first, so a request beyond the declared total fails before any byte is copied.
  void read(BYTE* out, DWORD n) {
    require(n);
    while (n > 0) {
      // Moves to the next chunk only when the current one is used up; a request may span several
      // chunks.
      if (m_left == 0) nextChunk();
      const DWORD take = n < m_left ? n : m_left;
      std::memcpy(out, m_data, take);
      advance(take);
      out += take;
      n -= take;
    }
  }

  // Like read, but only moves the position, for payloads of unknown elements.
  void skip(DWORD n) {
    require(n);
    while (n > 0) {
      if (m_left == 0) nextChunk();
      const DWORD take = n < m_left ? n : m_left;
      advance(take);
      n -= take;
    }
  }

  // n contiguous bytes: in place when the current chunk holds them, else copied to scratch.
  const BYTE* view(DWORD n, std::vector<BYTE>& scratch) {
    // The n > 0 guard keeps a zero-byte view from fetching a chunk that may not exist.
    require(n);
    if (m_left == 0 && n > 0) nextChunk();
    if (n <= m_left) {
      const BYTE* p = m_data;
      advance(n);
      return p;
    }
    // The scratch vector is the caller's and is reused, so the returned pointer stays valid only
    // until its next resize.
    scratch.resize(n);
    read(scratch.data(), n);
    return scratch.data();
  }

 private:
  // The position never passes the total, so the subtraction cannot wrap; with a total of 10 and a
  // position of 7, asking for 4 throws.
  void require(DWORD n) const {
    if (n > m_total - m_position) throwNotEnoughData();
  }
  // Zero-length chunks are skipped; running out of chunks before the total is reached throws.
  void nextChunk() {
    while (m_next) {
      UXBufChunk* chunk = m_payload->getNextChunk(m_next);
      if (chunk && chunk->getLength() > 0) {
        m_data = chunk->getData();
        m_left = static_cast<DWORD>(chunk->getLength());
        return;
      }
    }
    throwNotEnoughData();
  }
  void advance(DWORD n) {
    m_data += n;
    m_left -= n;
    m_position += n;
  }

  const UXBuf* m_payload;
  UXBuf::POSITION m_next;
  const BYTE* m_data;
  DWORD m_left;  // bytes of the current chunk not read yet
  // Bytes consumed since the start of the payload, compared against m_total.
  DWORD m_position;
  // The payload length taken from the frame header.
  DWORD m_total;
};

// Returns how many elements this call appended; a frame may arrive across several calls.
int UDataTLVDecoder::_processUXBuf(UAutoRefPtr<UXBuf>& buffer, IUDataContext* context) {
  if (!buffer) U_THROW(u"UDataTLVDecoder::_processUXBuf()", u"EXCEPTION - %s", u"parameter is NULL");
  int appended = 0;
  try {
    while (buffer->m_total > 0) {
      const UAutoRefPtr<UTLVHeader>& header = m_frame.getHeader();
      // The header is parsed once per frame. A false result means its bytes have not all arrived,
      // so the loop waits for the next call.
      if (!header->isReady()) {
        if (!header->parse(buffer)) break;
        // Refused before any of the payload is taken in.
        if (header->getLength() > kMaxFrameLength)
          U_THROW(u"UDataTLVDecoder::_processUXBuf()", u"EXCEPTION - %s, %u, %u", u"frame is too big",
                  static_cast<unsigned int>(header->getMsgId()), header->getLength());
      }
      // Takes in as much of the payload as the buffer holds, possibly only part of it.
      m_frame.accept(buffer);
      if (!m_frame.isReady()) break;
      // The caller's context acts as the factory for the frame's top-level tag.
      UAutoRefPtr<UDataBase> element = parseObject(m_frame, context);
      // decode returns null for an unknown top-level tag; such a frame is consumed without adding
      // anything.
      if (element) {
        m_elements.Add(element);
        ++appended;
      }
      // Clears the header and payload so that the next bytes start a new frame.
      m_frame.reset();
    }
  } catch (...) {
    // The stream cannot be resynchronised after a bad frame; start clean for the next one.
    m_frame.reset();
    // Rethrows after the reset, so the caller still sees the error.
    throw;
  }
  return appended;
}

UAutoRefPtr<UDataBase> UDataTLVDecoder::parseObject(UTLVFrame& frame, IUDataContext* context) {
  if (!context) U_THROW(kParseObject, u"EXCEPTION - %s", u"parameter is NULL");
  // Also reached when the caller passes a frame whose payload is incomplete.
  if (!frame.isReady()) throwNotEnoughData();
  const UAutoRefPtr<UTLVHeader>& header = frame.getHeader();
  const UAutoRefPtr<UXBuf>& payload = frame.getPayload();
  Reader reader(payload.get(), header->getLength());
  // The budget grows with the frame size; a 100-byte frame allows kBudgetBase plus 100 times
  // kBudgetPerByte bytes for all its elements.
  m_budgetLeft = kBudgetBase + kBudgetPerByte * static_cast<size_t>(header->getLength());
  // Top level is depth 0; each nested complex element adds 1.
  return decode(reader, header->getMsgId(), header->getLength(), context, 0);
}

// Deducts from the budget that parseObject set; the length in the error comes from m_frame's
// header.
void UDataTLVDecoder::charge(size_t bytes) {
  if (bytes > m_budgetLeft) {
    const DWORD length = m_frame.getHeader()->getLength();
    U_THROW(kParseObject, u"EXCEPTION - %s, %u", u"frame takes too much memory", length);
  }
  m_budgetLeft -= bytes;
}

UAutoRefPtr<UDataBase> UDataTLVDecoder::decode(Reader& reader, WORD tag, DWORD length, IUDataContext* context,
                                               int depth) {
  UAutoRefPtr<UDataBase> element = context->createByTag(tag);
  if (!element) {
    U_LOG(U_LOG_WARNING, kParseObject, formatMessage(u"unknown tag(%1) in the current context", tag));
    // An unknown element's bytes are skipped, so its siblings still decode from the correct
    // position.
    reader.skip(length);
    return element;
  }
  // Every element comes from the heap alone (the factories make a new one per call).
  charge(_msize(const_cast<void*>(dynamic_cast<const void*>(element.get()))));
  U_LOG(U_LOG_DEBUG, kParseObject,
        formatMessage(u"object (name=%1, tag=%2, type=%3)", element->getName(), tag, element->getType()));

  if (element->isComplex()) {
    // Caps the recursion depth before any child is read.
    if (depth >= kMaxNestingDepth)
      U_THROW(kParseObject, u"EXCEPTION - %s, %d", u"DATA_TYPE_COMPLEX, nesting is too deep", depth);
    auto* complex = dynamic_cast<UDataComplex*>(element.get());
    if (!complex) U_THROW(kParseObject, u"EXCEPTION - %s, %u", u"unknown type", element->getType());
    const DWORD end = reader.position() + length;
    while (reader.position() < end) {
      const DWORD remaining = end - reader.position();
      // A trailing fragment too short for a child header is an error, not padding.
      if (remaining < static_cast<DWORD>(UTLVHeader::kWireSize)) throwNotEnoughData();
      BYTE wire[UTLVHeader::kWireSize];
      reader.read(wire, UTLVHeader::kWireSize);
      // Tag in the first two bytes and length in the next four, both big-endian.
      const WORD childTag = static_cast<WORD>(readBigEndian(wire, 2));
      const DWORD childLength = readBigEndian(wire + 2, 4);
      // The child must fit in what is left after its own header, so it can never read past its
      // parent's end.
      if (childLength > remaining - UTLVHeader::kWireSize) throwNotEnoughData();
      // The complex element is the context that creates its children.
      UAutoRefPtr<UDataBase> child = decode(reader, childTag, childLength, complex, depth + 1);
      if (child)
        complex->adoptProperty(child);
      else
        U_LOG(U_LOG_WARNING, kParseObject, u"property is NULL");
    }
    // A choice that received no item of a known kind could be neither encoded nor shown.
    auto* choice = dynamic_cast<UDataChoice*>(complex);
    // A choice that received nothing, or only unknown children, is refused.
    if (choice && !choice->hasItem())
      U_THROW(kParseObject, u"EXCEPTION - %s", u"DATA_TYPE_COMPLEX, item is not set");
  } else {
    decodeSimple(reader, element.get(), length);
  }

  // The element takes the tag it arrived with, which can differ from the default its factory gave
  // it.
  element->setTag(tag);
  // Runs each class's own check, such as the text syntax checks, after the value is complete.
  if (!element->verify()) U_THROW(kParseObject, u"EXCEPTION - %s", u"data verification failed");
  return element;
}

// Each case needs both the type code and a matching class; a mismatch breaks out to the final
// throw.
void UDataTLVDecoder::decodeSimple(Reader& reader, UDataBase* element, DWORD length) {
  BYTE value[8];
  switch (element->getType()) {
    case UDataBase::TYPE_NULL:
      if (dynamic_cast<UDataNULL*>(element)) {
        reader.skip(length);  // a value on a NULL element carries nothing
        return;
      }
      break;
    case UDataBase::TYPE_BOOL:
      if (auto* e = dynamic_cast<UDataBOOL*>(element)) {
        // A BOOL may have 0 or 1 bytes; an empty value reads as false.
        if (length > 1) throwLength(u"BOOL, length is other than expected", length);
        e->m_value = false;
        if (length == 1) {
          reader.read(value, 1);
          e->m_value = value[0] != 0;
        }
        return;
      }
      break;
    case UDataBase::TYPE_BYTE:
      if (auto* e = dynamic_cast<UDataBYTE*>(element)) {
        if (length != 1) throwLength(u"BYTE, length is other than expected", length);
        reader.read(value, 1);
        e->m_value = value[0];
        return;
      }
      break;
    case UDataBase::TYPE_UINT16:
      if (auto* e = dynamic_cast<UDataUINT16*>(element)) {
        if (length != 2) throwLength(u"UINT16, length is other than expected", length);
        reader.read(value, 2);
        e->m_value = static_cast<WORD>(readBigEndian(value, 2));
        return;
      }
      break;
    case UDataBase::TYPE_UINT32:
      if (auto* e = dynamic_cast<UDataUINT32*>(element)) {
        if (length != 4) throwLength(u"UINT32, length is other than expected", length);
        reader.read(value, 4);
        e->m_value = readBigEndian(value, 4);
        return;
      }
      break;
    case UDataBase::TYPE_UINT64:
      if (auto* e = dynamic_cast<UDataUINT64*>(element)) {
        if (length != 8) throwLength(u"UINT64, length is other than expected", length);
        reader.read(value, 8);
        // Eight bytes 00 00 00 01 00 00 00 02 give 0x0000000100000002.
        e->m_value = (static_cast<ULONGLONG>(readBigEndian(value, 4)) << 32) | readBigEndian(value + 4, 4);
        return;
      }
      break;
    case UDataBase::TYPE_ENUM:
      if (auto* e = dynamic_cast<UDataENUM*>(element)) {
        if (length != 4) throwLength(u"ENUM, length is other than expected", length);
        reader.read(value, 4);
        e->setValue(readBigEndian(value, 4));
        return;
      }
      break;
    case UDataBase::TYPE_UTF8STRING:
      if (auto* e = dynamic_cast<UDataUTF8String*>(element)) {
        if (length == 0) {
          e->m_value.Empty();
          return;
        }
        // Charged at two bytes per input byte, because the wide result has at most one WCHAR per
        // UTF-8 byte.
        charge(static_cast<size_t>(length) * sizeof(WCHAR));
        const BYTE* text = reader.view(length, m_scratch);
        DWORD ascii = 0;
        while (ascii < length && text[ascii] != 0 && text[ascii] < 0x80) ++ascii;
        if (ascii == length) {
          // Plain ASCII, the usual case: widened in place, one allocation.
          WCHAR* wide = e->m_value.GetBuffer(static_cast<int>(length));
          for (DWORD i = 0; i < length; ++i) wide[i] = text[i];
          e->m_value.ReleaseBuffer(static_cast<int>(length));
        } else {
          // Any NUL or multi-byte sequence goes through the full UTF-8 conversion instead.
          e->m_value = createString(CP_UTF8, reinterpret_cast<LPCSTR>(text), static_cast<int>(length), nullptr);
        }
        return;
      }
      break;
    default:
      break;
  }
  // Reached by an unhandled type code or by a type code whose class does not match.
  U_THROW(kParseObject, u"EXCEPTION - %s, %u", u"unknown type", static_cast<unsigned int>(element->getType()));
}
