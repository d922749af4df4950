// The tool's command line and the commands that work without the service, run in this process
// against a registry in a throwaway root: help and parse failures with their exit codes, the
// order of commands, the registry commands with their texts, and the service commands while no
// service runs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/recording_log.h"
#include "info/sentrels_info.h"
#include "platform/resources.h"
#include "platform/testing/test_root.h"
#include "platform/utf.h"
#include "platform/windows.h"

namespace vemto_platform {
namespace {
// Resource 20000 is the string the tool loads as its service name, so every registry path it
// builds in these tests contains VemtoSentrelService.
const StringResource kStrings[] = {{20000, u"VemtoSentrelService"}};
}  // namespace
extern const ProgramResources kProgramResources = {kStrings, 1, false, 0, 0, 0, 0};
}  // namespace vemto_platform

namespace {

// The key SentrelsInfoMain builds for the service's parameters, without its trailing backslash;
// the registry commands write their values here.
const WCHAR kParameters[] = u"SYSTEM\\CurrentControlSet\\Services\\VemtoSentrelService\\Parameters";
// Where delete_credentials looks under HKEY_USERS for the default account: S-1-5-18 is the
// well-known SID of NT AUTHORITY\SYSTEM, followed by the path the tool appends to it.
const WCHAR kCredentials[] = u"S-1-5-18\\Software\\Vemto Networks\\VemtoSentrelService";

struct ToolRun {
  int exitCode;
  std::string out;
  std::string err;
};

std::string Value(HKEY root, LPCWSTR path, LPCWSTR name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return "<no key>";
  BYTE data[600] = {};
  // Two bytes fewer than the buffer are offered, so the zeroed tail ends a string read back even
  // if it was stored without its terminator.
  DWORD size = sizeof data - 2, type = 0;
  const LONG rc = RegQueryValueExW(key, name, nullptr, &type, data, &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return "<none>";
  if (type == REG_DWORD) return "dword:" + std::to_string(*reinterpret_cast<DWORD*>(data));
  return vemto_platform::Utf16ToUtf8(reinterpret_cast<WCHAR*>(data));
}

// Stores a REG_SZ whose byte size includes the terminator: u"MY" gives (2 + 1) * 2 = 6 bytes. A
// failed create ends only this helper, through ASSERT_EQ, and marks the test failed.
void SetString(HKEY root, LPCWSTR path, LPCWSTR name, const std::u16string& text) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr));
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * 2));
  RegCloseKey(key);
}

