// The session channel over real loopback TCP: against our server-role peer on a thread, and
// against the testbed gateway's independent session server behind its "/twyne?" tunnel path.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "base/recording_log.h"
#include "channel/channel_chain.h"
#include "channel/socket_channel.h"
#include "net/socket.h"
#include "platform/testing/test_sockets.h"
#include "testbed_client.h"
#include "twyne/codec_test_util.h"
#include "twyne/twyne_channel.h"
#include "twyne/twyne_channel_test_util.h"

namespace {

using channel_test::sessionProperties;
using stream_test::Bytes;

std::string sha256(const Bytes& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  std::string hex;
  char two[3];
  for (unsigned char b : digest) {
    std::snprintf(two, sizeof(two), "%02x", b);
    hex += two;
  }
  return hex;
}

Bytes readAll(IUChannel& channel, size_t count, int* last = nullptr) {
  Bytes out;
  int r = 0;
  for (int idle = 0; out.size() < count && idle < 2000;) {
    BYTE buffer[16384];
    if (channel.isAvailable(10) == 0) {
      ++idle;
      continue;
    }
    r = channel.Read(buffer, static_cast<int>(std::min<size_t>(sizeof(buffer), count - out.size())));
    if (r < 0) break;
    if (r > 0) idle = 0;
    out.insert(out.end(), buffer, buffer + r);
  }
  if (last) *last = r;
  return out;
}

// Our server-role peer on a socket: echoes data, answers FIN with FIN, until the client goes.
class TcpPeer {
 public:
  explicit TcpPeer(DWORD codecs) : m_processor(UTwyneFilter::ROLE_SERVER) {
    UCodecManager::Init();
    m_processor.setLocalCodecSet(codecs);
    m_processor.getSessionFilter().setLocalCodecSet(codecs);
    m_listener = vemto_test::Listen(AF_INET, &port);
    m_thread = std::thread([this] { run(); });
  }
  ~TcpPeer() {
    closesocket(m_listener);
    m_thread.join();
  }

  USHORT port = 0;
  std::atomic<int> syns{0};

 private:
  void send(SOCKET s, const Bytes& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const int n = ::send(s, reinterpret_cast<const char*>(bytes.data() + at), static_cast<int>(bytes.size() - at), 0);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }
  void run() {
    SOCKET s = ::accept(m_listener, nullptr, nullptr);
    if (s == INVALID_SOCKET) return;
    m_processor.reset();
    m_processor.getSessionFilter().listen();
    char buffer[65536];
    try {
      for (;;) {
        const int n = ::recv(s, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        const DWORD before = m_processor.getState();
        send(s, stream_test::feed(m_processor, Bytes(buffer, buffer + n), stream_test::wholeCuts()));
        if (before == TWYNE_STATE_CONNECTED && m_processor.getState() == TWYNE_STATE_TUNNEL_OPEN) ++syns;
        const Bytes data = stream_test::takeDecoded(m_processor);
        if (!data.empty()) {
          UAutoRefPtr<UXBuf> wire;
          m_processor.processEgressData(wire, stream_test::bufferOf(data));
          send(s, stream_test::bytesOf(wire));
        }
        if (m_processor.getState() == TWYNE_STATE_SHUTDOWN_RECEIVE) send(s, stream_test::bytesOf(m_processor.closeTunnel()));
      }
    } catch (const UException&) {
    }
    closesocket(s);
  }

  UTwyneStreamProcessor m_processor;
  SOCKET m_listener = INVALID_SOCKET;
  std::thread m_thread;
};

TEST(TwyneChannelTcpTest, OurServerPeerEveryCodecBothWaysAndAReusedSession) {
  for (const char16_t* compression : {u"NegotiateNULLCompression", u"NegotiateLZOCompression", u"NegotiateBZIP2Compression"}) {
    SCOPED_TRACE(vemto_platform::Utf16ToUtf8(compression));
    TcpPeer peer(TWYNE_CODEC_NULL | TWYNE_CODEC_LZO | TWYNE_CODEC_BZIP2);
    UChannelChain chain;
    UPropertyList list = sessionProperties(compression);
    list.setProperty(u"TunnelHost", u"127.0.0.1");
    list.setProperty(u"TunnelPort", static_cast<DWORD>(peer.port));
    chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_TWYNE_CHANNEL, list);
    IUChannel& channel = *chain.top();
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(0, channel.Open());
      const Bytes data = codec_test::sample(round ? codec_test::Kind::Random : codec_test::Kind::Text, 300000, 5);
      ASSERT_EQ(static_cast<int>(data.size()), channel.Write(data.data(), 0, static_cast<int>(data.size())));
      EXPECT_EQ(sha256(data), sha256(readAll(channel, data.size())));
      EXPECT_EQ(0, channel.Close());
      EXPECT_EQ(static_cast<DWORD>(TWYNE_STATE_CONNECTED), static_cast<UTwyneChannel&>(channel).getState());
    }
    EXPECT_EQ(2, peer.syns.load()) << "one SYN per open over one session";
  }
}

