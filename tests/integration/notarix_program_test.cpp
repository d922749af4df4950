// NotarixService as a real process under a service manager (a notification socket this test
// listens on): installed, answering CertCheck for a trusted caller with the signature of its
// nonce, stopped by SIGTERM, with its shared log file telling each step.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/test_child.h"
#include "platform/testing/test_dgram_socket.h"
#include "program_process.h"
#include "servicehost/openssl_cert_test_util.h"
#include "platform/testing/test_root.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

const std::string kProgram = VEMTO_NX_PROGRAM;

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

  vemto_test::OpensslCerts certs;
};

TEST_F(NotarixProgram, ServesCertCheckUnderAServiceManagerAndStopsOnSigterm) {
  certs.MakeCa("ca", "/CN=Test CA/O=Org");
  certs.MakeCert("machine", "/CN=machine.example.com/O=Org", "ca", "0A1B");
  certs.InstallWithKey("machine", u"MY");
  {
    ProgramProcess install(kProgram, {"-Service"}, {});
    ASSERT_EQ(0, install.Wait());
  }
  vemto_platform::TestDatagramSocket manager("nx-notify");
  vemto_platform::TestDatagramSocket syslog("nx-syslog");
  ProgramProcess service(kProgram, {}, {"NOTIFY_SOCKET=" + manager.path(), "VEMTO_SYSLOG_SOCKET=" + syslog.path()});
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
