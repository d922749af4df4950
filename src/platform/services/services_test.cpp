/*
 * Tests the service layer's Windows service calls against a test root, with systemd's presence and
 * `systemctl` played by shell scripts written below that root. A manager handle from
 * OpenSCManagerW is needed before any service can be opened or created. CreateServiceW writes a
 * registry record, and for Win32 services also a systemd unit and, for auto start, a wants link.
 * DeleteService removes all three at once. The tests also cover status and control calls, which
 * read the unit's state through `systemctl`, and handle lifetime, including a close racing a
 * running call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/paths.h"
#include "platform/testing/test_root.h"
#include "platform/accounts.h"
#include "platform/utf.h"
#include "platform/windows.h"

namespace {

// Puts a stand-in for one of the host's tools below the test root.
void WriteTool(const std::string& root, const std::string& name, const std::string& body) {
  vemto_platform::EnsureDir(root + "/usr/bin", 0755);
  const std::string path = root + "/usr/bin/" + name;
  // The script's exit status is whatever the body's last command returns, so each test picks the
  // result `systemctl` reports.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  // Without the execute bit the layer could not run it as `systemctl`.
  chmod(path.c_str(), 0755);
}

}  // namespace

// With no `/run/systemd/system` below the root, systemd is taken as not running, so Dnscache is
// refused exactly like a name that does not exist.
TEST(ServiceControl, DnsClientIsMissingWithoutResolved) {
  vemto_platform::TestRoot root;  // no systemd in it
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(nullptr, scm);
  for (const char16_t* name : {u"Dnscache", u"NoSuchService"}) {
    // Cleared first so the error checked can only come from this call.
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenServiceW(scm, name, SERVICE_PAUSE_CONTINUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST), GetLastError());
  }
  // systemd runs but resolved is not active.
  vemto_platform::EnsureDir(root.path() + "/run/systemd/system", 0755);
  // A nonzero exit from the `is-active` probe means resolved is not active, so Dnscache stays
  // unknown even though systemd is present.
  WriteTool(root.path(), "systemctl", "exit 3");
  EXPECT_EQ(nullptr, OpenServiceW(scm, u"Dnscache", SERVICE_PAUSE_CONTINUE));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST), GetLastError());

  EXPECT_TRUE(CloseServiceHandle(scm));
  // A second close of the same value fails, and the closed manager handle can no longer open
  // services.
  EXPECT_FALSE(CloseServiceHandle(scm));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_EQ(nullptr, OpenServiceW(scm, u"Dnscache", SERVICE_PAUSE_CONTINUE));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

// The script overwrites the args file on every run, so the file holds the arguments of the last
// call to `systemctl`.
TEST(ServiceControl, ParamChangeAppliesTheDnsClientSettings) {
  vemto_platform::TestRoot root;
  vemto_platform::EnsureDir(root.path() + "/run/systemd/system", 0755);
  const std::string args = root.path() + "/systemctl-args";
  WriteTool(root.path(), "systemctl", "echo \"$@\" > " + args + "\nexit 0");

  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  // Opened as "DNSCACHE": known service names are matched without regard to case.
  SC_HANDLE svc = OpenServiceW(scm, u"DNSCACHE", SERVICE_PAUSE_CONTINUE);
  ASSERT_NE(nullptr, svc);
  std::string seen;
  std::getline(std::ifstream(args), seen);
  // Opening the DNS client probes resolved with `is-active --quiet`, which was the last call made.
  EXPECT_EQ("is-active --quiet systemd-resolved.service", seen);

  // The values are the host's own: applied, nothing to change.
  SERVICE_STATUS status = {};
  // With resolved active, the parameter change succeeds and reports the service running with exit
  // code 0.
  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_PARAMCHANGE, &status)) << GetLastError();
  EXPECT_EQ(SERVICE_RUNNING, status.dwCurrentState);
  EXPECT_EQ(0u, status.dwWin32ExitCode);

  // A handle without the pause/continue right may not send it.
  SC_HANDLE queryOnly = OpenServiceW(scm, u"Dnscache", SERVICE_QUERY_STATUS);
  ASSERT_NE(nullptr, queryOnly);
  // Rights are checked against the handle's own access: SERVICE_QUERY_STATUS does not include
  // SERVICE_PAUSE_CONTINUE.
  EXPECT_FALSE(ControlService(queryOnly, SERVICE_CONTROL_PARAMCHANGE, &status));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());

  // resolved stopped meanwhile, and the root has no resolver file: the service is not active.
  WriteTool(root.path(), "systemctl", "exit 3");
  // The state is checked again on each control, not only at open; the failing call still fills the
  // status with SERVICE_STOPPED.
  EXPECT_FALSE(ControlService(svc, SERVICE_CONTROL_PARAMCHANGE, &status));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE), GetLastError());
  EXPECT_EQ(SERVICE_STOPPED, status.dwCurrentState);

  // Without resolved, a resolver file makes the DNS client.
  vemto_platform::EnsureDir(root.path() + "/etc", 0755);
  // With resolved inactive, a resolver file below the root is enough for the DNS client to count
  // as running.
  std::ofstream(root.path() + "/etc/resolv.conf") << "nameserver 192.0.2.1\n";
  EXPECT_TRUE(ControlService(svc, SERVICE_CONTROL_PARAMCHANGE, &status)) << GetLastError();
  EXPECT_EQ(SERVICE_RUNNING, status.dwCurrentState);

  EXPECT_TRUE(CloseServiceHandle(queryOnly));
  EXPECT_TRUE(CloseServiceHandle(svc));
  EXPECT_TRUE(CloseServiceHandle(scm));
}

// A handle closed by one thread while another thread's call is using it: the call finishes on
// the object it looked up, and the closed value never names an object again.
TEST(ServiceControl, CloseDuringControlAndClosedValuesStayInvalid) {
  // Until `armed` exists the script returns 0 at once, so OpenServiceW's probe is not held up;
  // after that it marks `started` and spins until `go` appears.
  vemto_platform::TestRoot root;
  vemto_platform::EnsureDir(root.path() + "/run/systemd/system", 0755);
  const std::string started = root.path() + "/started", go = root.path() + "/go";
  const std::string armed = root.path() + "/armed";
  // Once armed, the state query of the control waits until the test has closed the handle.
  WriteTool(root.path(), "systemctl",
            "[ -e " + armed + " ] || exit 0\ntouch " + started + "\nwhile [ ! -e " + go +
                " ]; do sleep 0.01; done\nexit 0");
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE svc = OpenServiceW(scm, u"Dnscache", SERVICE_PAUSE_CONTINUE);
  ASSERT_NE(nullptr, svc);
  // Armed only after the open, so that only the control's query blocks.
  std::ofstream(armed).put('1');

  BOOL controlled = TRUE;
  DWORD error = 0;
  SERVICE_STATUS status = {};
  // The control runs on its own thread and blocks inside the script while the main thread closes
  // its handle.
  std::thread control([&] {
    controlled = ControlService(svc, SERVICE_CONTROL_PARAMCHANGE, &status);
    error = GetLastError();
  });
  struct stat st;
  while (stat(started.c_str(), &st) != 0) Sleep(5);
  // The close succeeds even though a call on the handle is still running.
  EXPECT_TRUE(CloseServiceHandle(svc));
  // Lets the blocked script exit so the control can finish on the object it already holds.
  std::ofstream(go).put('1');
  control.join();
  // Later runs of the script return at once again.
  unlink(armed.c_str());
  // The control is expected to succeed on its looked-up object despite the close; the error code
  // is printed if it does not.
  EXPECT_TRUE(controlled) << error;
  EXPECT_EQ(SERVICE_RUNNING, status.dwCurrentState);

  // Eight new opens each get a value different from the closed one, so a closed value is not
  // handed out again within these opens.
  SC_HANDLE reopened[8];
  for (auto& h : reopened) {
    h = OpenServiceW(scm, u"Dnscache", SERVICE_QUERY_STATUS);
    ASSERT_NE(nullptr, h);
    EXPECT_NE(svc, h);
  }
  // The old value stays invalid even after new handles exist.
  EXPECT_FALSE(CloseServiceHandle(svc));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  for (auto h : reopened) EXPECT_TRUE(CloseServiceHandle(h));
  EXPECT_TRUE(CloseServiceHandle(scm));
}

namespace {

std::u16string RecordText(const char16_t* service, const char16_t* value, DWORD* typeOut = nullptr) {
  const std::u16string path = std::u16string(u"SYSTEM\\CurrentControlSet\\Services\\") + service;
  WCHAR data[512] = {};
  // Two bytes less than the buffer, so the last unit stays zero and the string always ends.
  DWORD type = 0, size = sizeof data - 2;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return u"<no key>";
  LSTATUS rc = RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return u"<none>";
  if (typeOut) *typeOut = type;
  if (type == REG_DWORD) return vemto_platform::Utf8ToUtf16(std::to_string(*reinterpret_cast<DWORD*>(data)).c_str());
  for (DWORD i = 0; i + 1 < size / 2; ++i)
    if (data[i] == 0) data[i] = u'|';  // shows the names of a list
  return std::u16string(data);
}

// Wraps CreateServiceW for an own-process service with full access and normal error control. The
// default dependency list "RPCSS" ends with the literal's implicit NUL, which gives the double
// terminator a multi-string needs.
SC_HANDLE Create(SC_HANDLE scm, const char16_t* name, const char16_t* imagePath, DWORD start = SERVICE_AUTO_START,
                 const char16_t* dependencies = u"RPCSS\0", const char16_t* account = nullptr) {
  return CreateServiceW(scm, name, u"Test Display Name", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start,
                        SERVICE_ERROR_NORMAL, imagePath, nullptr, nullptr, dependencies, account, nullptr);
}

// Uses lstat so that a wants link counts as present even when its absolute target does not resolve
// outside the test root.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(ServiceInstall, WritesRecordUnitAndLinkAndRemovesThem) {
  // The drive lets the test's Z: image paths turn into host paths in the unit.
  vemto_platform::TestRoot root(vemto_platform::TestRoot::WithDrive{});  // no systemd: nothing to reload
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(nullptr, scm);
  // The image path has a quoted program path with a space, a quoted argument, and `%` and `$`, so
  // it exercises the unit's quoting.
  SC_HANDLE svc = Create(scm, u"TestSvc", u"\"Z:\\opt\\vemto tools\\TestSvc\" -x \"a b\" 50%$HOME");
  ASSERT_NE(nullptr, svc) << GetLastError();

  // The lowercase lookup works because registry key names ignore case; 16, 2 and 1 are
  // SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START and SERVICE_ERROR_NORMAL.
  EXPECT_EQ(u"16", RecordText(u"testsvc", u"Type"));
  EXPECT_EQ(u"2", RecordText(u"TestSvc", u"Start"));
  EXPECT_EQ(u"1", RecordText(u"TestSvc", u"ErrorControl"));
  DWORD type = 0;
  // The image path is kept exactly as given and stored as REG_EXPAND_SZ.
  EXPECT_EQ(u"\"Z:\\opt\\vemto tools\\TestSvc\" -x \"a b\" 50%$HOME", RecordText(u"TestSvc", u"ImagePath", &type));
  EXPECT_EQ(REG_EXPAND_SZ, type);
  // A null account is recorded as LocalSystem.
  EXPECT_EQ(u"LocalSystem", RecordText(u"TestSvc", u"ObjectName"));
  EXPECT_EQ(u"Test Display Name", RecordText(u"TestSvc", u"DisplayName"));
  EXPECT_EQ(u"RPCSS|", RecordText(u"TestSvc", u"DependOnService", &type));
  EXPECT_EQ(REG_MULTI_SZ, type);

  const std::string unit = vemto_test::ReadWholeFile(root.path() + "/etc/systemd/system/TestSvc.service");
  EXPECT_NE(std::string::npos, unit.find("\nDescription=Test Display Name\n")) << unit;
  EXPECT_NE(std::string::npos, unit.find("\nType=notify\n")) << unit;
  // In ExecStart each argument is quoted on its own, `%` is doubled against systemd's specifiers
  // and `$` is doubled against its variable expansion.
  EXPECT_NE(std::string::npos, unit.find("\nExecStart=\"/opt/vemto tools/TestSvc\" \"-x\" \"a b\" \"50%%$$HOME\"\n"))
      << unit;
  // An auto-start service gets an `[Install]` section and a link in multi-user.target.wants.
  EXPECT_NE(std::string::npos, unit.find("\nWantedBy=multi-user.target\n")) << unit;
  // RPCSS is a dependency the layer provides in every process, so it produces no Requires= line.
  EXPECT_EQ(std::string::npos, unit.find("Requires=")) << "the RPC subsystem runs in every process";
  char target[256] = {};
  ASSERT_GT(readlink((root.path() + "/etc/systemd/system/multi-user.target.wants/TestSvc.service").c_str(), target,
                     sizeof target - 1),
            0);
  // The link points at the unit's path as the host sees it, not at a path below the test root.
  EXPECT_STREQ("/etc/systemd/system/TestSvc.service", target);

  SERVICE_DESCRIPTIONW description = {const_cast<LPWSTR>(u"What it does")};
  // The description is stored in the record as a Description value.
  EXPECT_TRUE(ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &description));
  EXPECT_EQ(u"What it does", RecordText(u"TestSvc", u"Description"));

  // Found again without regard to case; stopped, since nothing runs services without systemd.
  EXPECT_EQ(nullptr, Create(scm, u"TESTSVC", u"Z:\\bin\\true"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_EXISTS), GetLastError());
  SC_HANDLE again = OpenServiceW(scm, u"TESTSVC", SERVICE_QUERY_STATUS | SERVICE_STOP | DELETE);
  ASSERT_NE(nullptr, again);
  SERVICE_STATUS status = {};
  ASSERT_TRUE(QueryServiceStatus(again, &status));
  EXPECT_EQ(SERVICE_STOPPED, status.dwCurrentState);
  EXPECT_EQ(SERVICE_WIN32_OWN_PROCESS, status.dwServiceType);
  // Stopping a service that is already stopped fails with ERROR_SERVICE_NOT_ACTIVE.
  EXPECT_FALSE(ControlService(again, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE), GetLastError());

  // Deleting through one handle removes the record, unit and link at once; a delete through
  // another handle then reports ERROR_SERVICE_MARKED_FOR_DELETE.
  ASSERT_TRUE(DeleteService(again));
  EXPECT_FALSE(DeleteService(svc));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE), GetLastError());
  EXPECT_EQ(u"<no key>", RecordText(u"TestSvc", u"Type"));
  EXPECT_FALSE(Exists(root.path() + "/etc/systemd/system/TestSvc.service"));
  EXPECT_FALSE(Exists(root.path() + "/etc/systemd/system/multi-user.target.wants/TestSvc.service"));
  EXPECT_EQ(nullptr, OpenServiceW(scm, u"TestSvc", SERVICE_QUERY_STATUS));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST), GetLastError());
  // Handles to a deleted service still close successfully.
  for (SC_HANDLE h : {svc, again, scm}) EXPECT_TRUE(CloseServiceHandle(h));
}

// Each bad request fails with its own error and leaves no record or unit behind, which the checks
// after the loop confirm for "Svc".
TEST(ServiceInstall, RefusesWhatItCannotRunAndLeavesNothingBehind) {
  vemto_platform::TestRoot root(vemto_platform::TestRoot::WithDrive{});
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(nullptr, scm);
  struct Case {
    const char16_t* name;
    const char16_t* image;
    DWORD start;
    const char16_t* dependencies;
    const char16_t* account;
    DWORD error;
  } cases[] = {
      {u"bad/name", u"Z:\\bin\\true", SERVICE_AUTO_START, nullptr, nullptr, ERROR_INVALID_NAME},
      {u"has blank", u"Z:\\bin\\true", SERVICE_AUTO_START, nullptr, nullptr, ERROR_INVALID_NAME},
      {u"Dnscache", u"Z:\\bin\\true", SERVICE_AUTO_START, nullptr, nullptr, ERROR_SERVICE_EXISTS},
      {u"Svc", u"Z:\\bin\\true", SERVICE_BOOT_START, nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {u"Svc", u"Z:\\bin\\true", SERVICE_DISABLED, nullptr, nullptr, ERROR_CALL_NOT_IMPLEMENTED},
      {u"Svc", u"Z:\\bin\\true", SERVICE_AUTO_START, nullptr, u"bob", ERROR_INVALID_SERVICE_ACCOUNT},
      {u"Svc", u"relative\\prog", SERVICE_AUTO_START, nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {u"Svc", u"Z:\\bin\\true \"x\nExecStartPre=/bin/evil\"", SERVICE_AUTO_START, nullptr, nullptr,
       ERROR_INVALID_PARAMETER},
      {u"Svc", u"Z:\\bin\\true", SERVICE_AUTO_START, u"bad dep\0", nullptr, ERROR_INVALID_NAME},
  };
  // The cases fail, in order, on: a slash in the name, a blank in the name, a known host service's
  // name, boot start for a Win32 service, the disabled start type, an account other than the
  // default, a relative image path, an image path whose newline would add a line to the unit, and
  // a dependency name with a blank.
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(nullptr, Create(scm, c.name, c.image, c.start, c.dependencies, c.account))
        << vemto_platform::Utf16ToUtf8(c.image);
    EXPECT_EQ(c.error, GetLastError()) << vemto_platform::Utf16ToUtf8(c.name);
  }
  EXPECT_EQ(u"<no key>", RecordText(u"Svc", u"Type"));
  EXPECT_FALSE(Exists(root.path() + "/etc/systemd/system/Svc.service"));

  // Creating is root's; so is a manager handle that could create.
  SC_HANDLE connectOnly = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  EXPECT_EQ(nullptr, Create(connectOnly, u"Svc", u"Z:\\bin\\true"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  std::thread other([] {
    // While impersonating user and group 65534, the thread is expected to be refused
    // SC_MANAGER_ALL_ACCESS but granted a connect-only handle.
    ASSERT_TRUE(vemto_platform::BeginThreadImpersonation(65534, 65534));
    EXPECT_EQ(nullptr, OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    EXPECT_NE(nullptr, h);
    CloseServiceHandle(h);
    // Impersonation is ended before the thread finishes.
    vemto_platform::EndThreadImpersonation();
  });
  other.join();
  EXPECT_TRUE(CloseServiceHandle(connectOnly));
  EXPECT_TRUE(CloseServiceHandle(scm));
}

// A kernel driver gets only a registry record. System and boot start are accepted, and so is an
// empty account; the disabled start type and any named account, even LocalSystem, are refused.
TEST(ServiceInstall, KernelDriverGetsItsRecordOnly) {
  vemto_platform::TestRoot root(vemto_platform::TestRoot::WithDrive{});
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(nullptr, scm);
  struct Case {
    DWORD start;
    const char16_t* account;
    DWORD error;  // 0: created
  } cases[] = {
      {SERVICE_SYSTEM_START, nullptr, 0},
      {SERVICE_BOOT_START, u"", 0},
      {SERVICE_DISABLED, nullptr, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_DEMAND_START, u"LocalSystem", ERROR_INVALID_SERVICE_ACCOUNT},
  };
  for (const Case& c : cases) {
    // Failures are labelled with the start type of the case.
    SCOPED_TRACE(c.start);
    SetLastError(0);
    SC_HANDLE drv = CreateServiceW(scm, u"testdrv", u"Test Driver", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, c.start,
                                   SERVICE_ERROR_NORMAL, u"\\SystemRoot\\System32\\drivers\\testdrv.sys", nullptr,
                                   nullptr, nullptr, c.account, nullptr);
    if (c.error != 0) {
      EXPECT_EQ(nullptr, drv);
      EXPECT_EQ(c.error, GetLastError());
      // Failed creates leave no key, and the successful ones delete theirs, so every case starts
      // without a "testdrv" record.
      EXPECT_EQ(u"<no key>", RecordText(u"testdrv", u"Type"));
      continue;
    }
    ASSERT_NE(nullptr, drv) << GetLastError();
    EXPECT_EQ(u"1", RecordText(u"testdrv", u"Type"));
    EXPECT_EQ(u"\\SystemRoot\\System32\\drivers\\testdrv.sys", RecordText(u"testdrv", u"ImagePath"));
    EXPECT_EQ(u"<none>", RecordText(u"testdrv", u"ObjectName")) << "a driver runs under no account";
    EXPECT_FALSE(Exists(root.path() + "/etc/systemd/system/testdrv.service")) << "nothing here loads drivers";
    SERVICE_STATUS status = {};
    ASSERT_TRUE(QueryServiceStatus(drv, &status));
    EXPECT_EQ(SERVICE_KERNEL_DRIVER, status.dwServiceType);
    EXPECT_EQ(SERVICE_STOPPED, status.dwCurrentState);
    ASSERT_TRUE(DeleteService(drv));
    EXPECT_EQ(u"<no key>", RecordText(u"testdrv", u"Type"));
    EXPECT_TRUE(CloseServiceHandle(drv));
  }
  EXPECT_TRUE(CloseServiceHandle(scm));
}

// Under systemd, creating and deleting a service each run `daemon-reload`. Dependencies become
// Requires=, with Dnscache mapped to resolved and other names to "<name>.service". The service's
// state comes from `systemctl show`.
TEST(ServiceInstall, UnderSystemdReloadsQueriesAndStops) {
  vemto_platform::TestRoot root(vemto_platform::TestRoot::WithDrive{});
  vemto_platform::EnsureDir(root.path() + "/run/systemd/system", 0755);
  // The test writes the unit's ActiveState into `state`; the script reads it on every `show`.
  const std::string log = root.path() + "/systemctl.log", state = root.path() + "/active-state";
  std::ofstream(state) << "active";
  // A stand-in systemctl: logs its arguments and reports the unit in the state the test sets.
  WriteTool(root.path(), "systemctl",
            "echo \"$@\" >> " + log + "\ncase \"$1\" in\n  show) echo LoadState=loaded; echo ActiveState=$(cat " +
                state + ");;\n  is-active) exit 3;;\nesac\nexit 0");
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE svc = Create(scm, u"TestSvc", u"Z:\\bin\\true", SERVICE_DEMAND_START, u"Dnscache\0Other\0");
  ASSERT_NE(nullptr, svc) << GetLastError();
  // Creating the service made exactly one `systemctl` call, `daemon-reload`.
  EXPECT_EQ("daemon-reload\n", vemto_test::ReadWholeFile(log));
  const std::string unit = vemto_test::ReadWholeFile(root.path() + "/etc/systemd/system/TestSvc.service");
  EXPECT_NE(std::string::npos, unit.find("\nRequires=systemd-resolved.service Other.service\n")) << unit;
  // Demand start writes no `[Install]` section and no wants link.
  EXPECT_EQ(std::string::npos, unit.find("[Install]")) << "started on demand only";
  EXPECT_FALSE(Exists(root.path() + "/etc/systemd/system/multi-user.target.wants/TestSvc.service"));

  struct {
    const char* systemd;
    DWORD state;
  } states[] = {{"active", SERVICE_RUNNING},       {"reloading", SERVICE_RUNNING},
                {"activating", SERVICE_START_PENDING}, {"deactivating", SERVICE_STOP_PENDING},
                {"inactive", SERVICE_STOPPED},     {"failed", SERVICE_STOPPED}};
  SERVICE_STATUS status = {};
  for (const auto& s : states) {
    std::ofstream(state, std::ios::trunc) << s.systemd;
    // Each query runs `show` again, so every new state written to the file is seen.
    ASSERT_TRUE(QueryServiceStatus(svc, &status));
    EXPECT_EQ(s.state, status.dwCurrentState) << s.systemd;
  }
  std::ofstream(state, std::ios::trunc) << "active";
  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_INTERROGATE, &status));
  // A running service reports only SERVICE_ACCEPT_STOP, and a pause is refused with
  // ERROR_INVALID_SERVICE_CONTROL.
  EXPECT_EQ(SERVICE_ACCEPT_STOP, status.dwControlsAccepted);
  EXPECT_FALSE(ControlService(svc, SERVICE_CONTROL_PAUSE, &status));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL), GetLastError());
  // Emptied so the log holds only the calls the stop makes.
  std::ofstream(log, std::ios::trunc).close();
  // The stop is queued with `--no-block` and reported as SERVICE_STOP_PENDING without waiting for
  // the unit.
  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(SERVICE_STOP_PENDING, status.dwCurrentState);
  EXPECT_NE(std::string::npos, vemto_test::ReadWholeFile(log).find("stop --no-block TestSvc.service\n")) << vemto_test::ReadWholeFile(log);

  // A unit systemd has loaded is a service even without a record.
  SC_HANDLE foreign = OpenServiceW(scm, u"HostUnit", SERVICE_QUERY_STATUS);
  ASSERT_NE(nullptr, foreign);
  EXPECT_TRUE(QueryServiceStatus(foreign, &status));
  EXPECT_EQ(SERVICE_RUNNING, status.dwCurrentState);

  std::ofstream(log, std::ios::trunc).close();
  // The delete runs `daemon-reload` once more, after removing the unit.
  EXPECT_TRUE(DeleteService(svc));
  EXPECT_EQ("daemon-reload\n", vemto_test::ReadWholeFile(log));
  for (SC_HANDLE h : {foreign, svc, scm}) EXPECT_TRUE(CloseServiceHandle(h));
}
