// Private keys beside store certificates: installation, acquisition and its refusals, and the
// CryptoAPI and CNG signatures made with them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform/windows.h"

#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "platform/crypto/crypt_internal.h"

#include "platform/cng.h"
#include "platform/code_signing.h"
#include "platform/testing/test_pki.h"
#include "platform/testing/test_root.h"
#include "platform/wincrypt.h"

namespace vemto_platform {
namespace {

// Every acquisition expected to succeed passes all three flags. The compare flag is what turns a
// key that does not match the certificate into NTE_BAD_PUBLIC_KEY in the refusal table. Dropping
// the CNG permission is that table's last case, where the installed CNG key is refused.
const DWORD kAcquireFlags =
    CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG | CRYPT_ACQUIRE_SILENT_FLAG | CRYPT_ACQUIRE_COMPARE_KEY_FLAG;

// A self-signed pair: MakeIdentity passes the same key as both the certified key and the signing
// key, with no issuer certificate.
struct Identity {
  KeyRef key;
  CertRef cert;
};

// The validity window runs from a minute before now to a day after, so the certificate is current
// whenever the tests run, even with a small clock step.
Identity MakeIdentity(const std::string& cn, bool rsa) {
  Identity id;
  id.key = rsa ? GenerateRsaKey(2048) : GenerateEcKey();
  CertificateSpec spec;
  spec.commonName = cn;
  spec.notBefore = time(nullptr) - 60;
  spec.notAfter = time(nullptr) + 86400;
  id.cert = MakeCertificate(spec, id.key.get(), nullptr, id.key.get());
  return id;
}

// Generated once and shared by every test in the process. Reinstalling this same identity always
// lands on the same store entry and the same key-file name.
const Identity& Rsa() {
  static const Identity id = MakeIdentity("Key Test RSA", true);
  return id;
}

class KeyTest : public ::testing::Test {
 protected:
  // Write puts every input file under root.path().
  TestRoot root;

  // Overwrites any earlier file of the same name and returns its full path.
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = root.path() + "/" + name;
    WriteTestFile(path, bytes);
    return path;
  }
  // The fixed names c.pem and k.pem mean each call replaces the previous inputs. The result is
  // error text, empty on success, which is why the tests compare it with "". legacy chooses the
  // CryptoAPI provider over the CNG one.
  std::string Install(const Identity& id, bool legacy, const std::u16string& store = u"MY") {
    return InstallPrivateKey(CERT_SYSTEM_STORE_LOCAL_MACHINE, store, Write("c.pem", ToPem(id.cert.get())),
                             Write("k.pem", KeyToPem(id.key.get())), legacy);
  }
  // The store's context of the certificate (null when absent).
  PCCERT_CONTEXT Find(const Identity& id, const std::u16string& store = u"MY") {
    // Opens the store read-only. CERT_FIND_EXISTING then matches on the encoded bytes, so only
    // this exact certificate is found. The caller frees the returned context; the tests do so with
    // CertFreeCertificateContext.
    HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                 CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, store.c_str());
    if (!s) return nullptr;
    std::vector<uint8_t> der = ToDer(id.cert.get());
    CERT_CONTEXT probe{};
    probe.pbCertEncoded = der.data();
    probe.cbCertEncoded = static_cast<DWORD>(der.size());
    PCCERT_CONTEXT c = CertFindCertificateInStore(s, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, &probe, nullptr);
    CertCloseStore(s, 0);
    return c;
  }
  // The key file's path: the MY store's directory, then the SHA-1 of the certificate's DER as hex
  // (40 characters), then the suffix. For ".key" that is dir + "/" + 40 hex digits + ".key". It
  // always looks in MY, whatever store Install was given.
  std::string KeyFile(const Identity& id, const char* suffix) {
    std::vector<uint8_t> der = ToDer(id.cert.get());
    std::string dir;
    DWORD error;
    EXPECT_TRUE(SystemStoreDir(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"MY", &dir, &error));
    return dir + "/" + Sha1Hex(der.data(), der.size()) + suffix;
  }
};

