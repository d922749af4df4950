// VemtoSentrelService's RPC interfaces as the console tool meets them: the service runs as a
// process of its own (console run, the test's root), its callers are processes of their own (the
// tests' client program, signed by the build), as root and as an unprivileged account.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/reg_access.h"
#include "platform/registry.h"
#include "platform/testing/test_child.h"
#include "platform/testing/test_root.h"
#include "platform/testing/test_spawn.h"
#include "platform/utf.h"
#include "sentrel/data_encryption.h"
#include "sentrel/testpeer/sentrels_rpc_test_client.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using vemto_platform::TestChild;

const std::string kSuccess = "536870912";  // 0x20000000
const std::string kFailure = "536870918";  // 0x20000006
const WCHAR kParameters[] = u"SYSTEM\\CurrentControlSet\\Services\\VemtoSentrelService\\Parameters";
// The service runs as root: LocalSystem, whose hive is its current user's.
const WCHAR kCredentials[] = u"S-1-5-18\\Software\\Vemto Networks\\VemtoSentrelService";

class ServiceRpc : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the service and an unprivileged caller need root";
    SetDword(kParameters, u"ConfigurationPollInterval", 50);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 1500 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10000);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        ADD_FAILURE() << "the service did not stop on SIGTERM";
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
  }

  void SetDword(LPCWSTR key, LPCWSTR name, DWORD value) {
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr));
    RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(k);
  }
  // A stored credential value, opened again; "<none>" when there is none.
  std::string Stored(LPCWSTR name) {
    const CString text = SGetRegistryAsString(HKEY_USERS, kCredentials, name);
    if (text.GetLength() == 0) return "<none>";
    CString clear;
    vemto::crypto::decryptPersistentString(text, clear);
    return vemto_platform::Utf16ToUtf8(static_cast<LPCWSTR>(clear));
  }

  // The service in a console run; true once its RPC interfaces are served.
  bool StartService() {
    const vemto_platform::SpawnOutput inherited{""};
    pid_ = vemto_platform::SpawnWithOutput({VEMTO_SERVICE_PROGRAM, "-debug"}, vemto_platform::SpawnOutput(), &inherited);
    return pid_ > 0 && WaitForLog("Service VemtoSentrelService successfully started");
  }
  std::string Log() const { return vemto_test::ReadWholeFile(root_.C("Windows/Temp/VemtoSentrelService.log")); }
  bool WaitForLog(const std::string& text, milliseconds limit = milliseconds(20000)) const {
    for (auto end = steady_clock::now() + limit; steady_clock::now() < end; std::this_thread::sleep_for(milliseconds(20)))
      if (Log().find(text) != std::string::npos) return true;
    return false;
  }

  // A client run to its end: its output lines ("--uid N" first: as that account).
  std::vector<std::string> Run(const std::vector<std::string>& args) {
    int status = -1;
    std::vector<std::string> lines =
        vemto_platform::RunChildToEnd(SentrelsRpcClientCommand(VEMTO_SENTRELS_RPC_CLIENT, args), &status);
    EXPECT_EQ(0, status);
    return lines;
  }

  vemto_platform::TestRoot root_{vemto_platform::TestRoot::WithDrive{}, 0755};
  pid_t pid_ = -1;
};

