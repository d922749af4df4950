// Signed messages found in files, and the decoders of their parts.
#include <gtest/gtest.h>

// The Windows interfaces first: OpenSSL's headers come after the socket names and before the
// CryptoAPI's (platform/wincrypt.h says why).
#include "platform/windows.h"

#include "platform/code_signing.h"
#include "platform/crypto/der.h"
#include "platform/testing/test_pki.h"
#include "platform/testing/test_root.h"
#include "platform/wincrypt.h"
#include "platform/wintrust.h"

namespace vemto_platform {
namespace {

// The encoding pair CryptQueryObject reports and the decoder is given.
const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// A buffer aligned for the structures the functions write.
struct Buffer {
  // Holding uint64_t elements aligns the buffer to 8 bytes for the pointer-bearing structures
  // written into it.
  std::vector<uint64_t> words;
  template <class T>
  T* As() {
    return reinterpret_cast<T*>(words.data());
  }
};

// A successful query must also report the one encoding, content type and format that
// CryptQueryObject supports.
BOOL Query(const std::string& path, HCERTSTORE* store, HCRYPTMSG* msg) {
  std::u16string windowsPath = WindowsPath(path);
  DWORD encoding = 0, content = 0, format = 0;
  BOOL ok = CryptQueryObject(CERT_QUERY_OBJECT_FILE, windowsPath.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                             CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &content, &format, store, msg, nullptr);
  if (ok) {
    EXPECT_EQ(kEncoding, encoding);
    EXPECT_EQ(CERT_QUERY_CONTENT_PKCS7_SIGNED_EMBED, content);
    EXPECT_EQ(CERT_QUERY_FORMAT_BINARY, format);
  }
  return ok;
}

// Two calls: one for the size, one for the data. size / 8 + 1 rounds up to whole words: size 100
// gives 13 words (104 bytes), and a multiple of 8 gets one spare word.
Buffer SignerInfo(HCRYPTMSG msg, DWORD index = 0) {
  DWORD size = 0;
  EXPECT_TRUE(CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, index, nullptr, &size));
  Buffer b{std::vector<uint64_t>(size / 8 + 1)};
  EXPECT_TRUE(CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, index, b.words.data(), &size));
  return b;
}

// The same two-call pattern for CryptDecodeObject, sized the same way.
Buffer Decode(LPCSTR type, const CRYPT_ATTR_BLOB& blob) {
  DWORD size = 0;
  EXPECT_TRUE(CryptDecodeObject(kEncoding, type, blob.pbData, blob.cbData, 0, nullptr, &size));
  Buffer b{std::vector<uint64_t>(size / 8 + 1)};
  EXPECT_TRUE(CryptDecodeObject(kEncoding, type, blob.pbData, blob.cbData, 0, b.words.data(), &size));
  return b;
}

// Returns the first attribute whose identifier text matches, or nullptr when none does.
const CRYPT_ATTRIBUTE* FindAttribute(const CRYPT_ATTRIBUTES& attrs, const char* oid) {
  for (DWORD i = 0; i < attrs.cAttr; ++i)
    if (strcmp(attrs.rgAttr[i].pszObjId, oid) == 0) return &attrs.rgAttr[i];
  return nullptr;
}

// Every test runs once over a PE image and once over an ELF program.
class MessageTest : public ::testing::TestWithParam<bool> {  // true: PE image, false: ELF program
 protected:
  const TestPki& pki = TestPki::Get();
  TestRoot root;
  // Each call writes a fresh unsigned program of the parameter's kind, replacing any earlier file
  // of that name.
  std::string File(const std::string& name) {
    std::string path = root.path() + "/" + name;
    WriteTestFile(path, GetParam() ? MinimalPe(false) : MinimalElf());
    return path;
  }
};

