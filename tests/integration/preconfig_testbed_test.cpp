// The pre-configuration document fetched from the testbed gateway over TLS both ways: through
// the worker-thread HTTP fetch (the testbed's root a machine anchor) and through the gateway
// request layer (the channel's certificate check asks the host), then checked; and the fetch's
// time-outs against the testbed's silent listeners.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/m_strings.h"
#include "base/recording_log.h"
#include "channel/event_handler.h"
#include "gateway/preconfig_check.h"
#include "gateway/url_connect.h"
#include "net/resolve.h"
#include "platform/code_signing.h"
#include "platform/testing/test_root.h"
#include "testbed_client.h"

using testbed::json;
using testbed::Testbed;

namespace {

std::vector<BYTE> CertificateDer(const std::string& path) {
  std::vector<BYTE> der;
  FILE* p = popen(("openssl x509 -outform DER -in '" + path + "' 2>/dev/null").c_str(), "r");
  if (!p) return der;
  BYTE buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) der.insert(der.end(), buffer, buffer + n);
  pclose(p);
  return der;
}

// Accepts the one server certificate it is given, by its bytes, and counts the questions.
class Host : public IUEventHandler {
 public:
  int HandleEvent(UEventType type, DWORD, void*, void* c2, LPCWSTR) override {
    if (type != EVENT_TYPE_VERIFY_SSL_CERT) return U_EVENT_NOT_HANDLED;
    ++verifications;
    auto* certificate = static_cast<PCCERT_CONTEXT>(c2);
    const bool known = certificate && certificate->cbCertEncoded == server.size() &&
                       std::equal(server.begin(), server.end(), certificate->pbCertEncoded);
    return known ? 0 : static_cast<int>(TRUST_E_FAIL);
  }
  IUEventHandler2* GetEventHandler2() override { return nullptr; }
  int verifications = 0;
  std::vector<BYTE> server;
};

class PreconfigTestbed : public ::testing::Test {
 protected:
  void SetUp() override {
    static const vemto::WSAStartuper winsock(2, 2);
    ASSERT_EQ(vemto_platform::InstallCertificate(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"Root", tb.pki("root")), "");
    host_.server = CertificateDer(tb.pki("server"));
    ASSERT_FALSE(host_.server.empty());
    USetDefaultEventHandler(&host_);
  }
  void TearDown() override { USetDefaultEventHandler(nullptr); }

