// The XER text form of any element: indented XML-like lines for people and logs (nothing
// parses it back). The full form writes each element's tag and type code as attributes and
// numbers in hexadecimal; the short form writes bare names and decimal numbers. Names and
// texts are written as they are, without escaping.
//
// Build an encoder, choose the form, call the element's acceptVisitor with it and take the
// text. A failure (a choice without item, an enumeration value without name) leaves the text
// written so far.
#pragma once

#include "base/cstring.h"
#include "lithweave/data_complex.h"
#include "lithweave/data_types.h"

class UDataXEREncoder : public UDataTypeVisitor {
 public:
  UDataXEREncoder() {}
  UDataXEREncoder(const UDataXEREncoder&) = delete;
  UDataXEREncoder& operator=(const UDataXEREncoder&) = delete;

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

  const CString& getText() const { return m_text; }
  bool isShortForm() const { return m_shortForm; }
  void setShortForm(bool shortForm) { m_shortForm = shortForm; }
  int getLevel() const { return m_level; }

 private:
  void append(LPCWSTR text);
  void appendDecimal(ULONGLONG value);
  void appendHex(ULONGLONG value, int minDigits);
  // Indentation, "<", the name and, in the full form, the tag and type attributes.
  void openTag(UDataBase* element, WORD type);
  void closeTag(UDataBase* element);
  void complex(UDataComplex* element);
  void simple(UDataBase* element, LPCWSTR value);
  // A 16- or 32-bit number: decimal in the short form, "0x" and hexadecimal in the full one.
  void number(UDataBase* element, DWORD value);

  CString m_text;
  int m_level = 0;
  bool m_shortForm = false;
  // The text grows by doubling; while its buffer is still the one reserved here, its room is
  // known without asking it.
  LPCWSTR m_reservedBuffer = nullptr;
  int m_reservedLength = 0;
};
