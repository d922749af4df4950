// VemtoSentrelService in its console run under a throwaway root, configured for the testbed
// gateway with stored credentials: it logs on (the pre-logon signed with the test key), starts
// its tunnel manager, opens the control channel over TLS and the session protocol to the
// testbed's control-channel peer, takes its configuration and is connected; it fetches the
// default resource and meets the resource refusal. A pause disconnects, the peer's close brings
// a new hello, a gateway refusing the control channel's tunnel with 504 ends the session and the
// next cycle logs on anew, and a stop logs out. VemtoSentrelInfo reads the service throughout.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/reg_access.h"
#include "gateway/lumbrix.h"
#include "gateway_test_host.h"
#include "platform/code_signing.h"
#include "platform/registry.h"
#include "platform/testing/test_child.h"
#include "platform/testing/test_root.h"
#include "platform/testing/test_spawn.h"
#include "platform/utf.h"
#include "sentrel/testpeer/sentrels_rpc_test_client.h"
#include "testbed_client.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testbed::json;

const WCHAR kParameters[] = u"SYSTEM\\CurrentControlSet\\Services\\VemtoSentrelService\\Parameters";

const json kConfiguration = {
    {"network_access",
     {{{"id", "na1"},
       {"tunnels", {{{"dnsSplitIncludeFilter", "*.corp.example:53"}, {"codecs", {{"nullCodec", nullptr}}}}}}}}}};

class ServiceOnTestbed : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the service runs as LocalSystem (root)";
    bed_.reset(new testbed::Testbed(
        {{"pki", {{"key_type", "ec"}}},
         {"listeners",
          {{{"name", "gw"}, {"role", "gateway"}, {"tls", json::object()}},
           {{"name", "ctrl"}, {"role", "lithweave"}, {"config", {{"configuration", kConfiguration}}}}}},
         {"gateway",
          {{"twyne", {{"targets", {{"127.0.0.1:3701", "ctrl"}}}}},
           {"favorites", {{"items", {{{"name", "Network Access"}, {"params", "resource_id=/Common/na1"}}}}}},
           // This test is about the session: the resource's parameters are refused, so nothing
           // is dialled in the machine's own network namespace.
           {"connect_params", {{"default", {{"status", 500}}}}}}}}));
    ASSERT_EQ("", vemto_platform::InstallCertificate(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"Root", bed_->pki("root")));
    const CString keyHex(vemto_platform::Utf8ToUtf16(gateway_test::DefaultKeyHex().c_str()).c_str());
    ASSERT_EQ(0, AddRegistryStringValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vemto Networks\\RemoteAccess",
                                         kPrelogonKeyValueName, keyHex, KEY_WOW64_64KEY));
    const std::string server = "https://127.0.0.1:" + std::to_string(bed_->port("gw")) + "/";
    ASSERT_EQ(0, AddRegistryStringValueW(HKEY_LOCAL_MACHINE, CString(kParameters) + u"\\VPNServers", u"Server0",
                                         CString(vemto_platform::Utf8ToUtf16(server.c_str()).c_str())));
    SetDword(u"ConfigurationPollInterval", 50);
    SetDword(u"LogonAttemptsInterval", 1);
    // The stand-in service manager, through which VemtoSentrelInfo sees the service running.
    for (const char* dir : {"/usr", "/usr/bin", "/run", "/run/systemd", "/run/systemd/system", "/run/standin"})
      mkdir((root_.path() + dir).c_str(), 0755);
    std::ofstream(root_.path() + "/usr/bin/systemctl") << vemto_test::ReadWholeFile(VEMTO_SYSTEMCTL_STANDIN);
    chmod((root_.path() + "/usr/bin/systemctl").c_str(), 0755);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void SetDword(LPCWSTR name, DWORD value) {
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParameters, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr));
    RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(k);
  }

  // The service in its console run, its standard output kept in a file of the root.
  void StartService() {
    const vemto_platform::SpawnOutput inherited{""};
    pid_ = vemto_platform::SpawnWithOutput({VEMTO_SERVICE_PROGRAM, "-debug"}, {OutputPath()}, &inherited);
    ASSERT_GT(pid_, 0);
    std::ofstream(root_.path() + "/run/standin/VemtoSentrelService.service.pid") << pid_ << "\n";
  }
  std::string OutputPath() const { return root_.path() + "/service.out"; }
  std::string Output() const { return vemto_test::ReadWholeFile(OutputPath()); }
  std::string Log() const { return vemto_test::ReadWholeFile(root_.C("Windows/Temp/VemtoSentrelService.log")); }
  // The end of the log, for a failing check's message.
  std::string Tail() const {
    const std::string out = Log();
    return out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
  }
  // The log's failure records, for a failing check's message.
  std::string Failures() const {
    std::string out, line;
    std::istringstream all(Log());
    while (std::getline(all, line))
      if (line.find("EXCEPTION") != std::string::npos || line.find("failed") != std::string::npos) out += line + "\n";
    return out.substr(0, 8000);
  }
  // How often the log holds the text. The console lines are in the log as well, and the log is
  // written record by record where the console output to a file is buffered.
  size_t Count(const std::string& text) const {
    const std::string out = Log();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }
  // Waits until the log holds the text `times` times.
  bool WaitForOutput(const std::string& text, size_t times = 1, milliseconds limit = milliseconds(40000)) const {
    for (auto end = steady_clock::now() + limit; steady_clock::now() < end; std::this_thread::sleep_for(milliseconds(50)))
      if (Count(text) >= times) return true;
    return false;
  }
  std::vector<std::string> Rpc(const std::vector<std::string>& args) {
    int status = -1;
    return vemto_platform::RunChildToEnd(SentrelsRpcClientCommand(VEMTO_SENTRELS_RPC_CLIENT, args), &status);
  }
  std::string Info(const std::string& option) {
    int status = -1;
    std::string all;
    for (const std::string& line : vemto_platform::RunChildToEnd({VEMTO_INFO_PROGRAM, option}, &status))
      all += line + "\n";
    return all;
  }
  // The tunnel manager's command port, as the service logged it.
  int CommandPort() const {
    std::smatch m;
    const std::string log = Log();
    static const std::regex listening("Listening for incoming control connections \\(\\[127\\.0\\.0\\.1\\]:(\\d+)\\)");
    return std::regex_search(log, m, listening) ? std::stoi(m[1]) : -1;
  }
  // True when nothing listens on the loopback port.
  static bool NothingListens(int port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<USHORT>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool refused = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
    closesocket(s);
    return refused;
  }

  vemto_platform::TestRoot root_{vemto_platform::TestRoot::WithDrive{}, 0755};
  std::unique_ptr<testbed::Testbed> bed_;
  pid_t pid_ = -1;
};

