// VemtoSentrelService as a real process: installing it, its life under a service manager (a
// notification socket this test listens on), its exit codes, and its console run in a terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/reg_access.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/testing/test_dgram_socket.h"
#include "platform/testing/test_root.h"
#include "platform/utf.h"
#include "program_process.h"
#include "sentrel/data_encryption.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The path of the service binary, set at build time; the install test also expects it, quoted, in
// the unit's ExecStart line.
const std::string kProgram = VEMTO_SERVICE_PROGRAM;

// The search resumes one character after each hit, so overlapping matches count: "aa" in "aaa"
// gives 2.
size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Runs the program with no extra environment and returns the exit status that Wait reports.
int RunProgram(const std::vector<std::string>& args) {
  ProgramProcess p(kProgram, args, {});
  return p.Wait();
}

class ServiceProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipped rather than failed for other users, so the whole fixture runs only as root.
    if (geteuid() != 0) GTEST_SKIP() << "installing a service is root's";
  }
  // Rereads the whole file on every call, so callers that poll or count always see what has been
  // written so far.
  std::string Log() const { return vemto_test::ReadWholeFile(root_.C("Windows/Temp/VemtoSentrelService.log")); }
  // Polls the service's log for the text.
  bool WaitForLog(const std::string& text, milliseconds limit = milliseconds(15000)) const {
    // Checks every 20 ms until the deadline, which is 15 s by default; a log file that never
    // appears reads as text that never came.
    for (auto end = steady_clock::now() + limit; steady_clock::now() < end; std::this_thread::sleep_for(milliseconds(20)))
      if (Log().find(text) != std::string::npos) return true;
    return false;
  }
  // A short poll period for the configuration wait, in the service's Parameters key.
  void ShortPolls() {
    HKEY key = nullptr;
    // Creates the key if needed, because the value is written before the service is installed in
    // the console tests.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                                             u"SYSTEM\\CurrentControlSet\\Services\\VemtoSentrelService\\Parameters", 0,
                                             nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr));
    const DWORD ms = 50;
    // 50 ms as a 4-byte REG_DWORD; the result of the write is not checked, so a failure shows up
    // only as slower polling.
    RegSetValueExW(key, u"ConfigurationPollInterval", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&ms), 4);
    RegCloseKey(key);
  }
  std::string Value(LPCWSTR key, LPCWSTR name, HKEY root = HKEY_LOCAL_MACHINE) {
    WCHAR data[512] = {};
    // The buffer is 1024 bytes and 1022 are offered, so the last WCHAR stays zero and the text is
    // terminated even when the value fills the buffer.
    DWORD size = sizeof data - 2, type = 0;
    HKEY k = nullptr;
    if (RegOpenKeyExW(root, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return "<no key>";
    const LONG rc = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(k);
    if (rc != ERROR_SUCCESS) return "<none>";
    // DWORD values come back as decimal text, which is why the expectations compare strings such
    // as "2" and "16".
    if (type == REG_DWORD) return std::to_string(*reinterpret_cast<DWORD*>(data));
    return vemto_platform::Utf16ToUtf8(data);
  }

  // Each test gets its own root with a drive, made anew for each test, so installs and logs do not
  // leak between tests.
  vemto_platform::TestRoot root_{vemto_platform::TestRoot::WithDrive{}, 0755};
};

const WCHAR kRecord[] = u"SYSTEM\\CurrentControlSet\\Services\\VemtoSentrelService";

}  // namespace

