// The command socket of a started manager with real clients: Python and curl for the raw and
// HTTP forms, another account through setpriv, the port search, and the 256 command workers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/crypted_string.h"
#include "base/m_strings.h"
#include "base/recording_log.h"
#include "channel/event_handler.h"
#include "net/socket.h"
#include "platform/accounts.h"
#include "platform/testing/test_child.h"
#include "platform/testing/test_sockets.h"
#include "platform/windows.h"
#include "tunnelmgr/tunnel_manager.h"

namespace {

using vemto_platform::RunChildToEnd;
using vemto_platform::TestChild;

// A socket listening on 127.0.0.1:port, or INVALID_SOCKET when the port is taken.
SOCKET Hold(USHORT port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in6 address = {};
  const int length = vemto_test::LoopbackAddress(AF_INET, port, &address);
  if (bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(s, 1) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// A free port whose next port is free too (both checked, neither held).
USHORT FreePortPair() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    USHORT port = 0;
    SOCKET first = vemto_test::Listen(AF_INET, &port);
    SOCKET second = port < 65535 ? Hold(static_cast<USHORT>(port + 1)) : INVALID_SOCKET;
    closesocket(first);
    if (second != INVALID_SOCKET) {
      closesocket(second);
      return port;
    }
  }
  return 0;
}

SOCKET ConnectTo(USHORT port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in6 address = {};
  const int length = vemto_test::LoopbackAddress(AF_INET, port, &address);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

void SendText(SOCKET s, const std::string& text) { send(s, text.data(), static_cast<int>(text.size()), 0); }

// The bytes up to and with "\r\n" (a raw reply), or "" when none came within the time.
std::string ReadReply(SOCKET s, DWORD timeoutMs = 10000) {
  const DWORD start = GetTickCount();
  std::string reply;
  while (reply.size() < 2 || reply.compare(reply.size() - 2, 2, "\r\n") != 0) {
    const DWORD elapsed = GetTickCount() - start;
    if (elapsed >= timeoutMs) return "";
    const DWORD left = timeoutMs - elapsed;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval wait = {static_cast<long>(left / 1000), static_cast<long>((left % 1000) * 1000)};
    if (select(0, &set, nullptr, nullptr, &wait) <= 0) return "";
    char c = 0;
    if (recv(s, &c, 1, 0) != 1) return "";
    reply.push_back(c);
  }
  return reply;
}

class CommandSocketTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (manager) manager->stopListener();
    manager.reset();
  }
  // Starts a manager on 127.0.0.1 at the port (its default when 0): 0 or the start's code.
  int Start(USHORT port) {
    manager.reset(new UTunnelManager());
    if (port) manager->m_nCommandPort = port;
    return manager->startListener();
  }
  std::string Url(const std::string& query) {
    return "http://127.0.0.1:" + std::to_string(manager->m_nCommandPort) + "/?" + query;
  }

  URecordingLog log{127};
  std::unique_ptr<UTunnelManager> manager;
};

TEST_F(CommandSocketTest, RawAndHttpFormsFromPython) {
  ASSERT_EQ(0, Start(FreePortPair()));
  static const char kClient[] =
      "import socket,sys\n"
      "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])))\n"
      "s.settimeout(10)\n"
      "f=s.makefile('rb')\n"
      "def raw(line):\n"
      "  s.sendall(line)\n"
      "  print(repr(f.readline()))\n"
      "raw(b'cmd=isWaitUI\\n')\n"
      "raw(b'  cmd=init_tunnel_type\\r\\n')\n"
      "raw(b'Get /?cmd=isWaitUI HTTP/1.1\\r\\n')\n"
      "host=('Host: 127.0.0.1:%s\\r\\n' % sys.argv[1]).encode()\n"
      "s.sendall(b'GET /x?cmd=isWaitUI&a=b HTTP/1.1\\r\\n'+host+b'User-Agent: t\\r\\n\\r\\n')\n"
      "head=b''\n"
      "while not head.endswith(b'\\r\\n\\r\\n'): head+=f.read(1)\n"
      "print(repr(head))\n"
      "n=int(head.split(b'Content-Length:')[1].split(b'\\r\\n')[0])\n"
      "print(repr(f.read(n)))\n"
      "raw(b'cmd=isWaitUI\\n')\n";
  int status = -1;
  const auto lines =
      RunChildToEnd({"/usr/bin/python3", "-c", kClient, std::to_string(manager->m_nCommandPort)}, &status);
  EXPECT_EQ(0, status);
  const std::vector<std::string> expected = {
      "b'result=0&isWaitUI=false\\r\\n'",
      "b'result=-5\\r\\n'",
      "b'result=-1&error=unknown command = \\r\\n'",
      "b'HTTP/1.1 200 OK\\r\\nConnection: Keep-Alive\\r\\nContent-Length:23\\r\\n\\r\\n'",
      "b'result=0&isWaitUI=false'",
      "b'result=0&isWaitUI=false\\r\\n'",
  };
  EXPECT_EQ(expected, lines);
}