TEST_P(MessageTest, SignerInfoNamesTheSignerCertificateOfTheMessageStore) {
  const std::string path = File("program");
  SignOptions options;
  // The non-ASCII character checks that the program name survives as UTF-16.
  options.programName = u"Probe \u00e9";
  options.counterSigner = &pki.tsa;
  options.counterSigningTime = 1700000000;  // 2023-11-14 22:13:20 UTC
  ASSERT_EQ("", SignFile(path, pki.signer, options));

  HCERTSTORE store = nullptr;
  HCRYPTMSG msg = nullptr;
  ASSERT_TRUE(Query(path, &store, &msg));
  // size starts at the DWORD's width, which the count needs.
  DWORD count = 0, size = sizeof count;
  ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_SIGNER_COUNT_PARAM, 0, &count, &size));
  EXPECT_EQ(1u, count);
  size = 0;
  EXPECT_FALSE(CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 1, nullptr, &size));
  EXPECT_EQ(static_cast<DWORD>(CRYPT_E_INVALID_INDEX), GetLastError());
  // Parameter types other than signer count and signer info are not implemented.
  EXPECT_FALSE(CryptMsgGetParam(msg, 1 /* message type */, 0, nullptr, &size));
  EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), GetLastError());
  ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size));
  // A buffer one byte short fails with ERROR_MORE_DATA and puts the needed size back into
  // shortSize.
  std::vector<uint64_t> shortBuffer(size / 8);
  DWORD shortSize = size - 1;
  EXPECT_FALSE(CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, shortBuffer.data(), &shortSize));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
  EXPECT_EQ(size, shortSize);

  Buffer info = SignerInfo(msg);
  const auto* si = info.As<CMSG_SIGNER_INFO>();
  // The signer's hash algorithm identifier.
  EXPECT_STREQ("2.16.840.1.101.3.4.2.1", si->HashAlgorithm.pszObjId);
  // CERT_FIND_SUBJECT_CERT matches on issuer and serial number only, which is exactly how a signer
  // info names its certificate.
  CERT_INFO wanted = {};
  wanted.Issuer = si->Issuer;
  wanted.SerialNumber = si->SerialNumber;
  PCCERT_CONTEXT signer = CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
  ASSERT_NE(nullptr, signer);
  EXPECT_EQ(ToDer(pki.signer.cert.get()),
            std::vector<uint8_t>(signer->pbCertEncoded, signer->pbCertEncoded + signer->cbCertEncoded));
  CertFreeCertificateContext(signer);

  const CRYPT_ATTRIBUTE* opus = FindAttribute(si->AuthAttrs, SPC_SP_OPUS_INFO_OBJID);
  ASSERT_NE(nullptr, opus);
  // The attribute's first value holds the encoded program name and link.
  Buffer opusInfo = Decode(SPC_SP_OPUS_INFO_OBJID, opus->rgValue[0]);
  EXPECT_EQ(std::u16string(u"Probe \u00e9"), opusInfo.As<SPC_SP_OPUS_INFO>()->pwszProgramName);
  EXPECT_EQ(nullptr, opusInfo.As<SPC_SP_OPUS_INFO>()->pMoreInfo);

  // The counter-signature names the time-stamping certificate, and its signing time decodes.
  const CRYPT_ATTRIBUTE* counter = FindAttribute(si->UnauthAttrs, szOID_RSA_counterSign);
  ASSERT_NE(nullptr, counter);
  // An unauthenticated counter-signature attribute decodes as a signer info of its own.
  Buffer csInfo = Decode(PKCS7_SIGNER_INFO, counter->rgValue[0]);
  const auto* cs = csInfo.As<CMSG_SIGNER_INFO>();
  wanted.Issuer = cs->Issuer;
  wanted.SerialNumber = cs->SerialNumber;
  PCCERT_CONTEXT tsa = CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
  ASSERT_NE(nullptr, tsa);
  CertFreeCertificateContext(tsa);
  const CRYPT_ATTRIBUTE* time = FindAttribute(cs->AuthAttrs, szOID_RSA_signingTime);
  ASSERT_NE(nullptr, time);
  // The signing time decodes to a FILETIME, checked field by field after conversion.
  Buffer ft = Decode(szOID_RSA_signingTime, time->rgValue[0]);
  SYSTEMTIME st;
  ASSERT_TRUE(FileTimeToSystemTime(ft.As<FILETIME>(), &st));
  EXPECT_EQ(2023, st.wYear);
  EXPECT_EQ(11, st.wMonth);
  EXPECT_EQ(14, st.wDay);
  EXPECT_EQ(22, st.wHour);
  EXPECT_EQ(13, st.wMinute);
  EXPECT_EQ(20, st.wSecond);
  EXPECT_EQ(2, st.wDayOfWeek);

  EXPECT_TRUE(CryptMsgClose(msg));
  // A closed handle is no longer found.
  EXPECT_FALSE(CryptMsgGetParam(msg, CMSG_SIGNER_COUNT_PARAM, 0, &count, &size));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  // The check flag makes the close fail while contexts from the store are still held. Success
  // therefore shows that the signer and time-stamp contexts were both freed.
  EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
}