// Installs with -Service, checks the systemd unit, the registry records and the driver stubs,
// installs again over itself, then uninstalls and checks that each piece is gone.
TEST_F(ServiceProgram, InstallWritesUnitAndRecordsAndUninstallRemovesThem) {
  ASSERT_EQ(0, RunProgram({"-Service"}));
  const std::string unit = vemto_test::ReadWholeFile(root_.path() + "/etc/systemd/system/VemtoSentrelService.service");
  EXPECT_NE(std::string::npos, unit.find("\nDescription=Vemto Sentrel Service\n")) << unit;
  EXPECT_NE(std::string::npos, unit.find("\nType=notify\n")) << unit;
  EXPECT_NE(std::string::npos, unit.find("\nExecStart=\"" + kProgram + "\"\n")) << unit;
  struct stat st;
  // lstat does not follow links, so a wants entry that is a symlink counts as present even if its
  // target could not be reached.
  EXPECT_EQ(0, lstat((root_.path() + "/etc/systemd/system/multi-user.target.wants/VemtoSentrelService.service").c_str(),
                     &st));

  // The registry holds the Windows form of the binary's path, and ImagePath quotes it while
  // EventMessageFile does not.
  const std::string windowsPath = vemto_platform::Utf16ToUtf8(vemto_platform::WindowsPathFromLinux(kProgram).c_str());
  EXPECT_EQ("\"" + windowsPath + "\"", Value(kRecord, u"ImagePath"));
  EXPECT_EQ("2", Value(kRecord, u"Start"));
  EXPECT_EQ("16", Value(kRecord, u"Type"));
  EXPECT_EQ("LocalSystem", Value(kRecord, u"ObjectName"));
  EXPECT_EQ("RPCSS", Value(kRecord, u"DependOnService"));
  EXPECT_EQ("Vemto Sentrel Service", Value(kRecord, u"DisplayName"));
  EXPECT_EQ("Provides VPN connectivity on system start", Value(kRecord, u"Description"));
  EXPECT_EQ("VemtoSentrelService",
            Value(u"AppID\\{3A4F94CB-9332-4ED5-B5D9-6A6EBB5A8F59}", u"LocalService", HKEY_CLASSES_ROOT));
  const LPCWSTR source = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\VemtoSentrelService";
  EXPECT_EQ(windowsPath, Value(source, u"EventMessageFile"));
  EXPECT_EQ("7", Value(source, u"TypesSupported"));

  // The two drivers a connection checks for: records without units, image files that say what
  // stands for them.
  for (const char* driver : {"bvvpndrv", "vemtoipfw"}) {
    // Tags each failure inside the loop with the driver it concerns.
    SCOPED_TRACE(driver);
    const std::u16string record = u"SYSTEM\\CurrentControlSet\\Services\\" + vemto_platform::Utf8ToUtf16(driver);
    EXPECT_EQ("1", Value(record.c_str(), u"Type"));
    EXPECT_EQ(std::string("\\SystemRoot\\System32\\drivers\\") + driver + ".sys", Value(record.c_str(), u"ImagePath"));
    EXPECT_FALSE(vemto_test::ReadWholeFile(root_.C(std::string("Windows/System32/drivers/") + driver + ".sys")).empty());
    // The driver records must not bring systemd units with them; lstat failing means no such file
    // exists.
    EXPECT_NE(0, lstat((root_.path() + "/etc/systemd/system/" + driver + ".service").c_str(), &st));
  }
  // A second install must succeed and must leave the driver records it already wrote in place.
  ASSERT_EQ(0, RunProgram({"-Service"})) << "installed again over itself";
  EXPECT_EQ("1", Value(u"SYSTEM\\CurrentControlSet\\Services\\bvvpndrv", u"Type"));

  // Uninstall has to remove the driver records and image files as well as the service's own unit
  // and records.
  ASSERT_EQ(0, RunProgram({"/UnregServer"}));
  for (const char* driver : {"bvvpndrv", "vemtoipfw"}) {
    const std::u16string record = u"SYSTEM\\CurrentControlSet\\Services\\" + vemto_platform::Utf8ToUtf16(driver);
    EXPECT_EQ("<no key>", Value(record.c_str(), u"Type")) << driver;
    EXPECT_NE(0, lstat(root_.C(std::string("Windows/System32/drivers/") + driver + ".sys").c_str(), &st)) << driver;
  }
  EXPECT_NE(0, lstat((root_.path() + "/etc/systemd/system/VemtoSentrelService.service").c_str(), &st));
  EXPECT_EQ("<no key>", Value(kRecord, u"ImagePath"));
  EXPECT_EQ("<no key>", Value(source, u"EventMessageFile"));
  EXPECT_EQ("<none>", Value(u"AppID\\{3A4F94CB-9332-4ED5-B5D9-6A6EBB5A8F59}", u"LocalService", HKEY_CLASSES_ROOT));
}

