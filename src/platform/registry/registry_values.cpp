// Values: reading, writing, deleting and listing the values of a key.
#include "platform/registry.h"

#include "platform/registry/registry_internal.h"
#include "platform/utf.h"

using namespace vemto_platform::reg;
using vemto_platform::FoldCase;

// The size protocol of value data: no buffer gives the size; a short one gives ERROR_MORE_DATA
// and the size needed.
static LSTATUS CopyValueData(const void* data, DWORD size, LPBYTE lpData, LPDWORD lpcbData) {
  // With no size pointer nothing is copied or reported, yet the call still succeeds.
  if (!lpcbData) return ERROR_SUCCESS;
  if (lpData) {
    // A short buffer is left untouched and *lpcbData becomes the size needed, so the caller can
    // retry: 4 bytes offered for a 10-byte value gives ERROR_MORE_DATA and 10.
    if (*lpcbData < size) {
      *lpcbData = size;
      return ERROR_MORE_DATA;
    }
    // Zero-length data skips memcpy; the size still becomes 0 below.
    if (size) memcpy(lpData, data, size);
  }
  *lpcbData = size;
  return ERROR_SUCCESS;
}

// Resolves a handle that must carry the access right, and opens its key (for writing when asked).
static LONG OpenKeyFor(HKEY hKey, REGSAM right, bool write, KeyObj* k, Opened* o) {
  LONG err = GetKey(hKey, k);
  if (err != ERROR_SUCCESS) return err;
  // The right is checked on the handle's own access mask before the key is opened, so a handle
  // lacking it fails without touching the database.
  if (!(k->access & right)) return ERROR_ACCESS_DENIED;
  return OpenOwnKey(*k, write, o);
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  // Data without a size pointer could not be bounded, so it is refused before any lookup.
  if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  // A null name is looked up as the empty name, and the folded form is used so names match without
  // regard to case.
  const std::u16string fold = FoldCase(lpValueName ? std::u16string(lpValueName) : std::u16string());
  // An opened key is known by its id: one statement reads the value and tells a key deleted
  // meanwhile from a missing value, in SQLite's own read transaction.
  if (std::shared_ptr<const KeyObj> own = FindKey(hKey)) {
    if (!(own->access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    if (own->id != 0) {
      std::shared_ptr<Db> opened;
      // The cached database is used only when it was opened in the current fork generation;
      // otherwise the hive is opened again for this call.
      Db* db = own->dbGeneration == ForkGeneration() ? own->db.get() : nullptr;
      if (!db) {
        LONG err = OpenHive(own->hive, own->opener, false, &opened);
        if (err != ERROR_SUCCESS) return err;
        // A hive that opens without a database is reported as a deleted key.
        if (!opened) return ERROR_KEY_DELETED;
        db = opened.get();
      }
      std::lock_guard<std::mutex> lock(db->mu());
      Stmt s(*db,
             "SELECT v.type, v.data FROM keys k LEFT JOIN vals v ON v.key = k.id AND v.fold = ?2 WHERE k.id = ?1");
      const int rc = s.Int(1, own->id).Str(2, fold).Step();
      if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
      if (rc != SQLITE_ROW) return ErrorFromSqlite(rc, false);
      if (s.ColNull(0)) return ERROR_FILE_NOT_FOUND;
      if (lpType) *lpType = static_cast<DWORD>(s.ColInt(0));
      return CopyValueData(s.ColBlob(1), static_cast<DWORD>(s.ColBytes(1)), lpData, lpcbData);
    }
  }
  // Handles that FindKey does not know, or that have id 0, are resolved here; on this path no row
  // simply means the value is missing.
  KeyObj k;
  Opened o;
  LONG err = OpenKeyFor(hKey, KEY_QUERY_VALUE, false, &k, &o);
  if (err != ERROR_SUCCESS) return err;
  Stmt s(*o.db, "SELECT type, data FROM vals WHERE key = ? AND fold = ?");
  int rc = s.Int(1, o.id).Str(2, fold).Step();
  if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  if (rc != SQLITE_ROW) return ErrorFromSqlite(rc, false);
  if (lpType) *lpType = static_cast<DWORD>(s.ColInt(0));
  return CopyValueData(s.ColBlob(1), static_cast<DWORD>(s.ColBytes(1)), lpData, lpcbData);
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
  if (Reserved != 0) return ERROR_INVALID_PARAMETER;
  // Null data is accepted only with size 0, which stores an empty value.
  if (!lpData && cbData) return ERROR_NOACCESS;
  const std::u16string name = lpValueName ? std::u16string(lpValueName) : std::u16string();
  // The length limit applies to the name as given, before folding.
  if (name.size() > kMaxValueNameChars) return ERROR_INVALID_PARAMETER;
  KeyObj k;
  Opened o;
  LONG err = OpenKeyFor(hKey, KEY_SET_VALUE, true, &k, &o);
  if (err != ERROR_SUCCESS) return err;
  Db& db = *o.db;
  // The upsert matches on (key, fold), so setting "Foo" over an existing "foo" replaces type and
  // data but keeps the stored spelling "foo".
  Stmt s(db,
         "INSERT INTO vals(key, name, fold, type, data) VALUES(?, ?, ?, ?, ?)"
         " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
  int rc = s.Int(1, o.id).Str(2, name).Str(3, FoldCase(name)).Int(4, dwType).Blob(5, lpData, cbData).Step();
  if (rc != SQLITE_DONE) return ErrorFromSqlite(rc, true);
  // Every successful set also stamps the key's written time.
  Stmt touch(db, "UPDATE keys SET written = ? WHERE id = ?");
  rc = touch.Int(1, NowFileTime()).Int(2, o.id).Step();
  if (rc != SQLITE_DONE) return ErrorFromSqlite(rc, true);
  // The change record and the commit come only after both writes succeed; any earlier failure
  // returns before Commit is reached.
  rc = RecordChange(db, JoinFolded(k.path, k.path.size()), REG_NOTIFY_CHANGE_LAST_SET);
  if (rc == SQLITE_OK) rc = o.txn->Commit();
  if (rc != SQLITE_OK) return ErrorFromSqlite(rc, true);
  // Watchers are woken only after a successful commit.
  WakeWatcher();
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  KeyObj k;
  Opened o;
  LONG err = OpenKeyFor(hKey, KEY_SET_VALUE, true, &k, &o);
  if (err != ERROR_SUCCESS) return err;
  Db& db = *o.db;
  Stmt s(db, "DELETE FROM vals WHERE key = ? AND fold = ?");
  int rc = s.Int(1, o.id).Str(2, FoldCase(lpValueName ? std::u16string(lpValueName) : std::u16string())).Step();
  if (rc != SQLITE_DONE) return ErrorFromSqlite(rc, true);
  // Deleting an absent value still succeeds in SQLite, so the change count is what tells a missing
  // value apart; no change is recorded then.
  if (sqlite3_changes(db.get()) == 0) return ERROR_FILE_NOT_FOUND;
  rc = RecordChange(db, JoinFolded(k.path, k.path.size()), REG_NOTIFY_CHANGE_LAST_SET);
  if (rc == SQLITE_OK) rc = o.txn->Commit();
  if (rc != SQLITE_OK) return ErrorFromSqlite(rc, true);
  WakeWatcher();
  return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  // Unlike a query, enumeration requires the name buffer and its length.
  if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  KeyObj k;
  LONG err = GetKey(hKey, &k);
  if (err != ERROR_SUCCESS) return err;
  if (!(k.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  if (k.usersRoot) return ERROR_NO_MORE_ITEMS;  // HKEY_USERS holds hives, no values
  Opened o;
  err = OpenOwnKey(k, false, &o);
  // A predefined root whose key is not stored enumerates as empty instead of failing.
  if (err == ERROR_FILE_NOT_FOUND && k.predefined && k.path.empty()) return ERROR_NO_MORE_ITEMS;
  if (err != ERROR_SUCCESS) return err;
  // One value per call, at offset dwIndex in id order; deleting a value during enumeration shifts
  // later indices down by one.
  Stmt s(*o.db, "SELECT name, type, data FROM vals WHERE key = ? ORDER BY id LIMIT 1 OFFSET ?");
  int rc = s.Int(1, o.id).Int(2, dwIndex).Step();
  if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
  if (rc != SQLITE_ROW) return ErrorFromSqlite(rc, false);
  const std::u16string name = s.ColStr(0);
  // The buffer must hold the name plus its terminator: a 5-character name needs at least 6; on
  // shortfall neither name nor length is written.
  if (name.size() + 1 > *lpcchValueName) return ERROR_MORE_DATA;
  memcpy(lpValueName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
  *lpcchValueName = static_cast<DWORD>(name.size());
  if (lpType) *lpType = static_cast<DWORD>(s.ColInt(1));
  return CopyValueData(s.ColBlob(2), static_cast<DWORD>(s.ColBytes(2)), lpData, lpcbData);
}
