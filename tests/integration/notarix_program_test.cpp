// NotarixService as a real process under a service manager (a notification socket this test
// listens on): installed, answering CertCheck for a trusted caller with the signature of its
// nonce, stopped by SIGTERM, with its shared log file telling each step; and as local accounts
// attack it: outsiders with foreign code in the signed caller, floods of idle connections, frames
// announcing more than any bind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <memory>
#include <vector>

#include "platform/accounts.h"
#include "platform/registry.h"
#include "platform/testing/test_child.h"
#include "platform/testing/test_connection_flood.h"
#include "platform/testing/test_dgram_socket.h"
#include "program_process.h"
#include "raw_rpc_client.h"
#include "servicehost/openssl_cert_test_util.h"
#include "platform/testing/test_root.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

const std::string kProgram = VEMTO_NX_PROGRAM;
const WCHAR kParameters[] = u"SYSTEM\\CurrentControlSet\\Services\\NotarixService\\Parameters";

class NotarixProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "installing a service is root's";
  }
  std::string Log() const { return vemto_test::ReadWholeFile(certs.dir() + "/../var/lib/vemto/c/Windows/Temp/logterminal.txt"); }
  std::string Call(const std::string& certInfo, const std::string& nonce) {
    vemto_platform::TestChild child;
    EXPECT_TRUE(child.Start({VEMTO_NX_SIGNED_CLIENT, "--level", "6", certInfo, "", nonce}));
    const std::string line = child.ReadLine();
    EXPECT_EQ(0, child.Wait());
    return line;
  }
  // The signed caller's output lines, run by the command before it (setpriv, env).
  std::vector<std::string> CallAs(std::vector<std::string> command) {
    for (const char* a : {VEMTO_NX_SIGNED_CLIENT, "--level", "6", kMachine, "", "AQID"}) command.push_back(a);
    vemto_platform::TestChild child;
    EXPECT_TRUE(child.Start(command));
    std::vector<std::string> lines;
    for (std::string l = child.ReadLine(); !l.empty(); l = child.ReadLine()) lines.push_back(l);
    EXPECT_EQ(0, child.Wait());
    return lines;
  }
  // Installed and started under the test's service manager; true once it serves CertCheck.
  bool StartService() {
    certs.MakeCa("ca", "/CN=Test CA/O=Org");
    certs.MakeCert("machine", "/CN=machine.example.com/O=Org", "ca", "0A1B");
    certs.InstallWithKey("machine", u"MY");
    {
      ProgramProcess install(kProgram, {"-Service"}, {});
      if (install.Wait() != 0) return false;
    }
    service_ = std::make_unique<ProgramProcess>(
        kProgram, std::vector<std::string>{},
        std::vector<std::string>{"NOTIFY_SOCKET=" + manager_.path(), "VEMTO_SYSLOG_SOCKET=" + syslog_.path()});
    for (auto end = steady_clock::now() + milliseconds(15000); steady_clock::now() < end;
         std::this_thread::sleep_for(milliseconds(50)))
      if (Log().find("Service NotarixService successfully started") != std::string::npos) return true;
    return false;
  }
  // The lines of the system log holding `text` that came within `ms`.
  int SyslogLines(const std::string& text, int ms) {
    int n = 0;
    std::string line;
    while (syslog_.Receive(&line, ms)) n += line.find(text) != std::string::npos;
    return n;
  }
  // The service's peak resident memory (kB).
  long PeakKb() {
    std::istringstream status(vemto_test::ReadWholeFile("/proc/" + std::to_string(service_->pid()) + "/status"));
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmHWM:", 0) == 0) return atol(line.c_str() + 6);
    return -1;
  }
  void SetAllowAnyLocalCaller(DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParameters, 0, nullptr, 0, KEY_SET_VALUE,
                                             nullptr, &key, nullptr));
    RegSetValueExW(key, u"AllowAnyLocalCaller", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
  }

  static constexpr const char* kMachine = "Matched_Issuer:CN=Test CA, O=Org&Matched_SerialNumber:0A1B";
  vemto_test::OpensslCerts certs;
  vemto_platform::TestDatagramSocket manager_{"nx-notify"};
  vemto_platform::TestDatagramSocket syslog_{"nx-syslog"};
  std::unique_ptr<ProgramProcess> service_;
};

TEST_F(NotarixProgram, ServesCertCheckUnderAServiceManagerAndStopsOnSigterm) {
  certs.MakeCa("ca", "/CN=Test CA/O=Org");
  certs.MakeCert("machine", "/CN=machine.example.com/O=Org", "ca", "0A1B");
  certs.InstallWithKey("machine", u"MY");
  {
    ProgramProcess install(kProgram, {"-Service"}, {});
    ASSERT_EQ(0, install.Wait());
  }
  vemto_platform::TestDatagramSocket& manager = manager_;
  ProgramProcess service(kProgram, {}, {"NOTIFY_SOCKET=" + manager.path(), "VEMTO_SYSLOG_SOCKET=" + syslog_.path()});
  ASSERT_GT(service.pid(), 0);
  std::string message;
  ASSERT_TRUE(manager.Receive(&message, 15000));
  EXPECT_EQ("STATUS=Start pending", message);
  ASSERT_TRUE(manager.Receive(&message, 15000));
  EXPECT_EQ("READY=1\nSTATUS=Running", message);
  std::string line;
  for (auto end = steady_clock::now() + milliseconds(15000); steady_clock::now() < end;
       std::this_thread::sleep_for(milliseconds(50))) {
    if (Log().find("Service NotarixService successfully started") == std::string::npos) continue;
    line = Call("Matched_Issuer:CN=Test CA, O=Org&Matched_SerialNumber:0A1B", "AQID");
    break;
  }
  ASSERT_EQ(0u, line.find("status 0x20000000 length 344 ")) << line << "\n" << Log();
  certs.Write("sig.b64", line.substr(line.rfind(' ') + 1) + "\n");
  certs.Write("nonce.bin", "\x01\x02\x03");
  EXPECT_TRUE(certs.Run("openssl base64 -d -in sig.b64 -out sig.bin && "
                        "openssl x509 -in machine.pem -pubkey -noout -out pub.pem && "
                        "openssl dgst -md5 -verify pub.pem -signature sig.bin nonce.bin"));
  EXPECT_EQ("status 0x20000001 length 0 ", Call("MATCH_RULE:2", "AQID"));

  ASSERT_EQ(0, kill(service.pid(), SIGTERM));
  EXPECT_EQ(0, service.Wait(milliseconds(15000)));
  const std::string log = Log();
  for (const char* text : {",NXSERVICE, 0, ", "Service is starting", "Worker thread is starting",
                           "Service NotarixService successfully started", "Signing message succeeded",
                           "Stop NotarixService service", "Service NotarixService successfully stopped"})
    EXPECT_NE(std::string::npos, log.find(text)) << text << "\n" << log;
}

