#include "twyne/codec_pool.h"

#include <chrono>
#include <thread>
#include <vector>

#include "base/message_format.h"
#include "twyne/bzip2_codec.h"
#include "twyne/lzo_codec.h"

namespace {
// A taker whose token came from a later return may find its slot still empty while the
// earlier returner, which already claimed it, is about to fill it. That returner is certain to
// come (every token stands for a claimed slot) but may be descheduled for long on a loaded
// machine, so the taker waits generously, yielding first and then sleeping; the limit only
// guards against a broken ring.
// Likewise a returner whose slot still holds the instance of a taker that claimed it a whole
// turn of the ring earlier, and was descheduled before emptying it while the other instances
// went round, waits for that taker rather than overwrite the instance it is about to take.
constexpr auto kSlotFillWait = std::chrono::seconds(30);
constexpr int kSlotFillSpins = 1000;

// Repeats attempt until it succeeds or the slot wait is over; its last result.
template <class Attempt>
bool waitForSlot(Attempt attempt) {
  if (attempt()) return true;
  const auto deadline = std::chrono::steady_clock::now() + kSlotFillWait;
  for (int spins = 0; std::chrono::steady_clock::now() < deadline; ++spins) {
    if (spins < kSlotFillSpins)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (attempt()) return true;
  }
  return false;
}

// A taker finding no instance free polls a little before it sleeps: the other direction of a
// session usually gives the instance back within a few microseconds, sooner than a kernel
// sleep and wake-up take.
constexpr int kFreeSpins = 200;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}
}  // namespace

class UCodecPool::Loan {
 public:
  Loan(UCodecPool& pool, UCodec* codec) : m_pool(pool), m_codec(codec) {}
  ~Loan() { m_pool.ReleaseCodec(m_codec); }
  Loan(const Loan&) = delete;
  Loan& operator=(const Loan&) = delete;

 private:
  UCodecPool& m_pool;
  UCodec* m_codec;
};

UCodecPool::UCodecPool(DWORD destroyWaitMs)
    : m_size(0), m_capacity(0), m_reserve(kReserve), m_destroyWaitMs(destroyWaitMs), m_acquireIndex(0), m_releaseIndex(0), m_free(0) {}

UCodecPool::~UCodecPool() {
  if (!m_semaphore) return;
  // Whatever comes back (by the semaphore, or lying in the ring beyond its count) is free.
  std::vector<UCodec*> free;
  for (int i = 0; i < m_size; ++i)
    if (UCodec* codec = AcquireCodec(m_destroyWaitMs)) free.push_back(codec);
  for (unsigned int i = 0; i < m_capacity; ++i)
    if (UCodec* codec = m_Workset[i].exchange(nullptr)) free.push_back(codec);
  for (unsigned int i = 0; i < m_capacity; ++i) {
    UCodec* codec = m_instances[i];
    if (!codec) continue;
    bool returned = false;
    for (UCodec* f : free) returned |= f == codec;
    if (returned) {
      delete codec;
    } else {
      U_LOG(U_LOG_ERROR, u"UCodecPool::~UCodecPool()", u"codec still in use, left alive");
    }
  }
}

void UCodecPool::Init(int size) {
  static const WCHAR kFunction[] = u"UCodecPool::Init()";
  if (m_semaphore) U_THROW(kFunction, u"EXCEPTION - %s", u"already initialized");
  if (size <= 0) U_THROW(kFunction, u"EXCEPTION - %s, %d", u"invalid pool size", size);
  m_size = size;
  m_capacity = static_cast<unsigned int>(m_reserve + size + 1);
  // The semaphore holds hand-overs only, one per instance at most: room for every instance the
  // pool may ever have (replacements included), so that no hand-over is refused.
  m_semaphore.reset(new USemaphore(0, static_cast<LONG>(m_capacity)));
  m_free.store(0);
  m_Workset.reset(new std::atomic<UCodec*>[m_capacity]);
  m_instances.reset(new UCodec*[m_capacity]);
  for (unsigned int i = 0; i < m_capacity; ++i) {
    m_Workset[i].store(nullptr);
    m_instances[i] = nullptr;
  }
  m_acquireIndex.store(0);
  m_releaseIndex.store(0);
  for (int i = 0; i < size; ++i) {
    m_instances[i] = createCodec();
    ReleaseCodec(m_instances[i]);
  }
}

UCodec* UCodecPool::AcquireCodec(DWORD timeoutMs) {
  if (!m_semaphore || !takeFree(timeoutMs)) return nullptr;
  const unsigned long long index = m_acquireIndex.fetch_add(1) + 1;
  std::atomic<UCodec*>& slot = m_Workset[index % m_capacity];
  UCodec* codec = nullptr;
  waitForSlot([&] { return (codec = slot.exchange(nullptr)) != nullptr; });
  if (!codec)
    U_LOG(U_LOG_ERROR, u"UCodecPool::AcquireCodec()",
          formatMessage(u"%1, %2, %3", u"got NULL pointer from m_Workset (relese index, acqure index)",
                        m_releaseIndex.load(), index));
  return codec;
}

void UCodecPool::ReleaseCodec(UCodec* codec) {
  if (!codec) {
    U_LOG(U_LOG_ERROR, u"UCodecPool::ReleaseCodec()", u"a_pCodec is NULL");
    return;
  }
  if (!m_semaphore) {
    U_LOG(U_LOG_ERROR, u"UCodecPool::ReleaseCodec()", u"pool not initialized");
    return;
  }
  const unsigned long long index = m_releaseIndex.fetch_add(1) + 1;
  std::atomic<UCodec*>& slot = m_Workset[index % m_capacity];
  if (!waitForSlot([&] {
        UCodec* empty = nullptr;
        return slot.compare_exchange_strong(empty, codec);
      }))
    slot.store(codec);  // only a broken ring gets here
  giveFree();
}

