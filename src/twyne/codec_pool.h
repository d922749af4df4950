// Codec pools: a fixed number of compressing codecs, lent one caller at a time, and the three
// pool kinds (LZO, FEC-LZO, bzip2).
//
// Free instances sit in a ring: a count of free instances (at most the pool size) admits takers
// and two atomic counters pick the ring slots of takings and returns, so the ring needs no lock.
// The count is an atomic integer that goes below zero by the number of takers asleep on the
// semaphore: a taking while an instance is free, and a return while nobody waits, never enter
// the kernel; the semaphore carries only the hand-overs from a returner to a sleeping taker.
#pragma once

#include <atomic>
#include <memory>

#include "base/sync.h"
#include "twyne/codec.h"

class UCodecPool : public UCodec {
 public:
  static constexpr int kReserve = 20;
  static constexpr DWORD kRecoverWaitMs = 10000;
  static constexpr DWORD kDestroyWaitMs = 15000;

  // destroyWaitMs: how long destruction waits for each lent instance to come back.
  explicit UCodecPool(DWORD destroyWaitMs = kDestroyWaitMs);
  // Takes every instance back and deletes it; an instance still lent after the wait is left
  // alive (its user may still be running) and logged.
  ~UCodecPool() override;

  // Creates size instances. Throws "already initialized" on a second call; exceptions of the
  // instance constructors pass through.
  void Init(int size);

  // A free instance, or null when none became free within the time.
  UCodec* AcquireCodec(DWORD timeoutMs);
  // Puts an instance back (null is only logged).
  void ReleaseCodec(UCodec* codec);

  // The work runs on a borrowed instance, which goes back to the ring on every path. A failure
  // (a corrupt frame, a failed core) is thrown to the caller: a session must see it and close
  // its connection rather than carry on with bytes silently missing.
  UAutoRefPtr<UFrame> encode(const UAutoRefPtr<UXBuf>& payload) override;
  UAutoRefPtr<UXBuf> decode(const UAutoRefPtr<UFrame>& frame, UAutoRefPtr<UFrame>& reply) override;
  // The instance's result, or the exception's code (-1) on failure.
  int compress(UXBuf& in, UXBuf& out) override;
  int decompress(UXBuf& in, UXBuf& out) override;

  // Replaces instances not returned within timeoutMs, at most kReserve times over the pool's
  // life. Meant for one caller at a time (the garbage thread); sessions wait while it runs.
  virtual void RecoverDeadCodecs(DWORD timeoutMs = kRecoverWaitMs);

  int getSize() const { return m_size; }
  int getReserve() const { return m_reserve; }

 protected:
  virtual UCodec* createCodec() = 0;

 private:
  // Returns the instance to the pool when the borrower leaves, on every path.
  class Loan;
  // Runs a buffer operation on a borrowed instance; its result, or -1 (the code of every codec
  // failure) when it throws or no instance can be had.
  int lend(int (IUCodec::*operation)(UXBuf&, UXBuf&), UXBuf& in, UXBuf& out, LPCWSTR function);
  // Takes one count of a free instance, waiting up to timeoutMs; false when none came.
  bool takeFree(DWORD timeoutMs);
  // Gives one count back (none beyond the pool size), waking a sleeping taker if there is one.
  void giveFree();

  int m_size;
  unsigned int m_capacity;
  int m_reserve;
  DWORD m_destroyWaitMs;
  std::unique_ptr<UCodec*[]> m_instances;                 // every instance created, for deletion
  std::unique_ptr<std::atomic<UCodec*>[]> m_Workset;      // the ring of free instances
  // 64-bit so that they never wrap: the ring's slot sequence must not jump.
  alignas(64) std::atomic<unsigned long long> m_acquireIndex;
  alignas(64) std::atomic<unsigned long long> m_releaseIndex;
  // Free instances, less the takers asleep on the semaphore.
  alignas(64) std::atomic<long> m_free;
  alignas(64) std::unique_ptr<USemaphore> m_semaphore;
};

class ULZOCodecPool : public UCodecPool {
 public:
  using UCodecPool::UCodecPool;
  ~ULZOCodecPool() override {}

 protected:
  UCodec* createCodec() override;
};

class UFECLZOCodecPool : public UCodecPool {
 public:
  using UCodecPool::UCodecPool;
  ~UFECLZOCodecPool() override {}

 protected:
  UCodec* createCodec() override;
};

class UBZIP2CodecPool : public UCodecPool {
 public:
  using UCodecPool::UCodecPool;
  ~UBZIP2CodecPool() override {}

 protected:
  UCodec* createCodec() override;
};
