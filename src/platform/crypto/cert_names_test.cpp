// Names as text and back, alternative-name text, extension and integer helpers.
#include <gtest/gtest.h>

#include "platform/windows.h"

#include <openssl/x509v3.h>

#include "platform/code_signing.h"
#include "platform/utf.h"
#include "platform/wincrypt.h"

namespace vemto_platform {
namespace {

// A DER name from (short name, UTF-8 value, RDN set) entries: set 0 starts a new RDN, -1 joins
// the previous one. Values are UTF8String unless printable is asked.
std::vector<uint8_t> Name(const std::vector<std::tuple<std::string, std::string, int>>& entries,
                          bool printable = false) {
  X509_NAME* name = X509_NAME_new();
  // X509_NAME_add_entry_by_txt with location -1 appends the entry. Its last argument is the set
  // flag, so 0 starts a new RDN and -1 merges the entry into the one before it. A length of -1
  // means the value is measured up to its NUL.
  for (const auto& e : entries)
    X509_NAME_add_entry_by_txt(name, std::get<0>(e).c_str(), printable ? V_ASN1_PRINTABLESTRING : MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(std::get<1>(e).c_str()), -1, -1,
                               std::get<2>(e));
  unsigned char* p = nullptr;
  // With p null, i2d_X509_NAME allocates the output itself and returns its length, which must be
  // given back with OPENSSL_free.
  int n = i2d_X509_NAME(name, &p);
  std::vector<uint8_t> out(p, p + n);
  OPENSSL_free(p);
  X509_NAME_free(name);
  return out;
}

std::u16string ToStr(std::vector<uint8_t> der, DWORD type) {
  CERT_NAME_BLOB blob{static_cast<DWORD>(der.size()), der.data()};
  // The first call, with no buffer, returns the size in WCHARs including the terminator. The
  // second call must fill exactly that many. For "CN=a" n is 5, and resize(n - 1) leaves the 4
  // characters.
  DWORD n = CertNameToStrW(X509_ASN_ENCODING, &blob, type, nullptr, 0);
  std::u16string s(n, u'\0');
  EXPECT_EQ(n, CertNameToStrW(X509_ASN_ENCODING, &blob, type, &s[0], n));
  s.resize(n - 1);
  return s;
}

// Each case feeds one DER name and one CertNameToStrW type to ToStr. Values holding a comma, a
// quote or a leading space are quoted, and inner quotes are doubled, unless
// CERT_NAME_STR_NO_QUOTING_FLAG is given. Entries in one RDN are joined with " + ". ST is shown as
// S, emailAddress as E, and an OID with no short name as OID.<dotted>.
TEST(CertNameToStr, FormsOrderAndQuoting) {
  const auto caOrg = Name({{"CN", "Test CA", 0}, {"O", "Org", 0}});
  struct Case {
    std::vector<uint8_t> name;
    DWORD type;
    std::u16string text;
  } cases[] = {
      {caOrg, CERT_X500_NAME_STR, u"CN=Test CA, O=Org"},
      {caOrg, CERT_SIMPLE_NAME_STR, u"Test CA, Org"},
      {caOrg, CERT_OID_NAME_STR, u"2.5.4.3=Test CA, 2.5.4.10=Org"},
      {caOrg, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG, u"O=Org, CN=Test CA"},
      {caOrg, CERT_X500_NAME_STR | CERT_NAME_STR_SEMICOLON_FLAG, u"CN=Test CA; O=Org"},
      {caOrg, CERT_X500_NAME_STR | CERT_NAME_STR_CRLF_FLAG, u"CN=Test CA\r\nO=Org"},
      {Name({{"O", "A, B", 0}, {"OU", "say \"hi\"", 0}, {"L", " x", 0}}), CERT_X500_NAME_STR,
       u"O=\"A, B\", OU=\"say \"\"hi\"\"\", L=\" x\""},
      {Name({{"O", "A, B", 0}}), CERT_X500_NAME_STR | CERT_NAME_STR_NO_QUOTING_FLAG, u"O=A, B"},
      {Name({{"CN", "a", 0}, {"OU", "b", -1}}), CERT_X500_NAME_STR, u"CN=a + OU=b"},
      {Name({{"C", "DE", 0}, {"ST", "Bayern", 0}, {"emailAddress", "x@y.z", 0}, {"DC", "example", 0},
             {"1.2.3.4", "other", 0}}),
       CERT_X500_NAME_STR, u"C=DE, S=Bayern, E=x@y.z, DC=example, OID.1.2.3.4=other"},
      {Name({{"CN", "h\xc3\xa9llo", 0}}), CERT_X500_NAME_STR, u"CN=h\u00e9llo"},
  };
  // The streamed UTF-8 of the expected text names the failing case, since a u16string is not
  // printed readably.
  for (const Case& c : cases) EXPECT_EQ(c.text, ToStr(c.name, c.type)) << Utf16ToUtf8(c.text.c_str());
}

TEST(CertNameToStr, BadInputGivesEmptyTextAndShortBufferIsCut) {
  std::vector<uint8_t> bad = {0x30, 0x05, 0x31, 0x03, 0x30};
  // Bytes that do not decode as a name are expected to give a count of just the terminator, so
  // ToStr returns empty text.
  EXPECT_EQ(u"", ToStr(bad, CERT_X500_NAME_STR));
  auto der = Name({{"CN", "Test CA", 0}});
  CERT_NAME_BLOB blob{static_cast<DWORD>(der.size()), der.data()};
  WCHAR buf[5];
  // A 5-WCHAR buffer for the 16-character "CN=Test CA": the call still reports 5, writing 4
  // characters plus the terminator, which gives "CN=T".
  EXPECT_EQ(5u, CertNameToStrW(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, buf, 5));
  EXPECT_EQ(u"CN=T", std::u16string(buf));
}

std::vector<uint8_t> FromStr(const std::u16string& text, DWORD type, DWORD* error = nullptr,
                             size_t* errorAt = nullptr) {
  DWORD size = 0;
  LPCWSTR where = nullptr;
  // Asks only for the size. On failure, `where` points at the character where parsing stopped, and
  // the offset reported is counted in UTF-16 units from the start of the text.
  if (!CertStrToNameW(X509_ASN_ENCODING, text.c_str(), type, nullptr, nullptr, &size, &where)) {
    if (error) *error = GetLastError();
    if (errorAt && where) *errorAt = static_cast<size_t>(where - text.c_str());
    return {};
  }
  std::vector<uint8_t> der(size);
  // The second call writes the DER and sets size to the bytes it wrote, which resize then keeps.
  EXPECT_TRUE(CertStrToNameW(X509_ASN_ENCODING, text.c_str(), type, nullptr, der.data(), &size, nullptr));
  der.resize(size);
  return der;
}

TEST(CertStrToName, EncodesWhatOpenSslEncodesForPrintableValues) {
  // PrintableString values in the order written: the exact issuer of a certificate made so.
  EXPECT_EQ(Name({{"CN", "Test CA", 0}, {"O", "Org", 0}}, true), FromStr(u"CN=Test CA, O=Org", CERT_X500_NAME_STR));
  // Keys are case-insensitive, blanks around keys and values are dropped, and ';' separates RDNs
  // as ',' does.
  EXPECT_EQ(Name({{"CN", "Test CA", 0}, {"O", "Org", 0}}, true), FromStr(u"  cn = Test CA ;o=Org ", CERT_X500_NAME_STR));
  // With CERT_NAME_STR_REVERSE_FLAG the RDNs are encoded last first, so the DER holds O before CN.
  EXPECT_EQ(Name({{"O", "Org", 0}, {"CN", "Test CA", 0}}, true),
            FromStr(u"CN=Test CA, O=Org", CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG));
  // An OID.-prefixed dotted key encodes the same attribute as its short name.
  EXPECT_EQ(Name({{"CN", "Test CA", 0}}, true), FromStr(u"OID.2.5.4.3=Test CA", CERT_X500_NAME_STR));
}

TEST(CertStrToName, RoundTripsThroughTheTextForm) {
  // Each text is already in the form CertNameToStrW writes, with quoting, '+' joins, E= and OID.
  // keys, so encoding and decoding it must give the same characters back.
  for (const std::u16string text : {u"CN=a + OU=b, O=\"A, B\"", u"O=\"say \"\"hi\"\"\"", u"CN=h\u00e9llo, E=x@y.z",
                                    u"DC=example, DC=com, OID.1.2.3.4=x"}) {
    std::vector<uint8_t> der = FromStr(text, CERT_X500_NAME_STR);
    ASSERT_FALSE(der.empty()) << Utf16ToUtf8(text.c_str());
    EXPECT_EQ(text, ToStr(der, CERT_X500_NAME_STR));
  }
}

TEST(CertStrToName, BadTextFailsWithItsPosition) {
  struct Case {
    std::u16string text;
    size_t at;
  } cases[] = {
      {u"CN=Test, Bogus", 9},
      {u"XX=1", 0},
      {u"CN=\"open", 8},
      {u"CN=a,", 5},
      {u"C=\u00e9", 2},  // a country must be printable
  };
  for (const Case& c : cases) {
    DWORD error = 0;
    // 999 is never a real position, so a failure that leaves errorAt unset cannot match the
    // expected offset.
    size_t at = 999;
    EXPECT_TRUE(FromStr(c.text, CERT_X500_NAME_STR, &error, &at).empty()) << Utf16ToUtf8(c.text.c_str());
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_INVALID_X500_STRING), error);
    EXPECT_EQ(c.at, at) << Utf16ToUtf8(c.text.c_str());
  }
}

