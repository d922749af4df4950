// Change notification: one watcher thread per process sets the events of the watches that a
// recorded change matches. Also the registry's fork guard.
#include "platform/registry.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <thread>

#include "platform/scoped_fd.h"
#include "platform/sync.h"
#include "platform/registry/registry_internal.h"

namespace vemto_platform {
namespace reg {
namespace {

struct Watch {
  HKEY key;
  HiveRef hive;
  std::u16string path;
  bool subtree;
  DWORD filter;
  HANDLE event;
  int64_t armed;  // the hive's last change when the watch was set
};

bool Matches(const Watch& w, const std::u16string& path, DWORD filter) {
  if (!(w.filter & filter)) return false;
  if (path == w.path) return true;
  if (!w.subtree) return false;
  if (w.path.empty()) return true;
  return path.size() > w.path.size() && path.compare(0, w.path.size(), w.path) == 0 && path[w.path.size()] == u'\\';
}

// One thread per process looks at the hives that have watches whenever a hive's folder
// changes (another process wrote) or this process wrote, and sets the events of the watches
// that a recorded change matches.
class Watcher {
 public:
  Watcher() : inotify_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

  void Add(const Watch& w) {
    std::lock_guard<std::mutex> lock(mu_);
    watches_.push_back(w);
    if (inotify_) inotify_add_watch(inotify_.get(), HiveDir(w.hive).c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE);
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    cv_.notify_all();
    Wake();
  }

  // The handle closed: its watches end and their events are set, as Windows does.
  void CloseKey(HKEY key) {
    std::vector<HANDLE> fire;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (size_t i = 0; i < watches_.size();) {
        if (watches_[i].key == key) {
          fire.push_back(watches_[i].event);
          watches_.erase(watches_.begin() + static_cast<long>(i));
        } else {
          ++i;
        }
      }
    }
    for (HANDLE e : fire) SetEvent(e);
  }

  void Wake() {
    if (wake_) {
      uint64_t one = 1;
      ssize_t n = write(wake_.get(), &one, sizeof one);
      (void)n;
    }
  }

 private:
  void Run() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !watches_.empty(); });
      }
      struct pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      poll(fds, 2, kWatcherRecheckMs);
      char buf[4096];
      if (inotify_)
        while (read(inotify_.get(), buf, sizeof buf) > 0) {
        }
      uint64_t n;
      if (wake_) {
        ssize_t r = read(wake_.get(), &n, sizeof n);
        (void)r;
      }
      Check();
    }
  }

  void Check() {
    std::vector<Watch> watches;
    {
      std::lock_guard<std::mutex> lock(mu_);
      watches = watches_;
    }
    std::vector<std::pair<HKEY, HANDLE>> fired;
    std::map<std::string, std::vector<const Watch*>> byHive;
    for (const auto& w : watches) byHive[HiveFile(w.hive)].push_back(&w);
    for (auto& entry : byHive) {
      std::shared_ptr<Db> db;
      // The watcher reads with the process's own identity.
      if (OpenHive(entry.second.front()->hive, geteuid(), false, &db) != ERROR_SUCCESS || !db) continue;
      int64_t from = INT64_MAX;
      for (const Watch* w : entry.second) from = std::min(from, w->armed);
      std::lock_guard<std::mutex> lock(db->mu());
      Stmt first(*db, "SELECT min(seq) FROM changes");
      int64_t oldest = first.Step() == SQLITE_ROW ? first.ColInt(0) : 0;
      Stmt s(*db, "SELECT seq, path, filter FROM changes WHERE seq > ? ORDER BY seq");
      s.Int(1, from);
      std::vector<bool> done(entry.second.size(), false);
      for (size_t i = 0; i < entry.second.size(); ++i) {
        // Records this watch needed were pruned: tell it that something changed.
        if (oldest > entry.second[i]->armed + 1) done[i] = true;
      }
      while (s.Step() == SQLITE_ROW) {
        int64_t seq = s.ColInt(0);
        std::u16string path = s.ColStr(1);
        DWORD filter = static_cast<DWORD>(s.ColInt(2));
        for (size_t i = 0; i < entry.second.size(); ++i)
          if (!done[i] && seq > entry.second[i]->armed && Matches(*entry.second[i], path, filter)) done[i] = true;
      }
      for (size_t i = 0; i < entry.second.size(); ++i)
        if (done[i]) fired.emplace_back(entry.second[i]->key, entry.second[i]->event);
    }
    if (fired.empty()) return;
    std::vector<HANDLE> fire;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& f : fired)
        for (size_t i = 0; i < watches_.size(); ++i)
          if (watches_[i].key == f.first && watches_[i].event == f.second) {
            fire.push_back(f.second);
            watches_.erase(watches_.begin() + static_cast<long>(i));
            break;
          }
    }
    for (HANDLE e : fire) SetEvent(e);
  }

  friend void LockAllForFork();
  friend void UnlockAllAfterFork();

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Watch> watches_;
  bool started_ = false;
  const ScopedFd inotify_;
  const ScopedFd wake_;
};

