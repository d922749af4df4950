// The control channel end to end: the client over the chain the client core builds for it
// (socket, TLS, the tunnel-open request on "/twyne?", the session channel) to the testbed
// gateway, whose session server sends the control port's SYN to the testbed's control-channel
// peer.
#include <gtest/gtest.h>

#include <string>

#include "base/crypted_string.h"
#include "base/recording_log.h"
#include "channel/channel_chain.h"
#include "channel/http_channel.h"
#include "ctrlchannel/ctrl_channel_client.h"
#include "ctrlchannel/ctrl_channel_test_util.h"
#include "platform/testing/test_sockets.h"  // Winsock started for the program's run
#include "platform/testing/test_root.h"
#include "testbed_client.h"
#include "twyne/codec_manager.h"

namespace ULithweaveClient {
namespace {

using testbed::json;

const char kSession[] = "c0ffee";

const json kScope = {{"dnsSplitIncludeFilter", "*.corp.example:53"},
                     {"tcpSplitIncludeFilter", "10.0.0.0/8:1-65535"},
                     {"codecs", {{"nullCodec", nullptr}, {"lzoCodec", nullptr}}}};
const json kAppTunnel = {{"address", "10.1.2.3"},  {"host", "intranet.corp.example"}, {"port", "80,443"},
                         {"protocol", "https"},    {"codecs", {{"nullCodec", nullptr}}}, {"osType", "os_linux"},
                         {"path", "/usr/bin/app"}, {"param", "-x"}};
const json kConfiguration = {
    {"route_infos", {{kScope}, {kScope, kScope}}},
    {"network_access", {{{"id", "na1"}, {"tunnels", {kScope}}}}},
    {"application_access", {{{"id", "app1"}, {"tunnels", {kAppTunnel}}, {"showWarning", true}}}},
    {"fec",
     {{"sourcePackets", 10}, {"repairPackets", 2}, {"decodeQueueSize", 300}, {"keepAliveInterval", 5},
      {"encodeMaxDelay", 20}, {"decodeIdleTimeout", 70000}, {"decodeMaxPackets", 1000}}},
    {"acl", {{"dns", "dns.corp.example"}, {"layer4", "10.0.0.1:80"}}},
    {"allow_local_subnets", true}};

// The client's closed and new-configuration events; the chain's certificate check is passed
// (the testbed's certificate is not what is under test here).
class Host : public ctrl_test::HostEvents {
 public:
  int HandleEvent(UEventType type, DWORD number, void* a, void* b, LPCWSTR text) override {
    if (type == EVENT_TYPE_VERIFY_SSL_CERT) return 0;
    return HostEvents::HandleEvent(type, number, a, b, text);
  }
};

// The testbed with a TLS gateway that knows the session, and the control-channel peer behind
// the session server's target map; then the client over the product's chain to it.
class CtrlChannelTestbed : public ::testing::Test {
 protected:
  void Start(const json& peer, const json& gateway = json::object()) {
    json gw = {{"sessions", {kSession}}, {"twyne", {{"targets", {{"127.0.0.1:3701", "ctrl"}}}}}};
    gw.update(gateway);
    bed_.reset(new testbed::Testbed({{"listeners",
                                      {{{"name", "gw"}, {"role", "gateway"}, {"tls", json::object()}},
                                       {{"name", "ctrl"}, {"role", "lithweave"}, {"config", peer}}}},
                                     {"gateway", gw}}));
    UCodecManager::Init();
    UCryptedString::Init();
    UHTTPChannel::resetPreconfigStateForTest(1);
    USetDefaultEventHandler(&host_);

    UPropertyList list;
    CString session(kSession);
    UCryptedString::EncryptString(session);
    list.setProperty(u"SessionID", session);
    list.setProperty(u"TunnelTypeInt", u"1");
    list.setProperty(u"TunnelHost", u"127.0.0.1");
    list.setProperty(u"TunnelPort", static_cast<DWORD>(bed_->port("gw")));
    list.setProperty(u"ServerName", u"localhost");
    list.setProperty(u"RemoteHost", u"127.0.0.1");
    list.setProperty(u"RemotePort", u"3701");
    list.setProperty(u"TwyneTunnelType", u"4");
    list.setProperty(u"TwyneUUID", u"3736:3534:1:2:3:4:0:0");
    list.setProperty(u"CompressionString", u"NegotiateNULLCompression,NegotiateLZOCompression,NegotiateBZIP2Compression");
    chain_.BuildChannels(0x20D, list);

    CtrlChannelSettings settings;
    settings.loopSleepMs = 20;  // the pause between passes: shorter only to keep the test quick
    client_ = new CtrlChannelClient(settings);
    client_->setTransport(chain_.top());
    client_->setEventHandler(&host_);
  }
  void TearDown() override {
    if (client_) {
      EXPECT_EQ(0, client_->close(10000));
    }
    client_.reset();
    USetDefaultEventHandler(nullptr);
    UHTTPChannel::resetPreconfigStateForTest(0);
  }

  // The members of the first message of that name the peer took from the client.
  json Received(const std::string& name, const json& match = json::object()) {
    json all = {{"dir", "in"}, {"name", name}};
    all.update(match);
    return bed_->wait("lithweave_msg", all, testbed::milliseconds(10000));
  }

