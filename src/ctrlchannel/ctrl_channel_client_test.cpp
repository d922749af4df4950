#include "ctrlchannel/ctrl_channel_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/recording_log.h"
#include "channel/channel_test_util.h"
#include "ctrlchannel/ctrl_channel_test_util.h"
#include "platform/clock.h"
#include "platform/testing/test_root.h"

namespace ULithweaveClient {
namespace {

using namespace ctrl_test;

// The scripted channel, counting the reads and calling a hook of the test before each write.
class WatchedChannel : public UScriptedChannel {
 public:
  using UScriptedChannel::Read;
  using UScriptedChannel::Write;
  int Read(BYTE* buffer, int length) override {
    ++reads;
    return UScriptedChannel::Read(buffer, length);
  }
  int Write(const BYTE* data, int offset, int length) override {
    if (beforeWrite) beforeWrite();
    return UScriptedChannel::Write(data, offset, length);
  }
  std::atomic<int> reads{0};
  std::function<void()> beforeWrite;  // on the worker
};

class CtrlChannelClientTest : public ::testing::Test {
 public:
  void SetUp() override {
    channel_.reset(new WatchedChannel());
    events_.reset(new HostEvents());
    channel_->RecordWrites();
    client_ = new CtrlChannelClient();
    client_->setTransport(channel_.get());
    client_->setEventHandler(events_.get());
  }
  void TearDown() override {
    client_->close(10000);
    client_ = nullptr;
  }

  bool ended() { return !events_->closeCodes().empty(); }