std::mutex g_watcherMu;
Watcher* g_watcher = nullptr;
pid_t g_watcherPid = 0;

// The process's watcher (a forked child starts its own; its parent's thread is not there).
Watcher* GetWatcher(bool create) {
  std::lock_guard<std::mutex> lock(g_watcherMu);
  if (g_watcher && g_watcherPid != getpid()) g_watcher = nullptr;
  if (!g_watcher && create) {
    g_watcher = new Watcher;  // lives as long as the process, like its thread
    g_watcherPid = getpid();
  }
  return g_watcher;
}

// fork() copies only the calling thread: a lock that another thread (the watcher, say) held at
// that moment would stay taken in the child forever, and SQLite's own state could be caught
// mid-call. So every lock of the layer is taken before the fork, in the order the code nests
// them (connections, then a connection's database, then the watcher, then the handles), which
// also means no thread is inside SQLite on one of our connections.
void LockAllForFork() {
  ConnCache& cache = Conns();
  cache.mu.lock();
  for (auto& c : cache.conns) c.second->mu().lock();
  g_watcherMu.lock();
  if (g_watcher) g_watcher->mu_.lock();
  Handles().lock().lock();
}

void UnlockAllAfterFork() {
  Handles().lock().unlock();
  if (g_watcher) g_watcher->mu_.unlock();
  g_watcherMu.unlock();
  ConnCache& cache = Conns();
  for (auto& c : cache.conns) c.second->mu().unlock();
  cache.mu.unlock();
}

const int kRegistryForkGuard = pthread_atfork(LockAllForFork, UnlockAllAfterFork, UnlockAllAfterFork);

}  // namespace

void WakeWatcher() {
  if (Watcher* w = GetWatcher(false)) w->Wake();
}

void NotifyKeyClosed(HKEY key) {
  if (Watcher* w = GetWatcher(false)) w->CloseKey(key);
}

}  // namespace reg
}  // namespace vemto_platform

using namespace vemto_platform::reg;

LSTATUS RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter, HANDLE hEvent,
                                BOOL fAsynchronous) {
  if ((dwNotifyFilter & ~(kNotifyFilterMask | REG_NOTIFY_THREAD_AGNOSTIC)) || !(dwNotifyFilter & kNotifyFilterMask))
    return ERROR_INVALID_PARAMETER;
  // Waiting inside the call is not offered; every caller asks for the event.
  if (!fAsynchronous) return ERROR_CALL_NOT_IMPLEMENTED;
  if (!hEvent) return ERROR_INVALID_PARAMETER;
  KeyObj k;
  LONG err = GetKey(hKey, &k);
  if (err != ERROR_SUCCESS) return err;
  if (!(k.access & KEY_NOTIFY)) return ERROR_ACCESS_DENIED;
  if (k.usersRoot) return ERROR_CALL_NOT_IMPLEMENTED;  // hives coming and going are not watched
  int64_t armed = 0;
  {
    Opened o;
    err = OpenOwnKey(k, false, &o);
    if (err != ERROR_SUCCESS) return err;
    armed = LastChange(*o.db);
  }
  Watch w{hKey, k.hive, JoinFolded(k.path, k.path.size()), bWatchSubtree != FALSE, dwNotifyFilter & kNotifyFilterMask,
          hEvent, armed};
  Watcher* watcher = GetWatcher(true);
  watcher->Add(w);
  return ERROR_SUCCESS;
}

