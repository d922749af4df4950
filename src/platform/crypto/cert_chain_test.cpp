// The chain engine, the SSL policy and chains found in a store, over the test PKI; the engine's
// verdicts are checked against `openssl verify` on the same certificates.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/accounts.h"
#include "platform/cng.h"
#include "platform/code_signing.h"
#include "platform/crypto/crypt_internal.h"
#include "platform/errors.h"
#include "platform/errortext.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/testing/test_pki.h"
#include "platform/testing/test_root.h"
#include "platform/wincrypt.h"

namespace vemto_platform {
namespace {

// The two usages the tests ask for: server authentication and client authentication.
const char* kServerAuth = szOID_PKIX_KP_SERVER_AUTH;
const char* kClientAuth = szOID_PKIX_KP_CLIENT_AUTH;

struct ChainFree {
  void operator()(PCCERT_CHAIN_CONTEXT c) const { CertFreeCertificateChain(c); }
};
// Frees a chain through the API, so every test also exercises CertFreeCertificateChain.
typedef std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree> ChainPtr;
struct ContextFree {
  void operator()(PCCERT_CONTEXT c) const { CertFreeCertificateContext(c); }
};
typedef std::unique_ptr<const CERT_CONTEXT, ContextFree> ContextPtr;

// The certificate's own store is passed as the additional store, so it is enumerated once. EXPECT
// rather than ASSERT lets a failed build return null for the caller to assert on.
ChainPtr Build(PCCERT_CONTEXT cert, std::vector<const char*> usages, DWORD matchType = USAGE_MATCH_TYPE_AND,
               FILETIME* at = nullptr, DWORD flags = 0, HCERTCHAINENGINE engine = HCCE_CURRENT_USER) {
  CERT_CHAIN_PARA para = {};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = matchType;
  para.RequestedUsage.Usage.cUsageIdentifier = static_cast<DWORD>(usages.size());
  para.RequestedUsage.Usage.rgpszUsageIdentifier = const_cast<LPSTR*>(usages.data());
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  EXPECT_TRUE(CertGetCertificateChain(engine, cert, at, cert->hCertStore, &para, flags, nullptr, &chain))
      << std::hex << GetLastError();
  return ChainPtr(chain);
}

// The SSL policy's answer for a server name (null: none) with problems ignored.
DWORD Ssl(PCCERT_CHAIN_CONTEXT chain, const char16_t* name, DWORD ignore = 0, DWORD authType = AUTHTYPE_SERVER) {
  // Builds a server-authentication record with the given ignore flags and name; a null name means
  // no name check.
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra = {};
  extra.cbSize = sizeof extra;
  extra.dwAuthType = authType;
  extra.fdwChecks = ignore;
  extra.pwszServerName = const_cast<WCHAR*>(name);
  // cbSize, dwFlags 0, then the extra record.
  CERT_CHAIN_POLICY_PARA para = {sizeof para, 0, &extra};
  CERT_CHAIN_POLICY_STATUS status = {};
  status.cbSize = sizeof status;
  // When the call itself is refused, its last error is returned instead, so argument errors show
  // in the same value.
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &para, &status)) return GetLastError();
  return status.dwError;
}

// The distinct errors of passes that ignore one more kind of problem each, as a caller that
// lists every problem of a chain does.
std::vector<DWORD> AllErrors(PCCERT_CHAIN_CONTEXT chain, const char16_t* name) {
  // Problems are ignored in the order the policy checks them. Example: an expired, partial chain
  // for "example.com" gives CHAINING, CHAINING again with revocation ignored, then CN_NO_MATCH,
  // again with usage ignored, then EXPIRED, and finally 0, which yields {chaining, name, time}.
  const DWORD steps[] = {0, SECURITY_FLAG_IGNORE_REVOCATION, SECURITY_FLAG_IGNORE_UNKNOWN_CA,
                         SECURITY_FLAG_IGNORE_WRONG_USAGE, SECURITY_FLAG_IGNORE_CERT_CN_INVALID,
                         SECURITY_FLAG_IGNORE_CERT_DATE_INVALID};
  std::vector<DWORD> errors;
  DWORD ignore = 0, previous = 0;
  for (DWORD step : steps) {
    ignore |= step;
    const DWORD e = Ssl(chain, name, ignore);
    // A pass with no error ends the list.
    if (e == 0) break;
    // Only a change of error is recorded, so a step that ignores a problem the chain does not have
    // adds nothing.
    if (e != previous) errors.push_back(e);
    previous = e;
  }
  return errors;
}

// Each test gets its own folder (root) for the files it writes and the machine stores it fills,
// and shares one set of test certificates (pki).
class ChainTest : public ::testing::Test {
 protected:
  TestRoot root{0755};
  const TestPki& pki = TestPki::Get();

  // Writes a file into the test's folder, readable by all, and returns its path for commands and
  // installs.
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = root.path() + "/" + name;
    WriteTestFile(path, bytes);
    chmod(path.c_str(), 0644);
    return path;
  }
  // Makes the certificate an anchor by adding it to the machine's "Root" store.
  void TrustRoot(X509* cert) { AddToMachineStore(u"Root", cert, root.path()); }
  static ContextPtr Peer(const SigningIdentity& id, bool withRoot = false) {
    return ContextPtr(PeerCertContext(id, withRoot));
  }
};

