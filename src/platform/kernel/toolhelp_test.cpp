/*
 * Tests the process snapshot: a snapshot is taken with CreateToolhelp32Snapshot and walked with
 * Process32FirstW and Process32NextW, mostly through the Snapshot helper, which gathers every
 * entry into a map by process id. Child processes started under chosen names give entries with a
 * known name, parent (this test process) and thread count (1). The tests then check names the
 * executable link does not give plainly, that a snapshot is fixed when it is taken, how another
 * user's process is named, the refusals of bad input, and binding the functions by name.
 */
#include "platform/tlhelp32.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/module.h"
#include "platform/testing/test_named_process.h"

namespace {

struct Seen {
  std::u16string exe;
  DWORD parent = 0;
  DWORD threads = 0;
};

// Every entry of one snapshot by process id.
std::map<DWORD, Seen> Snapshot() {
  std::map<DWORD, Seen> seen;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  EXPECT_NE(INVALID_HANDLE_VALUE, snap);
  if (snap == INVALID_HANDLE_VALUE) return seen;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  // The walk stops at the first failing call, so the last error checked below must show that it
  // ran past the end and did not fail for another reason.
  for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry))
    seen[entry.th32ProcessID] = Seen{entry.szExeFile, entry.th32ParentProcessID, entry.cntThreads};
  EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_FILES), GetLastError());
  EXPECT_TRUE(CloseHandle(snap));
  return seen;
}

TEST(ToolHelp, ListsRunningProcessesByExecutableName) {
  vemto_platform::TestNamedProcess named("NdisInstall.exe");
  ASSERT_TRUE(named.running());
  const std::map<DWORD, Seen> seen = Snapshot();
  ASSERT_TRUE(seen.count(static_cast<DWORD>(named.pid())));
  const Seen& child = seen.at(static_cast<DWORD>(named.pid()));
  EXPECT_EQ(u"NdisInstall.exe", child.exe);
  EXPECT_EQ(static_cast<DWORD>(getpid()), child.parent);
  EXPECT_EQ(1u, child.threads);
  ASSERT_TRUE(seen.count(static_cast<DWORD>(getpid())));
  // Only the first 14 units, the length of "platform_tests", are compared, so the name of the test
  // binary may go on behind them.
  EXPECT_EQ(u"platform_tests", seen.at(static_cast<DWORD>(getpid())).exe.substr(0, 14));
}

// Names the executable link does not give plainly: a short name with blanks and parentheses
// (the stat record must be read up to its last parenthesis), a file deleted after the start, and
// a kernel thread, which has no executable and goes by its short name.
TEST(ToolHelp, NamesWhereTheLinkTellsLittle) {
  vemto_platform::TestNamedProcess odd("my (app) 1.exe");
  vemto_platform::TestNamedProcess gone("gone.exe");
  ASSERT_TRUE(odd.running() && gone.running());
  char target[4096];
  // readlink does not terminate its result, so only its n bytes are used.
  const ssize_t n = readlink(("/proc/" + std::to_string(gone.pid()) + "/exe").c_str(), target, sizeof target - 1);
  ASSERT_GT(n, 0);
  // Removing the file makes the kernel's link end in " (deleted)", which the snapshot has to strip
  // to give "gone.exe".
  ASSERT_EQ(0, unlink(std::string(target, static_cast<size_t>(n)).c_str()));

  const std::map<DWORD, Seen> seen = Snapshot();
  for (const vemto_platform::TestNamedProcess* p : {&odd, &gone}) {
    ASSERT_TRUE(seen.count(static_cast<DWORD>(p->pid())));
    const Seen& child = seen.at(static_cast<DWORD>(p->pid()));
    EXPECT_EQ(static_cast<DWORD>(getpid()), child.parent);
    EXPECT_EQ(1u, child.threads);
  }
  EXPECT_EQ(u"my (app) 1.exe", seen.at(static_cast<DWORD>(odd.pid())).exe);
  EXPECT_EQ(u"gone.exe", seen.at(static_cast<DWORD>(gone.pid())).exe);

  // The kernel's thread starter, where this process's namespace shows it.
  std::ifstream stat("/proc/2/stat");
  std::string line;
  // The kernel thread is checked only when pid 2 in this process's namespace is kthreadd;
  // elsewhere that pid may belong to another process or not exist.
  if (std::getline(stat, line) && line.compare(0, 12, "2 (kthreadd)") == 0) {
    ASSERT_TRUE(seen.count(2u));
    EXPECT_EQ(u"kthreadd", seen.at(2u).exe);
    EXPECT_EQ(0u, seen.at(2u).parent);
  }
}

