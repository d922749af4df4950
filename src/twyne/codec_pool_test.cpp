/*
 * Tests UCodecPool through ProbePool, whose ProbeCodec instances count themselves alive, record
 * overlapping use, count their encodes and fail on a first byte of 0xEE. The cases cover a second
 * Init, waiting for a lent instance and timing out, failures reaching the caller, recovery of held
 * instances until the reserve runs out, destruction with returned and still-lent instances, and
 * many threads sharing the pool. Two more cases use a real LZO pool: one with a corrupt frame, one
 * with many threads.
 */
#include "twyne/codec_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "twyne/codec_test_util.h"
#include "twyne/lzo_codec.h"

using namespace codec_test;

namespace {

// A codec that frames payloads as they are, notices two users at once, and fails when the
// payload's first byte is 0xEE.
class ProbeCodec : public UCodec {
 public:
  // The counter rises in the constructor and falls in the destructor, so a test can see how many
  // instances still exist, including any the pool left alive.
  explicit ProbeCodec(std::atomic<int>* alive) : m_alive(alive) { ++*m_alive; }
  ~ProbeCodec() override { --*m_alive; }

  UAutoRefPtr<UFrame> encode(const UAutoRefPtr<UXBuf>& payload) override {
    Use use(*this);
    // The length check comes first, so an empty payload never reads a head chunk.
    if (payload->m_total > 0 && payload->getHeadChunk()->getData()[0] == 0xEE)
      codec_detail::throwFailure(u"ProbeCodec::encode()", u"encode_buffer failed");
    calls.fetch_add(1);
    // The payload is framed unchanged, so the header length equals the payload size: 3 for three
    // bytes.
    return new UFrame(COMPRESSION_LZO_CODEC, payload);
  }
  UAutoRefPtr<UXBuf> decode(const UAutoRefPtr<UFrame>& frame, UAutoRefPtr<UFrame>& reply) override {
    Use use(*this);
    reply.reset();
    return frame->getPayload();
  }
  int compress(UXBuf& in, UXBuf& out) override {
    Use use(*this);
    if (in.m_total > 0 && in.getHeadChunk()->getData()[0] == 0xEE)
      codec_detail::throwFailure(u"ProbeCodec::compress()", u"compress_buffer failed");
    // The failures test expects this to return 2 for a two-byte input.
    return out.addToTail(&in, -1);
  }
  // Decompress shares compress's pass-through behaviour and its 0xEE failure.
  int decompress(UXBuf& in, UXBuf& out) override { return compress(in, out); }

  std::atomic<int> calls{0};
  std::atomic<bool> overlapped{false};

 private:
  // Marks the codec busy for the length of one call. If exchange finds the codec already busy, a
  // second caller is inside at the same time, and overlapped is set. The yield keeps the busy
  // window open a little longer, so overlapping calls are more likely to meet.
  struct Use {
    explicit Use(ProbeCodec& c) : codec(c) {
      if (codec.m_inUse.exchange(true)) codec.overlapped = true;
      std::this_thread::yield();
    }
    ~Use() { codec.m_inUse = false; }
    ProbeCodec& codec;
  };
  std::atomic<bool> m_inUse{false};
  std::atomic<int>* m_alive;
};

// The default destruction wait of 50 ms keeps destroying a pool with a lent instance from taking
// the base class's fifteen seconds.
class ProbePool : public UCodecPool {
 public:
  // alive: where the instances count themselves (default: this pool's own counter).
  explicit ProbePool(DWORD destroyWaitMs = 50, std::atomic<int>* alive = nullptr)
      : UCodecPool(destroyWaitMs), m_counter(alive ? alive : &alive_) {}
  ~ProbePool() override {}
  int alive() const { return m_counter->load(); }
  // Every instance in creation order: [0] comes from Init, and the rest are recovery replacements.
  std::vector<ProbeCodec*> made;

 protected:
  UCodec* createCodec() override {
    made.push_back(new ProbeCodec(m_counter));
    return made.back();
  }

