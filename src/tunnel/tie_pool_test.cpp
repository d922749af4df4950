// The tie pools over fake ties whose running, active and error states the tests set.
#include "tunnel/tie_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "base/recording_log.h"
#include "channel/channel_test_util.h"
#include "platform/clock.h"
#include "platform/windows.h"

namespace {

using vemto_platform::ManualClock;

// Four codec sets, so four pools.
constexpr char16_t kLZO[] = u"NegotiateLZOCompression";
constexpr char16_t kBZIP2[] = u"NegotiateBZIP2Compression";
constexpr char16_t kNULL[] = u"NegotiateNULLCompression";
// The second set lists two codecs. These strings go into "CompressionString", from which getTie
// picks the pool.
constexpr char16_t kAdaptive[] = u"NegotiateADAPTIVECompression,NegotiateLZOCompression";
constexpr char16_t kMixed[] = u"NegotiateLZOCompression,NegotiateNULLCompression";

// What a fake tie reports and what was done to it; outlives the tie.
struct FakeState {
  int type = -1;
  // A new fake tie starts running, inactive and error-free, the only state in which getTie hands a
  // free item out again. The flags are atomic because the thread test and the garbage thread read
  // them from other threads.
  std::atomic<bool> running{true};
  std::atomic<bool> active{false};
  std::atomic<int> error{0};
  std::atomic<bool> deleted{false};
  std::atomic<int> holders{0};  // threads that hold it at once (the thread test)
  // Set through the factory in the configuration-failure test, so setProperties throws before it
  // counts a call.
  bool throwOnSetProperties = false;
  int setPropertiesCalls = 0;
  int resetCalls = 0;
  CString ownerText;
  CString name;
  IUEventHandler* handler = nullptr;
  UPropertyList properties;
  // The channel every side but the server side returns; the new target of a reused tie lands here.
  UScriptedChannel top;
};

// Guards g_made, since the thread test makes ties from several threads at once.
std::mutex g_madeLock;
// Holding shared_ptrs keeps each state alive after the pool deletes its tie, so a test can still
// read deleted.
std::vector<std::shared_ptr<FakeState>> g_made;  // every fake tie, in order of creation

class FakeTie : public IUTie {
 public:
  explicit FakeTie(std::shared_ptr<FakeState> state) : m_state(std::move(state)) {}
  ~FakeTie() override { m_state->deleted = true; }

  int setSocket(SOCKET) override { return 0; }
  int setProperties(const UPropertyList& properties) override {
    // Throws before counting, so setPropertiesCalls counts only successful configurations.
    if (m_state->throwOnSetProperties) throw UException(-1, u"%s", u"refused");
    m_state->setPropertiesCalls++;
    m_state->properties = properties;
    return 0;
  }
  int setOwnerText(const CString& text) override {
    m_state->ownerText = text;
    return 0;
  }
  void setName(const CString& name) override { m_state->name = name; }
  CString getName() override { return m_state->name; }
  // Null for the server side, the scripted top channel for any other side.
  IUChannel* getChannel(int side) override { return side == U_TIE_SERVER_SIDE ? nullptr : &m_state->top; }
  // Every side reports the same error, which is the value getTie and collectGarbage test.
  int getChannelError(int) override { return m_state->error; }
  CString getChannelErrorText(int) override { return CString(); }
  int getTraffic(ULONGLONG*, ULONGLONG*, ULONGLONG*, ULONGLONG*) override { return 0; }
  UAutoRefPtr<UStatsTie> getStats() override { return UAutoRefPtr<UStatsTie>(new UStatsTie()); }
  void getStatsDelta(UStatsTieSummary&, UAutoRefPtr<UStatsTie>&) override {}
  void resetStats() override { m_state->resetCalls++; }
  int open() override { return 0; }
  int restart() override { return 0; }
  int close() override { return 0; }
  bool isRunning() override { return m_state->running; }
  bool isActive() override { return m_state->active; }
  void* getExtension() override { return nullptr; }
  int setEventHandler(IUEventHandler* handler) override {
    m_state->handler = handler;
    return 0;
  }
  // These three callbacks do nothing and return 1.
  int OnIdleTimeout() override { return 1; }
  int OnReconnecting(int) override { return 1; }
  int OnConnectAborted() override { return 1; }