TEST_F(CommandSocketTest, CurlIsAnsweredAndABrowsersRequestRefused) {
  ASSERT_EQ(0, Start(FreePortPair()));
  int status = -1;
  // Two requests over one kept-alive connection.
  auto lines = RunChildToEnd(
      {"/usr/bin/curl", "-s", "-i", "-w", "\\n", Url("cmd=isWaitUI"), Url("cmd=init_tunnel_type&type=1")}, &status);
  EXPECT_EQ(0, status);
  const std::vector<std::string> expected = {
      "HTTP/1.1 200 OK\r", "Connection: Keep-Alive\r", "Content-Length:23\r", "\r", "result=0&isWaitUI=false",
      "HTTP/1.1 200 OK\r", "Connection: Keep-Alive\r", "Content-Length:9\r",  "\r", "result=-5",
  };
  EXPECT_EQ(expected, lines);

  struct Refused {
    std::string header;
    const char* reason;
  } refused[] = {
      {"Origin: http://example.com", "HTTP request refused, Origin header"},
      {"Host: attacker.example:" + std::to_string(manager->m_nCommandPort), "HTTP request refused, Host header"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.header);
    lines = RunChildToEnd({"/usr/bin/curl", "-s", "-i", "-H", r.header, Url("cmd=set_log_level&value=40")}, &status);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("HTTP/1.1 403 Forbidden\r", lines[0]);
    EXPECT_TRUE(log.contains(r.reason));
  }
  // Neither refused request ran its command.
  EXPECT_EQ(127, g_errorLog->GetLevel());
}

// The client core's own lines, written as it writes them (narrow text and a line feed) from this
// process: its session attaches, and a second one with the same id only counts.
TEST_F(CommandSocketTest, ClientCoreLinesFromThisProcess) {
  ASSERT_EQ(0, Start(FreePortPair()));
  CString session;
  UCryptedString::EncryptString(session, u"gateway session 1");
  const std::string line =
      "cmd=session&host=gw.example&port=443&ua=Mozilla/5.0 (compatible; MSIE 10.0; Windows NT "
      "6.1; Trident/6.0; Vemto Networks Client)&session=" +
      toStdString(session) +
      "&SSLEnabled=1&HTTPEnabled=1&TWyneEnabled=1&CtrlChannelEnabled=0&pid=" + std::to_string(GetCurrentProcessId());
  USocketBlocking writer;
  writer.setHost(u"127.0.0.1");
  writer.setPort(manager->m_nCommandPort);
  ASSERT_EQ(0, writer.connect(0));
  for (int i = 0; i < 2; ++i) {
    writer.writeln(line.c_str());
    EXPECT_EQ("result=0\r\n", toStdString(writer.readln(10000)));
  }
  EXPECT_TRUE(manager->hasOtherSession(nullptr));
  EXPECT_FALSE(manager->hasOtherSession(&session));
  writer.close(TRUE);
}

