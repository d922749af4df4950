/*
 * Exercises UBlobList through its list base. Adding returns the new count, findItem matches names
 * exactly and returns the first of any duplicates, removal shifts later items down, and each item
 * keeps its own copy of the block. A concurrency test and a check of DefaultLockCallback's single
 * re-entrant lock follow.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/blob_list.h"
#include "base/lock_callback.h"

namespace {

const BYTE kHashA[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const BYTE kHashB[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

TEST(BlobList, FindsNamesExactlyAndKeepsItsOwnCopies) {
  UBlobList list;
  BYTE scratch[16];
  std::copy(std::begin(kHashA), std::end(kHashA), scratch);
  EXPECT_EQ(1, list.addItem(u"gw.example", scratch, sizeof scratch));
  EXPECT_EQ(2, list.addItem(u"GW.example", kHashB, sizeof kHashB));
  EXPECT_EQ(3, list.addItem(u"gw.example", kHashB, sizeof kHashB));
  scratch[0] = 0xFF;  // the item copied the block

  struct Case {
    LPCWSTR name;
    int index;
  };
  // Case and a trailing dot both make a different name, and an empty or null name finds nothing.
  const Case cases[] = {{u"gw.example", 0}, {u"GW.example", 1}, {u"gw.EXAMPLE", -1}, {u"gw.example.", -1},
                        {u"", -1},          {nullptr, -1}};
  for (const Case& c : cases) EXPECT_EQ(c.index, list.findItem(c.name));

  ASSERT_NE(nullptr, list.getItem(0));
  EXPECT_TRUE(list.getItem(0)->blobEquals(kHashA, sizeof kHashA));
  EXPECT_FALSE(list.getItem(0)->blobEquals(kHashB, sizeof kHashB));
  EXPECT_FALSE(list.getItem(0)->blobEquals(kHashA, 15)) << "a shorter block is another block";
  EXPECT_EQ(16u, list.getItem(0)->getBlobSize());
  EXPECT_EQ(nullptr, list.getItem(3));

  // Removing the first of two equal names makes the second the one found.
  EXPECT_EQ(2, list.removeItem(0));
  EXPECT_EQ(1, list.findItem(u"gw.example"));
  EXPECT_TRUE(list.getItem(1)->blobEquals(kHashB, sizeof kHashB));
  // An index past the end or below zero returns -1 and leaves the count at 2.
  EXPECT_EQ(-1, list.removeItem(2));
  EXPECT_EQ(-1, list.removeItem(-1));
  EXPECT_EQ(2, list.getCount());
  list.deleteAll();
  EXPECT_EQ(0, list.getCount());
  EXPECT_EQ(-1, list.findItem(u"gw.example"));
  // An empty block is a block of its own.
  list.addItem(u"empty", nullptr, 0);
  EXPECT_TRUE(list.getItem(0)->blobEquals(nullptr, 0));
  EXPECT_FALSE(list.getItem(0)->blobEquals(kHashA, 16));
}

// Four threads, two per name, each add, find and remove 200 times. Only usability and emptying are
// checked, because the final count depends on how the threads interleave.
TEST(BlobList, FindAndRemoveFromManyThreads) {
  UBlobList list;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&list, t] {
      const CString name = CString(u"host") + CString(t % 2 ? u"1" : u"2");
      for (int i = 0; i < 200; ++i) {
        list.addItem(name, kHashA, sizeof kHashA);
        const int index = list.findItem(name);
        if (index >= 0) list.removeItem(index);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GE(list.getCount(), 0);
  list.deleteAll();
  EXPECT_EQ(0, list.getCount());
}

TEST(DefaultLockCallback, OneProcessWideLockWhateverTheContext) {
  int a = 0, b = 0;
  // As the test expects, a first argument of 1 takes the lock and 0 releases it, each returning 0;
  // the pointer argument does not select a separate lock.
  ASSERT_EQ(0, DefaultLockCallback(1, &a, 0));
  std::atomic<bool> entered{false};
  std::thread other([&] {
    // Another context is the same lock: this waits for the release below.
    EXPECT_EQ(0, DefaultLockCallback(1, &b, 0));
    entered = true;
    EXPECT_EQ(0, DefaultLockCallback(0, &b, 0));
  });
  // Gives the other thread time to block; entered still being false shows it is waiting on the
  // lock held here.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered.load());
  // Re-entrant on the owning thread, like any critical section.
  EXPECT_EQ(0, DefaultLockCallback(1, nullptr, 0));
  EXPECT_EQ(0, DefaultLockCallback(0, nullptr, 0));
  EXPECT_EQ(0, DefaultLockCallback(0, &a, 0));
  other.join();
  EXPECT_TRUE(entered.load());
}

}  // namespace
