/*
 * Runs the testbed script as a child process and holds two line-based JSON streams to it: the
 * child's standard output, which carries one ready line, and a Unix control socket named in that
 * line, which carries command/reply pairs. read_line serves both streams, each with its own buffer
 * that keeps any bytes past the returned newline. cleanup stops the child, closes the descriptors
 * and removes the temporary folder; the constructor calls it on each failure after the folder
 * exists, and the destructor calls it always.
 */
#include "testbed_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

namespace testbed {

namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE in the test process;
// EINTR is retried, and any other error or a zero-byte send gives false.
bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Testbed::Testbed(const json& config, milliseconds ready_timeout, const std::string& netns) {
  char pattern[64];
  // The pid in the name separates concurrent test processes, and mkdtemp replaces the six X's with
  // a unique suffix.
  std::snprintf(pattern, sizeof pattern, "/tmp/testbed-%d-XXXXXX", static_cast<int>(::getpid()));
  if (!::mkdtemp(pattern)) throw Error(errno_text("mkdtemp"));
  dir_ = pattern;

  // Everything the child needs is prepared before fork: a threaded parent's child may only
  // call async-signal-safe functions until exec.
  const std::string text = config.dump();
  std::vector<std::string> args = {TESTBED_PYTHON, "-B", TESTBED_SCRIPT, "--dir", dir_, "--config-json", text};
  // With a namespace, the command becomes "ip netns exec <ns> python -B script ...", so the script
  // runs inside that namespace.
  if (!netns.empty()) args.insert(args.begin(), {"/usr/sbin/ip", "netns", "exec", netns});
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay alive until execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string err_path = dir_ + "/stderr.log";
  // Both descriptors are close-on-exec; dup2 clears that flag on the copies at 1 and 2, so the
  // child keeps only those after exec.
  int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int pipe_fds[2];
  if (err_fd < 0 || ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    if (err_fd >= 0) ::close(err_fd);
    std::filesystem::remove_all(dir_);
    throw Error(errno_text("testbed pipes"));
  }
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl ran, the death signal would never arrive; a changed parent
    // pid shows this, so the child exits.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  ::close(err_fd);
  // Only the read end stays open in the parent, so read sees end of file once the child exits,
  // which read_line reports as a closed side.
  stdout_fd_ = pipe_fds[0];
  // When fork fails, pid_ is negative, so stop inside cleanup returns without signalling anything.
  if (pid_ < 0) {
    cleanup();
    throw Error(errno_text("fork"));
  }

  std::string line;
  try {
    // Bytes that arrive after the ready line stay in stdout_buffer_.
    line = read_line(stdout_fd_, ready_timeout, stdout_buffer_);
    ready_ = json::parse(line);
  } catch (const std::exception& e) {
    std::string reason = std::string(e.what()) + " (stdout: " + line + ")";
    cleanup();
    throw Error("testbed did not start: " + reason);
  }
  if (!ready_.value("ready", false)) {
    std::string reason = ready_.value("error", std::string("no reason given"));
    cleanup();
    throw Error("testbed did not start: " + reason);
  }

  const std::string path = ready_.at("control").get<std::string>();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the terminating NUL as well, which memcpy copies with size()+1.
  if (path.size() >= sizeof addr.sun_path) {
    cleanup();
    throw Error("control socket path too long: " + path);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  control_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (control_fd_ < 0 || ::connect(control_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::string reason = errno_text("control socket");
    cleanup();
    throw Error(reason);
  }
}

Testbed::~Testbed() { cleanup(); }

// A line already in the buffer is returned without polling. Otherwise each poll waits only for the
// time left: a 10000 ms timeout with 3000 ms spent polls for 7000. A poll that ends with no data
// loops back, finds no time left, and throws.
std::string Testbed::read_line(int fd, milliseconds timeout, std::string& buffer) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto nl = buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw Error("no answer from the testbed within " + std::to_string(timeout.count()) + " ms");
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw Error(errno_text("poll"));
    if (r == 0) continue;
    char chunk[65536];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Error("the testbed closed its side");
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

std::string Testbed::log() const {
  std::string text;
  FILE* f = std::fopen((dir_ + "/stderr.log").c_str(), "r");
  if (!f) return text;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  std::fclose(f);
  // Only the last 4000 characters are kept.
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

int Testbed::port(const std::string& listener) const {
  return ready_.at("listeners").at(listener).at("port").get<int>();
}

std::string Testbed::pki(const std::string& name, const std::string& what) const {
  return ready_.at("pki").at(name).at(what).get<std::string>();
}

// Each command writes one line and reads the next reply line, so replies are taken in the order
// the commands were sent.
json Testbed::call(const std::string& cmd, json args, milliseconds timeout) {
  if (control_fd_ < 0) throw Error("the testbed is stopped");
  args["cmd"] = cmd;
  args["id"] = ++next_id_;
  if (!write_all(control_fd_, args.dump() + "\n")) throw Error(errno_text("control write"));
  json reply = json::parse(read_line(control_fd_, timeout, control_buffer_));
  if (!reply.value("ok", false)) throw Error(cmd + ": " + reply.value("error", std::string("refused")));
  return reply;
}

json Testbed::records(const std::string& kind, const json& match, long since) {
  json args = {{"match", match}, {"since", since}};
  if (!kind.empty()) args["kind"] = kind;
  return call("records", args).at("records");
}

json Testbed::wait(const std::string& kind, const json& match, milliseconds timeout, long since) {
  // The testbed gets the limit in seconds (5000 ms becomes 5.0), and the socket read waits 5 s
  // longer so the testbed's own time-out reply arrives first.
  json args = {{"kind", kind}, {"match", match}, {"since", since}, {"timeout", timeout.count() / 1000.0}};
  return call("wait", args, timeout + milliseconds(5000)).at("record");
}

void Testbed::configure(const std::string& section, const json& values) {
  call("config", {{"section", section}, {"set", values}});
}

int Testbed::stop(milliseconds grace) {
  if (control_fd_ >= 0) {
    ::close(control_fd_);
    control_fd_ = -1;
  }
  // Once the child has been reaped, later calls return the stored status.
  if (pid_ <= 0) return exit_status_;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + grace;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A child killed by SIGTERM (15) reports 143.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // Any waitpid error other than EINTR ends the wait and leaves exit_status_ as it was.
    if (r < 0 && errno != EINTR) break;
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      exit_status_ = -1;
      break;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  pid_ = -1;
  return exit_status_;
}

void Testbed::cleanup() {
  stop();
  if (stdout_fd_ >= 0) {
    ::close(stdout_fd_);
    stdout_fd_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace testbed
