// NotarixService as a real process under a service manager (a notification socket this test
// listens on): installed, answering CertCheck for a trusted caller with the signature of its
// nonce, stopped by SIGTERM, with its shared log file telling each step.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/test_child.h"
#include "platform/test_dgram_socket.h"
#include "servicehost/openssl_cert_test_util.h"

extern char** environ;

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

const std::string kProgram = VEMTO_NX_PROGRAM;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The program with the test's root and the extra environment; waited for (or killed) at the end.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (entry.rfind("NOTIFY_SOCKET=", 0) != 0 && entry.rfind("VEMTO_SYSLOG_SOCKET=", 0) != 0) env.push_back(entry);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::vector<std::string> all = {kProgram};
    all.insert(all.end(), args.begin(), args.end());
    for (auto& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, kProgram.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The exit status, or -1 when it did not end in time (or ended by a signal).
  int Wait(milliseconds limit = milliseconds(30000)) {
    const auto end = steady_clock::now() + limit;
    int status = 0;
    while (steady_clock::now() < end) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

class NotarixProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "installing a service is root's";
  }
  std::string Log() const { return ReadFile(certs.dir() + "/../var/lib/vemto/c/Windows/Temp/logterminal.txt"); }
  std::string Call(const std::string& certInfo, const std::string& nonce) {
    vemto_platform::TestChild child;
    EXPECT_TRUE(child.Start({VEMTO_NX_SIGNED_CLIENT, "--level", "6", certInfo, "", nonce}));
    const std::string line = child.ReadLine();
    EXPECT_EQ(0, child.Wait());
    return line;
  }

  vemto_test::OpensslCerts certs;
};

TEST_F(NotarixProgram, ServesCertCheckUnderAServiceManagerAndStopsOnSigterm) {
  certs.MakeCa("ca", "/CN=Test CA/O=Org");
  certs.MakeCert("machine", "/CN=machine.example.com/O=Org", "ca", "0A1B");
  certs.InstallWithKey("machine", u"MY");
  {
    Program install({"-Service"}, {});
    ASSERT_EQ(0, install.Wait());
  }
  vemto_platform::TestDatagramSocket manager("nx-notify");
  vemto_platform::TestDatagramSocket syslog("nx-syslog");
  Program service({}, {"NOTIFY_SOCKET=" + manager.path(), "VEMTO_SYSLOG_SOCKET=" + syslog.path()});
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

}  // namespace
