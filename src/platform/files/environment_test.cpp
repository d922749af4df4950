/*
 * Tests %NAME% expansion, the size rules of the folder functions, and the temporary and
 * application data folders they name and make. The two GetTempPathW tests need root: one checks
 * root's C:\Windows\Temp and that its mode is made private again. The other forks children that
 * drop to uid 65534 and checks that such an account gets its own private folder below C:\Users,
 * but none inside a profile folder made by root. The system folder test also binds the functions
 * by name through LoadLibraryW and GetProcAddress.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/paths.h"
#include "platform/testing/test_root.h"
#include "platform/utf.h"
#include "platform/windows.h"

TEST(ExpandEnvironmentStringsW, ExpandsKnownNamesAndKeepsTheRest) {
  vemto_platform::TestRoot root;
  // Set only for this test and removed at its end.
  setenv("VEMTO_EXPAND_TEST", "value", 1);
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"%SystemRoot%\\System32", u"C:\\Windows\\System32"},
      {u"%WINDIR%", u"C:\\Windows"},
      {u"<%vemto_expand_test%>", u"<value>"},  // no exact match: found ignoring case
      {u"%VEMTO_NOT_SET_ANYWHERE%x", u"%VEMTO_NOT_SET_ANYWHERE%x"},
      {u"100%", u"100%"},
      {u"%%", u"%%"},
      {u"a%VEMTO_NOT_SET_ANYWHERE%VEMTO_EXPAND_TEST%", u"a%VEMTO_NOT_SET_ANYWHERE%VEMTO_EXPAND_TEST%"},
      {u"", u""},
  };
  // Each case checks both the returned count (with terminator) and the text.
  for (const auto& k : cases) {
    WCHAR buf[200];
    const std::u16string expected(k.out);
    // On failure the input is printed as UTF-8.
    EXPECT_EQ(expected.size() + 1, ExpandEnvironmentStringsW(k.in, buf, 200)) << vemto_platform::Utf16ToUtf8(k.in);
    EXPECT_EQ(expected, std::u16string(buf));
  }
  unsetenv("VEMTO_EXPAND_TEST");
}

TEST(ExpandEnvironmentStringsW, SizeProtocol) {
  vemto_platform::TestRoot root;
  const std::u16string expanded = u"C:\\Windows\\x";
  // No buffer: the size needed, terminator included.
  EXPECT_EQ(expanded.size() + 1, ExpandEnvironmentStringsW(u"%SystemRoot%\\x", nullptr, 0));
  // One character short: the size needed again, and the buffer is left alone.
  WCHAR buf[32] = {u'#', 0};
  // One character short: the size needed comes back and the "#" written beforehand is still there.
  EXPECT_EQ(expanded.size() + 1, ExpandEnvironmentStringsW(u"%SystemRoot%\\x", buf, expanded.size()));
  EXPECT_EQ(u"#", std::u16string(buf));
  // Exactly enough.
  EXPECT_EQ(expanded.size() + 1, ExpandEnvironmentStringsW(u"%SystemRoot%\\x", buf, expanded.size() + 1));
  EXPECT_EQ(expanded, std::u16string(buf));
  // A null source returns 0 and sets ERROR_INVALID_PARAMETER.
  EXPECT_EQ(0u, ExpandEnvironmentStringsW(nullptr, buf, 32));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST(GetTempPathW, RootGetsAPrivateFolderOnTheDrive) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  vemto_platform::TestRoot root;
  const std::u16string expected = u"C:\\Windows\\Temp\\";
  // With no buffer the count includes the terminator.
  EXPECT_EQ(expected.size() + 1, GetTempPathW(0, nullptr));
  WCHAR buf[MAX_PATH + 1];
  // A buffer exactly the length of the text has no room for the terminator and gets the size
  // needed.
  EXPECT_EQ(expected.size() + 1, GetTempPathW(static_cast<DWORD>(expected.size()), buf));
  ASSERT_EQ(expected.size(), GetTempPathW(MAX_PATH + 1, buf));
  EXPECT_EQ(expected, std::u16string(buf));
  struct stat st;
  // The drive C: lies at var/lib/vemto/c below the test root.
  ASSERT_EQ(0, stat((root.path() + "/var/lib/vemto/c/Windows/Temp").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  EXPECT_EQ(0u, st.st_uid);

  // A folder left open to others is made private again.
  chmod((root.path() + "/var/lib/vemto/c/Windows/Temp").c_str(), 0777);
  // The return value is ignored; the call is made only for its side effect of making the folder
  // private again.
  GetTempPathW(MAX_PATH + 1, buf);
  ASSERT_EQ(0, stat((root.path() + "/var/lib/vemto/c/Windows/Temp").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
}

// Another account gets a folder of its own below C:\Users, made on its first use, that the
// file logger accepts; the profile folder another account made in its name is not taken.
TEST(GetTempPathW, EachAccountGetsAPrivateFolderOnTheDrive) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // The test root gets mode 0755 here, where a child running as another account must reach the
  // drive.
  vemto_platform::TestRoot root(0755);
  WCHAR buf[MAX_PATH + 1];
  // Root's call makes C:\Users, which uid 65534 cannot make.
  ASSERT_GT(GetTempPathW(MAX_PATH + 1, buf), 0u);  // root's first use makes C:\Users
  // The test needs an account entry for uid 65534, since profile folders are named by account.
  const uid_t kNobody = 65534;
  struct passwd* pw = getpwuid(kNobody);
  ASSERT_TRUE(pw) << "an account for uid 65534";
  const std::string name = pw->pw_name;
  const std::string profile = root.path() + "/var/lib/vemto/c/Users/" + name;
  auto asNobody = [](const std::function<int()>& body) {
    pid_t pid = fork();
    // setgid comes before setuid, which gives up the right to change groups; exit code 90 means
    // dropping failed, and the parent reports an abnormal end as 100.
    if (pid == 0) _exit(setgid(kNobody) == 0 && setuid(kNobody) == 0 ? body() : 90);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
  };
  const std::u16string expected = u"C:\\Users\\" + vemto_platform::Utf8ToUtf16(name.c_str()) + u"\\AppData\\Local\\Temp\\";
  EXPECT_EQ(0, asNobody([&] {
    WCHAR path[MAX_PATH + 1];
    // Return codes 1 to 4 tell which step failed in the child.
    if (GetTempPathW(MAX_PATH + 1, path) != expected.size() || std::u16string(path) != expected) return 1;
    if (!vemto_platform::IsPrivateFolder(path)) return 2;
    std::string linuxPath;
    if (!vemto_platform::LinuxPathFromWindows(path, &linuxPath, nullptr)) return 3;
    // Plain fopen shows the account can create files in its temporary folder.
    FILE* f = fopen((linuxPath + "log.txt").c_str(), "a");
    if (!f) return 4;
    fclose(f);
    return 0;
  }));
  struct stat st;
  ASSERT_EQ(0, stat((profile + "/AppData/Local/Temp").c_str(), &st));
  // The temporary folder belongs to the account and is closed to others, as is the profile folder
  // above it.
  EXPECT_EQ(kNobody, st.st_uid);
  EXPECT_EQ(0700u, st.st_mode & 07777);
  ASSERT_EQ(0, stat(profile.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);

  // A profile folder that is not the account's own (here root's) is not used.
  ASSERT_EQ(0, system(("rm -rf '" + profile + "' && mkdir -m 0777 '" + profile + "'").c_str()));
  EXPECT_EQ(0, asNobody([&] {
    WCHAR path[MAX_PATH + 1];
    // The path is still answered even though its folder is not made.
    if (GetTempPathW(MAX_PATH + 1, path) != expected.size()) return 1;  // still the answer
    return vemto_platform::IsPrivateFolder(path) ? 2 : 0;
  }));
  // Nothing was made inside the profile folder root owns.
  EXPECT_NE(0, stat((profile + "/AppData").c_str(), &st));
}

TEST(SystemFolders, WindowsFolderAndAppData) {
  vemto_platform::TestRoot root;
  WCHAR buf[MAX_PATH];
  // A buffer of 10 is too small for the 10 characters plus the terminator, so 11 comes back.
  EXPECT_EQ(11u, GetWindowsDirectoryW(buf, 10));  // too small: size with terminator
  ASSERT_EQ(10u, GetWindowsDirectoryW(buf, MAX_PATH));
  EXPECT_EQ(u"C:\\Windows", std::u16string(buf));

  // Bound by name, as its callers do.
  auto getSystemWindows = reinterpret_cast<UINT (*)(LPWSTR, UINT)>(reinterpret_cast<void*>(
      GetProcAddress(LoadLibraryW(u"kernel32.dll"), "GetSystemWindowsDirectoryW")));
  // The name must resolve, as it does for the callers that bind it this way.
  ASSERT_NE(nullptr, getSystemWindows);
  ASSERT_EQ(10u, getSystemWindows(buf, MAX_PATH));
  EXPECT_EQ(u"C:\\Windows", std::u16string(buf));

  auto getFolder = reinterpret_cast<BOOL (*)(HWND, LPWSTR, int, BOOL)>(reinterpret_cast<void*>(
      GetProcAddress(LoadLibraryW(u"shell32.dll"), "SHGetSpecialFolderPathW")));
  ASSERT_NE(nullptr, getFolder);
  // Passing TRUE makes the folder, which stat then finds on disk.
  ASSERT_TRUE(getFolder(nullptr, buf, CSIDL_APPDATA, TRUE));
  const std::u16string appData(buf);
  EXPECT_EQ(vemto_platform::ProfileDir(geteuid()) + u"\\AppData\\Roaming", appData);
  std::string linux;
  ASSERT_TRUE(vemto_platform::LinuxPathFromWindows(appData.c_str(), &linux, nullptr));
  struct stat st;
  EXPECT_EQ(0, stat(linux.c_str(), &st));

  // Any folder other than CSIDL_APPDATA fails with ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, buf, 0x0005 /* CSIDL_PERSONAL */, FALSE));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}