TEST_P(MessageTest, FilesWithoutAReadableSignature) {
  HCERTSTORE store = nullptr;
  HCRYPTMSG msg = nullptr;
  // An unsigned program is a known form with no signature: no match, and both outputs stay null.
  EXPECT_FALSE(Query(File("unsigned"), &store, &msg));
  EXPECT_EQ(static_cast<DWORD>(CRYPT_E_NO_MATCH), GetLastError());
  EXPECT_EQ(nullptr, store);
  EXPECT_EQ(nullptr, msg);

  // A signature whose message is damaged: the decoding error.
  const std::string path = File("damaged");
  ASSERT_EQ("", SignFile(path, pki.signer, {}));
  std::string bytes = ReadTestFile(path);
  // In the ELF case the message begins right after the unsigned program's bytes.
  const size_t messageStart = GetParam() ? 0x400 + 8 : MinimalElf().size();
  bytes[messageStart] = 0x31;  // a SET where the ContentInfo SEQUENCE should be
  WriteTestFile(path, bytes);
  EXPECT_FALSE(Query(path, &store, &msg));
  // The damaged tag surfaces as the parser's ASN.1 error, not as a missing match.
  EXPECT_EQ(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG), GetLastError());
}

// Names the instances Pe and Elf after the parameter.
INSTANTIATE_TEST_SUITE_P(Formats, MessageTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Pe" : "Elf"; });

// A file of neither form gives no match. A missing file gives the open error. Any object type but
// a file is not implemented.
TEST(CryptQueryObject, OtherFilesAndQueries) {
  TestRoot root;
  const std::string text = root.path() + "/text";
  WriteTestFile(text, "neither kind of program");
  HCERTSTORE store = nullptr;
  HCRYPTMSG msg = nullptr;
  EXPECT_FALSE(Query(text, &store, &msg));
  EXPECT_EQ(static_cast<DWORD>(CRYPT_E_NO_MATCH), GetLastError());
  EXPECT_FALSE(Query(root.path() + "/missing", &store, &msg));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  std::u16string windowsPath = WindowsPath(text);
  EXPECT_FALSE(CryptQueryObject(CERT_QUERY_OBJECT_BLOB, windowsPath.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                                CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &store, &msg, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), GetLastError());
}

// Copies the string's bytes unchanged.
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(CryptDecodeObject, ProgramAndPublisherForms) {
  std::string bmpName = der::BmpString(u"Tool");
  // Replacing the BMPString tag with 0x80 turns it into the context tag read as the unicode name.
  // 0x81 is used for the ASCII name in the next case.
  bmpName[0] = static_cast<char>(0x80);
  const struct {
    const char* what;
    std::string encoded;
    const char16_t* name;
    DWORD moreChoice;
    const char16_t* moreText;
    DWORD publisherChoice;
  } cases[] = {
      {"unicode name, URL", der::Sequence({der::Tlv(0xA0, bmpName), der::Tlv(0xA1, der::Tlv(0x80, "http://x.invalid"))}),
       u"Tool", SPC_URL_LINK_CHOICE, u"http://x.invalid", 0},
      {"ASCII name, file link", der::Sequence({der::Tlv(0xA0, der::Tlv(0x81, "Tool")),
                                               der::Tlv(0xA1, der::Tlv(0xA2, der::Tlv(0x81, "C:\\f.txt")))}),
       u"Tool", SPC_FILE_LINK_CHOICE, u"C:\\f.txt", 0},
      {"publisher link only", der::Sequence({der::Tlv(0xA2, der::Tlv(0x80, "http://p.invalid"))}), nullptr, 0, nullptr,
       SPC_URL_LINK_CHOICE},
      {"empty", der::Sequence({}), nullptr, 0, nullptr, 0},
  };
  // Each case checks the name, the more-info link and the publisher link. Absent parts must come
  // back as null pointers, or as 0 for the publisher's choice.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> in = Bytes(c.encoded);
    // Decodes by the structure constant here, where the other tests use the identifier.
    Buffer out = Decode(SPC_SP_OPUS_INFO_STRUCT, {static_cast<DWORD>(in.size()), in.data()});
    const auto* info = out.As<SPC_SP_OPUS_INFO>();
    if (c.name)
      EXPECT_EQ(std::u16string(c.name), info->pwszProgramName);
    else
      EXPECT_EQ(nullptr, info->pwszProgramName);
    if (c.moreChoice) {
      ASSERT_NE(nullptr, info->pMoreInfo);
      EXPECT_EQ(c.moreChoice, info->pMoreInfo->dwLinkChoice);
      EXPECT_EQ(std::u16string(c.moreText), info->pMoreInfo->pwszUrl);
    } else {
      EXPECT_EQ(nullptr, info->pMoreInfo);
    }
    EXPECT_EQ(c.publisherChoice, info->pPublisherInfo ? info->pPublisherInfo->dwLinkChoice : 0u);
  }
}

