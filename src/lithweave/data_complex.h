// The complex kinds of the data model: the factory interface IUDataContext, the choice (one
// item), the sequence (a record whose members are fields of the derived class, listed in
// its member map) and the set template (an ordered list of like elements).
//
// Writing a record:
//   class URecord : public UDataSequence {
//    public:
//     URecord() : UDataSequence(0x1234, u"Record") {}
//     UDataUINT32 count;                    // mandatory: embedded, always present
//     UAutoRefPtr<UDataUTF8String> label;   // optional: absent while empty
//    protected:
//     const UDataMemberMap& getMemberMap() const override;
//   };
//   const UDataMemberMap& URecord::getMemberMap() const {
//     static const UDataMember members[] = {UDataMandatory<&URecord::count>(u"count", 1),
//                                           UDataOptional<&URecord::label>(u"label", 2)};
//     static const UDataMemberMap map(members);
//     return map;
//   }
// The map lists the members in wire order; names must be static texts. Registering or
// visiting the members resets each member's name and tag from the map.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <typeinfo>

#include "base/array.h"
#include "base/exception.h"
#include "lithweave/data_types.h"

// Creates elements by tag: the decoder asks the context of the enclosing element (or the
// top-level message choice) for each element it reads.
class IUDataContext {
 public:
  virtual ~IUDataContext() {}
  // A new element for the tag (count 0 before the reference), or an empty reference when
  // the context has no element with that tag.
  virtual UAutoRefPtr<UDataBase> createByTag(WORD tag) = 0;
};

class UDataComplex : public UDataBase, public IUDataContext {
 public:
  bool isComplex() const override { return true; }

  // A snapshot of the children, rebuilt on every call (for a sequence: copies of the
  // mandatory members and the present optional members themselves).
  virtual const UAutoRefArray<UDataBase>& getItems() = 0;
  // Takes one child: a copy of item is filed by the item's tag (sequence), appended (set)
  // or chosen (choice). A null item raises "paramteter is NULL".
  virtual void acceptProperty(const UDataBase* item) = 0;
  virtual void acceptPropertyPtr(UAutoRefPtr<UDataBase>& item);
  virtual void acceptPropertyCPtr(const UAutoRefPtr<UDataBase>& item);
  // Passes the visitor to the children in order.
  virtual void visitMembers(UDataTypeVisitor* visitor) = 0;
  // acceptPropertyPtr for a child that only the caller holds: a class may keep the child
  // itself instead of a copy when that cannot be told apart. Empties item either way.
  virtual void adoptProperty(UAutoRefPtr<UDataBase>& item);

 protected:
  UDataComplex(WORD type, LPCWSTR staticName) : UDataBase(type, staticName) {}
  UDataComplex(WORD type, WORD tag, LPCWSTR staticName) : UDataBase(type, tag, staticName) {}
  // The snapshot is not copied: it belongs to the element it was taken from.
  UDataComplex(const UDataComplex& other) : UDataBase(other), IUDataContext(other) {}
  UDataComplex& operator=(const UDataComplex& other) {
    UDataBase::operator=(other);
    return *this;
  }
  [[noreturn]] static void throwPropertyNull(LPCWSTR function);

  UAutoRefArray<UDataBase> m_items;
};

// One item, chosen by tag through the choice's own createByTag.
class UDataChoice : public UDataComplex {
 public:
  UDataChoice() : UDataComplex(TYPE_CHOICE, u"choice") {}

  void acceptVisitor(UDataTypeVisitor* visitor) override { visitor->visitChoice(this); }
  bool verify() const override { return true; }

  // The chosen item; raises "item is not set" when there is none.
  UAutoRefPtr<UDataBase> getItem() const;
  bool hasItem() const { return static_cast<bool>(m_item); }
  const UAutoRefArray<UDataBase>& getItems() override;
  // The item becomes a new element of the class createByTag gives for item's tag, filled
  // from item; raises "pointer is NULL" when the tag has no class here.
  void acceptProperty(const UDataBase* item) override;
  void visitMembers(UDataTypeVisitor* visitor) override;
  // A plain choice knows only itself (tag 0x8022); other tags are logged and give nothing.
  UAutoRefPtr<UDataBase> createByTag(WORD tag) override;

 protected:
  UDataChoice(WORD tag, LPCWSTR staticName) : UDataComplex(TYPE_CHOICE, tag, staticName) {}
  void acceptValue(const UDataBase& source) override;

  UAutoRefPtr<UDataBase> m_item;
};

class UDataSequence;

// One member of a record: where it lives, how it is created, and its place on the wire.
struct UDataMember {
  LPCWSTR name;  // static text
  WORD tag;
  bool mandatory;
  // Mandatory: the embedded element. Optional: the held element, or null when absent.
  UDataBase* (*get)(UDataSequence& record);
  // Optional only: holds element (null: absent), releasing the previous one.
  void (*set)(UDataSequence& record, UDataBase* element);
  // A new default element of the member's class.
  UDataBase* (*create)();
  // The member's class, to recognise an element create would have made.
  const std::type_info* type;
};

