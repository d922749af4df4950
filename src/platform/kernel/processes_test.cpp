/*
 * Tests for OpenProcess, QueryFullProcessImageNameW, ProcessImage and waits on process handles,
 * run against forked children of this test program. PausedChild makes a child that blocks until it
 * is killed. The expected image path comes from Self. Each test kills and reaps its child partway
 * through, then checks how the still-open handle answers for a process that has ended. Failures
 * are checked through GetLastError right after each call, before anything else can change it.
 */
#include "platform/processes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/sync.h"

namespace {

// The path every image-name query is expected to return. When readlink fails, n is -1 and the
// string is empty, so comparisons fail instead of reading an unset buffer.
std::u16string Self() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return vemto_platform::WindowsPathFromLinux(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
}

// A child running this very program, waiting to be killed.
pid_t PausedChild() {
  // The child runs the same executable, so its /proc/<pid>/exe link resolves to the same file as
  // Self().
  const pid_t child = fork();
  if (child == 0) {
    // pause returns only when a handled signal arrives; the tests end the child with SIGKILL, so
    // _exit runs only if some other signal comes in.
    pause();
    _exit(0);
  }
  return child;
}

TEST(Processes, ImageNameOfARunningProcess) {
  // Its path is this program's.
  const pid_t child = PausedChild();
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(child));
  ASSERT_NE(nullptr, h);
  WCHAR name[1024];
  DWORD size = 1024;
  ASSERT_TRUE(QueryFullProcessImageNameW(h, 0, name, &size));
  EXPECT_EQ(Self(), std::u16string(name, size));
  EXPECT_EQ(0, name[size]);

  // On success size was set to the length without the terminator, so passing it back is one
  // character short of the path.size() + 1 that is required.
  DWORD small = size;  // no room for the terminator
  EXPECT_FALSE(QueryFullProcessImageNameW(h, 0, name, &small));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  EXPECT_FALSE(QueryFullProcessImageNameW(h, PROCESS_NAME_NATIVE, name, &size));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());

  // Once it has ended, the handle answers for nobody, whoever has its id now.
  kill(child, SIGKILL);
  // Reaping matters here: a zombie still counts as alive, so only after waitpid does the pidfd
  // check report that the process is gone.
  waitpid(child, nullptr, 0);
  size = 1024;
  EXPECT_FALSE(QueryFullProcessImageNameW(h, 0, name, &size));
  EXPECT_EQ(static_cast<DWORD>(ERROR_GEN_FAILURE), GetLastError());
  EXPECT_TRUE(CloseHandle(h));

  size = 1024;
  // GetCurrentProcess skips the handle lookup and uses getpid, so this still works after h is
  // closed.
  ASSERT_TRUE(QueryFullProcessImageNameW(GetCurrentProcess(), 0, name, &size));
  EXPECT_EQ(Self(), std::u16string(name, size));
}

TEST(Processes, TheImageHeldIsTheFileTheProcessRunsUntilItEnds) {
  const pid_t child = PausedChild();
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(child));
  ASSERT_NE(nullptr, h);
  vemto_platform::ProcessImage image;
  ASSERT_TRUE(image.Open(h));
  // Its path opens this very program file (same inode), through the held descriptor.
  std::string linuxPath;
  DWORD error = 0;
  ASSERT_TRUE(vemto_platform::LinuxPathFromWindows(image.path().c_str(), &linuxPath, &error));
  struct stat held {}, self {};
  // stat follows the /proc/self/fd link to the held file. Comparing device and inode proves it is
  // the same file even though the path text differs.
  ASSERT_EQ(0, stat(linuxPath.c_str(), &held));
  ASSERT_EQ(0, stat("/proc/self/exe", &self));
  EXPECT_EQ(self.st_dev, held.st_dev);
  EXPECT_EQ(self.st_ino, held.st_ino);

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  vemto_platform::ProcessImage late;
  EXPECT_FALSE(late.Open(h));
  EXPECT_EQ(static_cast<DWORD>(ERROR_GEN_FAILURE), GetLastError());
  EXPECT_TRUE(late.path().empty());
  // The path names one of this process's own descriptors, owned by image, so it outlives the
  // reaped child.
  EXPECT_EQ(0, stat(linuxPath.c_str(), &held));  // still held after the process ended
  EXPECT_TRUE(CloseHandle(h));
}

TEST(Processes, NoSuchProcessAndWrongHandles) {
  const pid_t child = fork();
  // The child exits at once and is reaped, so pidfd_open fails with ESRCH, which OpenProcess
  // reports as ERROR_INVALID_PARAMETER.
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  SetLastError(0);
  EXPECT_EQ(nullptr, OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(child)));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_EQ(nullptr, OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0));

  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  WCHAR name[64];
  DWORD size = 64;
  // The test expects ERROR_INVALID_HANDLE when the handle holds an object of another type.
  EXPECT_FALSE(QueryFullProcessImageNameW(event, 0, name, &size));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  CloseHandle(event);
}

TEST(Processes, AnotherAccountsProcessIsNotReadableWithoutRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "making a process of another account needs root";
  const pid_t child = fork();
  if (child == 0) {
    // The gid is dropped first because a process that has given up root by setuid can no longer
    // change its gid. Exit code 1 means the drop itself failed.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    // The child, not root any more, asks about its parent (root's process).
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(getppid()));
    WCHAR name[1024];
    DWORD size = 1024;
    // Exit 0 only when the handle opened and the readlink refusal came back as
    // ERROR_ACCESS_DENIED; exit 2 covers every other outcome.
    const bool denied = h && !QueryFullProcessImageNameW(h, 0, name, &size) && GetLastError() == ERROR_ACCESS_DENIED;
    _exit(denied ? 0 : 2);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace

TEST(Processes, SynchronizeHandleIsSignalledOnceTheProcessEnds) {
  const pid_t child = PausedChild();
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child));
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(h, 0));

  // Killed and not yet reaped: a zombie has ended all the same.
  kill(child, SIGKILL);
  // The pidfd becomes readable on exit, before reaping, so the wait succeeds while the child is
  // still a zombie.
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(h, 5000));
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(h, 0));
  waitpid(child, nullptr, 0);
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(h, 0));
  EXPECT_TRUE(CloseHandle(h));
}

TEST(Processes, WaitWithoutSynchronizeFailsAndNoProcessIsInvalidParameter) {
  const pid_t child = PausedChild();
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(child));
  ASSERT_NE(nullptr, h);
  // Without SYNCHRONIZE the object reports itself as not waitable, so the wait fails instead of
  // timing out.
  EXPECT_EQ(static_cast<DWORD>(WAIT_FAILED), WaitForSingleObject(h, 0));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(CloseHandle(h));

  // Reaped: no such process any more.
  EXPECT_EQ(nullptr, OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child)));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}
