// Tests only: a PKI made in memory for the tests of one process (root, code-signing CA, signers
// good and bad, a time-stamping authority, an untrusted root), files written from it, and small
// signable programs: a minimal PE32 or PE32+ image and a minimal ELF file.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/code_signing.h"
#include "platform/paths.h"
#include "platform/utf.h"
#include "platform/wincrypt.h"
#include "platform/wintrust.h"

namespace vemto_platform {

class TestPki {
 public:
  static const TestPki& Get() {
    static TestPki pki;
    return pki;
  }

  SigningIdentity root, ca, signer, expiredSigner, serverOnlySigner, tsa, untrustedRoot, untrustedSigner;
  // TLS identities: root -> tlsCa -> server ("localhost" and 127.0.0.1, server authentication);
  // expiredServer, wrongUsageServer (client authentication only) with the same names under tlsCa;
  // selfSignedServer with those names and no issuer; clients[0..2] (client authentication) under
  // tlsCa; otherClient under otherCa, a root of its own. Every one has its key.
  SigningIdentity tlsCa, server, expiredServer, wrongUsageServer, selfSignedServer, clients[3], otherCa, otherClient;
  int64_t now;

  // A signer with an RSA key, made on first use (RSA keys take a while to make).
  const SigningIdentity& RsaSigner() const {
    static const SigningIdentity rsa =
        Make("Vemto Test RSA Signer", false, &ca, now - 86400, now + 86400, {szOID_PKIX_KP_CODE_SIGNING}, true);
    return rsa;
  }

 private:
  TestPki() {
    now = static_cast<int64_t>(time(nullptr));
    const int64_t day = 86400, year = 365 * day;
    root = Make("Vemto Test Root", true, nullptr, now - 5 * year, now + 10 * year, {});
    ca = Make("Vemto Test Code Signing CA", true, &root, now - 5 * year, now + 5 * year, {});
    signer = Make("Vemto Test Signer", false, &ca, now - day, now + year, {szOID_PKIX_KP_CODE_SIGNING});
    // Valid from two years to one year ago: a time stamp from within that span still vouches.
    expiredSigner = Make("Vemto Expired Signer", false, &ca, now - 2 * year, now - year, {szOID_PKIX_KP_CODE_SIGNING});
    serverOnlySigner = Make("Vemto Server Only", false, &ca, now - day, now + year, {szOID_PKIX_KP_SERVER_AUTH});
    tsa = Make("Vemto Test Time Stamps", false, &ca, now - 3 * year, now + year, {szOID_PKIX_KP_TIMESTAMP_SIGNING});
    untrustedRoot = Make("Vemto Untrusted Root", true, nullptr, now - day, now + year, {});
    untrustedSigner = Make("Vemto Untrusted Signer", false, &untrustedRoot, now - day, now + year,
                           {szOID_PKIX_KP_CODE_SIGNING});

    const std::vector<std::string> dns = {"localhost"}, ips = {"127.0.0.1"};
    tlsCa = Make("Vemto Test TLS CA", true, &root, now - 5 * year, now + 5 * year, {});
    server = Make("localhost", false, &tlsCa, now - day, now + year, {szOID_PKIX_KP_SERVER_AUTH}, false, dns, ips);
    expiredServer = Make("localhost", false, &tlsCa, now - 2 * year, now - year, {szOID_PKIX_KP_SERVER_AUTH}, false,
                         dns, ips);
    wrongUsageServer =
        Make("localhost", false, &tlsCa, now - day, now + year, {szOID_PKIX_KP_CLIENT_AUTH}, false, dns, ips);
    selfSignedServer =
        Make("localhost", false, nullptr, now - day, now + year, {szOID_PKIX_KP_SERVER_AUTH}, false, dns, ips);
    for (int i = 0; i < 3; ++i)
      clients[i] = Make("Vemto Test Client " + std::to_string(i + 1), false, &tlsCa, now - day, now + year,
                        {szOID_PKIX_KP_CLIENT_AUTH});
    otherCa = Make("Vemto Other Client CA", true, nullptr, now - 5 * year, now + 5 * year, {});
    otherClient = Make("Vemto Other Client", false, &otherCa, now - day, now + year, {szOID_PKIX_KP_CLIENT_AUTH});
  }