// A record's members in wire order.
class UDataMemberMap {
 public:
  template <size_t N>
  explicit UDataMemberMap(const UDataMember (&members)[N]) : m_members(members), m_count(static_cast<int>(N)) {}
  const UDataMember* begin() const { return m_members; }
  const UDataMember* end() const { return m_members + m_count; }
  int size() const { return m_count; }
  // The member with the tag, or null.
  const UDataMember* find(WORD tag) const {
    for (int i = 0; i < m_count; ++i)
      if (m_members[i].tag == tag) return &m_members[i];
    return nullptr;
  }

 private:
  const UDataMember* m_members;
  int m_count;
};

namespace udata_detail {
template <class F>
struct FieldOf;
template <class R, class M>
struct FieldOf<M R::*> {
  using Record = R;
  using Type = M;
};
template <class P>
struct HeldBy;
template <class M>
struct HeldBy<UAutoRefPtr<M>> {
  using Type = M;
};
template <class M>
UDataBase* createDefault() {
  return check_new(new (std::nothrow) M());
}
}  // namespace udata_detail

// A member map row for an embedded (mandatory) member: UDataMandatory<&URecord::field>(name, tag).
template <auto Field>
UDataMember UDataMandatory(LPCWSTR name, WORD tag) {
  using R = typename udata_detail::FieldOf<decltype(Field)>::Record;
  using M = typename udata_detail::FieldOf<decltype(Field)>::Type;
  static_assert(std::is_base_of<UDataBase, M>::value, "a member is an element of the data model");
  return UDataMember{name,
                     tag,
                     true,
                     [](UDataSequence& record) -> UDataBase* { return &(static_cast<R&>(record).*Field); },
                     nullptr,
                     &udata_detail::createDefault<M>,
                     &typeid(M)};
}

// A member map row for an optional member held by a UAutoRefPtr field.
template <auto Field>
UDataMember UDataOptional(LPCWSTR name, WORD tag) {
  using R = typename udata_detail::FieldOf<decltype(Field)>::Record;
  using M = typename udata_detail::HeldBy<typename udata_detail::FieldOf<decltype(Field)>::Type>::Type;
  static_assert(std::is_base_of<UDataBase, M>::value, "a member is an element of the data model");
  return UDataMember{name,
                     tag,
                     false,
                     [](UDataSequence& record) -> UDataBase* { return (static_cast<R&>(record).*Field).get(); },
                     [](UDataSequence& record, UDataBase* element) {
                       static_cast<R&>(record).*Field = static_cast<M*>(element);
                     },
                     &udata_detail::createDefault<M>,
                     &typeid(M)};
}

// A record with fixed members, described by its member map.
class UDataSequence : public UDataComplex {
 public:
  enum { op_createByTag = 0, op_registerMembers = 1, op_acceptProperty = 2, op_visitMembers = 3 };

  void acceptVisitor(UDataTypeVisitor* visitor) override { visitor->visitSequence(this); }
  bool verify() const override { return true; }

  // registerMembers, then the items.
  const UAutoRefArray<UDataBase>& getItems() override;
  // op_acceptProperty with the item's own tag.
  void acceptProperty(const UDataBase* item) override;
  void visitMembers(UDataTypeVisitor* visitor) override;
  void adoptProperty(UAutoRefPtr<UDataBase>& item) override;
  // op_createByTag: a new default element of the member's class, or empty for an unknown tag.
  UAutoRefPtr<UDataBase> createByTag(WORD tag) override;
  // Empties the items and fills them with op_registerMembers.
  virtual void registerMembers();

  // The member map's operations (see the map in data_complex.h's header comment):
  // op_createByTag (tag): a new element of the member's class, null for an unknown tag;
  // op_registerMembers: names and tags each present member from the map and appends a copy
  //   of each mandatory one and each present optional one itself to the items;
  // op_acceptProperty (tag, item): the member with the tag takes item's value (an optional
  //   one as a new element; an empty item is ignored for it and raises for a mandatory one);
  //   an unknown tag is ignored;
  // op_visitMembers (visitor): names and tags each present member, then visits it.
  virtual UDataBase* walkElements(int operation, WORD tag, const UDataBase* item, UDataTypeVisitor* visitor);

 protected:
  UDataSequence() : UDataComplex(TYPE_SEQUENCE, u"sequence") {}
  UDataSequence(WORD tag, LPCWSTR staticName) : UDataComplex(TYPE_SEQUENCE, tag, staticName) {}
  UDataSequence(WORD type, WORD tag, LPCWSTR staticName) : UDataComplex(type, tag, staticName) {}

