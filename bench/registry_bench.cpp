// Registry reads beside a raw prepared SQLite select of the same value from the same database.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/reg_access.h"
#include "platform/testing/test_root.h"
#include "platform/windows.h"

namespace {

const char16_t kKey[] = u"SOFTWARE\\Vemto Networks\\Bench";

// A throwaway root with one DWORD value in the machine hive, for the length of the program.
struct Fixture {
  vemto_platform::TestRoot root;
  HKEY key = nullptr;
  Fixture() {
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    const DWORD value = 42;
    RegSetValueExW(key, u"Interval", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  }
  std::string HiveFile() const { return root.path() + "/var/lib/vemto/registry/machine.db"; }
};

Fixture& Shared() {
  static auto* fixture = new Fixture;
  return *fixture;
}

void BM_RegQueryValueDword(benchmark::State& state) {
  HKEY key = Shared().key;
  for (auto _ : state) {
    DWORD value = 0, size = sizeof value, type = 0;
    if (RegQueryValueExW(key, u"Interval", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        value != 42)
      state.SkipWithError("read failed");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_RegQueryValueDword);

// The base library's one-call read: open, query, close.
void BM_GetRegistryAsDwordOpenQueryClose(benchmark::State& state) {
  Shared();
  for (auto _ : state) {
    DWORD value = GetRegistryAsDWORDW(HKEY_LOCAL_MACHINE, kKey, u"Interval", 0, 0);
    if (value != 42) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_GetRegistryAsDwordOpenQueryClose);

// The plain baseline: a statement prepared once on a connection of its own, bound, stepped and
// reset for each read, in SQLite's own transaction per statement.
void BM_RawSqlitePreparedSelect(benchmark::State& state) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(Shared().HiveFile().c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    state.SkipWithError("open failed");
    return;
  }
  sqlite3_stmt* find = nullptr;
  sqlite3_prepare_v2(db, "SELECT type, data FROM vals WHERE key = ? AND fold = ?", -1, &find, nullptr);
  // The value's key and folded name, as the registry stores them.
  sqlite3_stmt* locate = nullptr;
  sqlite3_prepare_v2(db, "SELECT key, fold FROM vals WHERE type = 4 LIMIT 1", -1, &locate, nullptr);
  if (sqlite3_step(locate) != SQLITE_ROW) {
    state.SkipWithError("value not found");
    return;
  }
  const sqlite3_int64 keyId = sqlite3_column_int64(locate, 0);
  const std::string fold(static_cast<const char*>(sqlite3_column_blob(locate, 1)),
                         static_cast<size_t>(sqlite3_column_bytes(locate, 1)));
  sqlite3_finalize(locate);
  for (auto _ : state) {
    sqlite3_bind_int64(find, 1, keyId);
    sqlite3_bind_blob(find, 2, fold.data(), static_cast<int>(fold.size()), SQLITE_STATIC);
    DWORD value = 0;
    if (sqlite3_step(find) == SQLITE_ROW && sqlite3_column_bytes(find, 1) == sizeof value)
      memcpy(&value, sqlite3_column_blob(find, 1), sizeof value);
    sqlite3_reset(find);
    if (value != 42) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(value);
  }
  sqlite3_finalize(find);
  sqlite3_close(db);
}
BENCHMARK(BM_RawSqlitePreparedSelect);

}  // namespace