TEST(CryptDecodeObject, RefusesWhatItCannotDecode) {
  const struct {
    const char* what;
    LPCSTR type;
    std::string encoded;
    DWORD error;
  } cases[] = {
      {"unknown structure", reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(7)), der::Null(), ERROR_FILE_NOT_FOUND},
      {"unknown structure by name", "1.2.3.4", der::Null(), ERROR_FILE_NOT_FOUND},
      {"truncated signer info", PKCS7_SIGNER_INFO, std::string("\x30\x10\x02\x01", 4), static_cast<DWORD>(CRYPT_E_ASN1_EOD)},
      {"signer info of wrong shape", PKCS7_SIGNER_INFO, der::Sequence({der::Null()}),
       static_cast<DWORD>(CRYPT_E_ASN1_BADTAG)},
      {"time that is no time", szOID_RSA_signingTime, der::Tlv(der::kUtcTime, "991332000000Z"),
       static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT)},
      {"time of another type", PKCS_UTC_TIME, der::Null(), static_cast<DWORD>(CRYPT_E_ASN1_BADTAG)},
      {"link of an unknown choice", SPC_SP_OPUS_INFO_OBJID, der::Sequence({der::Tlv(0xA1, der::Tlv(0x85, "x"))}),
       static_cast<DWORD>(CRYPT_E_ASN1_BADTAG)},
      {"odd-length unicode name", SPC_SP_OPUS_INFO_OBJID, der::Sequence({der::Tlv(0xA0, der::Tlv(0x80, "abc"))}),
       static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DWORD size = 0;
    // Clearing the last error keeps a value left from an earlier call from passing the check.
    SetLastError(0);
    EXPECT_FALSE(CryptDecodeObject(kEncoding, c.type, reinterpret_cast<const BYTE*>(c.encoded.data()),
                                   static_cast<DWORD>(c.encoded.size()), 0, nullptr, &size));
    EXPECT_EQ(c.error, GetLastError());
  }
}

