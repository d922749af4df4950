// Tests only: a network namespace of the test's own ("vemto-<tag>-<pid>"), set up with `ip`
// commands, entered by the calling thread for the checks and removed with everything in it.
// Needs root; skipReason() says why a test cannot have one.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vemto_platform {

class TestNetns {
 public:
  explicit TestNetns(const std::string& tag) {
    m_name = "vemto-" + tag + "-" + std::to_string(getpid());
    if (geteuid() != 0) {
      m_skip = "network namespaces need root";
      return;
    }
    if (system("ip -V >/dev/null 2>&1") != 0) {
      m_skip = "the ip command is missing";
      return;
    }
    if (system(("ip netns del " + m_name + " >/dev/null 2>&1").c_str())) {
    }  // one left by a killed run of this pid, usually none
    if (system(("ip netns add " + m_name + " >/dev/null 2>&1").c_str()) != 0) {
      m_skip = "no network namespace support (ip netns add failed)";
      return;
    }
    m_made = true;
    ip("link set lo up");
  }
  ~TestNetns() {
    Leave();
    // Deleting the namespace removes its interfaces, and veth peers with them.
    if (m_made && system(("ip netns del " + m_name + " >/dev/null 2>&1").c_str())) {
    }
  }
  TestNetns(const TestNetns&) = delete;
  TestNetns& operator=(const TestNetns&) = delete;

  const std::string& skipReason() const { return m_skip; }
  const std::string& name() const { return m_name; }

  // "ip -n <name> <args>"; true when it succeeded.
  bool ip(const std::string& args) { return system(("ip -n " + m_name + " " + args + " >/dev/null 2>&1").c_str()) == 0; }
  // The standard output of "ip -n <name> <args>".
  std::string ipOutput(const std::string& args) {
    std::string out;
    FILE* p = popen(("ip -n " + m_name + " " + args + " 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    return out;
  }

  // A veth pair that is up and makes no addresses of its own (so the only changes on it are the
  // test's); dummy links would need a module a container may not have. True when made.
  bool AddQuietLink(const std::string& name, const std::string& peer) {
    if (!ip("link add " + name + " type veth peer name " + peer)) return false;
    for (const std::string& link : {name, peer})
      if (!ip("link set " + link + " addrgenmode none") || !ip("link set " + link + " up")) return false;
    return true;
  }

  // Moves the calling thread into the namespace until Leave or destruction.
  bool Enter() {
    if (m_home >= 0) return true;
    int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/run/netns/" + m_name).c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = home >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
    if (ok) {
      m_home = home;
    } else if (home >= 0) {
      close(home);
    }
    return ok;
  }
  void Leave() {
    if (m_home < 0) return;
    if (setns(m_home, CLONE_NEWNET) != 0) abort();  // a thread left in the test's namespace would mislead every later check
    close(m_home);
    m_home = -1;
  }

 private:
  std::string m_name;
  std::string m_skip;
  bool m_made = false;
  int m_home = -1;
};

}  // namespace vemto_platform