  virtual const UDataMemberMap& getMemberMap() const = 0;
  // Each present member of the source, named and tagged from its map, into the member of
  // the same tag here.
  void acceptValue(const UDataBase& source) override;

 private:
  // The member's element named and tagged from the map, or null when it is absent.
  UDataBase* presentMember(const UDataMember& member);
};

// A list of elements; each element's tag is its 1-based position, set whenever the set
// lists or visits them. Positions are 16-bit, so a set holds at most kMaxElements.
class UDataSet : public UDataComplex {
 public:
  static constexpr int kMaxElements = 65535;

  void acceptVisitor(UDataTypeVisitor* visitor) override { visitor->visitSet(this); }
  // The elements, whatever the element class.
  virtual int getElementCount() const = 0;
  virtual UDataBase* getElementAt(int index) const = 0;

 protected:
  UDataSet() : UDataComplex(TYPE_SET, u"sequence") {}
  UDataSet(WORD tag, LPCWSTR staticName) : UDataComplex(TYPE_SET, tag, staticName) {}
  [[noreturn]] void throwFull() const;
};

template <class T>
class UDataSetImpl : public UDataSet {
 public:
  UDataSetImpl() {}
  // A copy shares the elements.
  UDataSetImpl(const UDataSetImpl& other) : UDataSet(other) { shareFrom(other); }
  UDataSetImpl& operator=(const UDataSetImpl& other) {
    if (this != &other) {
      UDataSet::operator=(other);
      m_elements.RemoveAll();
      shareFrom(other);
    }
    return *this;
  }

  bool verify() const override { return true; }

  const UAutoRefArray<UDataBase>& getItems() override {
    m_items.RemoveAll();
    for (int i = 0; i < m_elements.GetSize(); ++i) {
      m_elements[i]->setTag(static_cast<WORD>(i + 1));
      m_items.Add(UAutoRefPtr<UDataBase>(m_elements[i]));
    }
    return m_items;
  }
  // Appends a new T copied from item; the item's tag is ignored.
  void acceptProperty(const UDataBase* item) override {
    if (!item) throwPropertyNull(u"UDataSetImpl::acceptProperty()");
    if (m_elements.GetSize() >= kMaxElements) throwFull();
    UAutoRefPtr<T> fresh(check_new(new (std::nothrow) T()));
    fresh->accept(item);
    m_elements.Add(fresh);
  }
  // An element of exactly class T that only the caller holds is appended itself: a copy
  // would be the same.
  void adoptProperty(UAutoRefPtr<UDataBase>& item) override {
    const UDataBase* raw = item.get();
    if (raw && typeid(*raw) == typeid(T) && raw->getRefCount() == 1) {
      if (m_elements.GetSize() >= kMaxElements) throwFull();
      m_elements.Add(UAutoRefPtr<T>(static_cast<T*>(item.get())));
      item.reset();
      return;
    }
    acceptPropertyPtr(item);
    item.reset();
  }
  void visitMembers(UDataTypeVisitor* visitor) override {
    for (int i = 0; i < m_elements.GetSize(); ++i) {
      m_elements[i]->setTag(static_cast<WORD>(i + 1));
      m_elements[i]->acceptVisitor(visitor);
    }
  }
  // A new default T, whatever the tag.
  UAutoRefPtr<UDataBase> createByTag(WORD) override { return UAutoRefPtr<UDataBase>(check_new(new (std::nothrow) T())); }

  int getElementCount() const override { return m_elements.GetSize(); }
  UDataBase* getElementAt(int index) const override { return m_elements[index].get(); }

  int getCount() const { return m_elements.GetSize(); }
  const UAutoRefPtr<T>& getAt(int index) const { return m_elements[index]; }
  // Appends the element itself (shared, not copied); raises when the set is full.
  void add(const UAutoRefPtr<T>& element) {
    if (m_elements.GetSize() >= kMaxElements) throwFull();
    m_elements.Add(element);
  }
  void removeAll() { m_elements.RemoveAll(); }

 protected:
  UDataSetImpl(WORD tag, LPCWSTR staticName) : UDataSet(tag, staticName) {}

  // Empties the set, then appends a new T copied from each element of the source set.
  void acceptValue(const UDataBase& source) override {
    const auto* other = dynamic_cast<const UDataSet*>(&source);
    if (!other) throwTypeMismatch(source);
    m_elements.RemoveAll();
    const int count = other->getElementCount();
    for (int i = 0; i < count; ++i) acceptProperty(other->getElementAt(i));
  }

 private:
  void shareFrom(const UDataSetImpl& other) {
    for (int i = 0; i < other.m_elements.GetSize(); ++i) m_elements.Add(other.m_elements[i]);
  }

  UAutoRefArray<T> m_elements;
};
