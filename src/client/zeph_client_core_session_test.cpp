// The session's connect, disconnect and logout of the client core against the testbed gateway,
// with the real tunnel manager and the control channel to the testbed's control-channel peer;
// and the default Network Access resource from the gateway's favourites list.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/crypted_string.h"
#include "base/exception.h"
#include "base/recording_log.h"
#include "base/reg_access.h"
#include "channel/http_channel.h"
#include "client/future_test_util.h"
#include "client/zeph_client_core.h"
#include "gateway/lumbrix.h"
#include "gateway_test_host.h"
#include "platform/code_signing.h"
#include "platform/testing/test_root.h"
#include "platform/testing/test_sockets.h"  // Winsock started for the program's run
#include "platform/utf.h"
#include "testbed_client.h"
#include "twyne/codec_manager.h"

namespace {

using testbed::json;
using vemto::clientAPI::cancellable_future;
using vemto::clientAPI::client_params_t;
using vemto::clientAPI::state;
using vemto::clientAPI::ZephClientCore;
using vemto::clientAPI::ZephClientCoreBase;
namespace clientAPI = vemto::clientAPI;
using vemto::clientAPI::future_test::Outcome;
using vemto::clientAPI::future_test::PortIsFree;
using vemto::clientAPI::future_test::Wait;

std::string U8(const CString& s) { return vemto_platform::Utf16ToUtf8(s); }
CString W(const std::string& s) { return CString(vemto_platform::Utf8ToUtf16(s.c_str()).c_str()); }

const char kSession[] = "5e55105e55105e55";

const json kConfiguration = {
    {"network_access",
     {{{"id", "na1"},
       {"tunnels", {{{"dnsSplitIncludeFilter", "*.corp.example:53"}, {"codecs", {{"nullCodec", nullptr}}}}}}}}}};

// A testbed with TLS gateways on 127.0.0.1 and 127.0.0.2 (its own settings `second`) and the
// control-channel peer behind the session server's target for the control port; then a client
// core for the first gateway as the process's handler.
class CoreOnTestbed : public ::testing::Test {
 protected:
  void SetUp() override {
    AddRegistryStringValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vemto Networks\\RemoteAccess", kPrelogonKeyValueName,
                            W(gateway_test::DefaultKeyHex()), KEY_WOW64_64KEY);
    UCodecManager::Init();
    UCryptedString::Init();
    UHTTPChannel::resetPreconfigStateForTest(1);
  }
  void TearDown() override {
    core_.reset();
    USetDefaultEventHandler(nullptr);
    UHTTPChannel::resetPreconfigStateForTest(0);
  }

  void Start(const json& gateway = json::object(), const json& peer = json::object(),
             const json& second = json::object()) {
    json gw = {{"sessions", {kSession}}, {"twyne", {{"targets", {{"127.0.0.1:3701", "ctrl"}}}}}};
    gw.update(gateway);
    json ctrl = {{"configuration", kConfiguration}};
    ctrl.update(peer);
    bed_.reset(new testbed::Testbed(
        {{"pki", {{"key_type", "ec"}}},
         {"listeners",
          {{{"name", "gw"}, {"role", "gateway"}, {"tls", json::object()}},
           {{"name", "gw2"}, {"role", "gateway"}, {"tls", json::object()}, {"host", "127.0.0.2"}, {"config", second}},
           {{"name", "ctrl"}, {"role", "lithweave"}, {"config", ctrl}}}},
         {"gateway", gw}}));
    ASSERT_EQ("", vemto_platform::InstallCertificate(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"Root", bed_->pki("root")));
  }

  client_params_t Params(const std::string& session = "") {
    client_params_t params;
    params.server.service = 2;
    params.server.host = u"127.0.0.1";
    params.server.path = u"vpn";
    params.server.port = static_cast<USHORT>(bed_->port("gw"));
    params.sessionId = W(session);
    params.userName = u"user";
    params.password = u"password";
    params.clientType = u"sentrel";
    params.clientVersion = u"7261.2025.1009.1418";
    return params;
  }
  void Make(const client_params_t& params, DWORD configWaitMs = 20000) {
    ZephClientCoreBase::timings_t t;
    t.idleWaitMs = 20;
    t.statePollMs = 10;
    t.ctrlChannelConfigWaitMs = configWaitMs;
    core_ = new ZephClientCore(params, [] { USetDefaultEventHandler(nullptr); }, t);
    USetDefaultEventHandler(core_.get());
  }
  ZephClientCore& core() { return *core_; }
  ZephClientCoreBase::session_t& session() { return core_->session(); }
  size_t Logons() { return bed_->records("logon").size(); }

  vemto_platform::TestRoot root_;
  URecordingLog log_{U_LOG_INFO};
  std::unique_ptr<testbed::Testbed> bed_;
  UAutoRefPtr<ZephClientCore> core_;
};

// ---- connect ------------------------------------------------------------------------------------