// A row: an end certificate as a peer presents it (its issuers, the root only when withRoot),
// whether the test root is an anchor, the usages asked for, and what the engine must say.
struct ChainCase {
  const char* name;
  // Picks the identity out of the shared TestPki.
  const SigningIdentity TestPki::*id;
  bool withRoot;
  bool anchored;
  std::vector<const char*> usages;
  DWORD matchType;
  DWORD errors;
  // The number of certificates the built chain must have.
  DWORD elements;
  const char* opensslPurpose;  // the same question to `openssl verify`; null: not asked
};

TEST_F(ChainTest, TrustStatusOfChainsAgreesWithOpensslVerify) {
  const ChainCase cases[] = {
      {"valid", &TestPki::server, false, true, {kServerAuth}, USAGE_MATCH_TYPE_AND, 0, 3, "sslserver"},
      {"no usage asked", &TestPki::server, false, true, {}, USAGE_MATCH_TYPE_AND, 0, 3, "any"},
      {"root sent but not trusted", &TestPki::server, true, false, {kServerAuth}, USAGE_MATCH_TYPE_AND,
       CERT_TRUST_IS_UNTRUSTED_ROOT, 3, "sslserver"},
      {"issuer of the CA missing", &TestPki::server, false, false, {kServerAuth}, USAGE_MATCH_TYPE_AND,
       CERT_TRUST_IS_PARTIAL_CHAIN, 2, "sslserver"},
      {"expired", &TestPki::expiredServer, false, true, {kServerAuth}, USAGE_MATCH_TYPE_AND,
       CERT_TRUST_IS_NOT_TIME_VALID, 3, "sslserver"},
      {"client usage only", &TestPki::wrongUsageServer, false, true, {kServerAuth}, USAGE_MATCH_TYPE_AND,
       CERT_TRUST_IS_NOT_VALID_FOR_USAGE, 3, "sslserver"},
      {"either usage", &TestPki::wrongUsageServer, false, true, {kServerAuth, kClientAuth}, USAGE_MATCH_TYPE_OR, 0, 3,
       "sslclient"},
      {"both usages", &TestPki::wrongUsageServer, false, true, {kServerAuth, kClientAuth}, USAGE_MATCH_TYPE_AND,
       CERT_TRUST_IS_NOT_VALID_FOR_USAGE, 3, nullptr},
      {"self-signed", &TestPki::selfSignedServer, false, false, {kServerAuth}, USAGE_MATCH_TYPE_AND,
       CERT_TRUST_IS_UNTRUSTED_ROOT, 1, "sslserver"},
      {"self-signed CA without usages", &TestPki::untrustedRoot, false, false, {}, USAGE_MATCH_TYPE_AND,
       CERT_TRUST_IS_UNTRUSTED_ROOT, 1, "any"},
      // No enhanced-key-usage extension: good for every usage.
      {"CA as end certificate", &TestPki::tlsCa, false, true, {kServerAuth}, USAGE_MATCH_TYPE_AND, 0, 2, nullptr},
  };
  // The same root as a PEM file, for openssl's -CAfile in the anchored rows.
  TrustRoot(pki.root.cert.get());
  const std::string anchor = Write("anchor.pem", ToPem(pki.root.cert.get()));
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    const SigningIdentity& id = pki.*c.id;
    // The root is an anchor of the machine for the anchored rows only; the others build under a
    // root of their own, which has no anchor at all.
    std::unique_ptr<TestRoot> elsewhere;
    // The build runs while this second folder exists, and it is dropped right after the build.
    if (!c.anchored) elsewhere.reset(new TestRoot(0755));
    ContextPtr cert = Peer(id, c.withRoot);
    ChainPtr chain = Build(cert.get(), c.usages, c.matchType);
    elsewhere.reset();
    ASSERT_TRUE(chain);
    EXPECT_EQ(c.errors, chain->TrustStatus.dwErrorStatus);
    EXPECT_EQ(c.elements, chain->rgpChain[0]->cElement);
    // Rows without an openssl purpose check only the engine.
    if (!c.opensslPurpose) continue;
    std::string untrusted;
    // The issuers the peer presented: every certificate of the identity's chain except the last,
    // unless withRoot.
    for (size_t i = 0; i < id.chain.size(); ++i)
      if (c.withRoot || i + 1 < id.chain.size()) untrusted += ToPem(id.chain[i].get());
    // openssl is given no default anchors, so it trusts only the anchor file passed for anchored
    // rows, as the engine does.
    std::string command = "openssl verify -no-CApath -no-CAfile -no-CAstore";
    if (c.anchored) command += " -CAfile " + anchor;
    if (!untrusted.empty()) command += " -untrusted " + Write("untrusted.pem", untrusted);
    // "any" asks no purpose, matching a build that asks no usage.
    if (std::string(c.opensslPurpose) != "any") command += std::string(" -purpose ") + c.opensslPurpose;
    command += " " + Write("leaf.pem", ToPem(id.cert.get())) + " >/dev/null 2>&1";
    const int status = system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    // Only success or failure is compared, not which problem each side found.
    EXPECT_EQ(c.errors == 0, WEXITSTATUS(status) == 0) << command;
  }
}

