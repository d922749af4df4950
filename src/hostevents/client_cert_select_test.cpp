// Client-certificate selection of the host's handler over a "MY" store of the test PKI (three
// client certificates under the TLS CA and one under another CA, each with its key), the zone
// checks, and the TLS and DTLS channels presenting the handler's choice to `openssl s_server`.
#include "platform/windows.h"

#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/lock_callback.h"
#include "base/recording_log.h"
#include "channel/channel_chain.h"
#include "channel/dtls_channel.h"
#include "channel/dtls_channel_impl.h"
#include "channel/event_handler.h"
#include "hostevents/event_handler_impl.h"
#include "hostevents/url_zone.h"
#include "platform/code_signing.h"
#include "platform/cryptdlg.h"
#include "platform/errors.h"
#include "platform/objbase.h"
#include "platform/sspi.h"
#include "platform/testing/test_openssl_server.h"
#include "platform/testing/test_pki.h"
#include "platform/testing/test_root.h"
#include "platform/testing/test_sockets.h"
#include "platform/wincrypt.h"
#include "servicehost/cert_info.h"

namespace {

using vemto_platform::CertChainBuildCount;
using vemto_platform::SigningIdentity;
using vemto_platform::TestPki;

// The DER subject name of a certificate, as a server names an acceptable authority.
std::vector<BYTE> SubjectDer(X509* cert) {
  // With a null buffer, i2d_X509_NAME allocates one; a failed encoding (n of 0 or less) gives an
  // empty vector.
  unsigned char* der = nullptr;
  const int n = i2d_X509_NAME(X509_get_subject_name(cert), &der);
  std::vector<BYTE> out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

// The acceptable-issuer record of a handshake naming the given authorities.
struct Issuers {
  // All names are collected before any blob is made, and each blob points into a name, which
  // record then reaches through blobs.
  explicit Issuers(std::vector<X509*> certs) {
    for (X509* c : certs) names.push_back(SubjectDer(c));
    for (auto& n : names) blobs.push_back(CERT_NAME_BLOB{static_cast<DWORD>(n.size()), n.data()});
    record.aIssuers = blobs.data();
    record.cIssuers = static_cast<DWORD>(blobs.size());
  }
  std::vector<std::vector<BYTE>> names;
  std::vector<CERT_NAME_BLOB> blobs;
  SecPkgContext_IssuerListInfoEx record{};
};

std::string CommonName(PCCERT_CONTEXT cert) {
  // "(none)" is also how Remembered reports a host remembered with no certificate.
  if (!cert) return "(none)";
  WCHAR name[256] = {};
  CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256);
  return vemto_platform::Utf16ToUtf8(name);
}

class Handler : public UEventHandlerImpl {
 public:
  int listCount() const { return m_clientCertList.getCount(); }
  bool storeOpen() const { return m_hClientCertStore != nullptr; }
  // Through the entry point, as the channels raise it.
  int Select(LPCWSTR host, SecPkgContext_IssuerListInfoEx* issuers, DWORD location, PCCERT_CONTEXT* out) {
    // Goes through the C entry point rather than calling the method directly.
    return uEventHandlerSelectClientCert(this, host, issuers, location, out);
  }
  // Event 25's answer for the host: its remembered certificate's name, "(none)", or "(not written)".
  std::string Remembered(LPCWSTR host) {
    // The handler's own address is never a certificate, so an output the handler left alone can be
    // told apart from a written null.
    PCCERT_CONTEXT sentinel = reinterpret_cast<PCCERT_CONTEXT>(this);
    PCCERT_CONTEXT found = sentinel;
    EXPECT_EQ(0, HandleEvent(EVENT_TYPE_FIND_CLIENT_CERT_FOR_HOST, 0, &found, nullptr, host));
    if (found == sentinel) return "(not written)";
    const std::string name = CommonName(found);
    CertFreeCertificateContext(found);
    return name;
  }
};

class ClientCertTest : public ::testing::Test {
 protected:
  // Four identities go into the current user's "MY" store for every test: three under the TLS CA
  // and one under the other CA.
  ClientCertTest() : pki(TestPki::Get()), tlsCa({pki.tlsCa.cert.get()}) {
    for (const SigningIdentity* id : {&pki.clients[0], &pki.clients[1], &pki.clients[2], &pki.otherClient})
      vemto_platform::InstallIdentity(CERT_SYSTEM_STORE_CURRENT_USER, u"MY", *id, root.path());
  }
  // The certificate a direct search of the store finds first for the authorities.
  std::string FirstInStore(DWORD location, Issuers& issuers) {
    // The search repeats FindClientCertificates's parameters, so the expected first match does not
    // come from the handler itself.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, u"MY");
    CERT_CHAIN_FIND_BY_ISSUER_PARA para = {};
    para.cbSize = sizeof para;
    para.pszUsageIdentifier = "1.3.6.1.5.5.7.3.2";
    para.cIssuer = issuers.record.cIssuers;
    para.rgIssuer = issuers.record.aIssuers;
    PCCERT_CHAIN_CONTEXT chain = CertFindChainInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                      CERT_CHAIN_FIND_BY_ISSUER, &para, nullptr);
    const std::string name = chain ? CommonName(chain->rgpChain[0]->rgpElement[0]->pCertContext) : "(none)";
    CertFreeCertificateChain(chain);
    CertCloseStore(store, 0);
    return name;
  }

