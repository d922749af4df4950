// Tests only: a dnsmasq name server of the test's own, answering only what the test configures
// (no upstream, no hosts file). Listens on 127.0.0.1 at a port of its own, either in the host's
// namespace (a free port is searched) or inside a network namespace the test made (port 53 of
// that namespace's loopback). Ready once dnsmasq has written that it started, which it does
// after binding its sockets; stopped and waited for by the destructor. skipReason() says why a
// test cannot have one.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/test_spawn.h"

namespace vemto_platform {

class TestDnsmasq {
 public:
  // options: dnsmasq options such as "--srv-host=...". netns: the namespace to run in, or "".
  TestDnsmasq(const std::vector<std::string>& options, const std::string& netns = std::string()) {
    if (access("/usr/sbin/dnsmasq", X_OK) != 0) {
      m_skip = "dnsmasq is not installed (./dev setup)";
      return;
    }
    static int serial = 0;
    m_log = "/tmp/vemto-dnsmasq-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + ".log";
    // A port of this process's own range, tried in turn while another process holds it.
    for (int attempt = 0; attempt < 8; ++attempt) {
      m_port = netns.empty() ? 20000 + static_cast<int>((getpid() * 7 + attempt * 131 + serial * 17) % 40000) : 53;
      if (Launch(options, netns)) return;
      if (!netns.empty()) break;
    }
    if (m_skip.empty()) m_skip = "dnsmasq did not start: " + LogText();
  }
  ~TestDnsmasq() {
    if (m_pid > 0) {
      kill(m_pid, SIGCONT);
      kill(m_pid, SIGTERM);
      int status;
      waitpid(m_pid, &status, 0);
    }
    if (!m_log.empty()) unlink(m_log.c_str());
  }
  TestDnsmasq(const TestDnsmasq&) = delete;
  TestDnsmasq& operator=(const TestDnsmasq&) = delete;

  const std::string& skipReason() const { return m_skip; }
  // Stops answering (its sockets stay bound, so queries go unanswered), and answers again.
  void Pause() { kill(m_pid, SIGSTOP); }
  void Resume() { kill(m_pid, SIGCONT); }
  int port() const { return m_port; }
  // "127.0.0.1:<port>", as SetDnsQueryServers takes it.
  std::string server() const { return "127.0.0.1:" + std::to_string(m_port); }

  // What dnsmasq wrote to its log (with "--log-queries", every name asked).
  std::string LogText() const {
    std::ifstream in(m_log);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  bool Launch(const std::vector<std::string>& options, const std::string& netns) {
    unlink(m_log.c_str());
    std::vector<std::string> args;
    if (!netns.empty()) args = {"ip", "netns", "exec", netns};
    std::vector<std::string> own = {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                                    "--no-resolv", "--no-hosts", "--no-poll", "--bind-interfaces",
                                    "--listen-address=127.0.0.1", "--port=" + std::to_string(m_port),
                                    "--pid-file=", "--log-facility=" + m_log};
    if (geteuid() == 0) {
      own.push_back("--user=root");
      own.push_back("--group=root");
    }
    args.insert(args.end(), own.begin(), own.end());
    args.insert(args.end(), options.begin(), options.end());
    const SpawnOutput discarded;
    const pid_t pid = SpawnWithOutput(args, discarded, &discarded);
    if (pid <= 0) {
      m_skip = "cannot start dnsmasq";
      return false;
    }
    for (int i = 0; i < 200; ++i) {  // up to 10 s
      if (LogText().find("started, version") != std::string::npos) {
        m_pid = pid;
        return true;
      }
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) return false;  // it gave up (port taken, bad option)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
    return false;
  }

  std::string m_skip;
  std::string m_log;
  int m_port = 0;
  pid_t m_pid = -1;
};

}  // namespace vemto_platform