TEST_F(NotarixProgram, OnlyRootAndMembersOfItsGroupGetASignatureUnlessTheAdministratorOpensIt) {
  ASSERT_TRUE(StartService()) << Log();
  // Accounts other than root reach the service's endpoint through the test's root.
  ASSERT_EQ(0, chmod((certs.dir() + "/..").c_str(), 0755));
  gid_t group = 0;
  ASSERT_TRUE(vemto_platform::GroupIdFromName("vemto", &group)) << "the installer makes the group";
  const std::string gid = std::to_string(group);
  const std::vector<std::string> outsider = {"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534",
                                             "--clear-groups"};
  std::vector<std::string> preloaded = outsider;
  for (const std::string& e : {std::string("/usr/bin/env"), "LD_PRELOAD=" + std::string(VEMTO_PRELOAD_PROBE),
                               std::string("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0")})
    preloaded.push_back(e);
  const std::string signature = "status 0x20000000 length 344 ";
  const std::string refused = "status 0x20000001 length 0 ";
  struct Case {
    const char* who;
    std::vector<std::string> command;
    std::vector<std::string> expected;  // prefixes of the output lines
  } cases[] = {
      {"root", {}, {signature}},
      {"an outsider running the signed caller with its own code preloaded", preloaded,
       {"preloaded code runs", refused}},
      {"an outsider", outsider, {refused}},
      {"a member through a supplementary group",
       {"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--groups", gid},
       {signature}},
      {"a member through its own group", {"/usr/bin/setpriv", "--reuid", "65534", "--regid", gid, "--clear-groups"},
       {signature}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    const std::vector<std::string> out = CallAs(c.command);
    ASSERT_EQ(c.expected.size(), out.size()) << Log();
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(0u, out[i].find(c.expected[i])) << out[i];
  }
  EXPECT_NE(std::string::npos, Log().find("is neither root nor a member of the group vemto")) << Log();

  // The administrator opens the service to every local caller.
  SetAllowAnyLocalCaller(1);
  const std::vector<std::string> open = CallAs(outsider);
  ASSERT_EQ(1u, open.size());
  EXPECT_EQ(0u, open[0].find(signature)) << open[0];
  SetAllowAnyLocalCaller(0);
}

TEST_F(NotarixProgram, AFloodOfIdleConnectionsFromOneAccountLocksNobodyOut) {
  ASSERT_TRUE(StartService()) << Log();
  ASSERT_EQ(0, chmod((certs.dir() + "/..").c_str(), 0755));
  const std::string endpoint = raw_rpc::EndpointOf(service_->pid());
  ASSERT_NE("", endpoint);
  // One account holds more connections than the server serves at all.
  vemto_platform::ConnectionFlood flood(65534, endpoint, 1100);
  EXPECT_EQ(1100 - 16, flood.ClosedAtOnce());
  // Root's caller is served while the account holds its connections.
  EXPECT_EQ(0u, Call(kMachine, "AQID").find("status 0x20000000 length 344 "));
  EXPECT_EQ(1, SyslogLines("connections, the most one account may", 500));
  EXPECT_TRUE(flood.End());
}

TEST_F(NotarixProgram, FramesAnnouncingMoreThanABindCostTheServiceNothingBeforeTheBind) {
  ASSERT_TRUE(StartService()) << Log();
  const std::string endpoint = raw_rpc::EndpointOf(service_->pid());
  ASSERT_NE("", endpoint);
  struct rlimit files = {4096, 4096};
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &files));
  // Root is not limited in its connections: 1000 of them, each announcing a 1 MiB frame first.
  // Measured as growth of the service's peak: the sanitizers' own share of memory is there
  // before and is not what is under test.
  const long before = PeakKb();
  ASSERT_GT(before, 0);
  std::vector<int> fds;
  for (int i = 0; i < 1000; ++i) {
    const int fd = raw_rpc::Connect(endpoint);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(raw_rpc::SendHeaderAnnouncing(fd, 1u << 20));
    fds.push_back(fd);
  }
  // Each is answered (refused) and closed; the peak is taken while they are open, or once 10 s
  // have passed for those the service still holds.
  const auto end = steady_clock::now() + milliseconds(10000);
  for (int fd : fds) {
    while (steady_clock::now() < end && raw_rpc::ReadSome(fd, 100)) {
    }
  }
  const long growth = PeakKb() - before;
  for (int fd : fds) close(fd);
  EXPECT_LT(growth, 64 * 1024) << "kB";
  EXPECT_EQ(0u, Call(kMachine, "AQID").find("status 0x20000000 length 344 "));
}

}  // namespace
