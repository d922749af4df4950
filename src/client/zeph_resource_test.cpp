// The Network Access resource on a client core connected to the testbed gateway, with the real
// tunnel manager opening and closing the loopback listener and a scripted dialer behind
// IBVDialerEvents: the dialer's events arrive as messages to its own window, so they reach the
// resource only while the worker pumps, as a real dialer's do. The pre-connection download and
// check are scripted where a case needs a result the machine's own network cannot give.
//
// The listener's port is fixed: the tests that open it hold a file lock, so parallel runs of
// this program (other worktrees, the TSan build) take turns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/crypted_string.h"
#include "base/exception.h"
#include "base/recording_log.h"
#include "base/reg_access.h"
#include "channel/http_channel.h"
#include "client/future_test_util.h"
#include "client/zeph_client_core.h"
#include "client/zeph_resource_na.h"
#include "gateway/lumbrix.h"
#include "gateway/preconfig_check.h"
#include "gateway_test_host.h"
#include "platform/code_signing.h"
#include "platform/testing/test_hosts.h"
#include "platform/testing/test_root.h"
#include "platform/testing/test_sockets.h"  // Winsock started for the program's run
#include "platform/utf.h"
#include "testbed_client.h"
#include "twyne/codec_manager.h"

namespace {

using testbed::json;
using vemto::clientAPI::cancellable_future;
using vemto::clientAPI::client_params_t;
using vemto::clientAPI::ZephClientCore;
using vemto::clientAPI::ZephClientCoreBase;
using vemto::clientAPI::ZephResource;
using vemto::clientAPI::ZephResourceNA;
using RState = ZephResource::state_t;
namespace clientAPI = vemto::clientAPI;
using vemto::clientAPI::future_test::Outcome;
using vemto::clientAPI::future_test::PortIsFree;
using vemto::clientAPI::future_test::Wait;

std::string U8(const CString& s) { return vemto_platform::Utf16ToUtf8(s); }
CString W(const std::string& s) { return CString(vemto_platform::Utf8ToUtf16(s.c_str()).c_str()); }

const char kSession[] = "5e55105e55105e55";
const char kResourceId[] = "resource_id=/Common/na1";
const json kConfiguration = {{"network_access", {{{"id", "na1"}, {"tunnels", json::array()}}}}};

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Serialises the tests that open the listener's fixed port across processes.
class PortLock {
 public:
  PortLock() : m_fd(open("/tmp/vemto-loopback-44444.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (m_fd >= 0) flock(m_fd, LOCK_EX);
  }
  ~PortLock() {
    if (m_fd >= 0) close(m_fd);
  }
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;

 private:
  int m_fd;
};

// ---- the scripted dialer --------------------------------------------------------------------------

using Events = std::function<void(IBVDialerEvents&)>;
constexpr UINT kRunScript = WM_APP + 1;

// What the test asks of every dialer the resource makes, and what they saw.
struct DialerScript {
  Events onConnect;            // fired from the window once Connect has returned
  bool windowFails = false;    // the resource's window creation fails
  HRESULT betterRouteAnswer = 0;
  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
  std::atomic<int> betterRoute{-1};
  std::atomic<HWND> window{nullptr};
  std::atomic<CBVDialer*> last{nullptr};  // the dialer made last
  // Set by the test, run by the dialer's window on the worker.
  Events pending;
};

class ScriptedDialer : public CBVDialer {
 public:
  explicit ScriptedDialer(DialerScript& script) : m_script(script) {
    script.last = this;
    if (script.windowFails) CreateDialerWindow();  // a second creation fails
  }
  BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,
                            DWORD dwMsgMapID) override {
    if (uMsg == WM_CREATE) m_script.window = hWnd;
    if (uMsg == kRunScript && dwMsgMapID == 0) {
      Events run = wParam == 0 ? m_script.onConnect : m_script.pending;
      if (run && m_pEvents) run(*m_pEvents);
      lResult = 0;
      return TRUE;
    }
    return CBVDialer::ProcessWindowMessage(hWnd, uMsg, wParam, lParam, lResult, dwMsgMapID);
  }
  HRESULT Connect() override {
    ++m_script.connects;
    m_connected = true;
    PostMessage(kRunScript, 0);
    return S_OK;
  }
  // Hangs up and reports it before returning, as the dialer does, once per connection.
  HRESULT Disconnect() override {
    ++m_script.disconnects;
    if (m_connected && m_pEvents) {
      m_connected = false;
      m_pEvents->Fire_OnDisconnected();
    }
    return S_OK;
  }
  HRESULT put_checkBetterRoute(LONG value) override {
    m_script.betterRoute = static_cast<int>(value);
    return m_script.betterRouteAnswer;
  }

