// Tests only: the distribution's Squid as a real proxy of the test's own on a loopback port, with
// Basic accounts (basic_ncsa_auth over a password file of hashes made by `openssl passwd`), or
// open when no account is given. Requests are logged to accessLog(). Stopped and waited for by the
// destructor; skipReason() says why a test cannot have one.
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "platform/testing/test_server_process.h"

namespace vemto_platform {

// Any setup failure leaves skipReason() non-empty. A test should check it before using port() or
// expecting a running proxy.
class TestSquid {
 public:
  explicit TestSquid(const std::map<std::string, std::string>& basicAccounts) {
    // A missing binary only records a reason to skip and makes no folder, so the destructor has
    // nothing to remove.
    if (access(kSquid, X_OK) != 0 || access(kHelper, X_OK) != 0) {
      m_skip = "squid is not installed (./dev setup)";
      return;
    }
    char tmpl[] = "/tmp/vemto-squid-XXXXXX";
    if (!mkdtemp(tmpl)) {
      m_skip = "mkdtemp failed";
      return;
    }
    m_dir = tmpl;
    // 0755 so that the proxy user squid switches to when run as root can get into the folder.
    chmod(m_dir.c_str(), 0755);
    std::string accounts;
    // One "name:hash" line per account, in the map's name order. A failing Hash sets m_skip, which
    // is checked before the spawn.
    for (const auto& account : basicAccounts) accounts += account.first + ":" + Hash(account.second) + "\n";
    Write(m_dir + "/passwd", accounts);
    // The port was free a moment ago and could be taken before squid binds it. The start then
    // fails through the wait below.
    m_port = test_server::FreeLoopbackPort();
    std::ostringstream conf;
    conf << "http_port 127.0.0.1:" << m_port << "\npid_filename " << m_dir << "/squid.pid\ncache_log " << m_dir
         << "/cache.log\naccess_log stdio:" << m_dir << "/access.log\ncoredump_dir " << m_dir
         << "\ncache deny all\ncache_mem 8 MB\nshutdown_lifetime 0 seconds\nvisible_hostname vemto-test-squid\n"
         << "acl local src 127.0.0.0/8\n";
    // With accounts, only loopback requests with valid Basic credentials pass; without them, any
    // loopback request does.
    if (!basicAccounts.empty()) {
      conf << "auth_param basic program " << kHelper << " " << m_dir << "/passwd\nauth_param basic children 2\n"
           << "auth_param basic realm vemto-test\nacl authed proxy_auth REQUIRED\nhttp_access allow local authed\n";
    } else {
      conf << "http_access allow local\n";
    }
    // Comes last, so any request no allow rule matched is refused.
    conf << "http_access deny all\n";
    const bool root = geteuid() == 0;
    if (root) conf << "cache_effective_user proxy\n";
    Write(m_dir + "/squid.conf", conf.str());
    // Opening in append mode creates a missing file and keeps an existing one, so every file
    // exists before the chown.
    for (const char* name : {"cache.log", "access.log", "passwd", "squid.conf"}) {
      const std::string path = m_dir + "/" + name;
      std::ofstream(path, std::ios::app).close();
      if (root) {
        if (struct passwd* p = getpwnam("proxy")) {
          if (chown(path.c_str(), p->pw_uid, p->pw_gid) != 0) m_skip = "chown failed";
        }
      }
    }
    if (root) {
      if (struct passwd* p = getpwnam("proxy")) {
        if (chown(m_dir.c_str(), p->pw_uid, p->pw_gid) != 0) m_skip = "chown failed";
      }
    }
    // Catches reasons set by Hash or by a failed chown.
    if (!m_skip.empty()) return;
    const std::string err = m_dir + "/stderr.log";
    // -N keeps squid in the foreground, so m_pid is the server itself. Its standard error is
    // appended to stderr.log.
    m_pid = SpawnKeepingErrors({kSquid, "-N", "-f", m_dir + "/squid.conf"}, err);
    if (m_pid <= 0) {
      m_skip = "cannot start squid";
      return;
    }
    // Up to 400 × 25 ms, about 10 s. Running reaps a child that ended, so m_pid goes to -1 and is
    // never signalled afterwards.
    for (int i = 0; i < 400; ++i) {
      if (!test_server::Running(m_pid)) {
        m_pid = -1;
        break;
      }
      if (test_server::Accepts("127.0.0.1", m_port)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Reached both on an early exit and on a timeout; the reason carries squid's own error output.
    m_skip = "squid did not start: " + ReadAll(err) + ReadAll(m_dir + "/cache.log");
    Stop();
  }
  ~TestSquid() {
    Stop();
    if (!m_dir.empty()) {
      // A shell removal, because squid adds its own files to the folder.
      const std::string command = "rm -rf '" + m_dir + "'";
      if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", m_dir.c_str());
    }
  }
  TestSquid(const TestSquid&) = delete;
  TestSquid& operator=(const TestSquid&) = delete;

  const std::string& skipReason() const { return m_skip; }
  int port() const { return m_port; }
  std::string accessLog() const { return ReadAll(m_dir + "/access.log"); }

 private:
  static constexpr const char* kSquid = "/usr/sbin/squid";
  static constexpr const char* kHelper = "/usr/lib/squid/basic_ncsa_auth";

  static std::string ReadAll(const std::string& path) { return test_server::ReadText(path); }
  static void Write(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // An MD5-crypt hash of the password, made by openssl with the password on its input.
  std::string Hash(const std::string& password) {
    // The password reaches openssl through a file in the private folder, not on the command line.
    const std::string in = m_dir + "/pw.in", out = m_dir + "/pw.out";
    Write(in, password);
    const std::string command = "openssl passwd -apr1 -stdin < '" + in + "' > '" + out + "'";
    if (system(command.c_str()) != 0) m_skip = "openssl passwd failed";
    unlink(in.c_str());
    std::string hash = ReadAll(out);
    unlink(out.c_str());
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    return hash;
  }
  // test_server::Stop sets m_pid to -1, so the destructor's call after a failed start signals
  // nothing.
  void Stop() { test_server::Stop(m_pid); }

  std::string m_skip;
  std::string m_dir;
  int m_port = 0;
  pid_t m_pid = -1;
};

}  // namespace vemto_platform