bool UCodecPool::takeFree(DWORD timeoutMs) {
  long count = m_free.load(std::memory_order_relaxed);
  for (int spins = 0;; ++spins) {
    if (count > 0) {
      if (m_free.compare_exchange_weak(count, count - 1, std::memory_order_acquire, std::memory_order_relaxed))
        return true;
      continue;
    }
    // Spin only while nobody sleeps: a sleeper is owed the next return.
    if (count < 0 || spins >= kFreeSpins || timeoutMs == 0) break;
    cpuRelax();
    count = m_free.load(std::memory_order_relaxed);
  }
  // Below zero this taker counts as asleep: the next return hands its instance over by the
  // semaphore rather than by the count.
  if (m_free.fetch_sub(1, std::memory_order_acquire) > 0) return true;
  if (m_semaphore->Acquire(timeoutMs) == WAIT_OBJECT_0) return true;
  // Out of time: leave the sleepers, unless a returner already counted this taker's hand-over,
  // which is then on its way by the semaphore and must be taken so that no count is lost.
  for (;;) {
    count = m_free.load(std::memory_order_relaxed);
    if (count < 0 && m_free.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) return false;
    if (count >= 0) {
      if (m_semaphore->Acquire(0) == WAIT_OBJECT_0) return true;
      std::this_thread::yield();
    }
  }
}

void UCodecPool::giveFree() {
  long count = m_free.load(std::memory_order_relaxed);
  do {
    // A count beyond the pool size changes nothing; the instance stays in the ring for later.
    if (count >= m_size) return;
  } while (!m_free.compare_exchange_weak(count, count + 1, std::memory_order_release, std::memory_order_relaxed));
  if (count < 0) m_semaphore->Release();
}

UAutoRefPtr<UFrame> UCodecPool::encode(const UAutoRefPtr<UXBuf>& payload) {
  UCodec* codec = AcquireCodec(INFINITE);
  if (!codec) {
    U_LOG(U_LOG_ERROR, u"UCodecPool::encode()", u"AcquireCodec() filed");
    codec_detail::throwFailure(u"UCodecPool::encode()", u"AcquireCodec() filed");
  }
  Loan loan(*this, codec);
  return codec->encode(payload);
}

UAutoRefPtr<UXBuf> UCodecPool::decode(const UAutoRefPtr<UFrame>& frame, UAutoRefPtr<UFrame>& reply) {
  reply.reset();
  UCodec* codec = AcquireCodec(INFINITE);
  if (!codec) {
    U_LOG(U_LOG_ERROR, u"UCodecPool::decode()", u"AcquireCodec() filed");
    codec_detail::throwFailure(u"UCodecPool::decode()", u"AcquireCodec() filed");
  }
  Loan loan(*this, codec);
  return codec->decode(frame, reply);
}

int UCodecPool::lend(int (IUCodec::*operation)(UXBuf&, UXBuf&), UXBuf& in, UXBuf& out, LPCWSTR function) {
  UCodec* codec = AcquireCodec(INFINITE);
  if (!codec) {
    U_LOG(U_LOG_ERROR, function, u"AcquireCodec() filed");
    return -1;
  }
  Loan loan(*this, codec);
  int result = -1;
  UException saved;
  try {
    result = (codec->*operation)(in, out);
  }
  U_CATCH_BOUNDARY_RESULT(function, function, saved, result)
  return result;
}

int UCodecPool::compress(UXBuf& in, UXBuf& out) { return lend(&IUCodec::compress, in, out, u"UCodecPool::compress()"); }

int UCodecPool::decompress(UXBuf& in, UXBuf& out) {
  return lend(&IUCodec::decompress, in, out, u"UCodecPool::decompress()");
}

void UCodecPool::RecoverDeadCodecs(DWORD timeoutMs) {
  static const WCHAR kFunction[] = u"UCodecPool::RecoverDeadCodecs()";
  if (m_reserve == 0) {
    U_LOG(U_LOG_ERROR, kFunction, u"no rezerves left to recover codecs");
    return;
  }
  std::vector<UCodec*> taken(static_cast<size_t>(m_size), nullptr);
  UException saved;
  try {
    for (UCodec*& codec : taken) codec = AcquireCodec(timeoutMs);
    for (UCodec*& codec : taken) {
      if (codec) continue;
      U_LOG(U_LOG_ERROR, kFunction,
            formatMessage(u"%1, %2", u"AcquireCodec() timed out - compression codec lost (n codecs left to recover)",
                          m_reserve));
      if (m_reserve > 0) {
        U_LOG(U_LOG_ERROR, u"UCodecPool::ResetCodecInstance()", u"Dead compression codec detected. Creating new codec.");
        UCodec* replacement = createCodec();
        --m_reserve;
        m_instances[static_cast<unsigned int>(m_size + m_reserve)] = replacement;
        codec = replacement;
      } else {
        U_LOG(U_LOG_ERROR, kFunction, u"no rezerves left to recover codecs");
      }
    }
  }
  U_CATCH_BOUNDARY(kFunction, kFunction, saved)
  for (UCodec* codec : taken)
    if (codec) ReleaseCodec(codec);
}

UCodec* ULZOCodecPool::createCodec() { return new ULZOCodec(); }

UCodec* UFECLZOCodecPool::createCodec() { return new UFECLZOCodec(); }

UCodec* UBZIP2CodecPool::createCodec() { return new UBZIP2Codec(); }
