// Store searches of the certificate library against certificates made by the openssl tool:
// by issuer and serial, by match rules (issuer pattern, serial, alternative name, FQDN) with
// valid certificates before expired ones, and the text helpers behind them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/recording_log.h"
#include "platform/utf.h"
#include "servicehost/cert_info.h"
#include "servicehost/openssl_cert_test_util.h"

namespace {

using vemto_test::OpensslCerts;

std::string U8(const CString& s) { return vemto_platform::Utf16ToUtf8(s, static_cast<size_t>(s.GetLength())); }

ULONGLONG Ticks(const FILETIME& ft) { return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

std::vector<BYTE> Bytes(const CRYPT_INTEGER_BLOB& blob) { return std::vector<BYTE>(blob.pbData, blob.pbData + blob.cbData); }

TEST(CertInfoText, RegexMatchesTheWholeTextIgnoringCaseAndExtractsTheFirstGroup) {
  const struct {
    const char16_t* text;
    const char16_t* pattern;
    BOOL matches;
    const char16_t* extracted;
  } kCases[] = {
      {u"CN=Test CA", u"CN=Test CA", TRUE, u""},
      {u"cn=test ca", u"CN=Test CA", TRUE, u""},
      {u"CN=Test CA, O=Org", u"CN=Test CA", FALSE, u"unchanged"},  // a search would match: the whole text must
      {u"CN=Test CA", u"CN=(.*) CA", TRUE, u"Test"},
      {u"CN=Test CA", u"CN=Test CA(, O=(.*))?", TRUE, u""},  // a group that took no part
      {u"CN=Test CA", u"CN=(Test", FALSE, u"unchanged"},    // invalid pattern
  };
  for (const auto& c : kCases) {
    URecordingLog log;
    CString extracted = u"unchanged";
    EXPECT_EQ(c.matches, CCertInfo::RegexExtract(c.text, c.pattern, extracted)) << U8(c.pattern);
    EXPECT_EQ(CString(c.extracted), extracted) << U8(c.pattern);
  }
}

TEST(CertInfoText, SerialTextBecomesALeastSignificantFirstInteger) {
  const struct {
    const char16_t* text;
    BOOL ok;
    std::vector<BYTE> bytes;
  } kCases[] = {
      {u"0A1B", TRUE, {0x1B, 0x0A}}, {u"00ff", TRUE, {0xFF, 0x00}}, {u"ABC", TRUE, {0xAB}},  // odd digit ignored
      {u"", TRUE, {}},               {u"0G", FALSE, {}},            {u"0A 1B", FALSE, {}},
  };
  for (const auto& c : kCases) {
    URecordingLog log;
    CRYPT_INTEGER_BLOB blob{};
    EXPECT_EQ(c.ok, CCertInfo::ConvertSerialNumber(c.text, blob)) << U8(c.text);
    if (c.ok) {
      EXPECT_EQ(c.bytes, Bytes(blob)) << U8(c.text);
    }
    LocalFree(blob.pbData);
  }
}

// One CA; under it valid and expired certificates with serials and alternative names, in the
// machine's "MY" store (keys are irrelevant to the searches).
class CertLookupTest : public ::testing::Test {
 protected:
  static const DWORD kMachine = CERT_SYSTEM_STORE_LOCAL_MACHINE;

  void SetUp() override {
    certs.keyType = OpensslCerts::kEcKeys;  // the searches never touch the keys
    certs.MakeCa("ca", "/CN=Test CA/O=Org");
    certs.MakeCa("other", "/CN=Other CA/O=Other");
    certs.MakeCert("a", "/CN=a.example.com/O=Org", "ca", "0A1B", 30, "DNS:a.example.com");
    certs.MakeCert("b", "/CN=b.example.com/O=Org", "ca", "FF", 30, "DNS:b.example.com, IP:10.1.2.3");
    certs.MakeCert("old", "/CN=old.example.com/O=Org", "ca", "0C", -1, "DNS:old.example.com");
    certs.MakeCert("x", "/CN=x.example.com/O=Other", "other", "0A1B", 30);
    for (const char* name : {"a", "b", "old", "x"}) certs.Install(name, u"MY");
  }

  // The common name of a context, and frees it.
  std::string CommonName(PCCERT_CONTEXT c) {
    if (!c) return "(none)";
    CString subject = info.CertNameToStrW(X509_ASN_ENCODING, &c->pCertInfo->Subject, CERT_X500_NAME_STR);
    info.FreeCertificateContext(c);
    std::string s = U8(subject);
    const size_t at = s.find("CN=");
    return at == std::string::npos ? s : s.substr(at + 3, s.find(',', at) == std::string::npos ? std::string::npos
                                                                                              : s.find(',', at) - at - 3);
  }
  std::string Ext(std::initializer_list<std::pair<const char16_t*, const char16_t*>> rules,
                  const char16_t* store = u"MY") {
    UPropertyList list;
    for (const auto& r : rules) list.setProperty(r.first, r.second);
    return CommonName(info.FindCertificateInStoreExt(list, store, kMachine));
  }

  OpensslCerts certs;
  URecordingLog log;
  CCertInfo info;
};

TEST_F(CertLookupTest, IssuerAndSerialFindTheOneCertificate) {
  EXPECT_EQ("a.example.com", CommonName(info.FindCertificateByIssuerAndSerial(u"CN=Test CA, O=Org", u"0A1B", u"MY",
                                                                              kMachine)));
  EXPECT_EQ("x.example.com", CommonName(info.FindCertificateByIssuerAndSerial(u"CN=Other CA, O=Other", u"0A1B",
                                                                              u"MY", kMachine)));
  // The exact search takes what the store has, expired or not.
  EXPECT_EQ("old.example.com", CommonName(info.FindCertificateByIssuerAndSerial(u"CN=Test CA, O=Org", u"0C", u"MY",
                                                                                kMachine)));
  EXPECT_EQ("(none)", CommonName(info.FindCertificateByIssuerAndSerial(u"CN=Test CA, O=Org", u"0D", u"MY", kMachine)));
  EXPECT_EQ("(none)", CommonName(info.FindCertificateByIssuerAndSerial(u"CN=Test CA, Bogus", u"0A1B", u"MY",
                                                                       kMachine)));
  EXPECT_TRUE(log.contains("CertStrToName failed with error: "));
  EXPECT_EQ("(none)", CommonName(info.FindCertificateByIssuerAndSerial(u"CN=Test CA, O=Org", u"0A1X", u"MY",
                                                                       kMachine)));
  EXPECT_TRUE(log.contains("ConvertSerialNumber() for certificate failed"));
}

TEST_F(CertLookupTest, MatchRulesPickTheRightCertificate) {
  EXPECT_EQ("a.example.com", Ext({{u"Issuer", u"cn=test ca, o=org"}, {u"SerialNumber", u"0A1B"}}));
  EXPECT_EQ("x.example.com", Ext({{u"Issuer", u"CN=Other.*"}, {u"SerialNumber", u"0A1B"}}));
  EXPECT_EQ("b.example.com", Ext({{u"Issuer", u"CN=Test CA.*"}, {u"SerialNumber", u"00FF"}}));  // leading zeros
  EXPECT_EQ("b.example.com", Ext({{u"SubjAltName", u".*IP Address=10\\.1\\.2\\.3.*"}}));
  EXPECT_EQ("a.example.com", Ext({{u"SubjAltName", u"DNS Name=a\\.example\\.com"}}));
  EXPECT_EQ("a.example.com", Ext({{u"FQDN", u"a.example.com"}}));
  EXPECT_EQ("(none)", Ext({{u"Issuer", u"CN=Test"}}));  // the whole issuer text must match
  EXPECT_EQ("(none)", Ext({{u"Issuer", u"CN=Test CA.*"}, {u"SerialNumber", u"0D"}}));
  EXPECT_EQ("(none)", Ext({{u"Issuer", u".*"}}, u"Empty"));
  EXPECT_EQ("(none)", Ext({{u"Issuer", u".*"}}, u"../machine/MY"));  // not a store name
  EXPECT_TRUE(log.contains("CertOpenStore failed"));
}

TEST_F(CertLookupTest, AValidMatchWinsOverAnExpiredOneInEitherOrder) {
  // Both orders of one valid and one expired match: stores in which each comes first.
  for (const char16_t* store : {u"First", u"Second"}) {
    certs.MakeCert(std::string("valid") + (store[0] == u'F' ? "1" : "2"), "/CN=both.example.com/O=Org", "ca", "0E");
  }
  certs.MakeCert("expired", "/CN=both.example.com/O=Org", "ca", "0E", -1);
  certs.Install("expired", u"First");
  certs.Install("valid1", u"First");
  certs.Install("valid2", u"Second");
  certs.Install("expired", u"Second");
  for (const char16_t* store : {u"First", u"Second"}) {
    UPropertyList rules;
    rules.setProperty(u"Issuer", u".*CN=Test CA.*");
    rules.setProperty(u"SerialNumber", u"0E");
    PCCERT_CONTEXT c = info.FindCertificateInStoreExt(rules, store, kMachine);
    ASSERT_NE(nullptr, c);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    EXPECT_GT(Ticks(c->pCertInfo->NotAfter), Ticks(now)) << "store " << U8(store);
    info.FreeCertificateContext(c);
  }
  EXPECT_TRUE(log.contains("Found matched certificate"));
  // Only an expired one: it is the answer.
  EXPECT_EQ("old.example.com", Ext({{u"Issuer", u".*"}, {u"SerialNumber", u"0C"}}));
  EXPECT_TRUE(log.contains("Found expired certificate"));
}

TEST_F(CertLookupTest, FqdnRuleComparesTheCommonNamePart) {
  certs.MakeCert("short", "/CN=host/O=Org", "ca", "10");
  certs.MakeCert("long", "/CN=host.example.com/O=Org", "ca", "11");
  certs.MakeCert("nocn", "/O=Org/OU=host", "ca", "12");
  const struct {
    const char* cert;
    const char16_t* fqdn;
    BOOL matches;
  } kCases[] = {
      {"long", u"host.example.com", TRUE},   {"long", u"HOST.example.com", TRUE},
      {"long", u"example.com", TRUE},        // the part contains the FQDN
      {"short", u"host.example.com", FALSE},  // "cn=host" is in neither
      {"long", u"x.cn=host.example.com", TRUE},  // the FQDN contains the part, "cn=" included
      {"a", u"a.example.com.", FALSE},
      {"nocn", u"o=org,ou=host", TRUE},  // no "cn=": the start through the first separator
      {"nocn", u"host", FALSE},
  };
  for (const auto& c : kCases) {
    certs.Install(c.cert, u"Fqdn");
    UPropertyList rules;
    rules.setProperty(u"FQDN", c.fqdn);
    PCCERT_CONTEXT found = info.FindCertificateInStoreExt(rules, u"Fqdn", kMachine);
    EXPECT_EQ(c.matches, found != nullptr) << c.cert << " " << U8(c.fqdn);
    info.FreeCertificateContext(found);
    ASSERT_TRUE(certs.Run("rm -rf '" + certs.dir() + "/../etc/vemto/certstores/machine/fqdn'"));
  }
}

}  // namespace