 private:
  DialerScript& m_script;
  bool m_connected = false;
};

// The pre-connection download's answers per attempt (a throw for kThrow) and the check's result
// with the addresses it reports; the real ones when `real` is set.
struct CheckScript {
  static constexpr int kThrow = -1000;
  bool real = false;
  std::vector<int> downloads{12};
  int result = PRECONFIG_OK;
  std::vector<CString> vulnerableIPv4, vulnerableIPv6;
  std::atomic<int> downloadCalls{0};
  std::atomic<int> verifyCalls{0};
  bool documentGiven = false;
  std::function<void()> onNewDialer;  // run on the worker as the connect makes its dialer
};

class ScriptedResource : public ZephResourceNA<ZephClientCoreBase> {
 public:
  ScriptedResource(const CString& id, ZephClientCoreBase* core, DialerScript& dialer, CheckScript& check)
      : ZephResourceNA(id, core), m_dialer(dialer), m_check(check) {}

 protected:
  CBVDialer* newDialer() override {
    if (m_check.onNewDialer) m_check.onNewDialer();
    return new ScriptedDialer(m_dialer);
  }
  int downloadPreConfig(HWND owner, const CString& host, const CString& address, CString& document) override {
    if (m_check.real) return ZephResourceNA::downloadPreConfig(owner, host, address, document);
    const int n = m_check.downloadCalls++;
    const int answer = n < static_cast<int>(m_check.downloads.size()) ? m_check.downloads[n] : -1;
    if (answer == CheckScript::kThrow) throw UException(-1, u"download broke");
    if (answer > 0) document = u"<config/>";
    return answer;
  }
  int verifyPreConfig(const CString& host, const CString& address, const std::vector<CString>& ipv4s,
                      const std::vector<CString>& ipv6s, DialerSettings& settings,
                      std::vector<CString>& gatewayAddresses, const CString* document) override {
    ++m_check.verifyCalls;
    if (m_check.real)
      return ZephResourceNA::verifyPreConfig(host, address, ipv4s, ipv6s, settings, gatewayAddresses, document);
    m_check.documentGiven = document != nullptr;
    settings.vulnerableIPv4Addresses = m_check.vulnerableIPv4;
    settings.vulnerableIPv6Addresses = m_check.vulnerableIPv6;
    settings.NetworkVulnerable = !m_check.vulnerableIPv4.empty() || !m_check.vulnerableIPv6.empty();
    return m_check.result;
  }

 private:
  DialerScript& m_dialer;
  CheckScript& m_check;
};

// The service's core, whose resources are scripted ones; ids listed in `failing` make no object.
class ResourceCore : public ZephClientCore {
 public:
  ResourceCore(const client_params_t& params, const timings_t& timings, DialerScript& dialer, CheckScript& check)
      : ZephClientCore(params, [] { USetDefaultEventHandler(nullptr); }, timings), m_dialer(dialer), m_check(check) {}
  ~ResourceCore() override { shutdown(); }

  std::vector<std::string> made;  // ids, in the order the core asked for them
  std::atomic<bool> refuseResolving{false};  // the handler's host resolution answers 5

  int mEventHandlerResolveHostName(LPCWSTR host, DWORD index, CString* address) override {
    if (refuseResolving.load()) return 5;
    return ZephClientCore::mEventHandlerResolveHostName(host, index, address);
  }

 protected:
  ZephResource* newResource(const CString& id) override {
    made.push_back(U8(id));
    return new ScriptedResource(id, this, m_dialer, m_check);
  }

 private:
  DialerScript& m_dialer;
  CheckScript& m_check;
};

// ---- fixture ------------------------------------------------------------------------------------

class ResourceOnTestbed : public ::testing::Test {
 protected:
  // One root for the suite: the platform keeps a registry connection per root for the process's
  // life, and every fork (each testbed) takes all their locks at once.
  static void SetUpTestSuite() { root_ = new vemto_platform::TestRoot(); }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }

