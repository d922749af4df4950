// The typed entries of the session's control messages (the handshake's entries, the SYN
// version 2 entries) and the visitors that write them to the wire and to the log.
//
// Every entry class answers a fixed type code (of the message's own ENTRY_TYPE) and display
// name, and holds a value of one of five kinds: boolean, byte, 32-bit number, text or byte
// array. An entry shows its value to a visitor, which picks the operation of the value kind.
#pragma once

#include <cstring>

#include "base/auto_memory.h"
#include "base/byte_buffer.h"
#include "base/cstring.h"
#include "base/exception.h"
#include "base/m_type_conversion.h"
#include "platform/types.h"

template <class E>
class UParamBase;

template <class E>
class UTypeVisitor {
 public:
  virtual ~UTypeVisitor() {}
  virtual void visitBoolean(const UParamBase<E>& param, bool value) = 0;
  virtual void visitByte(const UParamBase<E>& param, BYTE value) = 0;
  virtual void visitUINT32(const UParamBase<E>& param, DWORD value) = 0;
  virtual void visitString(const UParamBase<E>& param, const CString& value) = 0;
  virtual void visitByteArray(const UParamBase<E>& param, const BYTE* bytes, DWORD length) = 0;
};

template <class E>
class UParamBase {
 public:
  virtual ~UParamBase() {}
  UParamBase(const UParamBase&) = delete;
  UParamBase& operator=(const UParamBase&) = delete;

  virtual void accept(UTypeVisitor<E>& visitor) const = 0;
  E getType() const { return m_type; }
  void getName(CString& out) const { out = m_name; }
  LPCWSTR getName() const { return m_name; }

 protected:
  // name: a static text.
  UParamBase(E type, LPCWSTR name) : m_type(type), m_name(name) {}

 private:
  E m_type;
  LPCWSTR m_name;
};

template <class E>
class UBooleanParam : public UParamBase<E> {
 public:
  void accept(UTypeVisitor<E>& visitor) const override { visitor.visitBoolean(*this, m_value); }
  bool getValue() const { return m_value; }

 protected:
  UBooleanParam(E type, LPCWSTR name, bool value) : UParamBase<E>(type, name), m_value(value) {}

 private:
  bool m_value;
};

template <class E>
class UByteParam : public UParamBase<E> {
 public:
  void accept(UTypeVisitor<E>& visitor) const override { visitor.visitByte(*this, m_value); }
  BYTE getValue() const { return m_value; }

 protected:
  UByteParam(E type, LPCWSTR name, BYTE value) : UParamBase<E>(type, name), m_value(value) {}

 private:
  BYTE m_value;
};

template <class E>
class UUINT32Param : public UParamBase<E> {
 public:
  void accept(UTypeVisitor<E>& visitor) const override { visitor.visitUINT32(*this, m_value); }
  void setValue(DWORD value) { m_value = value; }
  DWORD getValue() const { return m_value; }

 protected:
  UUINT32Param(E type, LPCWSTR name, DWORD value) : UParamBase<E>(type, name), m_value(value) {}

 private:
  DWORD m_value;
};

template <class E>
class UStringParam : public UParamBase<E> {
 public:
  void accept(UTypeVisitor<E>& visitor) const override { visitor.visitString(*this, m_value); }
  void setValue(const CString& value) { m_value = value; }
  const CString& getValue() const { return m_value; }

 protected:
  UStringParam(E type, LPCWSTR name) : UParamBase<E>(type, name) {}

 private:
  CString m_value;
};

// A fixed number N of bytes.
template <class E, DWORD N>
class UByteArrayParam : public UParamBase<E> {
 public:
  static constexpr DWORD kLength = N;
  void accept(UTypeVisitor<E>& visitor) const override { visitor.visitByteArray(*this, m_value, N); }
  void getValue(const BYTE*& bytes, DWORD& length) const {
    bytes = m_value;
    length = N;
  }

 protected:
  UByteArrayParam(E type, LPCWSTR name, const BYTE* value) : UParamBase<E>(type, name) {
    std::memcpy(m_value, value, N);
  }

 private:
  BYTE m_value[N];
};

