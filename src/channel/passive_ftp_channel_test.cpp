/*
 * Tests the passive-FTP channel over a scripted transport that queues server replies and records
 * or checks writes. In-memory tests swap the tunnel manager for ChannelWithManager, which records
 * each data-tunnel request and answers as told. Socket tests run the real open command against
 * CommandSocket, a loopback listener served on its own thread. Each test writes PASV or EPSV,
 * queues the reply, reads once, then compares what the client reads, what the manager was asked
 * and what was logged. The command time-out is process-wide, so the test that lowers it sets it
 * back.
 */
#include "channel/passive_ftp_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/recording_log.h"
#include "channel/channel_test_util.h"
#include "platform/testing/test_sockets.h"

namespace {

// The manager's side of a data-tunnel request, played in memory.
class ChannelWithManager : public UPassiveFTPChannel {
 public:
  using UPassiveFTPChannel::UPassiveFTPChannel;

  // One recorded _openNewTunnel call, its strings turned to UTF-8 so they compare with std::string
  // literals.
  struct Request {
    std::string dataHost;
    USHORT dataPort;
    std::string localHost;
    USHORT localPort;
  };
  std::vector<Request> requests;
  bool answer = true;
  std::string answerHost = "127.0.0.5";
  // At -1 localPort keeps the value the channel passed in, which the tests check equals the data
  // port, so the answer echoes the port asked for.
  int answerPort = -1;  // -1: the port asked for

 protected:
  // Records before checking `answer`, so a refused open still counts as one request.
  bool _openNewTunnel(const CString& dataHost, USHORT dataPort, CString& localHost, USHORT& localPort) override {
    requests.push_back(
        {vemto_platform::Utf16ToUtf8(dataHost), dataPort, vemto_platform::Utf16ToUtf8(localHost), localPort});
    if (!answer) return false;
    localHost = CString(answerHost.c_str());
    if (answerPort >= 0) localPort = static_cast<USHORT>(answerPort);
    return true;
  }
};

// `below` is declared before `ftp`, so it is built first and destroyed last, keeping the transport
// alive for the channel's whole life.
struct Stack {
  UScriptedChannel below;
  ChannelWithManager ftp{&below};

  // RemoteHost stands in for the placeholder PASV address and is the EPSV data host; LocalHost is
  // the host offered to the manager.
  explicit Stack(const char* remoteHost = "ftp.example") {
    UPropertyList list;
    list.setProperty(u"RemoteHost", CString(remoteHost));
    list.setProperty(u"LocalHost", u"127.0.0.5");
    ftp.setProperties(&list);
  }
  int write(const std::string& bytes) {
    return ftp.Write(reinterpret_cast<const BYTE*>(bytes.data()), 0, static_cast<int>(bytes.size()));
  }
  // One read into a buffer of `capacity` bytes; the bytes handed back, or "<n>" for a result <= 0.
  std::string read(int capacity) {
    std::vector<BYTE> buffer(static_cast<size_t>(capacity));
    const int n = ftp.Read(buffer.data(), capacity);
    // Non-positive results become text such as "<-2>", so failures compare like any other read.
    if (n <= 0) return "<" + std::to_string(n) + ">";
    return std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n));
  }
};

TEST(PassiveFTPChannelTest, CommandsThatArmTheRewrite) {
  struct Case {
    const char* bytes;
    DWORD pending;
  } cases[] = {
      {"PASV\r\n", UPassiveFTPChannel::kPasv},         {"EPSV\r\n", UPassiveFTPChannel::kEpsv},
      {"PASV\r\nNOOP\r\n", UPassiveFTPChannel::kPasv}, {"pasv\r\n", UPassiveFTPChannel::kNone},
      {"EPSV 2\r\n", UPassiveFTPChannel::kNone},       {" PASV\r\n", UPassiveFTPChannel::kNone},
      {"PASV\n", UPassiveFTPChannel::kNone},           {"LIST\r\n", UPassiveFTPChannel::kNone},
  };
  // Each case arms PASV first and then writes the case bytes, so the later write decides: only a
  // write starting with exact upper-case "PASV\r\n" or "EPSV\r\n" arms. Lowercase, an argument, a
  // leading space or a bare LF clear the request to kNone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    Stack stack;
    stack.below.RecordWrites();
    stack.write("PASV\r\n");
    // The count returned is the full count of each write, whether or not it armed anything.
    EXPECT_EQ(static_cast<int>(strlen(c.bytes)), stack.write(c.bytes));
    EXPECT_EQ(c.pending, stack.ftp.pendingRequest());
  }
}

