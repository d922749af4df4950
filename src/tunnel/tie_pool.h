// The tie pools: ties whose local connection ended keep their tunnel and their gateway
// connection, so the next local connection needing the same codecs skips the TLS handshake and
// the tunnel-open request. One pool per codec set, all in one process-wide UTiePoolManager; the
// listeners take ties (getTie) and give them back (releaseTie), the tunnel manager's garbage
// thread thins them (collectGarbage) and the client core's destructor empties them (clear).
//
// Locking: the pool lock guards the pools, their item arrays and every item's free flag, release
// time and reuse count; it is taken before any tunnel's access lock. Tie operations that may
// block (configuring a new or reused tie, deleting items and so closing their tunnels) run
// outside it, on items already marked handed out or already taken out of their pool.
#pragma once

#include <vector>

#include "base/auto_ref.h"
#include "base/cstring.h"
#include "base/hash_table.h"
#include "base/sync.h"
#include "channel/channel_stats.h"
#include "channel/event_handler.h"
#include "tunnel/tie.h"

struct UTiePoolEntry;

class UTiePoolManager : public IAutoRef<UTiePoolManager> {
 public:
  // A pool holds at most this many items; getTie makes no more.
  static constexpr size_t kMaxPoolItems = 1000;
  // collectGarbage keeps at most this many free items, across all pools.
  static constexpr int kMaxIdleTies = 25;
  // A free item released longer ago than this goes.
  static constexpr DWORD kMaxIdleMs = 300000;
  static constexpr DWORD kMarker = 0xB70000B7;

  class POOL_ITEM;

  // Makes the tie a new pool item wraps; CreateTie unless a test gives another.
  typedef IUTie* (*TieFactory)(int tunnelType);

  explicit UTiePoolManager(IUEventHandler* handler = nullptr, TieFactory factory = nullptr);
  ~UTiePoolManager() override;
  UTiePoolManager(const UTiePoolManager&) = delete;
  UTiePoolManager& operator=(const UTiePoolManager&) = delete;

  // A pool item ready for setSocket: a free, running, error-free, inactive one of the pool of
  // the list's "CompressionString" codec set (new target, reset statistics, new name), else a new
  // one configured with the list, the text and the manager's event handler. Null when the pool
  // is full. Raises "pointer is NULL" when memory runs out.
  IUTie* getTie(int tunnelType, const UPropertyList& properties, const CString& text);
  // True when tie is a pool item, now free again; false for any other tie (its owner deletes it).
  bool releaseTie(IUTie* tie);
  // Deletes free items beyond the first kMaxIdleTies kept across all pools, those released more
  // than kMaxIdleMs ago, and those whose tunnel stopped or reports an error.
  void collectGarbage();
  // A new record: one UStatsTiePool per pool, in order.
  UAutoRefPtr<UStatsTiePoolManager> getStats();
  // Deletes every item and every pool.
  void clear();
  // Stores the handler and hands it to every pooled tie, under the pool lock.
  void setEventHandler(IUEventHandler* handler);
  IUEventHandler* getEventHandler() const { return m_eventHandler; }

  // tie as a pool item, or null (logging "wrong instance") when it is none.
  static POOL_ITEM* checkInstance(IUTie* tie);

  // The process-wide manager: empty until the client core makes one.
  static UAutoRefPtr<UTiePoolManager> getInstance();
  // Replaces the process-wide manager (null empties it); the earlier one is released.
  static void setInstance(UTiePoolManager* manager);

 private:
  // Takes an item out of its pool (under the pool lock).
  void removeItem(POOL_ITEM* item);
  // Deletes the items; called outside the pool lock.
  static void deleteItems(std::vector<POOL_ITEM*>& items);

  UMutex m_lock;
  std::vector<UTiePoolEntry*> m_pools;  // in order of creation; owned
  IUEventHandler* m_eventHandler;
  TieFactory m_factory;
};

// One pool: the ties of one codec set, in order of creation. The manager deletes the items.
struct UTiePoolEntry {
  explicit UTiePoolEntry(DWORD codecs) : codecs_set(codecs) {}

  DWORD codecs_set;
  std::vector<UTiePoolManager::POOL_ITEM*> items;
};

// A pooled tie: forwards every operation to the tie it owns and carries the pool's bookkeeping,
// which the pool lock guards.
class UTiePoolManager::POOL_ITEM : public IUTie {
 public:
  // Takes ownership of tie (may be null only when the caller then throws).
  explicit POOL_ITEM(IUTie* tie);
  // Deletes the tie, which closes its tunnel.
  ~POOL_ITEM() override;
  POOL_ITEM(const POOL_ITEM&) = delete;
  POOL_ITEM& operator=(const POOL_ITEM&) = delete;

  int setSocket(SOCKET socket) override;
  int setProperties(const UPropertyList& properties) override;
  int setOwnerText(const CString& text) override;
  void setName(const CString& name) override;
  CString getName() override;
  IUChannel* getChannel(int side) override;
  int getChannelError(int side) override;
  CString getChannelErrorText(int side) override;
  int getTraffic(ULONGLONG* topRead, ULONGLONG* topWritten, ULONGLONG* bottomRead,
                 ULONGLONG* bottomWritten) override;
  UAutoRefPtr<UStatsTie> getStats() override;
  void getStatsDelta(UStatsTieSummary& delta, UAutoRefPtr<UStatsTie>& stats) override;
  void resetStats() override;
  int open() override;
  int restart() override;
  int close() override;
  bool isRunning() override;
  bool isActive() override;
  void* getExtension() override;
  int setEventHandler(IUEventHandler* handler) override;
  int OnIdleTimeout() override;
  int OnReconnecting(int flag) override;
  int OnConnectAborted() override;

  IUTie* getTie() const { return m_tie; }
  // Under the pool lock.
  bool isFree() const { return m_free; }
  DWORD getReleaseTime() const { return m_releasedAt; }
  int getReuseCount() const { return m_reuseCount; }

 private:
  friend class UTiePoolManager;

  DWORD m_marker;      // UTiePoolManager::kMarker
  bool m_free;         // lying in its pool, waiting
  DWORD m_releasedAt;  // GetTickCount of the last release; 0 until then
  int m_reuseCount;    // how often it was handed out
  IUTie* m_tie;        // owned
};
