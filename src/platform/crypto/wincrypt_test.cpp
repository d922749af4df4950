// Certificate contexts and system stores.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

// The Windows interfaces first: OpenSSL's headers come after the socket names and before the
// CryptoAPI's (platform/wincrypt.h says why).
#include "platform/windows.h"

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "platform/code_signing.h"
#include "platform/testing/test_pki.h"
#include "platform/testing/test_root.h"
#include "platform/wincrypt.h"
#include "platform/wintrust.h"

namespace vemto_platform {
namespace {

// A self-signed certificate with the given subject entries (short names, UTF-8) and extensions.
std::vector<uint8_t> Certificate(const std::vector<std::pair<std::string, std::string>>& subject,
                                 const std::vector<std::pair<int, std::string>>& extensions = {},
                                 const std::vector<uint8_t>& serial = {0x01, 0x02}) {
  // One key is generated on the first call and signs every certificate the helper makes, so all of
  // them share a public key; only subject, serial and extensions tell them apart.
  static KeyRef key = GenerateEcKey();
  CertRef cert = WrapCert(X509_new());
  X509* x = cert.get();
  // Version value 2 is X.509 v3, which extensions need; the context test reads it back as
  // dwVersion 2.
  X509_set_version(x, 2);
  // serial is read as an unsigned big-endian number: {0x01, 0x02} becomes 0x0102.
  BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(x);
  for (const auto& e : subject)
    X509_NAME_add_entry_by_txt(name, e.first.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(e.second.c_str()), -1, -1, 0);
  // The issuer is always the fixed name Issuer CN, unlike any subject used here, so a name read
  // with CERT_NAME_ISSUER_FLAG can be told apart from the subject's.
  X509_NAME* issuer = X509_NAME_new();
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Issuer CN"), -1, -1,
                             0);
  X509_set_issuer_name(x, issuer);
  X509_NAME_free(issuer);
  // Validity bounds in seconds since 1970; the context test checks NotAfter against the same
  // 2000000000.
  ASN1_TIME_set(X509_getm_notBefore(x), 1000000000);
  ASN1_TIME_set(X509_getm_notAfter(x), 2000000000);
  X509_set_pubkey(x, key.get());
  for (const auto& e : extensions) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Subject and issuer certificate are both x, so extensions that refer to the issuer resolve
    // against the certificate itself.
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, e.first, e.second.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signed last, after every field and extension is set, so the signature covers all of them.
  X509_sign(x, key.get(), EVP_sha256());
  return ToDer(x);
}

// Each test gets a fresh fixture and so a fresh TestRoot; store folders are looked for under
// root.path(), as the later stat and symlink calls show.
class StoreTest : public ::testing::Test {
 protected:
  TestRoot root;

  // A context from a store opened for the test (the store is closed at once: contexts outlive it).
  PCCERT_CONTEXT Context(const std::vector<uint8_t>& der) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    EXPECT_NE(nullptr, store);
    PCCERT_CONTEXT context = nullptr;
    EXPECT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_ALWAYS, &context));
    CertCloseStore(store, 0);
    return context;
  }
  // Asks for the length first, terminator included, then fills a string of that length and drops
  // the terminator: Common gives n = 7 and a six-character result.
  std::u16string Name(PCCERT_CONTEXT c, DWORD flags = 0) {
    DWORD n = CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, nullptr, 0);
    std::u16string s(n, u'\0');
    EXPECT_EQ(n, CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, &s[0], n));
    s.resize(n - 1);
    return s;
  }
};