TEST_F(ChainTest, ElementsAreTheCertificatesGivenWithTheirStatus) {
  TrustRoot(pki.root.cert.get());
  ContextPtr cert = Peer(pki.expiredServer);
  // One Build must run exactly one verification.
  const uint64_t before = CertChainBuildCount();
  ChainPtr chain = Build(cert.get(), {kServerAuth});
  EXPECT_EQ(before + 1, CertChainBuildCount());
  ASSERT_TRUE(chain);
  ASSERT_EQ(1u, chain->cChain);
  const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];
  ASSERT_EQ(3u, simple.cElement);
  EXPECT_EQ(cert.get(), simple.rgpElement[0]->pCertContext);  // the caller's context itself
  // The end certificate, its CA and the root, in chain order.
  const X509* expected[] = {pki.expiredServer.cert.get(), pki.tlsCa.cert.get(), pki.root.cert.get()};
  for (int i = 0; i < 3; ++i) {
    const CERT_CHAIN_ELEMENT& e = *simple.rgpElement[i];
    std::vector<uint8_t> der = ToDer(const_cast<X509*>(expected[i]));
    EXPECT_EQ(der, std::vector<uint8_t>(e.pCertContext->pbCertEncoded,
                                        e.pCertContext->pbCertEncoded + e.pCertContext->cbCertEncoded));
    // Only the end certificate is expired; the CA and root carry no error.
    EXPECT_EQ(i == 0 ? CERT_TRUST_IS_NOT_TIME_VALID : 0u, e.TrustStatus.dwErrorStatus) << i;
    // Only the root, the last element, is self-signed.
    EXPECT_EQ(i == 2, (e.TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED) != 0) << i;
  }
  // The elements hold their own references: the chain outlives the caller's context.
  cert.reset();
  // The chain is still usable after the caller's context is gone.
  EXPECT_EQ(CERT_E_EXPIRED, static_cast<HRESULT>(Ssl(chain.get(), u"localhost")));
  // Duplicating returns the same pointer; freeing that copy drops one of the two references and
  // leaves chain valid.
  PCCERT_CHAIN_CONTEXT again = CertDuplicateCertificateChain(chain.get());
  EXPECT_EQ(chain.get(), again);
  CertFreeCertificateChain(again);

  // A time given: the certificate was good a year and a half ago.
  ContextPtr later = Peer(pki.expiredServer);
  // The inverse of UnixTime: seconds 540 days before the test's now, shifted to the FILETIME epoch
  // and scaled to 100-nanosecond ticks.
  const uint64_t ticks = (static_cast<uint64_t>(pki.now - 540 * 86400) + 11644473600ull) * 10000000ull;
  // The low and high 32 bits of the tick count.
  FILETIME then = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  EXPECT_EQ(0u, Build(later.get(), {kServerAuth}, USAGE_MATCH_TYPE_AND, &then)->TrustStatus.dwErrorStatus);
}

struct PolicyCase {
  const char* name;
  const SigningIdentity TestPki::*id;
  bool anchored;
  const char16_t* server;
  // Each entry is the error that one more ignored kind of problem brings out, as AllErrors
  // collects them.
  std::vector<DWORD> errors;  // in the order the passes find them
};

TEST_F(ChainTest, SslPolicyReportsOneProblemAtATimeInItsOrder) {
  const DWORD untrusted = static_cast<DWORD>(CERT_E_UNTRUSTEDROOT), chaining = static_cast<DWORD>(CERT_E_CHAINING),
              usage = static_cast<DWORD>(CERT_E_WRONG_USAGE), name = static_cast<DWORD>(CERT_E_CN_NO_MATCH),
              time = static_cast<DWORD>(CERT_E_EXPIRED);
  const PolicyCase cases[] = {
      {"host name", &TestPki::server, true, u"localhost", {}},
      {"host name in capitals", &TestPki::server, true, u"LocalHost", {}},
      {"address", &TestPki::server, true, u"127.0.0.1", {}},
      {"other address", &TestPki::server, true, u"127.0.0.2", {name}},
      {"IPv6 address", &TestPki::server, true, u"::1", {name}},
      {"other host", &TestPki::server, true, u"example.com", {name}},
      {"host that only ends like it", &TestPki::server, true, u"evil-localhost", {name}},
      {"empty name", &TestPki::server, true, u"", {name}},
      {"no name given", &TestPki::server, true, nullptr, {}},
      {"unknown authority", &TestPki::selfSignedServer, false, u"localhost", {untrusted}},
      {"unknown authority and name", &TestPki::selfSignedServer, false, u"example.com", {untrusted, name}},
      {"partial chain and name", &TestPki::server, false, u"example.com", {chaining, name}},
      {"every problem", &TestPki::expiredServer, false, u"example.com", {chaining, name, time}},
      {"usage and name", &TestPki::wrongUsageServer, false, u"10.0.0.1", {chaining, usage, name}},
      {"expired alone", &TestPki::expiredServer, true, u"localhost", {time}},
      {"wrong usage alone", &TestPki::wrongUsageServer, true, u"localhost", {usage}},
  };
  // Anchored rows build under this root; unanchored ones replace the folder around the build, so
  // no anchor is found.
  TrustRoot(pki.root.cert.get());
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The unanchored rows present no root: their chains stop at the CA (or at the self-signed
    // certificate).
    std::unique_ptr<TestRoot> elsewhere;
    if (!c.anchored) elsewhere.reset(new TestRoot(0755));
    ContextPtr cert = Peer(pki.*c.id);
    ChainPtr chain = Build(cert.get(), {kServerAuth});
    elsewhere.reset();
    ASSERT_TRUE(chain);
    // Each row checks both the full list of passes and the first pass alone, which must report the
    // first listed error, or 0.
    EXPECT_EQ(c.errors, AllErrors(chain.get(), c.server));
    EXPECT_EQ(c.errors.empty() ? 0u : c.errors[0], Ssl(chain.get(), c.server));
  }
  // Each of them has a text to show.
  for (DWORD code : {untrusted, chaining, usage, name, time}) {
    WCHAR text[256];
    // FormatMessageW returns the number of characters written, so a positive count means the code
    // has a text.
    EXPECT_LT(0u, FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                 256, nullptr))
        << std::hex << code;
  }
}