  vemto_platform::TestRoot root;
  URecordingLog log{112};
  const TestPki& pki;
  Issuers tlsCa;
};

TEST_F(ClientCertTest, SilentSelectionTakesTheFirstMatchAndAnswersTheHostFromTheListAfterwards) {
  Handler handler;
  handler.setSilentClientCertSelection(true);
  PCCERT_CONTEXT chosen = nullptr;
  ASSERT_EQ(0, handler.Select(u"gw.example", &tlsCa.record, CERT_SYSTEM_STORE_CURRENT_USER, &chosen));
  ASSERT_NE(nullptr, chosen);
  const std::string first = FirstInStore(CERT_SYSTEM_STORE_CURRENT_USER, tlsCa);
  EXPECT_EQ(first, CommonName(chosen));
  // The first match is one of the TLS CA's test clients.
  EXPECT_EQ(0u, first.find("Vemto Test Client"));
  // Three client certificates match the TLS CA, but the search stops at 2, hence "out of 2".
  EXPECT_TRUE(log.contains("Auto-Selecting 1st Client Certificate out of 2 certs, for silent mode"));
  EXPECT_TRUE(log.contains("Client certificate automatically selected"));
  CertFreeCertificateContext(chosen);

  // An unchanged chain-build count shows the second answer came from the list and not from a
  // search.
  const uint64_t built = CertChainBuildCount();
  chosen = nullptr;
  ASSERT_EQ(0, handler.Select(u"gw.example", &tlsCa.record, CERT_SYSTEM_STORE_CURRENT_USER, &chosen));
  EXPECT_EQ(first, CommonName(chosen));
  EXPECT_EQ(built, CertChainBuildCount()) << "a remembered choice needs no search";
  EXPECT_TRUE(log.contains("Using cached client certificate"));
  CertFreeCertificateContext(chosen);
  EXPECT_EQ(first, handler.Remembered(u"gw.example"));
  // A host differing only in case is not found.
  EXPECT_EQ("(not written)", handler.Remembered(u"GW.example"));

  // The other authority has one certificate; no list means any authority.
  Issuers other({pki.otherCa.cert.get()});
  // One certificate matches the other CA, so it is the one chosen.
  ASSERT_EQ(0, handler.Select(u"other.example", &other.record, CERT_SYSTEM_STORE_CURRENT_USER, &chosen));
  EXPECT_EQ("Vemto Other Client", CommonName(chosen));
  CertFreeCertificateContext(chosen);
  // A null issuer list lets a certificate from any authority match.
  ASSERT_EQ(0, handler.Select(u"any.example", nullptr, CERT_SYSTEM_STORE_CURRENT_USER, &chosen));
  EXPECT_NE(nullptr, chosen);
  CertFreeCertificateContext(chosen);
}

