// The passive-FTP channel on a real FTP control connection: curl, in PASV and in EPSV mode,
// talks to the testbed's FTP server through a chain (socket + passive FTP) that this test pumps.
// The command socket is played here by a small stand-in that answers each open command with a
// relay listener to the data address, so the data connection only works when the channel's
// rewrite sent curl to that relay. The scripted FTP peer gives the rewrite examples.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/hash_table.h"
#include "channel/channel_chain.h"
#include "channel/passive_ftp_channel.h"
#include "platform/testing/test_sockets.h"
#include "platform/utf.h"
#include "command_output.h"
#include "testbed_client.h"

namespace {

using testbed::json;
using testbed::Testbed;

SOCKET ConnectTo(const std::string& host, USHORT port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = inet_addr(host.c_str());
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// Waits up to ms for data on the socket.
bool Readable(SOCKET s, int ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval time{ms / 1000, (ms % 1000) * 1000};
  return select(0, &set, nullptr, nullptr, &time) > 0;
}

// One reply line (up to its line feed) from a plain client's socket.
std::string ReadLine(SOCKET s) {
  std::string text;
  char byte = 0;
  while (Readable(s, 10000) && recv(s, &byte, 1, 0) == 1) {
    text += byte;
    if (byte == '\n') break;
  }
  return text;
}

// Copies both ways between two connected sockets until either side ends.
void Shuttle(SOCKET a, SOCKET b) {
  char buffer[8192];
  for (;;) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(a, &set);
    FD_SET(b, &set);
    timeval time{5, 0};
    if (select(0, &set, nullptr, nullptr, &time) <= 0) return;
    for (SOCKET from : {a, b}) {
      if (!FD_ISSET(from, &set)) continue;
      const int n = recv(from, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      if (send(from == a ? b : a, buffer, n, 0) != n) return;
    }
  }
}

// The manager's command socket as the channel sees it: one open command per connection,
// answered with a new relay listener (on an ephemeral port, as port auto-increment may move it).
class CommandStandIn {
 public:
  CommandStandIn() {
    m_listener = vemto_test::Listen(AF_INET, &port);
    m_thread = std::thread([this] { serve(); });
  }
  ~CommandStandIn() {
    m_stop = true;
    m_thread.join();
    for (auto& t : m_relays) t.join();
    closesocket(m_listener);
  }
  USHORT port = 0;
  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_commands;
  }
  std::atomic<int> relayed{0};

 private:
  void serve() {
    while (!m_stop) {
      if (!Readable(m_listener, 100)) continue;
      SOCKET client = accept(m_listener, nullptr, nullptr);
      if (client == INVALID_SOCKET) continue;
      std::string line;
      char byte = 0;
      while (recv(client, &byte, 1, 0) == 1 && byte != '\n') line += byte;
      UPropertyList items;
      items.ParsePairs(CString(line.c_str()), u'&', u'=');
      const std::string host = vemto_platform::Utf16ToUtf8(items.getProperty(u"host"));
      const USHORT dataPort = static_cast<USHORT>(items.getProperty(u"port", 0));
      USHORT relayPort = 0;
      SOCKET relay = vemto_test::Listen(AF_INET, &relayPort);
      m_relays.emplace_back([this, relay, host, dataPort] {
        while (!m_stop && !Readable(relay, 100)) {
        }
        if (!m_stop) {
          SOCKET in = accept(relay, nullptr, nullptr);
          SOCKET out = ConnectTo(host, dataPort);
          if (in != INVALID_SOCKET && out != INVALID_SOCKET) {
            ++relayed;
            Shuttle(in, out);
          }
          if (out != INVALID_SOCKET) closesocket(out);
          if (in != INVALID_SOCKET) closesocket(in);
        }
        closesocket(relay);
      });
      {
        std::lock_guard<std::mutex> guard(m_lock);
        m_commands.push_back(line + "\n");
      }
      const std::string answer = "result=0&local_host=127.0.0.1&local_port=" + std::to_string(relayPort) + "\r\n";
      send(client, answer.data(), static_cast<int>(answer.size()), 0);
      while (recv(client, &byte, 1, 0) == 1) {
      }
      closesocket(client);
    }
  }
  SOCKET m_listener;
  std::thread m_thread;
  std::vector<std::thread> m_relays;
  std::mutex m_lock;
  std::vector<std::string> m_commands;
  std::atomic<bool> m_stop{false};
};

// A loopback listener whose one client's control connection runs through a socket + passive
// FTP chain to the FTP server; one thread drives the chain, as a tunnel does.
class ControlRelay {
 public:
  // capacity: the buffer each read of the chain gets.
  ControlRelay(USHORT ftpPort, USHORT commandPort, int capacity = 4096) : m_capacity(capacity) {
    m_listener = vemto_test::Listen(AF_INET, &port);
    m_properties.setProperty(u"TunnelHost", u"127.0.0.1");
    m_properties.setProperty(u"TunnelPort", static_cast<DWORD>(ftpPort));
    m_properties.setProperty(u"TunnelServerHost", u"127.0.0.1");
    m_properties.setProperty(u"TunnelServerPort", static_cast<DWORD>(commandPort));
    m_properties.setProperty(u"RemoteHost", u"127.0.0.1");
    m_properties.setProperty(u"LocalHost", u"127.0.0.1");
    m_properties.setProperty(u"Params", u"a=1&b=2");
    m_thread = std::thread([this] { run(); });
  }
  ~ControlRelay() {
    m_stop = true;
    m_thread.join();
    closesocket(m_listener);
  }
  USHORT port = 0;
  std::atomic<bool> opened{false};

