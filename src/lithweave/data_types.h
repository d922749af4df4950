// The typed data model of control messages and statistics records: the element root
// UDataBase, the visitor that encoders implement, and the simple kinds (NULL, BOOL, BYTE,
// UINT16, UINT32, UINT64, UTF8String, ENUM). The complex kinds are in data_complex.h.
//
// Every element is reference-counted (IAutoRef) and carries a 16-bit kind code (`type`), a
// 16-bit `tag` (its member number in a record, its position in a set, or a message's kind at
// the top level) and a `name` used in the XER text and in logs. Copying an element with its
// copy constructor copies embedded parts and shares references; `accept` makes a deep copy
// of another element's value, header included.
//
// No locks: the count is interlocked, everything else belongs to one thread at a time.
#pragma once

#include "base/auto_ref.h"
#include "base/cstring.h"
#include "platform/types.h"

class UDataBase;
class UDataNULL;
class UDataBOOL;
class UDataBYTE;
class UDataUINT16;
class UDataUINT32;
class UDataUINT64;
class UDataENUM;
class UDataUTF8String;
class UDataChoice;
class UDataSequence;
class UDataSet;

// The operations an encoder supplies, one per element class family. An element picks the
// operation by its class (acceptVisitor), never by its `type` field.
class UDataTypeVisitor {
 public:
  virtual ~UDataTypeVisitor() {}
  virtual void visitNULL(UDataNULL* element) = 0;
  virtual void visitBOOL(UDataBOOL* element) = 0;
  virtual void visitBYTE(UDataBYTE* element) = 0;
  virtual void visitUINT16(UDataUINT16* element) = 0;
  virtual void visitUINT32(UDataUINT32* element) = 0;
  virtual void visitUINT64(UDataUINT64* element) = 0;
  virtual void visitENUM(UDataENUM* element) = 0;
  virtual void visitUTF8String(UDataUTF8String* element) = 0;
  virtual void visitChoice(UDataChoice* element) = 0;
  virtual void visitSequence(UDataSequence* element) = 0;
  virtual void visitSet(UDataSet* element) = 0;
};

class UDataBase : public IAutoRef<UDataBase> {
 public:
  // Kind codes. A statistics record uses its own record number (1..9) as type instead.
  static constexpr WORD TYPE_NULL = 0x8001;
  static constexpr WORD TYPE_BOOL = 0x8002;
  static constexpr WORD TYPE_BYTE = 0x8003;
  static constexpr WORD TYPE_UINT16 = 0x8004;
  static constexpr WORD TYPE_UINT32 = 0x8005;
  static constexpr WORD TYPE_UINT64 = 0x8006;
  static constexpr WORD TYPE_UTF8STRING = 0x8007;
  static constexpr WORD TYPE_ENUM = 0x8008;
  static constexpr WORD TYPE_SEQUENCE = 0x8020;
  static constexpr WORD TYPE_SET = 0x8021;
  static constexpr WORD TYPE_CHOICE = 0x8022;

  // Longest name kept; longer texts are cut.
  static constexpr int kMaxNameLength = 254;

  ~UDataBase() override;

  // Calls the visitor operation of the element's class with the element.
  virtual void acceptVisitor(UDataTypeVisitor* visitor) = 0;
  // True for choice, sequence and set.
  virtual bool isComplex() const { return false; }
  // accept of the referenced element; an empty reference raises "parameter is NULL".
  virtual void acceptPtr(UAutoRefPtr<UDataBase>& source);
  virtual void acceptCPtr(const UAutoRefPtr<UDataBase>& source);
  // Makes this element a copy of source: its tag, type and name, then the class's value.
  // Raises "verifyType() failed (self type, arg type)" when source has another type code.
  virtual void accept(const UDataBase* source);
  // The element's own check of its value (the text elements of the messages check syntax).
  virtual bool verify() const = 0;
  // True when type is the element's type code.
  virtual bool verifyType(WORD type) const { return type == m_type; }

  WORD getType() const { return m_type; }
  void setType(WORD type) { m_type = type; }
  WORD getTag() const { return m_tag; }
  void setTag(WORD tag) { m_tag = tag; }

  LPCWSTR getName() const { return m_name; }
  // Copies text as the name (cut at kMaxNameLength characters); null gives the empty name.
  void setName(LPCWSTR text);
  // Uses text itself as the name, without a copy: for literals and static tables only, as
  // the text must outlive the element. Longer than kMaxNameLength it is copied and cut.
  void setStaticName(LPCWSTR text);

 protected:
  // The tag starts equal to the type code.
  UDataBase(WORD type, LPCWSTR staticName);
  UDataBase(WORD type, WORD tag, LPCWSTR staticName);
  UDataBase(const UDataBase& other);
  UDataBase& operator=(const UDataBase& other);

  // Copies the class's value from source, whose type code already matched. A source of
  // another class family raises the verifyType failure (see throwTypeMismatch).
  virtual void acceptValue(const UDataBase& source) = 0;
  [[noreturn]] void throwTypeMismatch(const UDataBase& source) const;

