// Server-certificate decisions of the host's handler with certificates of the test PKI, each
// test in a root of its own whose "Root" store holds the test root or nothing; then the TLS
// channel against `openssl s_server` with the real handler as the process's handler.
#include "platform/windows.h"

#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/recording_log.h"
#include "channel/channel_chain.h"
#include "channel/event_handler.h"
#include "hostevents/event_handler_impl.h"
#include "platform/code_signing.h"
#include "platform/cryptdlg.h"
#include "platform/errors.h"
#include "platform/testing/test_openssl_server.h"
#include "platform/testing/test_pki.h"
#include "platform/testing/test_root.h"
#include "platform/testing/test_sockets.h"
#include "platform/wincrypt.h"
#include "platform/winuser.h"

namespace {

using vemto_platform::CertChainBuildCount;
using vemto_platform::PeerCertContext;
using vemto_platform::SigningIdentity;
using vemto_platform::TestPki;

// Expected answers as ints of the platform's error codes; kPartialChain is what a trusted root
// absent from the store yields.
const DWORD kUntrustedRoot = static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
const DWORD kPartialChain = static_cast<DWORD>(CERT_E_CHAINING);  // a server that sends no root
const DWORD kNameMismatch = static_cast<DWORD>(CERT_E_CN_NO_MATCH);
const DWORD kExpired = static_cast<DWORD>(CERT_E_EXPIRED);
const DWORD kWrongUsage = static_cast<DWORD>(CERT_E_WRONG_USAGE);

// The handler with its cache in view.
class Handler : public UEventHandlerImpl {
 public:
  // The number of hosts with an accepted certificate in the cache.
  int cacheCount() const { return m_serverCertCache.getCount(); }
  // Goes through the exported entry point, as a channel would, and frees the certificate context
  // afterwards.
  int Verify(LPCWSTR host, const SigningIdentity& id) {
    PCCERT_CONTEXT cert = PeerCertContext(id);
    const int answer = uEventHandlerVerifySSLCert(this, host, cert);
    CertFreeCertificateContext(cert);
    return answer;
  }
};

// The client core's replacement: the chain is checked without asking anybody.
class ServiceHandler : public Handler {
 public:
  // Counts calls that reach the asking branch, then checks silently.
  int mEventHandlerVerifyServerChainUI(LPCWSTR host, const _CERT_CHAIN_CONTEXT* chain) override {
    ++uiChecks;
    return mEventHandlerVerifyServerChain(host, chain);
  }
  int uiChecks = 0;
};

// Each test gets a fresh TestRoot whose Root store starts empty, a recording log, and the shared
// test PKI.
class ServerCertTest : public ::testing::Test {
 protected:
  ServerCertTest() : pki(TestPki::Get()) {}
  // Makes the PKI's root a trusted anchor in this test's root only.
  void TrustTestRoot() { vemto_platform::AddToMachineStore(u"Root", pki.root.cert.get(), root.path()); }
  // "next chain error" lines, in order.
  std::vector<std::string> ChainErrors() {
    // Filters the log for the lines mEventHandlerDisplayVerifyChain writes for each error it
    // lists.
    std::vector<std::string> found;
    for (const std::string& line : log.snapshot())
      if (line.find("next chain error") != std::string::npos) found.push_back(line);
    return found;
  }
  // The code in decimal, the form the tests look for in the log lines.
  static std::string Code(DWORD code) { return std::to_string(code); }

