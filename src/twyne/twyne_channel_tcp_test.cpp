// The session channel over real loopback TCP: against our server-role peer on a thread, and
// against the testbed gateway's independent session server behind its "/twyne?" tunnel path.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/recording_log.h"
#include "base/crypted_string.h"
#include "channel/channel_chain.h"
#include "channel/http_channel.h"
#include "net/socket.h"
#include "platform/clock.h"
#include "platform/testing/test_sockets.h"
#include "testbed_client.h"
#include "twyne/codec_test_util.h"
#include "twyne/twyne_channel.h"
#include "twyne/twyne_channel_test_util.h"

namespace {

using channel_test::sessionProperties;
using stream_test::Bytes;

// Lower-case hex of the SHA-256 digest, 64 characters, so large buffers can be compared in
// assertions without printing them.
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

// Reads until count bytes arrive, a Read is negative, or 2000 polls in a row find nothing. Each
// poll waits up to 10 ms.
Bytes readAll(IUChannel& channel, size_t count, int* last = nullptr) {
  Bytes out;
  int r = 0;
  for (int idle = 0; out.size() < count && idle < 2000;) {
    BYTE buffer[16384];
    if (channel.isAvailable(10) == 0) {
      ++idle;
      continue;
    }
    // Never asks for more than is still wanted, so bytes past count stay in the channel. Asking
    // for count + 1 makes the last Read show how the stream ended, such as -2.
    r = channel.Read(buffer, static_cast<int>(std::min<size_t>(sizeof(buffer), count - out.size())));
    if (r < 0) break;
    if (r > 0) idle = 0;
    out.insert(out.end(), buffer, buffer + r);
  }
  // last gets the final Read result, or 0 when no Read ran.
  if (last) *last = r;
  return out;
}

// Our server-role peer on a socket: echoes data, answers FIN with FIN, until the client goes.
class TcpPeer {
 public:
  // A server-role processor whose codec set and session filter both accept all three codecs.
  // Listen writes the port into port before the thread starts.
  explicit TcpPeer(DWORD codecs) : m_processor(UTwyneFilter::ROLE_SERVER) {
    UCodecManager::Init();
    m_processor.setLocalCodecSet(codecs);
    m_processor.getSessionFilter().setLocalCodecSet(codecs);
    m_listener = vemto_test::Listen(AF_INET, &port);
    m_thread = std::thread([this] { run(); });
  }
  // The listener is closed before the join; the thread itself ends when its client closes the
  // connection.
  ~TcpPeer() {
    closesocket(m_listener);
    m_thread.join();
  }

  USHORT port = 0;
  std::atomic<int> syns{0};

 private:
  // Sends every byte, stopping without a report on a socket error.
  void send(SOCKET s, const Bytes& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const int n = ::send(s, reinterpret_cast<const char*>(bytes.data() + at), static_cast<int>(bytes.size() - at), 0);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }
  void run() {
    // Serves a single connection, so every round in a test shares one session.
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
        // Each received block is fed to the processor whole, and whatever it answers is sent back
        // before any data is echoed.
        send(s, stream_test::feed(m_processor, Bytes(buffer, buffer + n), stream_test::wholeCuts()));
        // A move from CONNECTED to TUNNEL_OPEN within one block counts as one SYN.
        if (before == TWYNE_STATE_CONNECTED && m_processor.getState() == TWYNE_STATE_TUNNEL_OPEN) ++syns;
        const Bytes data = stream_test::takeDecoded(m_processor);
        if (!data.empty()) {
          UAutoRefPtr<UXBuf> wire;
          // The decoded bytes go back encoded through the same session, which makes the peer an
          // echo.
          m_processor.processEgressData(wire, stream_test::bufferOf(data));
          send(s, stream_test::bytesOf(wire));
        }
        // Once the client's FIN has put the peer in SHUTDOWN_RECEIVE, the peer answers with its
        // own close frame.
        if (m_processor.getState() == TWYNE_STATE_SHUTDOWN_RECEIVE) send(s, stream_test::bytesOf(m_processor.closeTunnel()));
      }
    } catch (const UException&) {
    }
    // An exception from the processor ends the loop, and the client then sees the socket close.
    closesocket(s);
  }

  UTwyneStreamProcessor m_processor;
  SOCKET m_listener = INVALID_SOCKET;
  std::thread m_thread;
};