TEST_F(ClientCertTest, NoMatchAnswersZeroWithNoneAndRemembersTheHost) {
  Handler handler;
  Issuers unknown({pki.untrustedRoot.cert.get()});
  // Preset to a non-null value to show the handler clears it.
  PCCERT_CONTEXT chosen = reinterpret_cast<PCCERT_CONTEXT>(&handler);
  // No match is decided automatically as "none", so the answer is 0, not an error.
  EXPECT_EQ(0, handler.Select(u"gw.example", &unknown.record, CERT_SYSTEM_STORE_CURRENT_USER, &chosen));
  EXPECT_EQ(nullptr, chosen);
  EXPECT_TRUE(log.contains("No Client Certificate Match"));
  EXPECT_EQ("(none)", handler.Remembered(u"gw.example"));
  // Not asked again, even for an authority that has certificates.
  EXPECT_EQ(0, handler.Select(u"gw.example", &tlsCa.record, CERT_SYSTEM_STORE_CURRENT_USER, &chosen));
  EXPECT_EQ(nullptr, chosen);
}

TEST_F(ClientCertTest, AnotherStoreLocationEmptiesTheListAndReopensTheStore) {
  Handler handler;
  handler.setSilentClientCertSelection(true);
  PCCERT_CONTEXT chosen = nullptr;
  ASSERT_EQ(0, handler.Select(u"gw.example", &tlsCa.record, 0, &chosen));  // 0: the user's stores
  ASSERT_NE(nullptr, chosen);
  CertFreeCertificateContext(chosen);
  EXPECT_TRUE(handler.storeOpen());
  // The machine's "MY" of this root has no certificate.
  ASSERT_EQ(0, handler.Select(u"gw.example", &tlsCa.record, CERT_SYSTEM_STORE_LOCAL_MACHINE, &chosen));
  EXPECT_EQ(nullptr, chosen);
  EXPECT_EQ(1, handler.listCount());
  EXPECT_EQ("(none)", handler.Remembered(u"gw.example"));
  // Back to the user's stores: a new list, the store searched again.
  const uint64_t built = CertChainBuildCount();
  // Switching back empties the list again: the store is searched anew, the build count grows, and
  // one entry remains.
  ASSERT_EQ(0, handler.Select(u"gw.example", &tlsCa.record, CERT_SYSTEM_STORE_CURRENT_USER, &chosen));
  EXPECT_NE(nullptr, chosen);
  EXPECT_LT(built, CertChainBuildCount());
  EXPECT_EQ(1, handler.listCount());
  CertFreeCertificateContext(chosen);
}