TEST(PassiveFTPChannelTest, WriteCountsAndFailures) {
  URecordingLog log(U_LOG_INFO);
  Stack stack;
  // The transport takes at most 6 bytes per write, so the channel returns 6 for an 8-byte write.
  stack.below.RecordWrites([](int length) { return length > 6 ? 6 : length; });
  EXPECT_EQ(6, stack.write("EPSV\r\nxx"));
  EXPECT_TRUE(log.contains("requested extended passive mode (EPSV)"));
  const UStatsDataFilter& stats = stack.ftp.statsFilter();
  // egress_in counts the 8 bytes offered and egress_out the 6 taken; getTraffic's sent follows the
  // offered 8.
  EXPECT_EQ(8u, stats.egress_in.m_value);
  EXPECT_EQ(6u, stats.egress_out.m_value);
  EXPECT_EQ(1u, stats.egress_in_count.m_value);
  EXPECT_EQ(1u, stats.egress_out_count.m_value);
  EXPECT_EQ(0u, stats.egress_in_packets.m_value);
  ULONGLONG received = 0, sent = 0;
  stack.ftp.getTraffic(&received, &sent);
  EXPECT_EQ(8u, sent);

  // A failed or empty write marks the channel not open and leaves the request as it was.
  Stack failing;
  failing.below.RecordWrites();
  // Opened first, so that isOpened can be seen dropping to 0 after the zero-byte write.
  failing.ftp.Open();
  failing.write("PASV\r\n");
  failing.below.RecordWrites([](int) { return 0; });
  EXPECT_EQ(0, failing.write("LIST\r\n"));
  EXPECT_EQ(0, failing.ftp.isOpened());
  EXPECT_EQ(UPassiveFTPChannel::kPasv, failing.ftp.pendingRequest());

  // With no transport, Write, Read and setProperties each answer -1.
  UPassiveFTPChannel alone(nullptr);
  EXPECT_EQ(-1, alone.Write(reinterpret_cast<const BYTE*>("PASV\r\n"), 0, 6));
  BYTE buffer[64];
  EXPECT_EQ(-1, alone.Read(buffer, 64));
  UPropertyList list;
  EXPECT_EQ(-1, alone.setProperties(&list));
}

TEST(PassiveFTPChannelTest, PropertiesAndOpenCommand) {
  Stack stack;
  UPropertyList list;
  // Property names match without regard to case; the list still reaches the transport, which finds
  // TunnelServerPort. In Params each '&' becomes '|', and an unset NtfyWndHandle gives an empty
  // ntfy_wnd.
  list.setProperty(u"params", u"a=1&b=2");
  list.setProperty(u"CompressionString", u"lzo,bzip2");
  list.setProperty(u"TUNNELSERVERPORT", u"9797");
  list.setProperty(u"TunnelServerHost", u"127.0.0.1");
  list.setProperty(u"TwyneResourceID", u"/Common/app");
  EXPECT_EQ(0, stack.ftp.setProperties(&list));
  EXPECT_EQ(CString(u"9797"), stack.below.properties.getProperty(u"TunnelServerPort"));
  EXPECT_EQ(CString(u"params=a=1|b=2&compression=lzo,bzip2&ntfy_wnd=&TwyneResourceID=/Common/app"),
            stack.ftp.tunnelParameters().toString(u'&', u'='));
  // The line is cmd, type 3, data host and port, the offered local host and port,
  // port_auto_increment=1, then the tunnel parameters and CR LF.
  EXPECT_EQ(CString(u"cmd=open&type=3&host=10.1.2.3&port=5001&local_host=127.0.0.5&local_port=5001&"
                    u"port_auto_increment=1&params=a=1|b=2&compression=lzo,bzip2&ntfy_wnd=&"
                    u"TwyneResourceID=/Common/app\r\n"),
            stack.ftp.buildOpenCommand(u"10.1.2.3", 5001, u"127.0.0.5", 5001));
}

