// The client core's tunnel-manager commands as a command listener receives them (one line on a
// connection of its own, the reply logged), refused values, a manager that does not listen or
// does not answer, the control channel's reconnection, and the primary address test against a
// hosts file of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypted_string.h"
#include "base/exception.h"
#include "base/recording_log.h"
#include "client/zeph_client_core_base.h"
#include "platform/testing/test_hosts.h"
#include "platform/testing/test_root.h"
#include "platform/testing/test_sockets.h"
#include "platform/utf.h"
#include "platform/windows.h"
#include "platform/winsock.h"

namespace {

using vemto::clientAPI::client_params_t;
using vemto::clientAPI::state;
using vemto::clientAPI::StaticTunnelOptions;
using vemto::clientAPI::ZephClientCoreBase;
namespace clientAPI = vemto::clientAPI;

std::string U8(const CString& s) { return vemto_platform::Utf16ToUtf8(s); }

const std::string kUa = "&ua=Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.1; Trident/6.0; Vemto Networks Client)";

// The core with the parts these tests drive opened up.
class CommandCore : public ZephClientCoreBase {
 public:
  explicit CommandCore(const client_params_t& params, DWORD replyWaitMs = 120000)
      : ZephClientCoreBase(params, Timings(replyWaitMs)) {}
  ~CommandCore() override { shutdown(); }

  using ZephClientCoreBase::ctrlChannelConnect;
  using ZephClientCoreBase::m_primaryAddressChanged;
  using ZephClientCoreBase::m_primaryServerAddress;
  using ZephClientCoreBase::OnReconnect;
  using ZephClientCoreBase::sendCommand;

  // A manager object that only names the command listener at that port; its threads never run.
  void useListenerAt(USHORT port) {
    UAutoRefPtr<UTunnelManager> manager(new UTunnelManager());
    manager->m_strCommandAddress = u"127.0.0.1";
    manager->m_nCommandPort = port;
    useManager(manager);
  }
  void useManager(const UAutoRefPtr<UTunnelManager>& manager) {
    std::lock_guard<std::mutex> guard(m_tunnelManagerLock);
    m_tunnelManager = manager;
  }
  // Leaves the manager to the test: the core's shutdown does not stop it.
  void dropManager() {
    std::lock_guard<std::mutex> guard(m_tunnelManagerLock);
    m_tunnelManager = nullptr;
  }

 private:
  static timings_t Timings(DWORD replyWaitMs) {
    timings_t t;
    t.idleWaitMs = 20;
    t.commandReplyWaitMs = replyWaitMs;
    return t;
  }
};

// A command listener of the test's: each connection gives one line, recorded, and gets the
// scripted reply (none when `reply` is empty: the connection is held open, unanswered, until
// the client closes it).
class ScriptedListener {
 public:
  explicit ScriptedListener(std::string reply) : m_reply(std::move(reply)) {
    m_socket = vemto_test::Listen(AF_INET, &m_port);
    m_thread = std::thread([this] { Serve(); });
  }
  ~ScriptedListener() {
    m_stop = true;
    closesocket(m_socket);
    m_thread.join();
  }
  USHORT port() const { return m_port; }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lines;
  }

 private:
  void Serve() {
    while (!m_stop) {
      SOCKET client = accept(m_socket, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;
      std::string line;
      char c = 0;
      while (recv(client, &c, 1, 0) == 1) {
        line.push_back(c);
        if (c == '\n') break;
      }
      {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.push_back(line);
      }
      if (!m_reply.empty()) {
        send(client, m_reply.data(), static_cast<int>(m_reply.size()), 0);
      } else {
        while (recv(client, &c, 1, 0) == 1) {
        }
      }
      closesocket(client);
    }
  }

  std::string m_reply;
  USHORT m_port = 0;
  SOCKET m_socket = INVALID_SOCKET;
  std::atomic<bool> m_stop{false};
  std::mutex m_lock;
  std::vector<std::string> m_lines;
  std::thread m_thread;
};

// The texts of the log records that begin with the prefix (record fields before the text left
// out, the line end too), from record number `from` on.
std::vector<std::string> Texts(URecordingLog& log, const std::string& prefix, size_t from = 0) {
  std::vector<std::string> out;
  const std::vector<std::string> lines = log.snapshot();
  for (size_t i = from; i < lines.size(); ++i) {
    std::string line = lines[i];
    const size_t at = line.find(", " + prefix);
    if (at == std::string::npos) continue;
    line = line.substr(at + 2);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    out.push_back(line);
  }
  return out;
}

client_params_t Params(int service, LPCWSTR host, USHORT port, LPCWSTR sessionId) {
  client_params_t params;
  params.server.service = service;
  params.server.host = host;
  params.server.port = port;
  params.sessionId = sessionId;
  return params;
}

class CoreCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { UCryptedString::Init(); }