TEST_F(ClientCertTest, AnswersWithoutASearch) {
  struct Case {
    const char* what;
    HWND window;
    bool nullOutput;
    UEventHandlerCallback lock;
    int answer;
    std::string remembered;
    const char* logged;
  } cases[] = {
      {"silent mode", reinterpret_cast<HWND>(INVALID_HANDLE_VALUE), false, nullptr, 1400, "(none)",
       "can't display user interface due to silent mode"},
      {"null output", nullptr, true, nullptr, 5, "(not written)", "Cert context is NULL. Exit with ABORT"},
      {"lock refused", nullptr, false, [](int, void*, int) { return 77; }, 77, "(not written)",
       "can not acquire database lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.lines.clear();
    Handler handler;
    // The silent-mode case is reached through this window handle value.
    ASSERT_EQ(0, uEventHandlerSetWindowHandle(&handler, c.window));
    if (c.lock) {
      ASSERT_EQ(0, uEventHandlerSetLockCallback(&handler, c.lock, nullptr));
    }
    const uint64_t built = CertChainBuildCount();
    PCCERT_CONTEXT chosen = nullptr;
    // Each case throws before any search; the expected answer is the thrown code.
    EXPECT_EQ(c.answer, handler.mEventHandlerSelectClientCert(u"gw.example", &tlsCa.record,
                                                              CERT_SYSTEM_STORE_CURRENT_USER,
                                                              c.nullOutput ? nullptr : &chosen, nullptr));
    // In the null-output case chosen is never handed to the handler, so it stays null there too.
    EXPECT_EQ(nullptr, chosen);
    EXPECT_EQ(built, CertChainBuildCount());
    EXPECT_TRUE(log.contains(c.logged));
    EXPECT_TRUE(log.contains("User did not provide a client certificate"));
    if (c.lock) {
      // The default lock is restored so Remembered can read the list.
      ASSERT_EQ(0, uEventHandlerSetLockCallback(&handler, DefaultLockCallback, &handler));
    }
    // Null output and a refused lock throw before the list is touched, giving "(not written)";
    // silent mode remembers "(none)".
    EXPECT_EQ(c.remembered, handler.Remembered(u"gw.example"));
  }
}

TEST_F(ClientCertTest, AStoreThatDoesNotOpenIsRememberedAsNoCertificate) {
  Handler handler;
  PCCERT_CONTEXT chosen = nullptr;
  // The store name "../MY" makes the store fail to open; its system error becomes the answer.
  EXPECT_EQ(static_cast<int>(ERROR_INVALID_NAME),
            handler.mEventHandlerSelectClientCert(u"gw.example", &tlsCa.record, CERT_SYSTEM_STORE_CURRENT_USER,
                                                  &chosen, u"../MY"));
  EXPECT_TRUE(log.contains("can't open client store "));
  EXPECT_EQ("(none)", handler.Remembered(u"gw.example"));
}

TEST_F(ClientCertTest, WithoutSilentSelectionTheUserChoosesAndNoDialogCanBeShown) {
  // One match (no zone or URL policy here) and several matches both go to the chooser, which
  // fails at once: the user "chose none".
  Issuers other({pki.otherCa.cert.get()});
  // The other CA has one match and the TLS CA several, so both the single-match and the
  // several-match path are covered.
  for (SecPkgContext_IssuerListInfoEx* issuers : {&other.record, &tlsCa.record}) {
    log.lines.clear();
    Handler handler;
    int uiCalls[2] = {0, 0};
    // The callback counts begin calls in uiCalls[1] and end calls in uiCalls[0], and refuses
    // neither.
    ASSERT_EQ(0, uEventHandlerSetUICallback(
                     &handler, [](int begin, void* context, int) { return ++static_cast<int*>(context)[begin], 0; },
                     uiCalls));
    PCCERT_CONTEXT chosen = nullptr;
    // With no dialog template the chooser cannot be shown, so the user is taken to have declined:
    // answer 1, nothing chosen.
    EXPECT_EQ(1, handler.Select(u"gw.example", issuers, CERT_SYSTEM_STORE_CURRENT_USER, &chosen));
    EXPECT_EQ(nullptr, chosen);
    EXPECT_TRUE(log.contains("User is asked for a client certificate"));
    EXPECT_TRUE(log.contains("Failed to display dialog"));
    // Only a single match consults the zone and the URL policy.
    EXPECT_EQ(issuers == &other.record, log.contains("https://gw.example"));
    EXPECT_EQ(1, uiCalls[1]);
    EXPECT_EQ(1, uiCalls[0]);
    int modal = -1;
    EXPECT_EQ(0, uEventHandlerModalUIStateGet(&handler, &modal));
    // The modal state is back to 0 once the dialog is over.
    EXPECT_EQ(0, modal);
    EXPECT_EQ("(none)", handler.Remembered(u"gw.example"));
  }
  // A UI callback that refuses: its answer, nothing remembered.
  Handler handler;
  // Refuses with 1223 on the begin call; the end call answers 0.
  ASSERT_EQ(0, uEventHandlerSetUICallback(&handler, [](int begin, void*, int) { return begin ? 1223 : 0; }, nullptr));
  PCCERT_CONTEXT chosen = nullptr;
  EXPECT_EQ(1223, handler.Select(u"gw.example", &tlsCa.record, CERT_SYSTEM_STORE_CURRENT_USER, &chosen));
  // The refusal throws before addItem, so the host is not remembered.
  EXPECT_EQ("(not written)", handler.Remembered(u"gw.example"));
}

TEST_F(ClientCertTest, AutomaticChoiceRefusesIncompleteParameters) {
  Handler handler;
  // Zero-initialised, so cCertContext is 0 and there is no slot.
  CERT_SELECT_STRUCT_W record = {};  // no certificate slot
  ClientCertChooserParams params;
  EXPECT_EQ(0, handler.ClientCertAutoSelect(nullptr));
  EXPECT_TRUE(log.contains("Invalid argument"));
  log.lines.clear();
  // A default ClientCertChooserParams has no record, which logs "Invalid host".
  EXPECT_EQ(0, handler.ClientCertAutoSelect(&params));
  EXPECT_TRUE(log.contains("Invalid host"));
  log.lines.clear();
  params.pCertSelect = &record;
  params.host = u"gw.example";
  EXPECT_EQ(0, handler.ClientCertAutoSelect(&params));  // nowhere to write the choice
  EXPECT_TRUE(log.contains("Invalid argument"));
}

TEST_F(ClientCertTest, SetAndFindRememberAChoicePerHost) {
  Handler handler;
  PCCERT_CONTEXT cert = vemto_platform::PeerCertContext(pki.clients[1]);
  EXPECT_EQ(0, uEventHandlerSetClientCertForHost(&handler, u"gw.example", cert));
  EXPECT_EQ("Vemto Test Client 2", handler.Remembered(u"gw.example"));
  // Setting null replaces the entry with "none"; a count of 1 shows it was replaced, not appended.
  EXPECT_EQ(0, uEventHandlerSetClientCertForHost(&handler, u"gw.example", nullptr));
  EXPECT_EQ("(none)", handler.Remembered(u"gw.example"));
  EXPECT_EQ(1, handler.listCount());
  // A refusing lock changes nothing, and both still answer 0.
  ASSERT_EQ(0, uEventHandlerSetLockCallback(&handler, [](int, void*, int) { return 9; }, nullptr));
  EXPECT_EQ(0, uEventHandlerSetClientCertForHost(&handler, u"gw.example", cert));
  EXPECT_EQ("(not written)", handler.Remembered(u"gw.example"));
  EXPECT_TRUE(log.contains("mEventHandlerSetClientCertForHost() - can not acquire database lock - 9"));
  ASSERT_EQ(0, uEventHandlerSetLockCallback(&handler, DefaultLockCallback, &handler));
  // After the lock is restored, the list still holds the earlier "none", so the refused Set
  // changed nothing.
  EXPECT_EQ("(none)", handler.Remembered(u"gw.example"));
  CertFreeCertificateContext(cert);
}

TEST_F(ClientCertTest, ZoneAndUrlActionChecksFailWithoutASecurityManager) {
  ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  // The 8-character scheme plus kMaxZoneUrlLength - 7 characters is one more than the limit; the
  // log's len=5121 shows the limit is 5120.
  const std::u16string longUrl = u"https://" + std::u16string(kMaxZoneUrlLength - 7, u'a');
  EXPECT_FALSE(isURLInZone(longUrl.c_str(), 2));
  EXPECT_TRUE(log.contains("isURLInZone() - url is too long, len=5121"));
  EXPECT_EQ(0xFFFFFFFFu, checkURLActionFlag(longUrl.c_str(), 0x1A04));
  EXPECT_TRUE(log.contains("checkURLActionFlag() - url is too long, len=5121"));
  // Here the security manager cannot be created, so the zone check fails after the length check
  // passes.
  EXPECT_FALSE(isURLInZone(u"https://gw.example", 2));
  EXPECT_TRUE(log.contains("isURLInZone() - CoCreateInstance() FAILED (result=80040154"));
  // A failure leaves the zone found at "untrusted".
  EXPECT_TRUE(isURLInZone(u"https://gw.example", 4));
  // The URL-action check answers all ones on failure, never 0, so it never allows an automatic
  // choice.
  EXPECT_EQ(0xFFFFFFFFu, checkURLActionFlag(u"https://gw.example", 0x1A04));
  EXPECT_TRUE(log.contains("checkURLActionFlag() - CoCreateInstance() FAILED (result=80040154"));
  CoUninitialize();
}

// The channels against `openssl s_server -verify 1`, which asks for a certificate, names the
// TLS CA as the acceptable authority and prints the subject of the one it got.
class ClientCertPeerTest : public ClientCertTest {
 protected:
  void SetUp() override {
    // The channels search the machine's stores when the process runs as Local System.
    if (IsProcessLocalSystem())
      for (const SigningIdentity* id : {&pki.clients[0], &pki.clients[1], &pki.clients[2]})
        vemto_platform::InstallIdentity(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"MY", *id, root.path());
    vemto_platform::AddToMachineStore(u"Root", pki.root.cert.get(), root.path());
    // The server's files: its certificate, its key, and a file holding the TLS CA and the root,
    // used both as the chain it sends and as the CAs it checks clients against.
    dir = root.path() + "/peer";
    ASSERT_EQ(0, system(("mkdir -p " + dir).c_str()));
    using vemto_platform::ToPem;
    vemto_platform::WriteTestFile(dir + "/cert.pem", ToPem(pki.server.cert.get()));
    vemto_platform::WriteTestFile(dir + "/key.pem", vemto_platform::KeyToPem(pki.server.key.get()));
    vemto_platform::WriteTestFile(dir + "/ca.pem", ToPem(pki.tlsCa.cert.get()) + ToPem(pki.root.cert.get()));
    // Silent selection lets the handshake take the first match without a dialog; as the default
    // handler, it receives the channels' events.
    handler.setSilentClientCertSelection(true);
    USetDefaultEventHandler(&handler);
  }
  void TearDown() override { USetDefaultEventHandler(nullptr); }
  std::string Options(const std::string& more) {
    // -verify 1 makes the server ask for a client certificate.
    return "-cert_chain " + dir + "/ca.pem -verify 1 -CAfile " + dir + "/ca.pem " + more;
  }
  UPropertyList Target(int port) {
    UPropertyList target;
    target.setProperty(u"TunnelHost", u"127.0.0.1");
    target.setProperty(u"TunnelPort", CString(std::to_string(port).c_str()));
    target.setProperty(u"ServerName", u"localhost");
    return target;
  }
  std::string dir;
  Handler handler;
};

TEST_F(ClientCertPeerTest, TheTlsChannelPresentsTheHandlersChoice) {
  vemto_platform::TestOpenSslServer server(dir + "/cert.pem", dir + "/key.pem", Options("-rev"));
  ASSERT_TRUE(server.ready()) << server.seen;
  UChannelChain chain;
  // A socket channel with a TLS channel over it, blocking.
  chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_SSL_CHANNEL | U_USE_BLOCKING_SOCKET, Target(server.port));
  ASSERT_EQ(0, chain.top()->Open());
  // The TLS channel remembers the choice under the ServerName, "localhost".
  const std::string chosen = handler.Remembered(u"localhost");
  ASSERT_EQ(0u, chosen.find("Vemto Test Client")) << chosen;
  // The server prints the subject of the certificate it received, whose CN must be the handler's
  // choice.
  EXPECT_TRUE(server.Until("Peer certificate: O = Vemto Test, CN = " + chosen)) << server.seen;
  EXPECT_TRUE(server.Until("Verification: OK")) << server.seen;
}

TEST_F(ClientCertPeerTest, TheDtlsChannelPresentsTheHandlersChoice) {
  vemto_platform::TestOpenSslServer server(dir + "/cert.pem", dir + "/key.pem", Options("-dtls1_2"));
  ASSERT_TRUE(server.ready()) << server.seen;
  UDTLSChannel channel;
  // The DTLS channel is given the handler directly.
  channel.impl()->setEventHandler(&handler);
  UPropertyList target;
  target.setProperty(u"TunnelHost", u"127.0.0.1");
  target.setProperty(u"TunnelPort", static_cast<DWORD>(server.port));
  target.setProperty(u"dtls_v1_2_supported", u"1");
  channel.setProperties(&target);
  ASSERT_EQ(0, channel.Open());
  const std::string chosen = handler.Remembered(u"127.0.0.1");
  ASSERT_EQ(0u, chosen.find("Vemto Test Client")) << chosen;
  // The server's verification of the certificate it got, as it prints it.
  EXPECT_TRUE(server.Until("depth=0 O = Vemto Test, CN = " + chosen)) << server.seen;
  EXPECT_TRUE(server.Until("Client certificate")) << server.seen;
}

}  // namespace