// 227 replies: what the manager is asked and what the client sees.
TEST(PassiveFTPChannelTest, PasvRewrite) {
  // Data port is 19*256+137 = 5001; an answered 5002 = 19*256+138, so the rewritten reply ends
  // "19,138".
  const std::string example = "227 Entering Passive Mode (10,1,2,3,19,137).\r\n";
  // 32 bytes long: with a 64-byte buffer the channel asks for 32, leaving exactly 32 bytes to grow
  // into.
  const std::string fill32 = "227 (1,2,3,4,0,1) ............\r\n";
  // Traces: "127,555,555,555" is replaced by RemoteHost, port 4*256+1 = 1025; 275 and 257 taken
  // mod 256 give 19*256+1. "exactly fills": the host grows by 30 '1's, so "1,2,3,4,0,1" becomes 43
  // bytes and 32+32 = 64 fits. One more '1' makes 65, and the reply passes unchanged. In the
  // 80-byte case 60 'h's make 98 bytes, which is too long.
  struct Case {
    const char* name;
    std::string reply;
    int capacity;
    std::string answerHost;
    int answerPort;
    bool opens;          // a data tunnel is asked for
    const char* host;    // ... to this host
    int port;            // ... and port
    std::string result;  // what the client reads
  } cases[] = {
      {"the example", example, 4096, "127.0.0.5", 5002, true, "10.1.2.3", 5001,
       "227 Entering Passive Mode (127,0,0,5,19,138).\r\n"},
      {"placeholder address", "227 Entering Passive Mode (127,555,555,555,4,1).\r\n", 4096, "127.0.0.5", -1, true,
       "ftp.example", 1025, "227 Entering Passive Mode (127,0,0,5,4,1).\r\n"},
      {"port bytes taken modulo 256", "227 =10,1,2,3,275,257 ok\r\n", 4096, "127.0.0.5", -1, true, "10.1.2.3",
       19 * 256 + 1, "227 =127,0,0,5,19,1 ok\r\n"},
      {"any separators", "227 x 10;1;2;3;0;21)\r\n", 4096, "127.0.0.5", -1, true, "10.1.2.3", 21,
       "227 x 127,0,0,5,0,21)\r\n"},
      {"buffer below 64 bytes", example, 63, "127.0.0.5", 5002, false, "", 0, example},
      {"not 227", "228 Entering Passive Mode (10,1,2,3,19,137).\r\n", 4096, "", 0, false, "", 0,
       "228 Entering Passive Mode (10,1,2,3,19,137).\r\n"},
      {"16 bytes only", "227 (1,2,3,4,5,6", 4096, "", 0, false, "", 0, "227 (1,2,3,4,5,6"},
      {"nothing after the port", "227 Entering Passive Mode 10,1,2,3,19,137", 4096, "", 0, false, "", 0,
       "227 Entering Passive Mode 10,1,2,3,19,137"},
      {"no digits after the code", "227 Entering Passive Mode ()\r\n", 4096, "", 0, false, "", 0,
       "227 Entering Passive Mode ()\r\n"},
      {"another reply first", "200 ok\r\n" + example, 4096, "", 0, false, "", 0, "200 ok\r\n" + example},
      // 32 bytes read into 64: the rewrite may take all of it, and not one byte more.
      {"exactly fills the buffer", fill32, 64, "127.0.0.5" + std::string(30, '1'), -1, true, "1.2.3.4", 1,
       "227 (127,0,0,5" + std::string(30, '1') + ",0,1) ............\r\n"},
      {"one byte over the buffer", fill32, 64, "127.0.0.5" + std::string(31, '1'), -1, true, "1.2.3.4", 1, fill32},
      {"local host too long for the buffer", example, 80, std::string(60, 'h'), -1, true, "10.1.2.3", 5001, example},
  };
  // ExpectWrite checks the transport receives exactly "PASV\r\n"; Done at the end checks that
  // every scripted step was used.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    URecordingLog log(U_LOG_INFO);
    Stack stack;
    stack.below.ExpectWrite("PASV\r\n");
    stack.below.Read(c.reply);
    stack.ftp.answerHost = c.answerHost;
    stack.ftp.answerPort = c.answerPort;
    ASSERT_EQ(6, stack.write("PASV\r\n"));
    const std::string got = stack.read(c.capacity);
    EXPECT_EQ(c.result, got);
    // The request is cleared after the read whether the reply was rewritten or not.
    EXPECT_EQ(UPassiveFTPChannel::kNone, stack.ftp.pendingRequest());
    ASSERT_EQ(c.opens ? 1u : 0u, stack.ftp.requests.size());
    if (c.opens) {
      EXPECT_EQ(c.host, stack.ftp.requests[0].dataHost);
      EXPECT_EQ(c.port, stack.ftp.requests[0].dataPort);
      // The offered local host is the LocalHost property, and the offered local port is the data
      // port itself.
      EXPECT_EQ("127.0.0.5", stack.ftp.requests[0].localHost);
      EXPECT_EQ(c.port, stack.ftp.requests[0].localPort);
    }
    if (c.opens) {
      // After a successful open the log tells a rewrite apart from a result too large for the
      // buffer.
      EXPECT_TRUE(log.contains(got != c.reply ? "Entering passive mode on " : "does not fit the buffer"));
    }
    EXPECT_TRUE(stack.below.Done());
  }
}