namespace twyne_params_detail {
[[noreturn]] void throwTypeTooLarge();
// The UTF-8 bytes of a text into block; their count.
int toUTF8(const CString& text, AutoMemory& block);
// "%.2x " for each byte.
void appendHexBytes(CString& out, const BYTE* bytes, DWORD length);
}  // namespace twyne_params_detail

// An entry's type code as its one wire byte.
template <class E>
BYTE toBYTE(E type) {
  if (static_cast<DWORD>(type) > 255) twyne_params_detail::throwTypeTooLarge();
  return static_cast<BYTE>(type);
}

// Writes each entry as its type (1 byte), its value's length (LengthT: 1 byte, or 2 bytes
// big-endian) and the value. A value too long for the length field throws the range-tested
// conversion's exception, so no entry is ever written with a wrong length.
template <class LengthT, class E>
class UTypeVisitorToBuffer : public UTypeVisitor<E> {
  static_assert(sizeof(LengthT) == 1 || sizeof(LengthT) == 2, "a length field is 1 or 2 bytes");

 public:
  // out must outlive the visitor.
  explicit UTypeVisitorToBuffer(UByteBuffer& out) : m_out(out) {}

  void visitBoolean(const UParamBase<E>& param, bool value) override {
    header(param, 1);
    m_out.appendByte(value ? 1 : 0);
  }
  void visitByte(const UParamBase<E>& param, BYTE value) override {
    header(param, 1);
    m_out.appendByte(value);
  }
  void visitUINT32(const UParamBase<E>& param, DWORD value) override {
    header(param, 4);
    m_out.appendUINT32(value);
  }
  void visitString(const UParamBase<E>& param, const CString& value) override {
    AutoMemory block;
    const int length = twyne_params_detail::toUTF8(value, block);
    header(param, static_cast<DWORD>(length));
    if (length > 0) m_out.append(block.getBlock(), static_cast<DWORD>(length));
  }
  void visitByteArray(const UParamBase<E>& param, const BYTE* bytes, DWORD length) override {
    header(param, length);
    if (length > 0) m_out.append(bytes, length);
  }

 private:
  void header(const UParamBase<E>& param, DWORD length) {
    const BYTE type = toBYTE(param.getType());
    if (sizeof(LengthT) == 1) {
      const BYTE wireLength = IntToBYTE(UINT32ToINT32(length));
      m_out.appendByte(type);
      m_out.appendByte(wireLength);
    } else {
      const WORD wireLength = UINT32ToUINT16(length);
      m_out.appendByte(type);
      m_out.appendUINT16(wireLength);
    }
  }

  UByteBuffer& m_out;
};

// Appends one line per entry: the display name, " = " and the value ("TRUE"/"FALSE", decimal
// numbers, the text itself), or for byte arrays " = <array>" and the bytes in hexadecimal on a
// second line.
template <class E>
class UTypeVisitorToString : public UTypeVisitor<E> {
 public:
  // out must outlive the visitor.
  explicit UTypeVisitorToString(CString& out) : m_out(out) {}

  void visitBoolean(const UParamBase<E>& param, bool value) override {
    line(param, value ? CString(u"TRUE") : CString(u"FALSE"));
  }
  void visitByte(const UParamBase<E>& param, BYTE value) override { number(param, value); }
  void visitUINT32(const UParamBase<E>& param, DWORD value) override { number(param, static_cast<int>(value)); }
  void visitString(const UParamBase<E>& param, const CString& value) override { line(param, value); }
  void visitByteArray(const UParamBase<E>& param, const BYTE* bytes, DWORD length) override {
    m_out += param.getName();
    m_out += u" = <array>\n   ";
    twyne_params_detail::appendHexBytes(m_out, bytes, length);
    m_out += u"\n";
  }

 private:
  void number(const UParamBase<E>& param, int value) {
    CString text;
    text.Format(u"%d", value);
    line(param, text);
  }
  void line(const UParamBase<E>& param, const CString& value) {
    m_out += param.getName();
    m_out += u" = ";
    m_out += value;
    m_out += u"\n";
  }

  CString& m_out;
};
