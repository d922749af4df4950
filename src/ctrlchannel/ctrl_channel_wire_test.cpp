// The client against a scripted server over an in-memory wire that cuts the server's stream
// at random sizes and holds parts of it back for random times on the test clock; then the
// same with one byte of the stream changed. Hundreds of seeded runs each (VEMTO_WIRE_RUNS sets
// how many); a failure names the seed of its run (VEMTO_WIRE_SEED sets the first one).
//
// What the client acts on is taken from its sink operations. Without corruption it must be
// exactly what the server sent. The frames carry no checksum (integrity is the job of the
// layers below), so a changed byte may well decode into a message the server never sent; what
// the client must do then is act on exactly what the changed stream decodes to, however it
// was cut, stop at the first frame that does not decode, and end with a close code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/recording_log.h"
#include "ctrlchannel/ctrl_channel_client.h"
#include "ctrlchannel/ctrl_channel_test_util.h"
#include "platform/clock.h"
#include "platform/testing/test_root.h"

namespace ULithweaveClient {
namespace {

using namespace ctrl_test;

// One action of the client: the tag of the message and, where the sink gets the message,
// its bytes as the client's encoder writes them back.
typedef std::pair<WORD, Bytes> Action;

Bytes encoded(UDataBase* message) { return lithweave_test::encode(message); }

// The client with its sink operations recorded (on the worker; read once it has ended).
class RecordingClient : public CtrlChannelClient {
 public:
  explicit RecordingClient(const CtrlChannelSettings& settings) : CtrlChannelClient(settings) {}
  std::vector<Action> acted;

  void OnServerHelloMsg(UServerHelloMsg* m) override {
    note(m);
    CtrlChannelClient::OnServerHelloMsg(m);
  }
  void OnDNSReplyMsg(UDNSReplyMsg* m) override {
    note(m);
    CtrlChannelClient::OnDNSReplyMsg(m);
  }
  void OnPingMsg(UPingMsg* m) override {
    note(m);
    CtrlChannelClient::OnPingMsg(m);
  }
  void OnPingReplyMsg(UPingReplyMsg* m) override {
    note(m);
    CtrlChannelClient::OnPingReplyMsg(m);
  }
  void OnRouteInfoMsg(URouteInfoMsg* m) override {
    note(m);
    CtrlChannelClient::OnRouteInfoMsg(m);
  }
  void OnNetworkAccessMsg(UNetworkAccessMsg* m) override {
    note(m);
    CtrlChannelClient::OnNetworkAccessMsg(m);
  }
  void OnACLInfoMsg(UACLInfoMsg* m) override {
    note(m);
    CtrlChannelClient::OnACLInfoMsg(m);
  }
  void OnApplicationAccessMsg(UApplicationAccessMsg* m) override {
    note(m);
    CtrlChannelClient::OnApplicationAccessMsg(m);
  }
  void OnFecTunnelMsg(UFecTunnelMsg* m) override {
    note(m);
    CtrlChannelClient::OnFecTunnelMsg(m);
  }
  void OnCloseMsg(UCloseMsg* m) override {
    note(m);
    CtrlChannelClient::OnCloseMsg(m);
  }
  void OnConfigBeginMsg() override {
    note(LITHWEAVE_CONF_BEGIN_MSG);
    CtrlChannelClient::OnConfigBeginMsg();
  }
  void OnConfigEndMsg() override {
    note(LITHWEAVE_CONF_END_MSG);
    CtrlChannelClient::OnConfigEndMsg();
  }
  void OnAllowLocalSubnetsInfoMsg() override {
    note(LITHWEAVE_ALLOW_LOCAL_SUBNETS_INFO_MSG);
    CtrlChannelClient::OnAllowLocalSubnetsInfoMsg();
  }