// Started from a terminal, installed or not: error 1063 with a line that says what to do instead
// (an exit status keeps only its low byte; the log has the whole code).
TEST_F(ServiceProgram, ExitCodes) {
  // 1063 & 0xFF is 39, the part of error 1063 that survives as an exit status.
  EXPECT_EQ(1063 & 0xFF, RunProgram({})) << "never registered: the AppID key cannot be opened";
  EXPECT_NE(std::string::npos, Log().find("GetRegistryAsStringW(HKEY_CLASSES_ROOT, AppID, AppID\\{3A4F94CB"));
  EXPECT_NE(std::string::npos, Log().find("VemtoSentrelService was started by no service manager (error 1063, "
                                          "ERROR_FAILED_SERVICE_CONTROLLER_CONNECT). It is not installed either: "
                                          "install it with -Service (as root), or run it in this terminal with -debug."))
      << Log();
  // Registered but not installed: the AppID key now opens, so the failure moves to the missing
  // value, logged as error 2.
  ASSERT_EQ(0, RunProgram({"-RegServer"}));
  EXPECT_EQ(1063 & 0xFF, RunProgram({})) << "no LocalService value";
  EXPECT_NE(std::string::npos, Log().find("failed: 2 (0x2) The system cannot find the file specified."));
  // Fully installed, the program gets past the registry checks and fails only at the dispatcher,
  // since nothing started it as a service.
  ASSERT_EQ(0, RunProgram({"-Service"}));
  EXPECT_EQ(1063 & 0xFF, RunProgram({})) << "no service manager started it";
  EXPECT_NE(std::string::npos, Log().find("::StartServiceCtrlDispatcher() failed: 1063 error"));
  EXPECT_NE(std::string::npos, Log().find("Start it with: systemctl start VemtoSentrelService, or run it"));
}

// The log goes only into a folder no other account can touch: a temporary folder that is a link
// gets no log, and the program still runs (here to its exit code).
TEST_F(ServiceProgram, LogOnlyInAPrivateTemporaryFolder) {
  const std::string temp = root_.C("Windows/Temp");
  const std::string elsewhere = root_.path() + "/elsewhere";
  // Windows must exist before the link can be made inside it; the link's target is private (0700)
  // but lies outside the expected place.
  ASSERT_EQ(0, mkdir(root_.C("Windows").c_str(), 0755));
  ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0700));
  ASSERT_EQ(0, symlink(elsewhere.c_str(), temp.c_str()));
  EXPECT_EQ(1063 & 0xFF, RunProgram({}));
  struct stat st;
  // The check is on the target folder, so it proves that the program did not write through the
  // link.
  EXPECT_NE(0, lstat((elsewhere + "/VemtoSentrelService.log").c_str(), &st)) << "written through the link";

  // unlink removes only the link and leaves the folder it pointed to; a real 0700 folder then
  // takes its place.
  ASSERT_EQ(0, unlink(temp.c_str()));
  ASSERT_EQ(0, mkdir(temp.c_str(), 0700));
  EXPECT_EQ(1063 & 0xFF, RunProgram({}));
  EXPECT_NE(std::string::npos, Log().find("Service is starting")) << "a private folder gets the log";
}

