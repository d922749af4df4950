// The tie pools and their pool item.
#include "tunnel/tie_pool.h"

#include <mutex>
#include <new>

#include "base/exception.h"
#include "base/message_format.h"
#include "base/scope_log.h"
#include "base/system_texts.h"
#include "tunnel/ssl_tunnel_tie.h"
#include "twyne/codec_set.h"

namespace {

std::mutex g_instanceLock;
UTiePoolManager* g_instance = nullptr;  // holds one reference

// The pool of the codec set, or null.
UTiePoolEntry* findPool(std::vector<UTiePoolEntry*>& pools, DWORD codecs) {
  // Walks the pools in order and gives the first one whose codec set matches. getTie only adds a
  // pool when this lookup, under the pool lock, finds none, so each codec set has at most one
  // pool.
  for (UTiePoolEntry* pool : pools)
    if (pool->codecs_set == codecs) return pool;
  return nullptr;
}

}  // namespace

// ---- the manager

UTiePoolManager::UTiePoolManager(IUEventHandler* handler, TieFactory factory)
    : m_lock(false), m_eventHandler(handler), m_factory(factory ? factory : CreateTie) {}

// Pools that are still present at this point are logged as an error. clear then deletes every pool
// and every tie, including any tie that is still handed out.
UTiePoolManager::~UTiePoolManager() {
  static const WCHAR kName[] = u"UTiePoolManager::~UTiePoolManager()";
  U_LOG(U_LOG_DEBUG, kName, formatMessage(u"%1, %2", u"enter", static_cast<const void*>(this)));
  bool active;
  {
    UAutoSync lock(&m_lock, INFINITE);
    active = !m_pools.empty();
  }
  if (active) U_LOG(U_LOG_ERROR, kName, u"Destructor called while UTiePoolManager is still active");
  clear();
  U_LOG(U_LOG_DEBUG, kName, formatMessage(u"%1, %2", u"exit", static_cast<const void*>(this)));
}