// Revocation is never looked up: asked for, it is unknown (as with every server offline), and
// comes first unless ignored.
TEST_F(ChainTest, RevocationAskedForIsUnknown) {
  TrustRoot(pki.root.cert.get());
  ContextPtr cert = Peer(pki.server);
  // EXCLUDE_ROOT: every element except the root is marked unknown.
  ChainPtr chain = Build(cert.get(), {kServerAuth}, USAGE_MATCH_TYPE_AND, nullptr,
                         CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT);
  const DWORD unknown = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
  const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];
  ASSERT_EQ(3u, simple.cElement);
  EXPECT_EQ(unknown, simple.rgpElement[0]->TrustStatus.dwErrorStatus);
  EXPECT_EQ(unknown, simple.rgpElement[1]->TrustStatus.dwErrorStatus);
  // The root is left unmarked.
  EXPECT_EQ(0u, simple.rgpElement[2]->TrustStatus.dwErrorStatus);
  EXPECT_EQ(unknown, chain->TrustStatus.dwErrorStatus);
  // The revocation error comes first; once it is ignored, only the wrong name remains.
  EXPECT_EQ((std::vector<DWORD>{static_cast<DWORD>(CRYPT_E_REVOCATION_OFFLINE),
                                 static_cast<DWORD>(CERT_E_CN_NO_MATCH)}),
            AllErrors(chain.get(), u"example.com"));
  EXPECT_EQ(0u, Ssl(chain.get(), u"localhost", SECURITY_FLAG_IGNORE_REVOCATION));
  // END_CERT marks the end certificate alone.
  ChainPtr endOnly =
      Build(cert.get(), {kServerAuth}, USAGE_MATCH_TYPE_AND, nullptr, CERT_CHAIN_REVOCATION_CHECK_END_CERT);
  EXPECT_EQ(unknown, endOnly->rgpChain[0]->rgpElement[0]->TrustStatus.dwErrorStatus);
  EXPECT_EQ(0u, endOnly->rgpChain[0]->rgpElement[1]->TrustStatus.dwErrorStatus);
}

TEST_F(ChainTest, ClientAuthenticationAndTheBasePolicyCheckNoName) {
  TrustRoot(pki.root.cert.get());
  ContextPtr cert = Peer(pki.clients[0]);
  ChainPtr chain = Build(cert.get(), {kClientAuth});
  // A client record skips the name check, so a name that would not match still passes.
  EXPECT_EQ(0u, Ssl(chain.get(), u"example.com", 0, AUTHTYPE_CLIENT));
  CERT_CHAIN_POLICY_STATUS status = {};
  status.cbSize = sizeof status;
  // The base policy takes no record and checks neither usage nor name.
  ASSERT_TRUE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain.get(), nullptr, &status));
  EXPECT_EQ(0u, status.dwError);
  // With no error, both indexes are -1.
  EXPECT_EQ(-1, status.lElementIndex);
}

