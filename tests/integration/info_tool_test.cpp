// VemtoSentrelInfo against the real VemtoSentrelService, both run as processes in a throwaway
// root: the service in its console mode, seen as running through a stand-in for the service
// manager (systemctl_standin.sh). The tool's texts and exit codes for the service's state and
// configuration, the credentials, the SSL-error policy and the client-certificate store; an
// unprivileged caller and an unsigned copy of the tool are refused.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/testing/test_root.h"
#include "platform/utf.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Path of the tool under test, given by a macro; the other paths below are given the same way.
const std::string kTool = VEMTO_INFO_PROGRAM;
const std::string kUnsignedTool = VEMTO_INFO_UNSIGNED_PROGRAM;
const std::string kService = VEMTO_SERVICE_PROGRAM;
const std::string kStandin = VEMTO_SYSTEMCTL_STANDIN;
const std::string kRpcClient = VEMTO_SENTRELS_RPC_CLIENT;
// Account id of the unprivileged caller; the same number serves as its group id in RunProgram and
// is looked up by name with getpwuid later.
const uid_t kNobody = 65534;

const WCHAR kParameters[] = u"SYSTEM\\CurrentControlSet\\Services\\VemtoSentrelService\\Parameters";
const WCHAR kCredentials[] = u"S-1-5-18\\Software\\Vemto Networks\\VemtoSentrelService";

std::string Value(HKEY root, LPCWSTR path, LPCWSTR name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return "<no key>";
  BYTE data[2048] = {};
  // Two bytes are kept back from the size given, so the zeroed buffer always ends in a UTF-16
  // terminator even when the stored text carries none.
  DWORD size = sizeof data - 2, type = 0;
  const LONG rc = RegQueryValueExW(key, name, nullptr, &type, data, &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return "<none>";
  if (type == REG_DWORD) return "dword:" + std::to_string(*reinterpret_cast<DWORD*>(data));
  return vemto_platform::Utf16ToUtf8(reinterpret_cast<WCHAR*>(data));
}

// Creates the key below HKEY_LOCAL_MACHINE if it is absent; the ASSERT leaves only this helper, so
// callers carry on after a failure.
void SetDword(LPCWSTR path, LPCWSTR name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr));
  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(key);
}

void SetString(const std::u16string& path, LPCWSTR name, const std::u16string& text) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr));
  // The byte count includes the terminator: "MY" is (2 + 1) * 2 = 6 bytes.
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(key);
}