// The expected names show precedence, not position: CN wins even when listed last, OU comes before
// O, and with no CN, OU, O or e-mail at all the name is empty.
TEST_F(StoreTest, SimpleDisplayNameTakesTheFirstOfCommonNameUnitOrganisationEmail) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> subject;
    std::vector<std::pair<int, std::string>> extensions;
    std::u16string expected;
  } cases[] = {
      {"common name over the rest", {{"O", "Org"}, {"OU", "Unit"}, {"CN", "Common"}}, {}, u"Common"},
      {"the first of two common names", {{"CN", "First"}, {"CN", "Second"}}, {}, u"First"},
      {"unit without common name", {{"O", "Org"}, {"OU", "Unit"}}, {}, u"Unit"},
      {"organisation", {{"C", "DE"}, {"O", "Org"}}, {}, u"Org"},
      {"e-mail attribute", {{"C", "DE"}, {"emailAddress", "a@vemto.invalid"}}, {}, u"a@vemto.invalid"},
      {"e-mail of the alternative name",
       {{"C", "DE"}},
       {{NID_subject_alt_name, "DNS:host.invalid,email:b@vemto.invalid"}},
       u"b@vemto.invalid"},
      {"no name at all", {{"C", "DE"}}, {}, u""},
      {"text beyond ASCII", {{"CN", "Z\xC3\xBCrich \xE2\x98\x83 \xF0\x9F\x98\x80"}}, {}, u"Z\u00fcrich \u2603 \U0001F600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PCCERT_CONTEXT ctx = Context(Certificate(c.subject, c.extensions));
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(c.expected, Name(ctx));
    // The issuer name is checked on every case, since it never changes with the subject.
    EXPECT_EQ(u"Issuer CN", Name(ctx, CERT_NAME_ISSUER_FLAG));
    CertFreeCertificateContext(ctx);
  }
}

TEST_F(StoreTest, NameBufferRules) {
  PCCERT_CONTEXT ctx = Context(Certificate({{"CN", "Common"}}));
  WCHAR small[4] = {u'x', u'x', u'x', u'x'};
  EXPECT_EQ(7u, CertGetNameStringW(ctx, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0));
  // A 4-unit buffer gets the first three characters and a terminator, and the call returns 4, the
  // units written, not the 7 needed.
  EXPECT_EQ(4u, CertGetNameStringW(ctx, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, small, 4));
  EXPECT_EQ(std::u16string(u"Com"), std::u16string(small));
  // An unsupported name type still returns 1 and writes an empty string, so the buffer ends up
  // terminated, with the reason left in the last error.
  EXPECT_EQ(1u, CertGetNameStringW(ctx, 1 /* e-mail type */, 0, nullptr, small, 4));
  EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), GetLastError());
  EXPECT_EQ(0, small[0]);
  CertFreeCertificateContext(ctx);
}

