// Key handles: opening, creating, closing, deleting and listing keys.
#include "platform/registry.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/accounts.h"
#include "platform/dns_client.h"
#include "platform/utf.h"
#include "platform/registry/registry_internal.h"

namespace vemto_platform {
namespace reg {

// Allocated on first use and never destroyed, so the table stays usable for calls made while the
// process exits.
KeyTable& Handles() {
  static auto* table = new KeyTable;
  return *table;
}

HKEY AddHandle(std::shared_ptr<KeyObj> k) { return Handles().Add(std::move(k)); }

// Predefined roots never enter the table, so they give null here rather than a lookup miss.
std::shared_ptr<const KeyObj> FindKey(HKEY h) {
  if (h == HKEY_LOCAL_MACHINE || h == HKEY_CLASSES_ROOT || h == HKEY_CURRENT_USER || h == HKEY_USERS) return nullptr;
  return Handles().Find(h);
}

// Predefined roots are built afresh on each call for the calling thread's account, so
// HKEY_CURRENT_USER and the rights follow impersonation. Their id stays 0, so Resolve walks them
// from the hive root. An opened handle is copied as stored, with the account that opened it.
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

// Both view bits together are refused. Below HKEY_USERS the first component must be a SID naming
// the hive. Elsewhere the base's path is prefixed and baseId/baseDepth let Resolve start at the
// base's key. For example, HKLM with "Software\Foo" becomes SOFTWARE\WOW6432Node\Foo, while
// "SOFTWARE\Classes\Foo" and "SOFTWARE\WOW6432Node\Foo" stay as given. A base deeper than one
// component (HKEY_CLASSES_ROOT has two) is never redirected. Folded names are compared with
// upper-case literals.
LONG MakeTarget(const KeyObj& base, const std::vector<Name>& sub, REGSAM sam, Target* t) {
  if ((sam & KEY_WOW64_RES) == KEY_WOW64_RES) return ERROR_INVALID_PARAMETER;
  *t = Target();
  if (base.usersRoot) {
    if (sub.empty()) {
      t->usersRoot = true;
      return ERROR_SUCCESS;
    }
    uid_t uid = 0;
    if (!UidFromSid(Utf16ToUtf8(sub[0].text.c_str()), &uid))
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

// Starting from a known base, the base is first checked to still exist, so a handle whose key was
// deleted reports ERROR_KEY_DELETED rather than a missing child. A negative FindChild result is a
// database error and is mapped as a read.
LONG Resolve(Db& db, const Target& t, int64_t* id) {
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

// A write opens the hive with create, so a missing hive is made. Opened declares db, lock, txn, so
// they are destroyed as txn, lock, db: a rollback runs under the lock on a live connection.
LONG OpenOwnKey(const KeyObj& k, bool write, Opened* o) {
  if (k.usersRoot) return write ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  LONG err = OpenHive(k.hive, k.opener, write, &o->db);
  if (err != ERROR_SUCCESS) return err;
  // A missing hive under a predefined root reads as not found, which RegEnumKeyExW turns into an
  // empty list. Under an opened handle with an id, the key is reported deleted.
  if (!o->db) return k.predefined && k.path.empty() ? ERROR_FILE_NOT_FOUND : (k.id ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND);
  o->lock = std::unique_lock<std::mutex>(o->db->mu());
  o->txn.reset(new Txn(*o->db, write));
  if (o->txn->rc() != SQLITE_OK) return ErrorFromSqlite(o->txn->rc(), write);
  Target t;
  t.hive = k.hive;
  t.path = k.path;
  t.baseId = k.id;
  t.baseDepth = k.path.size();
  // baseDepth equals the path length, so an opened handle is only checked by id and a predefined
  // root walks its whole path.
  return Resolve(*o->db, t, &o->id);
}

}  // namespace reg
}  // namespace vemto_platform

using namespace vemto_platform::reg;
using vemto_platform::ThreadAccountUid;

namespace {

// The DNS client's two keys, whose values the layer fills from the host (platform/dns_client.h).
bool IsDnsClientSettingsKey(const Target& t) {
  static const char16_t* const kPath[] = {u"SYSTEM", u"CURRENTCONTROLSET", u"SERVICES", u"TCPIP", u"PARAMETERS",
                                          u"INTERFACES"};
  // Only two keys match: the five-component Parameters key and its six-component Interfaces child.
  if (!t.hive.machine || t.usersRoot || t.path.size() < 5 || t.path.size() > 6) return false;
  for (size_t i = 0; i < t.path.size(); ++i)
    if (t.path[i].fold != kPath[i]) return false;
  return true;
}

// The steps run in this order: split, target, rights, hive, then a locked transaction. Every early
// return after the Txn is made rolls it back in Txn's destructor.
LONG OpenTarget(const KeyObj& base, LPCWSTR lpSubKey, REGSAM samDesired, bool create, PHKEY phkResult,
                LPDWORD lpdwDisposition) {
  std::vector<Name> sub;
  LONG err = SplitPath(lpSubKey, &sub);
  if (err != ERROR_SUCCESS) return err;
  Target t;
  err = MakeTarget(base, sub, samDesired, &t);
  if (err != ERROR_SUCCESS) return err;
  if (IsDnsClientSettingsKey(t)) vemto_platform::RefreshDnsClientSettings();  // filled from the host before use
  const uid_t account = ThreadAccountUid();
  auto k = std::make_shared<KeyObj>();
  k->opener = account;
  // A handle to HKEY_USERS gets its fixed rights and no connection.
  if (t.usersRoot) {
    k->usersRoot = true;
    k->access = kUsersRootRights;
    if (lpdwDisposition) *lpdwDisposition = REG_OPENED_EXISTING_KEY;
    *phkResult = AddHandle(k);
    return ERROR_SUCCESS;
  }
  k->hive = t.hive;
  k->path = t.path;
  // Creating needs write permission on the hive itself, before Grant checks the rights asked for.
  if (create && !MayWrite(t.hive, account)) return ERROR_ACCESS_DENIED;
  err = Grant(samDesired, AllowedRights(t.hive, account), &k->access);
  if (err != ERROR_SUCCESS) return err;
  std::shared_ptr<Db> db;
  err = OpenHive(t.hive, account, create, &db);
  if (err != ERROR_SUCCESS) return err;
  if (!db) return ERROR_FILE_NOT_FOUND;
  k->db = db;
  // The generation is kept with the connection so that a forked child does not use it.
  k->dbGeneration = ForkGeneration();
  std::lock_guard<std::mutex> lock(db->mu());
  // Creating opens with BEGIN IMMEDIATE, so the walk and its inserts see no concurrent writer.
  Txn txn(*db, create);
  if (txn.rc() != SQLITE_OK) return ErrorFromSqlite(txn.rc(), create);
  if (!create) {
    err = Resolve(*db, t, &k->id);
    if (err != ERROR_SUCCESS) return err;
  } else {
    int64_t cur = kRootKeyId;
    size_t i = 0;
    if (t.baseId) {
      if (!KeyExists(*db, t.baseId)) return ERROR_KEY_DELETED;
      cur = t.baseId;
      i = t.baseDepth;
    }
    bool created = false;
    const int64_t now = NowFileTime();
    // Missing components are inserted in path order with one timestamp. Each insert records a name
    // change on its parent's path. Creating A\B\C where only A exists records "A" for B, then
    // "A\B" for C.
    for (; i < t.path.size(); ++i) {
      int rc = SQLITE_OK;
      int64_t next = FindChild(*db, cur, t.path[i].fold, &rc);
      if (next < 0) return ErrorFromSqlite(rc, true);
      if (next == 0) {
        Stmt ins(*db, "INSERT INTO keys(parent, name, fold, written) VALUES(?, ?, ?, ?)");
        rc = ins.Int(1, cur).Str(2, t.path[i].text).Str(3, t.path[i].fold).Int(4, now).Step();
        if (rc != SQLITE_DONE) return ErrorFromSqlite(rc, true);
        next = sqlite3_last_insert_rowid(db->get());
        rc = RecordChange(*db, JoinFolded(t.path, i), REG_NOTIFY_CHANGE_NAME);
        if (rc != SQLITE_OK) return ErrorFromSqlite(rc, true);
        created = true;
      }
      cur = next;
    }
    int rc = txn.Commit();
    if (rc != SQLITE_OK) return ErrorFromSqlite(rc, true);
    // The watcher is woken only after the commit and only if something was inserted, so watchers
    // never look for uncommitted changes.
    if (created) WakeWatcher();
    k->id = cur;
    if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  }
  *phkResult = AddHandle(k);
  return ERROR_SUCCESS;
}

// Lists the hives below HKEY_USERS: LocalSystem's, then the users' that exist.
std::vector<std::u16string> ListUserHives() {
  // The list is rebuilt on each call and sorted by uid, so indices are stable only while no hive
  // is added or removed between calls.
  std::vector<std::u16string> out;
  struct stat st;
  if (stat(HiveFile(HiveRef{false, 0}).c_str(), &st) == 0) out.push_back(u"S-1-5-18");
  std::vector<uid_t> uids;
  if (DIR* d = opendir(UsersDir().c_str())) {
    while (struct dirent* e = readdir(d)) {
      uid_t uid = 0;
      // uid 0 is skipped here because LocalSystem's hive was already listed first.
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

// ulOptions is ignored. *phkResult is null on every failure.
LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  KeyObj base;
  LONG err = GetKey(hKey, &base);
  if (err != ERROR_SUCCESS) return err;
  return OpenTarget(base, lpSubKey, samDesired, false, phkResult, nullptr);
}

LSTATUS RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  // kMaximumAllowed leaves the granted rights to Grant.
  return RegOpenKeyExW(hKey, lpSubKey, 0, kMaximumAllowed, phkResult);
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR, DWORD dwOptions, REGSAM samDesired,
                        const LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) {
  // Unlike opening, a null subkey is refused. The class and security attributes are ignored.
  if (!phkResult || !lpSubKey || Reserved != 0) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  // Volatile keys and links are not kept by this registry.
  if (dwOptions != REG_OPTION_NON_VOLATILE) return ERROR_INVALID_PARAMETER;
  KeyObj base;
  LONG err = GetKey(hKey, &base);
  if (err != ERROR_SUCCESS) return err;
  // For a predefined root, base.access comes from AllowedRights for the calling account.
  if (!(base.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
  return OpenTarget(base, lpSubKey, samDesired, true, phkResult, lpdwDisposition);
}

LSTATUS RegCloseKey(HKEY hKey) {
  if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CURRENT_USER || hKey == HKEY_CLASSES_ROOT || hKey == HKEY_USERS)
    return ERROR_SUCCESS;
  if (!Handles().Remove(hKey)) return ERROR_INVALID_HANDLE;
  // Removal comes first, so an invalid handle sets no watch events.
  NotifyKeyClosed(hKey);
  return ERROR_SUCCESS;
}

// samDesired only picks the view through MakeTarget. Write permission comes from the hive, not
// from the handle's granted rights.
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
  Txn txn(*db, true);
  if (txn.rc() != SQLITE_OK) return ErrorFromSqlite(txn.rc(), true);
  int64_t id = 0;
  err = Resolve(*db, t, &id);
  if (err != ERROR_SUCCESS) return err;
  {
    Stmt child(*db, "SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
    int rc = child.Int(1, id).Step();
    // The subkey check runs inside the write transaction, so no child can be added between it and
    // the delete.
    if (rc == SQLITE_ROW) return ERROR_ACCESS_DENIED;
    if (rc != SQLITE_DONE) return ErrorFromSqlite(rc, true);
  }
  // Values go before the key row, so no value is left pointing at a removed key.
  Stmt dv(*db, "DELETE FROM vals WHERE key = ?");
  int rc = dv.Int(1, id).Step();
  if (rc == SQLITE_DONE) {
    Stmt dk(*db, "DELETE FROM keys WHERE id = ?");
    rc = dk.Int(1, id).Step();
  }
  if (rc != SQLITE_DONE) return ErrorFromSqlite(rc, true);
  // Two changes are recorded: a name change on the parent (the empty root path for a top-level
  // key) and every filter on the key itself, so watchers of the deleted key wake too.
  rc = RecordChange(*db, JoinFolded(t.path, t.path.size() - 1), REG_NOTIFY_CHANGE_NAME);
  if (rc == SQLITE_OK) rc = RecordChange(*db, JoinFolded(t.path, t.path.size()), kNotifyFilterMask);
  if (rc == SQLITE_OK) rc = txn.Commit();
  if (rc != SQLITE_OK) return ErrorFromSqlite(rc, true);
  WakeWatcher();
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) { return RegDeleteKeyExW(hKey, lpSubKey, 0, 0); }

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPWSTR lpClass,
                      LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  // A class buffer needs its length.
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
    // A hive not made yet has no keys.
    if (err == ERROR_FILE_NOT_FOUND && k.predefined && k.path.empty()) return ERROR_NO_MORE_ITEMS;  // hive not made yet
    if (err != ERROR_SUCCESS) return err;
    // Ordering by id gives creation order. OFFSET dwIndex makes each call one query.
    Stmt s(*o.db, "SELECT name, written FROM keys WHERE parent = ? ORDER BY id LIMIT 1 OFFSET ?");
    int rc = s.Int(1, o.id).Int(2, dwIndex).Step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return ErrorFromSqlite(rc, false);
    name = s.ColStr(0);
    written = s.ColInt(1);
  }
  // The buffer must hold the terminator as well. "Run" needs 4 characters. On ERROR_MORE_DATA,
  // *lpcchName is left as given.
  if (name.size() + 1 > *lpcchName) return ERROR_MORE_DATA;
  memcpy(lpName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
  *lpcchName = static_cast<DWORD>(name.size());
  // Keys have no class. A class buffer gets an empty string, and one of zero length gives
  // ERROR_MORE_DATA.
  if (lpClass) {
    if (*lpcchClass == 0) return ERROR_MORE_DATA;
    lpClass[0] = 0;
    *lpcchClass = 0;
  }
  if (lpftLastWriteTime) {
    // Below HKEY_USERS written stays 0, so the time is zero.
    lpftLastWriteTime->dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(written) & 0xFFFFFFFFu);
    lpftLastWriteTime->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(written) >> 32);
  }
  return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD cchName) {
  // cchName is passed by address as the in/out count, and the returned length is dropped.
  return RegEnumKeyExW(hKey, dwIndex, lpName, &cchName, nullptr, nullptr, nullptr, nullptr);
}