 private:
  void freeName();
  void copyNameFrom(const UDataBase& other);

  WORD m_type;
  WORD m_tag;
  // Either a static text (m_nameOwned false) or a heap copy of at most kMaxNameLength characters.
  LPCWSTR m_name;
  bool m_nameOwned;
};

// No value: presence is the information.
class UDataNULL : public UDataBase {
 public:
  UDataNULL() : UDataBase(TYPE_NULL, u"null") {}
  void acceptVisitor(UDataTypeVisitor* visitor) override { visitor->visitNULL(this); }
  bool verify() const override { return true; }
  // The NULL kind code, whatever `type` holds.
  virtual WORD getTypeCode() const { return TYPE_NULL; }

 protected:
  UDataNULL(WORD tag, LPCWSTR staticName) : UDataBase(TYPE_NULL, tag, staticName) {}
  void acceptValue(const UDataBase& source) override;
};

class UDataBOOL : public UDataBase {
 public:
  UDataBOOL() : UDataBase(TYPE_BOOL, u"bool") {}
  void acceptVisitor(UDataTypeVisitor* visitor) override { visitor->visitBOOL(this); }
  bool verify() const override { return true; }
  bool m_value = false;

 protected:
  void acceptValue(const UDataBase& source) override;
};

class UDataBYTE : public UDataBase {
 public:
  UDataBYTE() : UDataBase(TYPE_BYTE, u"byte") {}
  void acceptVisitor(UDataTypeVisitor* visitor) override { visitor->visitBYTE(this); }
  bool verify() const override { return true; }
  BYTE m_value = 0;

 protected:
  void acceptValue(const UDataBase& source) override;
};

class UDataUINT16 : public UDataBase {
 public:
  UDataUINT16() : UDataBase(TYPE_UINT16, u"UINT16") {}
  void acceptVisitor(UDataTypeVisitor* visitor) override { visitor->visitUINT16(this); }
  bool verify() const override { return true; }
  WORD m_value = 0;

 protected:
  void acceptValue(const UDataBase& source) override;
};

class UDataUINT32 : public UDataBase {
 public:
  UDataUINT32() : UDataBase(TYPE_UINT32, u"UINT32") {}
  void acceptVisitor(UDataTypeVisitor* visitor) override { visitor->visitUINT32(this); }
  bool verify() const override { return true; }
  DWORD m_value = 0;

 protected:
  UDataUINT32(WORD tag, LPCWSTR staticName, DWORD value) : UDataBase(TYPE_UINT32, tag, staticName), m_value(value) {}
  void acceptValue(const UDataBase& source) override;
};

class UDataUINT64 : public UDataBase {
 public:
  UDataUINT64() : UDataBase(TYPE_UINT64, u"UINT64") {}
  void acceptVisitor(UDataTypeVisitor* visitor) override { visitor->visitUINT64(this); }
  bool verify() const override { return true; }
  ULONGLONG m_value = 0;

 protected:
  void acceptValue(const UDataBase& source) override;
};

// A text, held wide; UTF-8 only on the wire.
class UDataUTF8String : public UDataBase {
 public:
  UDataUTF8String() : UDataBase(TYPE_UTF8STRING, u"utf8string") {}
  void acceptVisitor(UDataTypeVisitor* visitor) override { visitor->visitUTF8String(this); }
  bool verify() const override { return true; }
  CString m_value;

 protected:
  UDataUTF8String(WORD tag, LPCWSTR staticName) : UDataBase(TYPE_UTF8STRING, tag, staticName) {}
  void acceptValue(const UDataBase& source) override;
};

// One row of an enumeration's value table.
struct UDataEnumValue {
  DWORD value;
  LPCWSTR name;
};

// A 32-bit value restricted to the enumeration's table; each enumeration class passes its
// static table, tag, name and default to the constructor.
class UDataENUM : public UDataBase {
 public:
  enum { op_valueToName = 0, op_checkValue = 1 };

  void acceptVisitor(UDataTypeVisitor* visitor) override { visitor->visitENUM(this); }
  bool verify() const override { return true; }

  // Stores value when the table has it; otherwise raises "wrong value" and keeps the old one.
  virtual bool setValue(DWORD value);
  // The name of the stored value; raises "unknown value" when it has none.
  virtual CString getValueName() const;
  // setValue, then the stored value.
  virtual DWORD assignValue(DWORD value);
  // op_valueToName: the stored value's name into *result ("a_result is NULL" without one,
  // "unknown value" when the value has no name); op_checkValue: true when value is in the
  // table, else raises "wrong value". Any other operation does nothing.
  virtual bool walkEnumElements(int operation, DWORD value, CString* result) const;

  DWORD getValue() const { return m_value; }

 protected:
  UDataENUM(WORD tag, LPCWSTR staticName, const UDataEnumValue* table, int count, DWORD defaultValue)
      : UDataBase(TYPE_ENUM, tag, staticName), m_value(defaultValue), m_table(table), m_count(count) {}
  void acceptValue(const UDataBase& source) override;

 private:
  DWORD m_value;
  const UDataEnumValue* m_table;
  int m_count;
};