  FakeState& state() { return *m_state; }

 private:
  std::shared_ptr<FakeState> m_state;
};

// The TieFactory handed to the manager. It records the state under the lock before the tie exists,
// so g_made order is creation order.
IUTie* MakeFakeTie(int type) {
  auto state = std::make_shared<FakeState>();
  state->type = type;
  std::lock_guard<std::mutex> lock(g_madeLock);
  g_made.push_back(state);
  return new FakeTie(state);
}

class NullHandler : public IUEventHandler {
 public:
  int HandleEvent(UEventType, DWORD, void*, void*, LPCWSTR) override { return U_EVENT_NOT_HANDLED; }
  IUEventHandler2* GetEventHandler2() override { return nullptr; }
};

class TiePoolTest : public ::testing::Test {
 protected:
  // The manager makes no tie while it is built, so clearing g_made afterwards leaves Made(0) as
  // this test's first tie. handler is declared before manager and so outlives it.
  TiePoolTest() : manager(new UTiePoolManager(&handler, MakeFakeTie)) {
    std::lock_guard<std::mutex> lock(g_madeLock);
    g_made.clear();
  }

  // Every list has a host and port; only the compression string selects the pool.
  static UPropertyList List(const char16_t* compression, const char16_t* host = u"app.test",
                            const char16_t* port = u"8080") {
    UPropertyList list;
    list.setProperty(u"CompressionString", compression);
    list.setProperty(u"RemoteHost", host);
    list.setProperty(u"RemotePort", port);
    return list;
  }
  // at throws when the index is past the ties made so far.
  FakeState& Made(size_t index) { return *g_made.at(index); }
  // Takes n new items of one codec set and gives them all back.
  std::vector<IUTie*> TakeAndRelease(int n, const char16_t* compression) {
    std::vector<IUTie*> items;
    for (int i = 0; i < n; ++i) items.push_back(manager->getTie(0, List(compression), u"listener"));
    for (IUTie* item : items) EXPECT_TRUE(manager->releaseTie(item));
    return items;
  }
  // Assumes tie is a pool item; checkInstance gives null for any other tie.
  static int ReuseCount(IUTie* tie) { return UTiePoolManager::checkInstance(tie)->getReuseCount(); }

