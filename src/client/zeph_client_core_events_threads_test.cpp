// The client core's host events from several threads at once, as the tunnel stack raises them,
// while the tunnel manager's thread starts control channels and the worker stops them: the
// control channel and its chain are replaced and released under the readers' feet.
// Starting and stopping take turns, as they do in the product: the worker sends the command
// that starts a channel and waits for its reply.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/recording_log.h"
#include "base/restart_flag.h"
#include "client/events_test_util.h"
#include "platform/testing/test_root.h"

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

TEST(EventsThreads, EventsWhileChannelsStartOnTheManagersThreadAndStopOnTheWorker) {
  vemto_platform::TestRoot root;
  URecordingLog log(2);
  std::atomic<int> destroyed{0};
  UAutoRefPtr<events_test::Core> core = events_test::MakeCore(client_params_t(), &destroyed);
  USetDefaultEventHandler(core.get());
  {
    events_test::ConfigurationPeer peer(Configuration());
    std::atomic<bool> done{false};
    std::atomic<int> wrongAnswers{0};

    // The tunnels' threads: every answer is one a caller expects, whatever the channel does.
    std::vector<std::thread> tunnels;
    for (int t = 0; t < 3; ++t) {
      tunnels.emplace_back([&] {
        while (!done) {
          UPropertyList a, b;
          int value = 0;
          CString address;
          if (core->HandleEvent(EVENT_TYPE_LITHWEAVE_NA_RESOURCE_CONF_GET, 0, &a, &b, u"na1") != 0) ++wrongAnswers;
          const int app = core->HandleEvent(EVENT_TYPE_LITHWEAVE_APP_RESOURCE_CONF_GET, 0, &a, nullptr, u"app1");
          if (app != 0 && app != -1) ++wrongAnswers;
          if (core->HandleEvent(EVENT_TYPE_FEC_CONF_GET, 0, &a, nullptr, nullptr) != 0) ++wrongAnswers;
          if (core->HandleEvent(EVENT_TYPE_LITHWEAVE_CONFIGURATION_GENERATION, 0, &value, nullptr, nullptr) != 0)
            ++wrongAnswers;
          const int resolve =
              core->HandleEvent(EVENT_TYPE_TUNNEL_REMOTE_HOST_RESOLVE, 2, &value, &address, u"intranet.corp.example");
          if (resolve != 0 && resolve != 3) ++wrongAnswers;
          if (core->HandleEvent(EVENT_TYPE_LITHWEAVE_CTRL_CHANNEL_NEW_CONFIG, 0, nullptr, nullptr, nullptr) != 0)
            ++wrongAnswers;
        }
      });
    }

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
    done = true;
    for (std::thread& t : tunnels) t.join();
    core->stopQELD();
    EXPECT_GT(started, 0);
    EXPECT_EQ(0, wrongAnswers.load());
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