  vemto_platform::TestRoot root;
  URecordingLog log{112};
  const TestPki& pki;
};

// Policy 0 accepts even a self-signed certificate; the second call is answered by the cache, with
// the chain build count unchanged.
TEST_F(ServerCertTest, PolicyZeroAcceptsWhatBuildsAndTheCacheAnswersTheSecondTime) {
  Handler handler;
  ASSERT_EQ(0, uEventHandlerSetSSLCertPolicy(&handler, 0));
  EXPECT_EQ(0, handler.Verify(u"localhost", pki.selfSignedServer));
  EXPECT_EQ(1, handler.cacheCount());
  const uint64_t built = CertChainBuildCount();
  EXPECT_EQ(0, handler.Verify(u"localhost", pki.selfSignedServer));
  EXPECT_EQ(built, CertChainBuildCount()) << "a cached certificate needs no chain";
  EXPECT_TRUE(log.contains("mEventHandlerVerifySSLCert:Exit - accepted"));
  EXPECT_TRUE(log.contains("Server certificate is for localhost"));
  EXPECT_TRUE(log.contains("Exit cert accepted - 1."));
}

// Each case starts with a fresh handler, so no earlier acceptance answers from the cache; only
// accepted cases leave one item.
TEST_F(ServerCertTest, EachProblemAloneIsTheAnswerOfTheSilentCheck) {
  TrustTestRoot();
  struct Case {
    const char* what;
    LPCWSTR host;
    const SigningIdentity& id;
    DWORD answer;
  } cases[] = {
      {"valid, name", u"localhost", pki.server, 0},
      {"valid, address", u"127.0.0.1", pki.server, 0},
      {"expired", u"localhost", pki.expiredServer, kExpired},
      {"client usage only", u"localhost", pki.wrongUsageServer, kWrongUsage},
      {"other name", u"gateway.example", pki.server, kNameMismatch},
      {"other address", u"127.0.0.2", pki.server, kNameMismatch},
      {"self-signed", u"localhost", pki.selfSignedServer, kUntrustedRoot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Handler handler;
    // With policy 2 no dialog is involved: each answer is the first error of the silent check.
    ASSERT_EQ(0, uEventHandlerSetSSLCertPolicy(&handler, 2));
    EXPECT_EQ(static_cast<int>(c.answer), handler.Verify(c.host, c.id));
    EXPECT_EQ(c.answer == 0 ? 1 : 0, handler.cacheCount());
  }
}

// The root is not trusted here, so the chain stops at the missing anchor and lists that one error.
TEST_F(ServerCertTest, NewHostWithUnknownAuthorityListsThatOneError) {
  // The base handler asks the user, which no dialog can: the first error stands.
  {
    Handler handler;
    EXPECT_EQ(static_cast<int>(kPartialChain), handler.Verify(u"localhost", pki.server));
    EXPECT_TRUE(log.contains("Server SSL certificate is not valid"));
    EXPECT_TRUE(log.contains("Failed to display dialog"));
    EXPECT_EQ(0, handler.cacheCount());
    int modal = -1;
    // The modal state is back to 0 after the failed dialog.
    EXPECT_EQ(0, uEventHandlerModalUIStateGet(&handler, &modal));
    EXPECT_EQ(0, modal);
  }
  ASSERT_EQ(1u, ChainErrors().size());
  EXPECT_NE(std::string::npos, ChainErrors()[0].find(Code(kPartialChain)));
  // Cleared so the service's run is counted alone.
  log.lines.clear();
  // The service's replacement checks without a dialog.
  ServiceHandler service;
  EXPECT_EQ(static_cast<int>(kPartialChain), service.Verify(u"localhost", pki.server));
  // One call shows that the new-host branch chose the asking method.
  EXPECT_EQ(1, service.uiChecks);
  EXPECT_FALSE(log.contains("Failed to display dialog"));
  EXPECT_EQ(1u, ChainErrors().size());
}

// The listing order follows the passes: the unknown authority is found before the name, as traced
// in mEventHandlerDisplayVerifyChain.
TEST_F(ServerCertTest, UnknownAuthorityAndWrongNameAreListedInThePlatformsOrder) {
  ServiceHandler handler;
  EXPECT_EQ(static_cast<int>(kUntrustedRoot), handler.Verify(u"gateway.example", pki.selfSignedServer));
  const std::vector<std::string> errors = ChainErrors();
  ASSERT_EQ(2u, errors.size());
  EXPECT_NE(std::string::npos, errors[0].find(Code(kUntrustedRoot)));
  EXPECT_NE(std::string::npos, errors[1].find(Code(kNameMismatch)));
}

// Policy 0 stores the self-signed certificate; policy 1 then checks the known host silently. A
// refusal keeps the item, and an acceptance replaces it.
TEST_F(ServerCertTest, ChangedCertificateOfAKnownHostIsCheckedSilentlyAndReplacesItsItem) {
  TrustTestRoot();
  Handler handler;
  ASSERT_EQ(0, uEventHandlerSetSSLCertPolicy(&handler, 0));
  ASSERT_EQ(0, handler.Verify(u"localhost", pki.selfSignedServer));
  ASSERT_EQ(0, uEventHandlerSetSSLCertPolicy(&handler, 1));
  // With errors: refused without a dialog, the item stays.
  EXPECT_EQ(static_cast<int>(kExpired), handler.Verify(u"localhost", pki.expiredServer));
  EXPECT_FALSE(log.contains("Failed to display dialog"));
  EXPECT_EQ(1, handler.cacheCount());
  // Valid: accepted and the item replaced.
  EXPECT_EQ(0, handler.Verify(u"localhost", pki.server));
  EXPECT_EQ(1, handler.cacheCount());
  const uint64_t built = CertChainBuildCount();
  EXPECT_EQ(0, handler.Verify(u"localhost", pki.server));
  EXPECT_EQ(built, CertChainBuildCount());
  // The certificate it replaced is no longer known: checked again, refused by policy 1.
  EXPECT_EQ(static_cast<int>(kUntrustedRoot), handler.Verify(u"localhost", pki.selfSignedServer));
}

// Without an anchor the chain is partial; a PEM file of the root in the distribution's CA folder
// under the test root then anchors it.
TEST_F(ServerCertTest, AnchorsComeFromTheRootStoreOrTheDistributionsCaFolder) {
  {
    Handler handler;
    ASSERT_EQ(0, uEventHandlerSetSSLCertPolicy(&handler, 2));
    EXPECT_EQ(static_cast<int>(kPartialChain), handler.Verify(u"localhost", pki.server));
  }
  const std::string folder = root.path() + "/etc/ssl/certs";
  ASSERT_EQ(0, system(("mkdir -p " + folder).c_str()));
  // The distribution's layout: PEM files named by the subject's hash.
  char name[16];
  // Eight hex digits, ".0" and the null fit in 16 chars; %08lx zero-pads the hash to eight digits.
  snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(pki.root.cert.get()));
  vemto_platform::WriteTestFile(folder + "/" + name, vemto_platform::ToPem(pki.root.cert.get()));
  Handler handler;
  ASSERT_EQ(0, uEventHandlerSetSSLCertPolicy(&handler, 2));
  EXPECT_EQ(0, handler.Verify(u"localhost", pki.server));
}

// INVALID_HANDLE_VALUE as the window handle puts the handler in silent mode; a new host with a
// partial chain then gets 1400 and no item.
TEST_F(ServerCertTest, SilentModeRefusesANewHostWithErrorsAndCachesNothing) {
  Handler handler;
  ASSERT_EQ(0, uEventHandlerSetWindowHandle(&handler, reinterpret_cast<HWND>(INVALID_HANDLE_VALUE)));
  EXPECT_EQ(1400, handler.Verify(u"localhost", pki.server));
  EXPECT_TRUE(log.contains("can't display user interface due to silent mode"));
  EXPECT_EQ(0, handler.cacheCount());
  EXPECT_TRUE(log.contains("Exit cert accepted - 0."));
}

// A null certificate is refused before the lock; with a lock that refuses with 33, the answer is
// 33, no chain is built and nothing is cached.
TEST_F(ServerCertTest, NullCertificateAndRefusingLockAnswerAtOnce) {
  Handler handler;
  EXPECT_EQ(5, uEventHandlerVerifySSLCert(&handler, u"localhost", nullptr));
  EXPECT_TRUE(log.contains("Invalid argument: pCertContext"));
  ASSERT_EQ(0, uEventHandlerSetSSLCertPolicy(&handler, 0));
  ASSERT_EQ(0, uEventHandlerSetLockCallback(&handler, [](int, void*, int) { return 33; }, nullptr));
  const uint64_t built = CertChainBuildCount();
  EXPECT_EQ(33, handler.Verify(u"localhost", pki.selfSignedServer));
  EXPECT_EQ(built, CertChainBuildCount());
  EXPECT_EQ(0, handler.cacheCount());
  EXPECT_TRUE(log.contains("can not acquire database lock - 33"));
}

TEST_F(ServerCertTest, HostNamesThatDifferInCaseHaveItemsOfTheirOwn) {
  Handler handler;
  ASSERT_EQ(0, uEventHandlerSetSSLCertPolicy(&handler, 0));
  ASSERT_EQ(0, handler.Verify(u"Localhost", pki.selfSignedServer));
  const uint64_t built = CertChainBuildCount();
  ASSERT_EQ(0, handler.Verify(u"localhost", pki.selfSignedServer));
  // The second spelling misses the first item, so one more chain is built and a second item is
  // added.
  EXPECT_EQ(built + 1, CertChainBuildCount());
  EXPECT_EQ(2, handler.cacheCount());
}

// The dialog procedures, called as a dialog would call them: no template reaches them on this
// platform, so what they can do is check their record and bind the certificate viewer, which
// the platform does not have.
TEST_F(ServerCertTest, DialogProceduresCheckTheirRecordAndFindNoCertificateViewer) {
  // A message-only window gives the procedures a handle to keep their record on.
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = u"VemtoCertDialog";
  ASSERT_NE(0, RegisterClassExW(&wc));
  HWND dialog = CreateWindowExW(0, u"VemtoCertDialog", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, dialog);

  // A null lParam ends the dialog with the reject value and stores no record.
  EXPECT_EQ(TRUE, EventHandlerViewCertDlgProc(dialog, WM_INITDIALOG, 0, 0));
  EXPECT_TRUE(log.contains("EventHandlerViewCertDlgProc, WM_INITDIALOG - invalid argument: lParam"));
  // 6000 is the view-certificate button; with no record stored, it only logs.
  EXPECT_EQ(TRUE, EventHandlerViewCertDlgProc(dialog, WM_COMMAND, 6000, 0));
  EXPECT_TRUE(log.contains("Invalid argument: pViewCertStruct"));
  PCCERT_CONTEXT cert = PeerCertContext(pki.server);
  DWORD errors[] = {kPartialChain};
  ServerCertDialogParams params;
  params.errors = errors;
  params.errorCount = 1;
  params.certificate = cert;
  params.host = u"localhost";
  EXPECT_EQ(TRUE, EventHandlerViewCertDlgProc(dialog, WM_INITDIALOG, 0, reinterpret_cast<LPARAM>(&params)));
  // With the record stored, the viewer is bound, and the platform reports it unavailable.
  EXPECT_EQ(TRUE, EventHandlerViewCertDlgProc(dialog, WM_COMMAND, 6000, 0));
  EXPECT_TRUE(log.contains("EventHandlerViewCertDlgProc, CryptUIDlgViewCertificate function not available"));

  PCCERT_CONTEXT chosen = nullptr;
  CERT_SELECT_STRUCT_W record = {};
  record.cCertContext = 1;
  record.arrayCertContext = &chosen;
  ClientCertChooserParams chooser;
  chooser.pCertSelect = &record;
  // The chooser's procedure must reject a null lParam, then a record without host, and with a host
  // it must clear the slot before failing to find its list control.
  EXPECT_EQ(TRUE, EventHandlerSelectCertDlgProc(dialog, WM_INITDIALOG, 0, 0));
  EXPECT_TRUE(log.contains("EventHandlerSelectCertDlgProc, WM_INITDIALOG - invalid argument: lParam"));
  EXPECT_EQ(TRUE, EventHandlerSelectCertDlgProc(dialog, WM_INITDIALOG, 0, reinterpret_cast<LPARAM>(&chooser)));
  EXPECT_TRUE(log.contains("WM_INITDIALOG - invalid certificate context or host"));
  chooser.host = u"localhost";
  chosen = cert;
  EXPECT_EQ(TRUE, EventHandlerSelectCertDlgProc(dialog, WM_INITDIALOG, 0, reinterpret_cast<LPARAM>(&chooser)));
  EXPECT_EQ(nullptr, chosen) << "the slot starts empty";
  EXPECT_TRUE(log.contains("Cannot find list control"));

  DestroyWindow(dialog);
  UnregisterClassW(u"VemtoCertDialog", nullptr);
  CertFreeCertificateContext(cert);
}

// The TLS channel over TCP to `openssl s_server`, the real handler deciding.
class ServerCertTlsTest : public ServerCertTest {
 protected:
  void SetUp() override {
    // A folder inside this test's root for the files s_server reads.
    dir = root.path() + "/peer";
    ASSERT_EQ(0, system(("mkdir -p " + dir).c_str()));
  }
  // Resets the process's handler so no later test reaches this test's handler after it is
  // destroyed.
  void TearDown() override { USetDefaultEventHandler(nullptr); }
  // Writes the identity's certificate, key and issuers (without the root) for s_server.
  std::string ServerFiles(const SigningIdentity& id) {
    using vemto_platform::ToPem;
    std::string chain;
    // Every chain entry except the last, the root, goes into chain.pem; an identity with no
    // issuers gets its own certificate there instead.
    for (size_t i = 0; i + 1 < id.chain.size(); ++i) chain += ToPem(id.chain[i].get());
    vemto_platform::WriteTestFile(dir + "/cert.pem", ToPem(id.cert.get()));
    vemto_platform::WriteTestFile(dir + "/key.pem", vemto_platform::KeyToPem(id.key.get()));
    vemto_platform::WriteTestFile(dir + "/chain.pem", chain.empty() ? ToPem(id.cert.get()) : chain);
    return " -cert_chain " + dir + "/chain.pem";
  }
  int Open(IUEventHandler* handler, const SigningIdentity& id, LPCWSTR serverName) {
    const std::string options = ServerFiles(id);
    vemto_platform::TestOpenSslServer server(dir + "/cert.pem", dir + "/key.pem", options + " -www");
    EXPECT_TRUE(server.ready()) << server.seen;
    USetDefaultEventHandler(handler);
    UPropertyList target;
    target.setProperty(u"TunnelHost", u"127.0.0.1");
    target.setProperty(u"TunnelPort", CString(std::to_string(server.port).c_str()));
    target.setProperty(u"ServerName", serverName);
    UChannelChain chain;
    // A TLS channel over a blocking socket, whose certificate check goes to the handler set as the
    // process's handler.
    chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_SSL_CHANNEL | U_USE_BLOCKING_SOCKET, target);
    return chain.top()->Open();
  }
  std::string dir;
};