struct Result {
  // Stays -1 when the pipes cannot be made or the program did not exit normally, e.g. was killed
  // by a signal.
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end (at most 60 s) with the input given, as the account given.
Result RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& input = "",
                  uid_t uid = 0) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps every pipe end out of the executed program; dup2 below gives descriptors
  // 0, 1 and 2 without that flag, so only those survive execv.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // execv wants writable char pointers; they point into `all`, which lives until the parent
  // returns, after the child has exec'd.
  for (auto& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  // Made before the fork: the child only writes.
  const std::string running = program + " as uid " + std::to_string(uid) + ": ";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Whatever keeps the program from running is said where the test reads, not lost with
    // standard error.
    auto fail = [&](const char* what, int code) {
      const char* reason = strerror(errno);
      (void)!write(1, what, strlen(what));
      (void)!write(1, running.data(), running.size());
      (void)!write(1, reason, strlen(reason));
      (void)!write(1, "\n", 1);
      _exit(code);
    };
    // The group is dropped first: once the uid is no longer root, setgid would be refused.
    if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) fail("cannot switch to run ", 126);
    execv(program.c_str(), argv.data());
    // Reached only when execv failed; exit codes 126 and 127 tell a failed switch of account from
    // a failed start.
    fail("cannot run ", 127);
  }
  // The parent drops the child's ends so that reads below see end of file once the child exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  // Closing the write end gives the program end of file on its input, also when no input was
  // given.
  close(in[1]);
  Result r;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(out[0]);
  while ((n = read(err[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Each test gets its own throwaway root; the service is started only by the tests that call
// StartService and is stopped in TearDown.
class InfoAgainstService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the service runs as LocalSystem (root)";
    // The stand-in service manager below the root.
    mkdir((root_.path() + "/usr").c_str(), 0755);
    mkdir((root_.path() + "/usr/bin").c_str(), 0755);
    mkdir((root_.path() + "/run").c_str(), 0755);
    mkdir((root_.path() + "/run/systemd").c_str(), 0755);
    mkdir((root_.path() + "/run/systemd/system").c_str(), 0755);
    mkdir((root_.path() + "/run/standin").c_str(), 0755);
    std::ofstream(root_.path() + "/usr/bin/systemctl") << vemto_test::ReadWholeFile(kStandin);
    chmod((root_.path() + "/usr/bin/systemctl").c_str(), 0755);
  }
  void TearDown() override { StopService(); }

  void StartService() {
    service_ = fork();
    if (service_ == 0) {
      // The service's streams go to /dev/null so its console output does not mix with the test's.
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execl(kService.c_str(), kService.c_str(), "-debug", static_cast<char*>(nullptr));
      // Exit code 127 when the service program cannot be started.
      _exit(127);
    }
    std::ofstream(root_.path() + "/run/standin/VemtoSentrelService.service.pid") << service_ << "\n";
  }
  void StopService() {
    // A no-op when no service was started or it was stopped already, so TearDown may always call
    // it.
    if (service_ <= 0) return;
    kill(service_, SIGINT);
    int status = 0;
    // Gives the service up to 1500 × 10 ms = 15 s to end after SIGINT before it is killed.
    for (int i = 0; i < 1500 && waitpid(service_, &status, WNOHANG) == 0; ++i) usleep(10000);
    if (waitpid(service_, &status, WNOHANG) == 0) {
      kill(service_, SIGKILL);
      waitpid(service_, &status, 0);
    }
    // Reset so that a second call does nothing.
    service_ = -1;
  }
  // Polls the tool's status until the service answers.
  bool WaitUntilServing() {
    // Retries every 100 ms for at most 30 s; the whole standard output must match, so any error
    // text counts as not serving yet.
    for (auto end = steady_clock::now() + milliseconds(30000); steady_clock::now() < end;
         std::this_thread::sleep_for(milliseconds(100)))
      if (Tool({"--status"}).out == "Sentrel service is running\n") return true;
    return false;
  }
  // Another account runs a copy of the tool (signed as it is) from below the root, which every
  // account may enter: the build tree may lie below a folder only root can.
  Result Tool(const std::vector<std::string>& args, const std::string& input = "", uid_t uid = 0) {
    // Root runs the tool from the build tree directly.
    if (uid == 0) return RunProgram(kTool, args, input, uid);
    const std::string copy = root_.path() + "/opt/VemtoSentrelInfo";
    // The copy is made once per root and reused; written in binary mode so its bytes are
    // unchanged.
    if (access(copy.c_str(), X_OK) != 0) {
      mkdir((root_.path() + "/opt").c_str(), 0755);
      std::ofstream(copy, std::ios::binary) << vemto_test::ReadWholeFile(kTool);
      chmod(copy.c_str(), 0755);
    }
    return RunProgram(copy, args, input, uid);
  }
  // Both logs lie in the root's Windows/Temp folder.
  std::string ServiceLog() const { return root_.Contents("Windows/Temp/VemtoSentrelService.log"); }
  std::string ToolLog() const { return root_.Contents("Windows/Temp/VemtoSentrelInfo.log"); }

  vemto_platform::TestRoot root_{vemto_platform::TestRoot::WithDrive{}, 0755};
  pid_t service_ = -1;
};

}  // namespace

// Before the service runs, status, configuration and credentials each print their own not-running
// text.
TEST_F(InfoAgainstService, StatusConfigurationAndCredentials) {
  EXPECT_EQ("Sentrel service is not running\n", Tool({"-i"}).out);
  EXPECT_EQ("error: Failed to get version, Sentrel service not running\n", Tool({"-c"}).out);
  EXPECT_EQ("Unable to set credentials because Sentrel service is not running\n",
            Tool({"-s", "-u", "alice", "-p", "secret"}).out);

  StartService();
  ASSERT_TRUE(WaitUntilServing()) << ServiceLog();

  Result r = Tool({"--config"});
  EXPECT_EQ(0, r.exitCode);
  // Position 0 checks only that the output starts with these lines; more may follow.
  EXPECT_EQ(0u, r.out.find("Sentrel service version: 7261, 2025, 1009, 1418\n"
                           "Logon Attempts interval in seconds: 30\n"
                           "UserName: <Not Set>\n"
                           "Number of VPN Servers: 0\n"
                           "Not Ignoring SSL errors\n"
                           "Client Certificate Store Location: service\n"
                           "Client Certificate Store Name: VemtoSentrelService\\MY\n\n"))
      << r.out;

  r = Tool({"--set_credentials", "--username", "alice", "--password", "secret"});
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ("Credentials set successfully\n", r.out);
  // Stored protected, in the service account's hive.
  const std::string storedUser = Value(HKEY_USERS, kCredentials, u"username");
  const std::string storedPassword = Value(HKEY_USERS, kCredentials, u"password");
  EXPECT_NE("<no key>", storedUser);
  EXPECT_EQ(std::string::npos, storedUser.find("alice"));
  EXPECT_EQ(std::string::npos, storedPassword.find("secret"));
  // The tool's log names the user but masks the password.
  EXPECT_EQ(std::string::npos, ToolLog().find("secret")) << ToolLog();
  EXPECT_NE(std::string::npos,
            ToolLog().find("command = \"credentials\", user=\"alice\", password=\"******\", service account=\"NT "
                           "AUTHORITY\\SYSTEM\""))
      << ToolLog();

  // The password from standard input ("-"), where the process list does not show it.
  r = Tool({"-s", "-u", "bob", "-p", "-"}, "pa55 word\n");
  EXPECT_EQ("Credentials set successfully\n", r.out);
  // The stored password changed, so the one read from standard input reached the service.
  EXPECT_NE(storedPassword, Value(HKEY_USERS, kCredentials, u"password"));
  // A user name without -p, with empty input, gets the usage text and sets nothing.
  r = Tool({"-s", "-u", "bob"}, "");
  EXPECT_EQ("Please specify both username and password with set_credentials command\n\n", r.out);

  // Texts of 256 characters and more do not fit the interface: the call fails before the service.
  r = Tool({"-s", "-u", std::string(256, 'u'), "-p", "secret"});
  EXPECT_EQ("error: unable to set credentials, unknown error\n", r.out);
  // The tool reports the failure in its text; its exit code is still 0.
  EXPECT_EQ(0, r.exitCode);

  // Deleting prints nothing and removes the key; a second delete fails with the node's path.
  r = Tool({"-d"});
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("<no key>", Value(HKEY_USERS, kCredentials, u"username"));
  EXPECT_EQ("error: failed to delete registry node - S-1-5-18\\Software\\Vemto Networks\\VemtoSentrelService\n",
            Tool({"-d"}).out);
}

TEST_F(InfoAgainstService, SettingsAndCredentialsReachTheServicesConfiguration) {
  // The service loads its configuration once it has a gateway and credentials; it looks often.
  SetDword(kParameters, u"ConfigurationPollInterval", 50);
  StartService();
  ASSERT_TRUE(WaitUntilServing()) << ServiceLog();

  // The expected texts are the tool's own, compared character for character.
  EXPECT_EQ("Certifiate checking configured succcessfully\n", Tool({"--ignore_ssl_errors", "true"}).out);
  EXPECT_EQ("dword:1", Value(HKEY_LOCAL_MACHINE, kParameters, u"IgnoreSSLErrors"));
  EXPECT_EQ("Client cert store location configured succcessfully\n",
            Tool({"--set_client_certstore", "system", "MY"}).out);
  EXPECT_EQ("system", Value(HKEY_LOCAL_MACHINE, kParameters, u"ClientCertStoreLocation"));
  EXPECT_EQ("MY", Value(HKEY_LOCAL_MACHINE, kParameters, u"ClientCertStoreName"));
  ASSERT_EQ("Credentials set successfully\n", Tool({"-s", "-u", "alice", "-p", "secret"}).out);
  // A gateway that refuses connections: the service loads its configuration and retries its logon.
  SetString(std::u16string(kParameters) + u"\\VPNServers", u"Server0", u"https://127.0.0.1:9/");

  // Asks for the configuration every 100 ms, for at most 30 s, until the stored user name shows in
  // it.
  std::string config;
  for (auto end = steady_clock::now() + milliseconds(30000);
       config.find("UserName: alice") == std::string::npos && steady_clock::now() < end;
       std::this_thread::sleep_for(milliseconds(100)))
    config = Tool({"-c"}).out;
  EXPECT_EQ("Sentrel service version: 7261, 2025, 1009, 1418\n"
            "Logon Attempts interval in seconds: 30\n"
            "UserName: alice\n"
            "Password: ***\n"
            "Number of VPN Servers: 1\n"
            "VPN Server0: https://127.0.0.1:9/\n"
            "Ignoring SSL errors\n"
            "Client Certificate Store Location: system\n"
            "Client Certificate Store Name: MY\n\n",
            config)
      << ServiceLog();

  // Switching the policy off stores 0 rather than deleting the value.
  EXPECT_EQ("Certifiate checking configured succcessfully\n", Tool({"-x", "false"}).out);
  EXPECT_EQ("dword:0", Value(HKEY_LOCAL_MACHINE, kParameters, u"IgnoreSSLErrors"));
  EXPECT_EQ("Client cert store configuration removed successfully\n", Tool({"--remove_client_certstore"}).out);
  EXPECT_EQ("<none>", Value(HKEY_LOCAL_MACHINE, kParameters, u"ClientCertStoreLocation"));
  EXPECT_EQ("<none>", Value(HKEY_LOCAL_MACHINE, kParameters, u"ClientCertStoreName"));
  // Removing the store again fails, since both values are gone.
  EXPECT_EQ("error: failed to remove client certificate store location\n", Tool({"-r"}).out);
}

// Credentials are set by root first, so each refused change can be checked against the stored
// password.
TEST_F(InfoAgainstService, AnUnprivilegedCallerIsRefusedWhatItMayNotChange) {
  StartService();
  ASSERT_TRUE(WaitUntilServing()) << ServiceLog();
  ASSERT_EQ("Credentials set successfully\n", Tool({"-s", "-u", "alice", "-p", "secret"}).out);
  const std::string stored = Value(HKEY_USERS, kCredentials, u"password");

  // Reading the status is allowed to the unprivileged account.
  EXPECT_EQ("Sentrel service is running\n", Tool({"-i"}, "", kNobody).out);
  EXPECT_EQ("Failed to set credentials. Please check that you have permissions to set service credentials.\n",
            Tool({"-s", "-u", "eve", "-p", "evil"}, "", kNobody).out);
  EXPECT_EQ(stored, Value(HKEY_USERS, kCredentials, u"password"));
  EXPECT_EQ("error: failed to delete registry node - S-1-5-18\\Software\\Vemto Networks\\VemtoSentrelService\n",
            Tool({"-d"}, "", kNobody).out);
  EXPECT_EQ(stored, Value(HKEY_USERS, kCredentials, u"password"));
  EXPECT_EQ("error: failed to set configuration for ignoring server SSL certificate errors\n",
            Tool({"-x", "true"}, "", kNobody).out);
  EXPECT_EQ("error: failed to set configuration for client certificate store location\n",
            Tool({"-l", "system", "MY"}, "", kNobody).out);
  // The Parameters key was never created in this root, so the refused calls did not create it
  // either.
  EXPECT_EQ("<no key>", Value(HKEY_LOCAL_MACHINE, kParameters, u"IgnoreSSLErrors"));
  // The account's own log, in its own temporary folder.
  const passwd* account = getpwuid(kNobody);
  ASSERT_TRUE(account);
  // The unprivileged account logs to its own profile's temporary folder below the root, not to
  // Windows/Temp.
  const std::string log = root_.Contents("Users/" + std::string(account->pw_name) + "/AppData/Local/Temp/VemtoSentrelInfo.log");
  EXPECT_NE(std::string::npos, log.find("command = \"credentials\", user=\"eve\"")) << log;
}

TEST_F(InfoAgainstService, AnUnsignedCopyOfTheToolIsRefused) {
  StartService();
  ASSERT_TRUE(WaitUntilServing()) << ServiceLog();
  // The unsigned tool is run directly, as root, so only its signature sets it apart from the
  // signed one.
  Result r = RunProgram(kUnsignedTool, {"-i"});
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ("error: unable to get service status, unknown error\n", r.out);
  EXPECT_EQ("error: unable to set credentials, unknown error\n",
            RunProgram(kUnsignedTool, {"-s", "-u", "mallory", "-p", "x"}).out);
  EXPECT_EQ("<no key>", Value(HKEY_USERS, kCredentials, u"username"));
  // The service logs the refusal.
  EXPECT_NE(std::string::npos, ServiceLog().find("with RPC_S_ACCESS_DENIED.")) << ServiceLog();
  // The signed tool still gets in once the refused one is gone.
  EXPECT_EQ("Sentrel service is running\n", Tool({"-i"}).out);
}

TEST_F(InfoAgainstService, WhereItPrintsUnknownErrorTheToolSaysWhyOnStandardError) {
  StartService();
  ASSERT_TRUE(WaitUntilServing()) << ServiceLog();
  // Each case pairs the exact standard output with text that must appear somewhere on standard
  // error.
  const struct {
    std::string program;
    std::vector<std::string> args;
    std::string out;
    std::string err;
  } cases[] = {
      {kUnsignedTool, {"-i"}, "error: unable to get service status, unknown error\n",
       "cause: 5 (0x5) Access is denied.\nThe service refused this program's signature"},
      {kTool, {"-a", "no-such-account", "-i"}, "error: unable to get service status, unknown error\n",
       "The target principal name is incorrect.\nNo such account: \"no-such-account\""},
      {kTool, {"-a", "nobody", "-c"}, "error: Failed to get version, unknown error\n",
       "The service does not run under the account \"nobody\""},
      {kTool, {"-s", "-u", "alice", "-p", std::string(256, 'p')}, "error: unable to set credentials, unknown error\n",
       "cause: 1734 (0x6c6) The array bounds are invalid.\nThe input is longer than 255 characters"},
  };
  for (const auto& c : cases) {
    // Run as root from the build tree; c.args[0] labels a failing case.
    const Result r = RunProgram(c.program, c.args);
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ(c.out, r.out) << c.args[0];
    EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
  }
  // Another client holds the service's one connection.
  int in[2], out[2];
  ASSERT_EQ(0, pipe2(in, O_CLOEXEC));
  ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
  const pid_t holder = fork();
  if (holder == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execl(kRpcClient.c_str(), kRpcClient.c_str(), "connect", "wait", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  std::string said;
  char buf[256];
  ssize_t n;
  while (said.find("waiting") == std::string::npos && (n = read(out[0], buf, sizeof buf)) > 0)
    said.append(buf, static_cast<size_t>(n));
  // Its connect line must carry 0x20000000 printed in decimal.
  EXPECT_NE(std::string::npos, said.find("connect " + std::to_string(0x20000000))) << said;
  // Taken while the holder still keeps its connection; its pipes are closed and it is reaped only
  // afterwards.
  const Result busy = Tool({"-i"});
  close(in[1]);
  close(out[0]);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ("error: unable to get service status, unknown error\n", busy.out);
  EXPECT_NE(std::string::npos, busy.err.find("The service serves one client at a time")) << busy.err;

  // Without -p and without a terminal the password is not read from the pipe, and nothing is sent.
  const Result r = Tool({"-s", "-u", "bob"}, "secret\n");
  EXPECT_EQ("Please specify both username and password with set_credentials command\n\n", r.out);
  EXPECT_EQ("<no key>", Value(HKEY_USERS, kCredentials, u"username"));
  // The service is still answering after the held connection ended.
  EXPECT_EQ("Sentrel service is running\n", Tool({"-i"}).out);
}

TEST_F(InfoAgainstService, ThePasswordPromptDoesNotEcho) {
  StartService();
  ASSERT_TRUE(WaitUntilServing()) << ServiceLog();
  int master = -1;
  // forkpty gives the tool a terminal of its own, so it prompts for the missing password there.
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(kTool.c_str(), kTool.c_str(), "-s", "-u", "carol", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string screen;
  // Gathers the terminal's output into `screen` until `text` appears, for at most 20 s, polling in
  // 100 ms steps; read returning 0 or an error ends the wait early.
  auto readFor = [&](const std::string& text) {
    for (auto end = steady_clock::now() + milliseconds(20000);
         screen.find(text) == std::string::npos && steady_clock::now() < end;) {
      pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      screen.append(buf, static_cast<size_t>(n));
    }
    return screen.find(text) != std::string::npos;
  };
  // The password is typed as soon as the prompt shows.
  const bool prompted = readFor("Password: ");
  EXPECT_TRUE(prompted) << screen;
  if (prompted) {
    // Ten bytes: the nine of the password and its newline.
    EXPECT_EQ(10, write(master, "hush-hush\n", 10));
  }
  EXPECT_TRUE(readFor("Credentials set successfully")) << screen;
  // With echo off, the typed password never shows on the terminal.
  EXPECT_EQ(std::string::npos, screen.find("hush")) << screen;
  int status = 0;
  pid_t done = 0;
  // Waits up to 1000 × 10 ms = 10 s for the tool to exit.
  for (int i = 0; i < 1000 && (done = waitpid(pid, &status, WNOHANG)) == 0; ++i) usleep(10000);
  if (done == 0) {  // still waiting for input: the test has failed already
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The typed password was stored.
  EXPECT_NE("<no key>", Value(HKEY_USERS, kCredentials, u"password"));
}
