// The client core's answers to host events, raised through HandleEvent as the tunnel stack
// raises them: one table over a core without control channel, with one whose configuration
// has not been announced, and with a configured one; the control channel's start against a
// peer of the test; client certificates from the configured store; server chains checked
// without asking; the second interface; and the return to the primary gateway.
#include "client/zeph_client_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/lock_callback.h"
#include "base/recording_log.h"
#include "base/restart_flag.h"
#include "client/events_test_util.h"
#include "ctrlchannel/ctrl_channel_test_util.h"
#include "platform/code_signing.h"
#include "platform/errors.h"
#include "platform/testing/test_pki.h"
#include "platform/testing/test_root.h"
#include "platform/testing/test_sockets.h"
#include "platform/utf.h"
#include "platform/wincrypt.h"

namespace vemto {
namespace clientAPI {
namespace {

using events_test::Core;
using events_test::Text;
using lithweave_test::Bytes;
using lithweave_test::cat;
using lithweave_test::str;
using lithweave_test::tlv;
using lithweave_test::u16;
using lithweave_test::u32;
using ULithweaveClient::CtrlChannelClient;
using vemto_platform::TestPki;

// ---- configuration frames, from the wire tables ---------------------------------------------

// A codec record with the members named by their tags (1 adaptive, 2 null, 3 LZO, 4 Deflate,
// 5 bzip2).
Bytes codecs(std::vector<WORD> tags) {
  // Appends one empty-valued member per tag in the given order, so {2, 3} yields a tag-2 member
  // and then a tag-3 member, and an empty list yields an empty record. The table's expected texts
  // show tag 4 naming no codec.
  Bytes body;
  for (WORD t : tags) body = cat({body, tlv(t, {})});
  return body;
}
// Every scope carries all three members even when a text is empty. The answers show that an empty
// DNS text keeps the scope out of the DNS list and an empty TCP text keeps it out of the layer-4
// list.
Bytes scope(const std::string& dns, const std::string& tcp, std::vector<WORD> codecTags) {
  return cat({tlv(1, str(dns)), tlv(2, str(tcp)), tlv(3, codecs(codecTags))});
}
// Items are numbered by position from 1, so the third item goes under tag 3.
Bytes listOf(const std::vector<Bytes>& items) {
  Bytes body;
  for (size_t i = 0; i < items.size(); ++i) body = cat({body, tlv(static_cast<WORD>(i + 1), items[i])});
  return body;
}
// The id goes under member 1 and the numbered scopes under member 2, all inside one outer frame;
// configure dispatches on the decoded message's type.
Bytes networkAccess(const std::string& id, const std::vector<Bytes>& scopes) {
  return tlv(0x0107, cat({tlv(1, str(id)), tlv(2, listOf(scopes))}));
}
// Route scopes carry no id. The table expects them after an id's own scopes, and alone for an id
// such as "NA1" that has no message of its own.
Bytes routeInfo(const std::vector<Bytes>& scopes) { return tlv(0x0103, listOf(scopes)); }

// One application tunnel; empty texts and a zero osType leave the optional member out.
struct AppTunnel {
  // Address and host become members 1 and 2 only when non-empty. Tunnel 1 has an address but no
  // host, and the table expects that address as both remote_host1 and remote_host_ip1.
  std::string address, host, port;
  // Always written as member 4, so a zero protocol still reaches the answer, as protocol1=0.
  DWORD protocol;
  std::vector<WORD> codecTags;
  // Member 6, sent only when non-zero.
  DWORD osType;
  // Members 7 and 8, each left out when empty. Only tunnel 0 answers app_path and app_param;
  // tunnels 1 and 2, with osType 2 and 3, send a path and parameters that their answers leave out.
  std::string path, param;
  std::vector<std::string> addresses;
};
// Members are appended in ascending tag order, and optional ones are skipped rather than sent
// empty.
Bytes appTunnel(const AppTunnel& t) {
  Bytes body;
  if (!t.address.empty()) body = cat({body, tlv(1, str(t.address))});
  if (!t.host.empty()) body = cat({body, tlv(2, str(t.host))});
  // Port, protocol and codec record are always present. A tunnel with no codec tags therefore
  // sends an empty record, and the table expects an empty compression value for it.
  body = cat({body, tlv(3, str(t.port)), tlv(4, u32(t.protocol)), tlv(5, codecs(t.codecTags))});
  if (t.osType) body = cat({body, tlv(6, u32(t.osType))});
  if (!t.path.empty()) body = cat({body, tlv(7, str(t.path))});
  if (!t.param.empty()) body = cat({body, tlv(8, str(t.param))});
  if (!t.addresses.empty()) {
    std::vector<Bytes> items;
    for (const std::string& a : t.addresses) items.push_back(str(a));
    body = cat({body, tlv(9, listOf(items))});
  }
  return body;
}
// Tunnels become numbered items in their given order, so position fixes the index suffix of their
// keys: the first tunnel answers remote_host0.
Bytes applicationAccess(const std::string& id, const std::vector<AppTunnel>& tunnels) {
  std::vector<Bytes> items;
  for (const AppTunnel& t : tunnels) items.push_back(appTunnel(t));
  return tlv(0x0106, cat({tlv(1, str(id)), tlv(2, listOf(items))}));
}
// The source count is one byte under member 1; the repair count is fixed at 2 and the queue size
// at 300. An empty member 4 is sent only for lzo, and it adds NegotiateLZOCompression to the
// FECCodecs answer.
Bytes fecTunnel(BYTE source, bool lzo) {
  Bytes body = cat({tlv(1, {source}), tlv(2, {2}), tlv(3, u16(300))});
  if (lzo) body = cat({body, tlv(4, {})});
  // Members 5, 6, 9 and 10 are fixed. Of these, only the 5 shows in the answer, as
  // FECDecodeKeepAliveInterval, which leaves the answer with five keys.
  return tlv(0x0108, cat({body, tlv(5, u16(5)), tlv(6, u16(20)), tlv(9, u32(70000)), tlv(10, u16(1000))}));
}

// The configuration a server pushes, fed to the client's sink as its worker would.
void configure(CtrlChannelClient& client, const std::vector<Bytes>& frames) {
  // The sink takes the messages between begin and end. Each frame here holds one message, and only
  // the first message decoded from it is used.
  client.OnConfigBeginMsg();
  for (const Bytes& frame : frames) {
    auto message = ctrl_test::decodeAll(ctrl_test::bytes(frame)).at(0);
    // A message matching none of the four casts is passed over.
    if (auto* m = dynamic_cast<URouteInfoMsg*>(message.get())) client.OnRouteInfoMsg(m);
    if (auto* m = dynamic_cast<UApplicationAccessMsg*>(message.get())) client.OnApplicationAccessMsg(m);
    if (auto* m = dynamic_cast<UNetworkAccessMsg*>(message.get())) client.OnNetworkAccessMsg(m);
    if (auto* m = dynamic_cast<UFecTunnelMsg*>(message.get())) client.OnFecTunnelMsg(m);
  }
  client.OnConfigEndMsg();
}

// One FEC message, with source 4 and no LZO. The table installs it without announcing it: the FEC
// answer already reflects it, while the application answer still reports no configuration and the
// generation stays 0.
const std::vector<Bytes> kFirstConfiguration = {fecTunnel(4, false)};

// Built to reach the edge cases the table checks. na1 has a scope with no DNS name, one with no
// TCP range, and "*.CORP.example:53", which differs from "*.corp.example:53" only in case. The
// expected DNS list keeps the first spelling with the later scope's NULL codec text, while the
// first scope's TCP entry keeps BZIP2. "bad" has a second tunnel with neither host nor address. Of
// the two FEC messages, only the first (source 7, with LZO) is answered.
const std::vector<Bytes> kConfiguration = {
    routeInfo({scope("r.corp.example:53", "172.16.0.0/12:1-65535", {2})}),
    networkAccess("na1",
                  {scope("*.corp.example:53", "10.0.0.0/8:1-65535", {5}), scope("", "192.168.0.0/16:443", {2, 3}),
                   scope("dns.only.example:53", "", {1, 2, 3, 4, 5}), scope("*.CORP.example:53", "", {2})}),
    applicationAccess("app1",
                      {{"10.1.2.3", "intranet.corp.example", "80,443", 443, {2, 3}, 1, "C:\\app.exe", "-x", {}},
                       {"10.1.2.4", "", "22", 0, {5}, 2, "/usr/bin/ssh", "-l", {}},
                       {"", "", "21", 21, {}, 3, "/bin/ftp", "-p", {"10.1.2.5", "10.1.2.6"}},
                       {"", "files.corp.example", "445", 0, {}, 1, "", "", {}}}),
    applicationAccess("bad", {{"", "a.corp.example", "1", 80, {2}, 0, "", "", {}}, {"", "", "2", 80, {2}, 0, "", "", {}}}),
    fecTunnel(7, true),
    fecTunnel(8, false),
};

// ---- what an event answered, as one text ------------------------------------------------------

std::string List(const UPropertyList& list) { return Text(list.toString(u';', u'=')); }

// The output starts as "left over" and its length is reported, so the expected length shows the
// answer replaced the whole text with kSettingsText.
std::string Settings(Core& c) {
  CString out(u"left over");
  const int answer = c.HandleEvent(EVENT_TYPE_TUNNEL_SETTINGS_GET, 0, &out, nullptr, nullptr);
  return std::to_string(answer) + "|" + std::to_string(out.GetLength()) + "|" + Text(out);
}
// Both lists are seeded. The expected answers show "stale" gone from the layer-4 list while "kept"
// stays in the DNS list, even without a channel, so only the first list is emptied before filling.
std::string NAConfig(Core& c, LPCWSTR id) {
  UPropertyList layer4, dns;
  layer4.setProperty(u"stale", u"1");
  dns.setProperty(u"kept", u"1");
  const int answer = c.HandleEvent(EVENT_TYPE_LITHWEAVE_NA_RESOURCE_CONF_GET, 0, &layer4, &dns, id);
  return std::to_string(answer) + "|" + List(layer4) + "|" + List(dns);
}
// The seeded "stale" is gone from every expected answer, failed ones included, so the list is
// emptied whatever the answer.
std::string AppConfig(Core& c, LPCWSTR id) {
  UPropertyList list;
  list.setProperty(u"stale", u"1");
  const int answer = c.HandleEvent(EVENT_TYPE_LITHWEAVE_APP_RESOURCE_CONF_GET, 0, &list, nullptr, id);
  return std::to_string(answer) + "|" + List(list);
}
// Seeded in the same way; without a channel the answer is 0 with an empty list.
std::string Fec(Core& c) {
  UPropertyList list;
  list.setProperty(u"stale", u"1");
  const int answer = c.HandleEvent(EVENT_TYPE_FEC_CONF_GET, 0, &list, nullptr, nullptr);
  return std::to_string(answer) + "|" + List(list);
}
// Seeded with 7, so an answer of 0 shows the count was written. The table expects 0 until the
// announcement and 1 after the first announcement.
std::string Generation(Core& c) {
  int value = 7;
  const int answer = c.HandleEvent(EVENT_TYPE_LITHWEAVE_CONFIGURATION_GENERATION, 0, &value, nullptr, nullptr);
  return std::to_string(answer) + "|" + std::to_string(value);
}
// Both outputs are seeded. Without a channel the table expects 3 with code -1 and an empty
// address; with mode 2 it expects 0 with code 11001 and an empty address.
std::string Resolve(Core& c, DWORD mode) {
  CString address(u"left over");
  int code = 7;
  const int answer = c.HandleEvent(EVENT_TYPE_TUNNEL_REMOTE_HOST_RESOLVE, mode, &code, &address, u"intranet.corp.example");
  return std::to_string(answer) + "|" + std::to_string(code) + "|" + Text(address);
}
// The answer, the kinds this event queued, the restart flag and the stop flag.
std::string Raise(Core& c, UEventType type, DWORD number) {
  // Only the kinds queued by this one event are reported, joined by commas, because the queue
  // still holds those of earlier rows while the worker is held.
  const size_t before = c.queuedKinds().size();
  // bCanRestartSNService is process-wide, so its value carries across rows: it is first set by the
  // close with an unknown reason and stays set in every later row.
  const int answer = c.HandleEvent(type, number, nullptr, nullptr, nullptr);
  std::string queued;
  const std::vector<std::string> kinds = c.queuedKinds();
  for (size_t i = before; i < kinds.size(); ++i) queued += (queued.empty() ? "" : ",") + kinds[i];
  return std::to_string(answer) + "|" + queued + "|restart=" + std::to_string(bCanRestartSNService.load()) +
         "|stop=" + std::to_string(c.stopRequested());
}
std::string Credentials(Core& c) {
  // Seeded with "x" and "y", so the answer shows both were replaced by the fixture's user name and
  // password.
  CString user(u"x"), password(u"y");
  const int answer = c.GetEventHandler2()->GetStringPair(user, password);
  return std::to_string(answer) + "|" + Text(user) + "|" + Text(password);
}
std::string Device(Core& c) {
  UEventInfoRecord record;
  // Every number starts at 9 and every string at "x". The expected record has each number 0 and
  // each string empty except the last two, which take clientType and clientVersion.
  record.number1 = record.number2 = record.number3 = record.number4 = 9;
  for (CString& s : record.strings) s = u"x";
  const int answer = c.GetEventHandler2()->GetInfoRecord(record);
  std::string out = std::to_string(answer) + "|" + std::to_string(record.number1) + std::to_string(record.number2) +
                    std::to_string(record.number3) + std::to_string(record.number4);
  for (const CString& s : record.strings) out += "|" + Text(s);
  return out;
}

// The fixed text the settings event returns; the row also checks its length.
const char kSettingsText[] =
    "<?xml version=\"1.0\"?> <result><code>0</code><show_remote_address>1</show_remote_address></result>";

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flag is a global, so each test starts and ends with it false, and the table's early rows
    // expect restart=0.
    bCanRestartSNService = false;
    params_.userName = u"alice";
    params_.password = u"s3cret";
    params_.clientType = u"sentrel";
    params_.clientVersion = u"7261.2025.1009.1418";
    params_.clientCertStoreLocation = CERT_SYSTEM_STORE_CURRENT_USER;
    params_.clientCertStoreName = u"Sentrel-Client";
    // MakeCore receives destroyed_, which TearDown expects to read 1 once the core is released.
    core_ = events_test::MakeCore(params_, &destroyed_);
  }
  void TearDown() override {
    // Cleared before the core is released, because the start test registers the core as the
    // default handler.
    USetDefaultEventHandler(nullptr);
    core_.reset();
    EXPECT_EQ(1, destroyed_.load());
    bCanRestartSNService = false;
  }

