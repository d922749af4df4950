/*
 * Composite data values built from UDataBase items: a choice holds one item made anew from each
 * incoming item's tag, and a sequence routes incoming items by tag to the members its member map
 * describes. Incoming items are copied through acceptProperty rather than held, except where
 * UDataSequence::adoptProperty can keep the caller's only reference. UDataSequence sends listing,
 * copying in, visiting and creating through walkElements, and presentMember stamps each member's
 * name and tag before it is listed or visited.
 */
#include "lithweave/data_complex.h"

#include "base/message_format.h"

void UDataComplex::throwPropertyNull(LPCWSTR function) {
  U_THROW(function, u"EXCEPTION - %s", u"paramteter is NULL");
}

// Both pointer forms reject an empty pointer with the caller's function name, then pass the raw
// object to the virtual acceptProperty.
void UDataComplex::acceptPropertyPtr(UAutoRefPtr<UDataBase>& item) {
  if (!item) throwPropertyNull(u"UDataComplex::acceptPropertyPtr()");
  acceptProperty(item.get());
}

void UDataComplex::acceptPropertyCPtr(const UAutoRefPtr<UDataBase>& item) {
  if (!item) throwPropertyNull(u"UDataComplex::acceptPropertyCPtr()");
  acceptProperty(item.get());
}

// The caller's reference is dropped only after the copy succeeded; if acceptProperty throws, item
// still holds its object.
void UDataComplex::adoptProperty(UAutoRefPtr<UDataBase>& item) {
  acceptPropertyPtr(item);
  item.reset();
}

// ---- choice

UAutoRefPtr<UDataBase> UDataChoice::getItem() const {
  if (!m_item) U_THROW(u"UDataChoice::getItem()", u"EXCEPTION - %s", u"item is not set");
  return m_item;
}

// Rebuilt on each call from the current item, so the returned array holds exactly one entry
// reflecting the latest acceptProperty.
const UAutoRefArray<UDataBase>& UDataChoice::getItems() {
  m_items.RemoveAll();
  m_items.Add(UAutoRefPtr<UDataBase>(m_item.getObject()));
  return m_items;
}

void UDataChoice::acceptProperty(const UDataBase* item) {
  if (!item) throwPropertyNull(u"UDataChoice::acceptProperty()");
  UAutoRefPtr<UDataBase> chosen = createByTag(item->getTag());
  // An empty result raises "pointer is NULL"; the old item stays until the new one is filled.
  chosen->accept(item);
  m_item = chosen;
}

void UDataChoice::visitMembers(UDataTypeVisitor* visitor) { m_item->acceptVisitor(visitor); }

// Only TYPE_CHOICE is known here: any other tag is logged as an error and yields an empty pointer.
UAutoRefPtr<UDataBase> UDataChoice::createByTag(WORD tag) {
  if (tag == TYPE_CHOICE) return UAutoRefPtr<UDataBase>(check_new(new (std::nothrow) UDataChoice()));
  U_LOG(U_LOG_ERROR, u"UDataChoice::createByTag", formatMessage(u"%1, %2", u"Unknow data tag", tag));
  return UAutoRefPtr<UDataBase>();
}

// Copies another choice's item through a new one made from that item's tag; getItem throws first
// when the other choice holds none.
void UDataChoice::acceptValue(const UDataBase& source) {
  const auto* other = dynamic_cast<const UDataChoice*>(&source);
  if (!other) throwTypeMismatch(source);
  acceptPropertyCPtr(other->getItem());
}

// ---- sequence

const UAutoRefArray<UDataBase>& UDataSequence::getItems() {
  registerMembers();
  return m_items;
}

void UDataSequence::registerMembers() {
  m_items.RemoveAll();
  walkElements(op_registerMembers, 0, nullptr, nullptr);
}

// Items whose tag matches no member are ignored, since walkElements returns when the map has no
// entry for the tag.
void UDataSequence::acceptProperty(const UDataBase* item) {
  if (!item) throwPropertyNull(u"UDataSequence::acceptProperty()");
  walkElements(op_acceptProperty, item->getTag(), item, nullptr);
}

void UDataSequence::visitMembers(UDataTypeVisitor* visitor) { walkElements(op_visitMembers, 0, nullptr, visitor); }

// Without a sole reference, a matching optional member and an exact class match, the item goes
// through the copying path and is then released, as in the base class.
void UDataSequence::adoptProperty(UAutoRefPtr<UDataBase>& item) {
  if (item && item->getRefCount() == 1) {
    const UDataMember* member = getMemberMap().find(item->getTag());
    // An optional member would hold a fresh copy of exactly this class: hold the item instead.
    const UDataBase* raw = item.get();
    if (member && !member->mandatory && typeid(*raw) == *member->type) {
      member->set(*this, item.get());
      item.reset();
      return;
    }
  }
  acceptPropertyPtr(item);
  item.reset();
}

