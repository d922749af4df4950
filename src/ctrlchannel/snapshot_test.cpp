// Configuration snapshots, also while the sets are exchanged on another thread, and close
// with a worker blocked in a read: code that shares memory between threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/recording_log.h"
#include "ctrlchannel/ctrl_channel_client.h"
#include "ctrlchannel/ctrl_channel_test_util.h"
#include "platform/testing/test_root.h"

namespace ULithweaveClient {
namespace {

using namespace ctrl_test;

// Expects the frame to decode to exactly one message. at(0) throws when it decodes to none, and
// the result is null when the message is of another class.
template <class T>
UAutoRefPtr<T> decoded(const Bytes& frame) {
  auto messages = decodeAll(std::string(frame.begin(), frame.end()));
  EXPECT_EQ(1u, messages.size());
  return UAutoRefPtr<T>(dynamic_cast<T*>(messages.at(0).get()));
}

// Feeds a configuration through the sink as the worker would.
void configure(CtrlChannelClient& client, const std::vector<Bytes>& frames) {
  // Begin, the messages, then End: the same order in which the state machine forwards a
  // configuration. Messages of other classes are skipped.
  client.OnConfigBeginMsg();
  for (const Bytes& frame : frames) {
    auto message = decodeAll(std::string(frame.begin(), frame.end())).at(0);
    if (auto* m = dynamic_cast<URouteInfoMsg*>(message.get())) client.OnRouteInfoMsg(m);
    if (auto* m = dynamic_cast<UApplicationAccessMsg*>(message.get())) client.OnApplicationAccessMsg(m);
    if (auto* m = dynamic_cast<UNetworkAccessMsg*>(message.get())) client.OnNetworkAccessMsg(m);
    if (auto* m = dynamic_cast<UFecTunnelMsg*>(message.get())) client.OnFecTunnelMsg(m);
  }
  client.OnConfigEndMsg();
}

class SnapshotTest : public ::testing::Test {
 protected:
  vemto_platform::TestRoot root_;
  URecordingLog log_{2};
  // Each test gets a fresh client with no configuration and no transport.
  UAutoRefPtr<CtrlChannelClient> client_{new CtrlChannelClient()};
};

// Before any configuration, the builders return null. The set then has two route infos (one and
// two scopes), two application entries differing only in case, one network access and two FEC
// tunnels, of which the test expects the first, 7.
TEST_F(SnapshotTest, BuildersCopyDeeplyAndFindExactly) {
  EXPECT_FALSE(client_->makeFecTunnelMsg());
  EXPECT_FALSE(client_->makeApplicationAccessMsgAt(0));
  configure(*client_, {routeInfo({scope("r1:53", "")}), routeInfo({scope("r2:53", ""), scope("r3:53", "")}),
                       applicationAccess("App", {appTunnel("a.example", "443")}),
                       applicationAccess("app", {appTunnel("b.example", "80")}),
                       networkAccess("na", {scope("n1:53", "")}), fecTunnel(7), fecTunnel(8)});
  // Exact ids; none past the end.
  auto app = client_->makeApplicationAccessMsg(u"app");
  // The lookup is case-sensitive: "app" yields the second entry (b.example), and "APP" yields
  // nothing.
  ASSERT_TRUE(app);
  EXPECT_EQ(u"b.example",
            static_cast<UApplicationAccessTunnel*>(app->tunnels.getElementAt(0))->host->m_value);
  EXPECT_FALSE(client_->makeApplicationAccessMsg(u"APP"));
  // With two stored entries, index 1 exists while 2 and -1 return null.
  EXPECT_TRUE(client_->makeApplicationAccessMsgAt(1));
  EXPECT_FALSE(client_->makeApplicationAccessMsgAt(2));
  EXPECT_FALSE(client_->makeApplicationAccessMsgAt(-1));
  EXPECT_TRUE(client_->makeNetworkAccessMsgAt(0));
  EXPECT_FALSE(client_->makeNetworkAccessMsgAt(1));
  EXPECT_EQ(7, client_->makeFecTunnelMsg()->sourcePackets.m_value);
  // The stored scopes, then those of every route info; an unknown id gets the route scopes only.
  auto na = client_->makeNetworkAccessMsg(u"na");
  // That is 1 stored scope (n1:53) plus the 3 route scopes in arrival order, so r3:53 lands at
  // index 3.
  ASSERT_EQ(4, na->tunnels.getElementCount());
  EXPECT_EQ(u"n1:53", static_cast<USplitTunnelScope*>(na->tunnels.getElementAt(0))->dnsSplitIncludeFilter.m_value);
  EXPECT_EQ(u"r3:53", static_cast<USplitTunnelScope*>(na->tunnels.getElementAt(3))->dnsSplitIncludeFilter.m_value);
  // An unknown id still yields a message, carrying that id and the three route scopes.
  auto other = client_->makeNetworkAccessMsg(u"other");
  EXPECT_EQ(u"other", other->id.m_value);
  EXPECT_EQ(3, other->tunnels.getElementCount());
  EXPECT_EQ(3, client_->makeRouteInfoMsg()->getElementCount());
  // Deep: changing the stored message does not reach a snapshot taken before.
  {
    // Edits the stored configuration under the client's own lock, as a writer on another thread
    // would.
    UAutoSync guard(&client_->configurationLock(), INFINITE);
    UApplicationAccessMsg* stored = client_->currentConfiguration().applicationAccess[1].get();
    static_cast<UApplicationAccessTunnel*>(stored->tunnels.getElementAt(0))->host->m_value = u"changed";
    stored->id.m_value = u"changed";
  }
  // The earlier snapshot keeps both the old host and the old id.
  EXPECT_EQ(u"b.example",
            static_cast<UApplicationAccessTunnel*>(app->tunnels.getElementAt(0))->host->m_value);
  EXPECT_EQ(u"app", app->id.m_value);
}

// One thread swaps between two configurations 300 times, starting with second because i is 0.
// Three readers call every builder until it stops. A route count other than 1 or 2, such as an
// empty set caught between begin and end, counts as inconsistent. The other builders may return
// null here, and their results are not used.
TEST_F(SnapshotTest, BuildersWhileTheSetsAreExchanged) {
  const std::vector<Bytes> first = {routeInfo({scope("r1:53", "")}), applicationAccess("app", {appTunnel("a", "1")})};
  const std::vector<Bytes> second = {routeInfo({scope("r1:53", ""), scope("r2:53", "")}), fecTunnel(1)};
  configure(*client_, first);
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    for (int i = 0; i < 300; ++i) configure(*client_, i % 2 ? first : second);
    stop = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> inconsistent{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        const int routes = client_->makeRouteInfoMsg()->getElementCount();
        if (routes != 1 && routes != 2) ++inconsistent;
        client_->makeApplicationAccessMsg(u"app");
        client_->makeNetworkAccessMsg(u"x");
        client_->makeFecTunnelMsg();
      }
    });
  }
  worker.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(0, inconsistent);
}