  vemto_platform::TestRoot root_{0755};
  Testbed tb{json{{"listeners",
                   {{{"name", "tls"}, {"role", "gateway"}, {"tls", json::object()}},
                    {{"name", "expired"}, {"role", "gateway"}, {"tls", {{"cert", "expired"}}}},
                    {{"name", "mute"}, {"role", "silent"}},
                    {{"name", "stall"},
                     {"role", "silent"},
                     {"config", {{"head", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nab"}}}}}},
                  {"gateway",
                   {{"preconfig",
                     {{"server_ip_check", "True"},
                      {"server_ips", {"192.0.2.10", "127.0.0.1"}},
                      {"local_subnets", {"203.0.113.0/24", "2001:db8::/32"}}}}}}}};
  Host host_;
  URecordingLog log_{112};
};

}  // namespace

TEST_F(PreconfigTestbed, BothDownloadsOverTlsFeedTheCheck) {
  CString first;
  const int got = DownLoadPreConfigWithURLConnect(nullptr, u"localhost", u"127.0.0.1", first, tb.port("tls"), true);
  ASSERT_GT(got, 0) << tb.log();
  EXPECT_EQ(got, first.GetLength());
  const json fetched = tb.wait("preconfig");
  EXPECT_EQ(fetched["tls"], true);
  EXPECT_EQ(fetched["version"], "2.0");

  const CString second = DownLoadPreConfigResponse(u"127.0.0.1", tb.port("tls"));
  EXPECT_EQ(toStdString(second), toStdString(first));
  EXPECT_EQ(host_.verifications, 1);  // the channel's check ran on the testbed's certificate
  const json records = tb.records("preconfig");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[1]["cookie_sent"].is_null());  // no session cookie

  const CString* documents[] = {&first, nullptr};
  for (const CString* document : documents) {
    bool vulnerable = true, valid = false;
    std::vector<CString> public4, public6, gateways;
    EXPECT_EQ(verifyPreConfigLocalAndServerIpInformation(u"127.0.0.1", u"127.0.0.1", {u"203.0.113.7", u"8.8.8.8"},
                                                         {u"2001:db8:1::5"}, vulnerable, valid, public4, public6,
                                                         gateways, document, tb.port("tls")),
              1);
    EXPECT_TRUE(vulnerable);
    EXPECT_TRUE(valid);
    ASSERT_EQ(public4.size(), 1u);
    EXPECT_EQ(toStdString(public4[0]), "8.8.8.8");
    EXPECT_TRUE(public6.empty());
    EXPECT_EQ(gateways.size(), 2u);
  }
}

// The worker-thread download names the gateway and goes to its resolved address: the server
// name and the Host header are the gateway's, and its certificate must match that name and be in
// date, so a spoofed name cannot serve a document that switches the server check off.
TEST_F(PreconfigTestbed, WorkerDownloadNamesTheGatewayAtItsResolvedAddress) {
  CString document;
  ASSERT_GT(DownLoadPreConfigWithURLConnect(nullptr, u"localhost", u"127.0.0.1", document, tb.port("tls"), true), 0)
      << tb.log();
  const json tls = tb.wait("tls", {{"listener", "tls"}});
  EXPECT_EQ("localhost", tls.value("sni", json()).get<std::string>());
  const json requests = tb.records("http_request", {{"listener", "tls"}});
  ASSERT_EQ(1u, requests.size());
  const std::string raw = requests[0].at("raw").get<std::string>();
  EXPECT_NE(std::string::npos, raw.find("\r\nHost: localhost:" + std::to_string(tb.port("tls")) + "\r\n")) << raw;

  struct Case {
    const char* what;
    LPCWSTR host;
    LPCWSTR address;
    const char* listener;
  } refused[] = {
      {"a certificate of another name", u"gateway.invalid", u"127.0.0.1", "tls"},
      {"an expired certificate", u"localhost", u"127.0.0.1", "expired"},
      {"no numeric address", u"localhost", u"localhost", "tls"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    tb.call("clear");
    CString nothing;
    EXPECT_LT(DownLoadPreConfigWithURLConnect(nullptr, c.host, c.address, nothing, tb.port(c.listener), true), 0);
    EXPECT_EQ(0, nothing.GetLength());
    EXPECT_TRUE(tb.records("preconfig").empty());
  }
}

// A certificate the host refuses fails the tunnel-stack download: nothing, and the check's 4.
TEST_F(PreconfigTestbed, RefusedCertificateGivesNoDocument) {
  host_.server.clear();
  EXPECT_EQ(DownLoadPreConfigResponse(u"127.0.0.1", tb.port("tls")).GetLength(), 0);
  EXPECT_GE(host_.verifications, 1);
  EXPECT_TRUE(log_.contains("Exception while down loading the pre/Config response"));
  bool vulnerable = true, valid = true;
  std::vector<CString> public4, public6, gateways;
  EXPECT_EQ(verifyPreConfigLocalAndServerIpInformation(u"127.0.0.1", u"", {}, {}, vulnerable, valid, public4, public6,
                                                       gateways, nullptr, tb.port("tls")),
            4);
  EXPECT_TRUE(tb.records("preconfig").empty());
}

// The testbed's silent listeners: Connect gives up after its option, a Read after its option,
// and no worker remains.
TEST_F(PreconfigTestbed, SilentListenersEndInTimeouts) {
  {
    URLConnectEx c(INTERNET_OPEN_TYPE_DIRECT);
    c.SetOption(URLCONNECT_OPTION_CONNECT_TIMEOUT, 500);
    EXPECT_EQ(c.Connect(toCString("http://127.0.0.1:" + std::to_string(tb.port("mute")) + "/pre/config.php")), -2);
    EXPECT_FALSE(c.WorkerRunning());
  }
  tb.wait("silent_accept", {{"listener", "mute"}});
  {
    URLConnectEx c(INTERNET_OPEN_TYPE_DIRECT);
    c.SetOption(URLCONNECT_OPTION_RECEIVE_TIMEOUT, 0);  // the caller's wait ends at once
    ASSERT_EQ(c.Connect(toCString("http://127.0.0.1:" + std::to_string(tb.port("stall")) + "/pre/config.php")), 1);
    BYTE buffer[1024];
    int n = 0, reads = 0;
    while ((n = c.Read(buffer, 1023)) > 0 && ++reads < 10) {
    }
    EXPECT_EQ(n, -2);
    EXPECT_FALSE(c.WorkerRunning());
    EXPECT_TRUE(log_.contains("Performing thread hard stop"));
    EXPECT_TRUE(log_.contains("Thread hard stop done"));
  }
  EXPECT_EQ(tb.wait("silent_request", {{"listener", "stall"}})["target"], "/pre/config.php");
}
