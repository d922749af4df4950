// The certificate library: hex texts, hashes, usage test, names, store access, missing crypt32.
#include "servicehost/cert_info.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>

#include "base/recording_log.h"
#include "platform/accounts.h"
#include "platform/code_signing.h"
#include "platform/testing/test_pki.h"
#include "platform/testing/test_root.h"

namespace {

using vemto_platform::TestPki;
using vemto_platform::TestRoot;

// True when any recorded line contains the text anywhere in it.
bool Logged(const URecordingLog& log, const std::string& text) {
  return std::any_of(log.lines.begin(), log.lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Makes crypt32 (or one of its functions) absent for the life of the object.
class Absent {
 public:
  // A null function marks the whole library absent.
  explicit Absent(const char* library, const char* function = nullptr) : library_(library), function_(function) {
    vemto_platform::SetLibraryAbsent(library_, function_, true);
  }
  ~Absent() { vemto_platform::SetLibraryAbsent(library_, function_, false); }

 private:
  const char* library_;
  const char* function_;
};

// Certificates of the test PKI as contexts of a machine store of the test's root.
class CertInfoTest : public ::testing::Test {
 protected:
  // The root member is built before SetUp runs, so the "Test" store opened here belongs to this
  // test's root.
  void SetUp() override {
    store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"Test");
    ASSERT_NE(nullptr, store_);
  }
  void TearDown() override {
    if (store_) CertCloseStore(store_, 0);
  }
  // DER-encodes the certificate and adds it to the store with CERT_STORE_ADD_ALWAYS, so every call
  // adds another copy. Returns the added context, which the caller frees.
  PCCERT_CONTEXT Context(X509* cert) {
    std::vector<uint8_t> der = vemto_platform::ToDer(cert);
    PCCERT_CONTEXT c = nullptr;
    EXPECT_TRUE(CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_ALWAYS, &c));
    return c;
  }

  const TestPki& pki = TestPki::Get();
  TestRoot root;
  HCERTSTORE store_ = nullptr;
};

TEST(CertInfoHex, BytesInOrderOrReversed) {
  CCertInfo info;
  const BYTE bytes[] = {0x01, 0xAB, 0xFF};
  CString text(u"unchanged");
  // TRUE writes the bytes last to first: 01 AB FF becomes FFAB01.
  EXPECT_TRUE(info.BinToHex(3, bytes, text, FALSE));
  EXPECT_TRUE(text == u"01ABFF");
  EXPECT_TRUE(info.BinToHex(3, bytes, text, TRUE));
  EXPECT_TRUE(text == u"FFAB01");
  // A zero length empties the text and still returns true.
  EXPECT_TRUE(info.BinToHex(0, bytes, text, FALSE));
  EXPECT_EQ(0, text.GetLength());
  // The unused-bit count changes nothing: all three bytes are written each time.
  for (DWORD unused : {0u, 3u, 7u}) {
    CRYPT_BIT_BLOB blob = {3, const_cast<BYTE*>(bytes), unused};
    EXPECT_TRUE(info.BitBLOBToHexStr(blob, text));
    EXPECT_TRUE(text == u"01ABFF");
  }
}

TEST_F(CertInfoTest, ClientCertHashIsTheUpperCaseSha1) {
  PCCERT_CONTEXT ctx = Context(pki.signer.cert.get());
  std::vector<uint8_t> der = vemto_platform::ToDer(pki.signer.cert.get());
  unsigned char sha1[20];
  SHA1(der.data(), der.size(), sha1);
  char expected[41];
  // Two upper-case digits per byte. Size 3 leaves room for the terminator, which the last call
  // writes at index 40.
  for (int i = 0; i < 20; ++i) snprintf(expected + 2 * i, 3, "%02X", sha1[i]);
  CCertInfo info;
  EXPECT_EQ(expected, vemto_platform::Utf16ToUtf8(info.GetClientCertHash(ctx)));
  CertFreeCertificateContext(ctx);
}

// A certificate counts as a client certificate when it has no enhanced key usage extension, or
// when client authentication is among its usages.
TEST_F(CertInfoTest, ClientCertificateByEnhancedKeyUsage) {
  vemto_platform::KeyRef key = vemto_platform::GenerateEcKey();
  const struct {
    const char* what;
    std::vector<std::string> usages;
    BOOL expected;
  } cases[] = {
      {"no usage extension", {}, TRUE},
      {"client authentication among others", {szOID_PKIX_KP_SERVER_AUTH, szOID_PKIX_KP_CLIENT_AUTH}, TRUE},
      {"server authentication only", {szOID_PKIX_KP_SERVER_AUTH}, FALSE},
      {"code signing only", {szOID_PKIX_KP_CODE_SIGNING}, FALSE},
  };
  CCertInfo info;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vemto_platform::CertificateSpec spec;
    spec.commonName = c.what;
    spec.notBefore = pki.now - 60;
    spec.notAfter = pki.now + 3600;
    spec.extendedKeyUsages = c.usages;
    // Self-signed with a shared key. The cases differ only in their usages and name.
    vemto_platform::CertRef cert = vemto_platform::MakeCertificate(spec, key.get(), nullptr, key.get());
    PCCERT_CONTEXT ctx = Context(cert.get());
    EXPECT_EQ(c.expected, info.IsClientCertificate(ctx));
    CertFreeCertificateContext(ctx);
  }
}