TEST_F(ChainTest, ABadSignatureIsNeverIgnored) {
  TrustRoot(pki.root.cert.get());
  std::vector<uint8_t> der = ToDer(pki.server.cert.get());
  // Changes a byte that the comment places inside the signature value, so the certificate's
  // signature no longer verifies.
  der[der.size() - 5] ^= 0x55;  // inside the signature value
  ContextPtr cert(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
  ASSERT_TRUE(cert);
  std::vector<uint8_t> ca = ToDer(pki.tlsCa.cert.get());
  // The CA is added to the altered certificate's own store, so the chain can reach the anchored
  // root.
  ASSERT_TRUE(CertAddEncodedCertificateToStore(cert->hCertStore, X509_ASN_ENCODING, ca.data(),
                                               static_cast<DWORD>(ca.size()), CERT_STORE_ADD_USE_EXISTING, nullptr));
  ChainPtr chain = Build(cert.get(), {kServerAuth});
  ASSERT_TRUE(chain);
  EXPECT_TRUE(chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_SIGNATURE_VALID);
  // Even with these ignore flags set, the bad signature is reported.
  EXPECT_EQ(TRUST_E_CERT_SIGNATURE, static_cast<HRESULT>(Ssl(chain.get(), u"localhost", 0x3380)));
}

TEST_F(ChainTest, AnchorsFromTheDistributionsCaFolder) {
  ContextPtr cert = Peer(pki.server);
  // Before the folder holds the root, no anchor is found and the chain stops at the CA.
  EXPECT_EQ(CERT_TRUST_IS_PARTIAL_CHAIN, Build(cert.get(), {kServerAuth})->TrustStatus.dwErrorStatus);
  const std::string dir = RootPath("etc/ssl/certs");
  ASSERT_TRUE(EnsureDir(dir, 0755));
  WriteTestFile(dir + "/vemto-test-root.pem", ToPem(pki.root.cert.get()));
  // Looked up by the hashed names the distribution's tools make.
  ASSERT_EQ(0, system(("openssl rehash " + dir + " >/dev/null 2>&1").c_str()));
  // The folder changed, so its state gives a new cache key and the next build uses a fresh anchor
  // set.
  ChainPtr chain = Build(cert.get(), {kServerAuth});
  EXPECT_EQ(0u, chain->TrustStatus.dwErrorStatus);
  EXPECT_EQ(3u, chain->rgpChain[0]->cElement);
  EXPECT_EQ(0u, Ssl(chain.get(), u"localhost"));
}

// The anchors are read once and shared, yet a root added to or taken from the store counts at
// the next build.
TEST_F(ChainTest, AnchorsFollowTheirStore) {
  ContextPtr cert = Peer(pki.server);
  EXPECT_EQ(CERT_TRUST_IS_PARTIAL_CHAIN, Build(cert.get(), {kServerAuth})->TrustStatus.dwErrorStatus);
  // A root that did not issue this chain changes the anchor set but still leaves the chain
  // partial.
  TrustRoot(pki.otherCa.cert.get());
  EXPECT_EQ(CERT_TRUST_IS_PARTIAL_CHAIN, Build(cert.get(), {kServerAuth})->TrustStatus.dwErrorStatus);
  TrustRoot(pki.root.cert.get());
  EXPECT_EQ(0u, Build(cert.get(), {kServerAuth})->TrustStatus.dwErrorStatus);
  // The second build finds the unchanged folders in the cache and must give the same result.
  EXPECT_EQ(0u, Build(cert.get(), {kServerAuth})->TrustStatus.dwErrorStatus);
  std::vector<uint8_t> der = ToDer(pki.root.cert.get());
  // The store's file for a certificate is named by the SHA-1 of its DER.
  const std::string file = "etc/vemto/certstores/machine/root/" + Sha1Hex(der.data(), der.size()) + ".pem";
  // Removing the file changes the folder's state, so the next build no longer sees the root.
  ASSERT_EQ(0, remove(RootPath(file).c_str()));
  EXPECT_EQ(CERT_TRUST_IS_PARTIAL_CHAIN, Build(cert.get(), {kServerAuth})->TrustStatus.dwErrorStatus);
}

TEST_F(ChainTest, TheUsersRootStoreCountsOnlyOnTheUsersThread) {
  const uid_t user = 65534;
  // The user's store folder is created and given to the user, so the user can install into it.
  ASSERT_TRUE(EnsureDir(RootPath("etc/vemto/certstores/users"), 0755));
  const std::string userDir = RootPath("etc/vemto/certstores/users/" + SidFromUid(user));
  ASSERT_TRUE(EnsureDir(userDir, 0700));
  ASSERT_EQ(0, chown(userDir.c_str(), user, user));
  const std::string pem = Write("user-root.pem", ToPem(pki.root.cert.get()));
  ContextPtr cert = Peer(pki.server);
  // Sentinel values that no successful build returns, so a step that never ran fails the checks.
  DWORD asUser = 0xFFFFFFFF, machineEngine = 0xFFFFFFFF, afterwards = 0xFFFFFFFF;
  std::string installError = "not run";
  std::thread t([&] {
    // Builds on this thread run as the user until EndThreadImpersonation.
    if (!BeginThreadImpersonation(user, user)) return;
    installError = InstallCertificate(CERT_SYSTEM_STORE_CURRENT_USER, u"Root", pem);
    asUser = Build(cert.get(), {kServerAuth})->TrustStatus.dwErrorStatus;
    machineEngine = Build(cert.get(), {kServerAuth}, USAGE_MATCH_TYPE_AND, nullptr, 0, HCCE_LOCAL_MACHINE)
                        ->TrustStatus.dwErrorStatus;
    EndThreadImpersonation();
    // Once impersonation has ended, the user's store no longer counts on this thread.
    afterwards = Build(cert.get(), {kServerAuth})->TrustStatus.dwErrorStatus;
  });
  t.join();
  ASSERT_EQ("", installError);
  EXPECT_EQ(0u, asUser);
  EXPECT_EQ(CERT_TRUST_IS_PARTIAL_CHAIN, machineEngine);  // the machine's engine knows no user
  EXPECT_EQ(CERT_TRUST_IS_PARTIAL_CHAIN, afterwards);
  EXPECT_EQ(CERT_TRUST_IS_PARTIAL_CHAIN, Build(cert.get(), {kServerAuth})->TrustStatus.dwErrorStatus);
}

TEST_F(ChainTest, BadArgumentsFailPlainly) {
  ContextPtr cert = Peer(pki.server);
  CERT_CHAIN_PARA para = {};
  para.cbSize = sizeof para;
  // Preset to a value that is not null, to see that a failed call clears it.
  PCCERT_CHAIN_CONTEXT chain = reinterpret_cast<PCCERT_CHAIN_CONTEXT>(&para);
  EXPECT_FALSE(CertGetCertificateChain(nullptr, nullptr, nullptr, nullptr, &para, 0, nullptr, &chain));
  EXPECT_EQ(nullptr, chain);
  EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), GetLastError());
  // No chain parameters at all are refused.
  EXPECT_FALSE(CertGetCertificateChain(nullptr, cert.get(), nullptr, nullptr, nullptr, 0, nullptr, &chain));
  para.cbSize = 12;  // a record of another build
  EXPECT_FALSE(CertGetCertificateChain(nullptr, cert.get(), nullptr, nullptr, &para, 0, nullptr, &chain));
  EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), GetLastError());

  ChainPtr good = Build(cert.get(), {});
  CERT_CHAIN_POLICY_STATUS status = {};
  status.cbSize = sizeof status;
  EXPECT_FALSE(CertVerifyCertificateChainPolicy(reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(3)), good.get(),
                                                nullptr, &status));
  EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), GetLastError());
  // A byte copy of a real chain has a different address, so the policy refuses it.
  CERT_CHAIN_CONTEXT forged = *good;
  EXPECT_FALSE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, &forged, nullptr, &status));
  EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), GetLastError());
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra = {};
  // Too short to reach the name field.
  extra.cbSize = 16;
  extra.dwAuthType = AUTHTYPE_SERVER;
  extra.pwszServerName = const_cast<WCHAR*>(u"example.com");
  CERT_CHAIN_POLICY_PARA policy = {sizeof policy, 0, &extra};
  // A record too short to hold the name is refused rather than read as "no name".
  EXPECT_FALSE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, good.get(), &policy, &status));
  EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), GetLastError());
  // Neither call may fail or free anything: null and the copy are not registered chains.
  CertFreeCertificateChain(nullptr);
  CertFreeCertificateChain(&forged);  // not one of ours: left alone
}