 private:
  void run() {
    while (!m_stop && !Readable(m_listener, 100)) {
    }
    if (m_stop) return;
    SOCKET client = accept(m_listener, nullptr, nullptr);
    UChannelChain chain;
    chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_PASSIVE_FTP_CHANNEL | U_USE_BLOCKING_SOCKET, m_properties);
    IUChannel* top = chain.top();
    opened = top->getType() == ChannelType::PassiveFTPChannel && top->Open() == 0;
    std::vector<BYTE> bytes(static_cast<size_t>(m_capacity));
    BYTE* buffer = bytes.data();
    while (opened && !m_stop) {
      const int available = top->isAvailable(10);
      if (available < 0) break;
      if (available > 0) {
        const int n = top->Read(buffer, m_capacity);
        if (n <= 0 || send(client, reinterpret_cast<char*>(buffer), n, 0) != n) break;
      }
      if (Readable(client, 10)) {
        const int n = recv(client, reinterpret_cast<char*>(buffer), m_capacity, 0);
        if (n <= 0 || top->Write(buffer, 0, n) != n) break;
      }
    }
    top->Close();
    closesocket(client);
  }
  int m_capacity;
  SOCKET m_listener;
  UPropertyList m_properties;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
};

TEST(PassiveFTPTestbed, CurlThroughTheChannelInPasvAndEpsvMode) {
  Testbed tb(json{
      {"pki", false},
      {"listeners",
       json::array({{{"name", "ftp"},
                     {"role", "ftp"},
                     {"config", {{"users", {{"ftpuser", "ftppw"}}}, {"files", {{"file.txt", "passive data\n"}}}}}}})}});
  for (const bool epsv : {false, true}) {
    SCOPED_TRACE(epsv ? "EPSV" : "PASV");
    CommandStandIn manager;
    ControlRelay relay(static_cast<USHORT>(tb.port("ftp")), manager.port);
    const std::string url = "ftp://ftpuser:ftppw@127.0.0.1:" + std::to_string(relay.port) + "/file.txt";
    const std::string out =
        CommandOutput("curl -sS --max-time 20 " + std::string(epsv ? "" : "--disable-epsv ") + url + " 2>&1");
    EXPECT_EQ("passive data\n", out);
    EXPECT_TRUE(relay.opened);
    const std::vector<std::string> commands = manager.commands();
    ASSERT_EQ(1u, commands.size());
    EXPECT_EQ(0u, commands[0].find("cmd=open&type=3&host=127.0.0.1&port=")) << commands[0];
    EXPECT_NE(std::string::npos, commands[0].find("&port_auto_increment=1&params=a=1|b=2&compression=&ntfy_wnd=&"
                                                  "TwyneResourceID=\r\n"))
        << commands[0];
    EXPECT_EQ(1, manager.relayed.load());
    tb.wait("ftp_command", {{"command", epsv ? "EPSV" : "PASV"}});
  }
  EXPECT_EQ(2u, tb.records("ftp_file_sent").size());
}

