// Tests only: `openssl s_server` as a real TLS or DTLS peer on 127.0.0.1, and the shell command
// runner the tests make their certificate files with. Its standard input takes lines to send and
// its one-letter commands (r renegotiate, k/K key update, q close the connection); what it prints
// (the client's data, "Peer certificate: ..." of a client that presented one) is read through
// Until().
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vemto_platform {

// The standard output of a shell command.
inline std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof(buf), p)) out += buf;
  pclose(p);
  return out;
}

class TestOpenSslServer {
 public:
  // Answers `naccept` connections with the certificate and key files; `options` are further
  // s_server arguments (shell words), "-dtls1_2" among them for DTLS on UDP. It binds a port the
  // kernel picks on 127.0.0.1 and is ready once it prints "ACCEPT 127.0.0.1:<port>".
  TestOpenSslServer(const std::string& cert, const std::string& key, const std::string& options, int naccept = 1) {
    Start("exec openssl s_server -naccept " + std::to_string(naccept) + " -accept 127.0.0.1:0 -cert " + cert +
          " -key " + key + " " + options + " 2>&1");
    const std::string accept = "ACCEPT 127.0.0.1:";
    if (!ReadUntil([&] {
          const size_t at = seen.find(accept);
          return at != std::string::npos && seen.find('\n', at) != std::string::npos;
        }, 10))
      return;
    port = std::atoi(seen.c_str() + seen.find(accept) + accept.size());
    ready_ = port > 0;
  }
  ~TestOpenSslServer() { Stop(); }
  TestOpenSslServer(const TestOpenSslServer&) = delete;
  TestOpenSslServer& operator=(const TestOpenSslServer&) = delete;

  bool ready() const { return ready_; }

  // Writes to the server's standard input (false when not all of it went).
  bool Send(const std::string& line) {
    return write(in_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }

  // Reads what the server prints until `text` shows `times` times (true) or `seconds` pass.
  bool Until(const std::string& text, int times = 1, int seconds = 10) {
    return ReadUntil([&] {
      int n = 0;
      for (size_t at = seen.find(text); at != std::string::npos; at = seen.find(text, at + 1)) ++n;
      return n >= times;
    }, seconds);
  }

  int port = 0;
  std::string seen;  // everything the server printed so far

 private:
  void Start(const std::string& cmd) {
    int outs[2], ins[2];
    if (pipe(outs) != 0) return;
    if (pipe(ins) != 0) {
      close(outs[0]);
      close(outs[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(outs[1], 1);
      dup2(ins[0], 0);
      close(outs[0]);
      close(ins[1]);
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(outs[1]);
    close(ins[0]);
    out_ = outs[0];
    in_ = ins[1];
  }
  template <typename Done>
  bool ReadUntil(Done done, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (out_ < 0 || std::chrono::steady_clock::now() > end) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(out_, buf, sizeof(buf));
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    if (out_ >= 0) close(out_);
    if (in_ >= 0) close(in_);
    out_ = in_ = -1;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool ready_ = false;
};

}  // namespace vemto_platform