// A refused open still leaves exactly one recorded request and an unchanged reply.
TEST(PassiveFTPChannelTest, PasvFailedOpenAndReadCounts) {
  const std::string reply = "227 Entering Passive Mode (10,1,2,3,19,137).\r\n";
  Stack stack;
  stack.below.RecordWrites();
  stack.ftp.answer = false;
  stack.write("PASV\r\n");
  stack.below.Read(reply);
  EXPECT_EQ(reply, stack.read(4096));
  EXPECT_EQ(1u, stack.ftp.requests.size());

  // Only the first read after the command is looked at.
  stack.ftp.answer = true;
  // Re-armed on the same stack: the "150" reply uses up the request, so the 227 after it passes
  // untouched and the request count stays at 1.
  stack.write("PASV\r\n");
  stack.below.Read("150 wait\r\n");
  stack.below.Read(reply);
  EXPECT_EQ("150 wait\r\n", stack.read(4096));
  EXPECT_EQ(reply, stack.read(4096));
  EXPECT_EQ(1u, stack.ftp.requests.size());

  // A capacity of 64 or more asks the transport for 32 bytes less; the counters see the growth.
  Stack counted;
  counted.below.RecordWrites();
  counted.ftp.answerPort = 5002;
  counted.write("PASV\r\n");
  counted.below.Read("227 Entering Passive Mode (10,1,2,3,19,137).\r\n");
  const std::string got = counted.read(100);
  // Capacity 100 minus the 32-byte reserve: the transport is asked for 68.
  EXPECT_EQ(std::vector<int>{68}, counted.below.readLengths);
  const UStatsDataFilter& stats = counted.ftp.statsFilter();
  // ingress_in counts the 46 bytes from the transport; ingress_out counts the longer rewritten
  // result.
  EXPECT_EQ(reply.size(), stats.ingress_in.m_value);
  EXPECT_EQ(got.size(), stats.ingress_out.m_value);
  EXPECT_EQ(1u, stats.ingress_in_count.m_value);
  EXPECT_EQ(0u, stats.ingress_in_packets.m_value);

  Stack closed;
  // A failing read returns the transport's -2, and the request stays armed because no reply was
  // seen.
  closed.below.ReadFails(-2);
  closed.below.RecordWrites();
  closed.write("PASV\r\n");
  EXPECT_EQ("<-2>", closed.read(4096));
  EXPECT_EQ(UPassiveFTPChannel::kPasv, closed.ftp.pendingRequest());
}