// OpenSSL hashes the data with MD5 and checks the signature under the key's default padding. A
// failed init short-circuits to false before any verification.
bool VerifyMd5(EVP_PKEY* key, const std::vector<uint8_t>& data, const std::vector<uint8_t>& sig) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_md5(), nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

// Hashes with the BCrypt MD5 provider, checking that the digest length is 16. It then signs with
// PKCS#1 padding that names MD5, so the signature carries the digest identifier VerifyMd5 expects.
// The first NCryptSignHash, with no output buffer, only reports the size. The second writes the
// signature, and the resize trims to the bytes actually written.
std::vector<uint8_t> CngSign(NCRYPT_KEY_HANDLE key, const std::vector<uint8_t>& data) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  DWORD length = 0;
  ULONG got = 0;
  EXPECT_EQ(STATUS_SUCCESS, BCryptOpenAlgorithmProvider(&alg, BCRYPT_MD5_ALGORITHM, nullptr, 0));
  EXPECT_EQ(STATUS_SUCCESS, BCryptGetProperty(alg, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length),
                                              sizeof length, &got, 0));
  EXPECT_EQ(16u, length);
  std::vector<uint8_t> digest(length);
  EXPECT_EQ(STATUS_SUCCESS, BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
  EXPECT_EQ(STATUS_SUCCESS, BCryptHashData(hash, const_cast<PUCHAR>(data.data()), static_cast<ULONG>(data.size()), 0));
  EXPECT_EQ(STATUS_SUCCESS, BCryptFinishHash(hash, digest.data(), length, 0));
  EXPECT_EQ(STATUS_SUCCESS, BCryptDestroyHash(hash));
  EXPECT_EQ(STATUS_SUCCESS, BCryptCloseAlgorithmProvider(alg, 0));
  BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_MD5_ALGORITHM};
  DWORD size = 0;
  EXPECT_EQ(ERROR_SUCCESS, NCryptSignHash(key, &padding, digest.data(), length, nullptr, 0, &size, BCRYPT_PAD_PKCS1));
  std::vector<uint8_t> sig(size);
  EXPECT_EQ(ERROR_SUCCESS,
            NCryptSignHash(key, &padding, digest.data(), length, sig.data(), size, &size, BCRYPT_PAD_PKCS1));
  sig.resize(size);
  return sig;
}

// The same MD5 digest, signed through a CryptoAPI hash object using the key pair chosen by
// keySpec. The first CryptSignHashW, with a null buffer, only reports the size.
std::vector<uint8_t> CapiSign(HCRYPTPROV prov, DWORD keySpec, const std::vector<uint8_t>& data) {
  HCRYPTHASH hash = 0;
  EXPECT_TRUE(CryptCreateHash(prov, CALG_MD5, 0, 0, &hash));
  EXPECT_TRUE(CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0));
  DWORD size = 0;
  EXPECT_TRUE(CryptSignHashW(hash, keySpec, nullptr, 0, nullptr, &size));
  std::vector<uint8_t> sig(size);
  EXPECT_TRUE(CryptSignHashW(hash, keySpec, nullptr, 0, sig.data(), &size));
  // Once signed, the hash object is finished. More data is refused with NTE_BAD_HASH_STATE rather
  // than silently changing the digest.
  EXPECT_FALSE(CryptHashData(hash, data.data(), 1, 0));  // signed: no more data
  EXPECT_EQ(static_cast<DWORD>(NTE_BAD_HASH_STATE), GetLastError());
  EXPECT_TRUE(CryptDestroyHash(hash));
  std::reverse(sig.begin(), sig.end());  // the provider's order is least significant byte first
  return sig;
}