TEST_F(ServiceOnTestbed, LogsOnConnectsPausesReconnectsAndLogsOut) {
  StartService();
  ASSERT_TRUE(WaitForOutput("Service VemtoSentrelService successfully started", 1, milliseconds(20000))) << Log();
  const std::string ok = "536870912";
  ASSERT_EQ((std::vector<std::string>{"connect " + ok, "setcred " + ok, "close " + ok + " null"}),
            Rpc({"connect", "setcred", "user", "password", "close"}));

  // Logged on with a signed pre-logon, connected over the control channel.
  ASSERT_TRUE(WaitForOutput("connected to server")) << Failures() << bed_->log();
  EXPECT_EQ(true, bed_->wait("prelogon_inspection")["signature_ok"]);
  EXPECT_EQ(true, bed_->wait("logon")["password_ok"]);
  EXPECT_EQ(true, bed_->wait("tunnel_open", {{"tunnel", "twyne"}})["known"]);
  EXPECT_FALSE(bed_->records("tls").empty());
  bed_->wait("lithweave_msg", {{"dir", "in"}, {"name", "clientHelloMsg"}});
  EXPECT_EQ("Sentrel service is running\n", Info("--status"));
  EXPECT_NE(std::string::npos, Info("--config").find("UserName: user\n"));

  // The default resource is fetched and connected: it asks for its parameters, is refused, and
  // the cycle waits and asks again.
  bed_->wait("favorites_request", json::object(), milliseconds(20000));
  ASSERT_TRUE(WaitForOutput("connecting NA resource 'resource_id=/Common/na1'")) << Tail();
  EXPECT_EQ("resource_id=/Common/na1", bed_->wait("connect_params", json::object(), milliseconds(20000))["selector"]);
  const int commandPort = CommandPort();
  ASSERT_GT(commandPort, 0) << Log();

  // The peer closes the control channel: the client opens it again with a new hello.
  const long beforeClose = bed_->call("records", {{"kind", "lithweave_msg"}})["last"].get<long>();
  bed_->call("lithweave", {{"actions", {{{"do", "close"}}}}});
  bed_->wait("lithweave_msg", {{"dir", "in"}, {"name", "clientHelloMsg"}}, milliseconds(30000), beforeClose);

  // A pause: disconnected, the control channel ends, the command port is free again, and the
  // cycle logs out.
  const size_t connects = Count("connected to server");
  vemto_platform::TestChild pauser;
  ASSERT_TRUE(pauser.Start({VEMTO_SENTRELS_RPC_CLIENT, "connect", "pause", "1", "wait"}));
  EXPECT_EQ("connect " + ok, pauser.ReadLine());
  EXPECT_EQ("pause 0", pauser.ReadLine());
  ASSERT_EQ("waiting", pauser.ReadLine());
  ASSERT_TRUE(WaitForOutput("disconnected from server")) << Tail();
  bed_->wait("lithweave_eof", json::object(), milliseconds(20000));
  EXPECT_TRUE(NothingListens(commandPort));
  bed_->wait("hangup", json::object(), milliseconds(20000));

  // Resumed while the gateway refuses the control channel's tunnel with 504: the session is
  // invalid, the service logs out, and the next cycle logs on anew.
  const long lastLogon = bed_->records("logon").back()["seq"].get<long>();
  const size_t logons = Count("creating a new session");
  bed_->configure("gateway", {{"tunnel", {{"status", 504}}}});
  pauser.CloseStdin();
  pauser.Wait();
  ASSERT_TRUE(WaitForOutput("session is not valid - server disconnected", 1, milliseconds(60000))) << Failures();
  bed_->configure("gateway", {{"tunnel", {{"status", 200}}}});
  ASSERT_TRUE(WaitForOutput("creating a new session", logons + 2, milliseconds(60000))) << Tail();
  ASSERT_TRUE(WaitForOutput("connected to server", connects + 2, milliseconds(60000))) << Failures();
  EXPECT_FALSE(bed_->records("logon", json::object(), lastLogon).empty());
  EXPECT_EQ("Sentrel service is running\n", Info("--status"));

  // A stop logs out: the gateway sees the hang-up of the session.
  const long lastHangup = bed_->records("hangup").back()["seq"].get<long>();
  kill(pid_, SIGINT);
  bool exited = false;
  for (int i = 0; i < 3000 && !exited; ++i) {
    exited = waitpid(pid_, nullptr, WNOHANG) == pid_;
    if (!exited) usleep(10000);
  }
  ASSERT_TRUE(exited) << Failures();
  pid_ = -1;
  bed_->wait("hangup", json::object(), milliseconds(10000), lastHangup);
  EXPECT_EQ("Sentrel service is not running\n", Info("--status"));
}

}  // namespace
