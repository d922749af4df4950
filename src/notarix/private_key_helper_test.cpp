// The private-key check: the nonce's signature made with the described machine certificate's
// key verifies with the openssl tool against that certificate, both key kinds sign alike, and
// each failure gives its message and CRYPT_E_NOT_FOUND.
#include "notarix/private_key_helper.h"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "base/recording_log.h"
#include "platform/utf.h"
#include "servicehost/openssl_cert_test_util.h"

namespace {

using vemto_test::OpensslCerts;

// Converts with an explicit length, for assertion messages and for the subject handed to openssl.
std::string U8(const CString& s) { return vemto_platform::Utf16ToUtf8(s, static_cast<size_t>(s.GetLength())); }

// One Verify call's outcome, with the strings copied out of the BSTRs before they are freed.
struct Outcome {
  HRESULT result;
  CString signature;  // Base64
  CString message;
};

// A null rootCertInfo sends a null BSTR, exercising the helper's null path. The default u"" sends
// an empty one.
Outcome Verify(const CString& certInfo, const CString& nonce, const char16_t* rootCertInfo = u"") {
  _bstr_t cert(certInfo), root(rootCertInfo), n(nonce);
  // Both outputs start as owned strings, so the helper must free and replace them rather than
  // overwrite a null.
  BSTR signedMsg = SysAllocString(u"stale"), message = SysAllocString(u"stale");  // replaced
  CPrivateKeyHelperImpl helper;
  Outcome out;
  out.result = helper.Verify(cert, rootCertInfo ? static_cast<BSTR>(root) : nullptr, n, &signedMsg, &message);
  out.signature = CString(signedMsg, static_cast<int>(SysStringLen(signedMsg)));
  out.message = CString(message, static_cast<int>(SysStringLen(message)));
  SysFreeString(signedMsg);
  SysFreeString(message);
  // After a failure signedMsg still holds "stale". Clearing it lets the tests expect a signature
  // exactly when the result is S_OK.
  if (out.result != S_OK) out.signature.Empty();
  return out;
}

// A CA whose name the platform re-encodes byte for byte (exact search) and one whose name it
// does not (the fallback search by pattern); machine certificates under each.
class PrivateKeyHelperTest : public ::testing::Test {
 protected:
  // Each test gets fresh certificates: the CA whose name is kept byte for byte, the second CA
  // described in the class comment, and machine, signed by ca with serial 0A1B and installed in
  // MY.
  void SetUp() override {
    certs.MakeCa("ca", "/CN=Test CA/O=Org");
    certs.MakeCa("utf8ca", "/CN=Utf8 CA/O=Org", false);
    certs.MakeCert("machine", "/CN=machine.example.com/O=Org", "ca", "0A1B");
    certs.InstallWithKey("machine", u"MY", true);  // CryptoAPI provider
  }

  // Verifies the Base64 signature of the nonce bytes against the certificate with the tool.
  bool ToolVerifies(const std::string& certName, const std::string& nonceBytes, const CString& signatureBase64) {
    UByteArray signature;
    DecodeBase64(signatureBase64, signature);
    certs.Write("nonce.bin", nonceBytes);
    certs.Write("sig.bin", std::string(reinterpret_cast<const char*>(signature.GetData()),
                                       static_cast<size_t>(signature.GetSize())));
    // The first command writes the public key to pub.pem and the second checks the MD5 signature
    // over nonce.bin. && stops at the first failure.
    return certs.Run("openssl x509 -in " + certName + ".pem -pubkey -noout -out pub.pem") &&
           certs.Run("openssl dgst -md5 -verify pub.pem -signature sig.bin nonce.bin");
  }

