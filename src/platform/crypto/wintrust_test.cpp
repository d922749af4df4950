// WinVerifyTrust over files signed here, in both signed-file formats.
#include <gtest/gtest.h>

// The Windows interfaces first: OpenSSL's headers come after the socket names and before the
// CryptoAPI's (platform/wincrypt.h says why).
#include "platform/windows.h"

#include <functional>

#include "platform/code_signing.h"
#include "platform/crypto/signed_file.h"
#include "platform/testing/test_pki.h"
#include "platform/testing/test_root.h"
#include "platform/wincrypt.h"
#include "platform/wintrust.h"

namespace vemto_platform {
namespace {

// The three formats every parameterised test runs over: ELF selects MinimalElf, and the two PE
// kinds select MinimalPe with or without its PE32+ flag.
enum class Kind { kElf, kPe32, kPe32Plus };

// Gives gtest the suffix for each instantiated format; the final empty return is reached only for
// a value outside the enum.
std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
  switch (info.param) {
    case Kind::kElf:
      return "Elf";
    case Kind::kPe32:
      return "Pe32";
    case Kind::kPe32Plus:
      return "Pe32Plus";
  }
  return "";
}

// Each test gets its own TestRoot directory, while the PKI comes from TestPki::Get and is shared.
class SignedFileTest : public ::testing::TestWithParam<Kind> {
 protected:
  const TestPki& pki = TestPki::Get();
  TestRoot root;