// A transport whose read blocks until the transport is closed (or, with holdAfterClose,
// until the test lets it go).
class BlockingChannel : public IUChannelImpl {
 public:
  // Open resets closed, so a reopened channel blocks in Read again.
  BlockingChannel() : IUChannelImpl(nullptr), closed(true, false), release(true, false) {}
  ChannelType::Type getType() override { return ChannelType::UGenericType; }
  int Open() override {
    closed.reset();
    open = 1;
    return 0;
  }
  int Close() override {
    open = 0;
    closed.set();
    return 0;
  }
  int isOpened() override { return open; }
  int isAvailable(DWORD) override { return 1; }
  using IUChannelImpl::Read;
  using IUChannelImpl::Write;
  // Raises reading so the test knows the worker is inside. It waits for Close and, with
  // holdAfterClose, for release too, then always reports a failed read.
  int Read(BYTE*, int) override {
    reading = true;
    closed.wait(INFINITE);
    if (holdAfterClose) release.wait(INFINITE);
    return -1;
  }
  // Claims every byte as written.
  int Write(const BYTE*, int, int length) override { return length; }

  std::atomic<int> open{0};
  std::atomic<bool> reading{false};
  // A plain bool: it must be set before connect starts the worker.
  bool holdAfterClose = false;
  UEvent closed;
  UEvent release;
};

// No server hello can arrive through this read, and the test expects -2 from connect within 50 ms.
// It then spins until the worker is inside Read.
TEST_F(SnapshotTest, CloseWithAWorkerBlockedInARead) {
  BlockingChannel channel;
  HostEvents events;
  client_->setTransport(&channel);
  client_->setEventHandler(&events);
  EXPECT_EQ(-2, client_->connect(50));
  while (!channel.reading) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(0, client_->close(5000));  // closes the transport under the read
  // The close code is reported exactly once.
  EXPECT_EQ(std::vector<DWORD>{CTRL_CLOSE_REQUESTED}, events.closeCodes());
  EXPECT_EQ(CtrlChannelState::closed, client_->getState());
  // Detaches the transport before the stack channel is destroyed.
  client_->setTransport(nullptr);  // the channel goes with this scope
}

TEST_F(SnapshotTest, WorkerThatOutlivesCloseResetsItself) {
  // The assertions below read this local recording log.
  URecordingLog log(2);
  BlockingChannel channel;
  channel.holdAfterClose = true;
  HostEvents events;
  client_->setTransport(&channel);
  client_->setEventHandler(&events);
  EXPECT_EQ(-2, client_->connect(50));
  while (!channel.reading) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The worker stays blocked after Close, so close gives up after 200 ms. It logs that the thread
  // is not responding, does not terminate the thread, and still returns 0.
  EXPECT_EQ(0, client_->close(200));
  EXPECT_TRUE(log.contains("Working thread is not responding (TID, timeout in msec)"));
  EXPECT_FALSE(log.contains("TerminateThread"));
  EXPECT_EQ(-1, client_->connect(50));   // still running: not started twice
  EXPECT_EQ(2, client_->getRefCount());  // the worker holds its own reference
  channel.release.set();
  EXPECT_EQ(CTRL_CLOSE_REQUESTED, events.waitClose());
  // Polls for up to about 10 s while the exiting worker drops its reference.
  for (int i = 0; i < 10000 && client_->getRefCount() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(1, client_->getRefCount());
  EXPECT_EQ(CtrlChannelState::closed, client_->getState());  // reset by the worker as it left
  client_->setTransport(nullptr);
}

}  // namespace
}  // namespace ULithweaveClient