// One chain per codec with two Open/Write/Read/Close rounds on it: 300000 bytes of text, then
// 300000 random bytes, must each come back unchanged.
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
      // CONNECTED after Close shows the session was kept for the next Open.
      EXPECT_EQ(static_cast<DWORD>(TWYNE_STATE_CONNECTED), static_cast<UTwyneChannel&>(channel).getState());
    }
    EXPECT_EQ(2, peer.syns.load()) << "one SYN per open over one session";
  }
}

// --- the testbed's session server ---------------------------------------------------------------

// The chain socket / tunnel open / session channel, built from properties as the product builds
// it, to the testbed gateway's "/twyne?" path.
struct TestbedSession {
  explicit TestbedSession(const testbed::json& twyne)
      : bed(testbed::json{{"pki", false},
                          // A test on the test clock moves it only as fast as a loaded machine
                          // lets it: the testbed's real-time idle limit must not end a silent
                          // session first.
                          {"timeouts", {{"idle", 600}}},
                          {"listeners", {{{"name", "gw"}, {"role", "gateway"}, {"tls", false}}}},
                          // A slow run must not see the gateway drop a session that waits.
                          {"timeouts", {{"idle", 300}}},
                          {"gateway", {{"twyne", twyne}}}}) {
    // Process-wide setup for the codecs and the encrypted session id; the destructor undoes
    // resetPreconfigStateForTest.
    UCodecManager::Init();
    UCryptedString::Init();
    UHTTPChannel::resetPreconfigStateForTest(1);
    // Registers session id s1, which build sends encrypted as SessionID.
    bed.call("session_add", {{"sid", "s1"}});
  }
  ~TestbedSession() { UHTTPChannel::resetPreconfigStateForTest(0); }

  void build(const CString& compression) {
    UPropertyList list = sessionProperties(compression);
    list.setProperty(u"TunnelHost", u"127.0.0.1");
    list.setProperty(u"TunnelPort", static_cast<DWORD>(bed.port("gw")));
    CString session(u"s1");
    UCryptedString::EncryptString(session);
    list.setProperty(u"SessionID", session);
    chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_HTTP_CHANNEL | U_ENABLE_TWYNE_CHANNEL, list);
    // The session channel is the top of the chain and the socket channel is at index 0; the tests
    // check the latter for a closed transport.
    channel = static_cast<UTwyneChannel*>(chain.top());
    socketChannel = chain.getChannel(0);
  }

  testbed::Testbed bed;
  UChannelChain chain;
  UTwyneChannel* channel = nullptr;
  IUChannel* socketChannel = nullptr;
};

// What the testbed counted per codec frame id, in the record that keeps that id.
struct CodecFigures {
  ULONGLONG frames = 0, wire = 0;
};
// Sums frames and wire bytes over the ids that are present. An id the testbed never recorded adds
// nothing, so an unused codec expects zeros.
CodecFigures testbedFigures(const testbed::json& totals, const std::vector<std::string>& names) {
  CodecFigures f;
  for (const std::string& name : names) {
    if (!totals.contains(name)) continue;
    f.frames += totals[name]["frames"].get<ULONGLONG>();
    f.wire += totals[name]["wire"].get<ULONGLONG>();
  }
  return f;
}

