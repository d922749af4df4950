/*
 * Runs programs named by an absolute path with posix_spawn, in a fixed environment of PATH and
 * LC_ALL=C, with standard input, output and error on /dev/null; only when output is captured does
 * standard output go to a pipe instead. Run waits for the child and returns its exit code, or -1
 * for any failure or a death by signal. StartProgram does not wait and leaves reaping to a
 * detached thread.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/scoped_fd.h"

namespace vemto_platform {

namespace {

// The cap is checked before each append, so a buffer can end up to one read past it: 65000 bytes
// plus a 4096-byte read gives 69096. Reading carries on past the cap to drain the pipe, so the
// child is never blocked on a full pipe.
const size_t kMaxOutput = 64 * 1024;

char kPathVariable[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
char kLanguageVariable[] = "LC_ALL=C";
char* kEnvironment[] = {kPathVariable, kLanguageVariable, nullptr};

// The pointers point into argv's strings and are good only while argv is alive and unchanged;
// posix_spawn needs the null terminator.
std::vector<char*> Arguments(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

// posix_spawn does no PATH search, so a program is run only by its absolute path.
bool Absolute(const std::vector<std::string>& argv) { return !argv.empty() && !argv[0].empty() && argv[0][0] == '/'; }

int Run(const std::vector<std::string>& argv, std::string* output) {
  if (!Absolute(argv)) return -1;
  std::vector<char*> args = Arguments(argv);

  ScopedFd readEnd, writeEnd;
  if (output) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
  }
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fd == 1 && output)
      posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    else
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), kEnvironment);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  if (output) {
    // The parent's own write end has to close first; while it is open, read never sees end of
    // file.
    writeEnd.reset();
    output->clear();
    char buf[4096];
    for (;;) {
      ssize_t n = RetryOnEintr([&] { return read(readEnd.get(), buf, sizeof buf); });
      if (n <= 0) break;
      if (output->size() < kMaxOutput) output->append(buf, static_cast<size_t>(n));
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal reports -1, the same as a failure to run.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int RunProgram(const std::vector<std::string>& argv) { return Run(argv, nullptr); }

int RunProgramOutput(const std::vector<std::string>& argv, std::string* output) { return Run(argv, output); }

bool StartProgram(const std::vector<std::string>& argv) {
  if (!Absolute(argv)) return false;
  std::vector<char*> args = Arguments(argv);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), kEnvironment);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  // The caller never waits; a thread of its own reaps the child so that no zombie is left.
  try {
    std::thread([pid] {
      // Repeats only on EINTR; any other failure ends the thread.
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child stays a zombie until this process ends; it was started all the same.
  }
  return true;
}

}  // namespace vemto_platform
