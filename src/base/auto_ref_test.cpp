/*
 * Tests IAutoRef counting and UAutoRefPtr ownership. A new object starts at 0, each pointer adds
 * one reference, and the last release deletes it exactly once, even across threads. Assigning the
 * same object, an object the old one owns, or a moved pointer keeps the counts right. Empty
 * dereferences and empty operands throw labelled UExceptions, and bad releases and destruction
 * with references left are logged. AutoMemory's sizing and expand are tested here as well.
 */
#include "base/auto_ref.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/auto_memory.h"
#include "base/exception.h"
#include "base/recording_log.h"

namespace {

// Counts its destructions so tests can see exactly when the last release deletes it.
class Counted : public IAutoRef<Counted> {
 public:
  explicit Counted(int* deaths) : m_deaths(deaths) {}
  ~Counted() override { ++*m_deaths; }
  Counted& operator+=(const Counted& other) {
    total += other.total;
    return *this;
  }
  Counted& operator-=(const Counted& other) {
    total -= other.total;
    return *this;
  }
  int total = 0;

 private:
  int* m_deaths;
};

class Derived : public Counted {
 public:
  using Counted::Counted;
};

// Reports whether any recorded line contains needle.
bool hasLine(const URecordingLog& log, const std::string& needle) {
  for (const auto& line : log.lines)
    if (line.find(needle) != std::string::npos) return true;
  return false;
}

TEST(AutoRefTest, NewObjectStartsAtZeroAndLastReleaseDeletesOnce) {
  int deaths = 0;
  Counted* raw = new Counted(&deaths);
  EXPECT_EQ(0, raw->getRefCount());
  {
    UAutoRefPtr<Counted> a(raw);
    EXPECT_EQ(1, raw->getRefCount());
    {
      UAutoRefPtr<Counted> b(a);
      EXPECT_EQ(2, raw->getRefCount());
      UAutoRefPtr<Counted> c;
      c = b;
      EXPECT_EQ(3, raw->getRefCount());
    }
    EXPECT_EQ(1, raw->getRefCount());
    EXPECT_EQ(0, deaths);
  }
  EXPECT_EQ(1, deaths);
}

TEST(AutoRefTest, ConcurrentHoldersDeleteExactlyOnce) {
  int deaths = 0;
  UAutoRefPtr<Counted> shared(new Counted(&deaths));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each capture copies shared before the reset, so the threads keep the object alive, and
    // whichever thread releases last deletes it.
    threads.emplace_back([copy = shared]() mutable {
      for (int i = 0; i < 2000; ++i) {
        UAutoRefPtr<Counted> local(copy);
        // Assigning the same object it already holds leaves the count unchanged.
        copy = local;
      }
    });
  }
  shared.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(1, deaths);
}

TEST(AutoRefTest, SelfAndSameObjectAssignmentKeepCount) {
  int deaths = 0;
  UAutoRefPtr<Counted> a(new Counted(&deaths));
  UAutoRefPtr<Counted> b(a);
  UAutoRefPtr<Counted>& alias = a;
  // Assigning a pointer to itself returns early, with no addRef or release.
  a = alias;
  EXPECT_EQ(2, a->getRefCount());
  a = b;
  EXPECT_EQ(2, a->getRefCount());
  a = a.get();
  EXPECT_EQ(2, a->getRefCount());
  EXPECT_EQ(0, deaths);
}

TEST(AutoRefTest, ReassignmentReleasesOldAndTakesNew) {
  int deaths = 0;
  UAutoRefPtr<Counted> a(new Counted(&deaths));
  Counted* second = new Counted(&deaths);
  // The first object's only reference is released, so it dies, and second goes from 0 to 1.
  a = second;
  EXPECT_EQ(1, deaths);
  EXPECT_EQ(1, second->getRefCount());
  a = nullptr;
  EXPECT_EQ(2, deaths);
  EXPECT_TRUE(a.isNull());
}

// A chain whose links are held only by the link before them.
class Link : public IAutoRef<Link> {
 public:
  explicit Link(int* deaths) : m_deaths(deaths) {}
  ~Link() override { ++*m_deaths; }
  UAutoRefPtr<Link> next;

 private:
  int* m_deaths;
};

TEST(AutoRefTest, AssigningAnObjectHeldOnlyByTheOldOneKeepsItAlive) {
  int deaths = 0;
  UAutoRefPtr<Link> head(new Link(&deaths));
  head->next = new Link(&deaths);
  head->next->next = new Link(&deaths);
  Link* third = head->next->next.get();

  // The second link gets its reference before the first is released. The first's death then drops
  // the second back to 1 instead of deleting it.
  head = head->next;  // from a pointer the old object owns
  EXPECT_EQ(1, deaths);
  EXPECT_EQ(1, head->getRefCount());
  // The same ordering keeps the third link alive when it comes in as a raw pointer owned by the
  // second.
  head = head->next.get();  // from a raw pointer the old object owns
  EXPECT_EQ(2, deaths);
  EXPECT_EQ(third, head.get());
  EXPECT_EQ(1, head->getRefCount());
  head.reset();
  EXPECT_EQ(3, deaths);
}

