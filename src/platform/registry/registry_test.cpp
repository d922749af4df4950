/*
 * Exercises the registry layer through its Windows-style API: the value size protocol, byte-exact
 * types, case-insensitive names, enumeration order, key deletion and handle rights, the 32-bit and
 * 64-bit views of SOFTWARE, the classes root, per-thread impersonation, refusal of linked hive
 * files, sharing across processes, durability when a writer is killed, and change notifications.
 * The Key class and the small wrappers keep each test to its calls and checks. Work that must run
 * in another process goes through fork, mostly via InChild, and comes back as an exit code,
 * because assertions in a forked child never reach the parent's test result.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/accounts.h"
#include "platform/paths.h"
#include "platform/testing/test_root.h"
#include "platform/utf.h"
#include "platform/windows.h"

namespace {

// Used as both uid and gid for the unprivileged account; the tests that switch to it skip unless
// run as root.
const uid_t kNobody = 65534;

// root_ is built before each test body and destroyed after it, so whatever TestRoot sets up lasts
// for the whole test, including the children it forks.
class Registry : public ::testing::Test {
 protected:
  vemto_platform::TestRoot root_{0755};
};

// A key made (or opened) with full access; closed at the end of the scope.
class Key {
 public:
  // disp starts at 0 so that created() reports false if a failed call leaves it unset; h_ stays
  // null unless the call writes it.
  Key(HKEY parent, const std::u16string& sub, REGSAM sam = KEY_ALL_ACCESS) {
    DWORD disp = 0;
    rc_ = RegCreateKeyExW(parent, sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr, &h_, &disp);
    created_ = disp == REG_CREATED_NEW_KEY;
  }
  // Closes only a handle that was actually returned, so a Key whose create failed is harmless to
  // destroy.
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  // Copies are refused because two copies would close the same handle twice.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY get() const { return h_; }
  LONG rc() const { return rc_; }
  bool created() const { return created_; }

 private:
  HKEY h_ = nullptr;
  LONG rc_;
  bool created_ = false;
};

// Stores the four bytes of v as they lie in memory, so SetDword(k, name, 7) on a little-endian
// host reads back as {7, 0, 0, 0}.
LONG SetDword(HKEY k, const std::u16string& name, DWORD v) {
  return RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

// The byte count includes the terminator: "hello" is (5 + 1) * 2 = 12 bytes, the size SizeProtocol
// expects.
LONG SetString(HKEY k, const std::u16string& name, const std::u16string& v, DWORD type = REG_SZ) {
  return RegSetValueExW(k, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(v.c_str()),
                        static_cast<DWORD>((v.size() + 1) * sizeof(WCHAR)));
}

// Value bytes and type, or the query's error.
LONG Get(HKEY k, const std::u16string& name, std::vector<BYTE>* data, DWORD* type = nullptr) {
  // Two calls: the first, with no buffer, only learns the size; the second fills a buffer of
  // exactly that size.
  DWORD size = 0;
  LONG rc = RegQueryValueExW(k, name.c_str(), nullptr, type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return rc;
  data->assign(size, 0);
  return RegQueryValueExW(k, name.c_str(), nullptr, type, data->data(), &size);
}

// v starts at 0 so a failed query returns 0; callers must look at *rc to tell a stored 0 from an
// error.
DWORD GetDword(HKEY k, const std::u16string& name, LONG* rc) {
  DWORD v = 0, size = sizeof v;
  *rc = RegQueryValueExW(k, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
  return v;
}

// A value read through a key of its own; 0xDEADBEEF when the key or the value cannot be read.
DWORD ReadDwordAt(HKEY root, const std::u16string& sub, const std::u16string& name) {
  // Opens and closes its own handle, so the read does not depend on handles the caller holds and
  // works the same in a fresh child.
  HKEY h = nullptr;
  if (RegOpenKeyExW(root, sub.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return 0xDEADBEEFu;
  LONG rc;
  DWORD v = GetDword(h, name, &rc);
  RegCloseKey(h);
  return rc == ERROR_SUCCESS ? v : 0xDEADBEEFu;
}

// Walks indexes upward until the call fails; the end must be ERROR_NO_MORE_ITEMS, and any other
// error is recorded as a failure and also stops the walk.
std::vector<std::u16string> Subkeys(HKEY k) {
  std::vector<std::u16string> out;
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    // cch is reset each round because the call overwrites it with the name's length; 256 leaves
    // room for a 255-character name and its terminator.
    DWORD cch = 256;
    LONG rc = RegEnumKeyExW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) {
      EXPECT_EQ(ERROR_NO_MORE_ITEMS, rc);
      break;
    }
    out.emplace_back(name, cch);
  }
  return out;
}

// Runs body in a forked child and returns its exit code (body's result).
template <class F>
int InChild(F body) {
  // The child leaves through _exit, so the parent's copied static destructors and exit handlers
  // never run in it. Only the low 8 bits of body's result survive; a child ended by a signal
  // reports 100 plus the signal, e.g. 109 for SIGKILL.
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

TEST_F(Registry, SizeProtocol) {
  Key k(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vemto Test");
  ASSERT_EQ(ERROR_SUCCESS, k.rc());
  ASSERT_EQ(ERROR_SUCCESS, SetString(k.get(), u"Text", u"hello"));

  DWORD type = 0, size = 0;
  // No buffer: only the size.
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(k.get(), u"Text", nullptr, &type, nullptr, &size));
  // "hello" plus terminator is 6 UTF-16 units, 12 bytes.
  EXPECT_EQ(12u, size);
  EXPECT_EQ(REG_SZ, type);
  // Too small: ERROR_MORE_DATA with the size needed, the buffer left alone.
  WCHAR buf[8] = {u'x', u'x', u'x', 0};
  // 4 bytes is less than the 12 needed.
  size = 4;
  EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExW(k.get(), u"Text", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size));
  EXPECT_EQ(12u, size);
  // The buffer still holds its 'x' filler, proving nothing was partly copied.
  EXPECT_EQ(u'x', buf[0]);
  // Large enough: the bytes and their count.
  size = sizeof buf;
  // sizeof buf is 16 bytes, enough for the 12.
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(k.get(), u"Text", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size));
  EXPECT_EQ(12u, size);
  EXPECT_EQ(std::u16string(u"hello"), std::u16string(buf));
  // Only the type.
  type = 0;
  // Both the data pointer and the size pointer are null, so only the type comes back.
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(k.get(), u"Text", nullptr, &type, nullptr, nullptr));
  EXPECT_EQ(REG_SZ, type);
  // A buffer without a size, and the reserved argument, are refused.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegQueryValueExW(k.get(), u"Text", nullptr, &type, reinterpret_cast<BYTE*>(buf), nullptr));
  DWORD reserved = 0;
  // Any non-null reserved pointer is refused, whatever it points to.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegQueryValueExW(k.get(), u"Text", &reserved, &type, nullptr, &size));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(k.get(), u"Missing", nullptr, &type, nullptr, &size));
  // A null data pointer with a non-zero size is refused with ERROR_NOACCESS rather than
  // ERROR_INVALID_PARAMETER.
  EXPECT_EQ(ERROR_NOACCESS, RegSetValueExW(k.get(), u"Bad", 0, REG_BINARY, nullptr, 4));
}

TEST_F(Registry, TypesKeepTheirBytes) {
  Key k(HKEY_CURRENT_USER, u"Software\\Types");
  ASSERT_EQ(ERROR_SUCCESS, k.rc());
  const BYTE three[] = {1, 2, 3};
  const BYTE qword[] = {1, 2, 3, 4, 5, 6, 7, 8};
  // With the literal's own terminator this is five UTF-16 units, 10 bytes, so the multi-string
  // ends in a double terminator.
  const WCHAR multi[] = u"a\0b\0";
  struct Case {
    const char16_t* name;
    DWORD type;
    std::vector<BYTE> data;
  } cases[] = {
      {u"None", REG_NONE, {}},
      {u"Sz", REG_SZ, {'h', 0, 'i', 0, 0, 0}},
      {u"SzNoTerminator", REG_SZ, {'h', 0, 'i', 0}},
      {u"Expand", REG_EXPAND_SZ, {'%', 0, 'X', 0, '%', 0, 0, 0}},
      {u"Multi", REG_MULTI_SZ,
       std::vector<BYTE>(reinterpret_cast<const BYTE*>(multi), reinterpret_cast<const BYTE*>(multi) + sizeof multi)},
      {u"DwordThreeBytes", REG_DWORD, std::vector<BYTE>(three, three + 3)},
      {u"Qword", REG_QWORD, std::vector<BYTE>(qword, qword + 8)},
      {u"Binary", REG_BINARY, {0, 0xFF, 0, 0x7F}},
      {u"", REG_SZ, {'d', 0, 0, 0}},  // the key's default value
  };
  // Each case must come back byte for byte, including a REG_SZ without terminator and a three-byte
  // REG_DWORD: the store keeps what it was given rather than normalising it.
  for (const auto& c : cases) {
    // The names are ASCII, so narrowing each UTF-16 unit to a char yields a readable trace label.
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExW(k.get(), c.name, 0, c.type, c.data.data(), static_cast<DWORD>(c.data.size())));
    std::vector<BYTE> got;
    // 99 is not a type any case uses, so a call that failed to write the type cannot pass by
    // accident.
    DWORD type = 99;
    ASSERT_EQ(ERROR_SUCCESS, Get(k.get(), c.name, &got, &type));
    EXPECT_EQ(c.type, type);
    EXPECT_EQ(c.data, got);
  }
  // A null value name is the default value.
  DWORD size = 0;
  // The default value was set last with the four bytes {'d', 0, 0, 0}, hence a size of 4.
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(k.get(), nullptr, nullptr, nullptr, nullptr, &size));
  EXPECT_EQ(4u, size);
  // Replacing a value changes its type and data.
  ASSERT_EQ(ERROR_SUCCESS, SetDword(k.get(), u"Sz", 7));
  std::vector<BYTE> got;
  DWORD type = 0;
  ASSERT_EQ(ERROR_SUCCESS, Get(k.get(), u"Sz", &got, &type));
  EXPECT_EQ(REG_DWORD, type);
  EXPECT_EQ((std::vector<BYTE>{7, 0, 0, 0}), got);
}

TEST_F(Registry, NamesIgnoreCase) {
  Key k(HKEY_LOCAL_MACHINE, u"SOFTWARE\\\u00c9t\u00e9\\Cl\u00e9");
  ASSERT_EQ(ERROR_SUCCESS, k.rc());
  // The key must be fresh here, or the later created() check on the differently cased path would
  // prove nothing.
  ASSERT_TRUE(k.created());
  ASSERT_EQ(ERROR_SUCCESS, SetDword(k.get(), u"Mixed\u0106ase", 5));
  LONG rc;
  // The two names differ only in the case of a letter outside ASCII, so folding must cover more
  // than A to Z.
  EXPECT_EQ(5u, GetDword(k.get(), u"MIXED\u0107ASE", &rc));
  EXPECT_EQ(ERROR_SUCCESS, rc);

  HKEY h = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\\u00c9T\u00c9\\CL\u00c9", 0, KEY_READ, &h));
  EXPECT_EQ(5u, GetDword(h, u"mixed\u0107ase", &rc));
  RegCloseKey(h);

  // Every component is cased differently again; the key already exists, so created() must be
  // false.
  Key again(HKEY_LOCAL_MACHINE, u"Software\\\u00e9T\u00c9\\cl\u00c9");
  EXPECT_EQ(ERROR_SUCCESS, again.rc());
  EXPECT_FALSE(again.created());
  // The name keeps the case it was made with.
  HKEY parent = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\\u00e9t\u00e9", 0, KEY_READ, &parent));
  // Enumeration returns the name as first written, not the folded form or the case of any later
  // lookup.
  EXPECT_EQ((std::vector<std::u16string>{u"Cl\u00e9"}), Subkeys(parent));
  RegCloseKey(parent);
}

TEST_F(Registry, EnumerationInInsertionOrder) {
  Key k(HKEY_CURRENT_USER, u"Software\\Order");
  ASSERT_EQ(ERROR_SUCCESS, k.rc());
  // Listed out of alphabetical order; the last name is 255 characters long.
  const std::vector<std::u16string> names = {u"zeta", u"Alpha", u"mid", std::u16string(255, u'n')};
  for (const auto& n : names) {
    Key sub(k.get(), n);
    ASSERT_EQ(ERROR_SUCCESS, sub.rc());
  }
  // Subkeys come back in the order they were made, not sorted.
  EXPECT_EQ(names, Subkeys(k.get()));

  // A name that does not fit: ERROR_MORE_DATA; RegEnumKeyW too.
  WCHAR small[4];
  DWORD cch = 4;
  // Index 1 is "Alpha", which needs 6 units with its terminator, more than the 4 offered.
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyExW(k.get(), 1, small, &cch, nullptr, nullptr, nullptr, nullptr));
  WCHAR name[261];
  EXPECT_EQ(ERROR_SUCCESS, RegEnumKeyW(k.get(), 2, name, 261));
  EXPECT_EQ(std::u16string(u"mid"), name);
  // Only indexes 0 to 3 exist.
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyW(k.get(), 4, name, 261));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyW(k.get(), names[3].c_str()));
  // A 256-character name is refused as a parameter rather than reported as not found.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegDeleteKeyW(k.get(), (names[3] + u"x").c_str()));
  EXPECT_EQ((std::vector<std::u16string>{u"zeta", u"Alpha", u"mid"}), Subkeys(k.get()));

  // Values: first-set order kept when a value is set again, name and data size rules.
  ASSERT_EQ(ERROR_SUCCESS, SetDword(k.get(), u"b", 1));
  ASSERT_EQ(ERROR_SUCCESS, SetDword(k.get(), u"A", 2));
  // "B" folds to the same name as "b", so it replaces that value's data.
  ASSERT_EQ(ERROR_SUCCESS, SetDword(k.get(), u"B", 3));  // same value as "b", new data
  WCHAR vname[8];
  DWORD cchName = 8, type = 0, data = 0, cb = sizeof data;
  ASSERT_EQ(ERROR_SUCCESS, RegEnumValueW(k.get(), 0, vname, &cchName, nullptr, &type,
                                         reinterpret_cast<BYTE*>(&data), &cb));
  // The replaced value keeps its first-set position and its first-set name "b", with the new data
  // 3.
  EXPECT_EQ(std::u16string(u"b"), std::u16string(vname, cchName));
  EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
  EXPECT_EQ(3u, data);
  EXPECT_EQ(4u, cb);
  cchName = 8;
  BYTE tiny[2];
  cb = sizeof tiny;
  // Index 1 is "A", whose 4 data bytes do not fit in 2; cb returns the 4 needed.
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueW(k.get(), 1, vname, &cchName, nullptr, nullptr, tiny, &cb));
  EXPECT_EQ(4u, cb);
  cchName = 1;  // no room for "A" and its terminator
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueW(k.get(), 1, vname, &cchName, nullptr, nullptr, nullptr, nullptr));
  cchName = 8;
  // Only the two values "b" and "A" exist.
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumValueW(k.get(), 2, vname, &cchName, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(Registry, KeyLifecycleAndErrors) {
  HKEY h = nullptr;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nope", 0, KEY_READ, &h));
  EXPECT_EQ(nullptr, h);
  // An arbitrary number is not a handle this layer issued.
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegOpenKeyExW(reinterpret_cast<HKEY>(0x1234567), u"x", 0, KEY_READ, &h));
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(reinterpret_cast<HKEY>(0x1234567)));
  // Asking for both views at once is contradictory and refused.
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ | KEY_WOW64_32KEY | KEY_WOW64_64KEY, &h));

  Key parent(HKEY_LOCAL_MACHINE, u"SYSTEM\\Life");
  ASSERT_EQ(ERROR_SUCCESS, parent.rc());
  {
    // Creates both levels in one call; the handle is on Grand.
    Key child(parent.get(), u"Child\\Grand");
    ASSERT_EQ(ERROR_SUCCESS, child.rc());
    ASSERT_EQ(ERROR_SUCCESS, SetDword(child.get(), u"v", 1));
    // A key with subkeys is not deleted; a removed key's handle reports the deletion.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(parent.get(), u"Child"));
    // The path is matched without case.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyW(parent.get(), u"child\\grand"));
    LONG rc;
    // The handle still exists, but every use of it now reports the deletion.
    GetDword(child.get(), u"v", &rc);
    EXPECT_EQ(ERROR_KEY_DELETED, rc);
    EXPECT_EQ(ERROR_KEY_DELETED, SetDword(child.get(), u"v", 2));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyW(parent.get(), u"Child\\Grand"));
  }
  // The same path made again is a new key; its old values are gone.
  Key again(parent.get(), u"Child\\Grand");
  // The old Grand is gone, so this create makes a new key rather than reopening the deleted one.
  ASSERT_TRUE(again.created());
  LONG rc;
  GetDword(again.get(), u"v", &rc);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, rc);

  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueW(again.get(), u"v"));
  ASSERT_EQ(ERROR_SUCCESS, SetDword(again.get(), u"v", 3));
  // Deletion matches the value name without case.
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueW(again.get(), u"V"));
  GetDword(again.get(), u"v", &rc);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, rc);

  // Rights of the handle are checked.
  HKEY ro = nullptr;
  // ro carries only KEY_QUERY_VALUE.
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(parent.get(), u"Child", 0, KEY_QUERY_VALUE, &ro));
  EXPECT_EQ(ERROR_ACCESS_DENIED, SetDword(ro, u"x", 1));
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteValueW(ro, u"x"));
  WCHAR name[32];
  // Enumerating subkeys needs a right that ro lacks.
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegEnumKeyW(ro, 0, name, 32));
  HKEY sub = nullptr;
  // Creating below a handle needs KEY_CREATE_SUB_KEY on it, even for a key that exists; opening does not.
  EXPECT_EQ(ERROR_ACCESS_DENIED,
            RegCreateKeyExW(ro, u"Grand", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &sub, nullptr));
  // Opening checks the rights asked for on the new key, not on ro, so a handle with fewer rights
  // can open a child with more.
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExW(ro, u"Grand", 0, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, &sub));
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(sub));
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(ro));
  // A closed handle is gone; the second close fails.
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(ro));
  // Closing a predefined root succeeds and leaves it usable, as the later tests rely on.
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(HKEY_LOCAL_MACHINE));
}

TEST_F(Registry, SoftwareViews) {
  // These programs see the 32-bit view by default.
  {
    // With no view flag the key lands in the 32-bit view.
    Key def(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vemto Networks\\RemoteAccess", KEY_ALL_ACCESS);
    ASSERT_EQ(ERROR_SUCCESS, SetDword(def.get(), u"Where", 32));
    // Same path, explicit 64-bit view: a separate key.
    Key wide(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vemto Networks\\RemoteAccess", KEY_ALL_ACCESS | KEY_WOW64_64KEY);
    ASSERT_EQ(ERROR_SUCCESS, SetDword(wide.get(), u"Where", 64));
  }
  // Relative to HKLM, or to a SOFTWARE handle opened in the 64-bit view: the view asked for
  // below it still decides.
  HKEY software64 = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ | KEY_WOW64_64KEY, &software64));
  struct Case {
    HKEY parent;
    const char16_t* path;
    REGSAM view;
    DWORD where;
  } cases[] = {
      {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vemto Networks\\RemoteAccess", 0, 32},
      {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vemto Networks\\RemoteAccess", KEY_WOW64_32KEY, 32},
      {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vemto Networks\\RemoteAccess", KEY_WOW64_64KEY, 64},
      {HKEY_LOCAL_MACHINE, u"SOFTWARE\\WOW6432Node\\Vemto Networks\\RemoteAccess", KEY_WOW64_64KEY, 32},
      {HKEY_LOCAL_MACHINE, u"software\\wow6432node\\Vemto Networks\\RemoteAccess", 0, 32},
      {software64, u"Vemto Networks\\RemoteAccess", KEY_WOW64_32KEY, 32},
      {software64, u"Vemto Networks\\RemoteAccess", KEY_WOW64_64KEY, 64},
  };
  for (const auto& c : cases) {
    HKEY h = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(c.parent, c.path, 0, KEY_READ | c.view, &h));
    LONG rc;
    EXPECT_EQ(c.where, GetDword(h, u"Where", &rc)) << (c.parent == software64 ? "below SOFTWARE (64) " : "") << c.view;
    RegCloseKey(h);
  }
  RegCloseKey(software64);
  // A handle on SOFTWARE in the 32-bit view stays in it for the keys below.
  HKEY soft = nullptr;
  // A handle opened on SOFTWARE in the 32-bit view.
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ | KEY_WOW64_32KEY, &soft));
  HKEY h = nullptr;
  // No view flag on the child: it inherits the parent handle's 32-bit view.
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(soft, u"Vemto Networks\\RemoteAccess", 0, KEY_READ, &h));
  LONG rc;
  EXPECT_EQ(32u, GetDword(h, u"Where", &rc));
  RegCloseKey(h);
  RegCloseKey(soft);
  // Other keys of the machine, and the user's hive, have one view.
  {
    Key sys(HKEY_LOCAL_MACHINE, u"SYSTEM\\One");
    SetDword(sys.get(), u"x", 1);
    Key user(HKEY_CURRENT_USER, u"SOFTWARE\\One");
    SetDword(user.get(), u"x", 2);
  }
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\One", 0, KEY_READ | KEY_WOW64_64KEY, &h));
  // SYSTEM has a single view, so the 64-bit flag finds what the default view wrote.
  EXPECT_EQ(1u, GetDword(h, u"x", &rc));
  RegCloseKey(h);
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\One", 0, KEY_READ | KEY_WOW64_64KEY, &h));
  // The user's SOFTWARE has a single view too.
  EXPECT_EQ(2u, GetDword(h, u"x", &rc));
  RegCloseKey(h);
  // The 32-bit view's key is deleted in its own view only.
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vemto Networks\\RemoteAccess", KEY_WOW64_32KEY, 0));
  // The default view is the 32-bit one, so the key is gone there.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vemto Networks\\RemoteAccess", 0, KEY_READ, &h));
  // The 64-bit key written earlier remains.
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vemto Networks\\RemoteAccess", 0, KEY_READ | KEY_WOW64_64KEY, &h));
  RegCloseKey(h);
}

TEST_F(Registry, ClassesRootIsTheMachinesClasses) {
  // Created below the classes root; the loop that follows reads it back through the machine's
  // SOFTWARE\Classes.
  Key k(HKEY_CLASSES_ROOT, u"AppID\\{3A4F94CB-9332-4ED5-B5D9-6A6EBB5A8F59}");
  ASSERT_EQ(ERROR_SUCCESS, k.rc());
  ASSERT_EQ(ERROR_SUCCESS, SetString(k.get(), u"LocalService", u"Svc"));
  HKEY h = nullptr;
  // Found in both the default and the 64-bit view of SOFTWARE\Classes.
  for (REGSAM view : {0u, KEY_WOW64_64KEY}) {
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\AppID\\{3A4F94CB-9332-4ED5-B5D9-6A6EBB5A8F59}",
                                           0, KEY_READ | view, &h));
    std::vector<BYTE> data;
    EXPECT_EQ(ERROR_SUCCESS, Get(h, u"LocalService", &data));
    RegCloseKey(h);
  }
}

TEST_F(Registry, CurrentUserFollowsImpersonation) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  {
    // Written as root, so this lands in root's own hive, S-1-5-18.
    Key sys(HKEY_CURRENT_USER, u"Software\\Who");
    ASSERT_EQ(ERROR_SUCCESS, SetDword(sys.get(), u"uid", 0));
  }
  // Only this thread takes the unprivileged identity.
  ASSERT_TRUE(vemto_platform::BeginThreadImpersonation(kNobody, kNobody));
  LONG setRc, machineRc;
  {
    Key user(HKEY_CURRENT_USER, u"Software\\Who");
    // Results go into locals so that impersonation ends before any check; an ASSERT failing while
    // impersonating would return with the thread still switched.
    setRc = user.rc() == ERROR_SUCCESS ? SetDword(user.get(), u"uid", kNobody) : user.rc();
    // The unprivileged account may read the machine hive but not write it, so creating a key there
    // fails.
    Key machine(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Denied");
    machineRc = machine.rc();
  }
  HKEY other = nullptr;
  // Another account's hive is unreadable to the impersonated thread.
  LONG otherRc = RegOpenKeyExW(HKEY_USERS, u"S-1-5-18\\Software\\Who", 0, KEY_READ, &other);
  vemto_platform::EndThreadImpersonation();
  EXPECT_EQ(ERROR_SUCCESS, setRc);
  EXPECT_EQ(ERROR_ACCESS_DENIED, machineRc);
  EXPECT_EQ(ERROR_ACCESS_DENIED, otherRc);

  // Root reads both hives; the user's hive is the user's own file.
  const std::string sid = vemto_platform::SidFromUid(kNobody);
  const std::u16string path = vemto_platform::Utf8ToUtf16(sid.c_str()) + u"\\Software\\Who";
  HKEY h = nullptr;
  // Root may read every hive, here the unprivileged account's through HKEY_USERS and its SID.
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_USERS, path.c_str(), 0, KEY_READ, &h));
  LONG rc;
  EXPECT_EQ(kNobody, GetDword(h, u"uid", &rc));
  RegCloseKey(h);
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Who", 0, KEY_READ, &h));
  // Root's own HKEY_CURRENT_USER still holds 0: the impersonated write went to a different file.
  EXPECT_EQ(0u, GetDword(h, u"uid", &rc));
  RegCloseKey(h);
  struct stat st;
  ASSERT_EQ(0, stat(vemto_platform::RootPath("var/lib/vemto/registry/users/" + sid + "/ntuser.db").c_str(), &st));
  // The file belongs to the account it serves, with 0600 permissions, even though a thread of a
  // root process created it.
  EXPECT_EQ(kNobody, st.st_uid);
  EXPECT_EQ(0600u, st.st_mode & 0777);

  HKEY users = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_USERS, nullptr, 0, KEY_READ, &users));
  // HKEY_USERS lists both hives present: LocalSystem's and the account's.
  EXPECT_EQ((std::vector<std::u16string>{u"S-1-5-18", vemto_platform::Utf8ToUtf16(sid.c_str())}), Subkeys(users));
  RegCloseKey(users);
}

// A hive's file replaced by a link (to a database the link's maker chose) is neither read nor
// written, in a process that has not opened it yet.
TEST_F(Registry, HivesAreNeverOpenedThroughLinks) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the service's hive is root's";
  struct Case {
    HKEY root;
    const char* file;
  } cases[] = {{HKEY_LOCAL_MACHINE, "machine.db"}, {HKEY_CURRENT_USER, "S-1-5-18.db"}};
  const std::string dir = vemto_platform::RootPath("var/lib/vemto/registry");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    {
      // Writing first makes sure the hive file exists before it is moved.
      Key k(c.root, u"SOFTWARE\\Linked");
      ASSERT_EQ(ERROR_SUCCESS, SetDword(k.get(), u"v", 1));
    }
    const std::string hive = dir + "/" + c.file, moved = dir + "/moved-" + c.file;
    // The real database moves aside and a symlink takes its place.
    ASSERT_EQ(0, rename(hive.c_str(), moved.c_str()));
    ASSERT_EQ(0, symlink(moved.c_str(), hive.c_str()));
    // Checked in a child because a process keeps open connections: the parent's cached one would
    // be reused without looking at the file again, while a child drops its parent's connections
    // and must open the path anew.
    const int code = InChild([&] {
      HKEY h = nullptr;
      // The lstat check refuses the link before SQLite is ever asked to open it.
      if (RegOpenKeyExW(c.root, u"SOFTWARE\\Linked", 0, KEY_READ, &h) != ERROR_CANT_RESOLVE_FILENAME) return 1;
      if (RegCreateKeyExW(c.root, u"SOFTWARE\\Other", 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr) !=
          ERROR_CANT_RESOLVE_FILENAME)
        return 2;
      return 0;
    });
    EXPECT_EQ(0, code);
    struct stat st;
    // Neither call replaced or removed the link.
    ASSERT_EQ(0, lstat(hive.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is left as it was";
    // Restores the real file for the check below and for later tests.
    ASSERT_EQ(0, unlink(hive.c_str()));
    ASSERT_EQ(0, rename(moved.c_str(), hive.c_str()));
    EXPECT_EQ(0, InChild([&] {
      // In a new child, the key that create tried to make is absent and the original value still
      // reads 1.
      return ReadDwordAt(c.root, u"SOFTWARE\\Other", u"v") == 0xDEADBEEFu && ReadDwordAt(c.root, u"SOFTWARE\\Linked", u"v") == 1 ? 0 : 1;
    })) << "nothing was written through the link";
  }
}

TEST_F(Registry, UnprivilegedProcessCannotWriteTheMachineHive) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  {
    Key k(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared");
    ASSERT_EQ(ERROR_SUCCESS, SetDword(k.get(), u"v", 42));
    Key s(HKEY_USERS, u"S-1-5-18\\Software\\Private");
    ASSERT_EQ(ERROR_SUCCESS, s.rc());
  }
  int code = InChild([] {
    // setgid comes first because once the uid is no longer root the gid can no longer be changed;
    // 90 marks a failed drop apart from the registry checks.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 90;
    HKEY h = nullptr;
    // Reading works, writing is refused at the open, at the create and on predefined roots.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared", 0, KEY_READ, &h) != ERROR_SUCCESS) return 1;
    LONG rc;
    if (GetDword(h, u"v", &rc) != 42 || rc != ERROR_SUCCESS) return 2;
    // The handle was opened with KEY_READ only.
    if (SetDword(h, u"v", 1) != ERROR_ACCESS_DENIED) return 3;
    RegCloseKey(h);
    // The rights are checked at the open: write rights on the machine hive are refused to this
    // account.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared", 0, KEY_WRITE, &h) != ERROR_ACCESS_DENIED) return 4;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\New", 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr) !=
        ERROR_ACCESS_DENIED)
      return 5;
    // The predefined root gives no way around the check.
    if (SetDword(HKEY_LOCAL_MACHINE, u"v", 1) != ERROR_ACCESS_DENIED) return 6;
    if (RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared") != ERROR_ACCESS_DENIED) return 7;
    // LocalSystem's hive is readable only by root.
    if (RegOpenKeyExW(HKEY_USERS, u"S-1-5-18\\Software\\Private", 0, KEY_READ, &h) != ERROR_ACCESS_DENIED) return 8;
    // The process's own hive is its own to write.
    Key mine(HKEY_CURRENT_USER, u"Software\\Mine");
    // Its own hive may not exist yet; creating it here must succeed.
    if (mine.rc() != ERROR_SUCCESS || SetDword(mine.get(), u"v", 7) != ERROR_SUCCESS) return 9;
    return 0;
  });
  EXPECT_EQ(0, code);
  // The child's refused writes changed nothing.
  EXPECT_EQ(42u, ReadDwordAt(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared", u"v"));
}

TEST_F(Registry, ProcessesShareValues) {
  {
    Key k(HKEY_LOCAL_MACHINE, u"SYSTEM\\Shared");
    ASSERT_EQ(ERROR_SUCCESS, SetDword(k.get(), u"n", 1));
  }
  // The child must see the parent's committed value and commit its own.
  int code = InChild([] {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Shared", 0, KEY_ALL_ACCESS, &h) != ERROR_SUCCESS) return 1;
    LONG rc;
    if (GetDword(h, u"n", &rc) != 1) return 2;
    return SetDword(h, u"n", 2) == ERROR_SUCCESS ? 0 : 3;
  });
  ASSERT_EQ(0, code);
  // A fresh handle in the parent sees the child's write.
  EXPECT_EQ(2u, ReadDwordAt(HKEY_LOCAL_MACHINE, u"SYSTEM\\Shared", u"n"));
}

TEST_F(Registry, WriterKilledMidWriteLosesNothingCommitted) {
  {
    Key k(HKEY_LOCAL_MACHINE, u"SYSTEM\\Crash");
    ASSERT_EQ(ERROR_SUCCESS, k.rc());
  }
  // The child reports each committed value's index through the pipe.
  int pipefd[2];
  ASSERT_EQ(0, pipe(pipefd));
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Crash", 0, KEY_ALL_ACCESS, &h) != ERROR_SUCCESS) _exit(1);
    // 64 KiB values give each commit a good deal of file work.
    std::vector<BYTE> big(64 * 1024, 0xAB);
    for (DWORD i = 1;; ++i) {
      // Each committed value is reported to the parent before the next write starts.
      std::u16string name = u"v" + vemto_platform::Utf8ToUtf16(std::to_string(i).c_str());
      if (RegSetValueExW(h, name.c_str(), 0, REG_BINARY, big.data(), static_cast<DWORD>(big.size())) != ERROR_SUCCESS)
        _exit(2);
      // Written only after RegSetValueExW returned success, so every reported index is committed.
      if (write(pipefd[1], &i, sizeof i) != sizeof i) _exit(3);
    }
  }
  close(pipefd[1]);
  DWORD last = 0, n = 0;
  while (last < 40 && read(pipefd[0], &n, sizeof n) == sizeof n) last = n;
  // Killed once at least 40 values are reported; the child never exits on its own.
  kill(pid, SIGKILL);
  while (read(pipefd[0], &n, sizeof n) == sizeof n) last = n;  // commits reported before the kill landed
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Ending by signal confirms the kill, not some failure exit, stopped the child.
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_GE(last, 40u);

  HKEY h = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Crash", 0, KEY_ALL_ACCESS, &h));
  // Every reported value is whole: full length, right last byte.
  for (DWORD i = 1; i <= last; ++i) {
    std::u16string name = u"v" + vemto_platform::Utf8ToUtf16(std::to_string(i).c_str());
    std::vector<BYTE> data;
    ASSERT_EQ(ERROR_SUCCESS, Get(h, name, &data)) << i;
    ASSERT_EQ(64u * 1024u, data.size());
    EXPECT_EQ(0xAB, data.back());
  }
  // And the hive is writable again.
  EXPECT_EQ(ERROR_SUCCESS, SetDword(h, u"after", 1));
  RegCloseKey(h);
}

}  // namespace

namespace {

// Long enough never to be reached when the notification works; it only stops a broken run.
const DWORD kNoHang = 60000;

// Manual-reset and unset: once set it stays set, so a wait after the firing still succeeds.
HANDLE NewEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

TEST_F(Registry, NotificationHonoursSubtreeAndFilter) {
  Key k(HKEY_LOCAL_MACHINE, u"SYSTEM\\Watched");
  Key sub(k.get(), u"Sub");
  ASSERT_EQ(ERROR_SUCCESS, sub.rc());
  HANDLE valueHere = NewEvent(), valueBelow = NewEvent(), names = NewEvent();
  // Value changes on k itself only.
  ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(k.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, valueHere, TRUE));
  // Value changes on k or any key below it.
  ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(k.get(), TRUE, REG_NOTIFY_CHANGE_LAST_SET, valueBelow, TRUE));
  ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(k.get(), FALSE, REG_NOTIFY_CHANGE_NAME, names, TRUE));

  // Sub's path is not equal to k's, so only the subtree watch matches.
  ASSERT_EQ(ERROR_SUCCESS, SetDword(sub.get(), u"x", 1));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(valueBelow, kNoHang));
  // Now the non-subtree watch matches too.
  ASSERT_EQ(ERROR_SUCCESS, SetDword(k.get(), u"x", 1));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(valueHere, kNoHang));
  // The pass that set valueHere saw both changes: neither was a change of names.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(names, 0));
  // Creating a subkey is a name change on k.
  Key added(k.get(), u"Added");
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(names, kNoHang));

  // A watch fires once; closing the key sets the events of the watches still on it.
  ResetEvent(valueHere);
  HANDLE onClose = NewEvent();
  HKEY h = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Watched", 0, KEY_NOTIFY, &h));
  // The filter matches none of this test's writes, so only the close can set the event.
  ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(h, TRUE, REG_NOTIFY_CHANGE_SECURITY, onClose, TRUE));
  // Closing the handle ends its watches and sets their events.
  RegCloseKey(h);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(onClose, kNoHang));

  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegNotifyChangeKeyValue(k.get(), TRUE, REG_NOTIFY_CHANGE_NAME, nullptr, TRUE));
  // 0x40 is refused as a filter.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegNotifyChangeKeyValue(k.get(), TRUE, 0x40, onClose, TRUE));
  // The synchronous check comes before the null-event check, so this reports not implemented
  // despite the null event.
  EXPECT_EQ(ERROR_CALL_NOT_IMPLEMENTED, RegNotifyChangeKeyValue(k.get(), TRUE, REG_NOTIFY_CHANGE_NAME, nullptr, FALSE));
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Watched", 0, KEY_QUERY_VALUE, &h));
  // KEY_QUERY_VALUE does not include KEY_NOTIFY.
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegNotifyChangeKeyValue(h, TRUE, REG_NOTIFY_CHANGE_NAME, onClose, TRUE));
  RegCloseKey(h);
  for (HANDLE e : {valueHere, valueBelow, names, onClose}) CloseHandle(e);
}

TEST_F(Registry, AnotherProcessWritesAndThisOneIsNotified) {
  // KEY_READ includes KEY_NOTIFY.
  Key k(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vemto Networks\\RemoteAccess\\Logging", KEY_READ | KEY_WOW64_64KEY);
  ASSERT_EQ(ERROR_SUCCESS, k.rc());
  // The writer is forked before the watch starts its thread (under the address sanitizer a child
  // forked beside a thread that allocates can inherit the allocator's lock), and writes once
  // the watch is armed.
  int go[2];
  ASSERT_EQ(0, pipe(go));
  pid_t pid = fork();
  if (pid == 0) {
    close(go[1]);
    char c;
    // Blocks until the watch is armed, so the write is recorded after the watch's starting point.
    if (read(go[0], &c, 1) != 1) _exit(3);
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vemto Networks\\RemoteAccess\\Logging", 0,
                      KEY_SET_VALUE | KEY_WOW64_64KEY, &h) != ERROR_SUCCESS)
      _exit(1);
    _exit(SetDword(h, u"LogLevel", 5) == ERROR_SUCCESS ? 0 : 2);
  }
  close(go[0]);
  HANDLE changed = NewEvent();
  // The watch's starting point is the hive's latest change now, before the child writes.
  ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(k.get(), TRUE, 0xF, changed, TRUE));
  ASSERT_EQ(1, write(go[1], "g", 1));
  close(go[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(0, WEXITSTATUS(status));
  // The write happened in another process; this process learns of it from its watcher's next check
  // of the hive.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(changed, kNoHang));
  LONG rc;
  // The value the child wrote is visible here.
  EXPECT_EQ(5u, GetDword(k.get(), u"LogLevel", &rc));
  CloseHandle(changed);
}

// Children forked while the watcher thread and another thread are busy in the registry must
// find neither a lock of the layer nor SQLite's lock state of the hive's file caught mid-call:
// each child writes, reads, watches and closes keys.
TEST_F(Registry, ChildrenForkedBesideBusyThreadsUseTheRegistry) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator is not fork-safe: a child forked beside an allocating thread can hang";
#endif
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer does not support threads started in a child of a multi-threaded fork";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the thread sanitizer does not support threads started in a child of a multi-threaded fork";
#endif
#endif
  Key k(HKEY_LOCAL_MACHINE, u"SYSTEM\\Busy");
  ASSERT_EQ(ERROR_SUCCESS, k.rc());
  HANDLE never = NewEvent();
  // Nothing in the test is meant to set never; the watch keeps the watcher's list non-empty, so
  // its thread keeps checking instead of sleeping.
  ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(k.get(), TRUE, REG_NOTIFY_CHANGE_SECURITY, never, TRUE));
  std::atomic<bool> stop{false};
  // Every write wakes the watcher, which then reads the hive's change records.
  std::thread writer([&] {
    for (DWORD i = 0; !stop; ++i) {
      // Opens the key afresh on every pass, so handle and lookup code runs as well as the write.
      Key w(HKEY_LOCAL_MACHINE, u"SYSTEM\\Busy\\W");
      SetDword(w.get(), u"i", i);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // leaves the hive free for the children
    }
  });
  // Forty children, one at a time, each forked while the writer and the watcher are busy.
  for (int n = 0; n < 40; ++n) {
    int code = InChild([n] {
      // 60 seconds; if the signal ends the child, InChild reports 100 plus its number.
      alarm(60);  // a child stuck on an inherited lock ends by the signal instead of hanging the run
      Key c(HKEY_LOCAL_MACHINE, u"SYSTEM\\Busy\\Child");
      // Maps a failed create into 10 and up, apart from the step codes below.
      if (c.rc() != ERROR_SUCCESS) return 10 + c.rc() % 100;
      if (SetDword(c.get(), u"n", static_cast<DWORD>(n)) != ERROR_SUCCESS) return 1;
      // The child's first watch starts a watcher and thread of its own, since the parent's thread
      // did not come with the fork.
      HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (RegNotifyChangeKeyValue(c.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, e, TRUE) != ERROR_SUCCESS) return 2;
      if (SetDword(c.get(), u"m", 1) != ERROR_SUCCESS) return 3;
      // The child's own write must reach its own watcher.
      if (WaitForSingleObject(e, kNoHang) != WAIT_OBJECT_0) return 4;
      return ReadDwordAt(HKEY_LOCAL_MACHINE, u"SYSTEM\\Busy\\Child", u"n") == static_cast<DWORD>(n) ? 0 : 5;
    });
    if (code != 0) {
      ADD_FAILURE() << "child " << n << " ended with " << code;
      // Stops after the first failing child rather than forking the rest.
      break;
    }
  }
  // The writer must stop and be joined before its captures go out of scope.
  stop = true;
  writer.join();
  CloseHandle(never);
}

}  // namespace
