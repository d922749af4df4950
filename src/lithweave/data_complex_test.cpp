/*
 * Tests for the sequence, set and choice kinds, built on a four-member record and a visitor that
 * writes each visited element as "name:tag", with complex children in brackets. The record's map
 * gives the wire order, names and tags that listing and visiting impose on its members. Most tests
 * check three ways a child gets in: accept (deep copy), acceptProperty (copy filed by tag) and
 * adoptProperty (kept itself when only the caller holds it). Other tests check listing and
 * visiting, and the exceptions for missing items, wrong types and a full set.
 */
#include "lithweave/data_complex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/recording_log.h"
#include "lithweave/lithweave_test_util.h"

using lithweave_test::text;

namespace {

// Mandatory, optional, optional, mandatory: two absent optional members sit between the
// mandatory ones by default.
class URecord : public UDataSequence {
 public:
  // 0x1234 is the record's own tag, so traces print it as 4660.
  URecord() : UDataSequence(0x1234, u"Record") {}
  UDataUINT32 a;
  UAutoRefPtr<UDataUTF8String> b;
  UAutoRefPtr<UDataUINT16> c;
  UDataBOOL d;

 protected:
  // Built once on first call; the member rows point at the static array, so the array must outlive
  // the map.
  const UDataMemberMap& getMemberMap() const override {
    static const UDataMember members[] = {
        UDataMandatory<&URecord::a>(u"a", 1),
        UDataOptional<&URecord::b>(u"b", 2),
        UDataOptional<&URecord::c>(u"c", 3),
        UDataMandatory<&URecord::d>(u"d", 4),
    };
    static const UDataMemberMap map(members);
    return map;
  }
};

// Writes "name:tag" for every element visited, with complex children in brackets.
class UTrace : public UDataTypeVisitor {
 public:
  std::string out;
  void visitNULL(UDataNULL* e) override { leaf(e); }
  void visitBOOL(UDataBOOL* e) override { leaf(e); }
  void visitBYTE(UDataBYTE* e) override { leaf(e); }
  void visitUINT16(UDataUINT16* e) override { leaf(e); }
  void visitUINT32(UDataUINT32* e) override { leaf(e); }
  void visitUINT64(UDataUINT64* e) override { leaf(e); }
  void visitENUM(UDataENUM* e) override { leaf(e); }
  void visitUTF8String(UDataUTF8String* e) override { leaf(e); }
  void visitChoice(UDataChoice* e) override { nest(e); }
  void visitSequence(UDataSequence* e) override { nest(e); }
  void visitSet(UDataSet* e) override { nest(e); }