// The testbed's inbound counts are what this side sent (egress out), and its outbound counts are
// what this side took in (ingress in). BZIP2 sums two testbed ids into one record.
void expectStatsAsTheTestbedCounted(const UStatsTWyne& mine, const testbed::json& done) {
  struct Record {
    const UStatsDataFilter UStatsTWyne::*record;
    std::vector<std::string> ids;
  } records[] = {{&UStatsTWyne::NULLCodec, {"COMPRESSION_NULL_CODEC"}},
                 {&UStatsTWyne::DeflateCodec, {"COMPRESSION_DEFLATE_CODEC"}},
                 {&UStatsTWyne::LZOCodec, {"COMPRESSION_LZO_CODEC"}},
                 {&UStatsTWyne::BZIP2Codec, {"COMPRESSION_BZIP2_CODEC", "COMPRESSION_BZIP2_CODEC_NULL"}}};
  for (const Record& r : records) {
    SCOPED_TRACE(r.ids.front());
    const UStatsDataFilter& s = mine.*r.record;
    const CodecFigures in = testbedFigures(done["codecs_in"], r.ids);
    const CodecFigures out = testbedFigures(done["codecs_out"], r.ids);
    EXPECT_EQ(in.frames, s.egress_out_count.m_value);
    EXPECT_EQ(in.wire, s.egress_out.m_value);
    EXPECT_EQ(out.frames, s.ingress_in_count.m_value);
    EXPECT_EQ(out.wire, s.ingress_in.m_value);
  }
}