// --- the testbed's session server ---------------------------------------------------------------

// Opens the "/twyne?" tunnel path with one HTTP request over the channel below, then passes
// bytes through. Test code: the product's tunnel-open channel is another component's.
class UTunnelOpenForTest : public IUChannelImpl {
 public:
  UTunnelOpenForTest(IUChannel* transport, std::string sid) : IUChannelImpl(transport), m_sid(std::move(sid)) {}
  using IUChannelImpl::Read;
  using IUChannelImpl::Write;
  ChannelType::Type getType() override { return ChannelType::HTTPChannel; }
  int Open() override {
    if (m_bOpen) return 0;  // the kept session's next tunnelled connection
    if (m_iTransport->Open() < 0) return -1;
    const std::string request = "GET /twyne?sess=" + m_sid + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (m_iTransport->Write(reinterpret_cast<const BYTE*>(request.data()), 0, static_cast<int>(request.size())) !=
        static_cast<int>(request.size()))
      return -1;
    std::string head;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      BYTE c;
      if (m_iTransport->isAvailable(5000) <= 0 || m_iTransport->Read(&c, 1) != 1) return -1;
      head += static_cast<char>(c);
    }
    if (head.find(" 200 ") == std::string::npos) return -1;
    m_bOpen = 1;
    return 0;
  }

 private:
  std::string m_sid;
};

struct TestbedSession {
  explicit TestbedSession(const testbed::json& twyne)
      : bed(testbed::json{{"pki", false},
                          {"listeners", {{{"name", "gw"}, {"role", "gateway"}, {"tls", false}}}},
                          {"gateway", {{"twyne", twyne}}}}) {
    UCodecManager::Init();
    bed.call("session_add", {{"sid", "s1"}});
  }

  // socket / tunnel open / session channel, built by hand: the chain's HTTP channel is not
  // part of this stack yet.
  void build(const CString& compression) {
    socket.reset(new USocketEx());
    UPropertyList list = sessionProperties(compression);
    list.setProperty(u"TunnelHost", u"127.0.0.1");
    list.setProperty(u"TunnelPort", static_cast<DWORD>(bed.port("gw")));
    socketChannel.reset(new USocketChannel(socket.get()));
    open.reset(new UTunnelOpenForTest(socketChannel.get(), "s1"));
    channel.reset(new UTwyneChannel(open.get()));
    channel->setProperties(&list);
  }
  ~TestbedSession() {
    channel.reset();
    open.reset();
    socketChannel.reset();
  }

  testbed::Testbed bed;
  std::unique_ptr<USocketEx> socket;
  std::unique_ptr<USocketChannel> socketChannel;
  std::unique_ptr<UTunnelOpenForTest> open;
  std::unique_ptr<UTwyneChannel> channel;
};