// Works in two phases so that building or retargeting a tie happens outside the pool lock. The
// first locked pass looks for a reusable tie in the pool keyed by the parsed CompressionString.
// When that pool does not exist yet, the pass adds an empty one. A second locked pass creates a
// tie only when no reusable one was found. It gives null when the pool already holds kMaxPoolItems
// ties.
IUTie* UTiePoolManager::getTie(int tunnelType, const UPropertyList& properties, const CString& text) {
  static const WCHAR kName[] = u"UTiePool::getTie()";
  const CString compression = properties.getProperty(u"CompressionString");
  const DWORD codecs = parseCompressionString(compression);

  POOL_ITEM* item = nullptr;
  int reuseCount = 0;
  {
    UAutoSync lock(&m_lock, INFINITE);
    if (UTiePoolEntry* pool = findPool(m_pools, codecs)) {
      for (POOL_ITEM* candidate : pool->items) {
        // An active tie still serves a local connection: handing it out would give one tunnel
        // two connections.
        if (candidate->m_free && candidate->isRunning() && candidate->getChannelError(U_TIE_TUNNEL_SIDE) == 0 &&
            !candidate->isActive()) {
          candidate->m_free = false;
          // The count is read under the lock for the log line. For example, a tie handed out for
          // the third time logs 3.
          reuseCount = ++candidate->m_reuseCount;
          item = candidate;
          break;
        }
      }
    } else {
      m_pools.push_back(check_new(new (std::nothrow) UTiePoolEntry(codecs)));
    }
  }

  if (item) {
    // A reused tie keeps its chain and settings; only the target of its tunnel-open request
    // changes.
    UPropertyList target;
    target.setProperty(u"RemoteHost", properties.getProperty(u"RemoteHost"));
    target.setProperty(u"RemotePort", properties.getProperty(u"RemotePort"));
    // When the tunnel side has no top channel, the new target is dropped and the tie keeps its old
    // one.
    if (IUChannel* top = item->getChannel(U_TIE_TUNNEL_SIDE)) top->setProperties(&target, 0);
    item->resetStats();
    item->setName(SGenerateUniqueID());
  } else {
    size_t poolSize = 0;
    {
      UAutoSync lock(&m_lock, INFINITE);
      // Looked up again: a clear may have run since.
      UTiePoolEntry* pool = findPool(m_pools, codecs);
      if (!pool) {
        pool = check_new(new (std::nothrow) UTiePoolEntry(codecs));
        m_pools.push_back(pool);
      }
      // The cap counts taken and free ties alike. With kMaxPoolItems ties all in use, item stays
      // null and the caller gets null.
      if (pool->items.size() < kMaxPoolItems) {
        IUTie* tie = check_new(m_factory(tunnelType));
        // The item takes ownership of the tie. If the item cannot be allocated, the tie is deleted
        // here so that it does not leak.
        item = new (std::nothrow) POOL_ITEM(tie);
        if (!item) {
          delete tie;
          check_new(item);
        }
        // The item is marked taken before it becomes visible in the pool, so no concurrent getTie
        // can pick it as free.
        item->m_free = false;
        item->m_reuseCount = reuseCount = 1;
        pool->items.push_back(item);
        U_LOG(U_LOG_WARNING, kName,
              formatMessage(u"%1, %2, %3", u"new Tie created, (codecs, new pool_size)", compression,
                            static_cast<unsigned>(pool->items.size())));
      }
      poolSize = pool->items.size();
    }
    if (!item) {
      U_LOG(U_LOG_WARNING, kName,
            formatMessage(u"%1, %2, %3", u"failed to create new Tie, (codecs, pool_size)", compression,
                          static_cast<unsigned>(poolSize)));
      return nullptr;
    }
    // A new tie is configured outside the lock because setProperties builds its channel chains.
    try {
      item->setProperties(properties);
      item->setOwnerText(text);
      item->setEventHandler(m_eventHandler);
    } catch (...) {
      // Handed out to nobody: without this it would stay in its pool, taken, for good.
      removeItem(item);
      // Deleting the item also deletes the tie it owns.
      delete item;
      throw;
    }
  }
  U_LOG(U_LOG_INFO, kName,
        formatMessage(u"%1, %2, %3", u"Tie provided (Tie, reuse count)", static_cast<const void*>(item),
                      reuseCount));
  return item;
}

// Releasing makes the tie a candidate for reuse and stamps the release time that collectGarbage
// ages it by. A tie that is still active is released all the same; this is only logged. Pointers
// that are not pool items give false.
bool UTiePoolManager::releaseTie(IUTie* tie) {
  static const WCHAR kName[] = u"UTiePool::releaseTie()";
  bool result = false;
  bool running = false;
  {
    UAutoSync lock(&m_lock, INFINITE);
    if (POOL_ITEM* item = checkInstance(tie)) {
      running = item->isActive();
      item->m_releasedAt = GetTickCount();
      item->m_free = true;
      result = true;
    }
  }
  if (running) U_LOG(U_LOG_WARNING, kName, u"pool is in running state");
  if (result)
    U_LOG(U_LOG_INFO, kName, formatMessage(u"%1, %2", u"Tie released", static_cast<const void*>(tie)));
  else
    U_LOG(U_LOG_WARNING, kName, formatMessage(u"%1, %2", u"unknown Tie", static_cast<const void*>(tie)));
  return result;
}