  // EC keys keep the PKI cheap to make in every test process.
  static SigningIdentity Make(const std::string& cn, bool isCa, const SigningIdentity* issuer, int64_t from, int64_t to,
                              std::vector<std::string> ekus, bool rsa = false,
                              std::vector<std::string> dnsNames = {}, std::vector<std::string> ipAddresses = {}) {
    SigningIdentity id;
    id.key = rsa ? GenerateRsaKey(2048) : GenerateEcKey();
    CertificateSpec spec;
    spec.commonName = cn;
    spec.organization = "Vemto Test";
    spec.notBefore = from;
    spec.notAfter = to;
    spec.ca = isCa;
    spec.extendedKeyUsages = std::move(ekus);
    spec.dnsNames = std::move(dnsNames);
    spec.ipAddresses = std::move(ipAddresses);
    id.cert = MakeCertificate(spec, id.key.get(), issuer ? issuer->cert.get() : nullptr,
                              issuer ? issuer->key.get() : id.key.get());
    if (!id.cert) throw std::runtime_error("test certificate " + cn);
    // The chain a signer carries: all its issuers, the root included.
    if (issuer) {
      id.chain.push_back(issuer->cert);
      id.chain.insert(id.chain.end(), issuer->chain.begin(), issuer->chain.end());
    }
    return id;
  }
};

inline void WriteTestFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string ReadTestFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Adds a certificate to a machine store of the current VEMTO_ROOT.
inline void AddToMachineStore(const std::u16string& store, X509* cert, const std::string& scratchDir) {
  const std::string pem = scratchDir + "/install.pem";
  WriteTestFile(pem, ToPem(cert));
  std::string error = InstallCertificate(CERT_SYSTEM_STORE_LOCAL_MACHINE, store, pem);
  if (!error.empty()) throw std::runtime_error(error);
}

// Installs an identity's certificate and key in a system store of the current VEMTO_ROOT.
inline void InstallIdentity(DWORD location, const std::u16string& store, const SigningIdentity& id,
                            const std::string& scratchDir) {
  const std::string pem = scratchDir + "/install.pem", key = scratchDir + "/install.key";
  WriteTestFile(pem, ToPem(id.cert.get()));
  WriteTestFile(key, KeyToPem(id.key.get()));
  chmod(key.c_str(), 0600);
  std::string error = InstallPrivateKey(location, store, pem, key, false);
  remove(key.c_str());
  if (!error.empty()) throw std::runtime_error(error);
}

// A context over an identity's certificate whose own store carries its issuers (the root left
// out unless withRoot), as a TLS peer presents them. The caller frees it.
inline PCCERT_CONTEXT PeerCertContext(const SigningIdentity& id, bool withRoot = false) {
  std::vector<uint8_t> der = ToDer(id.cert.get());
  PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  if (!ctx) throw std::runtime_error("CertCreateCertificateContext");
  for (size_t i = 0; i < id.chain.size(); ++i) {
    if (!withRoot && i + 1 == id.chain.size()) break;
    std::vector<uint8_t> c = ToDer(id.chain[i].get());
    CertAddEncodedCertificateToStore(ctx->hCertStore, X509_ASN_ENCODING, c.data(), static_cast<DWORD>(c.size()),
                                     CERT_STORE_ADD_USE_EXISTING, nullptr);
  }
  return ctx;
}

// A minimal valid PE image: headers, one code section, no signature.
inline std::string MinimalPe(bool pe32plus) {
  std::string f(0x400, '\0');
  auto u16 = [&f](size_t at, uint16_t v) {
    f[at] = static_cast<char>(v & 0xFF);
    f[at + 1] = static_cast<char>(v >> 8);
  };
  auto u32 = [&f](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  f[0] = 'M';
  f[1] = 'Z';
  u32(0x3C, 0x80);  // e_lfanew
  memcpy(&f[0x80], "PE\0\0", 4);
  const size_t coff = 0x84, opt = coff + 20;
  const uint16_t optSize = pe32plus ? 240 : 224;
  u16(coff, pe32plus ? 0x8664 : 0x14C);  // machine
  u16(coff + 2, 1);                      // one section
  u16(coff + 16, optSize);
  u16(coff + 18, pe32plus ? 0x0022 : 0x0102);  // executable image (large-address aware / 32-bit)
  u16(opt, pe32plus ? 0x20B : 0x10B);
  f[opt + 2] = 14;              // linker version
  u32(opt + 4, 0x200);          // size of code
  u32(opt + 16, 0x1000);        // entry point
  u32(opt + 20, 0x1000);        // base of code
  if (pe32plus) {
    u32(opt + 24, 0x40000000);  // image base (64 bits, low half)
    u32(opt + 28, 0x1);
  } else {
    u32(opt + 24, 0x2000);      // base of data
    u32(opt + 28, 0x400000);    // image base
  }
  u32(opt + 32, 0x1000);        // section alignment
  u32(opt + 36, 0x200);         // file alignment
  u16(opt + 40, 6);             // OS version
  u16(opt + 48, 6);             // subsystem version
  u32(opt + 56, 0x2000);        // size of image
  u32(opt + 60, 0x200);         // size of headers
  u16(opt + 68, 3);             // console subsystem
  const size_t stackAt = opt + 72;
  if (pe32plus) {
    u32(stackAt, 0x100000);
    u32(stackAt + 8, 0x1000);
    u32(stackAt + 16, 0x100000);
    u32(stackAt + 24, 0x1000);
    u32(opt + 108, 16);         // number of data directories
  } else {
    u32(stackAt, 0x100000);
    u32(stackAt + 4, 0x1000);
    u32(stackAt + 8, 0x100000);
    u32(stackAt + 12, 0x1000);
    u32(opt + 92, 16);
  }
  const size_t section = opt + optSize;
  memcpy(&f[section], ".text\0\0\0", 8);
  u32(section + 8, 0x10);       // virtual size
  u32(section + 12, 0x1000);    // virtual address
  u32(section + 16, 0x200);     // size of raw data
  u32(section + 20, 0x200);     // pointer to raw data
  u32(section + 36, 0x60000020);
  f[0x200] = static_cast<char>(0x31);  // xor eax, eax; ret
  f[0x201] = static_cast<char>(0xC0);
  f[0x202] = static_cast<char>(0xC3);
  for (size_t i = 0x210; i < 0x400; ++i) f[i] = static_cast<char>(i * 7);
  return f;
}

// The start of an ELF file and some content: what the signature code looks at.
inline std::string MinimalElf() {
  std::string f = std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(57, '\0');
  for (int i = 0; i < 300; ++i) f += static_cast<char>(i * 13);
  return f;
}

inline std::u16string WindowsPath(const std::string& linuxPath) { return WindowsPathFromLinux(linuxPath); }

// The first signer of a file's embedded signature as CryptMsgGetParam gives it (a CMSG_SIGNER_INFO
// at the start of the buffer); empty when the file has none.
inline std::vector<uint64_t> FileSignerInfo(const std::string& path) {
  std::u16string windowsPath = WindowsPath(path);
  HCRYPTMSG msg = nullptr;
  HCERTSTORE store = nullptr;
  std::vector<uint64_t> buffer;
  if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, windowsPath.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                        CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &store, &msg, nullptr))
    return buffer;
  DWORD size = 0;
  if (CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size)) {
    buffer.resize(size / 8 + 1);
    if (!CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, buffer.data(), &size)) buffer.clear();
  }
  CryptMsgClose(msg);
  CertCloseStore(store, 0);
  return buffer;
}

// WinVerifyTrust of a file, called as the programs call it (revocation and choice can be varied).
inline LONG VerifyFileTrust(const std::string& path, DWORD revocation = WTD_REVOKE_NONE,
                            DWORD choice = WTD_CHOICE_FILE) {
  std::u16string windowsPath = WindowsPath(path);
  WINTRUST_FILE_INFO file = {};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = windowsPath.c_str();
  WINTRUST_DATA data = {};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = revocation;
  data.dwUnionChoice = choice;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_IGNORE;
  data.dwProvFlags = WTD_SAFER_FLAG;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  return WinVerifyTrust(nullptr, &action, &data);
}

}  // namespace vemto_platform