// The DER value of a subject-alternative-name extension made by OpenSSL from its config text.
std::vector<uint8_t> AltNames(const char* conf) {
  X509V3_CTX ctx;
  // No configuration database is attached, so the config text must hold every name itself. The
  // null certificates leave no issuer or subject to copy from.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, conf);
  // The extension's data is the DER GeneralNames value itself, which is what CryptFormatObject is
  // given.
  const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
  std::vector<uint8_t> out(v->data, v->data + v->length);
  X509_EXTENSION_free(ext);
  return out;
}

std::u16string Format(const std::vector<uint8_t>& value, DWORD flags = 0, DWORD* error = nullptr) {
  DWORD size = 0;
  // Size is in bytes here, not WCHARs. "DNS Name=a" gives 22 bytes, which is 11 WCHARs, and the
  // resize to 10 drops the terminator.
  if (!CryptFormatObject(X509_ASN_ENCODING, 0, flags, nullptr, szOID_SUBJECT_ALT_NAME2, value.data(),
                         static_cast<DWORD>(value.size()), nullptr, &size)) {
    if (error) *error = GetLastError();
    return u"<failed>";
  }
  std::u16string text(size / sizeof(WCHAR), u'\0');
  EXPECT_TRUE(CryptFormatObject(X509_ASN_ENCODING, 0, flags, nullptr, szOID_SUBJECT_ALT_NAME2, value.data(),
                                static_cast<DWORD>(value.size()), &text[0], &size));
  text.resize(size / sizeof(WCHAR) - 1);
  return text;
}