TEST_F(ChainTest, Md5HashPropertyIsReadSizeFirst) {
  ContextPtr cert = Peer(pki.server);
  DWORD size = 0;
  // A null buffer asks only for the size.
  ASSERT_TRUE(CertGetCertificateContextProperty(cert.get(), CERT_MD5_HASH_PROP_ID, nullptr, &size));
  ASSERT_EQ(16u, size);
  std::vector<uint8_t> hash(size);
  ASSERT_TRUE(CertGetCertificateContextProperty(cert.get(), CERT_MD5_HASH_PROP_ID, hash.data(), &size));
  std::vector<uint8_t> expected(16);
  unsigned int n = 0;
  EVP_Digest(cert->pbCertEncoded, cert->cbCertEncoded, expected.data(), &n, EVP_md5(), nullptr);
  EXPECT_EQ(expected, hash);
  // A buffer that is too small fails with ERROR_MORE_DATA and reports the size needed.
  size = 8;
  EXPECT_FALSE(CertGetCertificateContextProperty(cert.get(), CERT_MD5_HASH_PROP_ID, hash.data(), &size));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
  EXPECT_EQ(16u, size);
}

// Channels verify and look for certificates on their own threads at once: chains built, shared
// (duplicated) and freed across threads, and searches of one store, stay whole.
TEST_F(ChainTest, ChainsAreBuiltSharedAndFreedOnManyThreads) {
  TrustRoot(pki.root.cert.get());
  // The client identity in the machine's "MY" store gives every search something to find.
  InstallIdentity(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"MY", pki.clients[0], root.path());
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"MY");
  ASSERT_TRUE(store);
  ContextPtr shared = Peer(pki.server);
  ChainPtr common = Build(shared.get(), {kServerAuth});
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Four threads of ten rounds each: odd threads build a valid chain, even threads an expired one,
  // and all of them share common.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        ContextPtr cert = Peer(t % 2 ? pki.server : pki.expiredServer);
        ChainPtr chain = Build(cert.get(), {kServerAuth});
        const DWORD expected = t % 2 ? 0 : static_cast<DWORD>(CERT_E_EXPIRED);
        if (Ssl(chain.get(), u"localhost") != expected) ++wrong;
        // Duplicating and freeing one chain from several threads exercises the reference count and
        // the registry's lock together.
        ChainPtr again(CertDuplicateCertificateChain(common.get()));
        if (Ssl(again.get(), u"127.0.0.1") != 0) ++wrong;
        CERT_CHAIN_FIND_BY_ISSUER_PARA para = {};
        para.cbSize = sizeof para;
        para.pszUsageIdentifier = kClientAuth;
        PCCERT_CHAIN_CONTEXT found =
            CertFindChainInStore(store, X509_ASN_ENCODING, 0, CERT_CHAIN_FIND_BY_ISSUER, &para, nullptr);
        if (!found) ++wrong;
        CertFreeCertificateChain(found);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, wrong.load());
  CertCloseStore(store, 0);
}

