// Tests only: a hosts file of the test's own. The calling thread moves into a mount namespace
// of its own where a temporary file is bound over /etc/hosts and a resolver configuration that
// names no reachable server over /etc/resolv.conf, so that names resolve from the test's lines
// and every other name fails at once. Threads the calling thread starts afterwards share the
// namespace; the destructor returns the thread to the namespace it came from. Needs root;
// skipReason() says why a test cannot have one.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace vemto_platform {

class TestHostsFile {
 public:
  explicit TestHostsFile(const std::string& lines = std::string()) {
    if (geteuid() != 0) {
      m_skip = "a mount namespace needs root";
      return;
    }
    static int serial = 0;
    const std::string stem = "/tmp/vemto-hosts-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    m_hosts = stem + ".hosts";
    m_resolv = stem + ".resolv";
    Set(lines);
    // 127.0.0.9 has no name server: a query is refused at once.
    std::ofstream(m_resolv) << "nameserver 127.0.0.9\noptions attempts:1 timeout:1\n";
    m_previous = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (m_previous < 0 || unshare(CLONE_NEWNS) != 0) {
      m_skip = "no mount namespace (unshare failed)";
      return;
    }
    m_entered = true;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(m_hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
        mount(m_resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
      m_skip = "cannot bind the test's files over /etc/hosts and /etc/resolv.conf";
  }
  ~TestHostsFile() {
    if (m_entered && setns(m_previous, CLONE_NEWNS) != 0) perror("setns back to the test's mount namespace");
    if (m_previous >= 0) close(m_previous);
    if (!m_hosts.empty()) unlink(m_hosts.c_str());
    if (!m_resolv.empty()) unlink(m_resolv.c_str());
  }
  TestHostsFile(const TestHostsFile&) = delete;
  TestHostsFile& operator=(const TestHostsFile&) = delete;

  const std::string& skipReason() const { return m_skip; }

  // Replaces the file's lines ("address name" each), in place: the binding follows the file.
  void Set(const std::string& lines) { std::ofstream(m_hosts, std::ios::trunc) << lines; }

 private:
  std::string m_skip;
  std::string m_hosts;
  std::string m_resolv;
  int m_previous = -1;
  bool m_entered = false;
};

}  // namespace vemto_platform