  // Waits (real time) until the worker has made `passes` passes and waits on the clock
  // beside `others` other timed waiters, or has ended.
  bool idle(unsigned passes, size_t others = 0) {
    for (int i = 0; i < 10000; ++i) {
      if (ended()) return true;
      if (client_->passCount() >= passes && clock_.TimedWaiters() >= 1 + others) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // One pass of the worker: its pause is over.
  void step(size_t others = 0, DWORD ms = 300) {
    const unsigned before = client_->passCount();
    clock_.AdvanceMs(ms);
    ASSERT_TRUE(idle(before + 1, others));
  }
  // Connected: the hello sent, the server hello read, the first pass done.
  void open() {
    channel_->Read(bytes(serverHello()));
    ASSERT_EQ(0, client_->connect(30000));
    ASSERT_TRUE(idle(1));
  }
  std::vector<UAutoRefPtr<UDataBase>> sent() { return decodeAll(channel_->written); }
  std::vector<DWORD> keepAlives() {
    std::vector<DWORD> values;
    for (auto& m : sent())
      if (m->getTag() == LITHWEAVE_PING_REPLY_MSG) values.push_back(static_cast<UPingReplyMsg*>(m.get())->m_value);
    return values;
  }

  vemto_platform::TestRoot root_;
  URecordingLog log_{48};
  vemto_platform::ManualClock clock_{1000000};
  std::unique_ptr<WatchedChannel> channel_;
  std::unique_ptr<HostEvents> events_;
  UAutoRefPtr<CtrlChannelClient> client_;
};

TEST_F(CtrlChannelClientTest, HelloCodecOfferAndKeepAlives) {
  open();
  const DWORD t0 = GetTickCount();
  // Client hello, codec offer, and the first keep-alive at once (its tick counts from 0).
  EXPECT_EQ((std::vector<WORD>{LITHWEAVE_CLIENT_HELLO_MSG, LITHWEAVE_CLIENT_CODECS_MSG, LITHWEAVE_PING_REPLY_MSG}),
            tagsOf(sent()));
  EXPECT_EQ(bytes(cat({tlv(2, cat({tlv(1, u32(2)), tlv(2, {})}))})), channel_->writes[0]);
  EXPECT_EQ(CtrlChannelState::open, client_->getState());
  // A ping in between does not move the keep-alive period.
  channel_->Read(bytes(ping(7)));
  step();
  EXPECT_EQ((std::vector<DWORD>{t0, 7}), keepAlives());  // answered in the same pass
  for (int i = 1; i < 200; ++i) step();                 // 60000 ms after the first
  EXPECT_EQ((std::vector<DWORD>{t0, 7, t0 + 60000}), keepAlives());
  for (int i = 0; i < 199; ++i) step();
  EXPECT_EQ(3u, keepAlives().size());
  step();
  EXPECT_EQ((std::vector<DWORD>{t0, 7, t0 + 60000, t0 + 120000}), keepAlives());
}

TEST_F(CtrlChannelClientTest, CloseCodes) {
  struct Case {
    const char* label;
    std::function<void(CtrlChannelClientTest&)> act;
    DWORD code;
  } cases[] = {
      {"server Close",  // the worker leaves after its pause
       [](CtrlChannelClientTest& t) {
         t.channel_->Read(bytes(closeMsg("bye")));
         t.step();
         t.step();
       },
       CTRL_CLOSE_BY_SERVER},
      {"close", [](CtrlChannelClientTest& t) { EXPECT_EQ(0, t.client_->close(10000)); }, CTRL_CLOSE_REQUESTED},
      {"peer closes", [](CtrlChannelClientTest& t) { t.channel_->Shutdown(); t.step(); }, CTRL_CLOSE_FAILED},
      {"read fails", [](CtrlChannelClientTest& t) { t.channel_->ReadFails(-5); t.step(); }, CTRL_CLOSE_FAILED},
      {"garbage", [](CtrlChannelClientTest& t) { t.channel_->Read(bytes(tlv(0x0005, {1, 2, 3}))); t.step(); },
       CTRL_CLOSE_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    open();
    c.act(*this);
    EXPECT_EQ(c.code, events_->waitClose());
    client_->close(10000);
    EXPECT_EQ(std::vector<DWORD>{c.code}, events_->closeCodes());
  }
  EXPECT_TRUE(log_.contains("event, bye"));
}

TEST_F(CtrlChannelClientTest, ConnectAnswers) {
  // A refused session: the transport does not open; connect answers the failure's code.
  channel_->openResult = -1;
  channel_->SetError(static_cast<LONG>(CTRL_CLOSE_SESSION_INVALID), u"session refused");
  EXPECT_EQ(static_cast<int>(CTRL_CLOSE_SESSION_INVALID), client_->connect(30000));
  EXPECT_EQ(CTRL_CLOSE_SESSION_INVALID, events_->waitClose());
  EXPECT_TRUE(log_.contains("session is invalid"));
  client_->close(1000);
  EXPECT_EQ(std::vector<DWORD>{CTRL_CLOSE_SESSION_INVALID}, events_->closeCodes());
  TearDown();
  SetUp();

  // No hello: -2 on connect's time-out; the machine gives up 30000 ms after the hello.
  EXPECT_EQ(-2, client_->connect(0));
  ASSERT_TRUE(idle(1));
  EXPECT_EQ(-1, client_->connect(1000));
  EXPECT_TRUE(log_.contains("is already open"));
  for (int i = 0; i < 99; ++i) step();  // 29700 ms
  EXPECT_FALSE(ended());
  step();                               // 30000: still waiting
  EXPECT_FALSE(ended());
  step();                               // 30300: error, and the worker leaves after its pause
  step();
  EXPECT_EQ(CTRL_CLOSE_FAILED, events_->waitClose());
  EXPECT_TRUE(log_.contains("ServerHello message timeout"));
}

TEST_F(CtrlChannelClientTest, ConnectRightAfterServerCloseWaitsForTheLeavingWorker) {
  // The closed event makes the owner reconnect at once, while the worker is still on its way out.
  open();
  events_->afterClose = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
  channel_->Read(bytes(closeMsg("bye")));
  step();
  clock_.AdvanceMs(300);
  ASSERT_EQ(CTRL_CLOSE_BY_SERVER, events_->waitClose());
  channel_->Read(bytes(serverHello()));
  const unsigned before = client_->passCount();
  EXPECT_EQ(0, client_->connect(30000));
  EXPECT_FALSE(log_.contains("is already open"));
  // The new worker's first pass opens the machine.
  for (int i = 0; i < 10000 && client_->passCount() == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(CtrlChannelState::open, client_->getState());
}

TEST_F(CtrlChannelClientTest, ConfigurationSetsExchangeAtEachEnd) {
  open();
  channel_->Read(bytes(cat({confBegin(), routeInfo({scope("a:53", "")}), routeInfo({scope("b:53", ""), scope("", "")}),
                           confEnd()})));
  step();
  EXPECT_EQ(1, events_->configurations());
  {
    UAutoSync guard(&client_->configurationLock(), INFINITE);
    EXPECT_EQ(2, client_->currentConfiguration().routeInfo.GetSize());
  }
  EXPECT_EQ(3, client_->makeRouteInfoMsg()->getElementCount());
  channel_->Read(bytes(confEnd()));
  step();
  EXPECT_EQ(2, events_->configurations());
  EXPECT_EQ(0, client_->makeRouteInfoMsg()->getElementCount());
}

TEST_F(CtrlChannelClientTest, HostNamesResolvedThroughTheServer) {
  open();
  DWORD codes[3] = {99, 99, 99};
  UDNSReplyMsg answers[3];
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i)
    callers.emplace_back([&, i] { resolveDNSName(client_.get(), u"host.example", 1, answers[i], codes[i]); });
  callers.emplace_back([&] { resolveDNSName(client_.get(), u"Other.example", 1, answers[2], codes[2]); });
  ASSERT_TRUE(clock_.WaitForTimedWaiters(4));
  step(3);
  std::vector<WORD> tags = tagsOf(sent());
  EXPECT_EQ(3, std::count(tags.begin(), tags.end(), LITHWEAVE_DNS_REQUEST_MSG));
  EXPECT_EQ(3, client_->activeRequestCount());
  // One reply completes both requests of its name; one that differs in case completes none.
  channel_->Read(bytes(cat({dnsReply("host.example", 1, 0, "10.0.0.5"), dnsReply("other.example", 1, 0, "10.0.0.6")})));
  step(1);
  callers[0].join();
  callers[1].join();
  EXPECT_EQ(0u, codes[0]);
  EXPECT_EQ(0u, codes[1]);
  ASSERT_TRUE(answers[1].addresses);
  EXPECT_EQ(u"10.0.0.5", static_cast<UDataIPAddress*>(answers[1].addresses->getElementAt(0))->m_value);
  EXPECT_TRUE(log_.contains("element was not found, other.example"));
  EXPECT_EQ(1, client_->activeRequestCount());
  // Unanswered: the caller gets 258 after 30000 ms; the worker drops it on its first pass after.
  for (int i = 0; i < 97; ++i) step(1);  // 29700 ms after it was queued
  step(0);                               // 30000
  callers[2].join();
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), codes[2]);
  EXPECT_EQ(1, client_->activeRequestCount());
  step(0);  // the first pass after 30000 ms
  EXPECT_EQ(UDataEnumResultCode::genericError, answers[2].code.getValue());
  EXPECT_EQ(0, client_->activeRequestCount());
  EXPECT_TRUE(log_.contains("resolve request timed out (hostname, timeout ms, time passed ms) (Other.example, 30000"));
}

TEST_F(CtrlChannelClientTest, RepliesToOneReadLeaveAfterItWholeAndTogether) {
  URecordingLog log(80);
  open();
  auto pingsHandled = [&] {
    int n = 0;
    for (const std::string& line : log.snapshot()) n += line.find("message, PingMsg") != std::string::npos;
    return n;
  };
  struct AtWrite {
    int reads;
    int pings;
  };
  std::vector<AtWrite> seen;
  channel_->beforeWrite = [&] { seen.push_back({channel_->reads.load(), pingsHandled()}); };
  const int readsBefore = channel_->reads;
  channel_->Read(bytes(cat({ping(1), ping(2)})));
  step();
  channel_->beforeWrite = nullptr;
  EXPECT_EQ(readsBefore + 1, channel_->reads);  // both pings in one read
  // Two writes, both after that read and after both pings were handled, nothing in between.
  ASSERT_EQ(2u, seen.size());
  for (const AtWrite& w : seen) {
    EXPECT_EQ(readsBefore + 1, w.reads);
    EXPECT_EQ(2, w.pings);
  }
  const std::vector<DWORD> values = keepAlives();
  EXPECT_EQ((std::vector<DWORD>{values[0], 1, 2}), values);
}

TEST_F(CtrlChannelClientTest, ReadsDrainWhatIsAvailable) {
  open();
  // Three kilobytes in one read: a big route info and two pings, all handled in one pass.
  std::vector<Bytes> scopes;
  for (int i = 0; i < 60; ++i) scopes.push_back(scope("name" + std::to_string(i) + ".example:53", ""));
  channel_->Read(bytes(cat({routeInfo(scopes), ping(1), ping(2)})));
  step();
  EXPECT_EQ(0u, channel_->StepsLeft());
  const std::vector<DWORD> values = keepAlives();
  EXPECT_EQ((std::vector<DWORD>{values[0], 1, 2}), values);
}

}  // namespace
}  // namespace ULithweaveClient