 private:
  // Used only when no external counter is given. An external counter can still be read after the
  // pool is destroyed.
  std::atomic<int> alive_{0};
  std::atomic<int>* m_counter;
};

template <class F>
bool becomesTrue(F condition) {
  // Polls up to 2000 times, 1 ms apart, which is about two seconds, then returns one last check.
  for (int i = 0; i < 2000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return condition();
}

// The second Init throws because the semaphore already exists, and it leaves the first Init's
// single instance in place.
TEST(CodecPoolTest, InitTwiceIsRefused) {
  ProbePool pool;
  pool.Init(1);
  try {
    pool.Init(1);
    ADD_FAILURE();
  } catch (const UException& e) {
    EXPECT_EQ("EXCEPTION - already initialized", messageOf(e));
  }
  EXPECT_EQ(1, pool.alive());
}

// While the only instance is held, encode blocks in AcquireCodec(INFINITE). After 50 ms it must
// still be waiting, and the release must then hand the instance over to it.
TEST(CodecPoolTest, SecondEncodeWaitsForTheLentInstance) {
  ProbePool pool;
  pool.Init(1);
  UCodec* held = pool.AcquireCodec(0);
  ASSERT_NE(nullptr, held);
  std::atomic<bool> done{false};
  std::thread second([&] {
    UAutoRefPtr<UFrame> frame = pool.encode(bufferOf({1, 2, 3}));
    EXPECT_EQ(3u, frame->getHeader()->getLength());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  pool.ReleaseCodec(held);
  EXPECT_TRUE(becomesTrue([&] { return done.load(); }));
  second.join();
  EXPECT_EQ(1, pool.made[0]->calls.load());
}

TEST(CodecPoolTest, AcquireTimesOutAndLeavesTheRingAsItWas) {
  ProbePool pool;
  pool.Init(1);
  UCodec* held = pool.AcquireCodec(0);
  ASSERT_NE(nullptr, held);
  const auto start = std::chrono::steady_clock::now();
  // The taker sleeps on the semaphore, times out and undoes its count. The 25 ms bound leaves room
  // for timer granularity.
  EXPECT_EQ(nullptr, pool.AcquireCodec(30));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
  pool.ReleaseCodec(held);
  // After the release exactly one taking succeeds, which shows the timed-out taker left no count
  // behind.
  EXPECT_EQ(held, pool.AcquireCodec(0));
  EXPECT_EQ(nullptr, pool.AcquireCodec(0));
  pool.ReleaseCodec(held);
}

// encode throws to the caller, compress turns its failure into -1, and in both cases the Loan
// returns the instance.
TEST(CodecPoolTest, FailuresReachTheCallerAndTheInstanceComesBack) {
  ProbePool pool;
  pool.Init(1);
  try {
    pool.encode(bufferOf({0xEE, 1}));
    ADD_FAILURE();
  } catch (const UException& e) {
    EXPECT_EQ("EXCEPTION - encode_buffer failed", messageOf(e));
  }
  UAutoRefPtr<UXBuf> out(UXBuf::create());
  EXPECT_EQ(-1, pool.compress(*bufferOf({0xEE}), *out));
  EXPECT_EQ(2, pool.compress(*bufferOf({1, 2}), *out));
  EXPECT_EQ(pool.made[0], pool.AcquireCodec(0));  // the same instance, back in the ring
  pool.ReleaseCodec(pool.made[0]);
  // The pool's own counters stay zero: the instance counts its work.
  UDataFilterCounters c;
  pool.getStats(c);
  EXPECT_EQ(0u, c.egress_in_count + c.ingress_in_count);
}

TEST(CodecPoolTest, CorruptFrameThroughALZOPoolIsAnError) {
  ULZOCodecPool pool(50);
  pool.Init(1);
  std::vector<BYTE> payload;
  // A hand-built payload that the LZO decoder must reject: decode throws, and decompress returns
  // -1 with nothing written.
  putWord(payload, 0x40000 | 5);
  payload.insert(payload.end(), {1, 2, 3, 4, 5});
  UAutoRefPtr<UFrame> frame(new UFrame(COMPRESSION_LZO_CODEC, bufferOf(payload)));
  UAutoRefPtr<UFrame> reply;
  EXPECT_THROW(pool.decode(frame, reply), UException);
  UAutoRefPtr<UXBuf> out(UXBuf::create());
  EXPECT_EQ(-1, pool.decompress(*bufferOf(payload), *out));
  EXPECT_EQ(0, out->m_total);
  // And the pool carries on.
  const std::vector<BYTE> text = sample(Kind::Text, 70000);
  UAutoRefPtr<UFrame> good = pool.encode(bufferOf(text));
  EXPECT_EQ(text, bytesOf(*pool.decode(good, reply)));
}

// The held instance is not returned within 20 ms, so one replacement is made. The log shows the
// reserve as 20, before the decrement. The replacement is stored at index size plus reserve, 1 +
// 19 = 20.
TEST(CodecPoolTest, HeldInstanceIsReplacedAndBothServeAfterItsReturn) {
  LockedLog log(63);
  ProbePool pool;
  pool.Init(1);
  UCodec* lost = pool.AcquireCodec(0);
  pool.RecoverDeadCodecs(20);
  EXPECT_EQ(19, pool.getReserve());
  ASSERT_EQ(2u, pool.made.size());
  EXPECT_EQ(1, log.count("AcquireCodec() timed out - compression codec lost (n codecs left to recover), 20"));
  EXPECT_EQ(1, log.count("UCodecPool::ResetCodecInstance(), Dead compression codec detected. Creating new codec."));

  UCodec* replacement = pool.AcquireCodec(0);
  EXPECT_EQ(pool.made[1], replacement);
  // The late return lets a second caller in while the replacement is lent.
  pool.ReleaseCodec(lost);
  EXPECT_EQ(lost, pool.AcquireCodec(0));
  pool.ReleaseCodec(replacement);
  // The first return raises the count from 0 to 1. The second finds the count already at the pool
  // size and leaves its instance in the ring uncounted, so only one taking succeeds.
  pool.ReleaseCodec(lost);
  // Two instances lie in the ring, but the semaphore counts one.
  UCodec* a = pool.AcquireCodec(0);
  EXPECT_NE(nullptr, a);
  EXPECT_EQ(nullptr, pool.AcquireCodec(0));
  pool.ReleaseCodec(a);
  // A recovery with nothing lost replaces nothing.
  pool.RecoverDeadCodecs(20);
  EXPECT_EQ(19, pool.getReserve());
}

// Each round holds one more instance, and recovery replaces it. After 20 rounds the reserve is 0,
// so in round 21 recovery logs at its early exit and creates nothing.
TEST(CodecPoolTest, ReserveRunsOutAfterTwentyReplacements) {
  LockedLog log(63);
  ProbePool pool;
  pool.Init(1);
  std::vector<UCodec*> held;
  for (int i = 0; i < 21; ++i) {
    held.push_back(pool.AcquireCodec(0));
    ASSERT_NE(nullptr, held.back()) << i;
    pool.RecoverDeadCodecs(1);
  }
  EXPECT_EQ(0, pool.getReserve());
  EXPECT_EQ(21u, pool.made.size());  // the first and twenty replacements; the 21st loss found no reserve
  EXPECT_EQ(1, log.count("no rezerves left to recover codecs"));
  pool.RecoverDeadCodecs(1);
  EXPECT_EQ(2, log.count("no rezerves left to recover codecs"));
  EXPECT_EQ(21u, pool.made.size());
  for (UCodec* codec : held) pool.ReleaseCodec(codec);
  // All 21 instances still exist after their return.
  EXPECT_EQ(21, pool.alive());
}

// The late return goes to the ring uncounted. Destruction still deletes both instances: one comes
// back through the free count, the other is swept from the ring.
TEST(CodecPoolTest, DestructionDeletesReplacementsToo) {
  std::atomic<int> alive{0};
  {
    ProbePool pool(20, &alive);
    pool.Init(1);
    UCodec* lost = pool.AcquireCodec(0);
    pool.RecoverDeadCodecs(1);
    pool.ReleaseCodec(lost);
    EXPECT_EQ(2, alive.load());
  }
  EXPECT_EQ(0, alive.load());
}

// With two instances and one lent, destruction takes the free one, times out after 20 ms on the
// other, then logs it and leaves it alive.
TEST(CodecPoolTest, DestructionLeavesAStillLentInstanceAlive) {
  std::atomic<int> alive{0};
  ProbeCodec* lent = nullptr;
  {
    ProbePool pool(20, &alive);
    pool.Init(2);
    lent = static_cast<ProbeCodec*>(pool.AcquireCodec(0));
    ASSERT_NE(nullptr, lent);
  }
  EXPECT_EQ(1, alive.load());  // the free one went with the pool, the lent one did not
  delete lent;
  EXPECT_EQ(0, alive.load());
}

// 8 threads each run 1500 encode-decode rounds on 3 instances. Only encode counts a call, so the
// sum must be 12000, and no instance may have overlapped.
TEST(CodecPoolTest, ManyThreadsShareThePoolWithoutOverlap) {
  ProbePool pool;
  pool.Init(3);
  constexpr int kThreads = 8, kRounds = 1500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        UAutoRefPtr<UFrame> frame = pool.encode(bufferOf({static_cast<BYTE>(t), static_cast<BYTE>(i)}));
        UAutoRefPtr<UFrame> reply;
        EXPECT_EQ((std::vector<BYTE>{static_cast<BYTE>(t), static_cast<BYTE>(i)}), bytesOf(*pool.decode(frame, reply)));
      }
    });
  for (auto& t : threads) t.join();
  int calls = 0;
  for (ProbeCodec* codec : pool.made) {
    EXPECT_FALSE(codec->overlapped.load());
    calls += codec->calls.load();
  }
  EXPECT_EQ(kThreads * kRounds, calls);
  std::set<UCodec*> back;
  // With every instance back, three immediate takings must each get a different instance.
  for (int i = 0; i < 3; ++i) back.insert(pool.AcquireCodec(0));
  EXPECT_EQ(3u, back.size());
  EXPECT_EQ(0u, back.count(nullptr));
  for (UCodec* c : back) pool.ReleaseCodec(c);
}

// Takers that give up while instances come back: a hand-over to a taker that just timed out
// must not be lost nor counted twice, so afterwards exactly the pool's instances are free.
TEST(CodecPoolTest, TakersTimingOutAmidReturnsLeaveEveryInstanceFreeOnce) {
  ProbePool pool;
  pool.Init(2);
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Timeouts of 0, 1 and 2 ms mix immediate failures with short sleeps, while holds last up
        // to 199 microseconds.
        UCodec* codec = pool.AcquireCodec(static_cast<DWORD>((t + i) % 3));
        if (!codec) continue;
        ++taken;
        std::this_thread::sleep_for(std::chrono::microseconds((t * 37 + i) % 200));
        pool.ReleaseCodec(codec);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_GT(taken.load(), 0);
  std::set<UCodec*> back;
  // Exactly two instances are free and a third taking fails: no count was lost or doubled.
  for (int i = 0; i < 2; ++i) back.insert(pool.AcquireCodec(0));
  EXPECT_EQ(2u, back.size());
  EXPECT_EQ(0u, back.count(nullptr));
  EXPECT_EQ(nullptr, pool.AcquireCodec(0));
  for (UCodec* c : back) pool.ReleaseCodec(c);
}

TEST(CodecPoolTest, RealCodecsRoundTripFromManyThreads) {
  ULZOCodecPool pool(50);
  pool.Init(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Payloads grow from 1000 bytes by 997 per round, up to 39883 bytes, with a seed different
        // for every thread and round.
        const std::vector<BYTE> data = sample(t % 2 ? Kind::Text : Kind::Random, 1000 + 997 * static_cast<size_t>(i), t * 100 + i);
        UAutoRefPtr<UFrame> frame = pool.encode(bufferOf(data, 1460));
        UAutoRefPtr<UFrame> reply;
        EXPECT_EQ(data, bytesOf(*pool.decode(frame, reply)));
      }
    });
  for (auto& t : threads) t.join();
}

}  // namespace