// Compacts each pool in place. Taken ties are always kept. A free tie is kept only while fewer
// than kMaxIdleTies free ties have been kept across all pools, it was released at most kMaxIdleMs
// ago, its thread runs and its tunnel side shows no error. Earlier pools and items claim the kept
// slots first. The doomed ties are deleted after the lock is dropped.
void UTiePoolManager::collectGarbage() {
  static const WCHAR kName[] = u"UTiePool::collectGarbage()";
  std::vector<POOL_ITEM*> doomed;
  {
    UAutoSync lock(&m_lock, INFINITE);
    const DWORD now = GetTickCount();
    int kept = 0;  // across all pools
    for (UTiePoolEntry* pool : m_pools) {
      size_t out = 0;
      for (POOL_ITEM* item : pool->items) {
        bool keep = true;
        if (item->m_free) {
          const int error = item->getChannelError(U_TIE_TUNNEL_SIDE);
          // The DWORD subtraction survives the tick count wrapping. For example, released at
          // 0xFFFFFF00 and now 0x100 gives an age of 0x200 ms.
          keep = kept < kMaxIdleTies && static_cast<DWORD>(now - item->m_releasedAt) <= kMaxIdleMs &&
                 item->isRunning() && error == 0;
          if (keep) {
            kept++;
          } else {
            if (error != 0) U_LOG(U_LOG_WARNING, kName, formatMessage(u"%1, %2", u"tie is in error state", error));
            doomed.push_back(item);
          }
        }
        // out never passes the read position, so writing back into the same vector is sound.
        if (keep) pool->items[out++] = item;
      }
      pool->items.resize(out);
    }
  }
  const size_t deleted = doomed.size();
  deleteItems(doomed);
  if (deleted)
    U_LOG(U_LOG_INFO, kName,
          formatMessage(u"%1, %2", u"number of tunnels deleted", static_cast<unsigned>(deleted)));
}

// The record is allocated before the lock is taken. total counts every tie in a pool; available
// counts those marked free.
UAutoRefPtr<UStatsTiePoolManager> UTiePoolManager::getStats() {
  UAutoRefPtr<UStatsTiePoolManager> stats(check_new(new (std::nothrow) UStatsTiePoolManager()));
  UAutoSync lock(&m_lock, INFINITE);
  for (UTiePoolEntry* pool : m_pools) {
    UAutoRefPtr<UStatsTiePool> record(check_new(new (std::nothrow) UStatsTiePool()));
    record->codecs_set.m_value = pool->codecs_set;
    record->total.m_value = static_cast<DWORD>(pool->items.size());
    DWORD available = 0;
    for (POOL_ITEM* item : pool->items)
      if (item->m_free) available++;
    record->available.m_value = available;
    stats->pools.add(record);
  }
  return stats;
}

// Swapping under the lock empties the manager at once, so getTie calls from then on see no pools.
void UTiePoolManager::clear() {
  std::vector<POOL_ITEM*> items;
  std::vector<UTiePoolEntry*> pools;
  {
    UAutoSync lock(&m_lock, INFINITE);
    pools.swap(m_pools);
    for (UTiePoolEntry* pool : pools) items.insert(items.end(), pool->items.begin(), pool->items.end());
  }
  // Each deletion closes a tunnel and waits for its thread: not under the pool lock.
  deleteItems(items);
  for (UTiePoolEntry* pool : pools) delete pool;
}

// Ties created later get the handler when getTie configures them from m_eventHandler.
void UTiePoolManager::setEventHandler(IUEventHandler* handler) {
  UAutoSync lock(&m_lock, INFINITE);
  m_eventHandler = handler;
  for (UTiePoolEntry* pool : m_pools)
    for (POOL_ITEM* item : pool->items) item->setEventHandler(handler);
}

// dynamic_cast gives null for any tie that is not a pool item. The marker is then checked on real
// items only.
UTiePoolManager::POOL_ITEM* UTiePoolManager::checkInstance(IUTie* tie) {
  // The marker is read only off an object that is a pool item: reading it off another class
  // would read some other field, or past its end.
  auto* item = dynamic_cast<POOL_ITEM*>(tie);
  if (item && item->m_marker == kMarker) return item;
  U_LOG(U_LOG_WARNING, u"UTiePoolManager::checkInstance()",
        formatMessage(u"%1, %2", u"wrong instance", static_cast<const void*>(tie)));
  return nullptr;
}

// Takes the item out of its pool without deleting it. Only the first match is removed.
void UTiePoolManager::removeItem(POOL_ITEM* item) {
  UAutoSync lock(&m_lock, INFINITE);
  for (UTiePoolEntry* pool : m_pools) {
    for (auto it = pool->items.begin(); it != pool->items.end(); ++it) {
      if (*it == item) {
        pool->items.erase(it);
        return;
      }
    }
  }
}

// Each deletion closes the tie's tunnel, so this runs with no lock held.
void UTiePoolManager::deleteItems(std::vector<POOL_ITEM*>& items) {
  for (POOL_ITEM* item : items) delete item;
  items.clear();
}