// PKCS#1 v1.5 signatures are deterministic. One key signing one digest must therefore give
// identical bytes through CNG, through the CryptoAPI and after reopening the legacy key as a CNG
// key.
TEST_F(KeyTest, BothProvidersSignTheSameVerifiableBytes) {
  const std::vector<uint8_t> data = {'n', 'o', 'n', 'c', 'e'};
  ASSERT_EQ("", Install(Rsa(), false));
  struct stat st;
  // The CNG install leaves the key in a file readable by its owner only.
  ASSERT_EQ(0, stat(KeyFile(Rsa(), ".key").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  PCCERT_CONTEXT cert = Find(Rsa());
  ASSERT_NE(nullptr, cert);
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle = 0;
  DWORD spec = 0;
  BOOL free = FALSE;
  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert, kAcquireFlags, nullptr, &handle, &spec, &free));
  // CERT_NCRYPT_KEY_SPEC marks the handle as an NCrypt key, not a CryptoAPI provider.
  EXPECT_EQ(CERT_NCRYPT_KEY_SPEC, spec);
  // free set to TRUE means the caller owns the handle and must release it.
  EXPECT_TRUE(free);
  const std::vector<uint8_t> cngSig = CngSign(handle, data);
  EXPECT_EQ(ERROR_SUCCESS, NCryptFreeObject(handle));
  // A second free of the same handle is refused, so a handle is released exactly once.
  EXPECT_EQ(NTE_INVALID_HANDLE, NCryptFreeObject(handle));
  EXPECT_TRUE(VerifyMd5(Rsa().key.get(), data, cngSig));
  CertFreeCertificateContext(cert);

  // The same key held by a CryptoAPI provider replaces the CNG one.
  ASSERT_EQ("", Install(Rsa(), true));
  // Installing the key into the CryptoAPI provider removes the CNG key file.
  EXPECT_NE(0, access(KeyFile(Rsa(), ".key").c_str(), F_OK));
  cert = Find(Rsa());
  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert, kAcquireFlags, nullptr, &handle, &spec, &free));
  // The legacy provider holds the key as the exchange pair, and CapiSign must sign with that same
  // spec.
  EXPECT_EQ(AT_KEYEXCHANGE, spec);
  EXPECT_EQ(cngSig, CapiSign(handle, spec, data));
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(CryptCreateHash(handle, CALG_MD5, 0, 0, &hash));
  DWORD size = 0;
  // The container has no signature pair, so asking for AT_SIGNATURE fails with NTE_NO_KEY.
  EXPECT_FALSE(CryptSignHashW(hash, AT_SIGNATURE, nullptr, 0, nullptr, &size));
  EXPECT_EQ(static_cast<DWORD>(NTE_NO_KEY), GetLastError());
  CryptDestroyHash(hash);
  EXPECT_TRUE(CryptReleaseContext(handle, 0));
  // Releasing an already released context fails.
  EXPECT_FALSE(CryptReleaseContext(handle, 0));
  // Preferring CNG opens the legacy key as a CNG key, with the same signature.
  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert, CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG, nullptr, &handle, &spec,
                                                &free));
  // Even a legacy key comes back as an NCrypt key when CNG is preferred.
  EXPECT_EQ(CERT_NCRYPT_KEY_SPEC, spec);
  EXPECT_EQ(cngSig, CngSign(handle, data));
  NCryptFreeObject(handle);
  CertFreeCertificateContext(cert);
}