  void SetUp() override {
    AddRegistryStringValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vemto Networks\\RemoteAccess", kPrelogonKeyValueName,
                            W(gateway_test::DefaultKeyHex()), KEY_WOW64_64KEY);
    UCodecManager::Init();
    UCryptedString::Init();
    UHTTPChannel::resetPreconfigStateForTest(1);
    portLock_.reset(new PortLock());
  }
  void TearDown() override {
    core_.reset();
    portLock_.reset();
    USetDefaultEventHandler(nullptr);
    UHTTPChannel::resetPreconfigStateForTest(0);
  }

  // A testbed answering the resource's parameters with `properties`, and a core connected to it.
  void Connect(const json& properties = json::array(), const CString& host = u"127.0.0.1") {
    bed_.reset(new testbed::Testbed(
        {{"pki", {{"key_type", "ec"}}},
         {"listeners",
          {{{"name", "gw"}, {"role", "gateway"}, {"tls", json::object()}},
           {{"name", "ctrl"}, {"role", "lithweave"}, {"config", {{"configuration", kConfiguration}}}}}},
         {"gateway",
          {{"sessions", {kSession}},
           {"twyne", {{"targets", {{"127.0.0.1:3701", "ctrl"}}}}},
           {"connect_params", {{"default", {{"object", properties}}}}}}}}));
    ASSERT_EQ("", vemto_platform::InstallCertificate(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"Root", bed_->pki("root")));
    client_params_t params;
    params.server.service = 2;
    params.server.host = host;
    params.server.path = u"vpn";
    params.server.port = static_cast<USHORT>(bed_->port("gw"));
    params.sessionId = W(kSession);
    params.userName = u"user";
    params.password = u"password";
    params.clientType = u"sentrel";
    params.clientVersion = u"7261.2025.1009.1418";
    ZephClientCoreBase::timings_t t;
    t.idleWaitMs = 20;
    t.statePollMs = 10;
    t.ctrlChannelConfigWaitMs = 20000;
    core_ = new ResourceCore(params, t, dialer_, check_);
    USetDefaultEventHandler(core_.get());
    ASSERT_EQ(0, Wait(*core_, core_->session().connectAsync()).code) << bed_->log();
  }
  UAutoRefPtr<ZephResource> Resource() { return core_->resource(W(kResourceId)); }
  // Lets go of the test's reference on the worker: a resource whose last reference goes there
  // deletes its dialer on the thread that owns the dialer's windows.
  void Drop(UAutoRefPtr<ZephResource>& r) {
    std::packaged_task<void()> task([held = r]() mutable { held = nullptr; });
    r = nullptr;
    std::future<void> done = task.get_future();
    core_->execute(task);
    done.get();
  }
  // The open and close commands the core sent, as logged.
  std::vector<std::string> Commands(const std::string& cmd) {
    std::vector<std::string> found;
    for (const std::string& line : log_.snapshot()) {
      const size_t at = line.find("Sending cmd: \"cmd=" + cmd + "&");
      if (at == std::string::npos) continue;
      std::string command = line.substr(at + 14);
      while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
      found.push_back(command);
    }
    return found;
  }
  // Fires events from the dialer's window on the worker, as a dialer does after a connect.
  void FromDialer(Events events) {
    dialer_.pending = std::move(events);
    ASSERT_TRUE(PostMessageW(dialer_.window.load(), kRunScript, 1, 0));
  }

  static vemto_platform::TestRoot* root_;
  URecordingLog log_{U_LOG_INFO};
  DialerScript dialer_;
  CheckScript check_;
  std::unique_ptr<PortLock> portLock_;  // every test of the fixture may open the listener
  std::unique_ptr<testbed::Testbed> bed_;
  UAutoRefPtr<ResourceCore> core_;
};

// The gateway's answer to the parameters request: name and value pairs, in order.
json Pairs(const std::vector<std::pair<std::string, std::string>>& items) {
  json list = json::array();
  for (const auto& item : items) list.push_back(json::array({item.first, item.second}));
  return list;
}

vemto_platform::TestRoot* ResourceOnTestbed::root_ = nullptr;

const Events kComesUp = [](IBVDialerEvents& e) {
  e.Fire_OnReconnecting(1);
  e.Fire_OnConnected(nullptr);
};

// ---- states -------------------------------------------------------------------------------------

TEST(ResourceState, NamesAndChangesWithTheirCallbacks) {
  for (const auto& c : std::vector<std::pair<int, const char*>>{{1, "disconnected"},
                                                                  {2, "connecting"},
                                                                  {3, "connected"},
                                                                  {4, "error"},
                                                                  {5, "reconnecting"},
                                                                  {6, "diconnecting"}})
    EXPECT_EQ(c.second, U8(RState::valueToString(c.first)));
  for (int bad : {0, 7}) {
    try {
      RState::valueToString(bad);
      ADD_FAILURE() << bad;
    } catch (const UException& e) {
      EXPECT_EQ(-1, e.getErrorCode());
      EXPECT_NE(std::string::npos, U8(e.getMessage()).find("error, unknown value for enum state, " + std::to_string(bad)));
    }
  }

  URecordingLog log(U_LOG_INFO);
  UAutoRefPtr<ZephResourceNA<ZephClientCoreBase>> r(new ZephResourceNA<ZephClientCoreBase>(u"na", nullptr));
  EXPECT_EQ(1, r->type());
  EXPECT_EQ(0, r->checkBetterRoute(1)) << "no dialer yet";
  std::vector<std::string> fired;
  r->m_onConnected = [&](ZephResource& x) { fired.push_back("connected " + U8(x.resourceId())); };
  r->m_onDisconnected = [&](ZephResource& x) { fired.push_back("disconnected " + U8(x.resourceId())); };
  r->m_onReconnecting = [&](ZephResource&) { fired.push_back("reconnecting"); };
  struct Step {
    RState::value to;
    const char* fired;  // nullptr: nothing
  };
  for (const Step& s : {Step{RState::disconnected, nullptr}, Step{RState::connecting, nullptr},
                        Step{RState::connected, "connected na"}, Step{RState::connected, nullptr},
                        Step{RState::reconnecting, nullptr}, Step{RState::error, nullptr},
                        Step{RState::disconnecting, nullptr}, Step{RState::disconnected, "disconnected na"}}) {
    SCOPED_TRACE(s.to);
    fired.clear();
    const size_t requests = log.snapshot().size();
    r->setState(s.to);
    EXPECT_EQ(s.to, r->state());
    EXPECT_EQ(s.fired ? std::vector<std::string>{s.fired} : std::vector<std::string>{}, fired);
    EXPECT_GT(log.snapshot().size(), requests) << "the request is logged even when nothing changes";
  }
}