  vemto_platform::TestRoot root_;
  URecordingLog log_{112};
};

StaticTunnelOptions LoopbackOptions() {
  StaticTunnelOptions options;
  options.portAutoIncrement = true;
  options.reconnectTimeout = 900000;
  options.reconnectDelay = 200;
  return options;
}

// Each command as the listener reads it and as the log shows it, with the reply logged.
TEST_F(CoreCommandsTest, EachCommandIsOneLineOnAConnectionOfItsOwn) {
  struct Case {
    const char* name;
    std::function<void(CommandCore&)> send;
    std::string line;
    std::string shown;
  };
  const std::string openLine =
      "cmd=open&type=2&host=&port=&local_host=127.0.0.1&local_port=44444&port_auto_increment=1&fastpppmode=0"
      "&tcp_reconnect_timeout=900000&tcp_reconnect_delay=200";
  const std::vector<Case> cases = {
      {"open", [](CommandCore& c) { c.openStaticTunnel(u"127.0.0.1", 44444, u"", LoopbackOptions()); }, openLine + "\n",
       openLine + "\\n"},
      {"open with DTLS and compression",
       [](CommandCore& c) {
         StaticTunnelOptions options = LoopbackOptions();
         options.dtlsPort = 4433;
         options.dtls12Supported = true;
         options.negotiateCompression = true;
         options.text = u"never sent";
         c.openStaticTunnel(u"127.0.0.1", 44444, u"", options);
       },
       openLine + "&tunnel_port_dtls=4433&real_ip=gw.example.com&dtls_v1_2_supported=1"
                  "&compression=NegotiateGZIPCompression\n",
       openLine + "&tunnel_port_dtls=4433&real_ip=gw.example.com&dtls_v1_2_supported=1"
                  "&compression=NegotiateGZIPCompression\\n"},
      {"close", [](CommandCore& c) { c.closeStaticTunnel(u"", 0, 2); }, "cmd=close&local_host=&local_port=0&type=2\n",
       "cmd=close&local_host=&local_port=0&type=2\\n"},
      {"start port redirector", [](CommandCore& c) { c.startPortRedirector(u"/Common/na&x=1"); },
       "cmd=start_port_redirector&resource_id=%2FCommon%2Fna%26x%3D1\n",
       "cmd=start_port_redirector&resource_id=%2FCommon%2Fna%26x%3D1\\n"},
      {"stop port redirector", [](CommandCore& c) { c.stopPortRedirector(u"na"); },
       "cmd=stop_port_redirector&resource_id=na\n", "cmd=stop_port_redirector&resource_id=na\\n"},
  };
  ScriptedListener listener("result=0\r\n");
  CommandCore core(Params(2, u"gw.example.com", 443, u"0123456789AB"));
  core.useListenerAt(listener.port());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    cases[i].send(core);
    ASSERT_EQ(i + 1, listener.lines().size());
    EXPECT_EQ(cases[i].line, listener.lines()[i]);
    EXPECT_EQ("Sending cmd: \"" + cases[i].shown + "\"", Texts(log_, "Sending cmd: ").at(i));
    EXPECT_EQ("Received response: result=0\\r\\n", Texts(log_, "Received response: ").at(i));
  }
}

