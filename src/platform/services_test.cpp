#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "platform/paths.h"
#include "platform/test_root.h"
#include "platform/windows.h"

namespace {

// Puts a stand-in for one of the host's tools below the test root.
void WriteTool(const std::string& root, const std::string& name, const std::string& body) {
  vemto_platform::EnsureDir(root + "/usr/bin", 0755);
  const std::string path = root + "/usr/bin/" + name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  chmod(path.c_str(), 0755);
}

}  // namespace

TEST(ServiceControl, DnsClientIsMissingWithoutResolved) {
  vemto_platform::TestRoot root;  // no systemd in it
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(nullptr, scm);
  for (const char16_t* name : {u"Dnscache", u"NoSuchService"}) {
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenServiceW(scm, name, SERVICE_PAUSE_CONTINUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST), GetLastError());
  }
  // systemd runs but resolved is not active.
  vemto_platform::EnsureDir(root.path() + "/run/systemd/system", 0755);
  WriteTool(root.path(), "systemctl", "exit 3");
  EXPECT_EQ(nullptr, OpenServiceW(scm, u"Dnscache", SERVICE_PAUSE_CONTINUE));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST), GetLastError());

  EXPECT_TRUE(CloseServiceHandle(scm));
  EXPECT_FALSE(CloseServiceHandle(scm));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_EQ(nullptr, OpenServiceW(scm, u"Dnscache", SERVICE_PAUSE_CONTINUE));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

TEST(ServiceControl, ParamChangeFlushesResolvedsCaches) {
  vemto_platform::TestRoot root;
  vemto_platform::EnsureDir(root.path() + "/run/systemd/system", 0755);
  const std::string marker = root.path() + "/flushed";
  const std::string args = root.path() + "/systemctl-args";
  WriteTool(root.path(), "systemctl", "echo \"$@\" > " + args + "\nexit 0");
  WriteTool(root.path(), "resolvectl", "[ \"$1\" = flush-caches ] && touch " + marker);

  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE svc = OpenServiceW(scm, u"DNSCACHE", SERVICE_PAUSE_CONTINUE);
  ASSERT_NE(nullptr, svc);
  std::string seen;
  std::getline(std::ifstream(args), seen);
  EXPECT_EQ("is-active --quiet systemd-resolved.service", seen);

  SERVICE_STATUS status = {};
  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_PARAMCHANGE, &status));
  EXPECT_EQ(SERVICE_RUNNING, status.dwCurrentState);
  EXPECT_EQ(0u, status.dwWin32ExitCode);
  struct stat st;
  EXPECT_EQ(0, stat(marker.c_str(), &st));

  // A handle without the pause/continue right may not send it.
  SC_HANDLE queryOnly = OpenServiceW(scm, u"Dnscache", SERVICE_QUERY_STATUS);
  ASSERT_NE(nullptr, queryOnly);
  EXPECT_FALSE(ControlService(queryOnly, SERVICE_CONTROL_PARAMCHANGE, &status));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());

  // A flush that fails while the service runs is refused, not reported as done.
  WriteTool(root.path(), "resolvectl", "exit 1");
  EXPECT_FALSE(ControlService(svc, SERVICE_CONTROL_PARAMCHANGE, &status));
  EXPECT_EQ(static_cast<DWORD>(geteuid() == 0 ? ERROR_SERVICE_CANNOT_ACCEPT_CTRL : ERROR_ACCESS_DENIED),
            GetLastError());
  // ... and when resolved stopped meanwhile, the service is not active.
  WriteTool(root.path(), "systemctl", "exit 3");
  EXPECT_FALSE(ControlService(svc, SERVICE_CONTROL_PARAMCHANGE, &status));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE), GetLastError());
  EXPECT_EQ(SERVICE_STOPPED, status.dwCurrentState);

  EXPECT_TRUE(CloseServiceHandle(queryOnly));
  EXPECT_TRUE(CloseServiceHandle(svc));
  EXPECT_TRUE(CloseServiceHandle(scm));
}

// A handle closed by one thread while another thread's call is using it: the call finishes on
// the object it looked up, and the closed value never names an object again.
TEST(ServiceControl, CloseDuringControlAndClosedValuesStayInvalid) {
  vemto_platform::TestRoot root;
  vemto_platform::EnsureDir(root.path() + "/run/systemd/system", 0755);
  const std::string started = root.path() + "/started", go = root.path() + "/go";
  WriteTool(root.path(), "systemctl", "exit 0");
  // The flush fails, but only once the test has closed the handle.
  WriteTool(root.path(), "resolvectl",
            "touch " + started + "\nwhile [ ! -e " + go + " ]; do sleep 0.01; done\nexit 1");
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE svc = OpenServiceW(scm, u"Dnscache", SERVICE_PAUSE_CONTINUE);
  ASSERT_NE(nullptr, svc);

  BOOL controlled = TRUE;
  DWORD error = 0;
  SERVICE_STATUS status = {};
  std::thread control([&] {
    controlled = ControlService(svc, SERVICE_CONTROL_PARAMCHANGE, &status);
    error = GetLastError();
  });
  struct stat st;
  while (stat(started.c_str(), &st) != 0) Sleep(5);
  EXPECT_TRUE(CloseServiceHandle(svc));
  std::ofstream(go).put('1');
  control.join();
  EXPECT_FALSE(controlled);
  EXPECT_EQ(static_cast<DWORD>(geteuid() == 0 ? ERROR_SERVICE_CANNOT_ACCEPT_CTRL : ERROR_ACCESS_DENIED), error)
      << "the service runs, the flush failed";
  EXPECT_EQ(SERVICE_RUNNING, status.dwCurrentState);

  SC_HANDLE reopened[8];
  for (auto& h : reopened) {
    h = OpenServiceW(scm, u"Dnscache", SERVICE_QUERY_STATUS);
    ASSERT_NE(nullptr, h);
    EXPECT_NE(svc, h);
  }
  EXPECT_FALSE(CloseServiceHandle(svc));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  for (auto h : reopened) EXPECT_TRUE(CloseServiceHandle(h));
  EXPECT_TRUE(CloseServiceHandle(scm));
}