// ---- connect --------------------------------------------------------------------------------------

TEST_F(ResourceOnTestbed, ConnectOutcomes) {
  struct Case {
    const char* name;
    Events dialer;
    int checkResult;
    int code;              // of the connect's future
    RState::value state;   // afterwards
    bool dialed;
    bool listenerOpened;
  };
  const Events fails = [](IBVDialerEvents& e) { e.Fire_OnError(nullptr, 691); };
  const Events onlyReconnected = [](IBVDialerEvents& e) { e.Fire_OnReconnecting(1); };
  const Events talksOnly = [](IBVDialerEvents& e) {
    e.Fire_OnStateChanged(nullptr);
    e.Fire_OnPolicyResult(nullptr, nullptr);
    e.Fire_OnConnected(nullptr);
  };
  for (const Case& c : {
           Case{"connected", kComesUp, PRECONFIG_OK, 0, RState::connected, true, true},
           Case{"reconnecting 1 alone ends the wait", onlyReconnected, PRECONFIG_OK, 0, RState::connected, true, true},
           Case{"status texts change nothing", talksOnly, PRECONFIG_OK, 0, RState::connected, true, true},
           Case{"dial error", fails, PRECONFIG_OK, clientAPI::kResultFailed, RState::error, true, true},
           Case{"no pre-configuration", kComesUp, PRECONFIG_NO_DOCUMENT, 0, RState::connected, true, true},
           Case{"server address not valid", kComesUp, PRECONFIG_SERVER_IP_INVALID, 0, RState::disconnected, false,
                false},
           Case{"both checks failed", kComesUp, PRECONFIG_BOTH_FAILED, 0, RState::disconnected, false, false},
       }) {
    SCOPED_TRACE(c.name);
    dialer_.onConnect = c.dialer;
    dialer_.connects = 0;
    dialer_.disconnects = 0;
    check_.result = c.checkResult;
    Connect();
    UAutoRefPtr<ZephResource> r = Resource();
    int connected = 0;
    r->m_onConnected = [&](ZephResource&) { ++connected; };
    const Outcome o = Wait(*core_, r->connectAsync());
    EXPECT_EQ(c.code, o.code) << o.text;
    if (c.code == clientAPI::kResultFailed) {
      EXPECT_EQ("EXCEPTION - resource connect operation failed", o.text);
    }
    EXPECT_EQ(c.state, r->state());
    EXPECT_EQ(c.state == RState::connected ? 1 : 0, connected);
    EXPECT_EQ(c.dialed ? 1 : 0, dialer_.connects.load());
    EXPECT_EQ(c.dialed ? 0 : 1, dialer_.disconnects.load()) << "a refusal hangs the dialer up";
    EXPECT_EQ(c.listenerOpened ? 1u : 0u, Commands("open").size());
    // A failed dial closes the listener it opened, so retries do not pile listeners up.
    EXPECT_EQ(!c.listenerOpened || c.code == clientAPI::kResultFailed, PortIsFree(clientAPI::kResourceListenerPort));
    EXPECT_EQ(c.listenerOpened, log_.contains("result=0&local_host=127.0.0.1&local_port=44444"));
    EXPECT_EQ(1u, Commands("start_port_redirector").size());
    const UPropertyList p = r->properties();
    EXPECT_EQ("127.0.0.1", U8(p.getProperty(u"tunnel_host_ip")));
    EXPECT_EQ("127.0.0.1", U8(p.getProperty(u"tunnel_host_ip_real")));
    EXPECT_EQ(kSession, U8(p.getProperty(u"Session_id")));
    if (!c.listenerOpened) {
      EXPECT_TRUE(log_.contains("The Sentrel will not establish the VPN as suspicious tunnelcrack isue is observed"));
    }

    // The session's disconnect takes the resource down with it and the listener goes.
    ASSERT_EQ(0, Wait(*core_, core_->session().disconnectAsync()).code);
    EXPECT_TRUE(PortIsFree(clientAPI::kResourceListenerPort));
    Drop(r);
    core_.reset();
    bed_.reset();
    log_.lines.clear();
  }
}

TEST_F(ResourceOnTestbed, VulnerableLocalNetworkIsMarkedAndStillDials) {
  dialer_.onConnect = kComesUp;
  check_.result = PRECONFIG_LOCAL_NET_VULNERABLE;
  check_.vulnerableIPv4 = {u"198.51.100.7", u"203.0.113.9"};
  check_.vulnerableIPv6 = {u"2001:db8::7"};
  Connect();
  UAutoRefPtr<ZephResource> r = Resource();
  ASSERT_EQ(0, Wait(*core_, r->connectAsync()).code);
  EXPECT_EQ(RState::connected, r->state());
  const UPropertyList p = r->properties();
  EXPECT_EQ("1", U8(p.getProperty(u"NetworkVulnerable")));
  EXPECT_EQ("198.51.100.7", U8(p.getProperty(u"NetworkVulnerableIPv4Addresses1")));
  EXPECT_EQ("203.0.113.9", U8(p.getProperty(u"NetworkVulnerableIPv4Addresses2")));
  EXPECT_EQ("", U8(p.getProperty(u"NetworkVulnerableIPv4Addresses3")));
  EXPECT_EQ("2001:db8::7", U8(p.getProperty(u"NetworkVulnerableIPv6Addresses1")));
  EXPECT_EQ("", U8(p.getProperty(u"NetworkVulnerableIPv6Addresses2")));
  EXPECT_EQ(1, dialer_.connects.load());
  Drop(r);
}

