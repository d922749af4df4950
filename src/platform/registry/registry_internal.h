// The registry's shared parts, for its own files only: names (registry_names.cpp), hives and
// their SQLite store (registry_store.cpp), key handles (registry_keys.cpp), values
// (registry_values.cpp) and change notification (registry_notify.cpp).
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/handle_table.h"
#include "platform/registry.h"

namespace vemto_platform {
namespace reg {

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

// Names compare by their forms folded with FoldCase (platform/utf.h).
struct Name {
  std::u16string text;
  std::u16string fold;
};

Name MakeName(std::u16string text);
// Splits a subkey path at backslashes. A null path is the key itself; empty components
// (a trailing backslash) are dropped; a leading backslash is refused as Windows does.
LONG SplitPath(LPCWSTR sub, std::vector<Name>* out);
std::u16string JoinFolded(const std::vector<Name>& path, size_t count);
int64_t NowFileTime();

// ---- hives ----------------------------------------------------------------------------------

// The machine hive, or the hive of one account (uid 0 is LocalSystem, "S-1-5-18").
struct HiveRef {
  bool machine = true;
  uid_t uid = 0;
};

std::string RegistryDir();
std::string UsersDir();
std::string HiveDir(const HiveRef& h);
std::string HiveFile(const HiveRef& h);
bool MayRead(const HiveRef& h, uid_t account);
bool MayWrite(const HiveRef& h, uid_t account);
DWORD AllowedRights(const HiveRef& h, uid_t account);
// The rights a handle gets for `desired`; ERROR_ACCESS_DENIED when any is refused.
LONG Grant(REGSAM desired, DWORD allowed, DWORD* granted);

// ---- SQLite ---------------------------------------------------------------------------------

// One connection and the statements prepared on it. Everything on a connection happens with
// its mu() held.
class Db {
 public:
  explicit Db(sqlite3* db) : db_(db) {}
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  sqlite3* get() const { return db_; }
  std::mutex& mu() { return mu_; }

  // The connection's statement for `sql`, a string literal (kept by its address): prepared on
  // its first use and kept, so that a call compiles no SQL. Null with *rc set when it cannot be
  // prepared; null with *rc SQLITE_OK when it is in use (the caller prepares one of its own).
  sqlite3_stmt* Take(const char* sql, int* rc);
  // Gives the statement Take gave for `sql` back, reset and without its bindings.
  void Give(const char* sql);

 private:
  struct Cached {
    sqlite3_stmt* stmt;
    bool inUse;
  };
  sqlite3* db_;
  std::mutex mu_;
  std::unordered_map<const char*, Cached> stmts_;
};

// One run of a statement: the connection's prepared one, or a fresh one when that is in use.
class Stmt {
 public:
  Stmt(Db& db, const char* sql) : db_(db), sql_(sql) {
    s_ = db.Take(sql, &rc_);
    if (!s_ && rc_ == SQLITE_OK) {
      rc_ = sqlite3_prepare_v2(db.get(), sql, -1, &s_, nullptr);
      own_ = true;
    }
  }
  ~Stmt() {
    if (own_)
      sqlite3_finalize(s_);
    else if (s_)
      db_.Give(sql_);
  }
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
  bool ColNull(int i) { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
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
  Db& db_;
  const char* sql_;
  sqlite3_stmt* s_ = nullptr;
  int rc_ = SQLITE_OK;
  bool own_ = false;
};

LONG ErrorFromSqlite(int rc, bool writing);
bool Exec(sqlite3* db, const char* sql);

// One transaction; rolled back unless committed.
class Txn {
 public:
  Txn(Db& db, bool write) : db_(db) {
    rc_ = Run(write ? "BEGIN IMMEDIATE" : "BEGIN");
    open_ = rc_ == SQLITE_OK;
  }
  ~Txn() {
    if (open_) Run("ROLLBACK");
  }
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  int rc() const { return rc_; }
  int Commit() {
    int rc = Run("COMMIT");
    if (rc == SQLITE_OK) open_ = false;
    return rc;
  }

 private:
  int Run(const char* sql) {
    int rc = Stmt(db_, sql).Step();
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
  }
  Db& db_;
  int rc_;
  bool open_;
};

// Connections are per process, per hive and per account: the operating system checks the file
// with the identity of the thread that opens it, and an impersonating thread must not share a
// connection opened with more rights (nor a forked child one of its parent's).
struct ConnCache {
  std::mutex mu;
  pid_t pid = 0;
  std::map<std::pair<std::string, uid_t>, std::shared_ptr<Db>> conns;
};
ConnCache& Conns();

// Counts the forks this process came out of: a connection belongs to the generation that
// opened it, and a forked child never uses its parent's.
unsigned ForkGeneration();

// The hive's database for `account`. With create, a missing hive is made (the account must be
// allowed to write it); without, a missing hive gives ERROR_SUCCESS and a null database.
LONG OpenHive(const HiveRef& hive, uid_t account, bool create, std::shared_ptr<Db>* out);

// With the database's lock held:
bool KeyExists(Db& db, int64_t id);
// The child key of `parent` with the folded name; 0 when missing; < 0 on a database error.
int64_t FindChild(Db& db, int64_t parent, const std::u16string& fold, int* rc);
int RecordChange(Db& db, const std::u16string& path, DWORD filter);
int64_t LastChange(Db& db);

// ---- key handles ----------------------------------------------------------------------------

struct KeyObj {
  bool usersRoot = false;  // HKEY_USERS itself, above the hives
  HiveRef hive;
  uid_t opener = 0;        // the account whose rights and connection the handle uses
  std::vector<Name> path;  // from the hive's root, after view redirection
  int64_t id = 0;          // 0: found by path on each use (predefined roots)
  DWORD access = 0;
  bool predefined = false;
  // The connection the key was opened on, for the generation that opened it.
  std::shared_ptr<Db> db;
  unsigned dbGeneration = 0;
};

using KeyTable = HandleTable<KeyObj, HKEY>;
KeyTable& Handles();
HKEY AddHandle(std::shared_ptr<KeyObj> k);

// The key behind a handle or a predefined root, as seen by the calling thread's account.
LONG GetKey(HKEY h, KeyObj* out);
// The key behind an opened handle (not a predefined root), or null.
std::shared_ptr<const KeyObj> FindKey(HKEY h);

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

LONG MakeTarget(const KeyObj& base, const std::vector<Name>& sub, REGSAM sam, Target* t);
// Walks to the target's key. ERROR_FILE_NOT_FOUND when a component is missing, ERROR_KEY_DELETED
// when the handle it starts from lost its key.
LONG Resolve(Db& db, const Target& t, int64_t* id);

// The handle's own key, opened for reading or writing.
struct Opened {
  std::shared_ptr<Db> db;
  std::unique_lock<std::mutex> lock;
  std::unique_ptr<Txn> txn;
  int64_t id = 0;
};
LONG OpenOwnKey(const KeyObj& k, bool write, Opened* o);

// ---- change notification --------------------------------------------------------------------

// Tells the process's watcher that this process wrote a hive.
void WakeWatcher();
// The handle closed: its watches end and their events are set, as Windows does.
void NotifyKeyClosed(HKEY key);

}  // namespace reg
}  // namespace vemto_platform