 private:
  void leaf(UDataBase* e) { out += text(e->getName()) + ":" + std::to_string(e->getTag()) + " "; }
  // Prints the complex element's own name and tag first, then lets it pass this visitor to its
  // children in order.
  void nest(UDataComplex* e) {
    out += text(e->getName()) + ":" + std::to_string(e->getTag()) + "[ ";
    e->visitMembers(this);
    out += "] ";
  }
};

// Each call starts from an empty trace, so results of separate calls never mix.
std::string trace(UDataBase* e) {
  UTrace t;
  e->acceptVisitor(&t);
  return t.out;
}

UAutoRefPtr<UDataUTF8String> textElement(const char16_t* value) {
  UAutoRefPtr<UDataUTF8String> e(new UDataUTF8String());
  e->m_value = value;
  return e;
}

TEST(DataSequenceTest, MembersAreVisitedInMapOrderWithMapNamesAndTags) {
  URecord r;
  EXPECT_EQ("Record:4660[ a:1 d:4 ] ", trace(&r));  // absent members skipped, tags kept

  // A mandatory member takes the name and tag of whatever it accepts; listing or visiting
  // the record gives it back its own.
  UDataUINT32 foreign;
  foreign.setTag(99);
  r.a.accept(&foreign);
  EXPECT_EQ("UINT32", text(r.a.getName()));
  // getItems runs registerMembers, which renames and retags every present member from the map.
  r.getItems();
  EXPECT_EQ("a", text(r.a.getName()));
  EXPECT_EQ(1, r.a.getTag());

  // Assigning an element makes the optional member present; the trace shows it with the map's tag
  // 3, not the new element's own tag.
  r.c = new UDataUINT16();
  EXPECT_EQ("Record:4660[ a:1 c:3 d:4 ] ", trace(&r));
}

TEST(DataSequenceTest, ItemsAreASnapshotOfMandatoryCopiesAndOptionalMembersThemselves) {
  URecord r;
  r.a.m_value = 5;
  r.b = textElement(u"x");
  const UAutoRefArray<UDataBase>& items = r.getItems();
  ASSERT_EQ(3, items.GetSize());
  EXPECT_NE(&r.a, items[0].get());
  EXPECT_EQ(r.b.get(), items[1].get());
  EXPECT_EQ("d", text(items[2]->getName()));
  // items[0] is a copy taken at getItems time, so changing the member afterwards leaves the
  // snapshot at 5.
  r.a.m_value = 6;
  EXPECT_EQ(5u, static_cast<UDataUINT32*>(items[0].get())->m_value);
}

TEST(DataSequenceTest, AcceptPropertyFilesByTagAndIgnoresWhatTheMapLacks) {
  URecordingLog log;
  URecord r;
  UAutoRefPtr<UDataUTF8String> b = textElement(u"hello");
  b->setTag(2);
  r.acceptProperty(b.get());
  ASSERT_TRUE(r.b);
  EXPECT_NE(b.get(), r.b.get());  // a copy
  EXPECT_EQ("hello", text(r.b->m_value));

  UDataUINT32 stray;
  stray.setTag(9);
  stray.m_value = 77;
  // Tag 9 is not in the map, so the item is dropped without an exception and no member changes.
  r.acceptProperty(&stray);
  EXPECT_EQ("Record:4660[ a:1 b:2 d:4 ] ", trace(&r));
  EXPECT_EQ(0u, r.a.m_value);

  // No item: ignored for an optional member, refused for a mandatory one.
  r.walkElements(UDataSequence::op_acceptProperty, 2, nullptr, nullptr);
  // The walk at tag 2 with no item leaves the present optional member b in place.
  EXPECT_TRUE(r.b);
  EXPECT_EQ("EXCEPTION - MEMBER_MAP, op_acceptProperty, parameter is NULL, tag, 4",
            LITHWEAVE_THROWN(r.walkElements(UDataSequence::op_acceptProperty, 4, nullptr, nullptr)));
  UAutoRefPtr<UDataBase> empty;
  EXPECT_EQ("EXCEPTION - paramteter is NULL", LITHWEAVE_THROWN(r.acceptPropertyPtr(empty)));
  EXPECT_EQ("EXCEPTION - paramteter is NULL", LITHWEAVE_THROWN(r.acceptPropertyCPtr(empty)));
  // A member's class refuses an element of another type.
  UDataUINT32 wrongKind;
  // Tag 4 files the item into d, a BOOL member, so the member's type check refuses a UINT32.
  wrongKind.setTag(4);
  EXPECT_NE(std::string::npos, LITHWEAVE_THROWN(r.acceptProperty(&wrongKind)).find("verifyType() failed"));
}

TEST(DataSequenceTest, CreateByTagGivesTheMemberClassWithItsOwnDefaults) {
  URecord r;
  UAutoRefPtr<UDataBase> c = r.createByTag(3);
  ASSERT_TRUE(c);
  EXPECT_TRUE(dynamic_cast<UDataUINT16*>(c.get()));
  EXPECT_EQ("UINT16", text(c->getName()));
  // The new element has the default name and tag of its own class; the map's "c" and 3 are applied
  // only when it is listed or visited inside the record.
  EXPECT_EQ(0x8004, c->getTag());
  EXPECT_FALSE(r.createByTag(5));
  EXPECT_FALSE(r.createByTag(0));
}

TEST(DataSequenceTest, AcceptCopiesPresentMembersDeeplyAndKeepsWhatTheSourceLacks) {
  URecord source;
  source.a.m_value = 11;
  source.b = textElement(u"src");
  source.d.m_value = true;

  URecord target;
  target.c = new UDataUINT16();
  target.c->m_value = 3;
  // Only members present in the source are copied, so target's c, absent in the source, stays at
  // 3.
  target.accept(&source);
  EXPECT_EQ(11u, target.a.m_value);
  EXPECT_TRUE(target.d.m_value);
  ASSERT_TRUE(target.b);
  EXPECT_NE(source.b.get(), target.b.get());
  source.b->m_value = u"changed";
  EXPECT_EQ("src", text(target.b->m_value));
  ASSERT_TRUE(target.c);  // absent in the source: left as it was
  EXPECT_EQ(3, target.c->m_value);
  EXPECT_EQ("Record", text(target.getName()));

  // The copy constructor copies embedded members and shares references.
  URecord copy(source);
  EXPECT_EQ(source.b.get(), copy.b.get());
  EXPECT_EQ(11u, copy.a.m_value);
  // The copy starts with no references even though its optional members share elements with the
  // source.
  EXPECT_EQ(0, copy.getRefCount());
}

TEST(DataSetTest, ElementsAreTaggedByPositionWhenListedOrVisited) {
  UDataSetImpl<UDataUINT32> set;
  const WORD tags[] = {7, 7, 9};
  for (WORD t : tags) {
    UAutoRefPtr<UDataUINT32> e(new UDataUINT32());
    e->setTag(t);
    set.add(e);
  }
  // The tags 7, 7 and 9 given before adding are overwritten by positions 1 to 3; the set's own tag
  // 32801 is the one its type-only constructor gives.
  EXPECT_EQ("sequence:32801[ UINT32:1 UINT32:2 UINT32:3 ] ", trace(&set));
  // getItems retags the element to 1, so the tag 50 does not last.
  set.getAt(0)->setTag(50);
  const UAutoRefArray<UDataBase>& items = set.getItems();
  ASSERT_EQ(3, items.GetSize());
  EXPECT_EQ(1, items[0]->getTag());
  EXPECT_EQ(set.getAt(2).get(), items[2].get());  // the elements themselves

  // An empty slot makes listing and visiting fail.
  set.add(UAutoRefPtr<UDataUINT32>());
  URecordingLog log;
  EXPECT_EQ("EXCEPTION - pointer is NULL", LITHWEAVE_THROWN(set.getItems()));
  EXPECT_EQ("EXCEPTION - pointer is NULL", LITHWEAVE_THROWN(trace(&set)));
}

TEST(DataSetTest, AcceptReplacesTheElementsByCopies) {
  UDataSetImpl<UDataUINT32> source;
  for (DWORD v : {1u, 2u}) {
    UAutoRefPtr<UDataUINT32> e(new UDataUINT32());
    e->m_value = v;
    source.add(e);
  }
  UDataSetImpl<UDataUINT32> target;
  target.add(UAutoRefPtr<UDataUINT32>(new UDataUINT32()));
  target.accept(&source);
  ASSERT_EQ(2, target.getCount());
  EXPECT_NE(source.getAt(0).get(), target.getAt(0).get());
  EXPECT_EQ(2u, target.getAt(1)->m_value);
  // accept returns before acceptValue when the source is the target itself, so the set is not
  // emptied and then read.
  target.accept(&target);  // onto itself: unchanged
  EXPECT_EQ(2, target.getCount());

  // createByTag makes a default element whatever the tag; acceptProperty appends a copy.
  EXPECT_TRUE(dynamic_cast<UDataUINT32*>(target.createByTag(4711).get()));
  UDataUINT32 third;
  third.m_value = 3;
  third.setTag(99);
  // The set ignores the item's tag 99 and appends a copy at position 3.
  target.acceptProperty(&third);
  EXPECT_EQ(3, target.getCount());
  EXPECT_EQ(3u, target.getAt(2)->m_value);
}

TEST(DataSetTest, HoldsAtMost65535Elements) {
  URecordingLog log;
  UDataSetImpl<UDataNULL> set;
  UAutoRefPtr<UDataNULL> one(new UDataNULL());
  // The same element fills every slot; add shares it without copying.
  for (int i = 0; i < UDataSet::kMaxElements; ++i) set.add(one);
  EXPECT_EQ("EXCEPTION - set is full, sequence", LITHWEAVE_THROWN(set.add(one)));
  // acceptProperty checks the limit before creating the copy, so a full set refuses it as well.
  EXPECT_EQ("EXCEPTION - set is full, sequence", LITHWEAVE_THROWN(set.acceptProperty(one.get())));
  EXPECT_EQ(UDataSet::kMaxElements, set.getCount());
  // Each position writes its tag onto the one shared element, so the last write, 65535, is what
  // remains.
  set.getItems();
  EXPECT_EQ(65535, one->getTag());  // every position still fits the 16-bit tag
}

TEST(DataComplexTest, AdoptionKeepsASoleExactChildAndCopiesAnyOther) {
  UDataSetImpl<UDataUINT32> set;
  UAutoRefPtr<UDataBase> sole(new UDataUINT32());
  UDataBase* soleRaw = sole.get();
  // The reference count is 1 and the class is exactly UDataUINT32, so the set keeps the element
  // itself and empties sole.
  set.adoptProperty(sole);
  EXPECT_FALSE(sole);
  EXPECT_EQ(soleRaw, set.getAt(0).get());

  UAutoRefPtr<UDataBase> shared(new UDataUINT32());
  UAutoRefPtr<UDataBase> keep = shared;
  // keep holds a second reference, so the count is 2 and the set takes the copy path through
  // acceptPropertyPtr.
  set.adoptProperty(shared);
  EXPECT_NE(keep.get(), set.getAt(1).get());  // someone else holds it: copied

  URecord r;
  UAutoRefPtr<UDataBase> b(new UDataUTF8String());
  b->setTag(2);
  UDataBase* bRaw = b.get();
  // Tag 2 is the optional member b, which can hold the adopted element itself.
  r.adoptProperty(b);
  EXPECT_EQ(bRaw, r.b.get());
  UAutoRefPtr<UDataBase> a(new UDataUINT32());
  a->setTag(1);
  static_cast<UDataUINT32*>(a.get())->m_value = 8;
  r.adoptProperty(a);  // mandatory: embedded, so copied in
  EXPECT_EQ(8u, r.a.m_value);
}

TEST(DataChoiceTest, ItemComesFromTheChoiceFactory) {
  URecordingLog log;
  UDataChoice choice;
  EXPECT_FALSE(choice.hasItem());
  EXPECT_EQ("EXCEPTION - item is not set", LITHWEAVE_THROWN(choice.getItem()));
  EXPECT_EQ("EXCEPTION - pointer is NULL", LITHWEAVE_THROWN(choice.visitMembers(nullptr)));
  EXPECT_EQ("EXCEPTION - pointer is NULL", LITHWEAVE_THROWN(choice.getItems()));

  UDataUINT32 five;
  five.setTag(5);
  // Clearing the log first makes the front line come from this acceptProperty call.
  log.lines.clear();
  // A plain choice knows no class for tag 5, so createByTag logs the tag, gives nothing, and
  // acceptProperty raises.
  EXPECT_EQ("EXCEPTION - pointer is NULL", LITHWEAVE_THROWN(choice.acceptProperty(&five)));
  ASSERT_FALSE(log.lines.empty());
  EXPECT_NE(std::string::npos, log.lines.front().find("UDataChoice::createByTag, Unknow data tag, 5"));

  UDataChoice target;
  UDataChoice empty;
  // Copying a choice reads the source's item, so an empty source raises instead of emptying the
  // target.
  EXPECT_EQ("EXCEPTION - item is not set", LITHWEAVE_THROWN(target.accept(&empty)));
}

}  // namespace