TEST(PassiveFTPChannelTest, EpsvRewrite) {
  const std::string example = "229 Entering Extended Passive Mode (|||6446|)\r\n";
  // Traces: the data host is always RemoteHost. "|||7|" has 5 inner bytes, below the 6 needed.
  // "|||1234567|" has 11, above 10. A 16-byte reply needs a capacity of at least 20, so 24 works
  // and 19 does not. Replies under 11 bytes are refused. When the answered port equals the asked
  // one, the reply is kept as it is.
  struct Case {
    const char* name;
    std::string reply;
    int capacity;
    int answerPort;
    bool opens;
    int port;
    std::string result;
    const char* logged;
  } cases[] = {
      {"new port", example, 4096, 6450, true, 6446, "229 Entering Extended Passive Mode (|||6450|)\r\n",
       "Entering extended passive mode EPSV [ftp.example]:6446 -> [127.0.0.5]:6450"},
      {"same port", example, 4096, -1, true, 6446, example, "Entering extended passive mode EPSV"},
      {"longer port", "229 (!!!21!)\r\n", 4096, 65000, true, 21, "229 (!!!65000!)\r\n", "EPSV [ftp.example]:21"},
      {"one-digit port", "229 Extended (|||7|)\r\n", 4096, 7000, false, 0, "229 Extended (|||7|)\r\n",
       "cannot parse port information"},
      {"small buffer, room left", "229 (|||6446|)\r\n", 24, 6450, true, 6446, "229 (|||6450|)\r\n", "EPSV"},
      {"fewer than 4 bytes free", "229 (|||6446|)\r\n", 19, 6450, false, 0, "229 (|||6446|)\r\n",
       "Not enough space to process resonse"},
      {"short reply", "229 (||1|)", 4096, 6450, false, 0, "229 (||1|)", "Not enough space"},
      {"code only", "22999999999", 4096, 1, false, 0, "22999999999", "failed to read status code"},
      {"other code", "228 (|||6446|)\r\n", 4096, 1, false, 0, "228 (|||6446|)\r\n", "status code rejected"},
      {"mixed delimiters", "229 (||!6446|)\r\n", 4096, 1, false, 0, "229 (||!6446|)\r\n", "cannot parse"},
      {"no closing parenthesis", "229 (|||6446|\r\n", 4096, 1, false, 0, "229 (|||6446|\r\n", "cannot parse"},
      {"letters in the port", "229 (|||64x6|)\r\n", 4096, 1, false, 0, "229 (|||64x6|)\r\n", "cannot parse"},
      {"too long", "229 (|||1234567|)\r\n", 4096, 1, false, 0, "229 (|||1234567|)\r\n", "cannot parse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    URecordingLog log(U_LOG_INFO);
    Stack stack;
    stack.below.RecordWrites();
    stack.ftp.answerPort = c.answerPort;
    stack.write("EPSV\r\n");
    stack.below.Read(c.reply);
    EXPECT_EQ(c.result, stack.read(c.capacity));
    ASSERT_EQ(c.opens ? 1u : 0u, stack.ftp.requests.size());
    if (c.opens) {
      EXPECT_EQ("ftp.example", stack.ftp.requests[0].dataHost);
      EXPECT_EQ(c.port, stack.ftp.requests[0].dataPort);
      EXPECT_EQ(c.port, stack.ftp.requests[0].localPort);
    }
    // "EPSV enter" is logged for every case, even one that is rejected at once.
    EXPECT_TRUE(log.contains("EPSV enter"));
    EXPECT_TRUE(log.contains(c.logged));
  }

  URecordingLog log(U_LOG_INFO);
  Stack refused;
  refused.below.RecordWrites();
  refused.ftp.answer = false;
  refused.write("EPSV\r\n");
  refused.below.Read(example);
  EXPECT_EQ(example, refused.read(4096));
  // A refusal logs the data host and port that were asked for.
  EXPECT_TRUE(log.contains("fail to open tunnel (dst host, dst port), ftp.example, 6446"));
}

TEST(PassiveFTPChannelTest, OpenAnswers) {
  struct Case {
    const char* answer;
    bool ok;
    const char* host;
    USHORT port;
  } cases[] = {
      {"result=0&local_host=127.0.0.5&local_port=5002", true, "127.0.0.5", 5002},
      {"local_port=5002&RESULT=0&Local_Host=127.0.0.6", true, "127.0.0.6", 5002},
      {"result= 0 &local_host=127.0.0.5&local_port=5002\r\n", true, "127.0.0.5", 5002},
      {"result=0", true, "", 0},
      {"result=0&local_port=70000", true, "", 0},
      {"result=2&local_host=127.0.0.5&local_port=5002", false, "keep", 1},
      {"result=-1&error=error", false, "keep", 1},
      {"result=&local_port=5002", false, "keep", 1},
      {"result=0x&local_port=5002", false, "keep", 1},
      {"local_host=127.0.0.5&local_port=5002", false, "keep", 1},
      {"", false, "keep", 1},
  };
  // Keys match in any order and without regard to case, and spaces around the result value are
  // allowed. The result must be the number 0. A missing or out-of-range local host or port gives
  // "" and 0. Any failure leaves both outputs as they were.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    CString host(u"keep");
    USHORT port = 1;
    EXPECT_EQ(c.ok, UPassiveFTPChannel::parseOpenAnswer(CString(c.answer), host, port));
    EXPECT_EQ(CString(c.host), host);
    EXPECT_EQ(c.port, port);
  }
}