TEST_F(StoreTest, ContextCarriesTheDecodedCertificate) {
  // A serial whose top bit is set is encoded with a leading zero byte, which Windows keeps.
  const std::vector<uint8_t> der = Certificate({{"CN", "Info"}}, {}, {0x80, 0x11, 0x22});
  PCCERT_CONTEXT ctx = Context(der);
  ASSERT_NE(nullptr, ctx);
  EXPECT_EQ(der, std::vector<uint8_t>(ctx->pbCertEncoded, ctx->pbCertEncoded + ctx->cbCertEncoded));
  const CERT_INFO* info = ctx->pCertInfo;
  EXPECT_EQ(2u, info->dwVersion);
  // Serial 80 11 22 is encoded as 00 80 11 22 because of its top bit; reversed to least
  // significant first it reads 22 11 80 00, the sign byte kept at the end.
  EXPECT_EQ((std::vector<uint8_t>{0x22, 0x11, 0x80, 0x00}),
            std::vector<uint8_t>(info->SerialNumber.pbData, info->SerialNumber.pbData + info->SerialNumber.cbData));
  EXPECT_STREQ("1.2.840.10045.2.1", info->SubjectPublicKeyInfo.Algorithm.pszObjId);
  EXPECT_EQ(0u, info->SubjectPublicKeyInfo.PublicKey.cUnusedBits);
  EXPECT_EQ(65u, info->SubjectPublicKeyInfo.PublicKey.cbData);  // an uncompressed P-256 point
  EXPECT_EQ(0x04, info->SubjectPublicKeyInfo.PublicKey.pbData[0]);
  // FILETIME counts 100-nanosecond steps since 1601, so the Unix time 2000000000 is shifted by the
  // 11644473600 seconds between the epochs and multiplied by 10^7.
  const uint64_t notAfter = (static_cast<uint64_t>(info->NotAfter.dwHighDateTime) << 32) | info->NotAfter.dwLowDateTime;
  EXPECT_EQ((2000000000ULL + 11644473600ULL) * 10000000ULL, notAfter);

  // The SHA-1 property is checked against a digest computed here over the same DER.
  unsigned char sha1[20];
  EVP_Digest(der.data(), der.size(), sha1, nullptr, EVP_sha1(), nullptr);
  DWORD size = 0;
  ASSERT_TRUE(CertGetCertificateContextProperty(ctx, CERT_SHA1_HASH_PROP_ID, nullptr, &size));
  ASSERT_EQ(20u, size);
  BYTE hash[20];
  // A 19-byte buffer is one short: the call fails with ERROR_MORE_DATA, and the retry with the 20
  // bytes reported succeeds.
  size = 19;
  EXPECT_FALSE(CertGetCertificateContextProperty(ctx, CERT_SHA1_HASH_PROP_ID, hash, &size));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
  size = 20;
  ASSERT_TRUE(CertGetCertificateContextProperty(ctx, CERT_SHA1_HASH_PROP_ID, hash, &size));
  EXPECT_EQ(0, memcmp(sha1, hash, 20));
  // A property that was never set fails with CRYPT_E_NOT_FOUND rather than returning an empty
  // value.
  EXPECT_FALSE(CertGetCertificateContextProperty(ctx, 2 /* key provider info */, nullptr, &size));
  EXPECT_EQ(static_cast<DWORD>(CRYPT_E_NOT_FOUND), GetLastError());

  // References: a duplicate keeps the context after the first release.
  PCCERT_CONTEXT dup = CertDuplicateCertificateContext(ctx);
  // Duplicating returns the same pointer with another reference, not a copy.
  EXPECT_EQ(ctx, dup);
  CertFreeCertificateContext(ctx);
  EXPECT_EQ(u"Info", Name(dup));
  CertFreeCertificateContext(dup);
}

TEST_F(StoreTest, EnhancedKeyUsage) {
  // A buffer of uint64_t gives the CERT_ENHKEY_USAGE struct 8-byte alignment; 64 entries allow 512
  // bytes, which the size query must not exceed.
  std::vector<uint64_t> buffer(64);
  auto usages = [&](PCCERT_CONTEXT ctx, DWORD* lastError) {
    DWORD size = 0;
    EXPECT_TRUE(CertGetEnhancedKeyUsage(ctx, 0, nullptr, &size));
    EXPECT_LE(size, buffer.size() * 8);
    // The last error is read right after the second call, before anything else can change it.
    EXPECT_TRUE(CertGetEnhancedKeyUsage(ctx, 0, reinterpret_cast<PCERT_ENHKEY_USAGE>(buffer.data()), &size));
    *lastError = GetLastError();
    const auto* u = reinterpret_cast<PCERT_ENHKEY_USAGE>(buffer.data());
    std::vector<std::string> out;
    for (DWORD i = 0; i < u->cUsageIdentifier; ++i) out.push_back(u->rgpszUsageIdentifier[i]);
    return out;
  };
  DWORD lastError;
  PCCERT_CONTEXT none = Context(Certificate({{"CN", "No usage extension"}}));
  EXPECT_TRUE(usages(none, &lastError).empty());
  EXPECT_EQ(static_cast<DWORD>(CRYPT_E_NOT_FOUND), lastError);  // good for every usage
  // Usages come back in the order of the extension, serverAuth then clientAuth.
  PCCERT_CONTEXT two = Context(Certificate({{"CN", "Two"}}, {{NID_ext_key_usage, "serverAuth,clientAuth"}}));
  EXPECT_EQ((std::vector<std::string>{szOID_PKIX_KP_SERVER_AUTH, szOID_PKIX_KP_CLIENT_AUTH}), usages(two, &lastError));
  CertFreeCertificateContext(none);
  CertFreeCertificateContext(two);
}

