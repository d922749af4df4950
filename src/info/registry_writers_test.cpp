// The tool's registry writers on a real registry in a throwaway root: values written and deleted
// with their failures, and whole key trees deleted, including the walk's stop at a subkey that
// cannot go.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/recording_log.h"
#include "info/registry_writers.h"
#include "platform/accounts.h"
#include "platform/testing/test_root.h"
#include "platform/utf.h"
#include "platform/windows.h"

namespace {

// The service's parameters key under HKEY_LOCAL_MACHINE; the trailing backslash is part of the
// subkey text the writers get, and the failure log quotes it as is.
const WCHAR kParameters[] = u"SYSTEM\\CurrentControlSet\\Services\\VemtoSentrelService\\Parameters\\";

// True only when the key opens for reading; the handle is closed at once, so the check leaves no
// key open.
bool KeyExists(HKEY root, const std::u16string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Creates the key and any missing parents, and gives it one string value, so a tree deletion has
// both values and subkeys to remove; a failed creation is recorded as a test failure.
void MakeKey(HKEY root, const std::u16string& path) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr));
  const WCHAR text[] = u"x";
  // sizeof covers the terminating zero, which REG_SZ data carries.
  RegSetValueExW(key, u"v", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text);
  RegCloseKey(key);
}

// Runs f on a thread that acts as the unprivileged account "nobody".
template <class F>
void AsNobody(F f) {
  // f is captured by reference, which holds because join waits for the thread before f goes away;
  // impersonation begins and ends on this new thread, so the test's own thread keeps its account.
  std::thread t([&] {
    ASSERT_TRUE(vemto_platform::BeginThreadImpersonation(65534, 65534));
    f();
    vemto_platform::EndThreadImpersonation();
  });
  t.join();
}

// Reads one DWORD from the parameters key; when the key cannot be opened, the initial value comes
// back unchanged, so a failed read does not equal the 1 the tests expect.
DWORD ReadDword(const WCHAR* name) {
  HKEY key = nullptr;
  DWORD data = 0xDEADBEEF, size = sizeof data;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParameters, 0, KEY_READ, &key) != ERROR_SUCCESS) return data;
  RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&data), &size);
  RegCloseKey(key);
  return data;
}

class RegistryWriters : public ::testing::Test {
 protected:
  // Open to other accounts: some tests act as one.
  vemto_platform::TestRoot root_{0755};
  // Tests check the writers' log lines through log_.contains and print log_.lines when a check
  // misses.
  URecordingLog log_{63};
};

}  // namespace

// Each value overwrites the previous one in the same key: 0 must stay as a stored 4-byte REG_DWORD
// rather than remove the value, and 0xFFFFFFFF checks the top of the range.
TEST_F(RegistryWriters, DwordValueIsWrittenIntoANewKeyAndZeroIsStoredNotDeleted) {
  for (DWORD value : {1u, 0u, 0xFFFFFFFFu}) {
    ASSERT_EQ(0, AddRegistryDWORDValueW(HKEY_LOCAL_MACHINE, kParameters, u"IgnoreSSLErrors", value));
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParameters, 0, KEY_READ, &key));
    // data starts with a pattern that none of the tested values has, so a query that writes
    // nothing cannot pass by chance.
    DWORD type = 0, data = 0x5A5A5A5A, size = sizeof data;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, u"IgnoreSSLErrors", nullptr, &type, reinterpret_cast<BYTE*>(&data), &size));
    RegCloseKey(key);
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
    EXPECT_EQ(4u, size);
    EXPECT_EQ(value, data);
  }
}

// The second deletion finds no value, so it returns -1 and logs a warning with the root handle,
// the subkey and the RegDeleteValueW result.
TEST_F(RegistryWriters, ValueDeletionReportsAMissingValue) {
  ASSERT_EQ(0, AddRegistryDWORDValueW(HKEY_LOCAL_MACHINE, kParameters, u"ClientCertStoreLocation", 7));
  EXPECT_EQ(0, DelRegistryValueW(HKEY_LOCAL_MACHINE, kParameters, u"ClientCertStoreLocation"));
  EXPECT_EQ(-1, DelRegistryValueW(HKEY_LOCAL_MACHINE, kParameters, u"ClientCertStoreLocation"));
  EXPECT_TRUE(log_.contains(
      "Failed to delete registry key (key: 0x0000000080000002, subkey: "
      "SYSTEM\\CurrentControlSet\\Services\\VemtoSentrelService\\Parameters\\, RegDeleteValueW result: 2)"))
      << ::testing::PrintToString(log_.lines);
}