  // Writes an unsigned minimal file of the test's format under this test's root and returns its
  // path.
  std::string Unsigned(const std::string& name) {
    std::string path = root.path() + "/" + name;
    WriteTestFile(path, GetParam() == Kind::kElf ? MinimalElf() : MinimalPe(GetParam() == Kind::kPe32Plus));
    return path;
  }
  // A signing failure is recorded with EXPECT rather than ASSERT, so the path is still returned
  // and the test goes on to show what verification says.
  std::string Signed(const std::string& name, const SigningIdentity& id, const SignOptions& options = {}) {
    std::string path = Unsigned(name);
    std::string error = SignFile(path, id, options);
    EXPECT_EQ("", error);
    return path;
  }
  // Trusts the test PKI's root certificate in the machine "Root" store, the store WinVerifyTrust
  // checks, passing this fixture's root path.
  void TrustTestRoot() { AddToMachineStore(u"Root", pki.root.cert.get(), root.path()); }
};

// One row of the trust table; expected is checked both as the return value and as the last error,
// because WinVerifyTrust sets both.
struct TrustCase {
  const char* what;
  // A function of the PKI, so each row can pick its identity from the shared TestPki.
  std::function<const SigningIdentity&(const TestPki&)> signer;
  // Adjusts the signing options for the row; most rows leave them unchanged.
  std::function<void(const TestPki&, SignOptions*)> options;
  // Whether the row's fresh root directory trusts the PKI's root.
  bool rootTrusted;
  LONG expected;
};

TEST_P(SignedFileTest, TrustResultsFollowTheSignerAndItsChain) {
  const TrustCase cases[] = {
      {"good signer, trusted root", [](const TestPki& p) -> const SigningIdentity& { return p.signer; },
       [](const TestPki&, SignOptions*) {}, true, ERROR_SUCCESS},
      {"RSA signer", [](const TestPki& p) -> const SigningIdentity& { return p.RsaSigner(); },
       [](const TestPki&, SignOptions*) {}, true, ERROR_SUCCESS},
      {"good signer, root not trusted", [](const TestPki& p) -> const SigningIdentity& { return p.signer; },
       [](const TestPki&, SignOptions*) {}, false, CERT_E_UNTRUSTEDROOT},
      {"expired signer", [](const TestPki& p) -> const SigningIdentity& { return p.expiredSigner; },
       [](const TestPki&, SignOptions*) {}, true, CERT_E_EXPIRED},
      {"expired signer, time stamp from its validity",
       [](const TestPki& p) -> const SigningIdentity& { return p.expiredSigner; },
       [](const TestPki& p, SignOptions* o) {
         // 400 * 86400 is 34,560,000 seconds, which is 400 days before p.now; the row's name
         // places that inside the expired signer's validity.
         o->counterSigner = &p.tsa;
         o->counterSigningTime = p.now - 400 * 86400;
       },
       true, ERROR_SUCCESS},
      {"expired signer, time stamp after its expiry",
       [](const TestPki& p) -> const SigningIdentity& { return p.expiredSigner; },
       [](const TestPki& p, SignOptions* o) { o->counterSigner = &p.tsa; }, true, CERT_E_EXPIRED},
      {"expired signer, time stamp whose certificate is missing",
       [](const TestPki& p) -> const SigningIdentity& { return p.expiredSigner; },
       [](const TestPki& p, SignOptions* o) {
         o->counterSigner = &p.tsa;
         o->counterSigningTime = p.now - 400 * 86400;
         // The time stamp is signed but its certificate is left out, so the time stamp cannot
         // rescue the expired signer.
         o->includeCounterSignerCert = false;
       },
       true, CERT_E_EXPIRED},
      {"expired signer, time stamp by a signer without the time-stamping usage",
       [](const TestPki& p) -> const SigningIdentity& { return p.expiredSigner; },
       [](const TestPki& p, SignOptions* o) {
         // Counter-signs with the code signer itself, which the row's name says lacks the
         // time-stamping usage, so expiry stands.
         o->counterSigner = &p.signer;
         o->counterSigningTime = p.now - 400 * 86400;
       },
       true, CERT_E_EXPIRED},
      {"signer under another root", [](const TestPki& p) -> const SigningIdentity& { return p.untrustedSigner; },
       [](const TestPki&, SignOptions*) {}, true, CERT_E_UNTRUSTEDROOT},
      {"signer not allowed to sign code",
       [](const TestPki& p) -> const SigningIdentity& { return p.serverOnlySigner; },
       [](const TestPki&, SignOptions*) {}, true, CERT_E_WRONG_USAGE},
      {"signer not allowed to sign code, root not trusted: the worse problem is reported",
       [](const TestPki& p) -> const SigningIdentity& { return p.serverOnlySigner; },
       [](const TestPki&, SignOptions*) {}, false, CERT_E_WRONG_USAGE},
      {"SHA-1 digest", [](const TestPki& p) -> const SigningIdentity& { return p.signer; },
       [](const TestPki&, SignOptions* o) { o->digest = "sha1"; }, true, ERROR_SUCCESS},
      {"SHA-512 digest", [](const TestPki& p) -> const SigningIdentity& { return p.signer; },
       [](const TestPki&, SignOptions* o) { o->digest = "sha512"; }, true, ERROR_SUCCESS},
  };
  // Each row gets its own TestRoot and file, so trust added for one row cannot carry over into the
  // next.
  for (const TrustCase& c : cases) {
    SCOPED_TRACE(c.what);
    TestRoot caseRoot;
    if (c.rootTrusted) AddToMachineStore(u"Root", pki.root.cert.get(), caseRoot.path());
    SignOptions options;
    c.options(pki, &options);
    std::string path = caseRoot.path() + "/program";
    WriteTestFile(path, GetParam() == Kind::kElf ? MinimalElf() : MinimalPe(GetParam() == Kind::kPe32Plus));
    // ASSERT stops the whole loop here: verifying a file that failed to sign would say nothing
    // about the row.
    ASSERT_EQ("", SignFile(path, c.signer(pki), options));
    EXPECT_EQ(c.expected, VerifyFileTrust(path));
    // The last error is the same result cast to DWORD: for example, CERT_E_EXPIRED is returned and
    // also left as the last error.
    EXPECT_EQ(static_cast<DWORD>(c.expected), GetLastError());
  }
}

TEST_P(SignedFileTest, SignerWithoutItsIssuersDoesNotChain) {
  // A copy of the good signer with its issuers removed, so the signature carries only the leaf
  // certificate.
  SigningIdentity bare = pki.signer;
  bare.chain.clear();
  EXPECT_EQ(CERT_E_CHAINING, VerifyFileTrust(Signed("program", bare)));
  // A trusted root alone does not help: the code-signing CA between them is missing.
  TrustTestRoot();
  // Signs again at the same path, now with the root trusted.
  EXPECT_EQ(CERT_E_CHAINING, VerifyFileTrust(Signed("program", bare)));
}

TEST_P(SignedFileTest, AnyChangedByteOfTheSignedContentFails) {
  TrustTestRoot();
  const std::string path = Signed("program", pki.signer);
  const std::string good = ReadTestFile(path);
  // The length of the unsigned content, used to aim the flips at its middle and last bytes.
  const size_t contentSize = GetParam() == Kind::kElf ? MinimalElf().size() : MinimalPe(false).size();
  const struct {
    size_t at;
    LONG expected;
  } cases[] = {
      {0, TRUST_E_SUBJECT_FORM_UNKNOWN},  // the magic: no longer a file of either kind
      {5, TRUST_E_BAD_DIGEST},
      {0x90, TRUST_E_BAD_DIGEST},
      {contentSize / 2, TRUST_E_BAD_DIGEST},
      {contentSize - 1, TRUST_E_BAD_DIGEST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    std::string bad = good;
    // Flips the lowest bit of one byte in a fresh copy of the good file, so each row changes
    // exactly one byte.
    bad[c.at] = static_cast<char>(bad[c.at] ^ 0x01);
    WriteTestFile(path, bad);
    EXPECT_EQ(c.expected, VerifyFileTrust(path));
  }
  // Restoring the good bytes must verify again, which shows the failures came from the flips and
  // not from the rewrites.
  WriteTestFile(path, good);
  EXPECT_EQ(ERROR_SUCCESS, VerifyFileTrust(path));
}

TEST_P(SignedFileTest, SignatureValueChangedFails) {
  TrustTestRoot();
  const std::string path = Signed("program", pki.signer);
  std::string file = ReadTestFile(path);
  // The signer's signature value: from the message as CryptMsgGetParam gives it.
  std::vector<uint64_t> buffer = FileSignerInfo(path);
  ASSERT_FALSE(buffer.empty());
  const auto* si = reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.data());
  // Finds the raw signature value inside the file's bytes.
  size_t at = file.find(std::string(reinterpret_cast<const char*>(si->EncryptedHash.pbData), si->EncryptedHash.cbData));
  ASSERT_NE(std::string::npos, at);
  // Flips the top bit of one byte inside the signature value; the content digest still matches, so
  // only the signature check can fail.
  file[at + 10] = static_cast<char>(file[at + 10] ^ 0x80);
  WriteTestFile(path, file);
  EXPECT_EQ(NTE_BAD_SIGNATURE, VerifyFileTrust(path));
}

TEST_P(SignedFileTest, UnsignedAndUnreadableFiles) {
  TrustTestRoot();
  EXPECT_EQ(TRUST_E_NOSIGNATURE, VerifyFileTrust(Unsigned("plain")));

  // Clears the last error first, so ERROR_FILE_NOT_FOUND can only come from this call.
  SetLastError(0);
  EXPECT_EQ(TRUST_E_NOSIGNATURE, VerifyFileTrust(root.path() + "/missing"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());

  // Signing again replaces the signature: the file verifies once, with the new signer.
  std::string path = Signed("twice", pki.untrustedSigner);
  // Re-signs, with the trusted signer, the file first signed under the other root.
  ASSERT_EQ("", SignFile(path, pki.signer, {}));
  EXPECT_EQ(ERROR_SUCCESS, VerifyFileTrust(path));
  const std::string twice = ReadTestFile(path);
  MemorySource source(reinterpret_cast<const uint8_t*>(twice.data()), twice.size());
  SignedFileLayout layout;
  // Parses the re-signed file to show that only one signature remains.
  ASSERT_EQ(0u, ReadSignedFileLayout(source, &layout));
  if (GetParam() == Kind::kElf) {
    // The first digested range covers exactly the unsigned ELF, so nothing of the first signature
    // is left before the new one.
    EXPECT_EQ(MinimalElf().size(), layout.digested[0].length);  // the old trailer is gone
  } else {
    EXPECT_EQ(0x400u, layout.pe.certTableOffset);  // the old table is gone, the new one follows the image
    // The certificate table ends exactly at the end of the file.
    EXPECT_EQ(twice.size(), layout.pe.certTableOffset + layout.pe.certTableSize);
  }
}

// Runs every SignedFileTest for each format, with suffixes Elf, Pe32 and Pe32Plus from KindName.
INSTANTIATE_TEST_SUITE_P(Formats, SignedFileTest, ::testing::Values(Kind::kElf, Kind::kPe32, Kind::kPe32Plus),
                         KindName);

TEST(WinVerifyTrust, RefusesWhatItDoesNotProvide) {
  TestRoot root;
  const std::string text = root.path() + "/text";
  WriteTestFile(text, "just some text, neither a PE image nor an ELF program");
  // Plain text is neither format, so the file check reports the subject form as unknown.
  EXPECT_EQ(TRUST_E_SUBJECT_FORM_UNKNOWN, VerifyFileTrust(text));
  // The option checks come before the file is opened, so an unsupported revocation check gives
  // E_NOTIMPL even for this unrecognised file.
  EXPECT_EQ(E_NOTIMPL, VerifyFileTrust(text, WTD_REVOKE_WHOLECHAIN));
  EXPECT_EQ(E_NOTIMPL, VerifyFileTrust(text, WTD_REVOKE_NONE, WTD_CHOICE_CATALOG));
  // Any GUID other than the generic verify action.
  GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  WINTRUST_DATA data = {};
  data.cbStruct = sizeof data;
  // The action is checked before the data, so even valid data gets TRUST_E_PROVIDER_UNKNOWN.
  EXPECT_EQ(TRUST_E_PROVIDER_UNKNOWN, WinVerifyTrust(nullptr, &other, &data));
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  // A null data pointer with the right action gives E_INVALIDARG.
  EXPECT_EQ(E_INVALIDARG, WinVerifyTrust(nullptr, &action, nullptr));
}

TEST(WinVerifyTrust, PeWithBytesAfterItsSignatureFails) {
  TestRoot root;
  const TestPki& pki = TestPki::Get();
  AddToMachineStore(u"Root", pki.root.cert.get(), root.path());
  const std::string path = root.path() + "/image.exe";
  WriteTestFile(path, MinimalPe(false));
  ASSERT_EQ("", SignFile(path, pki.signer, {}));
  ASSERT_EQ(ERROR_SUCCESS, VerifyFileTrust(path));
  // The checksum is not covered by the signature; bytes after the signature are not allowed.
  std::string image = ReadTestFile(path);
  image[0x84 + 20 + 64] = static_cast<char>(image[0x84 + 20 + 64] ^ 0xFF);
  WriteTestFile(path, image);
  // Changing that byte leaves the digest matching.
  EXPECT_EQ(ERROR_SUCCESS, VerifyFileTrust(path));
  WriteTestFile(path, image + "appended");
  // Bytes appended after the signature make the digest check fail.
  EXPECT_EQ(TRUST_E_BAD_DIGEST, VerifyFileTrust(path));
}

}  // namespace
}  // namespace vemto_platform