TEST_F(ResourceOnTestbed, PreConfigurationIsDownloadedAtMostTwice) {
  struct Case {
    std::vector<int> answers;
    int calls;
    bool documentGiven;
  };
  Connect();
  UAutoRefPtr<ZephResource> r = Resource();
  auto* na = dynamic_cast<ZephResourceNA<ZephClientCoreBase>*>(r.get());
  ASSERT_NE(nullptr, na);
  for (const Case& c : {Case{{57}, 1, true}, Case{{0, 57}, 2, true}, Case{{-1, -1}, 2, false},
                        Case{{CheckScript::kThrow, 9}, 2, true}, Case{{CheckScript::kThrow, CheckScript::kThrow}, 2, false},
                        Case{{-3, 0, 57}, 2, false}}) {
    SCOPED_TRACE(c.answers.size());
    check_.downloads = c.answers;
    check_.downloadCalls = 0;
    check_.result = PRECONFIG_OK;
    USHORT port = 443;
    EXPECT_EQ(PRECONFIG_OK, na->TunnelCrackCheck(u"127.0.0.1", &port));
    EXPECT_EQ(c.calls, check_.downloadCalls.load());
    EXPECT_EQ(c.documentGiven, check_.documentGiven);
  }
  EXPECT_TRUE(log_.contains("Exception while down loading the pre/Config response"));

  // A host that does not resolve: nothing is downloaded or checked, the network counts as safe.
  check_.downloadCalls = 0;
  check_.verifyCalls = 0;
  USHORT port = 443;
  EXPECT_EQ(0, na->TunnelCrackCheck(u"no-such-gateway.invalid", &port));
  EXPECT_EQ(0, check_.downloadCalls.load());
  EXPECT_EQ(0, check_.verifyCalls.load());
  EXPECT_EQ("0", U8(r->properties().getProperty(u"NetworkVulnerable")));
}

// The real download and check against a gateway address with no pre-configuration: the check
// cannot decide and the VPN is dialled.
TEST_F(ResourceOnTestbed, RealCheckWithoutPreConfigurationDials) {
  dialer_.onConnect = kComesUp;
  check_.real = true;
  Connect();
  UAutoRefPtr<ZephResource> r = Resource();
  ASSERT_EQ(0, Wait(*core_, r->connectAsync()).code);
  EXPECT_EQ(RState::connected, r->state());
  EXPECT_EQ(1, check_.verifyCalls.load());
  EXPECT_TRUE(log_.contains(" The VPN will be established as the connected network is safe."));
  Drop(r);
}

// The gateway's name stops resolving once the resource's parameters are in: the failure is
// logged, the name itself is kept as the tunnel host address, the network counts as safe and the
// VPN is dialled.
TEST_F(ResourceOnTestbed, GatewayHostThatDoesNotResolveStillDials) {
  vemto_platform::TestHostsFile hosts("127.0.0.1 localhost\n");
  if (!hosts.skipReason().empty()) GTEST_SKIP() << hosts.skipReason();
  dialer_.onConnect = kComesUp;
  Connect(json::array(), u"localhost");
  check_.onNewDialer = [&] {
    hosts.Set("");
    core_->refuseResolving = true;
  };
  UAutoRefPtr<ZephResource> r = Resource();
  const Outcome o = Wait(*core_, r->connectAsync());
  core_->refuseResolving = false;
  ASSERT_EQ(0, o.code) << o.text;
  EXPECT_EQ(RState::connected, r->state());
  EXPECT_TRUE(log_.contains("Failed to resolve host localhost. Return code: 5"));
  const UPropertyList p = r->properties();
  EXPECT_EQ("0", U8(p.getProperty(u"NetworkVulnerable")));
  EXPECT_EQ("localhost", U8(p.getProperty(u"tunnel_host_ip")));
  EXPECT_EQ(0, check_.downloadCalls.load());
  EXPECT_EQ(0, check_.verifyCalls.load());
  EXPECT_EQ(1, dialer_.connects.load());
  Drop(r);
}

TEST_F(ResourceOnTestbed, WindowThatCannotBeMadeEndsTheConnectQuietly) {
  dialer_.windowFails = true;
  Connect();
  UAutoRefPtr<ZephResource> r = Resource();
  EXPECT_EQ(0, Wait(*core_, r->connectAsync()).code);
  EXPECT_EQ(RState::disconnected, r->state());
  EXPECT_TRUE(log_.contains("Failed to create UDialerWindow"));
  EXPECT_EQ(0, dialer_.connects.load());
  EXPECT_TRUE(Commands("open").empty());
  Drop(r);
}