TEST_F(CoreOnTestbed, StoredSessionIsVerifiedAndReplacedWhenTheGatewayRejectsIt) {
  struct Case {
    const char* stored;
    bool accepted;
  };
  for (const Case& c : {Case{kSession, true}, Case{"0000deadbeef0000", false}}) {
    SCOPED_TRACE(c.stored);
    Start();
    Make(Params(c.stored));
    ASSERT_EQ(0, Wait(core(), session().connectAsync()).code) << bed_->log();
    EXPECT_EQ(state::connected, session().getState());
    const std::string now = U8(core().getParams().sessionId);
    if (c.accepted) {
      EXPECT_TRUE(log_.contains("the exisitng session id is valid"));
      EXPECT_EQ(0u, Logons()) << "a valid stored session needs no logon";
      EXPECT_EQ(kSession, now);
    } else {
      EXPECT_TRUE(log_.contains("the exisitng session id is NOT valid"));
      EXPECT_TRUE(log_.contains("creating a new session"));
      EXPECT_EQ(1u, Logons());
      EXPECT_NE("", now);
      EXPECT_NE(c.stored, now);
    }
    // The control channel came up over the session the gateway knows, and delivered.
    EXPECT_EQ(true, bed_->wait("tunnel_open", {{"tunnel", "twyne"}})["known"]);
    EXPECT_TRUE(core().isCtrlChannelReady());
    EXPECT_TRUE(core().configurationReceived());
    ASSERT_EQ(0, Wait(core(), session().disconnectAsync()).code);
    core_.reset();
  }
}

TEST_F(CoreOnTestbed, LogonRedirectedToTheSecondGatewayMovesTheSessionThere) {
  // The client ends at "127.0.0.2/vh": the host is what comes before the first "/".
  Start({{"prelogon", {{"token", nullptr}}}, {"logon", {{"status", 302}, {"location", "https://127.0.0.2:{port:gw2}/vh/"}}}},
        json::object(), {{"logon", {{"status", 200}}}});
  Make(Params());
  ASSERT_EQ(0, Wait(core(), session().connectAsync()).code) << bed_->log();
  const client_params_t now = core().getParams();
  EXPECT_EQ("127.0.0.2", U8(now.server.host));
  EXPECT_EQ(bed_->port("gw2"), now.server.port);
  EXPECT_EQ(2, now.server.service);
  EXPECT_EQ("vpn", U8(now.server.path)) << "the path stays";
  // The primary gateway's address was resolved for the later reconnect checks.
  // The control channel's tunnel went to the gateway the session lives on.
  EXPECT_EQ("gw2", bed_->wait("tunnel_open", {{"tunnel", "twyne"}})["listener"]);
}

TEST_F(CoreOnTestbed, ConnectWhileConnectedAndASecondConnectWithoutWaiting) {
  Start();
  Make(Params(kSession));
  ASSERT_EQ(0, Wait(core(), session().connectAsync()).code) << bed_->log();
  const USHORT commandPort = core().getTunnelManager()->m_nCommandPort;

  // Connected: the worker's connect only logs; no request reaches the gateway.
  const size_t requests = bed_->records("http_request").size();
  std::packaged_task<void()> again([this] { session().connectInternal(session().m_cancel); });
  std::future<void> done = again.get_future();
  core().execute(again);
  done.get();
  EXPECT_TRUE(log_.contains("Already connected"));
  EXPECT_EQ(state::connected, session().getState());
  EXPECT_EQ(requests, bed_->records("http_request").size());

  // A disconnect ends the control channel and frees the command port.
  ASSERT_EQ(0, Wait(core(), session().disconnectAsync()).code);
  EXPECT_EQ(state::disconnected, session().getState());
  EXPECT_TRUE(core().getTunnelManager().isNull());
  EXPECT_TRUE(core().getCtrlChannelClient().isNull());
  bed_->wait("lithweave_eof");
  EXPECT_TRUE(PortIsFree(commandPort)) << "the command port stays taken";

  // The first configuration has arrived once: the next connect goes to 3 right after the
  // session command, even though the peer now sends none.
  bed_->configure("ctrl", {{"send_configuration", false}});
  ASSERT_EQ(0, Wait(core(), session().connectAsync()).code);
  EXPECT_EQ(state::connected, session().getState());
  ASSERT_EQ(0, Wait(core(), session().disconnectAsync()).code);
}

TEST_F(CoreOnTestbed, TheWaitForTheFirstConfigurationIsBounded) {
  // The peer answers the hello and never configures: the connect fails after the setting's
  // time, and the worker serves the next messages.
  Start(json::object(), {{"send_configuration", false}});
  Make(Params(kSession), 1500);
  const Outcome failed = Wait(core(), session().connectAsync());
  EXPECT_EQ(clientAPI::kResultFailed, failed.code);
  EXPECT_TRUE(log_.contains("control channel configuration not received"));
  EXPECT_EQ(state::error, session().getState());
  ASSERT_FALSE(core().getTunnelManager().isNull());
  const USHORT commandPort = core().getTunnelManager()->m_nCommandPort;

  // The manager of the failed connect is stopped before the next binds: the same port serves.
  ASSERT_EQ(0, Wait(core(), session().resetAsync()).code);
  bed_->configure("ctrl", {{"send_configuration", true}});
  ASSERT_EQ(0, Wait(core(), session().connectAsync()).code) << bed_->log();
  // Either the new manager took the old port again or, when a test beside this one took it
  // meanwhile, the old manager holds it no longer.
  const USHORT newPort = core().getTunnelManager()->m_nCommandPort;
  EXPECT_TRUE(newPort == commandPort || PortIsFree(commandPort)) << commandPort << " " << newPort;
  ASSERT_EQ(0, Wait(core(), session().disconnectAsync()).code);
}