// The command socket played by a loopback listener: records the line, answers as told.
class CommandSocket {
 public:
  // kAnswer with an empty answer closes after the line; kSilent never answers and waits until
  // destruction.
  enum Mode { kAnswer, kSilent };
  CommandSocket(Mode mode, std::string answer) : m_mode(mode), m_answer(std::move(answer)) {
    // The listener exists before the thread starts, so accept has a socket and `port` is known to
    // the test.
    m_listener = vemto_test::Listen(AF_INET, &port);
    m_thread = std::thread([this] { serve(); });
  }
  ~CommandSocket() {
    // Setting m_stop first ends the silent mode's wait loop, so join can return.
    m_stop = true;
    m_thread.join();
    closesocket(m_listener);
  }
  USHORT port = 0;
  std::string line;  // what arrived, read up to its line feed
  std::atomic<bool> shutDownSeen{false};

 private:
  void serve() {
    SOCKET client = accept(m_listener, nullptr, nullptr);
    if (client == INVALID_SOCKET) return;
    char byte = 0;
    // Reads one byte at a time so nothing past the line feed is consumed.
    while (recv(client, &byte, 1, 0) == 1) {
      line += byte;
      if (byte == '\n') break;
    }
    if (m_mode == kAnswer && m_answer.empty()) {
      // Closed without an answer.
    } else if (m_mode == kAnswer) {
      send(client, m_answer.data(), static_cast<int>(m_answer.size()), 0);
      // The sender shuts its side down after the answer; then the manager closes.
      shutDownSeen = recv(client, &byte, 1, 0) == 0;
    } else {
      while (!m_stop) Sleep(10);
    }
    closesocket(client);
  }
  Mode m_mode;
  std::string m_answer;
  SOCKET m_listener;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
};

struct SocketStack {
  UScriptedChannel below;
  UPassiveFTPChannel ftp{&below};
  explicit SocketStack(USHORT commandPort) {
    UPropertyList list;
    list.setProperty(u"TunnelServerHost", u"127.0.0.1");
    // The port is passed as a DWORD value, not as text.
    list.setProperty(u"TunnelServerPort", static_cast<DWORD>(commandPort));
    list.setProperty(u"RemoteHost", u"ftp.example");
    list.setProperty(u"LocalHost", u"127.0.0.5");
    list.setProperty(u"Params", u"x=1&y=2");
    list.setProperty(u"TwyneResourceID", u"/Common/ftp");
    ftp.setProperties(&list);
    below.RecordWrites();
  }
  std::string pasv(const std::string& reply) {
    ftp.Write(reinterpret_cast<const BYTE*>("PASV\r\n"), 0, 6);
    below.Read(reply);
    std::vector<BYTE> buffer(4096);
    const int n = ftp.Read(buffer.data(), 4096);
    return n > 0 ? std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n)) : "";
  }
};

