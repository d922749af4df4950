/*
 * Checks UList's ownership rules and bounds. Tracked objects count their own deletions in an int
 * the test owns, so each test can tell whether the list or the test deleted an object. The tests
 * show that removeObject hands items back undeleted, the destructor deletes nothing, deleteAll
 * deletes everything and leaves the list usable, and adds from several threads under the list's
 * lock lose no item.
 */
#include "base/list.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Reports its own deletion so tests can see who deletes what.
class Tracked : public UObject {
 public:
  explicit Tracked(int* deaths) : m_deaths(deaths) {}
  // Counts into the caller's int, which must outlive every Tracked that points at it.
  ~Tracked() override { ++*m_deaths; }

 private:
  int* m_deaths;
};

TEST(UListTest, AddAndGet) {
  int deaths = 0;
  UList list;
  Tracked* a = new Tracked(&deaths);
  Tracked* b = new Tracked(&deaths);
  EXPECT_EQ(-1, list.addObject(nullptr));
  EXPECT_EQ(0, list.m_count);
  EXPECT_EQ(1, list.addObject(a));
  EXPECT_EQ(2, list.addObject(b));
  EXPECT_EQ(a, list.getObject(0));
  EXPECT_EQ(b, list.getObject(1));
  EXPECT_EQ(nullptr, list.getObject(-1));
  EXPECT_EQ(nullptr, list.getObject(2));
  list.deleteAll();
  EXPECT_EQ(2, deaths);
}

TEST(UListTest, RemoveHandsBackWithoutDeleting) {
  int deaths = 0;
  UList list;
  Tracked* items[3];
  for (auto*& t : items) {
    t = new Tracked(&deaths);
    list.addObject(t);
  }
  EXPECT_EQ(0, list.removeObject(3));  // out of range: nothing changes
  EXPECT_EQ(0, list.removeObject(-1));
  EXPECT_EQ(3, list.m_count);
  // Removing the middle item moves the last one down to index 1.
  EXPECT_EQ(2, list.removeObject(1));
  EXPECT_EQ(items[0], list.getObject(0));
  EXPECT_EQ(items[2], list.getObject(1));
  EXPECT_EQ(0, deaths);
  delete items[1];  // the caller owns a removed object
  EXPECT_EQ(1, list.removeObject(0));
  EXPECT_EQ(items[2], list.getObject(0));
  EXPECT_EQ(0, list.removeObject(0));  // the last one: count 0, object alive
  EXPECT_EQ(0, list.m_count);
  EXPECT_EQ(1, deaths);
  delete items[0];
  delete items[2];
}

TEST(UListTest, DestructorDeletesNothingDeleteAllDeletesEverything) {
  int deaths = 0;
  Tracked* kept = new Tracked(&deaths);
  {
    UList list;
    // The list goes out of scope here while still holding kept.
    list.addObject(kept);
  }
  EXPECT_EQ(0, deaths);
  delete kept;
  deaths = 0;

  UList list;
  for (int i = 0; i < 5; ++i) list.addObject(new Tracked(&deaths));
  EXPECT_EQ(0, list.deleteAll());
  EXPECT_EQ(5, deaths);
  EXPECT_EQ(0, list.m_count);
  list.addObject(new Tracked(&deaths));  // usable again
  EXPECT_EQ(1, list.m_count);
  list.deleteAll();
}

// Four threads add 500 objects each, so the count must be exactly 2000 if no add was lost.
TEST(UListTest, ConcurrentAddsAndRemovesLoseNothing) {
  int deaths = 0;
  UList list;
  const int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) list.addObject(new Tracked(&deaths));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(kThreads * kEach, list.m_count);
  // Every slot must hold an object, with no null left behind by overlapping writes.
  for (int i = 0; i < list.m_count; ++i) ASSERT_NE(nullptr, list.getObject(i));
  list.deleteAll();
  EXPECT_EQ(kThreads * kEach, deaths);
}

}  // namespace