  OpensslCerts certs;
  URecordingLog log;
};

const char16_t kMachineInfo[] = u"Matched_Issuer:CN=Test CA, O=Org&Matched_SerialNumber:0A1B";

TEST_F(PrivateKeyHelperTest, SignatureOfTheNonceVerifiesAgainstTheCertificate) {
  // The nonce includes the bytes 0x01, 0x02 and 0xff, so the Base64 round trip is tested on
  // non-text bytes.
  const std::string nonce = "nonce \x01\x02\xff bytes";
  CString nonceText;
  EncodeBase64(reinterpret_cast<const BYTE*>(nonce.data()), static_cast<int>(nonce.size()), nonceText);
  Outcome out = Verify(kMachineInfo, nonceText);
  ASSERT_EQ(S_OK, out.result) << U8(out.message);
  EXPECT_EQ(CString(NX_MSG_INSTALLED), out.message);
  EXPECT_EQ(344, out.signature.GetLength());  // 256 bytes of a 2048-bit key in Base64
  EXPECT_TRUE(ToolVerifies("machine", nonce, out.signature));
  // Appending one byte must make verification fail, which shows the tool check does more than
  // always pass.
  EXPECT_FALSE(ToolVerifies("machine", nonce + "x", out.signature));
  EXPECT_TRUE(log.contains("Found a certificate with Issuer=CN=Test CA, O=Org and Serial=0A1B in store: MY and "
                           "location:LocalMachine"));

  // A nonce without one Base64 character signs no bytes at all.
  out = Verify(kMachineInfo, u"=== ***");
  ASSERT_EQ(S_OK, out.result);
  // An empty nonce string here means the signature covers zero bytes.
  EXPECT_TRUE(ToolVerifies("machine", "", out.signature));
}

TEST_F(PrivateKeyHelperTest, CryptoApiAndCngKeysGiveTheSameSignature) {
  // Serial 0B. The same certificate and key are copied under the name legacy and installed through
  // the other provider.
  certs.MakeCert("cng", "/CN=cng.example.com/O=Org", "ca", "0B");
  ASSERT_TRUE(certs.Run("cp cng.pem legacy.pem && cp cng.key legacy.key"));
  certs.InstallWithKey("cng", u"Cng", false);
  certs.InstallWithKey("legacy", u"Legacy", true);
  // The Base64 form of the bytes 0 to 9, the 10-byte string verified below.
  const CString nonce = u"AAECAwQFBgcICQ==";
  Outcome cng = Verify(u"STORE_NAME:Cng&Matched_Issuer:CN=Test CA, O=Org&Matched_SerialNumber:0B", nonce);
  // The test expects a lower-case key with spaces around ':' and '&' to still select the Legacy
  // store.
  Outcome legacy = Verify(u"store_name : Legacy & Matched_Issuer:CN=Test CA, O=Org&Matched_SerialNumber:0B", nonce);
  ASSERT_EQ(S_OK, cng.result) << U8(cng.message);
  ASSERT_EQ(S_OK, legacy.result) << U8(legacy.message);
  // With the same key and the same nonce, the test expects byte-equal signatures from both
  // providers.
  EXPECT_EQ(cng.signature, legacy.signature);
  EXPECT_TRUE(ToolVerifies("cng", std::string("\0\1\2\3\4\5\6\7\x8\x9", 10), cng.signature));
}

TEST_F(PrivateKeyHelperTest, FallbackSearchByIssuerPatternPrefersAValidCertificate) {
  // Issued by a CA whose name is UTF8String-encoded: the exact search cannot find them.
  certs.MakeCert("valid", "/CN=valid.example.com/O=Org", "utf8ca", "0C");
  // This certificate has the same issuer and serial 0C as valid; the test expects the search to
  // return valid, not this one.
  certs.MakeCert("expired", "/CN=expired.example.com/O=Org", "utf8ca", "0C", -1);
  certs.MakeCert("another", "/CN=another.example.com/O=Org", "utf8ca", "0D");
  for (const char* name : {"expired", "valid", "another"}) certs.InstallWithKey(name, u"MY", true);
  // The serial is written as 000C, and the test expects it to still reach the certificate with
  // serial 0C.
  Outcome out = Verify(u"Matched_Issuer:CN=Utf8 CA, O=Org&Matched_SerialNumber:000C", u"AQID");
  ASSERT_EQ(S_OK, out.result) << U8(out.message);
  EXPECT_TRUE(ToolVerifies("valid", "\x01\x02\x03", out.signature));
  EXPECT_TRUE(log.contains("location:LocalMachine (ext)"));
  // The issuer is a whole-text pattern: another serial picks another certificate.
  out = Verify(u"Matched_Issuer:cn=utf8 ca.*&Matched_SerialNumber:0D", u"AQID");
  ASSERT_EQ(S_OK, out.result) << U8(out.message);
  EXPECT_TRUE(ToolVerifies("another", "\x01\x02\x03", out.signature));
}

TEST_F(PrivateKeyHelperTest, ComputerDnsNameFindsTheMachineCertificate) {
  // The buffer holds 256 UTF-16 units. A longer name makes the call fail, which the ASSERT
  // reports.
  WCHAR name[256];
  DWORD size = 256;
  ASSERT_TRUE(GetComputerNameExW(ComputerNamePhysicalDnsFullyQualified, name, &size));
  certs.MakeCert("host", "/CN=" + U8(name) + "/O=Org", "ca", "0E");
  certs.InstallWithKey("host", u"Host", false);
  // With no issuer, each case uses the DNS-name search. MATCH_RULE 1 and the non-numeric "abc" are
  // both accepted; the failure table shows that 2 is refused.
  for (const char16_t* info : {u"STORE_NAME:Host", u"STORE_NAME:Host&MATCH_RULE:1", u"STORE_NAME:Host&MATCH_RULE:abc"}) {
    Outcome out = Verify(info, u"AQID");
    ASSERT_EQ(S_OK, out.result) << U8(out.message) << " " << U8(info);
    EXPECT_TRUE(ToolVerifies("host", "\x01\x02\x03", out.signature));
  }
}

TEST_F(PrivateKeyHelperTest, FailuresGiveTheirMessageAndNotFound) {
  certs.MakeCert("nokey", "/CN=nokey.example.com/O=Org", "ca", "0F");
  certs.Install("nokey", u"MY");
  certs.MakeCert("user", "/CN=user.example.com/O=Org", "ca", "10");
  certs.InstallWithKey("user", u"MY", false, CERT_SYSTEM_STORE_CURRENT_USER);
  // kMaxVerifyInput + 1 = 10241 characters, one over the limit. longest is exactly 10240.
  const std::string longText(kMaxVerifyInput + 1, 'A');
  const CString tooLong(longText.c_str()), longest = tooLong.Left(static_cast<int>(kMaxVerifyInput));
  // The parts add up to exactly 10240 characters: kMachineInfo, then the 3 characters of "&x:",
  // then 10240 - 3 - len(kMachineInfo) characters of padding.
  const CString longInfo = CString(kMachineInfo) + u"&x:" + longest.Left(longest.GetLength() - 3 -
                                                                          CString(kMachineInfo).GetLength());
  const struct {
    CString certInfo;
    CString nonce;
    const char16_t* root;
    HRESULT result;
    const char16_t* message;
  } kCases[] = {
      {kMachineInfo, u"AQID", nullptr, S_OK, NX_MSG_INSTALLED},  // no root description at all
      {kMachineInfo, u"AQID", u"anything & at:all", S_OK, NX_MSG_INSTALLED},
      {kMachineInfo, longest, u"", S_OK, NX_MSG_INSTALLED},
      {longInfo, u"AQID", longest, S_OK, NX_MSG_INSTALLED},
      {kMachineInfo, tooLong, u"", CRYPT_E_NOT_FOUND, NX_MSG_NOT_INSTALLED},
      {CString(kMachineInfo) + u"&x:" + tooLong, u"AQID", u"", CRYPT_E_NOT_FOUND, NX_MSG_NOT_INSTALLED},
      {kMachineInfo, u"AQID", tooLong, CRYPT_E_NOT_FOUND, NX_MSG_NOT_INSTALLED},
      {kMachineInfo, u"", u"", CRYPT_E_NOT_FOUND, NX_MSG_NOT_INSTALLED},
      {u"", u"AQID", u"", CRYPT_E_NOT_FOUND, NX_MSG_NOT_INSTALLED},
      {u"Matched_Issuer:CN=Test CA, O=Org&Matched_SerialNumber:0A1C", u"AQID", u"", CRYPT_E_NOT_FOUND,
       NX_MSG_NOT_INSTALLED},
      {u"Matched_Issuer:CN=Nobody&Matched_SerialNumber:0A1B", u"AQID", u"", CRYPT_E_NOT_FOUND, NX_MSG_NOT_INSTALLED},
      {u"STORE_NAME:../MY&Matched_Issuer:CN=Test CA, O=Org&Matched_SerialNumber:0A1B", u"AQID", u"",
       CRYPT_E_NOT_FOUND, NX_MSG_NOT_INSTALLED},
      {u"STORE_NAME:&Matched_Issuer:CN=Test CA, O=Org&Matched_SerialNumber:0A1B", u"AQID", u"", CRYPT_E_NOT_FOUND,
       NX_MSG_NOT_INSTALLED},  // present but empty: no default
      {u"Matched_Issuer:CN=Test CA, O=Org&Matched_SerialNumber:0F", u"AQID", u"", CRYPT_E_NOT_FOUND,
       NX_MSG_NO_PRIVATE_KEY},
      {u"MATCH_RULE:2", u"AQID", u"", CRYPT_E_NOT_FOUND, NX_MSG_MATCH_RULE},
      // "CurrentUser" is looked for with its case: else the machine's store is searched.
      {u"STORE_LOCATION:CurrentUser&Matched_Issuer:CN=Test CA, O=Org&Matched_SerialNumber:10", u"AQID", u"", S_OK,
       NX_MSG_INSTALLED},
      {u"STORE_LOCATION:currentuser&Matched_Issuer:CN=Test CA, O=Org&Matched_SerialNumber:10", u"AQID", u"",
       CRYPT_E_NOT_FOUND, NX_MSG_NOT_INSTALLED},
  };
  // Each case builds a fresh helper through Verify, so nothing carries over between cases.
  for (const auto& c : kCases) {
    Outcome out = Verify(c.certInfo, c.nonce, c.root);
    const std::string label = U8(c.certInfo.Left(80)) + " / nonce of " + std::to_string(c.nonce.GetLength());
    EXPECT_EQ(c.result, out.result) << label;
    EXPECT_EQ(CString(c.message), out.message) << label;
    // A signature must come back exactly when the result is S_OK.
    EXPECT_EQ(c.result == S_OK, out.signature.GetLength() > 0) << label;
  }
  // Both input-check messages are searched for in the log of all the cases: the oversized inputs
  // and the empty ones.
  EXPECT_TRUE(log.contains("invalid input parameters"));
  EXPECT_TRUE(log.contains("missing required input parameters"));
}

}  // namespace