  vemto_platform::TestRoot root_;
  URecordingLog log_{2};
  Host host_;
  std::unique_ptr<testbed::Testbed> bed_;
  UChannelChain chain_;
  UAutoRefPtr<CtrlChannelClient> client_;
};

TEST_F(CtrlChannelTestbed, HelloConfigurationResolvePingAndTheServersClose) {
  Start({{"configuration", kConfiguration},
         {"dns", {{"intranet.corp.example", {{"code", "ok"}, {"addresses", {"10.1.2.3", "10.1.2.4"}}, {"ttl", 60}}}}}});
  ASSERT_EQ(0, client_->connect(30000)) << bed_->log();
  // The tunnel was opened on the session path for the known session (over TLS: the gateway
  // listener takes nothing else), and its SYN reached the peer through the target map.
  const json open = bed_->wait("tunnel_open");
  EXPECT_EQ("twyne", open["tunnel"]);
  EXPECT_EQ(kSession, open["session"]);
  EXPECT_EQ(true, open["known"]);
  EXPECT_EQ(true, bed_->wait("twyne_target")["connected"]);
  EXPECT_EQ((json{{"version", 2}, {"ipv6NA", nullptr}}), Received("clientHelloMsg")["members"]);
  // Nothing in the registry: the offer is null, LZO and bzip2.
  EXPECT_EQ((json{{"nullCodec", nullptr}, {"lzoCodec", nullptr}, {"bzip2Codec", nullptr}}),
            Received("ClientCodecsMsg")["members"]);

  // The configuration the peer sent after the hello is the current one, once.
  for (int i = 0; i < 1000 && host_.configurations() == 0; ++i) Sleep(10);
  ASSERT_EQ(1, host_.configurations());
  UAutoRefPtr<URouteInfoMsg> routes = client_->makeRouteInfoMsg();
  ASSERT_TRUE(routes);
  EXPECT_EQ(3, routes->getElementCount());
  UAutoRefPtr<UApplicationAccessMsg> app = client_->makeApplicationAccessMsg(u"app1");
  ASSERT_TRUE(app);
  ASSERT_EQ(1, app->tunnels.getElementCount());
  auto* tunnel = static_cast<UApplicationAccessTunnel*>(app->tunnels.getElementAt(0));
  EXPECT_EQ(u"intranet.corp.example", tunnel->host->m_value);
  EXPECT_EQ(u"80,443", tunnel->port.m_value);
  EXPECT_EQ(u"/usr/bin/app", tunnel->path->m_value);
  ASSERT_TRUE(app->showWarning);
  UAutoRefPtr<UNetworkAccessMsg> na = client_->makeNetworkAccessMsg(u"na1");
  EXPECT_EQ(4, na->tunnels.getElementCount());  // its own scope and the three of the route infos
  UAutoRefPtr<UFecTunnelMsg> fec = client_->makeFecTunnelMsg();
  ASSERT_TRUE(fec);
  EXPECT_EQ(10, fec->sourcePackets.m_value);
  EXPECT_EQ(70000u, fec->decodeIdleTimeout.m_value);
  {
    UAutoSync guard(&client_->configurationLock(), INFINITE);
    ASSERT_EQ(1, client_->currentConfiguration().aclInfo.GetSize());
    EXPECT_EQ(u"dns.corp.example", client_->currentConfiguration().aclInfo[0]->dns.m_value);
  }

  // A name resolved through the peer.
  UDNSReplyMsg answer;
  DWORD code = 99;
  EXPECT_EQ(0u, resolveDNSName(client_.get(), u"intranet.corp.example", 1, answer, code));
  EXPECT_EQ(0u, code);
  ASSERT_TRUE(answer.addresses);
  ASSERT_EQ(2, answer.addresses->getElementCount());
  EXPECT_EQ(u"10.1.2.4", static_cast<UDataIPAddress*>(answer.addresses->getElementAt(1))->m_value);
  EXPECT_EQ((json{{"type", "a"}, {"name", "intranet.corp.example"}}), Received("DNSRequestMsg")["members"]);

  // The peer's ping is answered with its value (apart from the keep-alive that went out on the
  // first pass, also a reply).
  bed_->call("lithweave", {{"actions", {{{"do", "ping"}, {"value", 7}}}}});
  Received("PingMsgReply", {{"value", 7}});

  // The peer's Close ends the channel with the server's code.
  bed_->call("lithweave", {{"actions", {{{"do", "close"}, {"description", "maintenance"}}}}});
  EXPECT_EQ(CTRL_CLOSE_BY_SERVER, host_.waitClose());
  EXPECT_EQ(std::vector<DWORD>{CTRL_CLOSE_BY_SERVER}, host_.closeCodes());
}

TEST_F(CtrlChannelTestbed, ARefusedTunnelOpenIsAnInvalidSession) {
  Start(json::object(), {{"tunnel", {{"status", 504}}}});
  EXPECT_EQ(static_cast<int>(CTRL_CLOSE_SESSION_INVALID), client_->connect(30000)) << bed_->log();
  EXPECT_EQ(CTRL_CLOSE_SESSION_INVALID, host_.waitClose());
  EXPECT_EQ("twyne", bed_->wait("tunnel_open")["tunnel"]);
  EXPECT_EQ(504, bed_->wait("tunnel_answer")["status"]);
  EXPECT_TRUE(bed_->records("lithweave_msg").empty());
}

TEST_F(CtrlChannelTestbed, OptimizedCompressionOffInTheMachinesHiveLeavesTheNullCodecAlone) {
  ASSERT_NO_FATAL_FAILURE(ctrl_test::disableOptimizedCompressionForMachine());
  Start(json::object());
  ASSERT_EQ(0, client_->connect(30000)) << bed_->log();
  EXPECT_EQ((json{{"nullCodec", nullptr}}), Received("ClientCodecsMsg")["members"]);
}

}  // namespace
}  // namespace ULithweaveClient
