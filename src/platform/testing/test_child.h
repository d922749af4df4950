// Tests only: a program of the build run as a child process, its standard input and output on
// pipes, read line by line with a time-out.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vemto_platform {

class TestChild {
 public:
  TestChild() = default;
  ~TestChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  TestChild(const TestChild&) = delete;
  TestChild& operator=(const TestChild&) = delete;

  bool Start(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return false;
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    return pid_ > 0;
  }
  pid_t pid() const { return pid_; }

  // The next line without its line feed; "" when the child's output ends or nothing comes in time.
  std::string ReadLine(int timeoutMs = 20000) {
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      struct pollfd p = {stdout_, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) return "";
      char chunk[512];
      const ssize_t n = read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Writes the bytes to the child's standard input; false when they could not all go.
  bool WriteStdin(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(stdin_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  void CloseStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  void Kill(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }
  // The exit status (0..255), 128 + the signal for a killed child, -1 when there is none.
  int Wait() {
    CloseStdin();
    if (stdout_ >= 0) close(stdout_);
    stdout_ = -1;
    if (pid_ <= 0) return -1;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, 0);
    pid_ = -1;
    if (r < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
};

// Runs the program to its end: the lines it wrote; *status gets its exit status (-1 when it did
// not start).
inline std::vector<std::string> RunChildToEnd(const std::vector<std::string>& args, int* status) {
  TestChild child;
  std::vector<std::string> lines;
  if (!child.Start(args)) {
    *status = -1;
    return lines;
  }
  for (std::string l = child.ReadLine(); !l.empty(); l = child.ReadLine()) lines.push_back(l);
  *status = child.Wait();
  return lines;
}

}  // namespace vemto_platform
