// The hives: where each lives, who may read and write it, and its SQLite database.
#include "platform/registry.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/accounts.h"
#include "platform/paths.h"
#include "platform/registry/registry_internal.h"

namespace vemto_platform {
namespace reg {

std::string RegistryDir() { return RootPath("var/lib/vemto/registry"); }
std::string UsersDir() { return RegistryDir() + "/users"; }

std::string HiveDir(const HiveRef& h) {
  if (h.machine || h.uid == 0) return RegistryDir();
  return UsersDir() + "/" + SidFromUid(h.uid);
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

LONG Grant(REGSAM desired, DWORD allowed, DWORD* granted) {
  DWORD want = desired & (kReadRights | kWriteRights);
  if (desired & kMaximumAllowed) want |= allowed;
  if (want & ~allowed) return ERROR_ACCESS_DENIED;
  *granted = want;
  return ERROR_SUCCESS;
}

Db::~Db() {
  for (auto& s : stmts_) sqlite3_finalize(s.second.stmt);
  sqlite3_close(db_);
}

sqlite3_stmt* Db::Take(const char* sql, int* rc) {
  *rc = SQLITE_OK;
  auto it = stmts_.find(sql);
  if (it == stmts_.end()) {
    sqlite3_stmt* s = nullptr;
    *rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    if (*rc != SQLITE_OK) return nullptr;
    it = stmts_.emplace(sql, Cached{s, false}).first;
  }
  if (it->second.inUse) return nullptr;
  it->second.inUse = true;
  return it->second.stmt;
}

void Db::Give(const char* sql) {
  Cached& c = stmts_.at(sql);
  sqlite3_reset(c.stmt);
  sqlite3_clear_bindings(c.stmt);
  c.inUse = false;
}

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

namespace {
std::atomic<unsigned> g_forkGeneration{0};
const int kCountForks = pthread_atfork(nullptr, nullptr, [] { g_forkGeneration.fetch_add(1); });
}  // namespace

unsigned ForkGeneration() { return g_forkGeneration.load(std::memory_order_relaxed); }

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
  // A hive is never opened through a link (SQLite refuses one below), nor is one replaced.
  bool exists = lstat(file.c_str(), &st) == 0;
  if (exists && S_ISLNK(st.st_mode)) return ERROR_CANT_RESOLVE_FILENAME;
  if (!exists) {
    if (!create) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
    if (!writable) return ERROR_ACCESS_DENIED;
    LONG err = PrepareHiveDir(hive);
    if (err != ERROR_SUCCESS) return err;
  }
  sqlite3* raw = nullptr;
  int flags = (writable ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX |
              SQLITE_OPEN_NOFOLLOW;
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
    Txn txn(*db, true);
    if (txn.rc() != SQLITE_OK || !Exec(raw, kSchema) || txn.Commit() != SQLITE_OK) return ERROR_CANTWRITE;
  }
  cache.conns[{file, account}] = db;
  *out = db;
  return ERROR_SUCCESS;
}

bool KeyExists(Db& db, int64_t id) {
  Stmt s(db, "SELECT 1 FROM keys WHERE id = ?");
  return s.Int(1, id).Step() == SQLITE_ROW;
}

int64_t FindChild(Db& db, int64_t parent, const std::u16string& fold, int* rc) {
  Stmt s(db, "SELECT id FROM keys WHERE parent = ? AND fold = ?");
  int r = s.Int(1, parent).Str(2, fold).Step();
  if (r == SQLITE_ROW) return s.ColInt(0);
  if (r != SQLITE_DONE) {
    *rc = r;
    return -1;
  }
  return 0;
}

int RecordChange(Db& db, const std::u16string& path, DWORD filter) {
  Stmt ins(db, "INSERT INTO changes(path, filter) VALUES(?, ?)");
  int rc = ins.Str(1, path).Int(2, filter).Step();
  if (rc != SQLITE_DONE) return rc;
  Stmt prune(db, "DELETE FROM changes WHERE seq <= ?");
  rc = prune.Int(1, sqlite3_last_insert_rowid(db.get()) - kChangesKept).Step();
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int64_t LastChange(Db& db) {
  Stmt s(db, "SELECT seq FROM changes ORDER BY seq DESC LIMIT 1");
  return s.Step() == SQLITE_ROW ? s.ColInt(0) : 0;
}

}  // namespace reg
}  // namespace vemto_platform
