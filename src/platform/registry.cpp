#include "platform/registry.h"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/accounts.h"
#include "platform/errors.h"
#include "platform/handle_table.h"
#include "platform/paths.h"
#include "platform/scoped_fd.h"
#include "platform/sync.h"
#include "platform/utf.h"

namespace {

using vemto_platform::FoldCase;
using vemto_platform::ThreadAccountUid;

constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;
constexpr int64_t kRootKeyId = 1;
constexpr int64_t kChangesKept = 4096;  // change records a late watcher can still look through
constexpr int kBusyTimeoutMs = 10000;
constexpr int kWatcherRecheckMs = 1000;  // in case a file event is missed

// Rights beyond the key-specific ones.
constexpr DWORD kDelete = 0x00010000u;
constexpr DWORD kReadControl = 0x00020000u;
constexpr DWORD kWriteDac = 0x00040000u;
constexpr DWORD kWriteOwner = 0x00080000u;
constexpr DWORD kMaximumAllowed = 0x02000000u;
constexpr DWORD kReadRights = KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | kReadControl;
constexpr DWORD kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | kDelete | kWriteDac | kWriteOwner;
// HKEY_USERS holds no values; what may be made below it is decided by the hive's rights.
constexpr DWORD kUsersRootRights = KEY_ENUMERATE_SUB_KEYS | KEY_CREATE_SUB_KEY | kReadControl;
constexpr DWORD kNotifyFilterMask = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES |
                                    REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY;

// ---- names ----------------------------------------------------------------------------------

struct Name {
  std::u16string text;
  std::u16string fold;
};

Name MakeName(std::u16string text) {
  Name n;
  n.fold = FoldCase(text);
  n.text = std::move(text);
  return n;
}

// Splits a subkey path at backslashes. A null path is the key itself; empty components
// (a trailing backslash) are dropped; a leading backslash is refused as Windows does.
LONG SplitPath(LPCWSTR sub, std::vector<Name>* out) {
  out->clear();
  if (!sub) return ERROR_SUCCESS;
  if (sub[0] == u'\\') return ERROR_BAD_PATHNAME;
  std::u16string part;
  for (const WCHAR* p = sub;; ++p) {
    if (*p == u'\\' || *p == 0) {
      if (!part.empty()) {
        if (part.size() > kMaxKeyNameChars) return ERROR_INVALID_PARAMETER;
        out->push_back(MakeName(part));
        part.clear();
      }
      if (*p == 0) break;
    } else {
      part += *p;
    }
  }
  return ERROR_SUCCESS;
}

std::u16string JoinFolded(const std::vector<Name>& path, size_t count) {
  std::u16string s;
  for (size_t i = 0; i < count && i < path.size(); ++i) {
    if (i) s += u'\\';
    s += path[i].fold;
  }
  return s;
}

int64_t NowFileTime() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 + 116444736000000000LL;
}

// ---- hives ----------------------------------------------------------------------------------

// The machine hive, or the hive of one account (uid 0 is LocalSystem, "S-1-5-18").
struct HiveRef {
  bool machine = true;
  uid_t uid = 0;
};

std::string RegistryDir() { return vemto_platform::RootPath("var/lib/vemto/registry"); }
std::string UsersDir() { return RegistryDir() + "/users"; }

std::string HiveDir(const HiveRef& h) {
  if (h.machine || h.uid == 0) return RegistryDir();
  return UsersDir() + "/" + vemto_platform::SidFromUid(h.uid);
}

std::string HiveFile(const HiveRef& h) {
  if (h.machine) return RegistryDir() + "/machine.db";
  if (h.uid == 0) return RegistryDir() + "/S-1-5-18.db";
  return HiveDir(h) + "/ntuser.db";
}

bool MayRead(const HiveRef& h, uid_t account) { return h.machine || account == 0 || account == h.uid; }
bool MayWrite(const HiveRef& h, uid_t account) { return account == 0 || (!h.machine && account == h.uid); }

DWORD AllowedRights(const HiveRef& h, uid_t account) {
  return (MayRead(h, account) ? kReadRights : 0) | (MayWrite(h, account) ? kWriteRights : 0);
}

// The rights a handle gets for `desired`; ERROR_ACCESS_DENIED when any is refused.
LONG Grant(REGSAM desired, DWORD allowed, DWORD* granted) {
  DWORD want = desired & (kReadRights | kWriteRights);
  if (desired & kMaximumAllowed) want |= allowed;
  if (want & ~allowed) return ERROR_ACCESS_DENIED;
  *granted = want;
  return ERROR_SUCCESS;
}