TEST_F(CertInfoTest, CertificateInfoHoldsNamesAndSerial) {
  PCCERT_CONTEXT ctx = Context(pki.signer.cert.get());
  CCertInfo info;
  SignerCertInfo record = {};
  // The names and serial are allocated for the caller, who releases each of them with LocalFree.
  ASSERT_TRUE(info.GetCertificateInfo(ctx, &record));
  EXPECT_EQ(std::u16string(u"Vemto Test Signer"), record.pwszSubjectName);
  EXPECT_EQ(std::u16string(u"Vemto Test Code Signing CA"), record.pwszIssuerName);
  const CRYPT_INTEGER_BLOB& serial = ctx->pCertInfo->SerialNumber;
  ASSERT_EQ(serial.cbData, record.cbSerialNumber);
  EXPECT_EQ(0, memcmp(serial.pbData, record.pbSerialNumber, serial.cbData));
  LocalFree(record.pwszIssuerName);
  LocalFree(record.pwszSubjectName);
  LocalFree(record.pbSerialNumber);
  CertFreeCertificateContext(ctx);
}

TEST_F(CertInfoTest, WithoutCrypt32EveryOperationFailsWithItsMessage) {
  PCCERT_CONTEXT ctx = Context(pki.signer.cert.get());
  URecordingLog log(63);
  {
    // The absence ends with this scope, before the context is freed at the end of the test.
    Absent crypt32("crypt32.dll");
    CCertInfo info;
    SignerCertInfo record = {};
    EXPECT_EQ(nullptr, info.CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"Test"));
    EXPECT_FALSE(info.CertCloseStore(store_, 0));
    EXPECT_EQ(nullptr, info.CertEnumCertificatesInStore(store_, nullptr));
    EXPECT_FALSE(info.GetCertificateInfo(ctx, &record));
    EXPECT_EQ(0, info.GetClientCertHash(ctx).GetLength());
    EXPECT_FALSE(info.IsClientCertificate(ctx));
    // The path never needs to exist; the missing library stops the call first.
    EXPECT_FALSE(info.ProcessFile(u"Z:\\bin\\true"));
    EXPECT_FALSE(info.IsSignerTrusted(FALSE));
  }
  for (const char* line : {"CCertInfo::CertOpenStore, Crypt32 functions not available",
                           "CCertInfo::CertCloseStore, Crypt32 functions not available",
                           "CCertInfo::CertEnumCertificatesInStore, Crypt32 functions not available",
                           "CCertInfo::GetCertificateInfo, Crypt32 functions not available",
                           "CCertInfo::GetClientCertHash: crypt32 functions not loaded",
                           "EXCEPTION caught: CCertInfo::GetClientCertHash - EXCEPTION",
                           "CCertInfo::IsClientCertificate: crypt32 functions not loaded",
                           "EXCEPTION caught: CCertInfo::IsClientCertificate - EXCEPTION",
                           "CCertInfo::ProcessFile, Crypt32 DLL not loaded",
                           "no info about certificate, m_sSignerInfo.pCertContext is NULL"})
    EXPECT_TRUE(Logged(log, line)) << line;
  CertFreeCertificateContext(ctx);
}