TEST_F(ServiceProgram, UnderAServiceManagerReportsItsStatesAndStopsOnSigterm) {
  ASSERT_EQ(0, RunProgram({"-Service"}));
  ShortPolls();
  // Receives the datagrams that the program sends to the path given in NOTIFY_SOCKET; a second
  // socket collects its syslog lines.
  vemto_platform::TestDatagramSocket manager("notify");
  vemto_platform::TestDatagramSocket syslog("syslog");
  ProgramProcess service(kProgram, {}, {"NOTIFY_SOCKET=" + manager.path(), "VEMTO_SYSLOG_SOCKET=" + syslog.path()});
  ASSERT_GT(service.pid(), 0);
  std::string message;
  // The start messages must arrive in this order, "Start pending" first and then READY together
  // with "Running".
  ASSERT_TRUE(manager.Receive(&message, 15000));
  EXPECT_EQ("STATUS=Start pending", message);
  ASSERT_TRUE(manager.Receive(&message, 15000));
  EXPECT_EQ("READY=1\nSTATUS=Running", message);

  // It waits for its configuration, saying so once however many times it looks.
  ASSERT_TRUE(WaitForLog("Valid configuration was not found, waiting...")) << Log();
  // Waits up to 10 s for four poll reports; with 50 ms polls they come quickly, and the wait
  // message must still appear exactly once.
  for (auto end = steady_clock::now() + milliseconds(10000);
       CountOf(Log(), "No VPN Servers configured") < 4 && steady_clock::now() < end;)
    std::this_thread::sleep_for(milliseconds(20));
  EXPECT_GE(CountOf(Log(), "No VPN Servers configured"), 4u);
  EXPECT_EQ(1u, CountOf(Log(), "Valid configuration was not found, waiting..."));
  EXPECT_NE(std::string::npos, Log().find("Service VemtoSentrelService successfully started")) << Log();

  // Taken before the signal, so the check below times the whole stop.
  const auto stop = steady_clock::now();
  ASSERT_EQ(0, kill(service.pid(), SIGTERM));
  ASSERT_TRUE(manager.Receive(&message, 15000));
  // The extension is 15000000 µs, or 15 s, which matches the 15000 ms limits used for the rest of
  // the stop.
  EXPECT_EQ("STOPPING=1\nSTATUS=Stop pending\nEXTEND_TIMEOUT_USEC=15000000", message);
  std::vector<std::string> rest;
  while (manager.Receive(&message, 15000)) {
    rest.push_back(message);
    // rfind with position 0 is a prefix test: the loop ends at the first message that begins with
    // "STATUS=Stopped".
    if (message.rfind("STATUS=Stopped", 0) == 0) break;
  }
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ("STATUS=Stopped", rest.back());
  // Every message between the first and the last must begin with "STOPPING=1", that is, a progress
  // report of the stop.
  for (size_t i = 0; i + 1 < rest.size(); ++i) EXPECT_EQ(0u, rest[i].find("STOPPING=1\n")) << rest[i];
  EXPECT_EQ(0, service.Wait(milliseconds(15000)));
  EXPECT_LT(steady_clock::now() - stop, milliseconds(15000)) << "ended within the wait hint";
  EXPECT_NE(std::string::npos, Log().find("Stop request received"));

  // "Service stopped" went to the event log, which is syslog, under the service's name.
  bool stoppedEvent = false;
  // Reads syslog lines for up to 5 s each until one carries the service's name, its pid and
  // "Service stopped".
  while (!stoppedEvent && syslog.Receive(&message, 5000))
    stoppedEvent = message.find(" VemtoSentrelService[" + std::to_string(service.pid()) + "]: Service stopped") !=
                   std::string::npos;
  EXPECT_TRUE(stoppedEvent);
}

// Runs the program with -debug inside a detached tmux session and presses Ctrl-C the way a user
// would; a script writes the program's exit status to a file.
TEST_F(ServiceProgram, ConsoleRunInATerminalStopsOnCtrlC) {
  ShortPolls();
  // A tmux server named after this test's pid keeps the session apart from any other tmux the user
  // runs.
  const std::string server = "vemto-" + std::to_string(getpid());
  const std::string done = root_.path() + "/exit-status";
  // bash goes on after a child that handled Ctrl-C and ended by itself.
  const std::string script = root_.path() + "/console-run";
  // VEMTO_ROOT points the program at this test's root, so its log and registry are the ones Log
  // and ShortPolls use.
  std::ofstream(script) << "env VEMTO_ROOT=" << root_.path() << " " << kProgram << " -debug\necho $? > " << done
                        << "\n";
  ASSERT_EQ(0, system(("tmux -L " + server + " new-session -d -x 160 -y 40 'bash " + script + "'").c_str()));
  // Returns the visible pane text, or an empty string when popen fails.
  auto pane = [&] {
    std::string out;
    FILE* p = popen(("tmux -L " + server + " capture-pane -p 2>/dev/null").c_str(), "r");
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) pclose(p);
    return out;
  };
  bool waiting = false;
  // Polls the screen every 50 ms for up to 20 s until the program reports that it is waiting for
  // its configuration.
  for (auto end = steady_clock::now() + milliseconds(20000); !waiting && steady_clock::now() < end;
       std::this_thread::sleep_for(milliseconds(50)))
    waiting = pane().find("Valid configuration was not found, waiting...") != std::string::npos;
  EXPECT_TRUE(waiting) << pane();
  EXPECT_NE(std::string::npos, pane().find("Service is starting"));
  EXPECT_EQ(0, system(("tmux -L " + server + " send-keys C-c").c_str()));
  std::string status;
  // The file stays empty until bash runs the echo, which happens only after the program has ended.
  for (auto end = steady_clock::now() + milliseconds(15000); status.empty() && steady_clock::now() < end;
       std::this_thread::sleep_for(milliseconds(50)))
    status = vemto_test::ReadWholeFile(done);
  // Kills the tmux server whether or not the status arrived, so a hung run does not leave a
  // session behind.
  system(("tmux -L " + server + " kill-server 2>/dev/null").c_str());
  // "0\n" is the echo of $?: the program ended by itself with status 0 after Ctrl-C.
  EXPECT_EQ("0\n", status);
  EXPECT_NE(std::string::npos, Log().find("Stop request received")) << Log();
  EXPECT_NE(std::string::npos, Log().find("Start() exited, return code = 0")) << Log();
}