// ---- SQLite ---------------------------------------------------------------------------------

class Db {
 public:
  explicit Db(sqlite3* db) : db_(db) {}
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  sqlite3* get() const { return db_; }
  std::mutex& mu() { return mu_; }

 private:
  sqlite3* db_;
  std::mutex mu_;
};

class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Int(int i, int64_t v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& Blob(int i, const void* p, size_t n) {
    static const char kEmpty = 0;  // a null pointer would bind SQL NULL, not an empty blob
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_blob64(s_, i, p && n ? p : &kEmpty, n, SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Str(int i, const std::u16string& s) { return Blob(i, s.data(), s.size() * sizeof(char16_t)); }

  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() {
    if (rc_ != SQLITE_OK) return rc_;
    return sqlite3_step(s_);
  }
  int64_t ColInt(int i) { return sqlite3_column_int64(s_, i); }
  const void* ColBlob(int i) { return sqlite3_column_blob(s_, i); }
  size_t ColBytes(int i) { return static_cast<size_t>(sqlite3_column_bytes(s_, i)); }
  std::u16string ColStr(int i) {
    const void* p = ColBlob(i);
    size_t n = ColBytes(i) / sizeof(char16_t);
    std::u16string s(n, u'\0');
    if (n) memcpy(&s[0], p, n * sizeof(char16_t));
    return s;
  }

 private:
  sqlite3_stmt* s_ = nullptr;
  int rc_;
};

LONG ErrorFromSqlite(int rc, bool writing) {
  switch (rc & 0xFF) {
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_REGISTRY_CORRUPT;
    default:
      return writing ? ERROR_CANTWRITE : ERROR_CANTREAD;
  }
}

bool Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// One transaction; rolled back unless committed.
class Txn {
 public:
  Txn(sqlite3* db, bool write) : db_(db) {
    rc_ = sqlite3_exec(db, write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr);
    open_ = rc_ == SQLITE_OK;
  }
  ~Txn() {
    if (open_) Exec(db_, "ROLLBACK");
  }
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  int rc() const { return rc_; }
  int Commit() {
    int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) open_ = false;
    return rc;
  }

 private:
  sqlite3* db_;
  int rc_;
  bool open_;
};

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,"
    " name BLOB NOT NULL, fold BLOB NOT NULL, written INTEGER NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS keys_by_name ON keys(parent, fold);"
    "CREATE TABLE IF NOT EXISTS vals(id INTEGER PRIMARY KEY AUTOINCREMENT, key INTEGER NOT NULL,"
    " name BLOB NOT NULL, fold BLOB NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS vals_by_name ON vals(key, fold);"
    "CREATE TABLE IF NOT EXISTS changes(seq INTEGER PRIMARY KEY AUTOINCREMENT, path BLOB NOT NULL,"
    " filter INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO keys(id, parent, name, fold, written) VALUES(1, 0, x'', x'', 0);";

// Connections are per process, per hive and per account: the operating system checks the file
// with the identity of the thread that opens it, and an impersonating thread must not share a
// connection opened with more rights (nor a forked child one of its parent's).
struct ConnCache {
  std::mutex mu;
  pid_t pid = 0;
  std::map<std::pair<std::string, uid_t>, std::shared_ptr<Db>> conns;
};

ConnCache& Conns() {
  static ConnCache* cache = new ConnCache;  // lives as long as the process; threads may use it at exit
  return *cache;
}

// Prepares the folder of a hive the account may write.
LONG PrepareHiveDir(const HiveRef& hive) {
  if (!vemto_platform::EnsureDir(RegistryDir(), 0755)) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTWRITE;
  // Every account makes its own folder below users/; the sticky bit keeps others' folders safe.
  // Root makes users/ with the machine's hive, so that accounts without rights here find it.
  struct stat st;
  if (stat(UsersDir().c_str(), &st) != 0) {
    if (mkdir(UsersDir().c_str(), 01777) == 0)
      chmod(UsersDir().c_str(), 01777);
    else if (errno != EEXIST && !hive.machine && hive.uid != 0)
      return ERROR_ACCESS_DENIED;
  }
  if (hive.machine || hive.uid == 0) return ERROR_SUCCESS;
  const std::string dir = HiveDir(hive);
  if (mkdir(dir.c_str(), 0700) == 0) {
    if (ThreadAccountUid() != hive.uid && chown(dir.c_str(), hive.uid, static_cast<gid_t>(-1)) != 0) {
      rmdir(dir.c_str());
      return ERROR_ACCESS_DENIED;
    }
  } else if (errno != EEXIST) {
    return ERROR_ACCESS_DENIED;
  }
  // A folder that someone else made for this account is not trusted.
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != hive.uid) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// The hive's database for `account`. With create, a missing hive is made (the account must be
// allowed to write it); without, a missing hive gives ERROR_SUCCESS and a null database.
LONG OpenHive(const HiveRef& hive, uid_t account, bool create, std::shared_ptr<Db>* out) {
  out->reset();
  const std::string file = HiveFile(hive);
  ConnCache& cache = Conns();
  std::lock_guard<std::mutex> lock(cache.mu);
  if (cache.pid != getpid()) {
    // A forked child must not touch its parent's connections; they are left to the parent.
    for (auto& c : cache.conns) new std::shared_ptr<Db>(std::move(c.second));
    cache.conns.clear();
    cache.pid = getpid();
  }
  auto it = cache.conns.find({file, account});
  if (it != cache.conns.end()) {
    *out = it->second;
    return ERROR_SUCCESS;
  }
  const bool writable = MayWrite(hive, account);
  struct stat st;
  bool exists = stat(file.c_str(), &st) == 0;
  if (!exists) {
    if (!create) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
    if (!writable) return ERROR_ACCESS_DENIED;
    LONG err = PrepareHiveDir(hive);
    if (err != ERROR_SUCCESS) return err;
  }
  sqlite3* raw = nullptr;
  int flags = (writable ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  auto db = std::make_shared<Db>(raw);
  if (rc != SQLITE_OK) return rc == SQLITE_CANTOPEN && errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  sqlite3_extended_result_codes(raw, 0);
  if (writable) {
    // Rollback journal with full syncs: a writer killed at any point leaves every committed
    // value readable, and readers need no write access to the folder.
    if (!Exec(raw, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;")) return ERROR_CANTOPEN;
    if (!exists) {
      // Hives of LocalSystem and of users are private; the machine hive is readable by all.
      chmod(file.c_str(), hive.machine ? 0644 : 0600);
      if (!hive.machine && hive.uid != account && chown(file.c_str(), hive.uid, static_cast<gid_t>(-1)) != 0)
        return ERROR_ACCESS_DENIED;
    }
    Txn txn(raw, true);
    if (txn.rc() != SQLITE_OK || !Exec(raw, kSchema) || txn.Commit() != SQLITE_OK) return ERROR_CANTWRITE;
  }
  cache.conns[{file, account}] = db;
  *out = db;
  return ERROR_SUCCESS;
}

bool KeyExists(sqlite3* db, int64_t id) {
  Stmt s(db, "SELECT 1 FROM keys WHERE id = ?");
  return s.Int(1, id).Step() == SQLITE_ROW;
}

// The child key of `parent` with the folded name; 0 when missing; < 0 on a database error.
int64_t FindChild(sqlite3* db, int64_t parent, const std::u16string& fold, int* rc) {
  Stmt s(db, "SELECT id FROM keys WHERE parent = ? AND fold = ?");
  int r = s.Int(1, parent).Str(2, fold).Step();
  if (r == SQLITE_ROW) return s.ColInt(0);
  if (r != SQLITE_DONE) {
    *rc = r;
    return -1;
  }
  return 0;
}

int RecordChange(sqlite3* db, const std::u16string& path, DWORD filter) {
  Stmt ins(db, "INSERT INTO changes(path, filter) VALUES(?, ?)");
  int rc = ins.Str(1, path).Int(2, filter).Step();
  if (rc != SQLITE_DONE) return rc;
  Stmt prune(db, "DELETE FROM changes WHERE seq <= ?");
  rc = prune.Int(1, sqlite3_last_insert_rowid(db) - kChangesKept).Step();
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int64_t LastChange(sqlite3* db) {
  Stmt s(db, "SELECT seq FROM changes ORDER BY seq DESC LIMIT 1");
  return s.Step() == SQLITE_ROW ? s.ColInt(0) : 0;
}

// ---- key handles ----------------------------------------------------------------------------

struct KeyObj {
  bool usersRoot = false;  // HKEY_USERS itself, above the hives
  HiveRef hive;
  uid_t opener = 0;        // the account whose rights and connection the handle uses
  std::vector<Name> path;  // from the hive's root, after view redirection
  int64_t id = 0;          // 0: found by path on each use (predefined roots)
  DWORD access = 0;
  bool predefined = false;
};

using KeyTable = vemto_platform::HandleTable<KeyObj, HKEY>;

KeyTable& Handles() {
  static auto* table = new KeyTable;
  return *table;
}

HKEY AddHandle(std::shared_ptr<KeyObj> k) { return Handles().Add(std::move(k)); }

LONG GetKey(HKEY h, KeyObj* out) {
  const uid_t account = ThreadAccountUid();
  *out = KeyObj();
  out->opener = account;
  out->predefined = true;
  if (h == HKEY_LOCAL_MACHINE) {
    out->hive = HiveRef{true, 0};
  } else if (h == HKEY_CLASSES_ROOT) {
    out->hive = HiveRef{true, 0};
    out->path = {MakeName(u"SOFTWARE"), MakeName(u"Classes")};
  } else if (h == HKEY_CURRENT_USER) {
    out->hive = HiveRef{false, account};
  } else if (h == HKEY_USERS) {
    out->usersRoot = true;
    out->access = kUsersRootRights;
    return ERROR_SUCCESS;
  } else {
    std::shared_ptr<KeyObj> k = Handles().Find(h);
    if (!k) return ERROR_INVALID_HANDLE;
    *out = *k;
    return ERROR_SUCCESS;
  }
  out->access = AllowedRights(out->hive, account);
  return ERROR_SUCCESS;
}

// Where a subkey of `base` lies. The machine's SOFTWARE key has a second, 32-bit view below
// SOFTWARE\WOW6432Node that these programs see unless they ask for KEY_WOW64_64KEY; the
// classes below SOFTWARE\Classes are shared by both views.
struct Target {
  bool usersRoot = false;
  HiveRef hive;
  std::vector<Name> path;
  int64_t baseId = 0;     // a key known to hold path[0..baseDepth), or 0 to walk from the root
  size_t baseDepth = 0;
};

LONG MakeTarget(const KeyObj& base, const std::vector<Name>& sub, REGSAM sam, Target* t) {
  if ((sam & KEY_WOW64_RES) == KEY_WOW64_RES) return ERROR_INVALID_PARAMETER;
  *t = Target();
  if (base.usersRoot) {
    if (sub.empty()) {
      t->usersRoot = true;
      return ERROR_SUCCESS;
    }
    uid_t uid = 0;
    if (!vemto_platform::UidFromSid(vemto_platform::Utf16ToUtf8(sub[0].text.c_str()), &uid))
      return ERROR_FILE_NOT_FOUND;
    t->hive = HiveRef{false, uid};
    t->path.assign(sub.begin() + 1, sub.end());
    return ERROR_SUCCESS;
  }
  t->hive = base.hive;
  t->path = base.path;
  t->path.insert(t->path.end(), sub.begin(), sub.end());
  t->baseId = base.id;
  t->baseDepth = base.path.size();
  const bool view32 = !(sam & KEY_WOW64_64KEY);
  if (t->hive.machine && view32 && base.path.size() <= 1 && !t->path.empty() && t->path[0].fold == u"SOFTWARE" &&
      (t->path.size() == 1 || (t->path[1].fold != u"WOW6432NODE" && t->path[1].fold != u"CLASSES")))
    t->path.insert(t->path.begin() + 1, MakeName(u"WOW6432Node"));
  return ERROR_SUCCESS;
}

// Walks to the target's key. ERROR_FILE_NOT_FOUND when a component is missing, ERROR_KEY_DELETED
// when the handle it starts from lost its key.
LONG Resolve(sqlite3* db, const Target& t, int64_t* id) {
  int64_t cur = kRootKeyId;
  size_t i = 0;
  if (t.baseId) {
    if (!KeyExists(db, t.baseId)) return ERROR_KEY_DELETED;
    cur = t.baseId;
    i = t.baseDepth;
  }
  for (; i < t.path.size(); ++i) {
    int rc = SQLITE_OK;
    int64_t next = FindChild(db, cur, t.path[i].fold, &rc);
    if (next < 0) return ErrorFromSqlite(rc, false);
    if (next == 0) return ERROR_FILE_NOT_FOUND;
    cur = next;
  }
  *id = cur;
  return ERROR_SUCCESS;
}

// The handle's own key, opened for reading or writing.
struct Opened {
  std::shared_ptr<Db> db;
  std::unique_lock<std::mutex> lock;
  std::unique_ptr<Txn> txn;
  int64_t id = 0;
};

LONG OpenOwnKey(const KeyObj& k, bool write, Opened* o) {
  if (k.usersRoot) return write ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  LONG err = OpenHive(k.hive, k.opener, write, &o->db);
  if (err != ERROR_SUCCESS) return err;
  if (!o->db) return k.predefined && k.path.empty() ? ERROR_FILE_NOT_FOUND : (k.id ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND);
  o->lock = std::unique_lock<std::mutex>(o->db->mu());
  o->txn.reset(new Txn(o->db->get(), write));
  if (o->txn->rc() != SQLITE_OK) return ErrorFromSqlite(o->txn->rc(), write);
  Target t;
  t.hive = k.hive;
  t.path = k.path;
  t.baseId = k.id;
  t.baseDepth = k.path.size();
  return Resolve(o->db->get(), t, &o->id);
}

// ---- change notification --------------------------------------------------------------------

void WakeWatcher();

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
      Stmt first(db->get(), "SELECT min(seq) FROM changes");
      int64_t oldest = first.Step() == SQLITE_ROW ? first.ColInt(0) : 0;
      Stmt s(db->get(), "SELECT seq, path, filter FROM changes WHERE seq > ? ORDER BY seq");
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
  const vemto_platform::ScopedFd inotify_;
  const vemto_platform::ScopedFd wake_;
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

void WakeWatcher() {
  if (Watcher* w = GetWatcher(false)) w->Wake();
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

// ---- shared steps ---------------------------------------------------------------------------

LONG OpenTarget(const KeyObj& base, LPCWSTR lpSubKey, REGSAM samDesired, bool create, PHKEY phkResult,
                LPDWORD lpdwDisposition) {
  std::vector<Name> sub;
  LONG err = SplitPath(lpSubKey, &sub);
  if (err != ERROR_SUCCESS) return err;
  Target t;
  err = MakeTarget(base, sub, samDesired, &t);
  if (err != ERROR_SUCCESS) return err;
  const uid_t account = ThreadAccountUid();
  auto k = std::make_shared<KeyObj>();
  k->opener = account;
  if (t.usersRoot) {
    k->usersRoot = true;
    k->access = kUsersRootRights;
    if (lpdwDisposition) *lpdwDisposition = REG_OPENED_EXISTING_KEY;
    *phkResult = AddHandle(k);
    return ERROR_SUCCESS;
  }
  k->hive = t.hive;
  k->path = t.path;
  if (create && !MayWrite(t.hive, account)) return ERROR_ACCESS_DENIED;
  err = Grant(samDesired, AllowedRights(t.hive, account), &k->access);
  if (err != ERROR_SUCCESS) return err;
  std::shared_ptr<Db> db;
  err = OpenHive(t.hive, account, create, &db);
  if (err != ERROR_SUCCESS) return err;
  if (!db) return ERROR_FILE_NOT_FOUND;
  std::lock_guard<std::mutex> lock(db->mu());
  Txn txn(db->get(), create);
  if (txn.rc() != SQLITE_OK) return ErrorFromSqlite(txn.rc(), create);
  if (!create) {
    err = Resolve(db->get(), t, &k->id);
    if (err != ERROR_SUCCESS) return err;
  } else {
    int64_t cur = kRootKeyId;
    size_t i = 0;
    if (t.baseId) {
      if (!KeyExists(db->get(), t.baseId)) return ERROR_KEY_DELETED;
      cur = t.baseId;
      i = t.baseDepth;
    }
    bool created = false;
    const int64_t now = NowFileTime();
    for (; i < t.path.size(); ++i) {
      int rc = SQLITE_OK;
      int64_t next = FindChild(db->get(), cur, t.path[i].fold, &rc);
      if (next < 0) return ErrorFromSqlite(rc, true);
      if (next == 0) {
        Stmt ins(db->get(), "INSERT INTO keys(parent, name, fold, written) VALUES(?, ?, ?, ?)");
        rc = ins.Int(1, cur).Str(2, t.path[i].text).Str(3, t.path[i].fold).Int(4, now).Step();
        if (rc != SQLITE_DONE) return ErrorFromSqlite(rc, true);
        next = sqlite3_last_insert_rowid(db->get());
        rc = RecordChange(db->get(), JoinFolded(t.path, i), REG_NOTIFY_CHANGE_NAME);
        if (rc != SQLITE_OK) return ErrorFromSqlite(rc, true);
        created = true;
      }
      cur = next;
    }
    int rc = txn.Commit();
    if (rc != SQLITE_OK) return ErrorFromSqlite(rc, true);
    if (created) WakeWatcher();
    k->id = cur;
    if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  }
  *phkResult = AddHandle(k);
  return ERROR_SUCCESS;
}

// Lists the hives below HKEY_USERS: LocalSystem's, then the users' that exist.
std::vector<std::u16string> ListUserHives() {
  std::vector<std::u16string> out;
  struct stat st;
  if (stat(HiveFile(HiveRef{false, 0}).c_str(), &st) == 0) out.push_back(u"S-1-5-18");
  std::vector<uid_t> uids;
  if (DIR* d = opendir(UsersDir().c_str())) {
    while (struct dirent* e = readdir(d)) {
      uid_t uid = 0;
      if (vemto_platform::UidFromSid(e->d_name, &uid) && uid != 0 && stat(HiveFile(HiveRef{false, uid}).c_str(), &st) == 0)
        uids.push_back(uid);
    }
    closedir(d);
  }
  std::sort(uids.begin(), uids.end());
  for (uid_t u : uids) out.push_back(vemto_platform::Utf8ToUtf16(vemto_platform::SidFromUid(u).c_str()));
  return out;
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  KeyObj base;
  LONG err = GetKey(hKey, &base);
  if (err != ERROR_SUCCESS) return err;
  return OpenTarget(base, lpSubKey, samDesired, false, phkResult, nullptr);
}

LSTATUS RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  return RegOpenKeyExW(hKey, lpSubKey, 0, kMaximumAllowed, phkResult);
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR, DWORD dwOptions, REGSAM samDesired,
                        const LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) {
  if (!phkResult || !lpSubKey || Reserved != 0) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  // Volatile keys and links are not kept by this registry.
  if (dwOptions != REG_OPTION_NON_VOLATILE) return ERROR_INVALID_PARAMETER;
  KeyObj base;
  LONG err = GetKey(hKey, &base);
  if (err != ERROR_SUCCESS) return err;
  if (!(base.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
  return OpenTarget(base, lpSubKey, samDesired, true, phkResult, lpdwDisposition);
}

LSTATUS RegCloseKey(HKEY hKey) {
  if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CURRENT_USER || hKey == HKEY_CLASSES_ROOT || hKey == HKEY_USERS)
    return ERROR_SUCCESS;
  if (!Handles().Remove(hKey)) return ERROR_INVALID_HANDLE;
  if (Watcher* w = GetWatcher(false)) w->CloseKey(hKey);
  return ERROR_SUCCESS;
}

// The size protocol of value data: no buffer gives the size; a short one gives ERROR_MORE_DATA
// and the size needed.
static LSTATUS CopyValueData(const void* data, DWORD size, LPBYTE lpData, LPDWORD lpcbData) {
  if (!lpcbData) return ERROR_SUCCESS;
  if (lpData) {
    if (*lpcbData < size) {
      *lpcbData = size;
      return ERROR_MORE_DATA;
    }
    if (size) memcpy(lpData, data, size);
  }
  *lpcbData = size;
  return ERROR_SUCCESS;
}

// Resolves a handle that must carry the access right, and opens its key (for writing when asked).
static LONG OpenKeyFor(HKEY hKey, REGSAM right, bool write, KeyObj* k, Opened* o) {
  LONG err = GetKey(hKey, k);
  if (err != ERROR_SUCCESS) return err;
  if (!(k->access & right)) return ERROR_ACCESS_DENIED;
  return OpenOwnKey(*k, write, o);
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  KeyObj k;
  Opened o;
  LONG err = OpenKeyFor(hKey, KEY_QUERY_VALUE, false, &k, &o);
  if (err != ERROR_SUCCESS) return err;
  Stmt s(o.db->get(), "SELECT type, data FROM vals WHERE key = ? AND fold = ?");
  int rc = s.Int(1, o.id).Str(2, FoldCase(lpValueName ? std::u16string(lpValueName) : std::u16string())).Step();
  if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  if (rc != SQLITE_ROW) return ErrorFromSqlite(rc, false);
  if (lpType) *lpType = static_cast<DWORD>(s.ColInt(0));
  return CopyValueData(s.ColBlob(1), static_cast<DWORD>(s.ColBytes(1)), lpData, lpcbData);
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
  if (Reserved != 0) return ERROR_INVALID_PARAMETER;
  if (!lpData && cbData) return ERROR_NOACCESS;
  const std::u16string name = lpValueName ? std::u16string(lpValueName) : std::u16string();
  if (name.size() > kMaxValueNameChars) return ERROR_INVALID_PARAMETER;
  KeyObj k;
  Opened o;
  LONG err = OpenKeyFor(hKey, KEY_SET_VALUE, true, &k, &o);
  if (err != ERROR_SUCCESS) return err;
  sqlite3* db = o.db->get();
  Stmt s(db,
         "INSERT INTO vals(key, name, fold, type, data) VALUES(?, ?, ?, ?, ?)"
         " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
  int rc = s.Int(1, o.id).Str(2, name).Str(3, FoldCase(name)).Int(4, dwType).Blob(5, lpData, cbData).Step();
  if (rc != SQLITE_DONE) return ErrorFromSqlite(rc, true);
  Stmt touch(db, "UPDATE keys SET written = ? WHERE id = ?");
  rc = touch.Int(1, NowFileTime()).Int(2, o.id).Step();
  if (rc != SQLITE_DONE) return ErrorFromSqlite(rc, true);
  rc = RecordChange(db, JoinFolded(k.path, k.path.size()), REG_NOTIFY_CHANGE_LAST_SET);
  if (rc == SQLITE_OK) rc = o.txn->Commit();
  if (rc != SQLITE_OK) return ErrorFromSqlite(rc, true);
  WakeWatcher();
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  KeyObj k;
  Opened o;
  LONG err = OpenKeyFor(hKey, KEY_SET_VALUE, true, &k, &o);
  if (err != ERROR_SUCCESS) return err;
  sqlite3* db = o.db->get();
  Stmt s(db, "DELETE FROM vals WHERE key = ? AND fold = ?");
  int rc = s.Int(1, o.id).Str(2, FoldCase(lpValueName ? std::u16string(lpValueName) : std::u16string())).Step();
  if (rc != SQLITE_DONE) return ErrorFromSqlite(rc, true);
  if (sqlite3_changes(db) == 0) return ERROR_FILE_NOT_FOUND;
  rc = RecordChange(db, JoinFolded(k.path, k.path.size()), REG_NOTIFY_CHANGE_LAST_SET);
  if (rc == SQLITE_OK) rc = o.txn->Commit();
  if (rc != SQLITE_OK) return ErrorFromSqlite(rc, true);
  WakeWatcher();
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD) {
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  KeyObj base;
  LONG err = GetKey(hKey, &base);
  if (err != ERROR_SUCCESS) return err;
  std::vector<Name> sub;
  err = SplitPath(lpSubKey, &sub);
  if (err != ERROR_SUCCESS) return err;
  Target t;
  err = MakeTarget(base, sub, samDesired, &t);
  if (err != ERROR_SUCCESS) return err;
  // Neither HKEY_USERS nor the root of a hive can go.
  if (t.usersRoot || t.path.empty()) return ERROR_ACCESS_DENIED;
  const uid_t account = ThreadAccountUid();
  if (!MayWrite(t.hive, account)) return ERROR_ACCESS_DENIED;
  std::shared_ptr<Db> db;
  err = OpenHive(t.hive, account, false, &db);
  if (err != ERROR_SUCCESS) return err;
  if (!db) return ERROR_FILE_NOT_FOUND;
  std::lock_guard<std::mutex> lock(db->mu());
  Txn txn(db->get(), true);
  if (txn.rc() != SQLITE_OK) return ErrorFromSqlite(txn.rc(), true);
  int64_t id = 0;
  err = Resolve(db->get(), t, &id);
  if (err != ERROR_SUCCESS) return err;
  {
    Stmt child(db->get(), "SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
    int rc = child.Int(1, id).Step();
    if (rc == SQLITE_ROW) return ERROR_ACCESS_DENIED;
    if (rc != SQLITE_DONE) return ErrorFromSqlite(rc, true);
  }
  Stmt dv(db->get(), "DELETE FROM vals WHERE key = ?");
  int rc = dv.Int(1, id).Step();
  if (rc == SQLITE_DONE) {
    Stmt dk(db->get(), "DELETE FROM keys WHERE id = ?");
    rc = dk.Int(1, id).Step();
  }
  if (rc != SQLITE_DONE) return ErrorFromSqlite(rc, true);
  rc = RecordChange(db->get(), JoinFolded(t.path, t.path.size() - 1), REG_NOTIFY_CHANGE_NAME);
  if (rc == SQLITE_OK) rc = RecordChange(db->get(), JoinFolded(t.path, t.path.size()), kNotifyFilterMask);
  if (rc == SQLITE_OK) rc = txn.Commit();
  if (rc != SQLITE_OK) return ErrorFromSqlite(rc, true);
  WakeWatcher();
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) { return RegDeleteKeyExW(hKey, lpSubKey, 0, 0); }

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPWSTR lpClass,
                      LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  if (!lpName || !lpcchName || lpReserved || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
  KeyObj k;
  LONG err = GetKey(hKey, &k);
  if (err != ERROR_SUCCESS) return err;
  if (!(k.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  std::u16string name;
  int64_t written = 0;
  if (k.usersRoot) {
    std::vector<std::u16string> hives = ListUserHives();
    if (dwIndex >= hives.size()) return ERROR_NO_MORE_ITEMS;
    name = hives[dwIndex];
  } else {
    Opened o;
    err = OpenOwnKey(k, false, &o);
    if (err == ERROR_FILE_NOT_FOUND && k.predefined && k.path.empty()) return ERROR_NO_MORE_ITEMS;  // hive not made yet
    if (err != ERROR_SUCCESS) return err;
    Stmt s(o.db->get(), "SELECT name, written FROM keys WHERE parent = ? ORDER BY id LIMIT 1 OFFSET ?");
    int rc = s.Int(1, o.id).Int(2, dwIndex).Step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return ErrorFromSqlite(rc, false);
    name = s.ColStr(0);
    written = s.ColInt(1);
  }
  if (name.size() + 1 > *lpcchName) return ERROR_MORE_DATA;
  memcpy(lpName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
  *lpcchName = static_cast<DWORD>(name.size());
  if (lpClass) {
    if (*lpcchClass == 0) return ERROR_MORE_DATA;
    lpClass[0] = 0;
    *lpcchClass = 0;
  }
  if (lpftLastWriteTime) {
    lpftLastWriteTime->dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(written) & 0xFFFFFFFFu);
    lpftLastWriteTime->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(written) >> 32);
  }
  return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD cchName) {
  return RegEnumKeyExW(hKey, dwIndex, lpName, &cchName, nullptr, nullptr, nullptr, nullptr);
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  KeyObj k;
  LONG err = GetKey(hKey, &k);
  if (err != ERROR_SUCCESS) return err;
  if (!(k.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  if (k.usersRoot) return ERROR_NO_MORE_ITEMS;  // HKEY_USERS holds hives, no values
  Opened o;
  err = OpenOwnKey(k, false, &o);
  if (err == ERROR_FILE_NOT_FOUND && k.predefined && k.path.empty()) return ERROR_NO_MORE_ITEMS;
  if (err != ERROR_SUCCESS) return err;
  Stmt s(o.db->get(), "SELECT name, type, data FROM vals WHERE key = ? ORDER BY id LIMIT 1 OFFSET ?");
  int rc = s.Int(1, o.id).Int(2, dwIndex).Step();
  if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
  if (rc != SQLITE_ROW) return ErrorFromSqlite(rc, false);
  const std::u16string name = s.ColStr(0);
  if (name.size() + 1 > *lpcchValueName) return ERROR_MORE_DATA;
  memcpy(lpValueName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
  *lpcchValueName = static_cast<DWORD>(name.size());
  if (lpType) *lpType = static_cast<DWORD>(s.ColInt(1));
  return CopyValueData(s.ColBlob(2), static_cast<DWORD>(s.ColBytes(2)), lpData, lpcbData);
}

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
    armed = LastChange(o.db->get());
  }
  Watch w{hKey, k.hive, JoinFolded(k.path, k.path.size()), bWatchSubtree != FALSE, dwNotifyFilter & kNotifyFilterMask,
          hEvent, armed};
  Watcher* watcher = GetWatcher(true);
  watcher->Add(w);
  return ERROR_SUCCESS;
}