UAutoRefPtr<UDataBase> UDataSequence::createByTag(WORD tag) {
  return UAutoRefPtr<UDataBase>(walkElements(op_createByTag, tag, nullptr, nullptr));
}

// Stamps the map's name and tag on the element each time, so visitors and listings see them
// whatever the element carried; returns null when the member holds nothing.
UDataBase* UDataSequence::presentMember(const UDataMember& member) {
  UDataBase* element = member.get(*this);
  if (element) {
    element->setStaticName(member.name);
    element->setTag(member.tag);
  }
  return element;
}

// One dispatcher for four operations: tag is read by op_createByTag and op_acceptProperty, item
// only by op_acceptProperty, visitor only by op_visitMembers, and only op_createByTag returns an
// object.
UDataBase* UDataSequence::walkElements(int operation, WORD tag, const UDataBase* item, UDataTypeVisitor* visitor) {
  const UDataMemberMap& map = getMemberMap();
  switch (operation) {
    case op_createByTag: {
      const UDataMember* member = map.find(tag);
      return member ? member->create() : nullptr;
    }
    case op_registerMembers:
      for (const UDataMember& member : map) {
        UDataBase* element = presentMember(member);
        if (!element) continue;
        // Mandatory members are listed as fresh copies and optional ones as the held element, so
        // changing a listed mandatory item leaves the sequence unchanged.
        if (member.mandatory) {
          UAutoRefPtr<UDataBase> copy(member.create());
          copy->accept(element);
          m_items.Add(copy);
        } else {
          m_items.Add(UAutoRefPtr<UDataBase>(element));
        }
      }
      return nullptr;
    case op_acceptProperty: {
      const UDataMember* member = map.find(tag);
      if (!member) return nullptr;
      if (member->mandatory) {
        // acceptProperty already rejects a null item, so this throw is met only when walkElements
        // is called directly.
        if (!item) {
          CString number;
          number.Format(u"%d", static_cast<int>(tag));
          U_THROW(u"UDataSequence::walkElements()", u"EXCEPTION - %s, %s",
                  u"MEMBER_MAP, op_acceptProperty, parameter is NULL, tag", static_cast<LPCWSTR>(number));
        }
        member->get(*this)->accept(item);
      } else if (item) {
        UAutoRefPtr<UDataBase> fresh(member->create());
        fresh->accept(item);
        member->set(*this, fresh.get());
      }
      return nullptr;
    }
    case op_visitMembers:
      for (const UDataMember& member : map) {
        UDataBase* element = presentMember(member);
        if (element) element->acceptVisitor(visitor);
      }
      return nullptr;
    default:
      return nullptr;
  }
}

namespace {
// Hands every visited member of one record to another record's acceptProperty.
class UMemberForwarder : public UDataTypeVisitor {
 public:
  explicit UMemberForwarder(UDataSequence* target) : m_target(target) {}
  void visitNULL(UDataNULL* e) override { m_target->acceptProperty(e); }
  void visitBOOL(UDataBOOL* e) override { m_target->acceptProperty(e); }
  void visitBYTE(UDataBYTE* e) override { m_target->acceptProperty(e); }
  void visitUINT16(UDataUINT16* e) override { m_target->acceptProperty(e); }
  void visitUINT32(UDataUINT32* e) override { m_target->acceptProperty(e); }
  void visitUINT64(UDataUINT64* e) override { m_target->acceptProperty(e); }
  void visitENUM(UDataENUM* e) override { m_target->acceptProperty(e); }
  void visitUTF8String(UDataUTF8String* e) override { m_target->acceptProperty(e); }
  void visitChoice(UDataChoice* e) override { m_target->acceptProperty(e); }
  void visitSequence(UDataSequence* e) override { m_target->acceptProperty(e); }
  void visitSet(UDataSet* e) override { m_target->acceptProperty(e); }

 private:
  UDataSequence* m_target;
};
}  // namespace

// Each member present in the source is passed to this sequence's acceptProperty and matched by
// tag, so members the source lacks leave this sequence's own unchanged. The const_cast is needed
// because walking stamps names and tags onto the source's elements.
void UDataSequence::acceptValue(const UDataBase& source) {
  const auto* other = dynamic_cast<const UDataSequence*>(&source);
  if (!other) throwTypeMismatch(source);
  // Visiting names and tags the source's members from its map, as listing its items would,
  // without copying each member first.
  UMemberForwarder forward(this);
  const_cast<UDataSequence*>(other)->walkElements(op_visitMembers, 0, nullptr, &forward);
}

// ---- set

void UDataSet::throwFull() const {
  U_THROW(u"UDataSetImpl::acceptProperty()", u"EXCEPTION - %s, %s", u"set is full", getName());
}
