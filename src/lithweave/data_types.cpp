/*
 * Naming, copying and value transfer for the elements of the data model, plus the enum's value
 * table checks. A name is either a borrowed static text or a heap copy cut to kMaxNameLength, and
 * m_nameOwned records which, so that only owned copies are deleted. accept checks for null input
 * and a matching type, skips self-copies, and then copies tag, type and name before the virtual
 * acceptValue moves the value. Each leaf's acceptValue confirms the source's class with
 * dynamic_cast and raises a type mismatch otherwise.
 */
#include "lithweave/data_types.h"

#include <cstring>

#include "base/exception.h"

namespace {

// Counts characters up to the terminator; text must not be null.
size_t nameLength(LPCWSTR text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

LPCWSTR copyName(LPCWSTR text, size_t length) {
  // Longer names are cut, so a name of kMaxNameLength + 5 characters keeps only the first
  // kMaxNameLength; the copy is always terminated and is freed with delete[].
  if (length > static_cast<size_t>(UDataBase::kMaxNameLength)) length = UDataBase::kMaxNameLength;
  WCHAR* copy = new WCHAR[length + 1];
  std::memcpy(copy, text, length * sizeof(WCHAR));
  copy[length] = 0;
  return copy;
}

CString decimal(DWORD value) {
  CString text;
  text.Format(u"%u", value);
  return text;
}

}  // namespace

// With no tag given, the tag starts equal to the type code.
UDataBase::UDataBase(WORD type, LPCWSTR staticName)
    : m_type(type), m_tag(type), m_name(u""), m_nameOwned(false) {
  setStaticName(staticName);
}

UDataBase::UDataBase(WORD type, WORD tag, LPCWSTR staticName)
    : m_type(type), m_tag(tag), m_name(u""), m_nameOwned(false) {
  setStaticName(staticName);
}

// m_name starts as a non-owned empty text, so copyNameFrom's freeName never deletes an
// uninitialised pointer.
UDataBase::UDataBase(const UDataBase& other)
    : IAutoRef<UDataBase>(other), m_type(other.m_type), m_tag(other.m_tag), m_name(u""), m_nameOwned(false) {
  copyNameFrom(other);
}

// The reference count base is not assigned, so an element keeps its own count.
UDataBase& UDataBase::operator=(const UDataBase& other) {
  if (this != &other) {
    m_type = other.m_type;
    m_tag = other.m_tag;
    copyNameFrom(other);
  }
  return *this;
}

UDataBase::~UDataBase() { freeName(); }

void UDataBase::freeName() {
  if (m_nameOwned) delete[] m_name;
  // Resetting to the non-owned empty text makes a second freeName harmless.
  m_name = u"";
  m_nameOwned = false;
}

void UDataBase::copyNameFrom(const UDataBase& other) {
  // An owned name is duplicated so each element deletes only its own copy; a static one is shared
  // by pointer.
  if (other.m_nameOwned) {
    setName(other.m_name);
  } else {
    freeName();
    m_name = other.m_name;
  }
}

void UDataBase::setName(LPCWSTR text) {
  if (!text) text = u"";
  // Copied before the old name goes: text may be the old name itself.
  LPCWSTR copy = copyName(text, nameLength(text));
  freeName();
  m_name = copy;
  m_nameOwned = true;
}

void UDataBase::setStaticName(LPCWSTR text) {
  if (!text) text = u"";
  if (!m_nameOwned && m_name == text) return;  // member maps rename on every visit
  // A static text over the limit is stored as a cut, owned copy, the same as setName.
  if (nameLength(text) > static_cast<size_t>(kMaxNameLength)) {
    setName(text);
    return;
  }
  freeName();
  m_name = text;
}

void UDataBase::acceptPtr(UAutoRefPtr<UDataBase>& source) {
  if (!source) U_THROW(u"UDataBase::acceptPtr()", u"EXCEPTION - %s", u"parameter is NULL");
  accept(source.get());
}

void UDataBase::acceptCPtr(const UAutoRefPtr<UDataBase>& source) {
  if (!source) U_THROW(u"UDataBase::acceptCPtr()", u"EXCEPTION - %s", u"parameter is NULL");
  accept(source.get());
}

void UDataBase::accept(const UDataBase* source) {
  if (!source) U_THROW(u"UDataBase::accept()", u"EXCEPTION - %s", u"parameter is NULL");
  if (!verifyType(source->getType())) throwTypeMismatch(*source);
  // The self check comes after the type check, and it returns before any name or value is touched,
  // so an element never frees the name it would copy or empties the elements it would read.
  if (source == this) return;
  m_tag = source->m_tag;
  m_type = source->m_type;
  copyNameFrom(*source);
  acceptValue(*source);
}

// The message carries both type codes, own first, then the source's.
void UDataBase::throwTypeMismatch(const UDataBase& source) const {
  CString own, other;
  own.Format(u"%hu", m_type);
  other.Format(u"%hu", source.getType());
  U_THROW(u"UDataBase::accept()", u"EXCEPTION - %s, %s, %s", u"verifyType() failed (self type, arg type)",
          static_cast<LPCWSTR>(own), static_cast<LPCWSTR>(other));
}

void UDataNULL::acceptValue(const UDataBase& source) {
  // A NULL element has no value, so only the class is checked.
  if (!dynamic_cast<const UDataNULL*>(&source)) throwTypeMismatch(source);
}

void UDataBOOL::acceptValue(const UDataBase& source) {
  const auto* s = dynamic_cast<const UDataBOOL*>(&source);
  if (!s) throwTypeMismatch(source);
  m_value = s->m_value;
}

void UDataBYTE::acceptValue(const UDataBase& source) {
  const auto* s = dynamic_cast<const UDataBYTE*>(&source);
  if (!s) throwTypeMismatch(source);
  m_value = s->m_value;
}

void UDataUINT16::acceptValue(const UDataBase& source) {
  const auto* s = dynamic_cast<const UDataUINT16*>(&source);
  if (!s) throwTypeMismatch(source);
  m_value = s->m_value;
}

void UDataUINT32::acceptValue(const UDataBase& source) {
  const auto* s = dynamic_cast<const UDataUINT32*>(&source);
  if (!s) throwTypeMismatch(source);
  m_value = s->m_value;
}

void UDataUINT64::acceptValue(const UDataBase& source) {
  const auto* s = dynamic_cast<const UDataUINT64*>(&source);
  if (!s) throwTypeMismatch(source);
  m_value = s->m_value;
}

void UDataUTF8String::acceptValue(const UDataBase& source) {
  const auto* s = dynamic_cast<const UDataUTF8String*>(&source);
  if (!s) throwTypeMismatch(source);
  m_value = s->m_value;
}

void UDataENUM::acceptValue(const UDataBase& source) {
  const auto* s = dynamic_cast<const UDataENUM*>(&source);
  if (!s) throwTypeMismatch(source);
  // Goes through setValue, so a value missing from this enum's table raises "wrong value".
  setValue(s->m_value);
}

bool UDataENUM::setValue(DWORD value) {
  // Raises for a value not in the table, so m_value is assigned only when the value is known.
  walkEnumElements(op_checkValue, value, nullptr);
  m_value = value;
  return true;
}

CString UDataENUM::getValueName() const {
  CString name;
  // Starts from an empty result, so the check after the lookup can tell when nothing matched.
  walkEnumElements(op_valueToName, 0, &name);
  return name;
}

DWORD UDataENUM::assignValue(DWORD value) {
  setValue(value);
  return m_value;
}

bool UDataENUM::walkEnumElements(int operation, DWORD value, CString* result) const {
  if (operation == op_valueToName) {
    if (!result) U_THROW(u"UDataENUM::walkEnumElements()", u"EXCEPTION - %s", u"a_result is NULL");
    // The first table entry with the current value wins.
    for (int i = 0; i < m_count; ++i) {
      if (m_table[i].value == m_value) {
        *result = m_table[i].name;
        break;
      }
    }
    if (result->GetLength() == 0)
      U_THROW(u"UDataENUM::walkEnumElements()", u"EXCEPTION - %s, %s, %s", u"unknown value", getName(),
              static_cast<LPCWSTR>(decimal(m_value)));
    return true;
  }
  if (operation == op_checkValue) {
    for (int i = 0; i < m_count; ++i)
      if (m_table[i].value == value) return true;
    U_THROW(u"UDataENUM::walkEnumElements()", u"EXCEPTION - %s, %s, %s", u"wrong value", getName(),
            static_cast<LPCWSTR>(decimal(value)));
  }
  // Operation codes other than the two handled give false.
  return false;
}