// Another account's client is closed before a line is read; the account is logged.
TEST_F(CommandSocketTest, ClientOfAnotherAccountIsClosedAtOnce) {
  if (vemto_platform::ThreadAccountUid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  ASSERT_EQ(0, Start(FreePortPair()));
  static const char kClient[] =
      "import socket,sys\n"
      "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])))\n"
      "s.settimeout(10)\n"
      "try:\n"
      "  s.sendall(b'cmd=set_log_level&value=40\\n')\n"
      "  d=s.recv(100)\n"
      "  print('eof' if d==b'' else repr(d))\n"
      "except (ConnectionResetError, BrokenPipeError):\n"
      "  print('reset')\n"
      "except socket.timeout:\n"
      "  print('timeout')\n";
  TestChild child;
  ASSERT_TRUE(child.Start({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                           "-c", kClient, std::to_string(manager->m_nCommandPort)}));
  const std::string answer = child.ReadLine();
  child.Wait();
  EXPECT_TRUE(answer == "eof" || answer == "reset") << answer;
  EXPECT_TRUE(log.contains("command connection of another account refused (uid), 65534"));
  EXPECT_EQ(127, g_errorLog->GetLevel());
  // The service's own account is served as before.
  SOCKET own = ConnectTo(manager->m_nCommandPort);
  SendText(own, "cmd=isWaitUI\n");
  EXPECT_EQ("result=0&isWaitUI=false\r\n", ReadReply(own));
  closesocket(own);
}

TEST_F(CommandSocketTest, PortSearchMovesPastTakenPorts) {
  // The default port, or the next while something holds it.
  SOCKET held9797 = Hold(UTunnelManager::kDefaultCommandPort);
  ASSERT_EQ(0, Start(0));
  EXPECT_GT(manager->m_nCommandPort, UTunnelManager::kDefaultCommandPort - (held9797 == INVALID_SOCKET ? 1 : 0));
  SOCKET client = ConnectTo(manager->m_nCommandPort);
  SendText(client, "cmd=isWaitUI\n");
  EXPECT_EQ("result=0&isWaitUI=false\r\n", ReadReply(client));
  closesocket(client);
  manager->stopListener();
  if (held9797 != INVALID_SOCKET) closesocket(held9797);

  const USHORT base = FreePortPair();
  SOCKET held = Hold(base);
  ASSERT_NE(INVALID_SOCKET, held);
  ASSERT_EQ(0, Start(base));
  EXPECT_EQ(base + 1, manager->m_nCommandPort);
  closesocket(held);
}

TEST_F(CommandSocketTest, StartFailsWhenAllThousandPortsAreTaken) {
  std::vector<SOCKET> held;
  USHORT base = 0;
  // A run of 1000 free ports below the ephemeral range.
  for (USHORT candidate = 12000; candidate < 31000 && base == 0; candidate = static_cast<USHORT>(candidate + 1000)) {
    for (int i = 0; i < UTunnelManager::kPortTries; ++i) {
      SOCKET s = Hold(static_cast<USHORT>(candidate + i));
      if (s == INVALID_SOCKET) break;
      held.push_back(s);
    }
    if (held.size() == static_cast<size_t>(UTunnelManager::kPortTries)) {
      base = candidate;
    } else {
      for (SOCKET s : held) closesocket(s);
      held.clear();
    }
  }
  ASSERT_NE(0, base) << "no run of 1000 free ports";
  EXPECT_NE(0, Start(base));
  for (SOCKET s : held) closesocket(s);
}

// 256 clients are served at once; the 257th waits in the listener until one of them leaves.
TEST_F(CommandSocketTest, TwoHundredFiftySeventhClientWaitsForAFreeWorker) {
  ASSERT_EQ(0, Start(FreePortPair()));
  std::vector<SOCKET> clients;
  for (int i = 0; i < UTunnelManager::kCommandSlots; ++i) {
    SOCKET s = ConnectTo(manager->m_nCommandPort);
    ASSERT_NE(INVALID_SOCKET, s);
    SendText(s, "cmd=isWaitUI\n");
    ASSERT_EQ("result=0&isWaitUI=false\r\n", ReadReply(s)) << i;
    clients.push_back(s);
  }
  SOCKET last = ConnectTo(manager->m_nCommandPort);
  ASSERT_NE(INVALID_SOCKET, last);
  SendText(last, "cmd=isWaitUI\n");
  EXPECT_EQ("", ReadReply(last, 1500));
  closesocket(clients[100]);
  EXPECT_EQ("result=0&isWaitUI=false\r\n", ReadReply(last));
  closesocket(last);
  for (size_t i = 0; i < clients.size(); ++i)
    if (i != 100) closesocket(clients[i]);
}

// The header of an HTTP request is read in steps: a client that goes away in the middle, or
// sends a line beyond the cap, ends its worker without a reply; a stop ends a quiet one.
TEST_F(CommandSocketTest, HttpHeaderLoopEnds) {
  ASSERT_EQ(0, Start(FreePortPair()));
  SOCKET gone = ConnectTo(manager->m_nCommandPort);
  SendText(gone, "GET /?cmd=set_log_level&value=40 HTTP/1.1\r\nUser-Agent: t\r\n");
  shutdown(gone, SD_SEND);
  EXPECT_EQ("", ReadReply(gone, 3000));
  closesocket(gone);
  EXPECT_TRUE(log.WaitForLine("header line is empty, exit"));

  SOCKET longLine = ConnectTo(manager->m_nCommandPort);
  SendText(longLine, "GET /?cmd=set_log_level&value=40 HTTP/1.1\r\nX-Long: " +
                         std::string(UTunnelManager::kMaxLineBytes + 10, 'a') + "\r\n\r\n");
  EXPECT_EQ("", ReadReply(longLine, 3000));
  closesocket(longLine);
  EXPECT_TRUE(log.WaitForLine("header line too long"));
  EXPECT_EQ(127, g_errorLog->GetLevel());

  // A quiet client, past several read steps, then the stop.
  SOCKET quiet = ConnectTo(manager->m_nCommandPort);
  SendText(quiet, "GET /?cmd=isWaitUI HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  Sleep(2500);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(0, manager->stopListener());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  EXPECT_EQ("", ReadReply(quiet, 1000));
  closesocket(quiet);
}

}  // namespace
