// Tests only: a test root in which the stand-in filter service runs as a process of its own and
// counts as the service "VemtoFltSrv" (through the tests' systemctl stand-in), with its record
// of calls, its scripted statuses and its listener callbacks.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/testing/test_root.h"
#include "platform/testing/test_spawn.h"

namespace location_test {

// The filter-service client admits only a service running as root, and the dialer's listener
// only callers running as root: tests that talk to the stand-in run it as root.
constexpr char kStandInNeedsRoot[] = "the stand-in service must run as root, as the real one does";

// A folder in the test root for the stand-in's files, open to whichever account it runs as.
inline std::string StandInFiles(const vemto_platform::TestRoot& root) {
  const std::string dir = root.path() + "/standin-files";
  vemto_platform::EnsureDir(dir, 0777);
  chmod(dir.c_str(), 0777);
  return dir;
}

class FilterServiceStandIn {
 public:
  // `dir`: where the record, script and callback files go (readable and writable by the
  // account the stand-in runs as).
  explicit FilterServiceStandIn(std::string dir)
      : record_(dir + "/record"), script_(dir + "/script"), callbacks_(dir + "/callbacks"), errors_(dir + "/errors") {}
  ~FilterServiceStandIn() { Stop(); }

  // Starts it (after `prefix`, e.g. a command that changes the account) and waits until it serves.
  bool Start(const std::vector<std::string>& prefix = {}) {
    Stop();
    std::ofstream(record_, std::ios::trunc).close();
    chmod(record_.c_str(), 0666);
    std::vector<std::string> args = prefix;
    for (const std::string& a : {std::string(VEMTO_FILTER_SERVICE_STANDIN), record_, script_, callbacks_})
      args.push_back(a);
    pid_ = vemto_platform::SpawnKeepingErrors(args, errors_);
    for (int i = 0; i < 1000 && pid_ > 0; ++i) {
      if (vemto_test::ReadWholeFile(record_).find("ready\n") != std::string::npos) return true;
      int status;
      if (waitpid(pid_, &status, WNOHANG) != 0) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Ends it and waits until it has gone: the service counts as stopped from then on.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

  // The calls recorded so far ("ready" and context rundowns left out).
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line))
      if (line != "ready" && line.compare(0, 8, "rundown ") != 0) calls.push_back(line);
    return calls;
  }
  void ClearCalls() const { std::ofstream(record_, std::ios::trunc).close(); }
  // Lines "<flt|pf> <procedure> <status>".
  void Script(const std::string& lines) const { std::ofstream(script_, std::ios::trunc) << lines; }
  // Asks it to call the dialer's listener with a name and its addresses.
  void RequestCallback(const std::string& name, const std::string& addresses) const {
    std::ofstream(callbacks_ + ".tmp") << name << " " << addresses << "\n";
    rename((callbacks_ + ".tmp").c_str(), callbacks_.c_str());
  }
  // Asks for such a call (the record cleared first) and waits for its line: "callback <name>
  // <status>", or "no call" after 20 s.
  std::string Callback(const std::string& name, const std::string& addresses) const {
    ClearCalls();
    RequestCallback(name, addresses);
    for (int i = 0; i < 2000; ++i) {
      for (const std::string& line : Calls())
        if (line.compare(0, 9, "callback ") == 0) return line;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "no call";
  }

 private:
  std::string record_, script_, callbacks_, errors_;
  pid_t pid_ = -1;
};

// The test root with the systemctl stand-in (services whose pid file names a live process run).
inline void InstallSystemctlStandIn(const std::string& root) {
  vemto_platform::EnsureDir(root + "/run/systemd/system", 0755);
  vemto_platform::EnsureDir(root + "/usr/bin", 0755);
  const std::string tool = root + "/usr/bin/systemctl";
  std::ofstream(tool, std::ios::binary) << vemto_test::ReadWholeFile(VEMTO_SYSTEMCTL_STANDIN);
  chmod(tool.c_str(), 0755);
}

}  // namespace location_test
