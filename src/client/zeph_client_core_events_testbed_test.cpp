// The client core's control-channel events against the testbed: the start event builds the
// chain the tunnel manager's flags name (TLS, the tunnel-open request, the session protocol) to
// the testbed gateway, whose session server reaches its control-channel peer; the
// configuration that peer pushes answers the resource events, and host names resolve through
// the peer's DNS table in each mode.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/crypted_string.h"
#include "base/recording_log.h"
#include "channel/http_channel.h"
#include "client/events_test_util.h"
#include "platform/code_signing.h"
#include "platform/testing/test_root.h"
#include "platform/testing/test_sockets.h"  // Winsock started for the program's run
#include "testbed_client.h"
#include "twyne/codec_manager.h"

namespace vemto {
namespace clientAPI {
namespace {

using events_test::Core;
using events_test::Text;
using testbed::json;

const char kSession[] = "c0ffeec0ffee";

const json kConfiguration = {
    {"route_infos", json::array()},
    {"network_access",
     {{{"id", "na1"},
       {"tunnels",
        {{{"dnsSplitIncludeFilter", "*.corp.example:53"},
          {"tcpSplitIncludeFilter", "10.0.0.0/8:1-65535"},
          {"codecs", {{"nullCodec", nullptr}, {"lzoCodec", nullptr}}}}}}}}},
    {"application_access",
     {{{"id", "app1"},
       {"tunnels",
        {{{"host", "intranet.corp.example"}, {"port", "443"}, {"protocol", "https"}, {"codecs", {{"bzip2Codec", nullptr}}}}}}}}},
    {"fec",
     {{"sourcePackets", 10}, {"repairPackets", 2}, {"decodeQueueSize", 300}, {"lzoCodec", nullptr},
      {"keepAliveInterval", 5}, {"encodeMaxDelay", 20}, {"decodeIdleTimeout", 70000}, {"decodeMaxPackets", 1000}}}};

const json kDnsTable = {
    {"intranet.corp.example", {{"code", "ok"}, {"addresses", {"10.1.2.3", "10.1.2.4"}}}},
    {"v6.corp.example", {{"code", "ok"}, {"addresses", {"fd00:0:0:0:0:0:0:5"}}}},
    {"denied.corp.example", {{"code", "accessDenied"}}},
};

class EventsTestbed : public ::testing::Test {
 protected:
  void SetUp() override {
    bed_.reset(new testbed::Testbed(
        {{"listeners",
          {{{"name", "gw"}, {"role", "gateway"}, {"tls", json::object()}},
           {{"name", "ctrl"},
            {"role", "lithweave"},
            {"config", {{"configuration", kConfiguration}, {"dns", kDnsTable}}}}}},
         {"gateway", {{"sessions", {kSession}}, {"twyne", {{"targets", {{"127.0.0.1:3701", "ctrl"}}}}}}}}));
    ASSERT_EQ("", vemto_platform::InstallCertificate(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"Root", bed_->pki("root")));
    UCodecManager::Init();
    UCryptedString::Init();
    UHTTPChannel::resetPreconfigStateForTest(1);
    core_ = events_test::MakeCore(client_params_t(), &destroyed_);
    USetDefaultEventHandler(core_.get());
  }
  void TearDown() override {
    USetDefaultEventHandler(nullptr);
    core_.reset();
    UHTTPChannel::resetPreconfigStateForTest(0);
  }

  // The start event as the tunnel manager raises it for a session with the session protocol.
  int Start() {
    CString session(kSession);
    UCryptedString::EncryptString(session);
    const USHORT port = static_cast<USHORT>(bed_->port("gw"));
    return core_->HandleEvent(EVENT_TYPE_QELD_START, 0x20D, const_cast<LPWSTR>(u"127.0.0.1"),
                              const_cast<USHORT*>(&port), session);
  }
  // The record types the peer was asked for the name, in order.
  std::vector<std::string> Asked(const std::string& name) {
    std::vector<std::string> types;
    for (const json& r : bed_->records("lithweave_msg", {{"dir", "in"}, {"name", "DNSRequestMsg"}}))
      if (r["members"]["name"] == name) types.push_back(r["members"]["type"]);
    return types;
  }