TEST_F(ResourceOnTestbed, OpenCommandCarriesThePropertiesOrTheirDefaults) {
  const std::string head = "cmd=open&type=2&host=&port=&local_host=127.0.0.1&local_port=44444&port_auto_increment=1";
  struct Case {
    const char* name;
    json properties;
    std::string line;
  };
  for (const Case& c : {
           Case{"absent", json::array(), head + "&fastpppmode=0&tcp_reconnect_timeout=900000&tcp_reconnect_delay=200"},
           Case{"present",
                Pairs({{"tcp_reconnect_timeout", "5000"},
                       {"tcp_reconnect_delay", "50"},
                       {"dtls_v1_2_supported", "1"},
                       {"tunnel_dtls", "1"},
                       {"tunnel_port_dtls", "4433"},
                       {"fastpppmode", "1"},
                       {"NegotiateGZIPCompression", "Negotiate"}}),
                head + "&fastpppmode=1&tcp_reconnect_timeout=5000&tcp_reconnect_delay=50&tunnel_port_dtls=4433"
                       "&real_ip=127.0.0.1&dtls_v1_2_supported=1&compression=NegotiateGZIPCompression"},
           Case{"compression asked in another case, DTLS 1.2 not 1",
                Pairs({{"NegotiateGZIPCompression", "negotiate"},
                       {"dtls_v1_2_supported", "2"},
                       {"tunnel_dtls", "1"},
                       {"tunnel_port_dtls", "4433"}}),
                head + "&fastpppmode=0&tcp_reconnect_timeout=900000&tcp_reconnect_delay=200&tunnel_port_dtls=4433"
                       "&real_ip=127.0.0.1&dtls_v1_2_supported=0"},
       }) {
    SCOPED_TRACE(c.name);
    dialer_.onConnect = kComesUp;
    Connect(c.properties);
    const Outcome o = Wait(*core_, Resource()->connectAsync());
    ASSERT_EQ(0, o.code) << o.text;
    EXPECT_EQ(std::vector<std::string>{c.line + "\\n\""}, Commands("open"));
    core_.reset();
    bed_.reset();
    log_.lines.clear();
  }
}

TEST_F(ResourceOnTestbed, ConnectIsCancelledWhileDialing) {
  dialer_.onConnect = [](IBVDialerEvents&) {};  // the dialer never answers
  Connect();
  UAutoRefPtr<ZephResource> r = Resource();
  UAutoRefPtr<cancellable_future<void>> future = r->connectAsync();
  ASSERT_TRUE(WaitUntil([&] { return r->state() == RState::connecting; }));
  std::atomic<bool> cancel{true};
  try {
    core_->processEvents(future, cancel, false);
    ADD_FAILURE() << "no exception";
  } catch (const UException& e) {
    EXPECT_EQ(clientAPI::kResultCancelled, e.getErrorCode());
    EXPECT_EQ("EXCEPTION - operation cancelled", U8(e.getMessage()));
  }
  EXPECT_EQ(RState::connecting, r->state()) << "a cancelled connect leaves the dialer dialing";
  Drop(r);
}

// A core that goes while a connect waits for a dialer that never answers: the wait ends as
// cancelled instead of holding the worker, and with it the core's destruction, for ever.
TEST_F(ResourceOnTestbed, CoreGoingEndsAWaitingConnect) {
  dialer_.onConnect = [](IBVDialerEvents&) {};
  Connect();
  UAutoRefPtr<ZephResource> r = Resource();
  UAutoRefPtr<cancellable_future<void>> future = r->connectAsync();
  ASSERT_TRUE(WaitUntil([&] { return r->state() == RState::connecting; }));
  r = nullptr;  // the core's own references go on its worker, with the dialer's windows
  core_.reset();
  try {
    future->get();
    ADD_FAILURE() << "no exception";
  } catch (const UException& e) {
    EXPECT_EQ(clientAPI::kResultCancelled, e.getErrorCode());
  }
}

// ---- the dialer's events after the connect, and disconnect --------------------------------------------

TEST_F(ResourceOnTestbed, DialerEventsOnAConnectedResource) {
  dialer_.onConnect = kComesUp;
  Connect();
  UAutoRefPtr<ZephResource> r = Resource();
  std::atomic<int> disconnected{0};
  r->m_onDisconnected = [&](ZephResource&) { ++disconnected; };
  ASSERT_EQ(0, Wait(*core_, r->connectAsync()).code);
  auto* na = dynamic_cast<ZephResourceNA<ZephClientCoreBase>*>(r.get());

  // A redial after a drop, and its end.
  FromDialer([](IBVDialerEvents& e) { e.Fire_OnReconnecting(0); });
  ASSERT_TRUE(WaitUntil([&] { return r->state() == RState::reconnecting; }));
  FromDialer([](IBVDialerEvents& e) { e.Fire_OnReconnecting(5); });
  ASSERT_TRUE(WaitUntil([&] { return r->state() == RState::connected; }));

  // The tunnel manager's reconnect notice reaches the dialer.
  dialer_.betterRouteAnswer = 0x1234;
  EXPECT_EQ(0x1234, r->checkBetterRoute(3));
  EXPECT_EQ(3, dialer_.betterRoute.load());

  // The connection ends under the connected resource: it disconnects itself on the worker.
  const size_t closes = Commands("close").size();
  FromDialer([](IBVDialerEvents& e) { e.Fire_OnDisconnected(); });
  ASSERT_TRUE(WaitUntil([&] { return r->state() == RState::disconnected; }));
  EXPECT_FALSE(na->dialerConnected());
  EXPECT_EQ(1, disconnected.load());
  EXPECT_EQ(closes + 1, Commands("close").size());
  EXPECT_EQ("cmd=close&local_host=127.0.0.1&local_port=44444&type=2\\n\"", Commands("close").back());
  EXPECT_TRUE(PortIsFree(clientAPI::kResourceListenerPort)) << "the listener is closed by its own address";
  EXPECT_EQ(1u, Commands("stop_port_redirector").size());
  Drop(r);
}

