// The check behind the RPC procedure: the signature on success, an empty result otherwise.
#include "notarix/cert_check.h"

#include <gtest/gtest.h>

#include "base/array.h"
#include "base/base64.h"
#include "base/recording_log.h"
#include "servicehost/openssl_cert_test_util.h"

namespace {

// A CA and a machine certificate with serial 0A1B are created, and the certificate is installed
// with its key. A description matching issuer and serial yields a Base64 signature of the nonce.
// openssl then verifies it with the certificate's public key against the bytes written to
// nonce.bin.
TEST(CertCheckCtrlWrapper, SignatureOnSuccessAndNothingOnFailure) {
  vemto_test::OpensslCerts certs;
  URecordingLog log;
  certs.MakeCa("ca", "/CN=Test CA/O=Org");
  certs.MakeCert("machine", "/CN=machine.example.com/O=Org", "ca", "0A1B");
  certs.InstallWithKey("machine", u"MY");
  CertCheckCtrlWrapper check;
  CString result;
  ASSERT_EQ(NX_STATUS_SUCCESS, check.CheckCertificate(u"Matched_Issuer:CN=Test CA, O=Org&Matched_SerialNumber:0A1B",
                                                      u"", u"AQID", result));
  UByteArray signature;
  DecodeBase64(result, signature);
  certs.Write("sig.bin", std::string(reinterpret_cast<const char*>(signature.GetData()),
                                     static_cast<size_t>(signature.GetSize())));
  certs.Write("nonce.bin", "\x01\x02\x03");
  EXPECT_TRUE(certs.Run("openssl x509 -in machine.pem -pubkey -noout -out pub.pem && "
                        "openssl dgst -md5 -verify pub.pem -signature sig.bin nonce.bin"));

  // A wrong serial and an empty description both fail, and both leave result empty.
  for (const char16_t* info : {u"Matched_Issuer:CN=Test CA, O=Org&Matched_SerialNumber:0A1C", u""}) {
    CString none;
    EXPECT_EQ(NX_STATUS_FAILURE, check.CheckCertificate(info, u"", u"AQID", none));
    EXPECT_EQ(0, none.GetLength());
  }
}

}  // namespace