TEST(ToolHelp, SnapshotIsTakenAtTheCall) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(INVALID_HANDLE_VALUE, snap);
  // This process starts after the snapshot, so the walk below must not find it.
  vemto_platform::TestNamedProcess later("later.exe");
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  bool found = false;
  for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry))
    found |= entry.th32ProcessID == static_cast<DWORD>(later.pid());
  EXPECT_FALSE(found);
  // First starts the walk again.
  ASSERT_TRUE(Process32FirstW(snap, &entry));
  EXPECT_TRUE(CloseHandle(snap));
}

// A process whose executable link the caller may not read is named by its command line.
TEST(ToolHelp, OtherUsersProcessNamedByItsCommandLine) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  // The file's name and its command line differ, so each expectation below tells which of the two
  // named the process.
  vemto_platform::TestNamedProcess root("sleep-copy", "/opt/app/NdisInstall.exe");
  ASSERT_TRUE(root.running());
  int pipefd[2];
  ASSERT_EQ(0, pipe(pipefd));
  const pid_t child = fork();
  if (child == 0) {
    close(pipefd[0]);
    // Exit code 2 marks a failed change of user and 3 a short write, so the parent's status check
    // tells both apart from a wrong name.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const std::map<DWORD, Seen> seen = Snapshot();
    auto it = seen.find(static_cast<DWORD>(root.pid()));
    const std::u16string name = it == seen.end() ? u"" : it->second.exe;
    const ssize_t n = static_cast<ssize_t>(name.size() * sizeof(char16_t));
    _exit(write(pipefd[1], name.data(), static_cast<size_t>(n)) == n ? 0 : 3);
  }
  close(pipefd[1]);
  char16_t buf[64] = {};
  // The 64-unit buffer takes up to 128 bytes in one read; halving n gives the count of UTF-16
  // units.
  const ssize_t n = read(pipefd[0], buf, sizeof buf);
  close(pipefd[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ(u"NdisInstall.exe", std::u16string(buf, n > 0 ? static_cast<size_t>(n) / 2 : 0));
  // The owner sees the file itself.
  EXPECT_EQ(u"sleep-copy", Snapshot().at(static_cast<DWORD>(root.pid())).exe);
}

TEST(ToolHelp, Refusals) {
  EXPECT_EQ(INVALID_HANDLE_VALUE, CreateToolhelp32Snapshot(0x8 /* modules */, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());

  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(INVALID_HANDLE_VALUE, snap);
  PROCESSENTRY32W entry;
  // Any size other than sizeof(PROCESSENTRY32W) is refused with ERROR_BAD_LENGTH.
  entry.dwSize = 556;  // the size of the record with 32-bit pointers
  EXPECT_FALSE(Process32FirstW(snap, &entry));
  EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_LENGTH), GetLastError());
  // A null entry gets the same error as a wrong size.
  EXPECT_FALSE(Process32FirstW(snap, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_LENGTH), GetLastError());
  EXPECT_TRUE(CloseHandle(snap));
  entry.dwSize = sizeof entry;
  // Once closed, the handle no longer finds a snapshot, so the call fails with
  // ERROR_INVALID_HANDLE.
  EXPECT_FALSE(Process32NextW(snap, &entry));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

TEST(ToolHelp, BoundByNameThroughKernel32) {
  HMODULE k = LoadLibraryW(u"Kernel32.DLL");
  ASSERT_NE(nullptr, k);
  for (const char* name : {"CreateToolhelp32Snapshot", "Process32FirstW", "Process32NextW"})
    EXPECT_NE(nullptr, GetProcAddress(k, name)) << name;
  // The function stays absent until it is set back, so it is restored before the test ends to keep
  // later tests from seeing it absent.
  vemto_platform::SetLibraryAbsent("kernel32.dll", "Process32NextW", true);
  EXPECT_EQ(nullptr, GetProcAddress(k, "Process32NextW"));
  vemto_platform::SetLibraryAbsent("kernel32.dll", "Process32NextW", false);
  FreeLibrary(k);
}

}  // namespace