// The valid server is accepted and cached; the expired one and the wrong name fail to open, with
// their codes in the log, and add nothing to the cache.
TEST_F(ServerCertTlsTest, TheChannelOpensOnlyWhenTheHandlerAccepts) {
  TrustTestRoot();
  ServiceHandler handler;
  EXPECT_EQ(0, Open(&handler, pki.server, u"localhost"));
  EXPECT_EQ(1, handler.cacheCount());
  EXPECT_NE(0, Open(&handler, pki.expiredServer, u"localhost"));
  EXPECT_TRUE(log.contains(Code(kExpired)));
  EXPECT_NE(0, Open(&handler, pki.server, u"gateway.example"));
  EXPECT_TRUE(log.contains(Code(kNameMismatch)));
  EXPECT_EQ(1, handler.cacheCount());
}

// Policy 0 accepts the self-signed server; the second connection is answered by the cache without
// building a chain.
TEST_F(ServerCertTlsTest, PolicyZeroTakesASelfSignedServerAndItsSecondConnectionBuildsNoChain) {
  Handler handler;
  ASSERT_EQ(0, uEventHandlerSetSSLCertPolicy(&handler, 0));
  EXPECT_EQ(0, Open(&handler, pki.selfSignedServer, u"localhost"));
  const uint64_t built = CertChainBuildCount();
  EXPECT_EQ(0, Open(&handler, pki.selfSignedServer, u"localhost"));
  EXPECT_EQ(built, CertChainBuildCount());
}

}  // namespace