TEST_F(ResourceOnTestbed, DisconnectedEventOutsideConnectedOnlyClearsTheFlag) {
  dialer_.onConnect = kComesUp;
  Connect();
  UAutoRefPtr<ZephResource> r = Resource();
  ASSERT_EQ(0, Wait(*core_, r->connectAsync()).code);
  auto* na = dynamic_cast<ZephResourceNA<ZephClientCoreBase>*>(r.get());
  FromDialer([](IBVDialerEvents& e) {
    e.Fire_OnReconnecting(0);
    e.Fire_OnConnected(nullptr);
  });
  ASSERT_TRUE(WaitUntil([&] { return r->state() == RState::reconnecting && na->dialerConnected(); }));
  FromDialer([](IBVDialerEvents& e) { e.Fire_OnDisconnected(); });
  ASSERT_TRUE(WaitUntil([&] { return !na->dialerConnected(); }));
  // Give the worker a few passes: nothing is queued behind the event.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(RState::reconnecting, r->state());
  EXPECT_TRUE(Commands("stop_port_redirector").empty());
  Drop(r);
}

TEST_F(ResourceOnTestbed, DisconnectDoesNothingWhenDisconnectedOrFailed) {
  dialer_.onConnect = [](IBVDialerEvents& e) { e.Fire_OnError(nullptr, 5); };
  Connect();
  UAutoRefPtr<ZephResource> r = Resource();
  // Disconnected: nothing to do.
  ASSERT_EQ(0, Wait(*core_, r->disconnectAsync()).code);
  EXPECT_EQ(RState::disconnected, r->state());
  // Failed while dialing: the disconnect leaves the error state and the port redirector alone.
  EXPECT_EQ(clientAPI::kResultFailed, Wait(*core_, r->connectAsync()).code);
  ASSERT_EQ(RState::error, r->state());
  const int hangups = dialer_.disconnects.load();
  // The failed connect closed its own listener already.
  EXPECT_EQ(1u, Commands("close").size());
  ASSERT_EQ(0, Wait(*core_, r->disconnectAsync()).code);
  EXPECT_EQ(RState::error, r->state());
  EXPECT_TRUE(Commands("stop_port_redirector").empty());
  EXPECT_EQ(1u, Commands("close").size());
  EXPECT_EQ(hangups, dialer_.disconnects.load());
  // reset: back to disconnected without callbacks, the dialer gone.
  int fired = 0;
  r->m_onDisconnected = [&](ZephResource&) { ++fired; };
  std::packaged_task<void()> reset([&] { r->reset(); });
  auto* na = dynamic_cast<ZephResourceNA<ZephClientCoreBase>*>(r.get());
  na->execute(reset).get();
  EXPECT_EQ(RState::disconnected, r->state());
  EXPECT_EQ(0, fired);
  EXPECT_EQ(0, r->checkBetterRoute(1)) << "no dialer after reset";
  Drop(r);
}

// ---- the core's resources -------------------------------------------------------------------------

TEST_F(ResourceOnTestbed, CoreKeepsOneResourcePerIdAndDisconnectsThemInOrder) {
  Connect();
  try {
    core_->resource(u"");
    ADD_FAILURE() << "no exception";
  } catch (const UException& e) {
    EXPECT_EQ(-1, e.getErrorCode());
    EXPECT_EQ("EXCEPTION - resource ID is empty", U8(e.getMessage()));
  }
  UAutoRefPtr<ZephResource> b = core_->resource(u"b");
  EXPECT_EQ(b.get(), core_->resource(u"b").get());
  UAutoRefPtr<ZephResource> a = core_->resource(u"a");
  UAutoRefPtr<ZephResource> upper = core_->resource(u"B");
  EXPECT_NE(upper.get(), b.get()) << "ids are compared exactly";
  EXPECT_EQ((std::vector<std::string>{"b", "a", "B"}), core_->made);

  // Each answers the reconnect notice; the map holds them in ordinal order: "B", "a", "b".
  std::vector<std::string> order;
  for (auto* r : {a.get(), b.get(), upper.get()}) {
    r->setState(RState::connected);  // so that each one's disconnect does its work
    r->m_onDisconnected = [&order](ZephResource& x) { order.push_back(U8(x.resourceId())); };
  }
  dialer_.betterRoute = -1;
  core_->mEventHandlerNotifyReconnect(1, nullptr);
  EXPECT_EQ(-1, dialer_.betterRoute.load()) << "none has a dialer yet";

  ASSERT_EQ(0, Wait(*core_, core_->session().disconnectAsync()).code);
  EXPECT_EQ((std::vector<std::string>{"B", "a", "b"}), order);
  EXPECT_EQ(3u, Commands("stop_port_redirector").size());
  // The map was emptied: the same id now makes a new object.
  EXPECT_NE(b.get(), core_->resource(u"b").get());
}