TEST_F(CoreOnTestbed, DestroyingTheCoreWhileConnectWaitsCancelsIt) {
  Start(json::object(), {{"send_configuration", false}});
  Make(Params(kSession));
  UAutoRefPtr<cancellable_future<void>> connect = session().connectAsync();
  ASSERT_TRUE(log_.WaitForLine("waiting for control channel connection", 30000));
  core_.reset();  // the last reference
  try {
    connect->get();
    ADD_FAILURE() << "completed";
  } catch (const UException& e) {
    EXPECT_EQ(clientAPI::kResultCancelled, e.getErrorCode());
  }
  EXPECT_TRUE(log_.contains("request to stop detected"));
  EXPECT_EQ(nullptr, UGetDefaultEventHandler()) << "the destruction callable ran";
  bed_->wait("lithweave_eof");
}

// ---- logout -------------------------------------------------------------------------------------

TEST_F(CoreOnTestbed, LogoutOnlyFromDisconnectedAndAlwaysEndsLoggedOut) {
  Start();
  Make(Params(kSession));
  // Logged out: refused, nothing sent (the future is done at once: the state is already 7).
  ASSERT_EQ(0, Wait(core(), session().logoutAsync()).code);
  EXPECT_TRUE(log_.WaitForLine("wrong state, logged_out", 5000));
  EXPECT_TRUE(bed_->records("hangup").empty());

  ASSERT_EQ(0, Wait(core(), session().connectAsync()).code) << bed_->log();
  std::packaged_task<void()> whileConnected([this] { session().logoutInternal(session().m_cancel); });
  std::future<void> done = whileConnected.get_future();
  core().execute(whileConnected);
  done.get();
  EXPECT_TRUE(log_.contains("wrong state, connected"));
  EXPECT_EQ(state::connected, session().getState());

  ASSERT_EQ(0, Wait(core(), session().disconnectAsync()).code);
  ASSERT_EQ(0, Wait(core(), session().logoutAsync()).code);
  EXPECT_EQ(state::logged_out, session().getState());
  EXPECT_EQ(kSession, bed_->wait("hangup")["session"]);
  EXPECT_EQ("", U8(core().getParams().sessionId));
}

TEST_F(CoreOnTestbed, LogoutWithoutSessionOrGatewayStillEndsLoggedOut) {
  struct Case {
    const char* what;
    std::string session;
    bool gatewayAway;
    const char* logged;
  };
  const Case cases[] = {
      {"no session", "", false, "no active session found"},
      {"the gateway gone", kSession, true, "logout failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start();
    Make(Params(c.session));
    // Disconnected without a connect: a reset puts the session at 7, a failing execute can't give 1,
    // so the state is set on the worker as the disconnect leaves it.
    std::packaged_task<void()> toDisconnected([this] { session().setState(state::disconnected, 0); });
    std::future<void> set = toDisconnected.get_future();
    core().execute(toDisconnected);
    set.get();
    if (c.gatewayAway) bed_->stop();
    ASSERT_EQ(0, Wait(core(), session().logoutAsync()).code);
    EXPECT_TRUE(log_.contains(c.logged));
    EXPECT_TRUE(log_.contains("state changed, new state = logging_out"));
    EXPECT_EQ(state::logged_out, session().getState());
    EXPECT_EQ("", U8(core().getParams().sessionId));
    core_.reset();
  }
}

// ---- the default resource -------------------------------------------------------------------------

TEST_F(CoreOnTestbed, DefaultResourceFromTheFavouritesList) {
  struct Case {
    const char* what;
    json favorites;
    int code;
    const char* value;
  };
  const json two = {{"items", {{{"name", "first"}}, {{"name", "second"}, {"params", "resource_id=/Common/na2"}}}}};
  const Case cases[] = {
      {"first entry's parameters",
       {{"items", {{{"name", "na"}, {"params", "resource_id=/Common/na&x=1"}}}}}, 0, "resource_id=/Common/na&x=1"},
      {"no entries: favCount 0", {{"items", json::array()}}, -1, ""},
      {"two entries, the first without parameters", two, 0, ""},
  };
  Start();
  Make(Params(kSession));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bed_->configure("gateway", {{"favorites", c.favorites}});
    const Outcome o = Wait(core(), session().getDefaultNAResourceIdAsync());
    EXPECT_EQ(c.code, o.code) << o.text;
    EXPECT_EQ(c.value, o.value);
    if (c.code == -1) {
      EXPECT_EQ("EXCEPTION - no VPN resources found", o.text);
    }
  }
  EXPECT_EQ(state::logged_out, session().getState());
}

}  // namespace
