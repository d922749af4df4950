/*
 * Tests the path mapping in both directions, GetModuleFileNameW and IsPrivateFolder. Each test
 * sets up its own temporary root, so the C: drive folder lies under root.path() and the expected
 * Linux paths are built from it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/paths.h"
#include "platform/testing/test_root.h"
#include "platform/utf.h"
#include "platform/windows.h"

using vemto_platform::LinuxPathFromWindows;

TEST(WindowsPaths, MapToTheirDrives) {
  vemto_platform::TestRoot root;
  const std::string c = root.path() + "/var/lib/vemto/c";
  char* cwd = getcwd(nullptr, 0);
  const std::string here = cwd;
  free(cwd);
  // Dots, doubled separators and trailing separators are resolved away. "C:" alone names the
  // drive's root, and a path without a drive or leading separator resolves against the working
  // folder.
  struct Case {
    const char16_t* windows;
    std::string linux;
  } cases[] = {
      {u"C:\\a\\b.txt", c + "/a/b.txt"},
      {u"c:/a/./b/../x\\", c + "/a/x"},
      {u"C:\\", c},
      {u"C:", c},
      {u"\\Windows\\Temp", c + "/Windows/Temp"},
      {u"\\\\?\\C:\\x", c + "/x"},
      {u"Z:\\usr\\bin\\env", "/usr/bin/env"},
      {u"dir\\file.txt", here + "/dir/file.txt"},
      {u"dir\\..\\file.txt", here + "/file.txt"},
  };
  for (const auto& k : cases) {
    std::string out;
    DWORD error = 0;
    EXPECT_TRUE(LinuxPathFromWindows(k.windows, &out, &error)) << vemto_platform::Utf16ToUtf8(k.windows);
    EXPECT_EQ(k.linux, out) << vemto_platform::Utf16ToUtf8(k.windows);
  }
}

TEST(WindowsPaths, RefuseEscapesAndWhatNamesNoFile) {
  vemto_platform::TestRoot root;
  // Each refusal comes with its own error: climbing above a drive or the working folder, an
  // unknown drive, network and device forms, and bad name characters.
  struct Case {
    const char16_t* windows;
    DWORD error;
  } cases[] = {
      {u"C:\\..\\..\\etc\\passwd", ERROR_BAD_PATHNAME},
      {u"C:\\a\\..\\..\\b", ERROR_BAD_PATHNAME},
      {u"\\..\\x", ERROR_BAD_PATHNAME},
      {u"Z:\\..\\x", ERROR_BAD_PATHNAME},
      {u"..\\x", ERROR_BAD_PATHNAME},
      {u"D:\\x", ERROR_PATH_NOT_FOUND},
      {u"\\\\server\\share\\x", ERROR_BAD_NETPATH},
      {u"\\\\?\\UNC\\server\\share", ERROR_BAD_NETPATH},
      {u"\\\\?\\relative", ERROR_INVALID_NAME},
      {u"\\\\.\\bvvpndrv", ERROR_FILE_NOT_FOUND},
      {u"C:\\a<b", ERROR_INVALID_NAME},
      {u"C:\\a\\b:stream", ERROR_INVALID_NAME},
      {u"", ERROR_PATH_NOT_FOUND},
  };
  for (const auto& k : cases) {
    std::string out = "unchanged";
    DWORD error = 0;
    EXPECT_FALSE(LinuxPathFromWindows(k.windows, &out, &error)) << vemto_platform::Utf16ToUtf8(k.windows);
    EXPECT_EQ(k.error, error) << vemto_platform::Utf16ToUtf8(k.windows);
    // A refused path leaves the output untouched.
    EXPECT_EQ("unchanged", out);
  }
}

TEST(WindowsPaths, LinuxPathsComeBackOnTheirDrive) {
  vemto_platform::TestRoot root;
  EXPECT_EQ(u"C:\\Windows\\Temp", vemto_platform::WindowsPathFromLinux(root.path() + "/var/lib/vemto/c/Windows/Temp"));
  EXPECT_EQ(u"C:\\", vemto_platform::WindowsPathFromLinux(root.path() + "/var/lib/vemto/c"));
  // A path outside the C: folder comes back on Z:, with slashes turned into backslashes.
  EXPECT_EQ(u"Z:\\var\\lib\\vemto\\cc", vemto_platform::WindowsPathFromLinux("/var/lib/vemto/cc"));
  EXPECT_EQ(u"Z:\\usr\\bin\\x", vemto_platform::WindowsPathFromLinux("/usr/bin/x"));
}

TEST(GetModuleFileNameW, NamesTheRunningProgram) {
  vemto_platform::TestRoot root;
  WCHAR path[MAX_PATH * 4];
  // A null module names the running program. The result must map back to exactly what
  // /proc/self/exe links to.
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  ASSERT_GT(n, 3u);
  std::string linux;
  // nullptr for the error pointer is accepted.
  ASSERT_TRUE(LinuxPathFromWindows(path, &linux, nullptr));
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof(self));
  ASSERT_GT(len, 0);
  EXPECT_EQ(std::string(self, static_cast<size_t>(len)), linux);

  // Too small: cut and terminated, the size comes back with ERROR_INSUFFICIENT_BUFFER.
  WCHAR small[5];
  SetLastError(0);
  EXPECT_EQ(5u, GetModuleFileNameW(nullptr, small, 5));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  EXPECT_EQ(std::u16string(path, 4), std::u16string(small));

  // Any module handle other than null is refused.
  EXPECT_EQ(0u, GetModuleFileNameW(LoadLibraryW(u"crypt32.dll"), path, MAX_PATH));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
}

TEST(IsPrivateFolder, OnlyAnAccountsOwnClosedFolderReachedWithoutLinks) {
  vemto_platform::TestRoot root;  // 0700, this account's, under the sticky /tmp
  const std::string r = root.path();
  ASSERT_EQ(0, mkdir((r + "/private").c_str(), 0700));
  ASSERT_EQ(0, mkdir((r + "/open").c_str(), 0755));
  ASSERT_EQ(0, mkdir((r + "/shared").c_str(), 0777));
  // mkdir's mode is narrowed by the umask, so the open mode is set again explicitly.
  chmod((r + "/shared").c_str(), 0777);  // whatever the umask left
  ASSERT_EQ(0, mkdir((r + "/shared/inner").c_str(), 0700));
  ASSERT_EQ(0, mkdir((r + "/sticky").c_str(), 0700));
  // 01777 adds the sticky bit, which lets a folder that others may write to still count as a safe
  // parent.
  chmod((r + "/sticky").c_str(), 01777);
  ASSERT_EQ(0, mkdir((r + "/sticky/inner").c_str(), 0700));
  // The link points at a private folder, so only the lstat checks make it fail.
  ASSERT_EQ(0, symlink((r + "/private").c_str(), (r + "/link").c_str()));
  ASSERT_EQ(0, mkdir((r + "/private/inner").c_str(), 0700));
  FILE* file = fopen((r + "/private/file").c_str(), "w");
  ASSERT_NE(nullptr, file);
  fclose(file);

  struct Case {
    std::string path;
    bool isPrivate;
    const char* why;
  } const cases[] = {
      {r + "/private", true, "own, closed to others"},
      {r + "/private/", true, "a trailing separator names the same folder"},
      {r + "/private/inner", true, "below own folders"},
      {r + "/sticky/inner", true, "below a folder others may write to, but sticky"},
      {r + "/open", false, "others may enter it"},
      {r + "/shared/inner", false, "below a folder others may rename it in"},
      {r + "/link", false, "the folder itself is a link"},
      {r + "/link/inner", false, "a link on the way"},
      {r + "/private/file", false, "not a folder"},
      {r + "/missing", false, "not there"},
      {"private", false, "relative"},
      {"", false, "empty"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.isPrivate, vemto_platform::IsPrivateFolder(c.path)) << c.path << ": " << c.why;

  // Giving a folder to another account needs root, so this case only runs as root.
  if (geteuid() == 0) {
    // A folder of another account is not this account's, however closed.
    ASSERT_EQ(0, chown((r + "/private/inner").c_str(), 65534, 65534));
    EXPECT_FALSE(vemto_platform::IsPrivateFolder(r + "/private/inner"));
  }
  // The Windows form goes through its drive: the temporary folder is the account's own, the
  // drive's top folder is open to every account.
  WCHAR temp[MAX_PATH + 1];
  ASSERT_GT(GetTempPathW(MAX_PATH + 1, temp), 0u);
  EXPECT_TRUE(vemto_platform::IsPrivateFolder(temp)) << vemto_platform::Utf16ToUtf8(temp);
  EXPECT_FALSE(vemto_platform::IsPrivateFolder(u"C:\\"));
  // A null Windows path is refused without being mapped.
  EXPECT_FALSE(vemto_platform::IsPrivateFolder(static_cast<const WCHAR*>(nullptr)));
}
