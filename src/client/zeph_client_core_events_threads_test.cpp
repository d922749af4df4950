// The client core's host events from several threads at once, as the tunnel stack raises them,
// while control channels start on the tunnel manager's thread and stop on the worker: the
// control channel and its chain are replaced and released under the readers' feet. First
// with a peer of the test and the start event raised directly, then with the session's own
// connects and disconnects against the testbed. Starting and stopping take turns, as they do
// in the product: the worker sends the command that starts a channel and waits for its reply.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/crypted_string.h"
#include "base/recording_log.h"
#include "base/restart_flag.h"
#include "channel/http_channel.h"
#include "client/events_test_util.h"
#include "platform/code_signing.h"
#include "platform/testing/test_root.h"
#include "testbed_client.h"
#include "twyne/codec_manager.h"

namespace vemto {
namespace clientAPI {
namespace {

using lithweave_test::cat;
using lithweave_test::str;
using lithweave_test::tlv;
using lithweave_test::u16;
using lithweave_test::u32;

// A configuration with a network-access scope, an application tunnel and FEC settings.
std::vector<lithweave_test::Bytes> Configuration() {
  const auto scope = cat({tlv(1, str("*.corp.example:53")), tlv(2, str("10.0.0.0/8:1-65535")), tlv(3, tlv(2, {}))});
  const auto na = tlv(0x0107, cat({tlv(1, str("na1")), tlv(2, tlv(1, scope))}));
  const auto tunnel = cat({tlv(2, str("intranet.corp.example")), tlv(3, str("443")), tlv(4, u32(443)), tlv(5, {})});
  const auto app = tlv(0x0106, cat({tlv(1, str("app1")), tlv(2, tlv(1, tunnel))}));
  const auto fec = tlv(0x0108, cat({tlv(1, {10}), tlv(2, {2}), tlv(3, u16(300)), tlv(5, u16(5)), tlv(6, u16(20)),
                                    tlv(9, u32(70000)), tlv(10, u16(1000))}));
  return {cat({ctrl_test::confBegin(), na, app, fec, ctrl_test::confEnd()})};
}

// Threads raising the events the tunnels raise, until stopped; they count answers no caller
// expects.
class TunnelThreads {
 public:
  explicit TunnelThreads(events_test::Core& core) {
    for (int t = 0; t < 3; ++t) m_threads.emplace_back([this, &core] { run(core); });
  }
  ~TunnelThreads() { stop(); }
  int stop() {
    m_done = true;
    for (std::thread& t : m_threads)
      if (t.joinable()) t.join();
    return m_wrong.load();
  }

 private:
  void run(events_test::Core& core) {
    while (!m_done) {
      UPropertyList a, b;
      int value = 0;
      CString address;
      if (core.HandleEvent(EVENT_TYPE_LITHWEAVE_NA_RESOURCE_CONF_GET, 0, &a, &b, u"na1") != 0) ++m_wrong;
      const int app = core.HandleEvent(EVENT_TYPE_LITHWEAVE_APP_RESOURCE_CONF_GET, 0, &a, nullptr, u"app1");
      if (app != 0 && app != -1) ++m_wrong;
      if (core.HandleEvent(EVENT_TYPE_FEC_CONF_GET, 0, &a, nullptr, nullptr) != 0) ++m_wrong;
      if (core.HandleEvent(EVENT_TYPE_LITHWEAVE_CONFIGURATION_GENERATION, 0, &value, nullptr, nullptr) != 0) ++m_wrong;
      const int resolve =
          core.HandleEvent(EVENT_TYPE_TUNNEL_REMOTE_HOST_RESOLVE, 2, &value, &address, u"intranet.corp.example");
      if (resolve != 0 && resolve != 3) ++m_wrong;
      if (core.HandleEvent(EVENT_TYPE_LITHWEAVE_CTRL_CHANNEL_NEW_CONFIG, 0, nullptr, nullptr, nullptr) != 0) ++m_wrong;
      CString settings;
      if (core.HandleEvent(EVENT_TYPE_TUNNEL_SETTINGS_GET, 0, &settings, nullptr, nullptr) != 0) ++m_wrong;
    }
  }