// Started as ./dev demo starts it, with a gateway and credentials configured: the connection
// cycle runs. This build cannot log on yet, so each logon fails and is tried again after the
// logon interval; SIGTERM still ends the run at once.
TEST_F(ServiceProgram, ConfiguredConsoleRunRetriesItsLogonAndStopsOnSigterm) {
  ShortPolls();
  const CString params(u"SYSTEM\\CurrentControlSet\\Services\\VemtoSentrelService\\Parameters");
  // Port 9 on the loopback address is the one server entry that the connection cycle will try.
  ASSERT_EQ(0, AddRegistryStringValueW(HKEY_LOCAL_MACHINE, params + u"\\VPNServers", u"Server0", u"https://127.0.0.1:9/"));
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, params, 0, KEY_SET_VALUE, &key));
  // A 1 s logon interval lets the second attempt, which the test counts, come well inside its 15 s
  // wait.
  const DWORD seconds = 1;
  RegSetValueExW(key, u"LogonAttemptsInterval", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seconds), 4);
  RegCloseKey(key);
  const CString credentials(u"Software\\Vemto Networks\\VemtoSentrelService");
  // The credentials are stored encrypted, as the program expects to find them, under
  // HKEY_CURRENT_USER.
  ASSERT_EQ(0, AddRegistryStringValueW(HKEY_CURRENT_USER, credentials, u"username",
                                       vemto::crypto::encryptStringPersistent(CString(u"alice"))));
  ASSERT_EQ(0, AddRegistryStringValueW(HKEY_CURRENT_USER, credentials, u"password",
                                       vemto::crypto::encryptStringPersistent(CString(u"secret"))));

  ProgramProcess service(kProgram, {"-debug"}, {});
  ASSERT_GT(service.pid(), 0);
  ASSERT_TRUE(WaitForLog("connecting to server 'https://127.0.0.1:9/'")) << Log();
  // Waits for a second "connecting to server" line, which shows that a failed logon was retried.
  for (auto end = steady_clock::now() + milliseconds(15000);
       CountOf(Log(), "connecting to server") < 2 && steady_clock::now() < end;)
    std::this_thread::sleep_for(milliseconds(20));
  // Exactly two: more would mean the interval was not kept between attempts.
  EXPECT_EQ(2u, CountOf(Log(), "connecting to server")) << Log();
  // Neither the plain password nor any other trace of it may reach the log.
  EXPECT_EQ(std::string::npos, Log().find("secret"));

  const auto stop = steady_clock::now();
  ASSERT_EQ(0, kill(service.pid(), SIGTERM));
  EXPECT_EQ(0, service.Wait(milliseconds(15000))) << Log();
  // A 5 s limit, much shorter than the 15 s used elsewhere, shows that the stop did not wait out a
  // full logon cycle.
  EXPECT_LT(steady_clock::now() - stop, milliseconds(5000)) << "the logon interval's wait is cut";
  EXPECT_NE(std::string::npos, Log().find("Service message loop exit")) << Log();
}