// Every name here, from empty and path-like to non-ASCII and 65 characters long, must be refused
// with ERROR_INVALID_NAME.
TEST_F(StoreTest, StoreNamesAreCheckedNeverUsedAsPaths) {
  const std::u16string tooLong(65, u'a');
  for (const std::u16string& name : {std::u16string(u""), std::u16string(u"../../tmp"), std::u16string(u"a/b"),
                                     std::u16string(u"a\\b"), std::u16string(u".hidden"), std::u16string(u"na\u00efve"),
                                     tooLong}) {
    SCOPED_TRACE(Utf16ToUtf8(name.c_str()));
    // The error is cleared first so a stale ERROR_INVALID_NAME cannot pass the check.
    SetLastError(0);
    EXPECT_EQ(nullptr, CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, name.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), GetLastError());
  }
  struct stat st;
  // Neither the store folder nor a tmp folder exists under the test root afterwards, so no refused
  // name created anything on disk.
  EXPECT_NE(0, stat((root.path() + "/etc/vemto/certstores").c_str(), &st));
  EXPECT_NE(0, stat((root.path() + "/tmp").c_str(), &st));

  // An unsupported location or provider fails with ERROR_CALL_NOT_IMPLEMENTED rather than opening
  // some other store.
  EXPECT_EQ(nullptr, CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, 0x30000 /* current service */, u"MY"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), GetLastError());
  EXPECT_EQ(nullptr, CertOpenStore(reinterpret_cast<LPCSTR>(2) /* memory */, 0, 0, 0, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), GetLastError());
}

TEST_F(StoreTest, SystemStoresKeepTheirCertificates) {
  const DWORD machine = CERT_SYSTEM_STORE_LOCAL_MACHINE;
  // Read-only and open-existing both refuse to create a store that is not there yet.
  EXPECT_EQ(nullptr, CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, machine | CERT_STORE_READONLY_FLAG, u"Trusted"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_EQ(nullptr, CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, machine | CERT_STORE_OPEN_EXISTING_FLAG, u"Trusted"));

  const std::vector<uint8_t> a = Certificate({{"CN", "A"}}, {}, {0x0A});
  const std::vector<uint8_t> b = Certificate({{"CN", "B"}}, {}, {0x0B});
  // With no flags the missing store is created.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, machine, u"Trusted");
  ASSERT_NE(nullptr, store);
  ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, a.data(), static_cast<DWORD>(a.size()),
                                               CERT_STORE_ADD_NEW, nullptr));
  // CERT_STORE_ADD_NEW refuses the same certificate a second time, with CRYPT_E_EXISTS.
  EXPECT_FALSE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, a.data(), static_cast<DWORD>(a.size()),
                                                CERT_STORE_ADD_NEW, nullptr));
  EXPECT_EQ(static_cast<DWORD>(CRYPT_E_EXISTS), GetLastError());
  ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, b.data(), static_cast<DWORD>(b.size()),
                                               CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  // Bytes that are not a certificate are refused; the enumeration below finds only A and B, so
  // nothing was stored for them.
  const uint8_t garbage[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_FALSE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, garbage, sizeof garbage,
                                                CERT_STORE_ADD_NEW, nullptr));
  EXPECT_TRUE(CertCloseStore(store, 0));

  // Opened again, read-only, by another spelling of its name: both are there; nothing can be added.
  store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, machine | CERT_STORE_READONLY_FLAG, u"TRUSTED");
  ASSERT_NE(nullptr, store);
  std::vector<std::u16string> names;
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) names.push_back(Name(c));
  // Enumeration ends with a null context and CRYPT_E_NOT_FOUND.
  EXPECT_EQ(static_cast<DWORD>(CRYPT_E_NOT_FOUND), GetLastError());
  // The order of enumeration is not relied on, so the names are sorted before comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::u16string>{u"A", u"B"}), names);
  EXPECT_FALSE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, a.data(), static_cast<DWORD>(a.size()),
                                                CERT_STORE_ADD_ALWAYS, nullptr));
  // Read-only refuses even CERT_STORE_ADD_ALWAYS, with ERROR_ACCESS_DENIED.
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());

  // A context held past the close: the check flag says so, and the context stays usable.
  PCCERT_CONTEXT held = CertEnumCertificatesInStore(store, nullptr);
  ASSERT_NE(nullptr, held);
  // The close still takes effect: the second close below finds the handle gone and fails with
  // ERROR_INVALID_HANDLE.
  EXPECT_FALSE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
  EXPECT_EQ(static_cast<DWORD>(CRYPT_E_PENDING_CLOSE), GetLastError());
  EXPECT_FALSE(Name(held).empty());
  CertFreeCertificateContext(held);
  EXPECT_FALSE(CertCloseStore(store, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());

  // The account's own store of the same name is another store.
  store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"Trusted");
  ASSERT_NE(nullptr, store);
  // The current user's Trusted store is empty: A and B were added only to the machine's.
  EXPECT_EQ(nullptr, CertEnumCertificatesInStore(store, nullptr));
  CertCloseStore(store, 0);
}