TEST(AutoRefTest, MoveTransfersTheReference) {
  int deaths = 0;
  UAutoRefPtr<Counted> a(new Counted(&deaths));
  UAutoRefPtr<Counted> b(std::move(a));
  EXPECT_TRUE(a.isNull());
  EXPECT_EQ(1, b->getRefCount());
  UAutoRefPtr<Counted> c;
  c = std::move(b);
  EXPECT_EQ(1, c->getRefCount());
  c.reset();
  EXPECT_EQ(1, deaths);
}

TEST(AutoRefTest, DerivedPointerConvertsToBase) {
  int deaths = 0;
  UAutoRefPtr<Derived> d(new Derived(&deaths));
  UAutoRefPtr<Counted> base(d);
  EXPECT_EQ(2, d->getRefCount());
  d.reset();
  base.reset();
  EXPECT_EQ(1, deaths);
}

TEST(AutoRefTest, EmptyPointerDereferenceThrowsWithLabel) {
  URecordingLog log;
  UAutoRefPtr<Counted> empty;
  // operator-> throws before any member is read.
  try {
    (void)empty->total;
    FAIL() << "no exception";
  } catch (const UException& e) {
    // The test expects error code -1 from this throw.
    EXPECT_EQ(-1, e.getErrorCode());
    EXPECT_TRUE(e.getFunction() == u"UAutoRefPtr::operator->()");
    EXPECT_TRUE(e.getMessage() == u"EXCEPTION - pointer is NULL");
  }
  try {
    empty.getObject();
    FAIL() << "no exception";
  } catch (const UException& e) {
    EXPECT_TRUE(e.getFunction() == u"UAutoRefPtr::getObject()");
  }
}

TEST(AutoRefTest, AccumulateChecksBothSides) {
  int deaths = 0;
  UAutoRefPtr<Counted> a(new Counted(&deaths));
  UAutoRefPtr<Counted> b(new Counted(&deaths));
  UAutoRefPtr<Counted> empty;
  a->total = 5;
  b->total = 3;
  a += b;
  EXPECT_EQ(8, a->total);
  a -= b;
  EXPECT_EQ(5, a->total);
  try {
    empty += a;
    FAIL();
  } catch (const UException& e) {
    EXPECT_TRUE(e.getMessage() == u"EXCEPTION - pointer is NULL");
  }
  try {
    a += empty;
    FAIL();
  } catch (const UException& e) {
    EXPECT_TRUE(e.getMessage() == u"EXCEPTION - rhs is NULL");
    EXPECT_TRUE(e.getFunction() == u"UAutoRefPtr::operator+=()");
  }
}

TEST(AutoRefTest, ReleaseAtZeroLogsAndKeepsObject) {
  URecordingLog log;
  int deaths = 0;
  // Owned outside the count: a release at 0 must neither delete it nor go below 0.
  std::unique_ptr<Counted> member(new Counted(&deaths));
  // A release at 0 logs, returns -1 and leaves the count at 0 without deleting.
  EXPECT_EQ(-1, member->release());
  EXPECT_EQ(0, member->getRefCount());
  EXPECT_EQ(0, deaths);
  member.reset();
  EXPECT_EQ(1, deaths);
  // The record written by the failed release is logged at level 1.
  EXPECT_TRUE(hasLine(log, "1, ")) << "level-1 record";
  EXPECT_TRUE(hasLine(log, "IAutoRef::release(), counter is not > 0, 0"));
}

TEST(AutoRefTest, DestroyingWithReferencesLogsCountAtLevelTwo) {
  URecordingLog log;
  int deaths = 0;
  Counted* raw = new Counted(&deaths);
  raw->addRef();
  raw->addRef();
  // Deleting with two references left still destroys the object, and logs the count 2 as a level-2
  // record.
  delete raw;
  EXPECT_EQ(1, deaths);
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(0u, log.lines.back().rfind("2, ", 0));
  EXPECT_TRUE(hasLine(log, "IAutoRef::~IAutoRef(), counter is not 0, 2"));
}

TEST(AutoMemoryTest, SizesAndContents) {
  AutoMemory sixteen(16);
  ASSERT_NE(nullptr, sixteen.m_block);
  EXPECT_EQ(16, sixteen.m_size);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(0, sixteen.m_block[i]);

  // Both 0 and -5 free the 8-byte block and leave none.
  for (LONG size : {0, -5}) {
    AutoMemory m(8);
    EXPECT_EQ(nullptr, m.malloc(size));
    EXPECT_EQ(nullptr, m.m_block);
    EXPECT_EQ(0, m.m_size);
  }
}

TEST(AutoMemoryTest, ExpandKeepsContents) {
  AutoMemory empty;
  empty.expand(10);
  ASSERT_EQ(10, empty.m_size);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(0, empty.m_block[i]);

  AutoMemory four(4);
  for (int i = 0; i < 4; ++i) four.m_block[i] = static_cast<BYTE>(i + 1);
  // Growing by 10 gives 4 + 10 = 14 bytes, with the first 4 bytes kept.
  four.expand(10);
  ASSERT_EQ(14, four.m_size);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(i + 1, four.m_block[i]);
}

TEST(AutoMemoryTest, ShrinkingExpandIsRefusedAndKeepsBlock) {
  URecordingLog log;
  AutoMemory four(4);
  BYTE* block = four.m_block;
  // A negative growth throws before anything is allocated, so block and size stay as they were.
  EXPECT_THROW(four.expand(-2), UException);
  EXPECT_EQ(block, four.m_block);
  EXPECT_EQ(4, four.m_size);
}

}  // namespace
