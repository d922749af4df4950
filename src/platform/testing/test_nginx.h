// Tests only: the distribution's nginx as a real web server of the test's own, one process
// (no master, no daemon) in a scratch folder, serving that folder's "www" files on loopback ports:
// one site per entry, plain HTTP or TLS with an identity of the test PKI (its issuers sent
// along). Every site listens on 127.0.0.1 and 127.0.0.2 at its port (a certificate made for
// 127.0.0.1 and "localhost" has the wrong name at 127.0.0.2). Requests are logged, one line each,
// to accessLog(). Stopped and waited for by the destructor; skipReason() says why a test cannot
// have one.
#pragma once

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
#include <vector>

#include "platform/code_signing.h"
#include "platform/testing/test_server_process.h"

namespace vemto_platform {

class TestNginx {
 public:
  struct Site {
    std::string name;
    const SigningIdentity* identity = nullptr;  // null: plain HTTP
    std::string extraConfig;                     // lines inside the site's server block
  };

  explicit TestNginx(const std::vector<Site>& sites) {
    if (access(kNginx, X_OK) != 0) {
      m_skip = "nginx is not installed (./dev setup)";
      return;
    }
    char tmpl[] = "/tmp/vemto-nginx-XXXXXX";
    if (!mkdtemp(tmpl)) {
      m_skip = "mkdtemp failed";
      return;
    }
    m_dir = tmpl;
    chmod(m_dir.c_str(), 0755);
    mkdir((m_dir + "/www").c_str(), 0755);
    mkdir((m_dir + "/logs").c_str(), 0755);
    for (int attempt = 0; attempt < 6 && m_pid <= 0; ++attempt) {
      m_ports.clear();
      if (!Launch(sites)) Stop();
    }
    if (m_pid <= 0 && m_skip.empty()) m_skip = "nginx did not start: " + ReadAll(m_dir + "/logs/error.log");
  }
  ~TestNginx() {
    Stop();
    if (!m_dir.empty()) {
      const std::string command = "rm -rf '" + m_dir + "'";
      if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", m_dir.c_str());
    }
  }
  TestNginx(const TestNginx&) = delete;
  TestNginx& operator=(const TestNginx&) = delete;

  const std::string& skipReason() const { return m_skip; }
  int port(const std::string& site) const {
    auto it = m_ports.find(site);
    return it == m_ports.end() ? 0 : it->second;
  }
  // The folder the sites serve: a test writes its files here.
  std::string wwwDir() const { return m_dir + "/www"; }
  void WriteFile(const std::string& name, const std::string& bytes) const {
    std::ofstream out(wwwDir() + "/" + name, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  std::string accessLog() const { return ReadAll(m_dir + "/logs/access.log"); }
  // How many logged requests have `text` in their line. nginx logs a request after its answer
  // went out, so a client may have it before the line is there: this waits up to 5 s for
  // `expected` lines, then counts.
  int CountRequests(const std::string& text, int expected = 0) const {
    int n = 0;
    for (int waited = 0;; waited += 20) {
      n = 0;
      std::istringstream lines(accessLog());
      std::string line;
      while (std::getline(lines, line))
        if (line.find(text) != std::string::npos) ++n;
      if (n >= expected || waited >= 5000) return n;
      usleep(20000);
    }
  }

 private:
  static constexpr const char* kNginx = "/usr/sbin/nginx";

  static std::string ReadAll(const std::string& path) { return test_server::ReadText(path); }
  static void Write(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    chmod(path.c_str(), mode);
  }

  bool Launch(const std::vector<Site>& sites) {
    std::ostringstream conf;
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << m_dir << "/logs/nginx.pid;\n"
         << "error_log " << m_dir << "/logs/error.log warn;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n  access_log " << m_dir << "/logs/access.log;\n"
         << "  client_body_temp_path " << m_dir << "/logs/body;\n  proxy_temp_path " << m_dir << "/logs/proxy;\n"
         << "  fastcgi_temp_path " << m_dir << "/logs/fcgi;\n  uwsgi_temp_path " << m_dir << "/logs/uwsgi;\n"
         << "  scgi_temp_path " << m_dir << "/logs/scgi;\n  default_type application/octet-stream;\n"
         << "  keepalive_timeout 5;\n";
    for (const Site& site : sites) {
      const int port = test_server::FreeLoopbackPort();
      if (port == 0) return false;
      m_ports[site.name] = port;
      const char* tls = site.identity ? " ssl" : "";
      conf << "  server {\n    listen 127.0.0.1:" << port << tls << ";\n    listen 127.0.0.2:" << port << tls
           << ";\n    root " << m_dir << "/www;\n";
      if (site.identity) {
        std::string pem = ToPem(site.identity->cert.get());
        // Issuers below the root go along, as a server sends them.
        for (size_t i = 0; i + 1 < site.identity->chain.size(); ++i) pem += ToPem(site.identity->chain[i].get());
        const std::string certPath = m_dir + "/logs/" + site.name + ".crt";
        const std::string keyPath = m_dir + "/logs/" + site.name + ".key";
        Write(certPath, pem);
        Write(keyPath, KeyToPem(site.identity->key.get()), 0600);
        conf << "    ssl_certificate " << certPath << ";\n    ssl_certificate_key " << keyPath << ";\n";
      }
      conf << site.extraConfig << "  }\n";
    }
    conf << "}\n";
    const std::string confPath = m_dir + "/logs/nginx.conf";
    Write(confPath, conf.str());
    const std::string errorLog = m_dir + "/logs/error.log";
    m_pid = SpawnKeepingErrors({kNginx, "-p", m_dir + "/", "-e", errorLog, "-c", confPath}, errorLog);
    if (m_pid <= 0) {
      m_skip = "cannot start nginx";
      return false;
    }
    for (int i = 0; i < 200; ++i) {
      if (!test_server::Running(m_pid)) {
        m_pid = -1;
        return false;
      }
      bool all = true;
      for (const auto& p : m_ports)
        all = all && test_server::Accepts("127.0.0.1", p.second) && test_server::Accepts("127.0.0.2", p.second);
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  void Stop() { test_server::Stop(m_pid); }

  std::string m_skip;
  std::string m_dir;
  std::map<std::string, int> m_ports;
  pid_t m_pid = -1;
};

}  // namespace vemto_platform
