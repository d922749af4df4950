/*
 * Tests HandleTable and ScopedFd: handle values are unique across tables and not reused, a closed
 * handle stops resolving while users that already looked it up keep the object alive, and ScopedFd
 * owns, moves, releases and closes one descriptor, with RetryOnEintr repeating only interrupted
 * calls.
 */
#include "platform/handle_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "platform/scoped_fd.h"

namespace {

using vemto_platform::HandleTable;
using vemto_platform::ScopedFd;

// Test object whose optional alive counter tracks how many instances exist, so a test can check
// when the last reference is dropped.
struct Thing {
  explicit Thing(int v, std::atomic<int>* alive = nullptr) : value(v), alive_(alive) {
    if (alive_) ++*alive_;
  }
  ~Thing() {
    if (alive_) --*alive_;
  }
  int value;
  std::atomic<int>* alive_;
};
// Two distinct handle types, so the same object type can sit in two tables with handles that don't
// convert implicitly.
typedef struct THING__* HTHING;
typedef struct OTHER__* HOTHER;

TEST(HandleTable, ValuesAreNeverReusedByAnyTable) {
  HandleTable<Thing, HTHING> things;
  HandleTable<Thing, HOTHER> others;
  std::set<uintptr_t> seen;
  for (int i = 0; i < 200; ++i) {
    HTHING a = things.Add(std::make_shared<Thing>(i));
    HOTHER b = others.Add(std::make_shared<Thing>(-i));
    EXPECT_TRUE(seen.insert(reinterpret_cast<uintptr_t>(a)).second);
    EXPECT_TRUE(seen.insert(reinterpret_cast<uintptr_t>(b)).second);
    // A value of one table names nothing in the other.
    EXPECT_EQ(nullptr, others.Find(reinterpret_cast<HOTHER>(a)));
    ASSERT_NE(nullptr, things.Find(a));
    EXPECT_EQ(i, things.Find(a)->value);
    EXPECT_NE(nullptr, things.Remove(a));
    EXPECT_EQ(nullptr, things.Find(a));
    EXPECT_EQ(nullptr, things.Remove(a)) << "a second close fails";
    others.Remove(b);
  }
  // Adding a null object yields a null handle rather than an entry.
  EXPECT_EQ(nullptr, things.Add(nullptr));
  for (uintptr_t v : seen) {
    EXPECT_EQ(0u, v % 4);
    EXPECT_TRUE(v < 0x80000000u || v >= 0x80000010u) << "the predefined registry roots stay free";
  }
}

// One thread closes the handle while others use what they looked up: the object lives until the
// last user lets it go, and a close is seen by every lookup after it.
TEST(HandleTable, CloseWhileInUseKeepsObjectForItsUsers) {
  std::atomic<int> alive{0};
  HandleTable<Thing, HTHING> table;
  for (int round = 0; round < 50; ++round) {
    HTHING h = table.Add(std::make_shared<Thing>(round, &alive));
    std::atomic<bool> go{false};
    std::vector<std::thread> users;
    for (int i = 0; i < 4; ++i)
      users.emplace_back([&] {
        // Spin until released so the lookups run as close as possible to the Remove below.
        while (!go) {
        }
        for (int k = 0; k < 100; ++k)
          if (auto t = table.Find(h)) {
            EXPECT_EQ(round, t->value);
          }
      });
    go = true;
    std::shared_ptr<Thing> removed = table.Remove(h);
    ASSERT_NE(nullptr, removed);
    // Dropping the test's reference leaves only the users' copies, so the object dies when the
    // last user lets its copy go.
    removed.reset();
    for (auto& u : users) u.join();
    // After every user has joined no reference remains, so each round's object must be gone.
    EXPECT_EQ(0, alive.load());
  }
}

TEST(ScopedFd, OwnsOneDescriptorAndClosesItOnce) {
  auto isOpen = [](int fd) { return fcntl(fd, F_GETFD) != -1; };
  int raw[2];
  ASSERT_EQ(0, pipe(raw));
  {
    ScopedFd a(raw[0]);
    ScopedFd b(std::move(a));
    // A moved-from ScopedFd holds no descriptor.
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(raw[0], b.get());
    a = std::move(b);
    EXPECT_TRUE(isOpen(raw[0]));
    // errno is set beforehand so the test can see that reset's close leaves it untouched.
    errno = EAGAIN;
    a.reset(raw[1]);  // closes the read end, keeps the caller's errno
    EXPECT_EQ(EAGAIN, errno);
    EXPECT_FALSE(isOpen(raw[0]));
    // release hands the descriptor back without closing it, so leaving the scope does not close
    // raw[1].
    const int released = a.release();
    EXPECT_EQ(raw[1], released);
    EXPECT_FALSE(a);
  }
  EXPECT_TRUE(isOpen(raw[1])) << "a released descriptor is the caller's";
  ScopedFd w(raw[1]);
  EXPECT_EQ(0, w.Close());
  EXPECT_FALSE(isOpen(raw[1]));
}

TEST(ScopedFd, RetryOnEintrRepeatsOnlyInterruptedCalls) {
  int calls = 0;
  auto interruptedTwice = [&]() -> int {
    if (++calls <= 2) {
      errno = EINTR;
      return -1;
    }
    return 7;
  };
  EXPECT_EQ(7, vemto_platform::RetryOnEintr(interruptedTwice));
  EXPECT_EQ(3, calls);
  calls = 0;
  // A failure other than EINTR is returned after one call, with its errno kept.
  EXPECT_EQ(-1, vemto_platform::RetryOnEintr([&]() -> int {
    ++calls;
    errno = EBADF;
    return -1;
  }));
  EXPECT_EQ(1, calls);
  EXPECT_EQ(EBADF, errno);
}

}  // namespace