// Text to DER and back must reproduce the text, including 64-bit arcs. With first arc 2, the first
// encoded subidentifier is 80 plus the second arc, so 2.18446744073709551535 reaches 2^64 − 1 and
// the value one above is refused.
TEST(Der, ObjectIdentifiersRoundTrip) {
  for (const char* oid : {"1.2.840.113549.1.9.6", "2.16.840.1.101.3.4.2.1", "0.9", "2.999.18446744073709551615", "2.18446744073709551535",
                          "1.3.6.1.4.1.311.2.1.12"}) {
    SCOPED_TRACE(oid);
    std::string encoded = der::OidFromText(oid);
    ASSERT_FALSE(encoded.empty());
    std::string back;
    ASSERT_TRUE(der::OidToText(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size(), &back));
    EXPECT_EQ(oid, back);
  }
  // Refused: empty text, a single arc, a first arc of 3, a second arc of 40 under 1, an empty arc,
  // a non-digit arc, and arcs past 64 bits.
  for (const char* bad : {"", "1", "3.1", "1.40", "1..2", "1.2.x", "1.2.18446744073709551616", "2.18446744073709551536"})
    EXPECT_EQ("", der::OidFromText(bad)) << bad;
  std::string out;
  // Refused encodings: one ending mid-subidentifier, one padded with a leading 0x80 byte, and one
  // carrying more than 64 bits.
  for (const std::string& bad : {std::string("\x2a\x86", 2), std::string("\x2a\x80\x01", 3),
                                 std::string("\x2a\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 11)})
    EXPECT_FALSE(der::OidToText(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), &out));
}

TEST(Der, TimesAndReaderLimits) {
  const struct {
    std::string encoded;
    bool ok;
    int64_t seconds;
  } times[] = {
      {der::Tlv(der::kUtcTime, "491231235959Z"), true, 2524607999},
      {der::Tlv(der::kUtcTime, "500101000000Z"), true, -631152000},
      {der::Tlv(der::kUtcTime, "7001010000Z"), true, 0},
      {der::Tlv(der::kGeneralizedTime, "20500101000000.123Z"), true, 2524608000},
      {der::Tlv(der::kUtcTime, "240229000000Z"), true, 1709164800},
      {der::Tlv(der::kUtcTime, "230229000000Z"), false, 0},
      {der::Tlv(der::kUtcTime, "231301000000Z"), false, 0},
      {der::Tlv(der::kUtcTime, "230101000000+0100"), false, 0},
      {der::Tlv(der::kGeneralizedTime, "2023010100"), false, 0},
  };
  for (const auto& t : times) {
    // Drops the one-byte tag and length, so the trace shows the time text.
    SCOPED_TRACE(t.encoded.substr(2));
    der::Reader r(reinterpret_cast<const uint8_t*>(t.encoded.data()), t.encoded.size());
    der::Element e;
    ASSERT_TRUE(r.Next(&e));
    int64_t s = 0;
    EXPECT_EQ(t.ok, der::TimeToUnix(e, &s));
    if (t.ok) {
      EXPECT_EQ(t.seconds, s);
    }
  }
  // Time must choose an encoding TimeToUnix reads back exactly, including a time before the epoch.
  for (int64_t s : {int64_t{0}, int64_t{1700000000}, int64_t{2524608000}, int64_t{-631152001}}) {
    std::string encoded = der::Time(s);
    der::Reader r(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size());
    der::Element e;
    int64_t back = 0;
    ASSERT_TRUE(r.Next(&e));
    EXPECT_TRUE(der::TimeToUnix(e, &back));
    EXPECT_EQ(s, back);
  }
  const struct {
    std::string bytes;
    der::Error error;
  } bad[] = {
      {std::string("\x30\x80\x00\x00", 4), der::Error::kBadLength},  // indefinite length
      {std::string("\x1f\x81\x01\x00", 4), der::Error::kBadTag},     // high tag number
      {std::string("\x04\x85\x01\x00\x00\x00\x00", 7), der::Error::kBadLength},
      {std::string("\x04\x82\x01", 3), der::Error::kTruncated},
      {std::string("\x04\x05\x01\x02", 4), der::Error::kTruncated},
      {std::string("\x04", 1), der::Error::kTruncated},
  };
  // Each malformed header must fail Next and leave the matching error in the reader.
  for (const auto& b : bad) {
    der::Reader r(reinterpret_cast<const uint8_t*>(b.bytes.data()), b.bytes.size());
    der::Element e;
    EXPECT_FALSE(r.Next(&e));
    EXPECT_EQ(b.error, r.error());
  }
}

// Libraries and functions marked absent disappear, then return when the mark is cleared.
TEST(LoadLibrary, AbsentLibrariesAndFunctions) {
  ASSERT_NE(nullptr, LoadLibraryW(u"crypt32.dll"));
  SetLibraryAbsent("crypt32.dll", nullptr, true);
  SetLastError(0);
  // Library names match without regard to case.
  EXPECT_EQ(nullptr, LoadLibraryW(u"Crypt32.DLL"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
  SetLibraryAbsent("crypt32.dll", nullptr, false);
  HMODULE crypt32 = LoadLibraryW(u"crypt32.dll");
  ASSERT_NE(nullptr, crypt32);
  EXPECT_NE(nullptr, GetProcAddress(crypt32, "CertOpenStore"));
  // Marking one function absent hides only that function, and the library named without .dll still
  // matches.
  SetLibraryAbsent("crypt32", "CertOpenStore", true);
  EXPECT_EQ(nullptr, GetProcAddress(crypt32, "CertOpenStore"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
  EXPECT_NE(nullptr, GetProcAddress(crypt32, "CertCloseStore"));
  SetLibraryAbsent("crypt32", "CertOpenStore", false);
  EXPECT_NE(nullptr, GetProcAddress(crypt32, "CertOpenStore"));
  // What the layer does not provide is absent for good: the callers' fallbacks run.
  EXPECT_EQ(nullptr, LoadLibraryW(u"Cryptnet.dll"));
  EXPECT_EQ(nullptr, GetProcAddress(crypt32, "CryptSignMessage"));
}

}  // namespace
}  // namespace vemto_platform