// For each codec: a reused session echoes 100000 text bytes, the channel's codec statistics must
// match the testbed's, and a second Open sends a SYN without a new handshake.
TEST(TwyneChannelTestbedTest, EveryCodecBothWaysWithTheTestbedsFigures) {
  struct Case {
    const char16_t* compression;
    const char* name;
  } cases[] = {{u"NegotiateNULLCompression", "COMPRESSION_NULL_CODEC"},
               {u"NegotiateLZOCompression", "COMPRESSION_LZO_CODEC"},
               {u"NegotiateBZIP2Compression", "COMPRESSION_BZIP2_CODEC"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestbedSession t({{"target", "echo"}, {"reuse", true}});
    t.build(c.compression);
    UTwyneChannel& ch = *t.channel;
    ch.resetStats();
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
    ASSERT_TRUE(done["codecs_in"].contains(c.name)) << done.dump();
    ASSERT_TRUE(done["codecs_out"].contains(c.name)) << done.dump();
    expectStatsAsTheTestbedCounted(*stats->twyne, done);
    // The next Open on the kept session sends one SYN.
    const long firstSyn = t.bed.wait("twyne_syn")["seq"].get<long>();
    ASSERT_EQ(0, ch.Open());
    t.bed.wait("twyne_syn", testbed::json::object(), testbed::milliseconds(10000), firstSyn);
    EXPECT_EQ(2u, t.bed.records("twyne_syn").size());
    // One inbound handshake over two opens shows the session was kept.
    EXPECT_EQ(1u, t.bed.records("twyne_handshake", {{"dir", "in"}}).size());
  }
}

TEST(TwyneChannelTestbedTest, VersionOneReplyVerifiedAcceptAndACorruptFrame) {
  {
    // A peer that replies as version 1, with verified accept set through the mode-0 overload so
    // the other properties stay as built.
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
    // A peer that corrupts LZO frames after open: Read fails with -1, the session reports
    // kProtocolError, and closeOnError has closed the socket channel.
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

TEST(TwyneChannelTestbedTest, HalfCloseFromEitherSide) {
  const Bytes data = codec_test::sample(codec_test::Kind::Text, 20000, 8);
  {  // This side first: the echo of what went before the FIN still arrives, then the peer's FIN.
    TestbedSession t(testbed::json{{"target", "echo"}});
    t.build(u"NegotiateLZOCompression");
    UTwyneChannel& ch = *t.channel;
    ASSERT_EQ(0, ch.Open()) << t.bed.log();
    ASSERT_EQ(static_cast<int>(data.size()), ch.Write(data.data(), 0, static_cast<int>(data.size())));
    // shutdown(1) sends this side's FIN, and the next Write is refused with -2 in the half-closed
    // state.
    EXPECT_EQ(0, ch.shutdown(1));
    EXPECT_EQ(-2, ch.Write(data.data(), 0, 1));
    int last = 0;
    // Asking for one byte more than was sent makes the final Read return -2 after the echo.
    EXPECT_EQ(sha256(data), sha256(readAll(ch, data.size() + 1, &last)));
    EXPECT_EQ(-2, last);
    // With both FINs exchanged, the session is back to CONNECTED before Close.
    EXPECT_EQ(static_cast<DWORD>(TWYNE_STATE_CONNECTED), ch.getState());
    EXPECT_EQ(0, ch.Close());
    const testbed::json done = t.bed.wait("twyne_tunnel_done");
    EXPECT_EQ(sha256(data), done["app_in"]["sha256"].get<std::string>());
    EXPECT_EQ(1u, t.bed.records("twyne_fin", {{"dir", "in"}}).size()) << "one FIN from this side";
  }
  {  // The testbed first: reads end with -2, writes still reach it, Close sends the FIN.
    TestbedSession t({{"target", "echo"}, {"on_open", {{{"do", "fin"}}}}});
    t.build(u"NegotiateNULLCompression");
    UTwyneChannel& ch = *t.channel;
    ASSERT_EQ(0, ch.Open()) << t.bed.log();
    int last = 0;
    // The peer's FIN at open means no data arrives and the read gives -2; the tunnel is then in
    // SHUTDOWN_RECEIVE, where Write still works.
    EXPECT_EQ(Bytes(), readAll(ch, 1, &last));
    EXPECT_EQ(-2, last);
    EXPECT_EQ(static_cast<DWORD>(TWYNE_STATE_SHUTDOWN_RECEIVE), ch.getState());
    ASSERT_EQ(static_cast<int>(data.size()), ch.Write(data.data(), 0, static_cast<int>(data.size())));
    EXPECT_EQ(0, ch.Close());
    EXPECT_EQ(static_cast<DWORD>(TWYNE_STATE_CONNECTED), ch.getState());
    const testbed::json done = t.bed.wait("twyne_tunnel_done");
    EXPECT_EQ(sha256(data), done["app_in"]["sha256"].get<std::string>());
    // The testbed got the data but echoed none, since its sending side was already closed.
    EXPECT_EQ(0u, done["app_out"]["bytes"].get<ULONGLONG>());
  }
}

// A peer that never answers the handshake: Open must fail after its 20000 ms wait, measured on a
// manual clock that the test advances.
TEST(TwyneChannelTestbedTest, SilentPeerEndsOpenWithATimeoutAfterTwentySecondsOnTheClock) {
  TestbedSession t(testbed::json{{"target", "echo"}, {"silent", true}});
  t.build(u"NegotiateNULLCompression");
  URecordingLog log(1);
  std::atomic<int> result{1};
  std::atomic<bool> done{false};
  ULONGLONG advanced = 0;
  {
    vemto_platform::ManualClock clock;
    std::thread opener([&] {
      result = t.channel->Open();
      done = true;
    });
    // Time moves 20 ms whenever the opener waits on the clock. The test cannot see one wait end
    // and the next begin, so it gives the opener a moment after each step; a step that still
    // finds the old wait only moves the clock on further. The channel counts its own waits.
    while (!done) {
      // Moves time only while the opener is in a timed wait; a 50 ms check that finds no waiter
      // simply tries again.
      if (!clock.WaitForTimedWaiters(1, 50)) continue;
      clock.AdvanceMs(20);
      advanced += 20;
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
      while (!done && clock.TimedWaiters() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
    opener.join();
  }
  EXPECT_EQ(-1, result.load());
  EXPECT_TRUE(log.contains("timeout (msec), 20020")) << "a thousand and one waits of 20 ms";
  // The failing state and the testbed's records, one handshake in and none out, show the handshake
  // went out and no answer came.
  EXPECT_TRUE(log.contains("failed (state), TWYNE_STATE_WAIT_FOR_HANDSHAKE_ACK"));
  EXPECT_GE(advanced, 20000u);
  EXPECT_EQ(0, t.socketChannel->isOpened()) << "the failed open closes the transport";
  EXPECT_EQ(1u, t.bed.records("twyne_handshake", {{"dir", "in"}}).size());
  EXPECT_EQ(0u, t.bed.records("twyne_handshake", {{"dir", "out"}}).size());
}

// The chain socket / TLS / tunnel open / session channel (flags 0x20D) to the testbed's TLS
// listener; the SYN names a loopback echo server, which the testbed connects to.
TEST(TwyneChannelTestbedTest, OverTlsToALoopbackEcho) {
  // Accepts the testbed's certificate by returning 0 for the verification event and leaving every
  // other event unhandled.
  struct AcceptTheTestbedsCertificate : IUEventHandler {
    int HandleEvent(UEventType type, DWORD, void*, void*, LPCWSTR) override {
      return type == EVENT_TYPE_VERIFY_SSL_CERT ? 0 : U_EVENT_NOT_HANDLED;
    }
    IUEventHandler2* GetEventHandler2() override { return nullptr; }
  } handler;
  testbed::Testbed bed(testbed::json{
      {"listeners",
       {{{"name", "gw"}, {"role", "gateway"}, {"tls", testbed::json::object()}}, {{"name", "echo"}, {"role", "echo"}}}},
      {"gateway", {{"twyne", {{"target", "connect"}}}}}});
  UCodecManager::Init();
  UCryptedString::Init();
  UHTTPChannel::resetPreconfigStateForTest(1);
  bed.call("session_add", {{"sid", "s1"}});
  // Installed as the process default and removed again at the end of the test.
  USetDefaultEventHandler(&handler);
  UPropertyList list = sessionProperties(u"NegotiateLZOCompression");
  // RemoteHost and RemotePort name the loopback echo server, which the testbed connects to when
  // the SYN arrives.
  list.setProperty(u"RemoteHost", u"127.0.0.1");
  list.setProperty(u"RemotePort", static_cast<DWORD>(bed.port("echo")));
  list.setProperty(u"TunnelHost", u"127.0.0.1");
  list.setProperty(u"TunnelPort", static_cast<DWORD>(bed.port("gw")));
  list.setProperty(u"ServerName", u"localhost");
  CString session(u"s1");
  UCryptedString::EncryptString(session);
  list.setProperty(u"SessionID", session);
  const DWORD flags = U_ENABLE_SOCKET_CHANNEL | U_ENABLE_SSL_CHANNEL | U_ENABLE_HTTP_CHANNEL | U_ENABLE_TWYNE_CHANNEL;
  EXPECT_EQ(0x20Du, flags);
  {
    UChannelChain chain;
    chain.BuildChannels(flags, list);
    UTwyneChannel& ch = *static_cast<UTwyneChannel*>(chain.top());
    ASSERT_EQ(0, ch.Open()) << bed.log();
    const Bytes data = codec_test::sample(codec_test::Kind::Text, 200000, 9);
    ASSERT_EQ(static_cast<int>(data.size()), ch.Write(data.data(), 0, static_cast<int>(data.size())));
    EXPECT_EQ(sha256(data), sha256(readAll(ch, data.size())));
    EXPECT_EQ(0, ch.Close());
    const testbed::json done = bed.wait("twyne_tunnel_done");
    EXPECT_EQ(sha256(data), done["app_in"]["sha256"].get<std::string>());
    EXPECT_EQ(sha256(data), done["app_out"]["sha256"].get<std::string>());
    const testbed::json target = bed.wait("twyne_target");
    EXPECT_TRUE(target["connected"].get<bool>()) << target.dump();
    EXPECT_EQ(bed.port("echo"), target["port"].get<int>());
    // A single TLS record shows all the traffic used one TLS connection.
    EXPECT_EQ(1u, bed.records("tls").size()) << "one TLS session carried it";
  }
  USetDefaultEventHandler(nullptr);
  UHTTPChannel::resetPreconfigStateForTest(0);
}

}  // namespace
