// The code-signature checks on files signed by the test PKI (both signed-file formats) and on
// this test program itself, which the build signed with its development identity.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/recording_log.h"
#include "platform/code_signing.h"
#include "platform/testing/test_pki.h"
#include "platform/testing/test_root.h"
#include "servicehost/cert_info.h"
#include "vemto_signing_identity.h"

namespace {

using namespace vemto_platform;

// True when any recorded line contains the text anywhere in it, so a test can match a fragment of
// a message without the rest of the line.
bool Logged(const URecordingLog& log, const std::string& text) {
  return std::any_of(log.lines.begin(), log.lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Keeps a library, or one function of it, marked absent through SetLibraryAbsent for as long as
// the object lives. The destructor clears the mark, so declaring the object inside a loop body
// limits each absence to its own case.
class Absent {
 public:
  Absent(const char* library, const char* function) : library_(library), function_(function) {
    SetLibraryAbsent(library_, function_, true);
  }
  ~Absent() { SetLibraryAbsent(library_, function_, false); }

 private:
  const char* library_;
  const char* function_;
};

// Turns a possibly null wide string into a comparable u16string. Null becomes "(null)", so
// EXPECT_EQ prints a readable value instead of dereferencing null.
std::u16string Text(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(u"(null)"); }

// The three checks of a caller check, in their order, on one fresh object.
bool Admitted(const std::string& path) {
  // A fresh object means nothing recorded from an earlier file affects the answer. The && stops at
  // the first false, so a failed ProcessFile skips both trust and validity.
  CCertInfo info;
  return info.ProcessFile(WindowsPath(path).c_str()) && info.IsSignerTrusted(FALSE) && info.IsSignatureValid();
}

// Each TEST_P runs twice, once per signed-file format. Each run gets its own TestRoot, so stores
// and files never carry over between runs.
class SignatureCheckTest : public ::testing::TestWithParam<bool> {  // true: PE image, false: ELF program
 protected:
  // Writes a minimal image of the parameter's format under the root and signs it. SignFile returns
  // an empty text on success and an error text otherwise; a failure is reported here, but the path
  // is still returned.
  std::string Signed(const std::string& name, const SigningIdentity& id, const SignOptions& options = {}) {
    std::string path = root.path() + "/" + name;
    WriteTestFile(path, GetParam() ? MinimalPe(false) : MinimalElf());
    EXPECT_EQ("", SignFile(path, id, options));
    return path;
  }
  // Puts the certificate into the machine store that the non-installer trust check consults.
  // Additions accumulate within one test because the root is shared.
  void TrustSigner(X509* cert) { AddToMachineStore(u"VemtoLumBrixRoot", cert, root.path()); }

  const TestPki& pki = TestPki::Get();
  TestRoot root;
};

// The signature has no time stamp. ProcessFile must record the signer names, copies of the serial
// and issuer equal to the certificate's own, and the program name and more-info link given to
// SignOptions, with no publisher link.
TEST_P(SignatureCheckTest, ProcessFileRecordsTheSignerAndTheSignature) {
  SignOptions options;
  options.programName = u"Vemto Probe";
  options.moreInfoUrl = "https://vemto.invalid/probe";
  const std::string path = Signed("program", pki.signer, options);
  URecordingLog log(112);
  CCertInfo info;
  ASSERT_TRUE(info.ProcessFile(WindowsPath(path).c_str()));
  EXPECT_EQ(u"Vemto Test Signer", Text(info.SignerInfo().pwszSubjectName));
  EXPECT_EQ(u"Vemto Test Code Signing CA", Text(info.SignerInfo().pwszIssuerName));
  EXPECT_TRUE(info.GetSubjectName() == u"Vemto Test Signer");
  ASSERT_NE(nullptr, info.SignerInfo().pCertContext);
  const CERT_INFO* cert = info.SignerInfo().pCertContext->pCertInfo;
  // The sizes are asserted first, so memcmp never reads past the shorter buffer.
  ASSERT_EQ(cert->SerialNumber.cbData, info.SignerInfo().cbSerialNumber);
  EXPECT_EQ(0, memcmp(cert->SerialNumber.pbData, info.SignerInfo().pbSerialNumber, cert->SerialNumber.cbData));
  ASSERT_EQ(cert->Issuer.cbData, info.SignerInfo().sIssuer.cbData);
  EXPECT_EQ(0, memcmp(cert->Issuer.pbData, info.SignerInfo().sIssuer.pbData, cert->Issuer.cbData));
  EXPECT_EQ(u"Vemto Probe", Text(info.ProgramAndPublisher().pwszProgramName));
  EXPECT_EQ(u"https://vemto.invalid/probe", Text(info.ProgramAndPublisher().pwszMoreInfoLink));
  EXPECT_EQ(nullptr, info.ProgramAndPublisher().pwszPublisherLink);
  // No time stamp: its record and date stay empty.
  EXPECT_EQ(nullptr, info.TimeStampSignerInfo().pwszSubjectName);
  EXPECT_EQ(0, info.TimeStampDate().wYear);

  EXPECT_TRUE(info.IsSignatureValid());  // the test root is trusted nowhere: an untrusted root is let through
  // The log line carries the path in its Windows form, as UTF-8, followed by 0.
  EXPECT_TRUE(Logged(log, "filename, res, " + Utf16ToUtf8(WindowsPath(path).c_str()) + ", 0\n"));
}

TEST_P(SignatureCheckTest, TimeStampIsRecordedWhenItsCertificateIsThere) {
  SignOptions options;
  options.counterSigner = &pki.tsa;
  // Seconds since the Unix epoch, turned into the expected SYSTEMTIME below.
  options.counterSigningTime = 1700000000;
  CCertInfo info;
  ASSERT_TRUE(info.ProcessFile(WindowsPath(Signed("stamped", pki.signer, options)).c_str()));
  EXPECT_EQ(u"Vemto Test Time Stamps", Text(info.TimeStampSignerInfo().pwszSubjectName));
  EXPECT_NE(0u, info.TimeStampSignerInfo().cbSerialNumber);
  // Unlike the signer record, the time stamp record keeps no certificate context.
  EXPECT_EQ(nullptr, info.TimeStampSignerInfo().pCertContext);
  SYSTEMTIME expected;
  // Converts Unix seconds into a FILETIME. It adds the seconds between 1601 and 1970, scales the
  // sum to 100-nanosecond ticks, and splits the result into its low and high 32 bits. The expected
  // value is then taken to local time, because TimeStampDate holds local time.
  FILETIME utc = {static_cast<DWORD>((1700000000ULL + 11644473600ULL) * 10000000ULL),
                  static_cast<DWORD>(((1700000000ULL + 11644473600ULL) * 10000000ULL) >> 32)};
  FILETIME local;
  ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
  ASSERT_TRUE(FileTimeToSystemTime(&local, &expected));
  // Comparing the whole struct also covers the day of week and the milliseconds.
  EXPECT_EQ(0, memcmp(&expected, &info.TimeStampDate(), sizeof expected));

  // An undecodable counter-signature is no time stamp; one whose certificate is missing fails.
  options.counterSigner = nullptr;
  // An unsigned counter-signature attribute whose content does not decode as a signer record.
  // ProcessFile still succeeds; it only logs and skips the time stamp.
  options.extraUnsignedAttributes = {{szOID_RSA_counterSign, std::string("\x05\x00", 2)}};
  URecordingLog log(63);
  // The same object is reused, which shows that the earlier file's time stamp record does not
  // survive a later ProcessFile.
  ASSERT_TRUE(info.ProcessFile(WindowsPath(Signed("garbled", pki.signer, options)).c_str()));
  EXPECT_EQ(nullptr, info.TimeStampSignerInfo().pwszSubjectName);
  EXPECT_TRUE(Logged(log, "Failed to get size for signer information (error: 2148086027)"));
  options.extraUnsignedAttributes.clear();
  options.counterSigner = &pki.tsa;
  // The counter-signer's certificate is left out of the signature, so looking it up fails.
  // ProcessFile then returns false through its exception handler.
  options.includeCounterSignerCert = false;
  EXPECT_FALSE(info.ProcessFile(WindowsPath(Signed("orphan", pki.signer, options)).c_str()));
  EXPECT_TRUE(Logged(log, "CertFindCertificateInStore() failed"));
  EXPECT_TRUE(Logged(log, "EXCEPTION caught: CCertInfo::ProcessFile() - EXCEPTION"));
  // What was recorded before the failure stays.
  EXPECT_EQ(u"Vemto Test Signer", Text(info.SignerInfo().pwszSubjectName));
}

// Only an exact copy of the signer certificate in the store admits the file. A CA above the signer
// does not.
TEST_P(SignatureCheckTest, SignerTrustedOnlyThroughTheStore) {
  const std::string path = Signed("program", pki.signer);
  URecordingLog log(63);
  EXPECT_FALSE(Admitted(path));  // no "VemtoLumBrixRoot" store at all
  EXPECT_TRUE(Logged(log, "the file is signed by 3rd party certificate"));
  EXPECT_TRUE(Logged(log, "CertOpenStore() failed, 2 (0x2) "));
  TrustSigner(pki.ca.cert.get());  // an issuer of the signer is not the signer
  EXPECT_FALSE(Admitted(path));
  EXPECT_TRUE(Logged(log, "CertFindCertificateInStore() failed"));
  // The store now holds both the CA and the signer. The match is on the signer itself.
  TrustSigner(pki.signer.cert.get());
  EXPECT_TRUE(Admitted(path));
  EXPECT_TRUE(Logged(log, "The signer certificate matches exactly one of the trusted certificates"));

  // The installer service's check ignores the store.
  CCertInfo info;
  ASSERT_TRUE(info.ProcessFile(WindowsPath(path).c_str()));
  // TRUE asks whether the file is signed by the maker. A certificate placed in the store does not
  // change that answer.
  EXPECT_FALSE(info.IsSignerTrusted(TRUE));
  EXPECT_TRUE(Logged(log, "the component needs to be signed by Vemto"));
}

// Trust comes from the store, but the signature must still verify. An expired signer and a signer
// under another root are admitted. A changed byte, or a signer without code-signing usage, fails
// the validity check.
TEST_P(SignatureCheckTest, TrustedSignerStillNeedsAnIntactFile) {
  const struct {
    const char* what;
    const SigningIdentity* signer;
    bool tamper;
    bool admitted;
  } cases[] = {
      {"intact", &pki.signer, false, true},
      {"one byte changed", &pki.signer, true, false},
      {"expired signer", &pki.expiredSigner, false, true},
      {"signer under another root", &pki.untrustedSigner, false, true},
      {"signer not allowed to sign code", &pki.serverOnlySigner, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A separate root per case keeps one case's store entry out of the next case.
    TestRoot caseRoot;
    AddToMachineStore(u"VemtoLumBrixRoot", c.signer->cert.get(), caseRoot.path());
    const std::string path = caseRoot.path() + "/program";
    WriteTestFile(path, GetParam() ? MinimalPe(false) : MinimalElf());
    ASSERT_EQ("", SignFile(path, *c.signer, {}));
    if (c.tamper) {
      std::string bytes = ReadTestFile(path);
      bytes[70] = static_cast<char>(bytes[70] ^ 0x20);  // past the PE header's pointer
      WriteTestFile(path, bytes);
    }
    URecordingLog log(63);
    EXPECT_EQ(c.admitted, Admitted(path));
    if (!c.admitted) {
      EXPECT_TRUE(Logged(log, "valid signature was not found"));
    }
  }
}

// Same names as the maker's signer and CA but fresh keys. Only the pinned serial and key
// comparison can tell them apart.
TEST_P(SignatureCheckTest, NameRulesWithoutThePinnedPairAreNotEnough) {
  // A signer named exactly as the maker, issued by a CA named as the maker's: another key.
  using vemto_build_signing::kCaNames;
  using vemto_build_signing::kCompanyNames;
  SigningIdentity ca, signer;
  ca.key = GenerateEcKey();
  signer.key = GenerateEcKey();
  CertificateSpec spec;
  spec.commonName = Utf16ToUtf8(kCaNames[1]);
  spec.notBefore = pki.now - 86400;
  spec.notAfter = pki.now + 86400;
  spec.ca = true;
  // A self-signed CA: there is no issuer certificate, and its own key signs it.
  ca.cert = MakeCertificate(spec, ca.key.get(), nullptr, ca.key.get());
  spec.commonName = Utf16ToUtf8(kCompanyNames[0]);
  spec.ca = false;
  signer.cert = MakeCertificate(spec, signer.key.get(), ca.cert.get(), ca.key.get());
  // The chain is carried in the signature, so the issuer name can be read from the file.
  signer.chain = {ca.cert};
  const std::string path = Signed("lookalike", signer);

  URecordingLog log(63);
  CCertInfo info;
  ASSERT_TRUE(info.ProcessFile(WindowsPath(path).c_str()));
  EXPECT_TRUE(info.GetSubjectName() == kCompanyNames[0]);
  EXPECT_TRUE(info.GetIssuerName() == kCaNames[1]);
  EXPECT_FALSE(info.IsOurSigner());
  EXPECT_FALSE(info.IsSignerTrusted(FALSE));
  EXPECT_TRUE(Logged(log, "the file is signed by 3rd party certificate"));
  // Trust is evaluated again against the store on each call, without a new ProcessFile.
  TrustSigner(signer.cert.get());
  EXPECT_TRUE(info.IsSignerTrusted(FALSE));
}

TEST_P(SignatureCheckTest, FilesThatCannotBeRead) {
  URecordingLog log(63);
  CCertInfo info;
  // Before any file is processed, both checks answer false.
  EXPECT_FALSE(info.IsSignerTrusted(FALSE));  // before any file
  EXPECT_FALSE(info.IsSignatureValid());
  EXPECT_FALSE(info.ProcessFile(nullptr));
  EXPECT_TRUE(Logged(log, "Filename missing"));

  const std::string plain = root.path() + "/plain";
  // A valid image that carries no signature, so CryptQueryObject finds nothing.
  WriteTestFile(plain, GetParam() ? MinimalPe(false) : MinimalElf());
  const std::u16string windowsPlain = WindowsPath(plain);
  EXPECT_FALSE(info.ProcessFile(windowsPlain.c_str()));
  EXPECT_TRUE(Logged(log, "EXCEPTION - Failed to get signature of \"" + Utf16ToUtf8(windowsPlain.c_str()) +
                              "\", error 0x80092009"));
  EXPECT_FALSE(info.IsSignatureValid());
  EXPECT_TRUE(Logged(log, "valid signature was not found, -2146762496 (0x800b0100) No signature was present"));

  // Appending a path component after a file name, with 1040 more characters, gives a path that
  // cannot be opened.
  const std::u16string tooLong = WindowsPath(Signed("program", pki.signer)) + u"\\" + std::u16string(1040, u'a');
  EXPECT_FALSE(info.ProcessFile(tooLong.c_str()));
  EXPECT_TRUE(Logged(log, "CryptQueryObject() failed"));
}

// The test names end in Pe or Elf after the parameter.
INSTANTIATE_TEST_SUITE_P(Formats, SignatureCheckTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Pe" : "Elf"; });

// Each case removes one library or function and checks where processing stops. Functions needed
// only after the signer is recorded let ProcessFile succeed. A missing wintrust makes the validity
// check fail.
TEST(SignatureCheck, MissingLibrariesAndFunctions) {
  TestRoot root;
  const std::string path = root.path() + "/program";
  WriteTestFile(path, MinimalElf());
  ASSERT_EQ("", SignFile(path, TestPki::Get().signer, {}));
  const std::u16string windowsPath = WindowsPath(path);
  const struct {
    const char* library;
    const char* function;
    bool processed;
    bool valid;
    const char* logged;
  } cases[] = {
      {"crypt32.dll", "CryptQueryObject", false, false, "Crypt32 functions not loaded"},  // no file recorded
      {"crypt32.dll", "CertGetNameStringW", false, true, "GetCertificateInfo() failed"},
      {"crypt32.dll", "CryptDecodeObject", true, true, "CCertInfo::GetProgAndPublisherInfo, Crypt32 functions not available"},
      {"wintrust.dll", nullptr, true, false, "LoadLibrary() failed, 126"},
      {"wintrust.dll", "WinVerifyTrust", true, false, "GetProcAddress() failed, 127 (0x7f) "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.library) + " " + (c.function ? c.function : ""));
    Absent absent(c.library, c.function);
    URecordingLog log(63);
    CCertInfo info;
    // != FALSE turns the BOOL result into a bool for EXPECT_EQ.
    EXPECT_EQ(c.processed, info.ProcessFile(windowsPath.c_str()) != FALSE);
    EXPECT_EQ(c.valid, info.IsSignatureValid() != FALSE);
    EXPECT_TRUE(Logged(log, c.logged));
  }
}

// The build signs this program with its development identity, which the pinned table names.
TEST(SignatureCheck, BuildSignedProgramIsTheMakers) {
  // Takes this test program's own path, converts it to a Linux path for ReadTestFile, and converts
  // it back for CCertInfo.
  WCHAR windowsSelf[4096];
  ASSERT_GT(GetModuleFileNameW(nullptr, windowsSelf, 4096), 0u);
  std::string self;
  DWORD error = 0;
  ASSERT_TRUE(LinuxPathFromWindows(windowsSelf, &self, &error));
  URecordingLog log(63);
  CCertInfo info;
  ASSERT_TRUE(info.ProcessFile(WindowsPath(self).c_str()));
  EXPECT_TRUE(info.GetSubjectName() == vemto_build_signing::kCompanyNames[0]);
  EXPECT_EQ(u"servicehost_tests", Text(info.ProgramAndPublisher().pwszProgramName));
  EXPECT_TRUE(info.IsOurSigner());
  EXPECT_TRUE(info.IsSignerTrusted(FALSE));
  EXPECT_TRUE(Logged(log, "the file is signed by Vemto Networks certificate"));
  EXPECT_TRUE(Logged(log, "package is signed by the trusted certificate, " + Utf16ToUtf8(WindowsPath(self).c_str())));
  // TRUE passes too, because the build signed the file with the maker's identity.
  EXPECT_TRUE(info.IsSignerTrusted(TRUE));
  EXPECT_TRUE(info.IsSignatureValid());

  // A copy with one byte changed is refused, whatever the byte.
  TestRoot root;
  const std::string copy = root.path() + "/copy";
  const std::string bytes = ReadTestFile(self);
  // Flips one bit near the start and one in the middle. Either change must make the signature
  // check refuse the copy.
  for (size_t at : {size_t{100}, bytes.size() / 2}) {
    std::string changed = bytes;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    WriteTestFile(copy, changed);
    EXPECT_FALSE(Admitted(copy)) << at;
  }
}

TEST(SignatureCheck, PinnedPairNeedsTheExactSerialAndKey) {
  // The development signer's own certificate, as a context.
  TestRoot root;
  // Installs the development signer certificate into a "Dev" machine store under the root, then
  // takes it back as a context.
  ASSERT_EQ("", InstallCertificate(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"Dev", VEMTO_DEV_SIGNER_CERT));
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"Dev");
  PCCERT_CONTEXT dev = CertEnumCertificatesInStore(store, nullptr);
  ASSERT_NE(nullptr, dev);
  const auto& pinned = vemto_build_signing::kPinnedSigners[0];
  std::vector<BYTE> serial(pinned.serial, pinned.serial + pinned.serialLength);
  CCertInfo info;
  // Builds a record that holds the development context with the given serial. The vector is taken
  // by value, so its data stays alive during the call.
  auto matches = [&](std::vector<BYTE> s) {
    SignerCertInfo record = {};
    record.pCertContext = dev;
    record.pbSerialNumber = s.data();
    record.cbSerialNumber = static_cast<DWORD>(s.size());
    return info.IsOurSerialNumberAndPubKey(record) != FALSE;
  };
  EXPECT_TRUE(matches(serial));  // the table's key text is lower case, the certificate's upper
  std::vector<BYTE> longer = serial;
  longer.push_back(0);
  // The serial must match in length as well. A trailing zero byte, or one byte fewer, fails.
  EXPECT_FALSE(matches(longer));
  EXPECT_FALSE(matches(std::vector<BYTE>(serial.begin(), serial.end() - 1)));
  std::vector<BYTE> other = serial;
  other[0] ^= 1;
  EXPECT_FALSE(matches(other));
  // The context is freed before the store is closed.
  CertFreeCertificateContext(dev);
  CertCloseStore(store, 0);
}

}  // namespace
