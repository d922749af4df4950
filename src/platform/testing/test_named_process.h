// Tests only: a process whose executable file has a chosen name (a copy of sleep in a folder of
// its own), running until the object goes. For checks over the names of running processes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace vemto_platform {

class TestNamedProcess {
 public:
  // fileName: the copy's file name. argv0: the command line's first word (default: the copy's
  // path). uid: when non-negative the child drops to it before it runs the copy (needs root).
  explicit TestNamedProcess(const std::string& fileName, const std::string& argv0 = std::string(), int uid = -1) {
    char tmpl[] = "/tmp/vemto-named-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);
    path_ = dir_ + "/" + fileName;
    if (!Copy("/bin/sleep", path_)) return;
    const std::string first = argv0.empty() ? path_ : argv0;
    pid_ = fork();
    if (pid_ == 0) {
      if (uid >= 0 && (setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0)) _exit(126);
      char* argv[] = {const_cast<char*>(first.c_str()), const_cast<char*>("600"), nullptr};
      execv(path_.c_str(), argv);
      _exit(127);
    }
    // The name is the executable's once the child has run exec.
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      char target[4096];
      const ssize_t n = readlink(("/proc/" + std::to_string(pid_) + "/exe").c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == path_) break;
      usleep(2000);
    }
  }
  ~TestNamedProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (!path_.empty()) unlink(path_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  TestNamedProcess(const TestNamedProcess&) = delete;
  TestNamedProcess& operator=(const TestNamedProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

 private:
  static bool Copy(const char* from, const std::string& to) {
    const int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st;
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    bool ok = out >= 0 && fstat(in, &st) == 0;
    off_t offset = 0;
    while (ok && offset < st.st_size) ok = sendfile(out, in, &offset, static_cast<size_t>(st.st_size - offset)) > 0;
    if (out >= 0) close(out);
    close(in);
    return ok;
  }

  std::string dir_;
  std::string path_;
  pid_t pid_ = -1;
};

}  // namespace vemto_platform