  vemto_platform::TestRoot root_;
  // Collects the lines the core logs; rows and tests search it with contains.
  URecordingLog log_{112};
  client_params_t params_;
  std::atomic<int> destroyed_{0};
  UAutoRefPtr<Core> core_;
};

// Rows run in order on one core, and each depends on the state earlier rows left. The channel
// installed by one row's before hook serves every later row, and the exit command comes last
// because it ends the worker.
TEST_F(EventsTest, AnswersBeforeAndAfterTheConfiguration) {
  // The worker takes no message during the table: what the events queue stays to be read.
  events_test::WorkerHold hold(*core_);
  // One client for the whole table. Configuring it again in the announcement row replaces the
  // first configuration on the installed channel, as the FEC answer moving from 4 to 7 shows.
  UAutoRefPtr<CtrlChannelClient> client(new CtrlChannelClient());

  struct Case {
    const char* what;
    std::function<void()> before;  // the state the row needs, made before it runs
    std::function<std::string(Core&)> run;
    std::string expected;
    std::string logged;  // a text the row logs, or ""
  } cases[] = {
      // No control channel.
      {"settings are a fixed text", nullptr, Settings, std::string("0|97|") + kSettingsText, ""},
      {"NA config without channel", nullptr, [](Core& c) { return NAConfig(c, u"na1"); }, "0||kept=1", ""},
      {"app config without channel", nullptr, [](Core& c) { return AppConfig(c, u"app1"); }, "-1|",
       "m_pLithweaveCtrlClient is NULL"},
      {"FEC without channel", nullptr, Fec, "0|", ""},
      {"resolve without channel", nullptr, [](Core& c) { return Resolve(c, 0); }, "3|-1|", ""},
      {"generation before the configuration", nullptr, Generation, "0|0", ""},
      {"event 16", nullptr, [](Core& c) { return Raise(c, EVENT_TYPE_IS_OPEN_CONNECTION, 0); },
       "3||restart=0|stop=0", ""},
      {"an event no slot takes", nullptr, [](Core& c) { return Raise(c, EVENT_TYPE_CHANGE_TUNNEL_SID, 4); },
       "3||restart=0|stop=0", "Unknown event"},
      {"QELD stop", nullptr, [](Core& c) { return Raise(c, EVENT_TYPE_QELD_STOP, 0); }, "0||restart=0|stop=0", ""},
      // A channel whose configuration has arrived but was not announced yet.
      {"app config before the announcement",
       [&] {
         // The configuration is fed before install, so the channel the core receives already holds
         // it but nothing has announced it.
         configure(*client, kFirstConfiguration);
         core_->install(client);
       },
       [](Core& c) { return AppConfig(c, u"app1"); }, "-1|", "no configuration"},
      {"FEC without LZO", nullptr, Fec,
       "0|FECSourcePackets=4;FECRepairPackets=2;FECDecodeQueueSize=300;FECDecodeKeepAliveInterval=5;"
       "FECCodecs=NegotiateNULLCompression",
       ""},
      {"generation still 0", nullptr, Generation, "0|0", ""},
      // The configuration announced.
      {"new configuration",
       [&] { configure(*client, kConfiguration); },
       [](Core& c) { return Raise(c, EVENT_TYPE_LITHWEAVE_CTRL_CHANNEL_NEW_CONFIG, 0); }, "0||restart=0|stop=0",
       "EVENT_TYPE_LITHWEAVE_CTRL_CHANNEL_NEW_CONFIG event"},
      {"generation 1", nullptr, Generation, "0|1", ""},
      {"NA scopes with their codec texts", nullptr, [](Core& c) { return NAConfig(c, u"na1"); },
       "0|10.0.0.0/8:1-65535=NegotiateBZIP2Compression;"
       "192.168.0.0/16:443=NegotiateNULLCompression,NegotiateLZOCompression,;"
       "172.16.0.0/12:1-65535=NegotiateNULLCompression,"
       "|kept=1;*.corp.example:53=NegotiateNULLCompression,;"
       "dns.only.example:53=NegotiateADAPTIVECompression,NegotiateNULLCompression,NegotiateLZOCompression,"
       "NegotiateBZIP2Compression;r.corp.example:53=NegotiateNULLCompression,",
       ""},
      {"NA id without its own message: the route scopes", nullptr, [](Core& c) { return NAConfig(c, u"NA1"); },
       "0|172.16.0.0/12:1-65535=NegotiateNULLCompression,|kept=1;r.corp.example:53=NegotiateNULLCompression,", ""},
      {"app tunnels", nullptr, [](Core& c) { return AppConfig(c, u"app1"); },
       "0|resource_id=app1;tunnel_count=4;"
       "remote_host0=intranet.corp.example;remote_host_ip0=10.1.2.3;remote_port0=80,443;"
       "compression0=NegotiateNULLCompression,NegotiateLZOCompression,;app_path0=C:\\app.exe;app_param0=-x;protocol0=443;"
       "remote_host1=10.1.2.4;remote_host_ip1=10.1.2.4;remote_port1=22;compression1=NegotiateBZIP2Compression;"
       "protocol1=0;"
       "remote_host2=10.1.2.5;remote_host_ip2=10.1.2.5;remote_port2=21;compression2=;protocol2=21;"
       "remote_host3=files.corp.example;remote_port3=445;compression3=;protocol3=0",
       ""},
      {"a tunnel with neither host nor address", nullptr, [](Core& c) { return AppConfig(c, u"bad"); },
       "-1|resource_id=bad;tunnel_count=2;remote_host0=a.corp.example;remote_port0=1;"
       "compression0=NegotiateNULLCompression,;protocol0=80",
       "invalid configuration with empty host and address values"},
      {"an unknown app id", nullptr, [](Core& c) { return AppConfig(c, u"APP1"); }, "-1|",
       "requested resource was not found"},
      {"FEC of the first message", nullptr, Fec,
       "0|FECSourcePackets=7;FECRepairPackets=2;FECDecodeQueueSize=300;FECDecodeKeepAliveInterval=5;"
       "FECCodecs=NegotiateNULLCompression,NegotiateLZOCompression",
       ""},
      {"resolve mode 2 asks nothing", nullptr, [](Core& c) { return Resolve(c, 2); }, "0|11001|", ""},
      // Close reasons: the worker's follow-up and the restart flag.
      {"session invalid", nullptr,
       [](Core& c) { return Raise(c, EVENT_TYPE_LITHWEAVE_CTRL_CHANNEL_CLOSED, 0xC0000520); },
       "0|session_invalid,logout|restart=0|stop=0", "session is not valid - server disconnected"},
      {"closed by the server", nullptr,
       [](Core& c) { return Raise(c, EVENT_TYPE_LITHWEAVE_CTRL_CHANNEL_CLOSED, 0xC5002001); },
       "0|ctrl_channel_reconnect|restart=0|stop=0", "server closed control channel connection"},
      {"closed by the client", nullptr,
       [](Core& c) { return Raise(c, EVENT_TYPE_LITHWEAVE_CTRL_CHANNEL_CLOSED, 0xC5002002); },
       "0|ctrl_channel_reconnect|restart=0|stop=0", "client closed control channel connection"},
      {"another reason", nullptr,
       [](Core& c) { return Raise(c, EVENT_TYPE_LITHWEAVE_CTRL_CHANNEL_CLOSED, 0xC5002003); },
       "0|ctrl_channel_reconnect|restart=1|stop=0", "Control channel closed with error: 3305119747"},
      {"tunnel reconnect", nullptr, [](Core& c) { return Raise(c, EVENT_NOTIFY_RECONNECT, 0); },
       "0|tunnel_reconnect|restart=1|stop=0", "Notify about tunnel reconnect"},
      // No filter service answers here: neither switch completes.
      {"port redirector on without a filter service", nullptr,
       [](Core& c) { return Raise(c, EVENT_TYPE_PORT_REDIRECTOR_STATE_SET, 7); }, "-1||restart=1|stop=0",
       "Enabling Port Redirector ... "},
      {"port redirector off without a filter service", nullptr,
       [](Core& c) { return Raise(c, EVENT_TYPE_PORT_REDIRECTOR_STATE_SET, 0); }, "-1||restart=1|stop=0",
       "Shutting down to Port Redirector ... "},
      // The second interface.
      {"credentials", nullptr, Credentials, "0|alice|s3cret", ""},
      {"device record", nullptr, Device, "0|0000|||||||||||sentrel|7261.2025.1009.1418", ""},
      // Last: the exit command ends the worker.
      {"exit command", nullptr, [](Core& c) { return Raise(c, EVENT_TYPE_EXIT_CMD, 0); }, "0||restart=1|stop=1",
       "EXIT_CMD - closing app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The before hook runs before the log is cleared, so only lines from the row's own event are
    // searched.
    if (c.before) c.before();
    log_.lines.clear();
    EXPECT_EQ(c.expected, c.run(*core_));
    if (!c.logged.empty()) {
      EXPECT_TRUE(log_.contains(c.logged)) << testing::PrintToString(log_.lines);
    }
    if (c.expected.compare(0, 2, "-1") == 0) {
      EXPECT_FALSE(log_.contains(", complete")) << "a failed answer never says it completed";
    }
  }
  // The configuration stays recorded even after the exit command has run.
  EXPECT_TRUE(core_->configurationReceived());
  hold.Release();
}

// Both events answer 3, but only the second may log "Unknown event" together with its name.
TEST_F(EventsTest, EventSixteenLogsNothingAndUnknownEventsLogTheirName) {
  log_.lines.clear();
  EXPECT_EQ(3, core_->HandleEvent(EVENT_TYPE_IS_OPEN_CONNECTION, 0, nullptr, nullptr, nullptr));
  for (const std::string& line : log_.snapshot()) EXPECT_EQ(std::string::npos, line.find("Unknown event")) << line;
  EXPECT_EQ(3, core_->HandleEvent(EVENT_TYPE_CHANGE_TUNNEL_SID, 0, nullptr, nullptr, nullptr));
  EXPECT_TRUE(log_.contains("Unknown event, EVENT_TYPE_CHANGE_TUNNEL_SID"));
}

// ---- the control channel's start ----------------------------------------------------------------

TEST_F(EventsTest, StartFailsWithTheConnectResultAndLogsOnlyTheSessionsTail) {
  USHORT port = 0;
  // A port is opened only to learn a free number; closing it at once leaves a port the start
  // cannot reach.
  SOCKET closed = vemto_test::Listen(AF_INET, &port);
  closesocket(closed);  // nothing listens there now
  // A copy, because the event takes the port through a pointer.
  const USHORT target = port;
  // The expected log shows the two flags combined as 1025. Of the 19-character session, only its
  // last 8 characters, "bcdefXYZ", may appear.
  const int answer = core_->HandleEvent(EVENT_TYPE_QELD_START, U_ENABLE_SOCKET_CHANNEL | U_USE_BLOCKING_SOCKET,
                                        const_cast<LPWSTR>(u"127.0.0.1"), const_cast<USHORT*>(&target),
                                        u"0123456789abcdefXYZ");
  EXPECT_EQ(-1, answer);
  EXPECT_TRUE(log_.contains("session=bcdefXYZ, flags=1025")) << testing::PrintToString(log_.lines);
  // No line may hold the session's first 11 characters, so no logged text carries any part before
  // the tail.
  for (const std::string& line : log_.snapshot()) EXPECT_EQ(std::string::npos, line.find("0123456789a")) << line;
  EXPECT_TRUE(log_.contains("establishing control channel connection"));
  EXPECT_TRUE(log_.contains("error: failed to open control channel to the server error="));
  EXPECT_TRUE(log_.contains("m_LithweaveCtrlClient->connect() failed"));
  EXPECT_FALSE(log_.contains("control channel established"));
  // The failed client stays in place until the next start or stop.
  EXPECT_TRUE(core_->getCtrlChannelClient());
  EXPECT_TRUE(core_->getCtrlChannelTransport());
}

TEST_F(EventsTest, StartConnectsTakesTheConfigurationAndAReplacementClosesTheOldChannelFirst) {
  // Registers the core as the default event handler for this test only; TearDown clears it.
  USetDefaultEventHandler(core_.get());
  // The peer pushes one configuration: begin, na1 with a single TCP-only scope using BZIP2, then
  // end. Both starts connect to this same peer.
  events_test::ConfigurationPeer peer({lithweave_test::cat({ctrl_test::confBegin(), networkAccess("na1", {scope(
                                                                "", "10.0.0.0/8:1-65535", {5})}),
                                                            ctrl_test::confEnd()})});
  // Holding the worker keeps queued follow-ups in the queue, so their count can be compared before
  // and after.
  events_test::WorkerHold hold(*core_);
  ASSERT_EQ(0, peer.Start(*core_)) << testing::PrintToString(log_.lines);
  EXPECT_TRUE(log_.contains("control channel established"));
  EXPECT_TRUE(core_->configurationReceived());
  // The peer's configuration counts as announced without raising the new-configuration event here.
  EXPECT_EQ("0|1", Generation(*core_));
  EXPECT_EQ("0|10.0.0.0/8:1-65535=NegotiateBZIP2Compression|kept=1", NAConfig(*core_, u"na1"));
  // Kept so the old channel's state can still be read after it is replaced.
  UAutoRefPtr<CtrlChannelClient> first = core_->getCtrlChannelClient();

  // A second start while the first channel runs: the first is closed before its chain goes
  // (its thread reads that chain), and its close asks for no reconnect.
  const size_t queued = core_->queuedKinds().size();
  ASSERT_EQ(0, peer.Start(*core_));
  EXPECT_NE(first.get(), core_->getCtrlChannelClient().get());
  EXPECT_EQ(ULithweaveClient::CtrlChannelState::closed, first->getState());
  EXPECT_TRUE(peer.WaitEnded(1));
  EXPECT_TRUE(log_.contains("client closed control channel connection"));
  EXPECT_EQ(queued, core_->queuedKinds().size()) << testing::PrintToString(core_->queuedKinds());
  first.reset();

  // The stop releases the channel; its close asks for a reconnect as any close does.
  core_->stopQELD();
  EXPECT_FALSE(core_->getCtrlChannelClient());
  EXPECT_FALSE(core_->getCtrlChannelTransport());
  EXPECT_TRUE(peer.WaitEnded(2));
  EXPECT_EQ(queued + 1, core_->queuedKinds().size());
}

// ---- certificates --------------------------------------------------------------------------------

std::string CommonName(PCCERT_CONTEXT cert) {
  // A missing certificate gives "(none)"; the zeroed buffer of 256 wide characters gives an empty
  // name if nothing is written.
  if (!cert) return "(none)";
  WCHAR name[256] = {};
  CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256);
  return Text(name);
}

TEST_F(EventsTest, ClientCertificatesComeFromTheConfiguredStoreWithoutADialog) {
  const TestPki& pki = TestPki::Get();
  // The current user's "MY" store gets one client identity, and the store the fixture configures
  // gets another, so the chosen name shows which store was read.
  vemto_platform::InstallIdentity(CERT_SYSTEM_STORE_CURRENT_USER, u"MY", pki.clients[0], root_.path());
  vemto_platform::InstallIdentity(CERT_SYSTEM_STORE_CURRENT_USER, u"Sentrel-Client", pki.otherClient, root_.path());
  EXPECT_TRUE(core_->getSilentClientCertSelection());
  // The event names the machine's "MY" (empty here) and no store: the configured one is used.
  PCCERT_CONTEXT chosen = nullptr;
  // The event names the machine location and no store. The answer is 0 with the configured store's
  // certificate, and the log shows automatic selection instead of a dialog.
  EXPECT_EQ(0, uEventHandlerSelectClientCert(core_.get(), u"gw.example", nullptr, CERT_SYSTEM_STORE_LOCAL_MACHINE,
                                             &chosen));
  EXPECT_EQ("Vemto Other Client", CommonName(chosen));
  // The returned context is freed by the caller, here the test.
  CertFreeCertificateContext(chosen);
  EXPECT_TRUE(log_.contains("Auto-Selecting 1st Client Certificate"));
}

int CountingUICallback(int begin, void* context, int) {
  // Counts only calls with a non-zero begin, so each dialog start counts once whatever other calls
  // follow.
  if (begin) ++*static_cast<int*>(context);
  return 0;
}

TEST_F(EventsTest, ServerChainsAreCheckedWithoutAskingAnybody) {
  const TestPki& pki = TestPki::Get();
  int asked = 0;
  // Installed so that any dialog the check started would raise asked above 0.
  ASSERT_EQ(0, uEventHandlerSetUICallback(core_.get(), CountingUICallback, &asked));
  // Policy 1 asks the user about a new host with errors; the core never does.
  ASSERT_EQ(1u, core_->getSSLCertPolicy());
  PCCERT_CONTEXT cert = vemto_platform::PeerCertContext(pki.server);
  // The test root is not yet trusted, so the chain fails and CERT_E_CHAINING comes back as the
  // answer instead of being shown to a user.
  EXPECT_EQ(static_cast<int>(CERT_E_CHAINING), uEventHandlerVerifySSLCert(core_.get(), u"localhost", cert));
  CertFreeCertificateContext(cert);
  EXPECT_EQ(0, asked);
  EXPECT_FALSE(log_.contains("Failed to display dialog"));
  int modal = -1;
  // The modal UI state stays 0, consistent with no dialog having been shown.
  EXPECT_EQ(0, uEventHandlerModalUIStateGet(core_.get(), &modal));
  EXPECT_EQ(0, modal);
  // A good chain is accepted and remembered.
  vemto_platform::AddToMachineStore(u"Root", pki.root.cert.get(), root_.path());
  cert = vemto_platform::PeerCertContext(pki.server);
  EXPECT_EQ(0, uEventHandlerVerifySSLCert(core_.get(), u"localhost", cert));
  CertFreeCertificateContext(cert);
  // The accepted host is kept as one remembered server certificate.
  EXPECT_EQ(1, core_->serverCertCount());
}

// ---- back to the primary gateway -----------------------------------------------------------------

int RefusingLock(int, void*, int) { return 77; }

TEST_F(EventsTest, RestoringThePrimaryServerForgetsNamesAndCertificatesOnlyAfterAnAddressChange) {
  struct Case {
    const char* what;
    bool addressChanged;
    bool forgotten;
  } cases[] = {{"address unchanged", false, false}, {"address changed", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The refusing lock is set each round, so the later check on DefaultLockCallback shows the
    // restore put the handler's own lock back.
    ASSERT_EQ(0, uEventHandlerSetLockCallback(core_.get(), RefusingLock, nullptr));
    // Preferred address, server certificate, session and server host are set each round; only the
    // round with a changed address expects all four gone.
    ASSERT_EQ(0, uEventHandlerSetPreferredIPForHostName(core_.get(), u"gw.example", u"10.9.9.9"));
    core_->addServerCert(u"gw.example");
    core_->setSession(u"session-1", u"other.example");
    core_->setPrimaryAddressChanged(c.addressChanged);

    core_->restorePrimaryServer();

    CString preferred;
    core_->preferredAddress(u"gw.example", &preferred);
    EXPECT_EQ(c.forgotten ? "" : "10.9.9.9", Text(preferred));
    EXPECT_EQ(c.forgotten ? 0 : 1, core_->serverCertCount());
    const client_params_t params = core_->getParams();
    EXPECT_EQ(c.forgotten ? "" : "session-1", Text(params.sessionId));
    EXPECT_EQ(c.forgotten ? "" : "other.example", Text(params.server.host));
    // Either way the process-wide cache lock is the handler's lock again.
    const UEventHandlerImpl::CallbackPair lock = core_->getLockCallback();
    EXPECT_EQ(&DefaultLockCallback, lock.callback);
    EXPECT_NE(nullptr, lock.context);
    // Cleared so the second round starts with no remembered certificate and its count covers only
    // its own addServerCert.
    core_->clearServerCerts();
  }
}

}  // namespace
}  // namespace clientAPI
}  // namespace vemto
