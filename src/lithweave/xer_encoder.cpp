/*
 * Turns any element into indented text by double dispatch. Each visit method opens a tag with the
 * element's name, writes the value and closes the tag. In the full form the tag also carries tag
 * and type attributes. Composite elements call back through visitMembers, so the same encoder
 * visits each member one level deeper. All output collects in m_text, which append grows through
 * the reservation fields. m_level is the only nesting state, and LevelGuard puts it back even when
 * a member's visit throws.
 */
#include "lithweave/xer_encoder.h"

namespace {

// Floor for the first reservation: an empty text asked for 5 characters still gets room for 8192.
constexpr int kMinReserve = 8192;

// Counts characters up to the terminator. An empty text gives 0, and append then returns before
// touching the buffer.
int textLength(LPCWSTR text) {
  int n = 0;
  while (text[n]) ++n;
  return n;
}

// Restores the nesting level when a child's visit fails, so the encoder stays usable.
class LevelGuard {
 public:
  // Saves the level before raising it. The destructor restores that saved value, so a throw out of
  // visitMembers still leaves the level where it was.
  explicit LevelGuard(int& level) : m_level(level), m_saved(level) { ++m_level; }
  ~LevelGuard() { m_level = m_saved; }
  LevelGuard(const LevelGuard&) = delete;
  LevelGuard& operator=(const LevelGuard&) = delete;

 private:
  int& m_level;
  int m_saved;
};

}  // namespace

void UDataXEREncoder::append(LPCWSTR text) {
  const int n = textLength(text);
  if (n == 0) return;
  const int length = m_text.GetLength();
  // Reserves again when the buffer is not the one recorded here, or when it is too small. This
  // includes the first call, while m_reservedBuffer is null. Example: length 10000 plus 20 new
  // characters exceeds room 8192, so room becomes 20000.
  if (static_cast<LPCWSTR>(m_text) != m_reservedBuffer || length + n > m_reservedLength) {
    // Doubling keeps a large report linear in its size.
    int room = length * 2;
    if (room < length + n) room = length + n;
    if (room < kMinReserve) room = kMinReserve;
    // Sizes the buffer to room characters, then sets the length back to the existing text, so the
    // content is unchanged.
    m_text.GetBuffer(room);
    m_text.ReleaseBuffer(length);
    m_reservedBuffer = m_text;
    m_reservedLength = room;
  }
  m_text += text;
}

// Fills the array backwards from the terminator in slot 23. The largest 64-bit value has 20
// digits, and the do-while writes "0" for zero.
void UDataXEREncoder::appendDecimal(ULONGLONG value) {
  WCHAR digits[24];
  int i = 23;
  digits[i] = 0;
  do {
    digits[--i] = static_cast<WCHAR>(u'0' + value % 10);
    value /= 10;
  } while (value);
  append(digits + i);
}

void UDataXEREncoder::appendHex(ULONGLONG value, int minDigits) {
  WCHAR digits[24];
  int i = 23;
  digits[i] = 0;
  // 23 - i counts the digits written so far, so zeros are added until minDigits is reached.
  // Example: 5 with minDigits 8 gives "00000005".
  do {
    digits[--i] = u"0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value || 23 - i < minDigits);
  append(digits + i);
}

// Leaves the tag open so the caller adds ">" or "/>". Each level indents by four spaces.
void UDataXEREncoder::openTag(UDataBase* element, WORD type) {
  for (int i = 0; i < m_level; ++i) append(u"    ");
  append(u"<");
  append(element->getName());
  if (!m_shortForm) {
    append(u" tag=\"");
    appendDecimal(element->getTag());
    append(u"\" type=\"");
    appendDecimal(type);
    append(u"\"");
  }
}

void UDataXEREncoder::closeTag(UDataBase* element) {
  append(u"</");
  append(element->getName());
  append(u">\n");
}

void UDataXEREncoder::simple(UDataBase* element, LPCWSTR value) {
  openTag(element, element->getType());
  append(u">");
  append(value);
  closeTag(element);
}

void UDataXEREncoder::complex(UDataComplex* element) {
  openTag(element, element->getType());
  append(u">\n");
  {
    LevelGuard deeper(m_level);
    element->visitMembers(this);
  }
  // Runs after the guard has restored the level, so the closing tag lines up with the opening one.
  // A throw from a member skips it.
  for (int i = 0; i < m_level; ++i) append(u"    ");
  closeTag(element);
}

void UDataXEREncoder::number(UDataBase* element, DWORD value) {
  openTag(element, element->getType());
  append(u">");
  if (m_shortForm) {
    appendDecimal(value);
  } else {
    append(u"0x");
    appendHex(value, 1);
  }
  closeTag(element);
}

void UDataXEREncoder::visitNULL(UDataNULL* element) {
  openTag(element, element->getTypeCode());
  append(u"/>\n");
}

void UDataXEREncoder::visitBOOL(UDataBOOL* element) { simple(element, element->m_value ? u"true" : u"false"); }

// A byte is decimal in both forms, unlike number.
void UDataXEREncoder::visitBYTE(UDataBYTE* element) {
  openTag(element, element->getType());
  append(u">");
  appendDecimal(element->m_value);
  closeTag(element);
}

void UDataXEREncoder::visitUINT16(UDataUINT16* element) { number(element, element->m_value); }

void UDataXEREncoder::visitUINT32(UDataUINT32* element) { number(element, element->m_value); }

void UDataXEREncoder::visitUINT64(UDataUINT64* element) {
  openTag(element, element->getType());
  append(u">");
  if (m_shortForm) {
    appendDecimal(element->m_value);
  } else {
    // The high half without leading zeros, then the low half in exactly eight digits.
    append(u"0x");
    // A zero high half still writes one digit. Example: 5 gives "0x0" followed by "00000005".
    appendHex(element->m_value >> 32, 1);
    appendHex(element->m_value & 0xFFFFFFFFu, 8);
  }
  closeTag(element);
}

void UDataXEREncoder::visitENUM(UDataENUM* element) {
  const CString name = element->getValueName();
  simple(element, name);
}

void UDataXEREncoder::visitUTF8String(UDataUTF8String* element) { simple(element, element->m_value); }

// Choices, sequences and sets share one layout.
void UDataXEREncoder::visitChoice(UDataChoice* element) { complex(element); }

void UDataXEREncoder::visitSequence(UDataSequence* element) { complex(element); }

void UDataXEREncoder::visitSet(UDataSet* element) { complex(element); }