TEST_F(ServiceRpc, OneClientAtATimeAndItsCredentialsOnlyFromAPrivilegedCaller) {
  ASSERT_TRUE(StartService()) << Log();

  TestChild first;
  ASSERT_TRUE(first.Start({VEMTO_SENTRELS_RPC_CLIENT, "connect", "version", "wait"}));
  EXPECT_EQ("connect " + kSuccess, first.ReadLine());
  EXPECT_EQ("version " + kSuccess + " 7261, 2025, 1009, 1418", first.ReadLine());
  ASSERT_EQ("waiting", first.ReadLine());
  EXPECT_EQ((std::vector<std::string>{"version 6 <null>", "setcred 6", "extconfig 6", "pause 6", "connect 5"}),
            Run({"version", "setcred", "intruder", "x", "extconfig", "pause", "1", "connect"}));
  first.CloseStdin();
  EXPECT_EQ(0, first.Wait());
  EXPECT_TRUE(WaitForLog("has been disconnected.")) << Log();

  // Root writes both values; 255 characters pass, 256 are refused by the stub.
  const std::string longest(255, 'x');
  EXPECT_EQ((std::vector<std::string>{"connect " + kSuccess, "setcred " + kSuccess,
                                      "setcred raised 1734", "close " + kSuccess + " null"}),
            Run({"connect", "setcred", "alice", "@255", "setcred", "@256", "p", "close"}));
  EXPECT_EQ("alice", Stored(u"username"));
  EXPECT_EQ(longest, Stored(u"password"));

  // An unprivileged account may not write the service's credentials: nothing changes.
  EXPECT_EQ((std::vector<std::string>{"connect " + kSuccess, "setcred " + kFailure, "close " + kSuccess + " null"}),
            Run({"--uid", "65534", "connect", "setcred", "mallory", "stolen", "close"}));
  EXPECT_EQ("alice", Stored(u"username"));
  EXPECT_EQ(longest, Stored(u"password"));
  EXPECT_EQ(std::string::npos, Log().find("stolen"));
}

TEST_F(ServiceRpc, RecordsReadBackTheRegistryAndAKilledClientResumesTheVpn) {
  ASSERT_EQ(0, AddRegistryStringValueW(HKEY_LOCAL_MACHINE, CString(kParameters) + u"\\VPNServers", u"Server0",
                                       u"https://127.0.0.1:9/"));
  SetDword(kParameters, u"LogonAttemptsInterval", 4294967);  // 4294967000 ms: more than 32 bits hold
  SetDword(kParameters, u"IgnoreSSLErrors", 1);
  ASSERT_EQ(0, AddRegistryStringValueW(HKEY_LOCAL_MACHINE, kParameters, u"ClientCertStoreLocation", u"service"));
  ASSERT_EQ(0, AddRegistryStringValueW(HKEY_LOCAL_MACHINE, kParameters, u"ClientCertStoreName", u"MY"));
  ASSERT_TRUE(StartService()) << Log();
  // Credentials stored over RPC reach the core when the service looks for them.
  EXPECT_EQ((std::vector<std::string>{"connect " + kSuccess, "setcred " + kSuccess, "close " + kSuccess + " null"}),
            Run({"connect", "setcred", "bob", "s3cret", "close"}));
  ASSERT_TRUE(WaitForLog("connecting to server 'https://127.0.0.1:9/'")) << Log();

  TestChild client;
  ASSERT_TRUE(client.Start({VEMTO_SENTRELS_RPC_CLIENT, "connect", "extconfig", "config", "pause", "1", "wait"}));
  EXPECT_EQ("connect " + kSuccess, client.ReadLine());
  EXPECT_EQ("extconfig " + kSuccess + " bob|s3cret|2147483647|1|1|327680|VemtoSentrelService\\MY|https://127.0.0.1:9/",
            client.ReadLine());
  EXPECT_EQ("config " + kSuccess + " bob|s3cret|2147483647|1|https://127.0.0.1:9/", client.ReadLine());
  EXPECT_EQ("pause 0", client.ReadLine());
  ASSERT_EQ("waiting", client.ReadLine());
  EXPECT_EQ("connect 5", Run({"connect"})[0]);

  client.Kill(SIGKILL);
  client.Wait();
  EXPECT_TRUE(WaitForLog("Leave: ret=")) << Log();
  EXPECT_TRUE(WaitForLog("has been disconnected.")) << Log();
  EXPECT_NE(std::string::npos, Log().find("NLA to initiate connect based on location")) << Log();
  EXPECT_EQ((std::vector<std::string>{"connect " + kSuccess, "close " + kSuccess + " null"}), Run({"connect", "close"}));
  EXPECT_EQ(std::string::npos, Log().find("s3cret"));
}

}  // namespace
