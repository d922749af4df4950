// The tunnel manager end to end: a client sends the client core's command lines to a running
// manager's command socket; a local program's bytes go through the listener the "open" reply
// names, over TLS and the session protocol to the testbed gateway and on to a loopback echo; the
// statistics commands show the traffic; "close_all_tunnels" ends it. Then curl, in PASV and EPSV
// mode, fetches a file from the testbed's FTP server through an application tunnel whose chain
// holds the passive-FTP channel: its data connection runs through the passive-FTP data tunnel
// that the channel opened with the same manager.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/crypted_string.h"
#include "base/recording_log.h"
#include "channel/http_channel.h"
#include "platform/testing/test_root.h"
#include "platform/testing/test_sockets.h"
#include "platform/utf.h"
#include "command_output.h"
#include "testbed_client.h"
#include "tunnel/ip_server.h"
#include "tunnel/tie_pool.h"
#include "tunnelmgr/tunnel_manager.h"
#include "tunnelmgr/tunnel_open_test_util.h"
#include "twyne/codec_manager.h"

namespace {

using testbed::json;
using testbed::Testbed;
using tunnelmgr_test::PolicyHost;

// The client core's side of the control channel: its start (with the session's flags) is
// answered as done and recorded.
class ClientCoreHost : public PolicyHost {
 public:
  int HandleEvent(UEventType type, DWORD number, void* c1, void* c2, LPCWSTR text) override {
    if (type != EVENT_TYPE_QELD_START && type != EVENT_TYPE_QELD_STOP)
      return PolicyHost::HandleEvent(type, number, c1, c2, text);
    std::lock_guard<std::mutex> hold(lock);
    ++counts[type];
    if (type == EVENT_TYPE_QELD_START) startFlags = number;
    return 0;
  }
  DWORD startFlags = 0;
};

SOCKET ConnectTo(const std::string& host, USHORT port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  DWORD timeout = 20000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  return s;
}

// One command as the client core sends it: connect, one line, one reply line, close.
std::string Command(USHORT port, const std::string& line) {
  SOCKET s = ConnectTo("127.0.0.1", port);
  if (s == INVALID_SOCKET) return "no connection";
  const std::string text = line + "\r\n";
  send(s, text.data(), static_cast<int>(text.size()), 0);
  std::string reply;
  char byte = 0;
  while (recv(s, &byte, 1, 0) == 1) {
    reply += byte;
    if (byte == '\n') break;
  }
  closesocket(s);
  return reply;
}

std::string Item(const std::string& reply, const std::string& name) {
  UPropertyList items;
  items.ParsePairs(CString(reply.c_str()), u'&', u'=');
  return vemto_platform::Utf16ToUtf8(items.getProperty(CString(name.c_str())));
}

class TunnelManagerTestbed : public ::testing::Test {
 protected:
  void SetUp() override {
    UCryptedString::Init();
    UCodecManager::Init();  // registers the session channel with the chain, as the client core does
    UHTTPChannel::resetPreconfigStateForTest(1);
    USetDefaultEventHandler(&host);
    host.resolving = false;
    manager = new UTunnelManager;
    manager->setEventHandler(&host);
    manager->m_strCommandAddress = u"127.0.0.1";
    manager->m_strClientUUID = u"3736:3534:1:2:3:4:0:0";
    ASSERT_EQ(0, manager->startListener());
    port = manager->m_nCommandPort;
  }
  void TearDown() override {
    manager->stopListener();
    manager->closeTunnels(255);
    manager->setEventHandler(nullptr);
    manager = nullptr;
    UHTTPChannel::resetPreconfigStateForTest(0);
    USetDefaultEventHandler(nullptr);
  }
  // The product's error lines, for a failing test's message.
  std::string Errors() {
    std::string text;
    for (const std::string& line : log.snapshot())
      if (line.compare(0, 2, "1,") == 0 || line.compare(0, 2, "2,") == 0) text += line;
    return text;
  }
  std::string Session() {
    CString session(u"S1D");
    UCryptedString::EncryptString(session);
    return "cmd=session&session=" + vemto_platform::Utf16ToUtf8(session) +
           "&host=127.0.0.1&port=" + std::to_string(tb.port("gw")) + "&ua=E2E&pid=" + std::to_string(getpid()) +
           "&TWyneEnabled=1&CtrlChannelEnabled=1";
  }

