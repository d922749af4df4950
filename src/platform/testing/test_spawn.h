// Tests only: a program started as a child process, its standard streams on files. No socket
// headers, so that it stands beside the platform's Windows headers.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

extern char** environ;

namespace vemto_platform {

// Where one of a child's output streams goes: a file, truncated or appended to; with an empty
// path, the parent's stream (where a sanitizer's report of the child shows with the test's).
struct SpawnOutput {
  std::string path = "/dev/null";
  bool append = false;
  mode_t mode = 0600;  // of a file the start creates
};

// Starts args[0] (looked up in PATH when it holds no "/") with standard input from /dev/null,
// standard output to `out` and standard error to `err`, or with the output when `err` is null;
// the child's id, or -1.
inline pid_t SpawnWithOutput(std::vector<std::string> args, const SpawnOutput& out, const SpawnOutput* err) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const auto open = [&](int fd, const SpawnOutput& o) {
    if (o.path.empty()) return;
    posix_spawn_file_actions_addopen(&actions, fd, o.path.c_str(), O_WRONLY | O_CREAT | (o.append ? O_APPEND : O_TRUNC),
                                     o.mode);
  };
  open(1, out);
  if (err)
    open(2, *err);
  else
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Output discarded, errors appended to `errorFile`.
inline pid_t SpawnKeepingErrors(std::vector<std::string> args, const std::string& errorFile) {
  const SpawnOutput errors{errorFile, true, 0644};
  return SpawnWithOutput(std::move(args), SpawnOutput(), &errors);
}

}  // namespace vemto_platform
