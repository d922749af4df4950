// Signatures checked against independent tools: PE images signed by osslsigncode verify here and
// ours verify with osslsigncode; the ELF trailer's signature is a CMS message that openssl cms
// verifies, and one that openssl cms made verifies here.
#include <gtest/gtest.h>

// The Windows interfaces first: OpenSSL's headers come after the socket names and before the
// CryptoAPI's (platform/wincrypt.h says why).
#include "platform/windows.h"
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "platform/code_signing.h"
#include "platform/crypto/signed_file.h"
#include "platform/testing/test_pki.h"
#include "platform/testing/test_root.h"
#include "platform/wincrypt.h"
#include "platform/wintrust.h"

namespace vemto_platform {
namespace {

// Runs a command line (built from the test's own file names) and keeps its output for the report.
int RunTool(const std::string& command, std::string* output = nullptr) {
  // Appending 2>&1 folds the tool's error stream into what is read, so a failing command's
  // messages show up in the assertion text.
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (output) *output = out;
  // This is the tool's exit code. It is -1 when popen fails or the child did not exit normally
  // (for example, when a signal killed it), so a crash never counts as success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Interop : public ::testing::TestWithParam<bool> {  // true: an RSA signer, false: ECDSA
 protected:
  // Every test starts from these files. The root goes into the machine Root store, which
  // VerifyFileTrust relies on. certs.pem is the signer followed by its chain, for osslsigncode.
  // chain.pem is the CA then the root, for openssl's -certfile. root.pem anchors the tools' own
  // checks.
  void SetUp() override {
    AddToMachineStore(u"Root", pki.root.cert.get(), root.path());
    WriteTestFile(Path("root.pem"), ToPem(pki.root.cert.get()));
    WriteTestFile(Path("key.pem"), KeyToPem(signer.key.get()));
    std::string certs = ToPem(signer.cert.get());
    for (const auto& c : signer.chain) certs += ToPem(c.get());
    WriteTestFile(Path("certs.pem"), certs);
    WriteTestFile(Path("chain.pem"), ToPem(pki.ca.cert.get()) + ToPem(pki.root.cert.get()));
    WriteTestFile(Path("signer.pem"), ToPem(signer.cert.get()));
  }
  std::string Path(const std::string& name) const { return root.path() + "/" + name; }

  const TestPki& pki = TestPki::Get();
  // Members initialize in declaration order, so pki is bound before signer reads it; pki must stay
  // declared first.
  const SigningIdentity& signer = GetParam() ? pki.RsaSigner() : pki.signer;
  TestRoot root;
};

// The program name and link of a signed file, read as the certificate library reads them.
void ReadOpusInfo(const std::string& path, std::u16string* name, std::u16string* url) {
  // A vector of uint64_t gives the CMSG_SIGNER_INFO the 8-byte alignment that the cast below
  // needs.
  std::vector<uint64_t> buffer = FileSignerInfo(path);
  ASSERT_FALSE(buffer.empty());
  const auto* si = reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.data());
  for (DWORD i = 0; i < si->AuthAttrs.cAttr; ++i) {
    const CRYPT_ATTRIBUTE& a = si->AuthAttrs.rgAttr[i];
    // Only the program-and-publisher attribute is read. If the signature has none, name and url
    // keep the values they came in with.
    if (strcmp(a.pszObjId, SPC_SP_OPUS_INFO_OBJID) != 0) continue;
    // The decoder is called twice: the first call, with a null buffer, only sets n to the size
    // needed.
    DWORD n = 0;
    ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, SPC_SP_OPUS_INFO_OBJID, a.rgValue[0].pbData,
                                  a.rgValue[0].cbData, 0, nullptr, &n));
    // n/8+1 words always hold n bytes with 8-byte alignment; for example, n = 100 gives 13 words,
    // which is 104 bytes.
    std::vector<uint64_t> opus(n / 8 + 1);
    ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, SPC_SP_OPUS_INFO_OBJID, a.rgValue[0].pbData,
                                  a.rgValue[0].cbData, 0, opus.data(), &n));
    // A missing program name gives an empty string. The link counts only when it is the URL
    // choice; a file or moniker link leaves url empty.
    const auto* info = reinterpret_cast<const SPC_SP_OPUS_INFO*>(opus.data());
    *name = info->pwszProgramName ? info->pwszProgramName : u"";
    *url = info->pMoreInfo && info->pMoreInfo->dwLinkChoice == SPC_URL_LINK_CHOICE ? info->pMoreInfo->pwszUrl : u"";
  }
}

TEST_P(Interop, PeSignedByOsslsigncodeVerifiesHere) {
  // Each key type gets four rounds: PE32 and PE32+ images, each signed with SHA-256 and with
  // SHA-1.
  for (bool pe32plus : {false, true}) {
    for (const char* digest : {"sha256", "sha1"}) {
      SCOPED_TRACE(std::string(pe32plus ? "PE32+ " : "PE32 ") + digest);
      WriteTestFile(Path("in.exe"), MinimalPe(pe32plus));
      unlink(Path("out.exe").c_str());
      std::string out;
      ASSERT_EQ(0, RunTool("osslsigncode sign -certs " + Path("certs.pem") + " -key " + Path("key.pem") + " -h " + digest +
                           " -n 'Vemto Probe' -i https://vemto.invalid/info -in " + Path("in.exe") + " -out " +
                           Path("out.exe"),
                       &out))
          << out;
      EXPECT_EQ(ERROR_SUCCESS, VerifyFileTrust(Path("out.exe")));
      std::u16string name, url;
      ReadOpusInfo(Path("out.exe"), &name, &url);
      EXPECT_EQ(u"Vemto Probe", name);
      EXPECT_EQ(u"https://vemto.invalid/info", url);

      std::string image = ReadTestFile(Path("out.exe"));
      // Flipping one bit at this offset of the signed image must change its digest, and
      // verification must report exactly TRUST_E_BAD_DIGEST.
      image[0x300] = static_cast<char>(image[0x300] ^ 0x10);
      WriteTestFile(Path("out.exe"), image);
      EXPECT_EQ(TRUST_E_BAD_DIGEST, VerifyFileTrust(Path("out.exe")));
    }
  }
}