  URecordingLog log{2};
  vemto_platform::TestRoot root;
  ClientCoreHost host;
  Testbed tb{
      json{{"listeners",
            json::array(
                {json{{"name", "gw"}, {"role", "gateway"}, {"tls", json::object()}},
                 json{{"name", "echo"}, {"role", "echo"}},
                 json{{"name", "ftp"},
                      {"role", "ftp"},
                      {"config", {{"users", {{"ftpuser", "ftppw"}}}, {"files", {{"file.txt", "passive data\n"}}}}}}})},
           {"gateway", {{"sessions", json::array({"S1D"})}, {"twyne", {{"target", "connect"}}}}}}};
  UAutoRefPtr<UTunnelManager> manager;
  USHORT port = 0;
};

TEST_F(TunnelManagerTestbed, ClientCoreLinesCarryDataAndReportIt) {
  ASSERT_EQ("result=0\r\n", Command(port, Session()));
  EXPECT_EQ(1, host.count(EVENT_TYPE_QELD_START)) << Errors();
  host.app.setProperty(u"tunnel_count", 1);
  host.app.setProperty(u"remote_host_ip0", u"127.0.0.1");
  host.app.setProperty(u"remote_port0", CString(std::to_string(tb.port("echo")).c_str()));
  const std::string open =
      Command(port, "cmd=open&type=1&resource_id=r1&host=127.0.0.1&port=" + std::to_string(tb.port("echo")) +
                        "&local_port=23000");
  ASSERT_EQ("0", Item(open, "result")) << open << tb.log();
  const std::string localHost = Item(open, "local_host");
  const std::string localPort = Item(open, "local_port");

  SOCKET s = ConnectTo(localHost, static_cast<USHORT>(std::stoi(localPort)));
  ASSERT_NE(INVALID_SOCKET, s);
  const std::string payload(20000, 'x');
  ASSERT_EQ(static_cast<int>(payload.size()), send(s, payload.data(), static_cast<int>(payload.size()), 0));
  std::string back;
  char buffer[4096];
  while (back.size() < payload.size()) {
    const int n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    back.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_TRUE(payload == back) << back.size() << " bytes came back\n" << Errors() << tb.log();
  EXPECT_FALSE(tb.records("twyne_handshake").empty()) << tb.records().dump();

  const std::string where = "&local_host=" + localHost + "&local_port=" + localPort;
  const std::string statistics = Command(port, "cmd=statistics" + where);
  EXPECT_EQ("0", Item(statistics, "result")) << statistics;
  EXPECT_NE("0", Item(statistics, "recv_client")) << statistics;
  EXPECT_EQ(0u, statistics.find("result=0&recv_client=")) << statistics;
  const std::string ext = Command(port, "cmd=statistics_ext" + where);
  EXPECT_EQ(0u, ext.find("result=0&<UStatsVServerTie>")) << ext;
  std::string byResource;
  for (int i = 0; i < 50 && Item(byResource, "recv_client").empty(); ++i)
    byResource = Command(port, "cmd=statistics_by_resource&resource_id=r1");
  EXPECT_EQ("0", Item(byResource, "result")) << byResource;
  EXPECT_NE("0", Item(byResource, "send_server")) << byResource;
  closesocket(s);

  EXPECT_EQ("result=0\r\n", Command(port, "cmd=close_all_tunnels&resource_id=r1"));
  EXPECT_EQ(0, manager->getListenerCount());
  EXPECT_EQ("result=-1\r\n", Command(port, "cmd=statistics" + where));
}

TEST_F(TunnelManagerTestbed, CurlThroughTheFtpApplicationTunnel) {
  ASSERT_EQ("result=0\r\n", Command(port, Session()));
  const std::string ftp = std::to_string(tb.port("ftp"));
  host.app.setProperty(u"tunnel_count", 1);
  host.app.setProperty(u"protocol0", 21);
  host.app.setProperty(u"remote_host_ip0", u"127.0.0.1");
  host.app.setProperty(u"remote_port0", u"1-65535");
  const std::string open =
      Command(port, "cmd=open&type=1&resource_id=r1&host=127.0.0.1&port=" + ftp + "&local_port=23100");
  ASSERT_EQ("0", Item(open, "result")) << open << tb.log();
  UIPServer* listener = manager->haveListener(CString(Item(open, "local_host").c_str()),
                                              static_cast<USHORT>(std::stoi(Item(open, "local_port"))));
  ASSERT_NE(nullptr, listener);
  EXPECT_NE(0u, listener->m_properties.getProperty(u"ChannelConnectionFlags", 0u) & 0x020u);

  const std::string url =
      "ftp://ftpuser:ftppw@" + Item(open, "local_host") + ":" + Item(open, "local_port") + "/file.txt";
  for (const bool epsv : {false, true}) {
    SCOPED_TRACE(epsv ? "EPSV" : "PASV");
    const int before = manager->getListenerCount();
    const std::string out =
        CommandOutput("curl -sS --max-time 30 " + std::string(epsv ? "" : "--disable-epsv ") + url + " 2>&1");
    EXPECT_EQ("passive data\n", out) << Errors() << tb.log();
    tb.wait("ftp_command", {{"command", epsv ? "EPSV" : "PASV"}});
    // The data tunnel is a type-3 listener of this manager.
    EXPECT_EQ(before + 1, manager->getListenerCount());
  }
  EXPECT_EQ(2u, tb.records("ftp_file_sent").size());
}

}  // namespace