TEST(CryptFormatObject, AlternativeNamesOnOneLineOrOneALine) {
  const auto plain = AltNames(
      "DNS:host.example.com, IP:10.0.0.1, email:a@b.c, URI:http://x.example/, IP:2001:db8::1, RID:1.2.3, "
      "otherName:1.3.6.1.4.1.311.20.2.3;UTF8:user@corp");
  EXPECT_EQ(u"DNS Name=host.example.com, IP Address=10.0.0.1, RFC822 Name=a@b.c, URL=http://x.example/, "
            u"IP Address=2001:db8::1, Registered ID=1.2.3, Other Name:Principal Name=user@corp",
            Format(plain));
  // In multi-line form each entry, the last one included, ends with "\r\n" instead of being
  // separated by ", ".
  EXPECT_EQ(u"DNS Name=a\r\nDNS Name=b\r\n", Format(AltNames("DNS:a, DNS:b"), CRYPT_FORMAT_STR_MULTI_LINE));
}

TEST(CryptFormatObject, BadInputAndOtherStructuresFail) {
  auto value = AltNames("DNS:host.example.com");
  // Dropping the last byte leaves the DER shorter than its own length says, which is expected to
  // fail with CRYPT_E_ASN1_EOD.
  value.pop_back();
  DWORD error = 0;
  EXPECT_EQ(u"<failed>", Format(value, 0, &error));
  EXPECT_EQ(static_cast<DWORD>(CRYPT_E_ASN1_EOD), error);
  DWORD size = 0;
  // Structure OIDs other than the alternative-name one are not formatted at all and fail with
  // ERROR_CALL_NOT_IMPLEMENTED.
  EXPECT_FALSE(CryptFormatObject(X509_ASN_ENCODING, 0, 0, nullptr, "2.5.29.19", value.data(),
                                 static_cast<DWORD>(value.size()), nullptr, &size));
  EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), GetLastError());
}

TEST(CertHelpers, IntegerBlobsAndExtensions) {
  BYTE a[] = {0xFF, 0x00, 0x00}, b[] = {0xFF}, c[] = {0xFE};
  CRYPT_INTEGER_BLOB ia{3, a}, ib{1, b}, ic{1, c};
  EXPECT_FALSE(CertCompareIntegerBlob(&ia, &ib));  // 0x00FF is 255, 0xFF alone is -1
  BYTE d[] = {0xFF, 0x00};
  CRYPT_INTEGER_BLOB id{2, d};
  // Both blobs are little-endian 255: the extra high-order 0x00 byte of ia does not change the
  // value, so they compare equal.
  EXPECT_TRUE(CertCompareIntegerBlob(&ia, &id));
  // 0xFF and 0xFE alone are -1 and -2, so they differ.
  EXPECT_FALSE(CertCompareIntegerBlob(&ib, &ic));
  char oid1[] = "2.5.29.19", oid2[] = "2.5.29.17";
  CERT_EXTENSION exts[2] = {{oid1, FALSE, {}}, {oid2, FALSE, {}}};
  // The result points into the caller's array, at the first entry whose OID string matches, and is
  // not a copy.
  EXPECT_EQ(&exts[1], CertFindExtension(szOID_SUBJECT_ALT_NAME2, 2, exts));
  EXPECT_EQ(nullptr, CertFindExtension("2.5.29.37", 2, exts));
  EXPECT_EQ(static_cast<DWORD>(CRYPT_E_NOT_FOUND), GetLastError());
}

}  // namespace
}  // namespace vemto_platform