// Trust rests on who may write a store's folder, so a link there is not followed: neither one
// that stands for the folder nor one that stands for a certificate in it.
TEST_F(StoreTest, StoresAreNeverReadThroughLinks) {
  // B is written as PEM to a folder outside the store tree, so it can reach a store only through a
  // link.
  const std::vector<uint8_t> a = Certificate({{"CN", "A"}}, {}, {0x0A});
  const std::vector<uint8_t> b = Certificate({{"CN", "B"}}, {}, {0x0B});
  const std::string elsewhere = root.path() + "/elsewhere";
  ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0755));
  const unsigned char* der = b.data();
  CertRef certB = WrapCert(d2i_X509(nullptr, &der, static_cast<long>(b.size())));
  WriteTestFile(elsewhere + "/b.pem", ToPem(certB.get()));
  // Store folders sit under this path by lower-case name: Real is kept in real, and Linked is
  // looked for at linked.
  const std::string machine = root.path() + "/etc/vemto/certstores/machine";

  // The folder: a link stands where the store "Linked" belongs.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"Real");
  ASSERT_NE(nullptr, store);
  ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, a.data(), static_cast<DWORD>(a.size()),
                                               CERT_STORE_ADD_NEW, nullptr));
  CertCloseStore(store, 0);
  ASSERT_EQ(0, symlink(elsewhere.c_str(), (machine + "/linked").c_str()));
  // Every open mode, including the default one that would otherwise create the store, refuses the
  // link with ERROR_CANT_RESOLVE_FILENAME.
  for (DWORD flags : {DWORD{0}, DWORD{CERT_STORE_READONLY_FLAG}, DWORD{CERT_STORE_OPEN_EXISTING_FLAG}}) {
    EXPECT_EQ(nullptr, CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE | flags, u"Linked"))
        << flags;
    EXPECT_EQ(static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME), GetLastError()) << flags;
  }
  // A file: a link to another certificate among the store's own is left out.
  ASSERT_EQ(0, symlink((elsewhere + "/b.pem").c_str(), (machine + "/real/b.pem").c_str()));
  store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, u"Real");
  ASSERT_NE(nullptr, store);
  PCCERT_CONTEXT only = CertEnumCertificatesInStore(store, nullptr);
  ASSERT_NE(nullptr, only);
  EXPECT_EQ(u"A", Name(only));
  // A is the only certificate enumerated: the linked b.pem is skipped without failing the open.
  EXPECT_EQ(nullptr, CertEnumCertificatesInStore(store, only));
  CertCloseStore(store, 0);
}