TEST_F(CertInfoTest, StoreAccessLogsWhatFailed) {
  URecordingLog log(63);
  CCertInfo info;
  // Opening a missing store read-only fails and logs the error. The "Test" store opens but is
  // empty, since Context was never called, so enumeration returns null.
  EXPECT_EQ(nullptr, info.CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                        CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, u"Missing"));
  EXPECT_TRUE(Logged(log, "Failed to open certificate store (error: 2)"));
  HCERTSTORE store = info.CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"Test");
  ASSERT_NE(nullptr, store);
  EXPECT_EQ(nullptr, info.CertEnumCertificatesInStore(store, nullptr));
  EXPECT_TRUE(info.CertCloseStore(store, 0));
}

// addItem returns 1 and stores a duplicate. The entries stay usable after the caller frees the
// originals, and a duplicate is the same pointer as the original.
TEST_F(CertInfoTest, ContextListReleasesItsDuplicates) {
  PCCERT_CONTEXT a = Context(pki.signer.cert.get());
  PCCERT_CONTEXT b = Context(pki.ca.cert.get());
  {
    UCertContextList list;
    EXPECT_EQ(1, list.addItem(u"signer", a));
    EXPECT_EQ(1, list.addItem(u"ca", b));
    CertFreeCertificateContext(a);
    CertFreeCertificateContext(b);
    ASSERT_EQ(2, list.getCount());
    EXPECT_TRUE(list.getItem(1)->m_name == u"ca");
    EXPECT_EQ(b, list.getItem(1)->m_context);
    EXPECT_TRUE(list.getItem(0)->m_name == u"signer");
  }
  // Only the store holds the contexts now: it closes without any still in use.
  EXPECT_TRUE(CertCloseStore(store_, CERT_CLOSE_STORE_CHECK_FLAG));
  store_ = nullptr;
}

// findItem is case-sensitive and returns the first match. removeItem(0) leaves 3 items, which
// moves the second "gw.example" from index 3 to 2. removeItem(3) is then out of range and gives
// -1.
TEST_F(CertInfoTest, ContextListFindsRemovesAndHandsOutDuplicates) {
  PCCERT_CONTEXT a = Context(pki.signer.cert.get());
  PCCERT_CONTEXT b = Context(pki.ca.cert.get());
  {
    UCertContextList list;
    list.addItem(u"gw.example", a);
    list.addItem(u"none.example", nullptr);  // the choice of no certificate
    list.addItem(u"GW.example", b);
    list.addItem(u"gw.example", b);  // appended, not replacing: the first one counts
    CertFreeCertificateContext(a);
    CertFreeCertificateContext(b);

    EXPECT_EQ(0, list.findItem(u"gw.example"));
    EXPECT_EQ(1, list.findItem(u"none.example"));
    EXPECT_EQ(2, list.findItem(u"GW.example"));
    EXPECT_EQ(-1, list.findItem(u"gw.EXAMPLE"));
    EXPECT_EQ(nullptr, list.getItem(1)->m_context);

    // A duplicate the caller frees; null for no certificate and out of range.
    PCCERT_CONTEXT copy = list.getCertContext(0);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(list.getItem(0)->m_context, copy);
    CertFreeCertificateContext(copy);
    EXPECT_EQ(nullptr, list.getCertContext(1));
    EXPECT_EQ(nullptr, list.getCertContext(4));
    EXPECT_EQ(nullptr, list.getCertContext(-1));

    EXPECT_EQ(3, list.removeItem(0));
    EXPECT_EQ(2, list.findItem(u"gw.example"));
    EXPECT_EQ(-1, list.removeItem(3));
    list.deleteAll();
    EXPECT_EQ(0, list.getCount());
  }
  // Removed and emptied items released their duplicates.
  EXPECT_TRUE(CertCloseStore(store_, CERT_CLOSE_STORE_CHECK_FLAG));
  store_ = nullptr;
}

// The check follows the calling thread's account. It is true as root, false while the thread
// impersonates another account, and true again once impersonation ends.
TEST(IsProcessLocalSystem, FollowsTheCallingThreadsAccount) {
  if (vemto_platform::ThreadAccountUid() != 0) GTEST_SKIP() << "needs to run as root, the Local System account";
  EXPECT_TRUE(IsProcessLocalSystem());
  ASSERT_TRUE(vemto_platform::BeginThreadImpersonation(65534, 65534));
  EXPECT_FALSE(IsProcessLocalSystem());
  vemto_platform::EndThreadImpersonation();
  EXPECT_TRUE(IsProcessLocalSystem());
}

}  // namespace