  vemto_platform::TestRoot root_;
  URecordingLog log_{48};
  std::unique_ptr<testbed::Testbed> bed_;
  std::atomic<int> destroyed_{0};
  UAutoRefPtr<Core> core_;
};

TEST_F(EventsTestbed, TheChannelsConfigurationAnswersAndNamesResolveThroughThePeer) {
  ASSERT_EQ(0, Start()) << bed_->log();
  for (int i = 0; i < 1000 && !core_->isCtrlChannelReady(); ++i) Sleep(10);
  ASSERT_TRUE(core_->isCtrlChannelReady());
  EXPECT_EQ(kSession, bed_->wait("tunnel_open")["session"]);
  EXPECT_TRUE(log_.contains("control channel established"));
  // The configuration went to the log as the peer sent it.
  EXPECT_TRUE(log_.contains("networkAccessMsg"));
  EXPECT_TRUE(log_.contains("fecTunnelMsg"));

  UPropertyList app;
  ASSERT_EQ(0, core_->HandleEvent(EVENT_TYPE_LITHWEAVE_APP_RESOURCE_CONF_GET, 0, &app, nullptr, u"app1"));
  EXPECT_EQ(
      "resource_id=app1;tunnel_count=1;remote_host0=intranet.corp.example;remote_port0=443;"
      "compression0=NegotiateBZIP2Compression;protocol0=443",
      Text(app.toString(u';', u'=')));
  UPropertyList fec;
  ASSERT_EQ(0, core_->HandleEvent(EVENT_TYPE_FEC_CONF_GET, 0, &fec, nullptr, nullptr));
  EXPECT_EQ(
      "FECSourcePackets=10;FECRepairPackets=2;FECDecodeQueueSize=300;FECDecodeKeepAliveInterval=5;"
      "FECCodecs=NegotiateNULLCompression,NegotiateLZOCompression",
      Text(fec.toString(u';', u'=')));

  struct Case {
    const char* host;
    DWORD mode;
    int code;
    const char* address;
    std::vector<std::string> asked;
  } cases[] = {
      {"intranet.corp.example", 0, 0, "10.1.2.3", {"a"}},
      {"v6.corp.example", 1, 0, "fd00:0:0:0:0:0:0:5", {"aaaa"}},
      // An AAAA answer that is no success falls back to A; the last answer's code stands.
      {"missing.corp.example", 1, 11001, "", {"aaaa", "a"}},
      {"denied.corp.example", 0, 5, "", {"a"}},
      {"denied.corp.example", 1, 5, "", {"aaaa", "a"}},
      // Other modes ask nothing.
      {"intranet.corp.example", 2, 11001, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " mode " + std::to_string(c.mode));
    const size_t before = Asked(c.host).size();
    CString address(u"left over");
    int code = 7;
    const std::u16string host = vemto_platform::Utf8ToUtf16(c.host);
    EXPECT_EQ(0, core_->HandleEvent(EVENT_TYPE_TUNNEL_REMOTE_HOST_RESOLVE, c.mode, &code, &address, host.c_str()));
    EXPECT_EQ(c.code, code);
    EXPECT_EQ(c.address, Text(address));
    const std::vector<std::string> asked = Asked(c.host);
    EXPECT_EQ(c.asked, std::vector<std::string>(asked.begin() + static_cast<long>(before), asked.end()));
  }

  // The peer ends the channel: the worker is asked to reconnect it.
  bed_->call("lithweave", {{"actions", {{{"do", "close"}, {"code", 0}, {"description", "bye"}}}}});
  EXPECT_TRUE(log_.WaitForLine("server closed control channel connection"));
  EXPECT_TRUE(log_.WaitForLine("process a new message, ctrl_channel_reconnect"));
}

}  // namespace
}  // namespace clientAPI
}  // namespace vemto