// Gives a new reference to the current manager, or null when none is set.
UAutoRefPtr<UTiePoolManager> UTiePoolManager::getInstance() {
  std::lock_guard<std::mutex> lock(g_instanceLock);
  return UAutoRefPtr<UTiePoolManager>(g_instance);
}

// The new manager gains the reference held by g_instance before it is published, so it cannot be
// destroyed while it is set.
void UTiePoolManager::setInstance(UTiePoolManager* manager) {
  if (manager) manager->addRef();
  UTiePoolManager* old;
  {
    std::lock_guard<std::mutex> lock(g_instanceLock);
    old = g_instance;
    g_instance = manager;
  }
  // The last reference of the old manager deletes its ties: not under the instance lock.
  if (old) old->release();
}

// ---- the pool item

UTiePoolManager::POOL_ITEM::POOL_ITEM(IUTie* tie)
    : m_marker(kMarker), m_free(true), m_releasedAt(0), m_reuseCount(0), m_tie(tie) {}

// The item owns its tie, and deleting the item stops that tie's tunnel.
UTiePoolManager::POOL_ITEM::~POOL_ITEM() {
  delete m_tie;
}

// Each slot forwards to the owned tie unchanged. Pool state such as m_free lives only in the item.
int UTiePoolManager::POOL_ITEM::setSocket(SOCKET socket) { return m_tie->setSocket(socket); }
int UTiePoolManager::POOL_ITEM::setProperties(const UPropertyList& properties) {
  return m_tie->setProperties(properties);
}
int UTiePoolManager::POOL_ITEM::setOwnerText(const CString& text) { return m_tie->setOwnerText(text); }
void UTiePoolManager::POOL_ITEM::setName(const CString& name) { m_tie->setName(name); }
CString UTiePoolManager::POOL_ITEM::getName() { return m_tie->getName(); }
IUChannel* UTiePoolManager::POOL_ITEM::getChannel(int side) { return m_tie->getChannel(side); }
int UTiePoolManager::POOL_ITEM::getChannelError(int side) { return m_tie->getChannelError(side); }
CString UTiePoolManager::POOL_ITEM::getChannelErrorText(int side) { return m_tie->getChannelErrorText(side); }
int UTiePoolManager::POOL_ITEM::getTraffic(ULONGLONG* topRead, ULONGLONG* topWritten, ULONGLONG* bottomRead,
                                           ULONGLONG* bottomWritten) {
  return m_tie->getTraffic(topRead, topWritten, bottomRead, bottomWritten);
}
UAutoRefPtr<UStatsTie> UTiePoolManager::POOL_ITEM::getStats() { return m_tie->getStats(); }
void UTiePoolManager::POOL_ITEM::getStatsDelta(UStatsTieSummary& delta, UAutoRefPtr<UStatsTie>& stats) {
  m_tie->getStatsDelta(delta, stats);
}
void UTiePoolManager::POOL_ITEM::resetStats() { m_tie->resetStats(); }
int UTiePoolManager::POOL_ITEM::open() { return m_tie->open(); }
int UTiePoolManager::POOL_ITEM::restart() { return m_tie->restart(); }
int UTiePoolManager::POOL_ITEM::close() { return m_tie->close(); }
bool UTiePoolManager::POOL_ITEM::isRunning() { return m_tie->isRunning(); }
bool UTiePoolManager::POOL_ITEM::isActive() { return m_tie->isActive(); }
void* UTiePoolManager::POOL_ITEM::getExtension() { return m_tie->getExtension(); }
int UTiePoolManager::POOL_ITEM::setEventHandler(IUEventHandler* handler) { return m_tie->setEventHandler(handler); }
int UTiePoolManager::POOL_ITEM::OnIdleTimeout() { return m_tie->OnIdleTimeout(); }
int UTiePoolManager::POOL_ITEM::OnReconnecting(int flag) { return m_tie->OnReconnecting(flag); }
int UTiePoolManager::POOL_ITEM::OnConnectAborted() { return m_tie->OnConnectAborted(); }
