// The CertCheck procedure served by NXRPCServer in this process, its callers in processes of
// their own: the tests' client as the build signs it, and unsigned.
#include "notarix/nx_rpc_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/array.h"
#include "base/base64.h"
#include "base/recording_log.h"
#include "platform/testing/test_child.h"
#include "servicehost/openssl_cert_test_util.h"

namespace {

using vemto_platform::TestChild;

// Issuer and serial of the machine certificate that SetUp installs (CA /CN=Test CA/O=Org, serial
// 0A1B), written in the format certInfo takes.
const char kMachineInfo[] = "Matched_Issuer:CN=Test CA, O=Org&Matched_SerialNumber:0A1B";

// A check that answers with a text the test sets (to reach the procedure's own limits).
class CannedCheck : public INXService {
 public:
  // Ignores every argument and always reports success, so only the length of text decides what the
  // caller receives.
  LONG CheckCertificate(const CString&, const CString&, const CString&, CString& result) override {
    result = text;
    return NX_STATUS_SUCCESS;
  }
  CString text;
};

class NxRpcServerTest : public ::testing::Test {
 protected:
  // Set once for the suite. TearDown sets it again because a test may swap in its own check.
  static void SetUpTestSuite() { NXRPCServer::SetService(&g_check); }

  void SetUp() override {
    certs.MakeCa("ca", "/CN=Test CA/O=Org");
    certs.MakeCert("machine", "/CN=machine.example.com/O=Org", "ca", "0A1B");
    certs.InstallWithKey("machine", u"MY");
    // The process-wide server is started for each test and stopped in TearDown.
    ASSERT_TRUE(NXRPCServer::GetInstance()->StartAsync());
  }
  void TearDown() override {
    EXPECT_TRUE(NXRPCServer::GetInstance()->Stop());
    // Undoes a SetService that pointed at a test's local CannedCheck, which is gone once the test
    // ends.
    NXRPCServer::SetService(&g_check);
  }

  // The client's one output line.
  std::string Call(const std::string& program, std::vector<std::string> args) {
    // The program path becomes argv[0], ahead of the client's own arguments.
    args.insert(args.begin(), program);
    TestChild child;
    EXPECT_TRUE(child.Start(args));
    const std::string line = child.ReadLine();
    // The client exits 0 even when the call fails; the outcome is read from its printed line.
    EXPECT_EQ(0, child.Wait());
    return line;
  }
  bool ToolVerifies(const std::string& line, const std::string& nonce) {
    // The signature is the last space-separated field. On a failure line that field is empty and
    // decodes to no bytes.
    const size_t at = line.rfind(' ');
    UByteArray signature;
    DecodeBase64(CString(line.substr(at + 1).c_str()), signature);
    certs.Write("sig.bin", std::string(reinterpret_cast<const char*>(signature.GetData()),
                                       static_cast<size_t>(signature.GetSize())));
    certs.Write("nonce.bin", nonce);
    // The check is an MD5 signature over the raw nonce bytes, verified with the certificate's
    // public key.
    return certs.Run("openssl x509 -in machine.pem -pubkey -noout -out pub.pem && "
                     "openssl dgst -md5 -verify pub.pem -signature sig.bin nonce.bin");
  }

  static CertCheckCtrlWrapper g_check;
  URecordingLog log{112};
  vemto_test::OpensslCerts certs;
};

CertCheckCtrlWrapper NxRpcServerTest::g_check;

TEST_F(NxRpcServerTest, TrustedCallerGetsTheSignatureOfItsNonce) {
  // "AQID" is the Base64 form of the bytes 01 02 03, the bytes ToolVerifies is given below.
  const std::string line = Call(VEMTO_NX_SIGNED_CLIENT, {"--level", "6", kMachineInfo, "", "AQID"});
  // 344 characters are the Base64 of 256 signature bytes: ceil(256/3) = 86 groups of 4 characters.
  ASSERT_EQ(0u, line.find("status 0x20000000 length 344 ")) << line;
  EXPECT_EQ(344u, line.size() - line.rfind(' ') - 1);  // the length counts the text, no terminator
  EXPECT_TRUE(ToolVerifies(line, "\x01\x02\x03"));
  // The root description changes nothing.
  EXPECT_EQ(0u, Call(VEMTO_NX_SIGNED_CLIENT, {"--level", "6", kMachineInfo, "anything:at all", "AQID"})
                    .find("status 0x20000000 length 344 "));

  // A wrong serial, an unsupported match rule and an empty description each fail with no text.
  for (const char* info : {"Matched_Issuer:CN=Test CA, O=Org&Matched_SerialNumber:0A1C", "MATCH_RULE:2", ""})
    EXPECT_EQ("status 0x20000001 length 0 ", Call(VEMTO_NX_SIGNED_CLIENT, {"--level", "6", info, "", "AQID"}));
  // An empty nonce fails as well.
  EXPECT_EQ("status 0x20000001 length 0 ", Call(VEMTO_NX_SIGNED_CLIENT, {"--level", "6", kMachineInfo, "", ""}));
}

TEST_F(NxRpcServerTest, UntrustedOrInsecureCallersGetTheFailureStatus) {
  EXPECT_EQ("status 0x20000001 length 0 ", Call(VEMTO_NX_UNSIGNED_CLIENT, {"--level", "6", kMachineInfo, "", "AQID"}));
  EXPECT_TRUE(log.contains("Client isn't trusted"));
  // Authentication level 5 is packet integrity, below the packet privacy the server requires, so
  // the call is refused.
  EXPECT_EQ("status 0x20000001 length 0 ", Call(VEMTO_NX_SIGNED_CLIENT, {"--level", "5", kMachineInfo, "", "AQID"}));
  EXPECT_TRUE(log.contains("Client does not have adequate security measures (level: 5)"));
  EXPECT_TRUE(log.contains("CertCheck refused: the client is not trusted"));
  EXPECT_FALSE(log.contains("Signing message succeeded"));
  // Without authentication the runtime refuses the call before the procedure runs.
  EXPECT_EQ("raised 5", Call(VEMTO_NX_SIGNED_CLIENT, {kMachineInfo, "", "AQID"}));
}

TEST_F(NxRpcServerTest, AResultTheLengthCannotDescribeIsRefused) {
  CannedCheck canned;
  NXRPCServer::SetService(&canned);
  // Exactly kMaxCertCheckResult characters still pass. Adding one more (below) trips the manager
  // routine's length check.
  canned.text = CString(std::string(kMaxCertCheckResult, 'A').c_str());
  const std::string line = Call(VEMTO_NX_SIGNED_CLIENT, {"--level", "6", "x", "", "AQID"});
  // Only the start is compared, and the failure message shows just the first 60 characters.
  EXPECT_EQ(0u, line.find("status 0x20000000 length 32767 AAAA")) << line.substr(0, 60);
  canned.text += u"A";
  EXPECT_EQ("status 0x20000001 length 0 ", Call(VEMTO_NX_SIGNED_CLIENT, {"--level", "6", "x", "", "AQID"}));
  EXPECT_TRUE(log.contains("Result of 32768 characters is too long"));
}

}  // namespace