// EC keys have no CryptoAPI form, so only the CNG install and NCrypt signing are available.
TEST_F(KeyTest, EcKeysSignThroughCngOnly) {
  const Identity ec = MakeIdentity("Key Test EC", false);
  EXPECT_NE("", Install(ec, true));  // the CryptoAPI provider holds RSA keys only
  ASSERT_EQ("", Install(ec, false));
  PCCERT_CONTEXT cert = Find(ec);
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle = 0;
  DWORD spec = 0;
  // A null last argument skips the ownership report; the handle is still freed below.
  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert, kAcquireFlags, nullptr, &handle, &spec, nullptr));
  // Any 32 bytes serve as the digest. The signature buffer holds r and s as two 32-byte halves.
  std::vector<uint8_t> digest(32, 7), sig(64);
  DWORD size = 0;
  // No padding info and flags of 0: an ECDSA signature of the raw digest.
  ASSERT_EQ(ERROR_SUCCESS, NCryptSignHash(handle, nullptr, digest.data(), 32, sig.data(), 64, &size, 0));
  ASSERT_EQ(64u, size);
  // r and s back into the DER form OpenSSL verifies.
  ECDSA_SIG* ecdsa = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes ownership of both BIGNUMs, so ECDSA_SIG_free releases them with the
  // signature.
  ECDSA_SIG_set0(ecdsa, BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // Given a pointer to null, i2d_ECDSA_SIG allocates the DER buffer itself, which is why
  // OPENSSL_free releases it later.
  int n = i2d_ECDSA_SIG(ecdsa, &der);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(ec.key.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  EXPECT_EQ(1, EVP_PKEY_verify_init(ctx.get()));
  // EVP_PKEY_verify checks against the digest as given, without hashing it again.
  EXPECT_EQ(1, EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(n), digest.data(), digest.size()));
  OPENSSL_free(der);
  ECDSA_SIG_free(ecdsa);
  NCryptFreeObject(handle);
  CertFreeCertificateContext(cert);
}

// Each case damages a good CNG install in one way, then checks the error and that the returned
// handle is zeroed.
TEST_F(KeyTest, AcquisitionRefusals) {
  const Identity other = MakeIdentity("Key Test Other", false);
  ASSERT_EQ("", Install(Rsa(), false));
  const std::string keyFile = KeyFile(Rsa(), ".key");
  // The good key file's bytes, restored before every case.
  const std::string saved = ReadTestFile(keyFile);
  // arrange breaks the install, flags are passed to the acquisition, and error is the expected
  // last error.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    DWORD flags;
    HRESULT error;
  } cases[] = {
      {"no key file", [&] { unlink(keyFile.c_str()); }, kAcquireFlags, CRYPT_E_NO_KEY_PROPERTY},
      {"readable by others", [&] { chmod(keyFile.c_str(), 0644); }, kAcquireFlags, NTE_PERM},
      {"a link to a key",
       [&] {
         const std::string real = root.path() + "/real.key";
         rename(keyFile.c_str(), real.c_str());
         symlink(real.c_str(), keyFile.c_str());
       },
       kAcquireFlags, NTE_PERM},
      {"another certificate's key",
       [&] {
         WriteTestFile(keyFile, KeyToPem(other.key.get()));
         chmod(keyFile.c_str(), 0600);
       },
       kAcquireFlags, NTE_BAD_PUBLIC_KEY},
      {"not a key", [&] { WriteTestFile(keyFile, "garbage"); chmod(keyFile.c_str(), 0600); }, kAcquireFlags,
       NTE_BAD_KEYSET},
      {"a CNG key without CNG allowed", [] {}, CRYPT_ACQUIRE_SILENT_FLAG, NTE_BAD_KEYSET},
  };
  // Each case starts from the good install. Removing the path first drops the link the link case
  // leaves behind before the saved bytes are written back, and the mode is reset to 0600 for cases
  // that loosen it.
  for (const Case& c : cases) {
    unlink(keyFile.c_str());
    WriteTestFile(keyFile, saved);
    chmod(keyFile.c_str(), 0600);
    c.arrange();
    PCCERT_CONTEXT cert = Find(Rsa());
    ASSERT_NE(nullptr, cert);
    // Starting from a nonzero handle lets the check below show that a failed acquisition writes 0.
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle = 1;
    EXPECT_FALSE(CryptAcquireCertificatePrivateKey(cert, c.flags, nullptr, &handle, nullptr, nullptr)) << c.what;
    EXPECT_EQ(static_cast<DWORD>(c.error), GetLastError()) << c.what;
    EXPECT_EQ(0u, handle) << c.what;
    CertFreeCertificateContext(cert);
  }
  // A certificate of no system store has no key.
  std::vector<uint8_t> der = ToDer(Rsa().cert.get());
  DWORD error = 0;
  // A context built straight from the encoded bytes belongs to no store, so there is no key file
  // to look for.
  PCCERT_CONTEXT loose = NewCertContext(der.data(), der.size(), nullptr, &error);
  ASSERT_NE(nullptr, loose);
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle = 0;
  EXPECT_FALSE(CryptAcquireCertificatePrivateKey(loose, kAcquireFlags, nullptr, &handle, nullptr, nullptr));
  EXPECT_EQ(static_cast<DWORD>(CRYPT_E_NO_KEY_PROPERTY), GetLastError());
  CertFreeCertificateContext(loose);
  // A key is installed only with its own certificate.
  EXPECT_NE("", InstallPrivateKey(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"MY", Write("c2.pem", ToPem(Rsa().cert.get())),
                                  Write("k2.pem", KeyToPem(other.key.get())), false));
}