TEST_P(Interop, PeSignedHereVerifiesWithOsslsigncode) {
  for (bool timeStamped : {false, true}) {
    SCOPED_TRACE(timeStamped ? "time-stamped" : "plain");
    const std::string image = Path("ours.exe");
    // Each round starts from a fresh unsigned image, so the time-stamped round never signs over
    // the plain round's signature.
    WriteTestFile(image, MinimalPe(false));
    SignOptions options;
    options.programName = u"Vemto Probe";
    options.moreInfoUrl = "https://vemto.invalid/info";
    // With a counter-signer, the signature carries a time stamp from the test PKI's TSA, and
    // root.pem is given to -TSA-CAfile as well.
    if (timeStamped) options.counterSigner = &pki.tsa;
    // SignFile reports success as an empty string, so on failure the assertion shows its message.
    ASSERT_EQ("", SignFile(image, signer, options));
    std::string out;
    EXPECT_EQ(0, RunTool("osslsigncode verify -CAfile " + Path("root.pem") + " -TSA-CAfile " + Path("root.pem") +
                         " -in " + image,
                     &out))
        << out;
    // osslsigncode recomputes the image's checksum: ours must match.
    EXPECT_EQ(std::string::npos, out.find("MISMATCH")) << out;
    if (timeStamped) {
      EXPECT_NE(std::string::npos, out.find("Timestamp Server Signature verification: ok")) << out;
    }

    std::string bytes = ReadTestFile(image);
    bytes[0x250] = static_cast<char>(bytes[0x250] ^ 0x01);
    WriteTestFile(image, bytes);
    EXPECT_NE(0, RunTool("osslsigncode verify -CAfile " + Path("root.pem") + " -in " + image, &out)) << out;
  }
}

TEST_P(Interop, ElfTrailerHoldsAPlainCmsSignature) {
  const std::string program = Path("program");
  const std::string content = MinimalElf();
  WriteTestFile(program, content);
  ASSERT_EQ("", SignFile(program, signer, {}));
  std::string file = ReadTestFile(program);
  // The signed file must begin with the unchanged ELF bytes; the signature is appended after them.
  ASSERT_EQ(0, file.compare(0, content.size(), content));
  // After the content come the CMS and then a fixed-size footer. For example, with 1000 bytes of
  // content and a file of 3000 bytes, the CMS takes 2000 minus kElfFooterSize bytes.
  const size_t cmsSize = file.size() - content.size() - kElfFooterSize;
  WriteTestFile(Path("content.bin"), content);
  WriteTestFile(Path("sig.der"), file.substr(content.size(), cmsSize));
  std::string out;
  // The CMS is detached, so openssl gets the content separately. -binary keeps openssl from
  // treating the content as text, and -purpose any skips the certificate purpose check.
  EXPECT_EQ(0, RunTool("openssl cms -verify -binary -inform DER -in " + Path("sig.der") + " -content " +
                       Path("content.bin") + " -CAfile " + Path("root.pem") + " -purpose any -out /dev/null",
                   &out))
      << out;
}

TEST_P(Interop, ElfSignedByOpensslVerifiesHere) {
  const std::string content = MinimalElf();
  WriteTestFile(Path("content.bin"), content);
  std::string out;
  ASSERT_EQ(0, RunTool("openssl cms -sign -binary -md sha256 -outform DER -signer " + Path("signer.pem") + " -inkey " +
                       Path("key.pem") + " -certfile " + Path("chain.pem") + " -in " + Path("content.bin") +
                       " -out " + Path("sig.der"),
                   &out))
      << out;
  const std::string cms = ReadTestFile(Path("sig.der"));
  // The trailer, written from its description: length, version 1, magic, all little-endian.
  std::string footer;
  // The length and the version each go out as four bytes, low byte first. A length of 0x5A2
  // becomes A2 05 00 00, and version 1 becomes 01 00 00 00.
  for (uint32_t v : {static_cast<uint32_t>(cms.size()), 1u})
    for (int i = 0; i < 4; ++i) footer += static_cast<char>((v >> (8 * i)) & 0xFF);
  footer += "VEMTOSIG";
  WriteTestFile(Path("program"), content + cms + footer);
  EXPECT_EQ(ERROR_SUCCESS, VerifyFileTrust(Path("program")));

  std::string changed = content;
  // Changing one content byte while keeping the CMS and footer as they were means the signed
  // digest no longer matches, and this must be reported as TRUST_E_BAD_DIGEST.
  changed[100] = static_cast<char>(changed[100] ^ 0x04);
  WriteTestFile(Path("program"), changed + cms + footer);
  EXPECT_EQ(TRUST_E_BAD_DIGEST, VerifyFileTrust(Path("program")));
}

// Each test runs twice: named Ecdsa for false and Rsa for true.
INSTANTIATE_TEST_SUITE_P(Keys, Interop, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Rsa" : "Ecdsa"; });

}  // namespace
}  // namespace vemto_platform