 private:
  void note(UDataBase* m) { acted.emplace_back(m->getTag(), encoded(m)); }
  void note(WORD tag) { acted.emplace_back(tag, Bytes()); }
};

// The sink operations without a message.
bool bare(WORD tag) {
  return tag == LITHWEAVE_CONF_BEGIN_MSG || tag == LITHWEAVE_CONF_END_MSG ||
         tag == LITHWEAVE_ALLOW_LOCAL_SUBNETS_INFO_MSG;
}

// The server's ping values, a range far from the tick counts that keep-alives carry.
const DWORD kPingBase = 0x70000000;
bool pingValue(DWORD value) { return value - kPingBase < 0x1000000; }

// The server's frames after the codec offer: two configurations with pings, an unasked
// host-name answer and the end of the second configuration between them, then Close.
const std::vector<Bytes>& serverBody() {
  static const std::vector<Bytes> body = {
          confBegin(),
          routeInfo({scope("a.example:53", "10.0.0.0/255.0.0.0:80"), scope("b.example:53", "")}),
          ping(kPingBase + 1),
          applicationAccess("app-1", {appTunnel("h1.example", "80"), appTunnel("h2.example", "443,8443")}),
          networkAccess("net-1", {scope("c.example:53", "")}),
          tlv(LITHWEAVE_ACL_INFO_MSG, cat({tlv(1, str("*.example")), tlv(2, str("10.1.0.0/255.255.0.0:22"))})),
          fecTunnel(4),
          tlv(LITHWEAVE_ALLOW_LOCAL_SUBNETS_INFO_MSG, {}),
          confEnd(),
          ping(kPingBase + 2),
          dnsReply("unasked.example", 1, 0, "10.9.9.9"),
          confBegin(),
          applicationAccess("app-2", {appTunnel("h3.example", "22")}),
          confEnd(),
          ping(kPingBase + 3),
          closeMsg("done")};
  return body;
}

// The wire and the server behind it. The server answers the client hello with its hello and
// the codec offer with its body; the wire hands its bytes over in cuts, each due at a tick.
// Time moves only when the client finds nothing due (its pause is 0): to the next cut's tick,
// or by one pause when nothing is queued. Once the server's Close has gone out, reads report
// the peer's close. Everything runs on the worker; the test reads it once the worker ended.
class LossyWire : public IUChannelImpl {
 public:
  LossyWire(vemto_platform::ManualClock& clock, std::mt19937& rng, long corruptAt)
      : IUChannelImpl(nullptr), m_clock(clock), m_rng(rng), m_corruptAt(corruptAt) {
    const int caps[] = {1, 3, 6, 7, 40, 200, 1024, 5000};
    m_maxCut = caps[m_rng() % 8];
    m_delayPercent = static_cast<int>(m_rng() % 40);
  }

  Bytes stream;                // every byte the server sent, corruption included
  std::vector<DWORD> echoes;   // the values of the client's ping replies to pings
  std::vector<WORD> received;  // the tags of the client's messages
  std::vector<std::string> mismatches;

  ChannelType::Type getType() override { return ChannelType::UGenericType; }
  int Open() override {
    m_bOpen = 1;
    return 0;
  }
  int Close() override {
    m_bOpen = 0;
    return 0;
  }

  int Write(const BYTE* data, int offset, int length) override {
    UAutoRefPtr<UXBuf> buf(UXBuf::create());
    buf->copyBufToTail(data + offset, length);
    ULithweaveMsg context;
    m_decoder._processUXBuf(buf, &context);
    UAutoRefArray<UDataBase>& got = m_decoder.getElements();
    for (int i = 0; i < got.GetSize(); ++i) {
      const WORD tag = got[i]->getTag();
      received.push_back(tag);
      if (tag == LITHWEAVE_CLIENT_HELLO_MSG) {
        send(serverHello());
      } else if (tag == LITHWEAVE_CLIENT_CODECS_MSG) {
        for (const Bytes& frame : serverBody()) send(frame);
        m_finished = true;
      } else if (tag == LITHWEAVE_PING_REPLY_MSG) {
        const DWORD value = static_cast<UPingReplyMsg*>(got[i].get())->m_value;
        if (pingValue(value)) echoes.push_back(value);
      } else {
        mismatches.push_back("unexpected tag " + std::to_string(tag));
      }
    }
    got.RemoveAll();
    return length;
  }

  int isAvailable(DWORD) override {
    if (!m_cuts.empty()) {
      const DWORD now = GetTickCount();
      if (static_cast<LONG>(m_cuts.front().due - now) <= 0) return static_cast<int>(m_cuts.front().bytes.size());
      m_clock.AdvanceMs(m_cuts.front().due - now);
      return 0;
    }
    if (m_finished) return 1;  // the read reports the close
    m_clock.AdvanceMs(300);
    return 0;
  }

  int Read(BYTE* buffer, int length) override {
    if (m_cuts.empty()) return m_finished ? -2 : 0;
    Cut& cut = m_cuts.front();
    if (static_cast<LONG>(cut.due - GetTickCount()) > 0) return 0;
    const size_t n = std::min(cut.bytes.size(), static_cast<size_t>(length));
    std::copy(cut.bytes.begin(), cut.bytes.begin() + static_cast<long>(n), buffer);
    cut.bytes.erase(cut.bytes.begin(), cut.bytes.begin() + static_cast<long>(n));
    if (cut.bytes.empty()) m_cuts.pop_front();
    return static_cast<int>(n);
  }

