// The port redirector end to end: the client core's start and stop commands go to a running
// tunnel manager, whose state event reaches the core's event override, which switches the
// dynamic mapping in the stand-in filter service (a process of its own); a refused mapping and an
// absent service are failures, and the override says "complete" only for a switch that worked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/crypted_string.h"
#include "base/recording_log.h"
#include "base/restart_flag.h"
#include "client/zeph_client_core.h"
#include "location/filter_service_test_util.h"
#include "platform/paths.h"
#include "platform/testing/test_root.h"
#include "platform/testing/test_sockets.h"
#include "platform/utf.h"
#include "tunnelmgr/tunnel_open_test_util.h"

namespace {

using vemto::clientAPI::client_params_t;
using vemto::clientAPI::ZephClientCore;
using Calls = std::vector<std::string>;

// The override's record of a switch that worked.
const char kComplete[] = "ZephClientCore::mEventHandlerPortRedirectorStateSet, complete";

class RedirectorCore : public ZephClientCore {
 public:
  explicit RedirectorCore(const client_params_t& params)
      : ZephClientCore(
            params, [] {}, Timings()) {}
  void useManager(const UAutoRefPtr<UTunnelManager>& manager) {
    std::lock_guard<std::mutex> guard(m_tunnelManagerLock);
    m_tunnelManager = manager;
  }

 private:
  static timings_t Timings() {
    timings_t t;
    t.idleWaitMs = 20;
    return t;
  }
};

// The manager's host: its policy events from the test's fields (the core has no control-channel
// configuration to answer them from), the redirector's state event to the core.
class SwitchingHost : public tunnelmgr_test::PolicyHost {
 public:
  int HandleEvent(UEventType type, DWORD number, void* c1, void* c2, LPCWSTR text) override {
    if (type != EVENT_TYPE_PORT_REDIRECTOR_STATE_SET) return PolicyHost::HandleEvent(type, number, c1, c2, text);
    const int answer = core->HandleEvent(type, number, c1, c2, text);
    std::lock_guard<std::mutex> hold(lock);
    answers.push_back(answer);
    return answer;
  }
  ZephClientCore* core = nullptr;
  std::vector<int> answers;  // the core's, in order
};

// The 44-byte mapping rule as the stand-in records it: TCP toward the address and port (network
// byte order) for the process.
std::string RuleRecord(USHORT port, DWORD pid) {
  char text[200];
  snprintf(text, sizeof text,
           "flt 19 rule=02000600%02X%02X7F000001000000000000000000000000"
           "0000FFFFFFFF000000000000000000000000%02X%02X%02X%02X",
           port >> 8, port & 0xFF, pid & 0xFF, (pid >> 8) & 0xFF, (pid >> 16) & 0xFF, pid >> 24);
  return text;
}

class PortRedirectorStandIn : public ::testing::Test {
 protected:
  PortRedirectorStandIn() : root_(0755), standIn_(Files()) {}
  std::string Files() {
    const std::string dir = root_.path() + "/standin-files";
    vemto_platform::EnsureDir(dir, 0777);
    chmod(dir.c_str(), 0777);
    return dir;
  }
  void SetUp() override {
    UCryptedString::Init();
    ASSERT_TRUE(standIn_.Start());
    manager_ = new UTunnelManager;
    manager_->setEventHandler(&host_);
    CString session(u"S1D");
    UCryptedString::EncryptString(session);
    manager_->m_strGatewayHost = u"127.0.0.1";
    manager_->m_nGatewayPort = 443;
    manager_->m_strSessionId = session;
    manager_->m_bCtrlChannelEnabled = 1;
    manager_->m_strCommandAddress = u"127.0.0.1";
    manager_->m_nCommandPort = UTunnelManager::kDefaultCommandPort;  // or the next free one
    ASSERT_EQ(0, manager_->startListener());
    host_.generation = 1;
    host_.tcp = {{u"10.0.0.0/255.0.0.0:1-65535", u"NegotiateLZOCompression"}};
    client_params_t params;
    params.server.host = u"gw.example.com";
    params.server.port = 443;
    params.sessionId = u"S1D";
    core_ = std::make_unique<RedirectorCore>(params);
    core_->useManager(manager_);
    host_.core = core_.get();
  }
  void TearDown() override {
    core_.reset();  // stops the manager
    manager_->setEventHandler(nullptr);
    manager_ = nullptr;
    bCanRestartSNService = false;
  }

  vemto_platform::TestRoot root_;
  location_test::FilterServiceStandIn standIn_;
  URecordingLog log_{112};
  SwitchingHost host_;
  UAutoRefPtr<UTunnelManager> manager_;
  std::unique_ptr<RedirectorCore> core_;
};

TEST_F(PortRedirectorStandIn, StartAndStopSwitchTheDynamicMapping) {
  core_->startPortRedirector(u"/Common/na&x=1");
  EXPECT_EQ((Calls{"flt 0", RuleRecord(manager_->m_nCommandPort, GetCurrentProcessId())}), standIn_.Calls());
  EXPECT_EQ(std::vector<int>{0}, host_.answers);
  // The manager read back the resource id the gateway gave.
  ASSERT_FALSE(host_.resourceIds.empty());
  EXPECT_EQ(std::u16string(u"/Common/na&x=1"), host_.resourceIds.back());
  EXPECT_TRUE(log_.contains("Received response: result=0\\r\\n"));
  EXPECT_TRUE(log_.contains("Service.EnableDynamicMapping() return code, 0"));
  EXPECT_TRUE(log_.contains(kComplete));

  standIn_.ClearCalls();
  core_->stopPortRedirector(u"/Common/na&x=1");
  EXPECT_EQ((Calls{"flt 20", "flt 13"}), standIn_.Calls());
  EXPECT_EQ((std::vector<int>{0, 0}), host_.answers);
  EXPECT_TRUE(log_.contains("Service.DisableDynamicMapping() return code, 0"));
}

// A refused mapping, and a service that is not there (1722), fail the switch: the manager
// answers the command with its failure.
TEST_F(PortRedirectorStandIn, ARefusedMappingOrAnAbsentServiceIsAFailure) {
  standIn_.Script("flt 19 5\n");
  core_->startPortRedirector(u"na");
  EXPECT_EQ((Calls{"flt 0", RuleRecord(manager_->m_nCommandPort, GetCurrentProcessId())}), standIn_.Calls());
  EXPECT_EQ(std::vector<int>{-1}, host_.answers);
  EXPECT_TRUE(log_.contains("Service.EnableDynamicMapping() return code, 5"));
  EXPECT_TRUE(log_.contains("Received response: result=-1"));
  EXPECT_FALSE(log_.contains(kComplete));

  // The service stays connected until a stop that succeeds disconnects it.
  core_->stopPortRedirector(u"na");
  EXPECT_EQ((std::vector<int>{-1, 0}), host_.answers);

  standIn_.Stop();
  EXPECT_EQ(-1, core_->PortRedirectorEnable());
  EXPECT_TRUE(log_.contains("Service.Connect() failed, 1722"));
  const size_t mark = log_.snapshot().size();
  core_->startPortRedirector(u"na");
  EXPECT_EQ((std::vector<int>{-1, 0, -1}), host_.answers);
  const std::vector<std::string> lines = log_.snapshot();
  const std::vector<std::string> added(lines.begin() + static_cast<long>(mark), lines.end());
  const auto has = [&added](const std::string& text) {
    for (const std::string& line : added)
      if (line.find(text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("Service.Connect() failed, 1722"));
  EXPECT_TRUE(has("Enabling Port Redirector ... "));
  EXPECT_FALSE(has(kComplete));
}

}  // namespace