// The scripted peer's replies through the channel, read by a plain client on the other side.
TEST(PassiveFTPTestbed, ScriptedRepliesAreRewritten) {
  struct Case {
    const char* name;
    json config;
    const char* command;
    std::string expectStart;  // what the rewritten reply starts with
  } cases[] = {
      {"example address", {{"pasv_address", "10,1,2,3"}}, "PASV", "227 Entering Passive Mode (127,0,0,1,"},
      {"placeholder address", {{"pasv_address", "127,555,555,555"}}, "PASV", "227 Entering Passive Mode (127,0,0,1,"},
      {"EPSV", json::object(), "EPSV", "229 Entering Extended Passive Mode (|||"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Testbed tb(json{{"pki", false},
                    {"listeners", json::array({{{"name", "script"}, {"role", "ftp_script"}, {"config", c.config}}})}});
    CommandStandIn manager;
    ControlRelay relay(static_cast<USHORT>(tb.port("script")), manager.port);
    SOCKET s = ConnectTo("127.0.0.1", relay.port);
    ASSERT_NE(INVALID_SOCKET, s);
    EXPECT_EQ(0u, ReadLine(s).find("220"));
    const std::string command = std::string(c.command) + "\r\n";
    send(s, command.data(), static_cast<int>(command.size()), 0);
    const std::string reply = ReadLine(s);
    EXPECT_EQ(0u, reply.find(c.expectStart)) << reply;
    // The data connection goes to the relay the stand-in opened, which reaches the peer's data port.
    const std::vector<std::string> commands = manager.commands();
    ASSERT_EQ(1u, commands.size());
    if (std::string(c.name) == "example address")
      EXPECT_EQ(0u, commands[0].find("cmd=open&type=3&host=10.1.2.3&port=")) << commands[0];
    else
      EXPECT_EQ(0u, commands[0].find("cmd=open&type=3&host=127.0.0.1&port=")) << commands[0];
    if (std::string(c.name) != "example address") {
      const size_t open = reply.find('(');
      USHORT dataPort = 0;
      if (c.command == std::string("PASV")) {
        unsigned a, b, d, e, p1, p2;
        ASSERT_EQ(6, sscanf(reply.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &a, &b, &d, &e, &p1, &p2));
        dataPort = static_cast<USHORT>(p1 * 256 + p2);
      } else {
        unsigned p;
        ASSERT_EQ(1, sscanf(reply.c_str() + open, "(|||%u|)", &p));
        dataPort = static_cast<USHORT>(p);
      }
      SOCKET data = ConnectTo("127.0.0.1", dataPort);
      ASSERT_NE(INVALID_SOCKET, data);
      send(s, "RETR x\r\n", 8, 0);
      std::string got;
      char buffer[256];
      int n;
      while (Readable(data, 10000) && (n = recv(data, buffer, sizeof buffer, 0)) > 0)
        got.append(buffer, static_cast<size_t>(n));
      EXPECT_EQ("testbed data\r\n", got);
      closesocket(data);
    }
    closesocket(s);
  }
}

// Replies the channel must leave as they came: a reader's buffer below 64 bytes, and an EPSV
// port of one digit. No data tunnel is asked for.
TEST(PassiveFTPTestbed, RepliesLeftAsTheyCame) {
  struct Case {
    const char* name;
    json config;
    const char* command;
    int capacity;
    std::string reply;
  } cases[] = {
      {"buffer below 64 bytes", {{"pasv_address", "10,1,2,3"}}, "PASV", 63, "227 Entering Passive Mode (10,1,2,3,"},
      {"one-digit EPSV port",
       {{"replies", {{"EPSV", "229 Entering Extended Passive Mode (|||7|)"}}}},
       "EPSV",
       4096,
       "229 Entering Extended Passive Mode (|||7|)\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Testbed tb(json{{"pki", false},
                    {"listeners", json::array({{{"name", "script"}, {"role", "ftp_script"}, {"config", c.config}}})}});
    CommandStandIn manager;
    ControlRelay relay(static_cast<USHORT>(tb.port("script")), manager.port, c.capacity);
    SOCKET s = ConnectTo("127.0.0.1", relay.port);
    ASSERT_NE(INVALID_SOCKET, s);
    EXPECT_EQ(0u, ReadLine(s).find("220"));
    const std::string command = std::string(c.command) + "\r\n";
    send(s, command.data(), static_cast<int>(command.size()), 0);
    EXPECT_EQ(0u, ReadLine(s).find(c.reply));
    EXPECT_TRUE(manager.commands().empty());
    closesocket(s);
  }
}

}  // namespace