// The value is written first under the test's own account; then both writers run as the
// unprivileged account, each must return -1, and the stored 1 must survive.
TEST_F(RegistryWriters, AnUnwritableKeyFailsBothWriters) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  ASSERT_EQ(0, AddRegistryDWORDValueW(HKEY_LOCAL_MACHINE, kParameters, u"IgnoreSSLErrors", 1));
  int added = 0, deleted = 0;
  AsNobody([&] {
    added = AddRegistryDWORDValueW(HKEY_LOCAL_MACHINE, kParameters, u"IgnoreSSLErrors", 0);
    deleted = DelRegistryValueW(HKEY_LOCAL_MACHINE, kParameters, u"IgnoreSSLErrors");
  });
  EXPECT_EQ(-1, added);
  EXPECT_EQ(-1, deleted);
  EXPECT_EQ(1u, ReadDword(u"IgnoreSSLErrors"));
}

// The deepest branch has four levels, a sibling shares its first level, and one subkey name is 255
// characters long; the neighbouring Other key must survive the deletion.
TEST_F(RegistryWriters, NodeDeletionRemovesADeepTreeLeavesFirst) {
  const std::u16string base = u"S-1-5-18\\Software\\Vemto Networks\\VemtoSentrelService";
  const std::u16string longName(255, u'n');
  for (const std::u16string& sub : {std::u16string(u"\\a\\b\\c\\d"), std::u16string(u"\\a\\b2"),
                                     std::u16string(u"\\e"), u"\\" + longName + u"\\f"})
    MakeKey(HKEY_USERS, base + sub);
  MakeKey(HKEY_USERS, u"S-1-5-18\\Software\\Vemto Networks\\Other");

  EXPECT_EQ(0, DeleteRegistryNode(HKEY_USERS, base.c_str()));
  EXPECT_FALSE(KeyExists(HKEY_USERS, base));
  EXPECT_TRUE(KeyExists(HKEY_USERS, u"S-1-5-18\\Software\\Vemto Networks\\Other"));
}

// A missing key makes the inner open raise; DeleteRegistryNode catches it, logs both the raise and
// the catch, and returns -1.
TEST_F(RegistryWriters, NodeDeletionOfAMissingKeyFailsWithoutThrowing) {
  int result = 0;
  EXPECT_NO_THROW(result = DeleteRegistryNode(HKEY_USERS, u"S-1-5-18\\Software\\Vemto Networks\\Nothing"));
  EXPECT_EQ(-1, result);
  EXPECT_TRUE(log_.contains("EXCEPTION - RegOpenKeyEx() failed, S-1-5-18\\Software\\Vemto Networks\\Nothing, 2 (0x2) "))
      << ::testing::PrintToString(log_.lines);
  EXPECT_TRUE(log_.contains("DeleteRegistryNode, EXCEPTION caught: DumpRegistryNode() - EXCEPTION"))
      << ::testing::PrintToString(log_.lines);
}

// With RegDeleteKeyExW reported absent from advapi32.dll, the deletion must still succeed; the
// flag is reset before any expectation, so a failing check cannot leave it set for later tests.
TEST_F(RegistryWriters, NodeDeletionFallsBackWhenTheSystemLacksRegDeleteKeyExW) {
  MakeKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vemto Networks\\Gone\\child");
  vemto_platform::SetLibraryAbsent("advapi32.dll", "RegDeleteKeyExW", true);
  const int result = DeleteRegistryNode(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vemto Networks\\Gone");
  vemto_platform::SetLibraryAbsent("advapi32.dll", "RegDeleteKeyExW", false);
  EXPECT_EQ(0, result);
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vemto Networks\\Gone"));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vemto Networks"));
}

TEST_F(RegistryWriters, NodeDeletionStopsAtASubkeyThatCannotGo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  // The account may read the machine's keys but delete none: the first leaf fails, and the walk
  // must end there instead of finding that subkey first again for ever.
  const std::u16string tree = u"SOFTWARE\\Vemto Networks\\Kept";
  MakeKey(HKEY_LOCAL_MACHINE, tree + u"\\a\\b");
  MakeKey(HKEY_LOCAL_MACHINE, tree + u"\\c");
  int result = 0;
  AsNobody([&] { result = DeleteRegistryNode(HKEY_LOCAL_MACHINE, tree.c_str()); });
  EXPECT_EQ(-1, result);
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, tree + u"\\a\\b"));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, tree + u"\\c"));
  EXPECT_TRUE(log_.contains("Failed to delete subkey b of a, the key is kept")) << ::testing::PrintToString(log_.lines);
}

// An empty or null subkey would point at the root itself; both calls return -1 and leave the
// root's keys in place.
TEST_F(RegistryWriters, NodeDeletionNeedsASubkey) {
  MakeKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vemto Networks\\Stays");
  EXPECT_EQ(-1, DeleteRegistryNode(HKEY_LOCAL_MACHINE, u""));
  EXPECT_EQ(-1, DeleteRegistryNode(HKEY_LOCAL_MACHINE, nullptr));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vemto Networks\\Stays"));
}