// BCrypt's errors for unknown algorithms, short buffers and used or destroyed handles.
TEST(Cng, HashProvidersAndTheirErrors) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  // RC4 has no provider in this layer.
  EXPECT_EQ(STATUS_NOT_FOUND, BCryptOpenAlgorithmProvider(&alg, u"RC4", nullptr, 0));
  ASSERT_EQ(STATUS_SUCCESS, BCryptOpenAlgorithmProvider(&alg, BCRYPT_MD5_ALGORITHM, nullptr, 0));
  DWORD objectLength = 0;
  ULONG got = 0;
  ASSERT_EQ(STATUS_SUCCESS, BCryptGetProperty(alg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLength),
                                              sizeof objectLength, &got, 0));
  std::vector<UCHAR> object(objectLength);
  BCRYPT_HASH_HANDLE hash = nullptr;
  // A hash object buffer one byte smaller than BCRYPT_OBJECT_LENGTH is refused.
  EXPECT_EQ(STATUS_INVALID_PARAMETER, BCryptCreateHash(alg, &hash, object.data(), objectLength - 1, nullptr, 0, 0));
  ASSERT_EQ(STATUS_SUCCESS, BCryptCreateHash(alg, &hash, object.data(), objectLength, nullptr, 0, 0));
  UCHAR digest[16];
  // The output must be exactly the 16-byte digest; 15 is refused.
  EXPECT_EQ(STATUS_INVALID_PARAMETER, BCryptFinishHash(hash, digest, 15, 0));
  ASSERT_EQ(STATUS_SUCCESS, BCryptFinishHash(hash, digest, 16, 0));
  // MD5 of no bytes.
  const UCHAR empty[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                           0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
  EXPECT_EQ(0, memcmp(empty, digest, 16));
  // After BCryptFinishHash the handle takes no more data. BCrypt reports this as an invalid
  // handle, unlike the CryptoAPI's NTE_BAD_HASH_STATE.
  EXPECT_EQ(STATUS_INVALID_HANDLE, BCryptHashData(hash, digest, 1, 0));
  EXPECT_EQ(STATUS_SUCCESS, BCryptDestroyHash(hash));
  // A destroyed hash handle is invalid.
  EXPECT_EQ(STATUS_INVALID_HANDLE, BCryptDestroyHash(hash));
  EXPECT_EQ(STATUS_SUCCESS, BCryptCloseAlgorithmProvider(alg, 0));
  // A key handle never issued is refused before any signing.
  EXPECT_EQ(NTE_INVALID_HANDLE, NCryptSignHash(12345, nullptr, digest, 16, nullptr, 0, &got, BCRYPT_PAD_PKCS1));
}

}  // namespace
}  // namespace vemto_platform