// Casts a function pointer to an object pointer so two addresses can be compared.
template <typename F>
const void* Address(F f) {
  return reinterpret_cast<const void*>(f);
}

// Looking the functions up by name in crypt32.dll must give these very functions.
TEST(ChainExports, BoundByNameFromCrypt32) {
  HMODULE crypt32 = LoadLibraryW(u"crypt32.dll");
  ASSERT_TRUE(crypt32);
  EXPECT_EQ(Address(&CertGetCertificateChain), Address(GetProcAddress(crypt32, "CertGetCertificateChain")));
  EXPECT_EQ(Address(&CertFreeCertificateChain), Address(GetProcAddress(crypt32, "CertFreeCertificateChain")));
  EXPECT_EQ(Address(&CertVerifyCertificateChainPolicy),
            Address(GetProcAddress(crypt32, "CertVerifyCertificateChainPolicy")));
  EXPECT_EQ(Address(&CertFindChainInStore), Address(GetProcAddress(crypt32, "CertFindChainInStore")));
  FreeLibrary(crypt32);
}

// Chains found by issuer in a store of client certificates.
class FindChainTest : public ChainTest {
 protected:
  HCERTSTORE store = nullptr;

  // Five identities with keys go into the machine's "MY", then two certificates without keys.
  void SetUp() override {
    for (const SigningIdentity* id : {&pki.clients[0], &pki.clients[1], &pki.clients[2], &pki.otherClient, &pki.server})
      InstallIdentity(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"MY", *id, root.path());
    // Certificates without a key: a client certificate and the CA (which lends the chain).
    for (const SigningIdentity* id : {&pki.wrongUsageServer, &pki.tlsCa})
      ASSERT_EQ("", InstallCertificate(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"MY",
                                       Write("plain.pem", ToPem(id->cert.get()))));
    store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"MY");
    ASSERT_TRUE(store);
  }
  void TearDown() override { CertCloseStore(store, 0); }

  // The DER of an identity's subject name as a blob. keep holds the bytes after the call returns;
  // a deque does not move existing elements when it grows, so blobs from earlier calls stay valid.
  static CERT_NAME_BLOB Subject(const SigningIdentity& id) {
    static std::deque<std::vector<uint8_t>> keep;
    unsigned char* p = nullptr;
    const int n = i2d_X509_NAME(X509_get_subject_name(id.cert.get()), &p);
    keep.emplace_back(p, p + n);
    OPENSSL_free(p);
    return CERT_NAME_BLOB{static_cast<DWORD>(n), keep.back().data()};
  }

  // The end certificates found (DER), in the order found.
  std::vector<std::vector<uint8_t>> Find(std::vector<CERT_NAME_BLOB> issuers, DWORD flags = 0,
                                PFN_CERT_CHAIN_FIND_BY_ISSUER_CALLBACK callback = nullptr) {
    // Every search asks for client authentication.
    CERT_CHAIN_FIND_BY_ISSUER_PARA para = {};
    para.cbSize = sizeof para;
    para.pszUsageIdentifier = kClientAuth;
    para.cIssuer = static_cast<DWORD>(issuers.size());
    para.rgIssuer = issuers.data();
    para.pfnFindCallback = callback;
    std::vector<std::vector<uint8_t>> found;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // Each found chain is passed back as the previous one, which the search releases, so the loop
    // frees nothing itself and ends on null.
    while ((chain = CertFindChainInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, flags,
                                         CERT_CHAIN_FIND_BY_ISSUER, &para, chain))) {
      PCCERT_CONTEXT end = chain->rgpChain[0]->rgpElement[0]->pCertContext;
      found.emplace_back(end->pbCertEncoded, end->pbCertEncoded + end->cbCertEncoded);
    }
    // A search that runs out must report CRYPT_E_NOT_FOUND.
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_NOT_FOUND), GetLastError());
    return found;
  }

  // The certificates of the identities given, in the store's own order.
  std::vector<std::vector<uint8_t>> InStoreOrder(std::vector<const SigningIdentity*> ids) {
    std::set<std::vector<uint8_t>> wanted;
    for (const SigningIdentity* id : ids) wanted.insert(ToDer(id->cert.get()));
    std::vector<std::vector<uint8_t>> out;
    // Enumeration order is the store's order, which is the order the search must find the chains
    // in.
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c; c = CertEnumCertificatesInStore(store, c)) {
      std::vector<uint8_t> der(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
      if (wanted.count(der)) out.push_back(der);
    }
    return out;
  }
  typedef std::vector<std::vector<uint8_t>> Found;
};

