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
constexpr auto kSlotFillWait = std::chrono::seconds(30);
constexpr int kSlotFillSpins = 1000;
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
    : m_size(0), m_capacity(0), m_reserve(kReserve), m_destroyWaitMs(destroyWaitMs), m_acquireIndex(0), m_releaseIndex(0) {}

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
  m_semaphore.reset(new USemaphore(0, size));
  m_size = size;
  m_capacity = static_cast<unsigned int>(m_reserve + size + 1);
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
  if (!m_semaphore || m_semaphore->Acquire(timeoutMs) != WAIT_OBJECT_0) return nullptr;
  const unsigned long long index = m_acquireIndex.fetch_add(1) + 1;
  std::atomic<UCodec*>& slot = m_Workset[index % m_capacity];
  UCodec* codec = slot.exchange(nullptr);
  if (!codec) {
    const auto deadline = std::chrono::steady_clock::now() + kSlotFillWait;
    for (int spins = 0; !codec && std::chrono::steady_clock::now() < deadline; ++spins) {
      if (spins < kSlotFillSpins)
        std::this_thread::yield();
      else
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      codec = slot.exchange(nullptr);
    }
  }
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
  m_Workset[index % m_capacity].store(codec);
  // A count beyond the maximum changes nothing; the instance stays in the ring for later.
  m_semaphore->Release();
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