TEST(TwyneChannelTestbedTest, EveryCodecBothWaysWithTheTestbedsFigures) {
  struct Case {
    const char16_t* compression;
    const char* name;
    UStatsDataFilter UStatsTWyne::*record;
  } cases[] = {{u"NegotiateNULLCompression", "COMPRESSION_NULL_CODEC", &UStatsTWyne::NULLCodec},
               {u"NegotiateLZOCompression", "COMPRESSION_LZO_CODEC", &UStatsTWyne::LZOCodec},
               {u"NegotiateBZIP2Compression", "COMPRESSION_BZIP2_CODEC", &UStatsTWyne::BZIP2Codec}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestbedSession t({{"target", "echo"}, {"reuse", true}});
    t.build(c.compression);
    UTwyneChannel& ch = *t.channel;
    ASSERT_EQ(0, ch.Open()) << t.bed.log();
    const Bytes data = codec_test::sample(codec_test::Kind::Text, 100000, 6);
    ASSERT_EQ(100000, ch.Write(data.data(), 0, 100000));
    EXPECT_EQ(sha256(data), sha256(readAll(ch, data.size())));
    UAutoRefPtr<UStatsChannel> stats = ch.getStats();
    // Close waits for the FIN and, with reuse offered, for REUSE.
    EXPECT_EQ(0, ch.Close());
    EXPECT_EQ(static_cast<DWORD>(TWYNE_STATE_CONNECTED), ch.getState());
    const testbed::json done = t.bed.wait("twyne_tunnel_done");
    EXPECT_EQ(sha256(data), done["app_in"]["sha256"].get<std::string>());
    EXPECT_EQ(sha256(data), done["app_out"]["sha256"].get<std::string>());
    const UStatsDataFilter& mine = (*stats->twyne).*c.record;
    ULONGLONG inFrames = 0, inWire = 0, outFrames = 0, outWire = 0;
    for (const auto& item : done["codecs_in"].items()) {
      inFrames += item.value()["frames"].get<ULONGLONG>();
      inWire += item.value()["wire"].get<ULONGLONG>();
    }
    for (const auto& item : done["codecs_out"].items()) {
      outFrames += item.value()["frames"].get<ULONGLONG>();
      outWire += item.value()["wire"].get<ULONGLONG>();
    }
    EXPECT_EQ(inFrames, mine.egress_out_count.m_value);
    EXPECT_EQ(inWire, mine.egress_out.m_value);
    EXPECT_EQ(outFrames, mine.ingress_in_count.m_value);
    EXPECT_EQ(outWire, mine.ingress_in.m_value);
    // The next Open on the kept session sends one SYN.
    const long firstSyn = t.bed.wait("twyne_syn")["seq"].get<long>();
    ASSERT_EQ(0, ch.Open());
    t.bed.wait("twyne_syn", testbed::json::object(), testbed::milliseconds(10000), firstSyn);
    EXPECT_EQ(2u, t.bed.records("twyne_syn").size());
    EXPECT_EQ(1u, t.bed.records("twyne_handshake", {{"dir", "in"}}).size());
  }
}

TEST(TwyneChannelTestbedTest, VersionOneReplyVerifiedAcceptAndACorruptFrame) {
  {
    TestbedSession t({{"target", "echo"}, {"version", 1}});
    t.build(u"NegotiateNULLCompression");
    UPropertyList verified;
    verified.setProperty(u"TunnelVerifiedAccept", u"1");
    t.channel->setProperties(&verified, 0);
    ASSERT_EQ(0, t.channel->Open()) << t.bed.log();
    const testbed::json syn = t.bed.wait("twyne_syn");
    EXPECT_EQ(1, syn["version"].get<int>());
    t.bed.wait("twyne_synack");
    EXPECT_EQ(5, t.channel->Write(reinterpret_cast<const BYTE*>("hello"), 0, 5));
    EXPECT_EQ(Bytes({'h', 'e', 'l', 'l', 'o'}), readAll(*t.channel, 5));
  }
  {
    TestbedSession t({{"target", "echo"}, {"on_open", {{{"do", "corrupt"}, {"codec", "lzo"}}}}});
    t.build(u"NegotiateLZOCompression");
    ASSERT_EQ(0, t.channel->Open()) << t.bed.log();
    URecordingLog log(1);
    int last = 0;
    EXPECT_EQ(Bytes(), readAll(*t.channel, 100, &last));
    EXPECT_EQ(-1, last);
    EXPECT_EQ(static_cast<int>(UTwyneChannel::kProtocolError), t.channel->getLastError());
    EXPECT_EQ(0, t.socketChannel->isOpened()) << "the transport is closed";
  }
}

}  // namespace