TEST(PassiveFTPChannelSocketTest, OpenCommandOverTheCommandSocket) {
  CommandSocket manager(CommandSocket::kAnswer, "result=0&local_host=127.0.0.5&local_port=5002\r\n");
  SocketStack stack(manager.port);
  EXPECT_EQ("227 Entering Passive Mode (127,0,0,5,19,138).\r\n",
            stack.pasv("227 Entering Passive Mode (10,1,2,3,19,137).\r\n"));
  // compression is empty because it was never set; '&' in Params became '|'.
  EXPECT_EQ(
      "cmd=open&type=3&host=10.1.2.3&port=5001&local_host=127.0.0.5&local_port=5001&port_auto_increment=1&"
      "params=x=1|y=2&compression=&ntfy_wnd=&TwyneResourceID=/Common/ftp\r\n",
      manager.line);
  EXPECT_TRUE(manager.shutDownSeen);
}

TEST(PassiveFTPChannelSocketTest, FailuresLeaveTheReplyUnchanged) {
  const std::string reply = "227 Entering Passive Mode (10,1,2,3,19,137).\r\n";
  {
    URecordingLog log(U_LOG_ERROR);
    CommandSocket manager(CommandSocket::kAnswer, "result=2&error=do not Tunnel\r\n");
    SocketStack stack(manager.port);
    EXPECT_EQ(reply, stack.pasv(reply));
    EXPECT_TRUE(log.contains("error, server response=\"result=2&error=do not Tunnel\""));
  }
  {
    URecordingLog log(U_LOG_ERROR);
    // An empty answer closes the connection without a reply; the test expects the connect error to
    // be logged.
    CommandSocket manager(CommandSocket::kAnswer, "");
    SocketStack stack(manager.port);
    EXPECT_EQ(reply, stack.pasv(reply));
    EXPECT_TRUE(log.contains("skt.connect error()"));
  }
  {
    // Nobody listens on the port any more.
    URecordingLog log(U_LOG_ERROR);
    USHORT port = 0;
    // Closing a fresh listener leaves a port that nobody listens on, so the connect is refused.
    closesocket(vemto_test::Listen(AF_INET, &port));
    SocketStack stack(port);
    EXPECT_EQ(reply, stack.pasv(reply));
    EXPECT_TRUE(log.contains("skt.connect error()"));
  }
}

TEST(PassiveFTPChannelSocketTest, SilentCommandSocketTimesOut) {
  URecordingLog log(U_LOG_ERROR);
  // 300 ms instead of the 30 s default, so the connect and the two reads stay well under the
  // 10-second bound.
  UPassiveFTPChannel::setCommandTimeout(300);
  CommandSocket manager(CommandSocket::kSilent, "");
  SocketStack stack(manager.port);
  const auto start = std::chrono::steady_clock::now();
  const std::string reply = "229 Entering Extended Passive Mode (|||6446|)\r\n";
  stack.ftp.Write(reinterpret_cast<const BYTE*>("EPSV\r\n"), 0, 6);
  stack.below.Read(reply);
  std::vector<BYTE> buffer(4096);
  const int n = stack.ftp.Read(buffer.data(), 4096);
  const auto waited = std::chrono::steady_clock::now() - start;
  // Restored straight after the read, before any check, so later tests in the process run with the
  // default.
  UPassiveFTPChannel::setCommandTimeout(UPassiveFTPChannel::kDefaultCommandTimeoutMs);
  EXPECT_EQ(reply, std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n)));
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_TRUE(log.contains("no answer within 300 ms"));
  EXPECT_TRUE(log.contains("fail to open tunnel"));
}

}  // namespace