TEST_F(StoreTest, FindBySubjectCertificateAndByExisting) {
  const std::vector<uint8_t> a = Certificate({{"CN", "A"}}, {}, {0x7F, 0x01});
  const std::vector<uint8_t> b = Certificate({{"CN", "B"}}, {}, {0x7F, 0x02});
  // Both certificates carry the issuer name Issuer CN, so only the serial tells them apart in the
  // search below.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"CA");
  for (const auto* d : {&a, &b})
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, d->data(), static_cast<DWORD>(d->size()),
                                                 CERT_STORE_ADD_NEW, nullptr));
  PCCERT_CONTEXT other = Context(b);
  const DWORD enc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

  // Issuer and serial number, the serial given with a redundant sign byte.
  CERT_INFO wanted = {};
  wanted.Issuer = other->pCertInfo->Issuer;
  // Least significant byte first: 02 7F 00 reads as 0x7F02 with a trailing zero sign byte, which
  // must match B's serial 7F 02 and not A's 7F 01.
  BYTE serial[] = {0x02, 0x7F, 0x00};
  wanted.SerialNumber = {sizeof serial, serial};
  PCCERT_CONTEXT found = CertFindCertificateInStore(store, enc, 0, CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
  ASSERT_NE(nullptr, found);
  EXPECT_EQ(u"B", Name(found));
  // Searching on from the found context finds nothing more; the find call takes over the previous
  // context it is given, which is why found is not freed here.
  EXPECT_EQ(nullptr, CertFindCertificateInStore(store, enc, 0, CERT_FIND_SUBJECT_CERT, &wanted, found));
  EXPECT_EQ(static_cast<DWORD>(CRYPT_E_NOT_FOUND), GetLastError());
  // 03 7F reads as 0x7F03, which no certificate in the store has.
  BYTE otherSerial[] = {0x03, 0x7F};
  wanted.SerialNumber = {sizeof otherSerial, otherSerial};
  EXPECT_EQ(nullptr, CertFindCertificateInStore(store, enc, 0, CERT_FIND_SUBJECT_CERT, &wanted, nullptr));

  found = CertFindCertificateInStore(store, enc, 0, CERT_FIND_EXISTING, other, nullptr);
  ASSERT_NE(nullptr, found);
  // Both are the same certificate B, but the store hands out its own context rather than the one
  // searched with.
  EXPECT_NE(other, found);  // the store's own context of the same certificate
  EXPECT_EQ(u"B", Name(found));
  CertFreeCertificateContext(found);
  // Finding by hash is not supported and fails with ERROR_CALL_NOT_IMPLEMENTED.
  EXPECT_EQ(nullptr, CertFindCertificateInStore(store, enc, 0, 0x10000 /* by hash */, other, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), GetLastError());
  CertFreeCertificateContext(other);
  CertCloseStore(store, 0);
}

// A context created from bytes belongs to no store, yet carries a store of its own that
// intermediates can be added to.
TEST_F(StoreTest, CreatedContextKeepsIntermediatesInAStoreOfItsOwn) {
  const std::vector<uint8_t> leaf = Certificate({{"CN", "Leaf"}}, {}, {0x11});
  const std::vector<uint8_t> mid = Certificate({{"CN", "Intermediate"}}, {}, {0x12});
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, leaf.data(), static_cast<DWORD>(leaf.size()));
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(u"Leaf", Name(c));
  ASSERT_NE(nullptr, c->hCertStore);
  ASSERT_TRUE(CertAddEncodedCertificateToStore(c->hCertStore, X509_ASN_ENCODING, mid.data(),
                                               static_cast<DWORD>(mid.size()), CERT_STORE_ADD_ALWAYS, nullptr));
  std::vector<std::u16string> names;
  for (PCCERT_CONTEXT e = nullptr; (e = CertEnumCertificatesInStore(c->hCertStore, e)) != nullptr;)
    names.push_back(Name(e));
  // The context itself is in no store; its store holds what was added to it.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Intermediate"}));
  // Each created context has a store of its own; a duplicate keeps it alive past the original.
  PCCERT_CONTEXT other = CertCreateCertificateContext(X509_ASN_ENCODING, leaf.data(), static_cast<DWORD>(leaf.size()));
  ASSERT_NE(nullptr, other);
  // Two contexts from the same bytes get distinct stores; what was added to c's store does not
  // show up in other's.
  EXPECT_NE(other->hCertStore, c->hCertStore);
  EXPECT_EQ(nullptr, CertEnumCertificatesInStore(other->hCertStore, nullptr));
  PCCERT_CONTEXT dup = CertDuplicateCertificateContext(c);
  CertFreeCertificateContext(c);
  EXPECT_EQ(u"Leaf", Name(dup));
  CertFreeCertificateContext(dup);
  CertFreeCertificateContext(other);

  // Bytes that do not decode as a certificate give null with some error set; the exact code is not
  // pinned.
  const BYTE junk[] = {0x30, 0x03, 0x02, 0x01, 0x00};
  EXPECT_EQ(nullptr, CertCreateCertificateContext(X509_ASN_ENCODING, junk, sizeof junk));
  EXPECT_NE(0u, GetLastError());
  // A certificate given with only the PKCS #7 encoding type is refused with E_INVALIDARG, even
  // though its bytes are valid.
  EXPECT_EQ(nullptr, CertCreateCertificateContext(PKCS_7_ASN_ENCODING, leaf.data(), static_cast<DWORD>(leaf.size())));
  EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), GetLastError());
}