  NullHandler handler;
  UAutoRefPtr<UTiePoolManager> manager;
};

TEST_F(TiePoolTest, ANewItemIsConfiguredAndAReleasedOneIsHandedOutAgainWithANewTargetAndName) {
  const UPropertyList list = List(kLZO, u"first.test", u"8080");
  IUTie* first = manager->getTie(0, list, u"listener text");
  ASSERT_NE(nullptr, first);
  ASSERT_EQ(1u, g_made.size());
  FakeState& state = Made(0);
  EXPECT_EQ(1, state.setPropertiesCalls);
  EXPECT_EQ(u"first.test", state.properties.getProperty(u"RemoteHost"));
  EXPECT_EQ(u"listener text", state.ownerText);
  EXPECT_EQ(&handler, state.handler);
  // The first hand-out counts as one use; the reuse below makes it 2.
  EXPECT_EQ(1, ReuseCount(first));
  state.name = u"old-name";

  EXPECT_TRUE(manager->releaseTie(first));
  IUTie* second = manager->getTie(0, List(kLZO, u"second.test", u"9090"), u"listener text");
  EXPECT_EQ(first, second) << "the released tie comes back";
  EXPECT_EQ(1u, g_made.size()) << "no new tie";
  EXPECT_EQ(2, ReuseCount(second));
  // Only resetStats, the name and the target change on reuse; setProperties is not called again.
  EXPECT_EQ(1, state.setPropertiesCalls) << "a reused tie keeps its configuration";
  EXPECT_EQ(1, state.resetCalls);
  EXPECT_NE(u"old-name", state.name);
  // The old name is replaced by a fresh id 26 characters long.
  EXPECT_EQ(26, state.name.GetLength()) << "a new unique id";
  EXPECT_EQ(0, state.top.lastMode) << "the target goes down the chain to the channel that takes it";
  EXPECT_EQ(u"second.test", state.top.properties.getProperty(u"RemoteHost"));
  EXPECT_EQ(u"9090", state.top.properties.getProperty(u"RemotePort"));
  // Two properties, host and port: the compression string does not travel with the target.
  EXPECT_EQ(2, state.top.properties.getCount()) << "only the target";

  IUTie* third = manager->getTie(0, List(kBZIP2), u"listener text");
  EXPECT_NE(second, third) << "another codec set, another pool";
  EXPECT_EQ(2u, g_made.size());
}

// Which free items getTie hands out again.
TEST_F(TiePoolTest, OnlyAFreeRunningErrorFreeInactiveItemIsHandedOut) {
  struct Case {
    const char* what;
    bool released;
    bool running;
    bool active;
    int error;
    bool reused;
  } cases[] = {
      {"free, running, no error, inactive", true, true, false, 0, true},
      {"still handed out", false, true, false, 0, false},
      {"its tunnel stopped", true, false, false, 0, false},
      {"its tunnel side in error", true, true, false, 10054, false},
      {"still serving a local connection", true, true, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // clear deletes every item and pool, and g_made is emptied, so each case starts from empty
    // pools and its tie is Made(0).
    manager->clear();
    g_made.clear();
    IUTie* item = manager->getTie(0, List(kLZO), u"");
    FakeState& state = Made(0);
    // An item never released stays handed out and cannot be picked.
    if (c.released) manager->releaseTie(item);
    state.running = c.running;
    state.active = c.active;
    state.error = c.error;
    IUTie* next = manager->getTie(0, List(kLZO), u"");
    EXPECT_EQ(c.reused, next == item);
    // A rejected item stays where it is, so getTie makes a second tie.
    EXPECT_EQ(c.reused ? 1u : 2u, g_made.size());
  }
}

TEST_F(TiePoolTest, AFullPoolGivesNothing) {
  URecordingLog log(2);
  // Fills the LZO pool to kMaxPoolItems (1000) items, all still handed out, so none can be reused.
  for (size_t i = 0; i < UTiePoolManager::kMaxPoolItems; ++i) ASSERT_NE(nullptr, manager->getTie(0, List(kLZO), u""));
  EXPECT_EQ(nullptr, manager->getTie(0, List(kLZO), u""));
  // The failure log names the codec string and the pool size.
  EXPECT_TRUE(log.contains("failed to create new Tie, (codecs, pool_size), NegotiateLZOCompression, 1000"));
  EXPECT_NE(nullptr, manager->getTie(0, List(kBZIP2), u"")) << "other pools are not full";
}

TEST_F(TiePoolTest, AnItemWhoseConfigurationFailsLeavesThePool) {
  // The first manager goes before the new one is built. Every tie this factory makes refuses its
  // configuration.
  manager.reset();
  manager = new UTiePoolManager(&handler, [](int type) -> IUTie* {
    IUTie* tie = MakeFakeTie(type);
    // back() is the state MakeFakeTie just pushed for this tie.
    g_made.back()->throwOnSetProperties = true;
    return tie;
  });
  EXPECT_THROW(manager->getTie(0, List(kLZO), u""), UException);
  ASSERT_EQ(1u, g_made.size());
  EXPECT_TRUE(Made(0).deleted);
  UAutoRefPtr<UStatsTiePoolManager> stats = manager->getStats();
  ASSERT_EQ(1, stats->pools.getCount());
  // The pool made for the item stays, but the failed item has left it.
  EXPECT_EQ(0u, stats->pools.getAt(0)->total.m_value);
}

TEST_F(TiePoolTest, ReleaseTellsPoolItemsFromOtherTies) {
  URecordingLog log(48);
  std::shared_ptr<FakeState> own = std::make_shared<FakeState>();
  // A tie made outside the pool, as a listener's own tie would be.
  FakeTie listenersOwn(own);
  EXPECT_FALSE(manager->releaseTie(&listenersOwn));
  EXPECT_TRUE(log.contains("wrong instance"));
  EXPECT_TRUE(log.contains("unknown Tie"));
  EXPECT_FALSE(own->deleted) << "the caller deletes its own tie";
  // A null tie is also no pool item.
  EXPECT_FALSE(manager->releaseTie(nullptr));

  IUTie* item = manager->getTie(0, List(kLZO), u"");
  // Releasing an active item only logs; the item is still marked free.
  Made(0).active = true;
  EXPECT_TRUE(manager->releaseTie(item));
  EXPECT_TRUE(log.contains("pool is in running state"));
  EXPECT_TRUE(UTiePoolManager::checkInstance(item)->isFree()) << "released all the same";
}

TEST_F(TiePoolTest, GarbageKeepsTheFirstTwentyFiveFreeItemsAcrossAllPoolsAndDeletesTheRest) {
  ManualClock clock(10000000);
  // 33 free items: 30 in the LZO pool first, then 3 in the BZIP2 pool.
  TakeAndRelease(30, kLZO);
  TakeAndRelease(3, kBZIP2);
  // 60000 ms is below kMaxIdleMs, so only the count limit applies.
  clock.AdvanceMs(60000);
  URecordingLog log(48);
  manager->collectGarbage();
  // The first 25 free items in pool order are kept. Indexes 25 to 32 go: 5 LZO and 3 BZIP2, so 8
  // in all.
  for (size_t i = 0; i < g_made.size(); ++i) EXPECT_EQ(i >= 25, Made(i).deleted.load()) << "item " << i;
  EXPECT_TRUE(log.contains("number of tunnels deleted, 8"));
  UAutoRefPtr<UStatsTiePoolManager> stats = manager->getStats();
  ASSERT_EQ(2, stats->pools.getCount());
  EXPECT_EQ(25u, stats->pools.getAt(0)->total.m_value);
  EXPECT_EQ(0u, stats->pools.getAt(1)->total.m_value) << "the second pool stays, empty";
}

TEST_F(TiePoolTest, GarbageDeletesFreeItemsIdleBeyondFiveMinutesStoppedOrInError) {
  ManualClock clock(10000000);
  // Made(0) is released at t and Made(1), from the BZIP2 pool, at t + 1. Made(2), Made(3) and
  // Made(4) follow in the order taken below.
  std::vector<IUTie*> old = TakeAndRelease(1, kLZO);  // released at t
  clock.AdvanceMs(1);
  TakeAndRelease(1, kBZIP2);  // released at t + 1
  IUTie* stopped = manager->getTie(0, List(kNULL), u"");
  IUTie* broken = manager->getTie(0, List(kAdaptive), u"");
  IUTie* handedOut = manager->getTie(0, List(kMixed), u"");
  manager->releaseTie(stopped);
  manager->releaseTie(broken);
  Made(2).running = false;
  Made(3).error = 10054;
  // Still handed out, so it is not free and collectGarbage leaves it despite its stopped tunnel.
  Made(4).running = false;  // handed out: not the pool's to delete
  // Made(0) is now 300001 ms idle and Made(1) 300000 ms. Only an idle time strictly greater than
  // kMaxIdleMs removes an item.
  clock.AdvanceMs(UTiePoolManager::kMaxIdleMs);  // the first: 300001 ms; the second: 300000 ms
  URecordingLog log(2);
  manager->collectGarbage();
  EXPECT_TRUE(Made(0).deleted) << "released 300001 ms ago";
  EXPECT_FALSE(Made(1).deleted) << "released exactly 300000 ms ago";
  EXPECT_TRUE(Made(2).deleted) << "its tunnel thread ended";
  EXPECT_TRUE(Made(3).deleted) << "in error";
  EXPECT_TRUE(log.contains("tie is in error state, 10054"));
  EXPECT_FALSE(Made(4).deleted) << "handed out";
  (void)old;
  (void)handedOut;
}

TEST_F(TiePoolTest, StatisticsCountEachPoolsItemsAndFreeOnes) {
  IUTie* a = manager->getTie(0, List(kLZO), u"");
  manager->getTie(0, List(kLZO), u"");
  manager->getTie(0, List(kLZO), u"");
  // Three items, of which only a is free: total 3, available 1.
  manager->releaseTie(a);
  UAutoRefPtr<UStatsTiePoolManager> stats = manager->getStats();
  ASSERT_EQ(1, stats->pools.getCount());
  const UStatsTiePool& pool = *stats->pools.getAt(0);
  EXPECT_EQ(3u, pool.total.m_value);
  EXPECT_EQ(1u, pool.available.m_value);
  EXPECT_NE(0u, pool.codecs_set.m_value) << "the LZO codec set";
}

TEST_F(TiePoolTest, ClearAndTheLastReferenceDeleteEveryItem) {
  manager->getTie(0, List(kLZO), u"");
  // One item still handed out and one free; clear deletes both.
  manager->releaseTie(manager->getTie(0, List(kBZIP2), u""));
  manager->clear();
  EXPECT_TRUE(Made(0).deleted);
  EXPECT_TRUE(Made(1).deleted);
  EXPECT_EQ(0, manager->getStats()->pools.getCount());

  // A fresh item is left in the manager, so dropping the last reference deletes it in the
  // destructor, which logs.
  manager->getTie(0, List(kLZO), u"");
  URecordingLog log(1);
  manager.reset();
  EXPECT_TRUE(Made(2).deleted);
  EXPECT_TRUE(log.contains("Destructor called while UTiePoolManager is still active"));
}

TEST_F(TiePoolTest, TheProcessWideManagerIsReplacedAndReleased) {
  // Holds only while no earlier test has left a process-wide manager set.
  EXPECT_TRUE(UTiePoolManager::getInstance().isNull());
  UTiePoolManager* first = new UTiePoolManager(&handler, MakeFakeTie);
  UTiePoolManager::setInstance(first);
  first->getTie(0, List(kLZO), u"");
  // The first manager's only reference was the process-wide one, so replacing it destroys the
  // manager and its item.
  UTiePoolManager::setInstance(new UTiePoolManager(&handler, MakeFakeTie));
  EXPECT_TRUE(Made(0).deleted) << "the earlier manager went with its reference";
  EXPECT_NE(first, UTiePoolManager::getInstance().get());
  UTiePoolManager::setInstance(nullptr);
  EXPECT_TRUE(UTiePoolManager::getInstance().isNull());
}

TEST_F(TiePoolTest, SetEventHandlerReachesEveryPooledTie) {
  manager->getTie(0, List(kLZO), u"");
  manager->releaseTie(manager->getTie(0, List(kLZO), u""));
  NullHandler other;
  manager->setEventHandler(&other);
  // The handler reaches both the handed-out item and the free one.
  EXPECT_EQ(&other, Made(0).handler);
  EXPECT_EQ(&other, Made(1).handler);
  manager->getTie(0, List(kBZIP2), u"");
  EXPECT_EQ(&other, Made(2).handler) << "and every new one";
}

// Listeners take and give back ties while the garbage thread thins the pools and a command
// asks for statistics: no tie is ever held by two takers at once.
TEST_F(TiePoolTest, ConcurrentTakersNeverShareATie) {
  // Four takers with 300 rounds each.
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::atomic<bool> shared{false};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Odd threads use LZO and even ones BZIP2, so two threads compete in each pool.
      const UPropertyList list = List(t % 2 ? kLZO : kBZIP2);
      for (int i = 0; i < kRounds; ++i) {
        IUTie* tie = manager->getTie(0, list, u"");
        ASSERT_NE(nullptr, tie);
        // Unwraps the pool item to the fake tie beneath it, to reach its state.
        FakeState& state = static_cast<FakeTie*>(UTiePoolManager::checkInstance(tie)->getTie())->state();
        // fetch_add returns the count from before this thread; anything but 0 means another thread
        // holds the same tie.
        if (state.holders.fetch_add(1) != 0) shared = true;
        // Yielding while holding the tie gives the other threads a window to take it too.
        std::this_thread::yield();
        state.holders.fetch_sub(1);
        EXPECT_TRUE(manager->releaseTie(tie));
      }
    });
  }
  // Thins the pools and reads statistics in a loop while the takers run, so all three use the pool
  // lock together.
  std::thread garbage([&] {
    while (!stop) {
      manager->collectGarbage();
      manager->getStats();
    }
  });
  for (auto& thread : threads) thread.join();
  // stop is set only after every taker has joined, so collectGarbage overlaps with every round.
  stop = true;
  garbage.join();
  EXPECT_FALSE(shared);
  UAutoRefPtr<UStatsTiePoolManager> stats = manager->getStats();
  // Once all ties are given back, the items left in each pool, after whatever the garbage thread
  // deleted, must all be free.
  for (int i = 0; i < stats->pools.getCount(); ++i)
    EXPECT_EQ(stats->pools.getAt(i)->total.m_value, stats->pools.getAt(i)->available.m_value) << "all given back";
}

}  // namespace