TEST_F(ResourceOnTestbed, ReconnectNoticeReachesEachResourceDialer) {
  dialer_.onConnect = kComesUp;
  Connect();
  ASSERT_EQ(0, Wait(*core_, Resource()->connectAsync()).code);
  core_->resource(u"other");  // no dialer: answers 0
  dialer_.betterRoute = -1;
  EXPECT_EQ(0, uEventHandlerNotifyReconnect(core_.get(), 1, nullptr));
  EXPECT_EQ(1, dialer_.betterRoute.load());
}

// The reconnect notice comes on the tunnel manager's threads while the worker replaces and
// deletes the dialer, and the Sentrel core polls the state meanwhile.
TEST_F(ResourceOnTestbed, ReconnectNoticesWhileTheDialerIsReplaced) {
  dialer_.onConnect = kComesUp;
  Connect();
  UAutoRefPtr<ZephResource> r = Resource();
  std::atomic<bool> stop{false};
  std::atomic<int> notices{0};
  std::thread notifier([&] {
    while (!stop.load()) {
      core_->checkBetterRouteOnResources(1);
      if (r->state() > RState::disconnecting) ADD_FAILURE() << "no such state";
      ++notices;
    }
  });
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    EXPECT_EQ(0, Wait(*core_, r->connectAsync()).code);
    EXPECT_EQ(RState::connected, r->state());
    EXPECT_EQ(0, Wait(*core_, r->disconnectAsync()).code);
    EXPECT_EQ(RState::disconnected, r->state());
    EXPECT_TRUE(PortIsFree(clientAPI::kResourceListenerPort));
  }
  // A future nobody takes holds neither itself nor the resource once its work has run.
  r->disconnectAsync();
  std::packaged_task<void()> reset([&] { r->reset(); });
  auto* na = dynamic_cast<ZephResourceNA<ZephClientCoreBase>*>(r.get());
  na->execute(reset).get();
  stop = true;
  notifier.join();
  EXPECT_GT(notices.load(), 0);
  EXPECT_EQ(3, dialer_.connects.load());
  Drop(r);
}

// A connection that ended in the dialer's error leaves the resource failed, its dialer's
// connected flag set and its listener open. The next connect waits for its own dialer, and it
// opens the listener on the port the dialer dials, not a second one beside the old.
TEST_F(ResourceOnTestbed, ConnectAfterAConnectionEndedInErrorWaitsForTheNewDialer) {
  dialer_.onConnect = kComesUp;
  Connect();
  UAutoRefPtr<ZephResource> r = Resource();
  ASSERT_EQ(0, Wait(*core_, r->connectAsync()).code);
  // As the dialer reports a link the peer ended: the error, after which it reports no disconnection.
  FromDialer([this](IBVDialerEvents& e) {
    dialer_.last.load()->m_bErrorReported = true;
    e.Fire_OnError(nullptr, 719);
  });
  ASSERT_TRUE(WaitUntil([&] { return r->state() == RState::error; }));
  EXPECT_FALSE(PortIsFree(clientAPI::kResourceListenerPort)) << "an error does not close the listener";

  const HWND oldWindow = dialer_.window.load();
  dialer_.onConnect = [](IBVDialerEvents&) {};  // the new dialer has not come up yet
  const auto pending = r->connectAsync();
  ASSERT_TRUE(WaitUntil([&] { return r->state() != RState::error && dialer_.window.load() != oldWindow; }));
  EXPECT_FALSE(pending->waitFor(std::chrono::milliseconds(300))) << "connected before the new dialer was";
  EXPECT_EQ(RState::connecting, r->state());
  FromDialer(kComesUp);
  EXPECT_EQ(0, Wait(*core_, pending).code);
  EXPECT_EQ(RState::connected, r->state());
  EXPECT_EQ(2u, Commands("open").size());
  EXPECT_EQ(1u, Commands("close").size()) << "the old listener closes before the new one opens";
  size_t on44444 = 0;
  for (const std::string& line : log_.snapshot())
    on44444 += line.find("result=0&local_host=127.0.0.1&local_port=44444&") != std::string::npos;
  EXPECT_EQ(2u, on44444) << "both listeners on the port the dialer dials";

  ASSERT_EQ(0, Wait(*core_, r->disconnectAsync()).code);
  EXPECT_TRUE(PortIsFree(clientAPI::kResourceListenerPort));
  Drop(r);
}

}  // namespace