  std::atomic<bool> m_done{false};
  std::atomic<int> m_wrong{0};
  std::vector<std::thread> m_threads;
};

TEST(EventsThreads, EventsWhileTheSessionConnectsAndDisconnectsAgainstTheTestbed) {
  vemto_platform::TestRoot root;
  URecordingLog log(2);
  const char kSession[] = "7e57ab1e7e57ab1e";
  testbed::Testbed bed(
      {{"listeners",
        {{{"name", "gw"}, {"role", "gateway"}, {"tls", testbed::json::object()}},
         {{"name", "ctrl"},
          {"role", "lithweave"},
          {"config",
           {{"configuration",
             {{"network_access",
               {{{"id", "na1"},
                 {"tunnels",
                  {{{"dnsSplitIncludeFilter", "*.corp.example:53"}, {"codecs", {{"nullCodec", nullptr}}}}}}}}}}}}}}}},
       {"gateway", {{"sessions", {kSession}}, {"twyne", {{"targets", {{"127.0.0.1:3701", "ctrl"}}}}}}}});
  ASSERT_EQ("", vemto_platform::InstallCertificate(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"Root", bed.pki("root")));
  UCodecManager::Init();
  UCryptedString::Init();
  UHTTPChannel::resetPreconfigStateForTest(1);
  client_params_t params;
  params.server.service = 2;
  params.server.host = u"127.0.0.1";
  params.server.path = u"vpn";
  params.server.port = static_cast<USHORT>(bed.port("gw"));
  params.sessionId = u"7e57ab1e7e57ab1e";  // a stored session the gateway knows: no logon
  std::atomic<int> destroyed{0};
  UAutoRefPtr<events_test::Core> core = events_test::MakeCore(params, &destroyed);
  USetDefaultEventHandler(core.get());
  {
    TunnelThreads tunnels(*core);
    for (int i = 0; i < 3; ++i) {
      std::atomic<bool> no{false};
      core->processEvents(core->session().connectAsync(), no, false);
      EXPECT_EQ(state::connected, core->session().getState());
      core->processEvents(core->session().disconnectAsync(), no, false);
      EXPECT_EQ(state::disconnected, core->session().getState());
    }
    EXPECT_EQ(0, tunnels.stop());
  }
  EXPECT_TRUE(core->configurationReceived());
  EXPECT_LE(3u, bed.records("tunnel_open", {{"tunnel", "twyne"}}).size());
  USetDefaultEventHandler(nullptr);
  core.reset();
  UHTTPChannel::resetPreconfigStateForTest(0);
  bCanRestartSNService = false;
}

TEST(EventsThreads, EventsWhileChannelsStartOnTheManagersThreadAndStopOnTheWorker) {
  vemto_platform::TestRoot root;
  URecordingLog log(2);
  std::atomic<int> destroyed{0};
  UAutoRefPtr<events_test::Core> core = events_test::MakeCore(client_params_t(), &destroyed);
  USetDefaultEventHandler(core.get());
  {
    events_test::ConfigurationPeer peer(Configuration());
    TunnelThreads tunnels(*core);

    // The tunnel manager's thread starts a channel while the worker waits for its reply, then
    // the worker stops it, as a connect and a disconnect do: the two never overlap.
    int started = 0;
    for (int i = 0; i < 20; ++i) {
      std::packaged_task<int()> start([&] { return peer.Start(*core); });
      std::future<int> answer = start.get_future();
      std::thread manager(std::move(start));
      manager.join();
      if (answer.get() == 0) ++started;
      std::packaged_task<void()> stop([&] { core->stopQELD(); });
      std::future<void> stopped = stop.get_future();
      core->execute(stop);
      stopped.get();
    }
    EXPECT_EQ(0, tunnels.stop());
    core->stopQELD();
    EXPECT_GT(started, 0);
    EXPECT_TRUE(core->configurationReceived());
  }
  USetDefaultEventHandler(nullptr);
  core.reset();
  EXPECT_EQ(1, destroyed.load());
  bCanRestartSNService = false;
}

}  // namespace
}  // namespace clientAPI
}  // namespace vemto