// Group 0 searches every group, while a named group limits the search: 0x800C is found as sha256
// under the hash group and not under the encryption group.
TEST(CryptFindOIDInfoTest, AlgorithmIdentifiersOfTheTlsProvider) {
  const struct {
    ALG_ID id;
    DWORD group;
    const char16_t* name;  // null: not found
  } cases[] = {
      {0x660E, 0, u"aes128"},  {0x6610, 0, u"aes256"}, {0x6603, 0, u"3des"},   {0x800C, 0, u"sha256"},
      {0x8004, 0, u"sha1"},    {0xA400, 0, u"RSA"},    {0xAE06, 0, u"ECDH"},   {0x800D, 0, u"sha384"},
      {0x800C, CRYPT_HASH_ALG_OID_GROUP_ID, u"sha256"}, {0x800C, CRYPT_ENCRYPT_ALG_OID_GROUP_ID, nullptr},
      {0x6801, 0, nullptr},    {0, 0, nullptr},
  };
  for (const auto& c : cases) {
    ALG_ID id = c.id;
    // id is passed by address, as the ALGID key type takes a pointer to an ALG_ID.
    PCCRYPT_OID_INFO info = CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &id, c.group);
    if (!c.name) {
      EXPECT_EQ(nullptr, info) << std::hex << c.id;
      continue;
    }
    ASSERT_NE(nullptr, info) << std::hex << c.id;
    EXPECT_EQ(std::u16string(c.name), std::u16string(info->pwszName));
    EXPECT_EQ(c.id, info->Algid);
    // cbSize must report the full struct size.
    EXPECT_EQ(sizeof(CRYPT_OID_INFO), info->cbSize);
  }
  // An ALG_ID looked up under the OID key type finds nothing, and a null key returns null.
  ALG_ID sha = 0x8004;
  EXPECT_EQ(nullptr, CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, &sha, 0));
  EXPECT_EQ(nullptr, CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, nullptr, 0));
}

// Installs a PEM file holding two certificates, the signer then its CA, and expects both in the
// store; an empty result means success, any text is an error.
TEST_F(StoreTest, InstallCertificateWritesThroughTheStoreFunctions) {
  const TestPki& pki = TestPki::Get();
  WriteTestFile(root.path() + "/signer.pem", ToPem(pki.signer.cert.get()) + ToPem(pki.ca.cert.get()));
  ASSERT_EQ("", InstallCertificate(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"VemtoLumBrixRoot", root.path() + "/signer.pem"));
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, u"VemtoLumBrixRoot");
  ASSERT_NE(nullptr, store);
  int count = 0;
  for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;) ++count;
  EXPECT_EQ(2, count);
  CertCloseStore(store, 0);
  // A name with a path separator and a file that does not exist both give a non-empty error.
  EXPECT_NE("", InstallCertificate(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"../x", root.path() + "/signer.pem"));
  EXPECT_NE("", InstallCertificate(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"Root", root.path() + "/missing.pem"));
}

}  // namespace
}  // namespace vemto_platform