// The session goes with the id protected (the manager turns it back) and is shown with the id's
// last 8 characters at most; SSLEnabled follows the gateway's scheme.
TEST_F(CoreCommandsTest, TheSessionCommandNeverCarriesTheIdInTheClear) {
  struct Case {
    int service;
    USHORT port;
    LPCWSTR id;
    std::string ssl;
    std::string shownId;
  };
  const std::vector<Case> cases = {
      {2, 443, u"0123456789AB", "1", "456789AB"},
      {2, 443, u"AB3de", "1", "AB3de"},
      {1, 80, u"0123456789AB", "0", "456789AB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.id));
    URecordingLog log(112);
    ScriptedListener listener("result=0\r\n");
    CommandCore core(Params(c.service, u"gw.example.com", c.port, c.id));
    core.useListenerAt(listener.port());
    core.sendSessionCommand(u"gw.example.com", c.port, c.id);
    ASSERT_EQ(1u, listener.lines().size());
    const std::string line = listener.lines()[0];
    const std::string head = "cmd=session&host=gw.example.com&port=" + std::to_string(c.port) + kUa + "&session=";
    const std::string tail = "&SSLEnabled=" + c.ssl + "&HTTPEnabled=1&TWyneEnabled=1&CtrlChannelEnabled=1\n";
    ASSERT_EQ(head, line.substr(0, head.size()));
    ASSERT_GT(line.size(), head.size() + tail.size());
    ASSERT_EQ(tail, line.substr(line.size() - tail.size()));
    CString sent(line.substr(head.size(), line.size() - head.size() - tail.size()).c_str());
    EXPECT_EQ(std::string::npos, line.find(U8(c.id)));
    ASSERT_TRUE(UCryptedString::DecryptString(sent));
    EXPECT_EQ(U8(c.id), U8(sent));
    // The display keeps its line feed as it is, and the id appears nowhere else in the log.
    const std::vector<std::string> shown = Texts(log, "Sending cmd: ");
    ASSERT_EQ(1u, shown.size());
    EXPECT_EQ("Sending cmd: \"" + head + c.shownId + tail + "\"", shown[0]);
    if (U8(c.id).size() > 8) {
      for (const std::string& record : log.snapshot()) EXPECT_EQ(std::string::npos, record.find(U8(c.id))) << record;
    }
  }
}

TEST_F(CoreCommandsTest, AValueThatWouldAddAnItemSendsNothing) {
  ScriptedListener listener("result=0\r\n");
  CommandCore core(Params(2, u"gw.example.com&cmd=exit", 443, u"s"));
  core.useListenerAt(listener.port());
  EXPECT_THROW(core.openStaticTunnel(u"127.0.0.1\r\n", 44444, u"", LoopbackOptions()), UException);
  EXPECT_THROW(core.openStaticTunnel(u"127.0.0.1", 44444, u"a&b", LoopbackOptions()), UException);
  StaticTunnelOptions dtls = LoopbackOptions();
  dtls.dtlsPort = 4433;
  EXPECT_THROW(core.openStaticTunnel(u"127.0.0.1", 44444, u"", dtls), UException);  // real_ip
  EXPECT_THROW(core.closeStaticTunnel(u"h&x", 0, 2), UException);
  EXPECT_THROW(core.sendSessionCommand(u"gw\n", 443, u"s"), UException);
  // A session id that cannot be protected is not sent either.
  ucrypted_string_detail::BindProtection(nullptr, nullptr);
  EXPECT_THROW(core.sendSessionCommand(u"gw.example.com", 443, u"s"), UException);
  UCryptedString::Init();
  // Everything failed before a connection was made: the next command is the first the
  // listener sees.
  core.closeStaticTunnel(u"", 0, 2);
  EXPECT_EQ(std::vector<std::string>{"cmd=close&local_host=&local_port=0&type=2\n"}, listener.lines());
  EXPECT_EQ(1u, Texts(log_, "Sending cmd: ").size());
}

// No manager at all is a failure; a manager that does not listen, or does not answer within the
// bound, leaves an empty reply and no failure.
TEST_F(CoreCommandsTest, AManagerThatDoesNotAnswerLeavesAnEmptyResponse) {
  {
    CommandCore core(Params(2, u"gw", 443, u"s"));
    try {
      core.closeStaticTunnel(u"", 0, 2);
      ADD_FAILURE() << "no exception";
    } catch (const UException& e) {
      EXPECT_EQ(-1, e.getErrorCode());
      EXPECT_EQ("pointer is NULL", U8(e.getMessage()).substr(U8(e.getMessage()).size() - 15));
    }
    EXPECT_TRUE(Texts(log_, "Received response: ").empty());
  }
  {
    USHORT closedPort = 0;
    closesocket(vemto_test::Listen(AF_INET, &closedPort));
    CommandCore core(Params(2, u"gw", 443, u"s"));
    core.useListenerAt(closedPort);
    core.stopPortRedirector(u"na");
    EXPECT_EQ(std::vector<std::string>{"Received response: "}, Texts(log_, "Received response: "));
  }
  {
    ScriptedListener silent("");
    CommandCore core(Params(2, u"gw", 443, u"s"), 300);
    core.useListenerAt(silent.port());
    core.stopPortRedirector(u"na");
    EXPECT_EQ(std::vector<std::string>{"cmd=stop_port_redirector&resource_id=na\n"}, silent.lines());
    EXPECT_EQ((std::vector<std::string>{"Received response: ", "Received response: "}),
              Texts(log_, "Received response: "));
    EXPECT_TRUE(log_.contains("no reply from the tunnel manager in time (ms), 300"));
  }
}

// What the reconnect of the control channel does in each case: the failures it raises and the
// attempts it logs.
TEST_F(CoreCommandsTest, ControlChannelReconnect) {
  struct Case {
    const char* name;
    state::value sessionState;
    LPCWSTR sessionId;
    bool withClient;
    bool stop;
    int code;  // 0: returns without raising
    std::string text;
    int attempts;
  };
  const int kCancelled = static_cast<int>(0xC5000001u);
  const int kNoSession = static_cast<int>(0xC5000005u);
  const std::vector<Case> cases = {
      {"disconnected", state::disconnected, u"s", true, false, 0, "", 0},
      {"logged out", state::logged_out, u"s", true, true, 0, "", 0},
      {"stop requested", state::connected, u"s", true, true, kCancelled, "cancelled", 0},
      {"no session", state::connecting, u"", true, false, kNoSession, "no valid session id", 0},
      {"no client", state::connected, u"s", false, false, -1, "pointer is NULL", 0},
      {"five failures", state::connected, u"s", true, false, -1, "failed to open control channel to the server", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    URecordingLog log(112);
    CommandCore core(Params(2, u"gw", 443, c.sessionId));
    core.session().setState(c.sessionState, 0);
    // A client without a transport fails each connect at once.
    UAutoRefPtr<ULithweaveClient::CtrlChannelClient> client;
    if (c.withClient) client = new ULithweaveClient::CtrlChannelClient();
    UAutoRefPtr<UChannelChain> transport;
    core.exchangeCtrlChannel(client, transport);
    std::atomic<bool> stop{c.stop};
    int code = 0;
    std::string text;
    try {
      core.ctrlChannelConnect(stop);
    } catch (const UException& e) {
      code = e.getErrorCode();
      text = U8(e.getMessage());
    }
    EXPECT_EQ(c.code, code);
    EXPECT_NE(std::string::npos, text.find(c.text)) << text;
    const std::vector<std::string> failures = Texts(log, "failed to open control channel to the server (attempt");
    ASSERT_EQ(static_cast<size_t>(c.attempts), failures.size());
    for (int i = 0; i < c.attempts; ++i)
      EXPECT_EQ("failed to open control channel to the server (attempt, result), " + std::to_string(i + 1) + ", -1",
                failures[static_cast<size_t>(i)]);
    if (c.code == 0) {
      EXPECT_EQ(std::vector<std::string>{"wrong state, " + U8(state::valueToString(c.sessionState))},
                Texts(log, "wrong state"));
    }
  }
}

// The primary gateway's addresses against the one stored at logon, with the names of a hosts
// file of the test's own; the reconnect notice looks only while the session is up.
TEST_F(CoreCommandsTest, PrimaryAddressChange) {
  vemto_platform::TestHostsFile hosts;
  if (!hosts.skipReason().empty()) GTEST_SKIP() << hosts.skipReason();
  struct Case {
    std::string lines;
    LPCWSTR stored;
    bool changed;
    std::string current;  // the log's list when changed
  };
  const std::vector<Case> cases = {
      {"10.0.0.1 gw.corp.example\n", u"", true, "10.0.0.1,"},
      {"10.0.0.1 gw.corp.example\n", u"10.0.0.1", false, ""},
      {"10.0.0.1 gw.corp.example\n", u"10.0.0.2", true, "10.0.0.1,"},
      {"10.0.0.1 gw.corp.example\n10.0.0.2 gw.corp.example\n", u"10.0.0.2", false, ""},
      {"10.0.0.1 gw.corp.example\n10.0.0.2 gw.corp.example\n", u"10.0.0.9", true, "10.0.0.1,10.0.0.2,"},
      {"10.0.0.1 other.corp.example\n", u"", false, ""},  // the name does not resolve
  };
  CommandCore core(Params(2, u"gw.corp.example", 443, u"s"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines + U8(c.stored));
    hosts.Set(c.lines);
    // The fixture's logger: the core's worker writes to it meanwhile.
    const size_t mark = log_.snapshot().size();
    core.m_primaryServerAddress = c.stored;
    EXPECT_EQ(c.changed, core.HasPrimaryIPAddressChanged());
    const std::vector<std::string> told = Texts(log_, "Primary IP changed.", mark);
    if (c.changed) {
      EXPECT_EQ(std::vector<std::string>{"Primary IP changed. Previous: " + U8(c.stored) + " Current: " + c.current},
                told);
    } else {
      EXPECT_TRUE(told.empty());
    }
  }

  hosts.Set("10.0.0.1 gw.corp.example\n");
  core.m_primaryServerAddress = u"10.0.0.2";
  for (state::value quiet : {state::disconnecting, state::disconnected}) {
    const size_t mark = log_.snapshot().size();
    core.session().setState(quiet, 0);
    core.OnReconnect();
    EXPECT_FALSE(core.m_primaryAddressChanged.load());
    const std::vector<std::string> lines = log_.snapshot();
    for (size_t i = mark; i < lines.size(); ++i)
      EXPECT_EQ(std::string::npos, lines[i].find("HasPrimaryIPAddressChanged")) << "in state " << quiet;
  }
  core.session().setState(state::connected, 0);
  core.m_primaryServerAddress = u"10.0.0.1";
  core.OnReconnect();
  EXPECT_FALSE(core.m_primaryAddressChanged.load());
  core.m_primaryServerAddress = u"10.0.0.2";
  core.OnReconnect();
  EXPECT_TRUE(core.m_primaryAddressChanged.load());
}

}  // namespace
