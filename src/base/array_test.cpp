/*
 * Tests UArray's sizing and element handling. Capacity grows by size/8 clamped to 4..1024, or by a
 * fixed step when one is given, and it never shrinks except to nothing. Slots made again by
 * regrowth come back value-initialised. Reference-counted slots each hold exactly one reference
 * through moves, drops and adding an element of the array itself. String elements keep their text,
 * and new string slots start empty.
 */
#include "base/array.h"

#include <gtest/gtest.h>

#include "base/cstring.h"

namespace {

// Counts its own destructions through the caller's int, so a test can see when a slot held the
// last reference.
class Counted : public IAutoRef<Counted> {
 public:
  explicit Counted(int* deaths) : m_deaths(deaths) {}
  ~Counted() override { ++*m_deaths; }

 private:
  int* m_deaths;
};

TEST(UArrayTest, GrowthSteps) {
  UByteArray bytes;
  bytes.SetSize(100);
  EXPECT_EQ(100, bytes.GetCapacity());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(0, bytes[i]);
  bytes.SetSize(101);
  EXPECT_EQ(112, bytes.GetCapacity());  // 100 + 100/8
  bytes.SetSize(50);
  EXPECT_EQ(112, bytes.GetCapacity());  // never shrinks
  EXPECT_EQ(50, bytes.GetSize());

  UByteArray small;
  small.SetSize(10);
  small.SetSize(11);
  EXPECT_EQ(14, small.GetCapacity());  // 10/8 is below the minimum step of 4

  UByteArray stepped;
  stepped.SetSize(10, 100);
  stepped.SetSize(11);
  // With a fixed step of 100, growing 10 to 11 allocates 10 + 100 = 110 rather than the automatic
  // 14.
  EXPECT_EQ(110, stepped.GetCapacity());
  stepped.SetSize(0);
  EXPECT_EQ(0, stepped.GetCapacity());
  EXPECT_EQ(nullptr, stepped.GetData());
}

TEST(UArrayTest, RegrownElementsAreZeroed) {
  UByteArray bytes;
  bytes.SetSize(4);
  for (int i = 0; i < 4; ++i) bytes[i] = 0xFF;
  // Shrinking destroys slots 2 and 3. Growing back within capacity constructs them again, so they
  // read 0 while slot 1 keeps its 0xFF.
  bytes.SetSize(2);
  bytes.SetSize(4);
  EXPECT_EQ(0xFF, bytes[1]);
  EXPECT_EQ(0, bytes[2]);
  EXPECT_EQ(0, bytes[3]);
}

TEST(UArrayTest, AutoRefSlotsOwnOneReferenceEach) {
  int deaths = 0;
  Counted* a = new Counted(&deaths);
  Counted* b = new Counted(&deaths);
  UAutoRefPtr<Counted> keepA(a);
  {
    UAutoRefArray<Counted> arr;
    EXPECT_EQ(0, arr.Add(keepA));
    EXPECT_EQ(1, arr.Add(UAutoRefPtr<Counted>(b)));
    EXPECT_EQ(2, a->getRefCount());
    EXPECT_EQ(1, b->getRefCount());
    for (int i = 0; i < 20; ++i) arr.Add(keepA);  // regrowth moves slots without extra references
    EXPECT_EQ(22, a->getRefCount());
    const int capacity = arr.GetCapacity();
    arr.SetSize(1);  // dropped slots release their references; capacity stays
    EXPECT_EQ(capacity, arr.GetCapacity());
    EXPECT_EQ(1, deaths);  // b's only reference was in slot 1
    EXPECT_EQ(2, a->getRefCount());
    arr.Add(arr[0]);  // an element of the array itself
    EXPECT_EQ(3, a->getRefCount());
  }
  // Destroying the array released each of its slots, which leaves only keepA holding a.
  EXPECT_EQ(1, a->getRefCount());
}

TEST(UArrayTest, StringElements) {
  UArray<CString> texts;
  texts.Add(CString(u"one"));
  texts.Add(CString(u"two"));
  texts.SetSize(3);
  EXPECT_TRUE(texts[1] == u"two");
  EXPECT_EQ(0, texts[2].GetLength());
}

}  // namespace