// Each test gets its own throwaway registry root and recording log, so registry values and log
// lines from one test do not reach the next.
class InfoTool : public ::testing::Test {
 protected:
  // Runs SentrelsInfoMain as wmain would: the program name first, a null pointer after the last
  // argument, and both output streams captured for the call only.
  ToolRun Tool(const std::vector<std::u16string>& args) {
    std::vector<std::u16string> all = {u"VemtoSentrelInfo"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<WCHAR*> argv;
    // The pointers point into all, which outlives the call, and &a[0] gives the writable WCHAR*
    // the signature asks for.
    for (auto& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // argc counts the program name but not the trailing null: {u"--help"} runs with argc 2, and an
    // empty list with argc 1, which prints the help.
    const int code = SentrelsInfoMain(static_cast<int>(all.size()), argv.data());
    ToolRun r{code, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
    return r;
  }
  bool Logged(const std::string& text) { return log_.contains(text); }
  size_t Records() { return log_.snapshot().size(); }

  vemto_platform::TestRoot root_;
  URecordingLog log_{63};
};

}  // namespace

// Covers the four ways the help is reached: no arguments, --help, and -h before or after a command
// word; in each the help wins, no command runs and the exit code is 0.
TEST_F(InfoTool, HelpListsTheOptionsInOrderAndContactsNothing) {
  for (const auto& args : {std::vector<std::u16string>{}, std::vector<std::u16string>{u"--help"},
                           std::vector<std::u16string>{u"-h", u"-i"}, std::vector<std::u16string>{u"-c", u"-h"}}) {
    const ToolRun r = Tool(args);
    EXPECT_EQ(0, r.exitCode);
    // at only moves forward, so each option must appear after the one before it, in the order
    // DescribeOptions declares them.
    size_t at = r.out.find("Allowed options:");
    ASSERT_NE(std::string::npos, at) << r.out;
    for (const char* option :
         {"--help", "--delete_credentials", "--set_credentials", "--status", "--config", "--username", "--password",
          "--account", "--ignore_ssl_errors", "--set_client_certstore", "--remove_client_certstore"}) {
      const size_t next = r.out.find(option, at);
      EXPECT_NE(std::string::npos, next) << option << " in order in\n" << r.out;
      at = next;
    }
    EXPECT_NE(std::string::npos, r.out.find("default=\"NT AUTHORITY\\SYSTEM\"")) << r.out;
    EXPECT_EQ(0u, Records()) << "no command or result record";
  }
}

// A parse failure makes SentrelsInfoMain return 1 after printing Boost's message through Print,
// which puts it on standard output (with the newline _putws adds) and in the log with the 0,,,,
// prefix, while the usage goes to standard error.
TEST_F(InfoTool, CommandLinesThatDoNotParseFailWithTheMessageAndTheUsage) {
  const struct {
    std::vector<std::u16string> args;
    const char* message;
  } cases[] = {
      {{u"--bogus"}, "unrecognised option '--bogus'"},
      {{u"-i", u"-q"}, "unrecognised option '-q'"},
      {{u"-x"}, "the required argument for option '--ignore_ssl_errors' is missing"},
      {{u"-x", u"maybe"}, "the argument ('maybe') for option '--ignore_ssl_errors' is invalid. Valid choices are 'on|off', 'yes|no', "
                            "'1|0' and 'true|false'"},
      {{u"-u", u"a", u"-u", u"b", u"-s"}, "option '--username' cannot be specified more than once"},
      // A stray word is refused, not dropped (a forgotten "-p" would leave a password unnoticed).
      {{u"-s", u"-u", u"alice", u"secret"}, "too many positional options have been specified on the command line"},
  };
  for (const auto& c : cases) {
    const ToolRun r = Tool(c.args);
    EXPECT_EQ(1, r.exitCode) << c.message;
    EXPECT_EQ(std::string(c.message) + "\n", r.out);
    EXPECT_TRUE(Logged(std::string("0,,,, ") + c.message)) << c.message;
    EXPECT_NE(std::string::npos, r.err.find("Allowed options:")) << "usage on standard error";
  }
}

// SentrelsInfoMain tries config, status, set_credentials, delete_credentials, ignore_ssl_errors,
// set_client_certstore and remove_client_certstore in that order and runs only the first one
// present; option words alone, such as -u, name no command.
TEST_F(InfoTool, TheFirstCommandInTheFixedOrderRunsAlone) {
  // Without a running service the service commands answer at once, which shows which one ran.
  EXPECT_EQ("Sentrel service is not running\n", Tool({u"-x", u"true", u"-i"}).out);
  EXPECT_EQ("<no key>", Value(HKEY_LOCAL_MACHINE, kParameters, u"IgnoreSSLErrors"));
  // config precedes status; with the service down its version request fails as not running, so
  // config throws and the catch prints the exception's message.
  EXPECT_EQ("error: Failed to get version, Sentrel service not running\n", Tool({u"-i", u"-c"}).out);
  EXPECT_EQ("Unable to set credentials because Sentrel service is not running\n",
            Tool({u"-d", u"-s", u"-u", u"alice", u"-p", u"secret"}).out);
  EXPECT_EQ("error command not found\n", Tool({u"-u", u"alice"}).out);
  EXPECT_TRUE(Logged("0,,,, error command not found"));
  EXPECT_TRUE(Logged("wmain, command = \"status\""));
  // The user name is logged as given, the password only as asterisks, and the account is the
  // default because -a was not given.
  EXPECT_TRUE(Logged("wmain, command = \"credentials\", user=\"alice\", password=\"******\", service account=\"NT AUTHORITY\\SYSTEM\""));
  for (const auto& line : log_.snapshot()) EXPECT_EQ(std::string::npos, line.find("secret")) << line;
}

// An empty -p value and a missing -u both stop set_credentials before it logs or contacts the
// service.
TEST_F(InfoTool, CredentialsNeedBothNames) {
  for (const auto& args : {std::vector<std::u16string>{u"-s", u"-u", u"alice", u"-p", u""},
                           std::vector<std::u16string>{u"-s", u"-p", u"secret"}}) {
    const ToolRun r = Tool(args);
    EXPECT_EQ(0, r.exitCode);
    // The message ends in its own newline and _putws adds another, hence the blank line.
    EXPECT_EQ("Please specify both username and password with set_credentials command\n\n", r.out);
  }
  EXPECT_FALSE(Logged("command = \"credentials\""));
}

// Standard input of this process made a pipe holding the text, for the life of the object.
class PipedInput {
 public:
  // The real descriptor 0 is saved first, so the destructor can restore it even if the pipe was
  // not set up. The text is written before anything reads, so it must fit in the pipe's buffer;
  // closing the write end makes a read past the text see end of input.
  explicit PipedInput(const std::string& text) : saved_(dup(0)) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    if (write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) return;
    close(fds[1]);
    dup2(fds[0], 0);
    close(fds[0]);
    clearerr(stdin);
  }
  // Restores the saved descriptor and clears stdin's end-of-file flag, so later runs read from the
  // original input.
  ~PipedInput() {
    dup2(saved_, 0);
    close(saved_);
    clearerr(stdin);
  }

 private:
  int saved_;
};

// Both cases run with a pipe as standard input, so no prompt is printed and no echo is switched
// off.
TEST_F(InfoTool, ThePasswordComesFromInputOnlyWhenAskedAndFromAPromptOnlyAtATerminal) {
  {
    // No -p and no terminal: a piped line is not taken for the password, nothing is sent.
    PipedInput input("secret\n");
    const ToolRun r = Tool({u"-s", u"-u", u"alice"});
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ("Please specify both username and password with set_credentials command\n\n", r.out);
    // ReadPassword returns empty before reading when no -p was given and standard input is no
    // terminal; the prompt would go to standard error.
    EXPECT_EQ("", r.err) << "no prompt";
    EXPECT_FALSE(Logged("command = \"credentials\""));
  }
  {
    // -p - reads the line and goes on to the service (which does not run here).
    PipedInput input("secret\n");
    const ToolRun r = Tool({u"-s", u"-u", u"alice", u"-p", u"-"});
    // The piped line, stripped of its newline, became the password, so set_credentials passed its
    // check and reached the service.
    EXPECT_EQ("Unable to set credentials because Sentrel service is not running\n", r.out);
    EXPECT_TRUE(Logged("command = \"credentials\", user=\"alice\""));
  }
  const ToolRun help = Tool({u"--help"});
  for (const char* note : {"-p -     read from standard input", "no -p    asked for at a terminal, without echo",
                           "\"system\" (the Local Machine", "\"service\" (the VemtoSentrelService store)",
                           "any other word is stored as given", "with any other count it does nothing"})
    EXPECT_NE(std::string::npos, help.out.find(note)) << note << " in\n" << help.out;
}

// Boost accepts true/false, 1/0, on/off and yes/no for a bool; ignoreSslErrors writes any true
// value as DWORD 1 and any false one as 0.
TEST_F(InfoTool, SslErrorPolicyIsWrittenAsADword) {
  for (const auto& c : {std::make_pair(u"true", "dword:1"), std::make_pair(u"false", "dword:0"),
                        std::make_pair(u"1", "dword:1"), std::make_pair(u"off", "dword:0")}) {
    const ToolRun r = Tool({u"--ignore_ssl_errors", c.first});
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ("Certifiate checking configured succcessfully\n", r.out);
    EXPECT_EQ(c.second, Value(HKEY_LOCAL_MACHINE, kParameters, u"IgnoreSSLErrors"));
  }
  EXPECT_TRUE(Logged("wmain, command = \"ignore_ssl_errors\" \"false\""));
}

// With one or three tokens setClientCertStore returns before logging or writing, so not even the
// parameters key is created; two tokens are stored as given, even a location such as anywhere.
TEST_F(InfoTool, ClientCertStoreIsSetOnlyFromTwoTokensAndRemovedValueByValue) {
  for (const auto& args : {std::vector<std::u16string>{u"-l", u"system"},
                           std::vector<std::u16string>{u"-l", u"system", u"MY", u"extra"}}) {
    const ToolRun r = Tool(args);
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("<no key>", Value(HKEY_LOCAL_MACHINE, kParameters, u"ClientCertStoreLocation"));
  }
  EXPECT_EQ("Client cert store location configured succcessfully\n", Tool({u"-l", u"anywhere", u"MY"}).out);
  EXPECT_EQ("anywhere", Value(HKEY_LOCAL_MACHINE, kParameters, u"ClientCertStoreLocation"));
  EXPECT_EQ("MY", Value(HKEY_LOCAL_MACHINE, kParameters, u"ClientCertStoreName"));
  EXPECT_TRUE(Logged("wmain, command = \"set_client_certstore\" \"anywhere\" \"MY\""));

  EXPECT_EQ("Client cert store configuration removed successfully\n", Tool({u"-r"}).out);
  EXPECT_EQ("<none>", Value(HKEY_LOCAL_MACHINE, kParameters, u"ClientCertStoreLocation"));
  EXPECT_EQ("<none>", Value(HKEY_LOCAL_MACHINE, kParameters, u"ClientCertStoreName"));

  // Without a location the name stays.
  SetString(HKEY_LOCAL_MACHINE, kParameters, u"ClientCertStoreName", u"MY");
  // With no location value to delete, removeClientCertStore throws at its first step, before it
  // touches the name.
  EXPECT_EQ("error: failed to remove client certificate store location\n", Tool({u"-r"}).out);
  EXPECT_EQ("MY", Value(HKEY_LOCAL_MACHINE, kParameters, u"ClientCertStoreName"));
}

// delete_credentials resolves the account's SID and deletes the service's key under HKEY_USERS;
// each failure is printed from the exception, and success prints nothing.
TEST_F(InfoTool, CredentialsAreDeletedFromTheServiceAccountsHive) {
  EXPECT_EQ("error: account name is empty\n", Tool({u"-d", u"-a", u""}).out);
  EXPECT_EQ("error: failed to get sid for account, no-such-account\n", Tool({u"-d", u"-a", u"no-such-account"}).out);
  // The default account resolves to S-1-5-18, but before any credentials are written there is no
  // node to delete.
  EXPECT_EQ("error: failed to delete registry node - S-1-5-18\\Software\\Vemto Networks\\VemtoSentrelService\n",
            Tool({u"-d"}).out);

  SetString(HKEY_USERS, kCredentials, u"username", u"protected");
  SetString(HKEY_USERS, kCredentials, u"password", u"protected");
  const ToolRun r = Tool({u"--delete_credentials"});
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("<no key>", Value(HKEY_USERS, kCredentials, u"username"));
  // The parent key survives the deletion; x is a value never written, so only the key's existence
  // is tested.
  EXPECT_NE("<no key>", Value(HKEY_USERS, u"S-1-5-18\\Software\\Vemto Networks", u"x"));
  EXPECT_TRUE(Logged("wmain, command = \"delete_credentials\", service account=\"NT AUTHORITY\\SYSTEM\""));
}