TEST_F(FindChainTest, IssuersMatchAtAnyLevelOfTheChain) {
  const std::vector<const SigningIdentity*> ours = {&pki.clients[0], &pki.clients[1], &pki.clients[2]};
  ASSERT_EQ(3u, InStoreOrder(ours).size());
  // The client certificates' own issuer matches at the first level.
  EXPECT_EQ(InStoreOrder(ours), Find({Subject(pki.tlsCa)}));
  // The root's subject is the CA's issuer, so it matches one level up.
  EXPECT_EQ(InStoreOrder(ours), Find({Subject(pki.root)}));  // the CA's issuer
  EXPECT_EQ(InStoreOrder({&pki.otherClient}), Find({Subject(pki.otherCa)}));
  std::vector<const SigningIdentity*> all = ours;
  all.push_back(&pki.otherClient);
  // One pass returns each certificate once, in store order, whichever name matched it; the
  // untrusted root matches none.
  EXPECT_EQ(InStoreOrder(all), Find({Subject(pki.untrustedRoot), Subject(pki.otherCa), Subject(pki.tlsCa)}));
  EXPECT_EQ(InStoreOrder(all), Find({}));  // no list: any issuer
  EXPECT_EQ(Found{}, Find({Subject(pki.untrustedRoot)}));
  // One byte shorter than the real name, so its length no longer matches.
  CERT_NAME_BLOB cut = Subject(pki.tlsCa);
  cut.cbData -= 1;
  EXPECT_EQ(Found{}, Find({cut}));
}

TEST_F(FindChainTest, KeyUsageAndCallbackDecide) {
  // Without the key requirement the client certificate without a key is found too; the server
  // certificate never is (server usage only).
  Found found = Find({Subject(pki.tlsCa)}, CERT_CHAIN_FIND_BY_ISSUER_NO_KEY_FLAG);
  // The CA itself has no key either, but its chain holds only its issuer and the root, neither
  // named tlsCa, so it is not found; this leaves four.
  EXPECT_EQ(InStoreOrder({&pki.clients[0], &pki.clients[1], &pki.clients[2], &pki.wrongUsageServer}), found);
  EXPECT_EQ(4u, found.size());
  // With the key compared, the three clients issued by tlsCa still match.
  EXPECT_EQ(3u, Find({Subject(pki.tlsCa)}, CERT_CHAIN_FIND_BY_ISSUER_COMPARE_KEY_FLAG).size());
  auto refuseAll = [](PCCERT_CONTEXT, void*) -> BOOL { return FALSE; };
  // A callback that refuses every chain leaves nothing found.
  EXPECT_EQ(Found{}, Find({Subject(pki.tlsCa)}, 0, refuseAll));
}

TEST_F(FindChainTest, TheEndCertificateIsTheStoresWithItsKey) {
  CERT_NAME_BLOB issuer = Subject(pki.otherCa);
  CERT_CHAIN_FIND_BY_ISSUER_PARA para = {};
  para.cbSize = sizeof para;
  para.pszUsageIdentifier = kClientAuth;
  para.cIssuer = 1;
  para.rgIssuer = &issuer;
  // Only the other client, whose CA is in no store, has this issuer.
  PCCERT_CHAIN_CONTEXT chain = CertFindChainInStore(store, X509_ASN_ENCODING, 0, CERT_CHAIN_FIND_BY_ISSUER, &para,
                                                    nullptr);
  ASSERT_TRUE(chain);
  // Found though its CA is in no store: whether the server trusts it is the server's business.
  EXPECT_EQ(CERT_TRUST_IS_PARTIAL_CHAIN, chain->TrustStatus.dwErrorStatus);
  // A separate reference, so the key can be used after the chain is freed.
  PCCERT_CONTEXT end = CertDuplicateCertificateContext(chain->rgpChain[0]->rgpElement[0]->pCertContext);
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
  DWORD spec = 0;
  BOOL callerFrees = FALSE;
  // The key the store holds for the end certificate can be acquired.
  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(end, CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG, nullptr, &key, &spec,
                                                &callerFrees));
  if (callerFrees) NCryptFreeObject(key);
  CertFreeCertificateChain(chain);
  CertFreeCertificateContext(end);

  // A bogus handle fails the enumeration, and the search keeps ERROR_INVALID_HANDLE.
  EXPECT_EQ(nullptr, CertFindChainInStore(reinterpret_cast<HCERTSTORE>(static_cast<uintptr_t>(0x4321)),
                                          X509_ASN_ENCODING, 0, CERT_CHAIN_FIND_BY_ISSUER, &para, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  // Any key spec other than 0 is refused.
  para.dwKeySpec = AT_KEYEXCHANGE;
  EXPECT_EQ(nullptr, CertFindChainInStore(store, X509_ASN_ENCODING, 0, CERT_CHAIN_FIND_BY_ISSUER, &para, nullptr));
  EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), GetLastError());
  para.dwKeySpec = 0;
  // A find type other than CERT_CHAIN_FIND_BY_ISSUER is not supported.
  EXPECT_EQ(nullptr, CertFindChainInStore(store, X509_ASN_ENCODING, 0, 2, &para, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), GetLastError());
}

}  // namespace
}  // namespace vemto_platform