 private:
  struct Cut {
    Bytes bytes;
    DWORD due;
  };

  void send(Bytes frame) {
    const long start = static_cast<long>(stream.size());
    if (m_corruptAt >= start && m_corruptAt < start + static_cast<long>(frame.size()))
      frame[static_cast<size_t>(m_corruptAt - start)] ^= static_cast<BYTE>(1 + m_rng() % 255);
    stream.insert(stream.end(), frame.begin(), frame.end());
    DWORD due = m_cuts.empty() ? GetTickCount() : m_cuts.back().due;
    for (size_t at = 0; at < frame.size();) {
      const size_t n = std::min(frame.size() - at, 1 + static_cast<size_t>(m_rng() % m_maxCut));
      if (static_cast<int>(m_rng() % 100) < m_delayPercent) due += 1 + m_rng() % 1000;
      m_cuts.push_back(Cut{Bytes(frame.begin() + static_cast<long>(at), frame.begin() + static_cast<long>(at + n)), due});
      at += n;
    }
  }

  vemto_platform::ManualClock& m_clock;
  std::mt19937& m_rng;
  long m_corruptAt;
  unsigned m_maxCut;
  int m_delayPercent;
  std::deque<Cut> m_cuts;
  bool m_finished = false;
  UDataTLVDecoder m_decoder;
};

// What the client must do with a stream: the sink operations the state machine calls for the
// frames that decode, up to the first that does not, and whether the server's Close is among
// them (the close code says so).
struct Expected {
  std::vector<Action> acted;
  bool closedByServer = false;
};

Expected expectedFor(const Bytes& stream) {
  UDataTLVDecoder decoder;
  ULithweaveMsg context;
  UAutoRefPtr<UXBuf> input = lithweave_test::bufferOf(stream);
  try {
    decoder._processUXBuf(input, &context);
  } catch (const UException&) {
    // the frames before the one that failed stay decoded
  }
  // The tags that reach a sink operation in the open state; the others are only logged.
  static const std::set<WORD> kActedOn = {
      LITHWEAVE_CLOSE_MSG,          LITHWEAVE_PING_MSG,
      LITHWEAVE_PING_REPLY_MSG,     LITHWEAVE_CONF_BEGIN_MSG,
      LITHWEAVE_CONF_END_MSG,       LITHWEAVE_ROUTE_INFO_MSG,
      LITHWEAVE_ACL_INFO_MSG,       LITHWEAVE_ALLOW_LOCAL_SUBNETS_INFO_MSG,
      LITHWEAVE_APPLICATION_ACCESS_MSG, LITHWEAVE_NETWORK_ACCESS_MSG,
      LITHWEAVE_FEC_TUNNEL_MSG,     LITHWEAVE_DNS_REPLY_MSG};
  Expected out;
  bool open = false;
  const UAutoRefArray<UDataBase>& frames = decoder.getElements();
  for (int i = 0; i < frames.GetSize() && !out.closedByServer; ++i) {
    const WORD tag = frames[i]->getTag();
    if (!open) {
      if (tag != LITHWEAVE_SERVER_HELLO_MSG) break;  // the error state ends the channel
      open = true;
    } else if (kActedOn.count(tag) == 0) {
      continue;
    }
    out.closedByServer = tag == LITHWEAVE_CLOSE_MSG;  // what follows is ignored
    out.acted.emplace_back(tag, bare(tag) ? Bytes() : encoded(frames[i].get()));
  }
  return out;
}

struct RunResult {
  std::vector<Action> acted;
  std::vector<DWORD> closes;
  Bytes stream;
  std::vector<DWORD> echoes;
  std::vector<WORD> received;
  std::vector<std::string> mismatches;
  int configurations = 0;
  int current = -1;  // application-access entries of the current set
};

// One run: connect, let the server play, wait for the closed event.
RunResult runOnce(unsigned seed, bool corrupt) {
  std::mt19937 rng(seed);
  vemto_platform::ManualClock clock(0xFFFF0000u + rng() % 0x20000);  // some runs cross the wrap
  long corruptAt = -1;
  if (corrupt) {
    // Anywhere in the server's hello or body.
    long total = static_cast<long>(serverHello().size());
    for (const Bytes& frame : serverBody()) total += static_cast<long>(frame.size());
    corruptAt = static_cast<long>(rng() % static_cast<unsigned>(total));
  }
  LossyWire wire(clock, rng, corruptAt);
  HostEvents events;
  CtrlChannelSettings settings;
  settings.loopSleepMs = 0;  // the wire moves the clock whenever the client finds nothing due
  UAutoRefPtr<RecordingClient> client(new RecordingClient(settings));
  client->setTransport(&wire);
  client->setEventHandler(&events);
  client->connect(INFINITE);
  RunResult r;
  if (events.waitClose() != 0) {
    client->close(INFINITE);
    UAutoSync guard(&client->configurationLock(), INFINITE);
    r.current = client->currentConfiguration().applicationAccess.GetSize();
  }
  r.acted = client->acted;
  r.closes = events.closeCodes();
  r.stream = wire.stream;
  r.echoes = wire.echoes;
  r.received = wire.received;
  r.mismatches = wire.mismatches;
  r.configurations = events.configurations();
  client->setTransport(nullptr);
  return r;
}

// Each run starts a worker, which under AddressSanitizer costs milliseconds: 500 runs a test
// by default, VEMTO_WIRE_RUNS for a longer soak.
unsigned runs() {
  const char* text = getenv("VEMTO_WIRE_RUNS");
  return text ? static_cast<unsigned>(strtoul(text, nullptr, 0)) : 500u;
}

unsigned firstSeed() {
  const char* text = getenv("VEMTO_WIRE_SEED");
  return text ? static_cast<unsigned>(strtoul(text, nullptr, 0)) : 20240611u;
}

class CtrlChannelWireTest : public ::testing::Test {
 protected:
  vemto_platform::TestRoot root_;
  URecordingLog log_{0};  // nothing formatted: thousands of runs
};

TEST_F(CtrlChannelWireTest, CutsAndDelaysChangeNothing) {
  std::vector<Action> sent = {{LITHWEAVE_SERVER_HELLO_MSG, serverHello()}};
  for (const Bytes& frame : serverBody()) {
    const WORD tag = static_cast<WORD>(frame[0] << 8 | frame[1]);
    sent.emplace_back(tag, bare(tag) ? Bytes() : frame);
  }
  const unsigned seed0 = firstSeed();
  for (unsigned run = 0, n = runs(); run < n; ++run) {
    const unsigned seed = seed0 + run;
    const RunResult r = runOnce(seed, false);
    SCOPED_TRACE("seed " + std::to_string(seed));
    ASSERT_EQ(std::vector<DWORD>{CTRL_CLOSE_BY_SERVER}, r.closes);
    ASSERT_EQ(sent, r.acted);
    ASSERT_EQ((std::vector<DWORD>{kPingBase + 1, kPingBase + 2, kPingBase + 3}), r.echoes);
    ASSERT_EQ(LITHWEAVE_CLIENT_HELLO_MSG, r.received.at(0));
    ASSERT_EQ(LITHWEAVE_CLIENT_CODECS_MSG, r.received.at(1));
    ASSERT_TRUE(r.mismatches.empty()) << r.mismatches[0];
    ASSERT_EQ(2, r.configurations);
    ASSERT_EQ(1, r.current);
  }
}

TEST_F(CtrlChannelWireTest, OneChangedByteActsOnlyOnWhatTheStreamSays) {
  const unsigned seed0 = firstSeed() + 1000000;
  for (unsigned run = 0, n = runs(); run < n; ++run) {
    const unsigned seed = seed0 + run;
    const RunResult r = runOnce(seed, true);
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Expected expected = expectedFor(r.stream);
    ASSERT_EQ(1u, r.closes.size());
    ASSERT_EQ(expected.closedByServer ? CTRL_CLOSE_BY_SERVER : CTRL_CLOSE_FAILED, r.closes[0]);
    ASSERT_EQ(expected.acted, r.acted);
    // Replies only to the pings acted on, with their values.
    std::vector<DWORD> pings;
    for (const Action& a : r.acted)
      if (a.first == LITHWEAVE_PING_MSG) {
        const Bytes& b = a.second;
        const DWORD value = static_cast<DWORD>(b[6]) << 24 | b[7] << 16 | b[8] << 8 | b[9];
        if (pingValue(value)) pings.push_back(value);
      }
    ASSERT_EQ(pings, r.echoes);
  }
}

}  // namespace
}  // namespace ULithweaveClient
