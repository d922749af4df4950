// The tunnel manager's threads: command workers over real loopback connections, the stop
// sequence (idle clients, a worker stuck in a gateway request, two stops at once, a failed
// start), and the garbage thread's dead-client pass on the test clock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/crypted_string.h"
#include "base/recording_log.h"
#include "gateway/gateway_text.h"
#include "platform/clock.h"
#include "platform/testing/test_root.h"
#include "platform/windows.h"
#include "platform/winsock.h"
#include "testbed_client.h"
#include "tunnelmgr/tunnel_manager.h"
#include "tunnelmgr/tunnel_manager_test_util.h"

namespace {

using testbed::json;
using tunnelmgr_test::ObservedManager;
using tunnelmgr_test::PausedChild;
using tunnelmgr_test::RecordingHost;

// Polls in real time (the test clock may be installed) until the condition holds.
template <class F>
bool Eventually(F condition, int ms = 10000) {
  // Checks every 5 ms, so the default 10000 ms gives 2000 checks, plus one last check after the
  // time is up; the sleep runs in real time whatever clock the manager is given.
  for (int waited = 0; waited < ms; waited += 5) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// A blocking TCP client of the command port on loopback; the result of connect is kept, not
// asserted, so each test asserts on it itself.
class Client {
 public:
  explicit Client(USHORT port) {
    s_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(s_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Client() { closesocket(s_); }
  bool connected() const { return connected_; }
  void Send(const std::string& text) { send(s_, text.data(), static_cast<int>(text.size()), 0); }
  // Bytes until `length` came, the connection closed or the time (10 s) passed.
  std::string Read(size_t length, DWORD timeout = 10000) {
    std::string out;
    // The receive timeout is a DWORD of milliseconds and holds for each recv, so a reply that
    // keeps trickling in can take longer than `timeout` in all.
    setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    char buffer[512];
    while (out.size() < length) {
      // Never asks for more than is still missing, so bytes past `length` stay queued for the next
      // Read.
      const int n = recv(s_, buffer, static_cast<int>(std::min(sizeof buffer, length - out.size())), 0);
      // Zero is the peer's close and a negative value a timeout or error; either way the partial
      // text is returned and the comparison with the expected reply fails.
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }
  // True when the manager closed the connection without a byte more (closed with bytes of ours
  // unread, it is reset).
  bool Closed() {
    char c;
    DWORD timeout = 10000;
    setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    const int n = recv(s_, &c, 1, 0);
    // A reset counts as closed too, because closing with unread client bytes resets the
    // connection.
    return n == 0 || (n < 0 && WSAGetLastError() == WSAECONNRESET);
  }

 private:
  SOCKET s_;
  bool connected_ = false;
};

class TunnelManagerThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    // Paired with the WSACleanup in TearDown, once per test.
    WSAStartup(MAKEWORD(2, 2), &data);
    USetDefaultEventHandler(&host_);
    manager_ = std::make_unique<ObservedManager>();
  }
  void TearDown() override {
    // Tests that already stopped the manager stop it again here, and stopping comes before the
    // reset so its threads end before the object goes; the handler is removed only afterwards.
    manager_->stopListener();
    manager_.reset();

    USetDefaultEventHandler(nullptr);
    WSACleanup();
  }
  int Workers() {
    // Counts the slots that hold a worker, read under the slot lock the manager uses for them.
    std::lock_guard<std::mutex> lock(manager_->m_slotLock);
    int n = 0;
    for (const CommandSlot& slot : manager_->m_slots) n += slot.worker != nullptr;
    return n;
  }
  bool AnyWorkerDoing(const std::u16string& activity) {
    std::lock_guard<std::mutex> lock(manager_->m_slotLock);
    for (const CommandSlot& slot : manager_->m_slots)
      if (slot.worker && activity == slot.activity.load()) return true;
    return false;
  }

  DWORD Total() {
    // The cumulative count of attached clients, read under the manager's own lock.
    UAutoSync lock(&manager_->m_lock, INFINITE);
    return manager_->m_cumulativeRefCount;
  }

  // Declared before host_ and manager_, so it is destroyed after both and still records the
  // manager's last lines.
  URecordingLog log_{80};
  RecordingHost host_;
  std::unique_ptr<ObservedManager> manager_;
};

// Each reply is checked by its exact length: "result=0&isWaitUI=false\r\n" is 25 bytes and the
// "true" form is 24, so Read stops at the reply's end and leaves later bytes for the next Read.
TEST_F(TunnelManagerThreads, RawAndHttpCommandsOnOneConnectionEach) {
  ASSERT_EQ(0, manager_->startListener());
  // The port is chosen by the listener; the test only asks that it is no lower than 9797.
  const USHORT port = manager_->m_nCommandPort;
  EXPECT_GE(port, 9797);

  Client raw(port);
  ASSERT_TRUE(raw.connected());
  raw.Send("cmd=isWaitUI\n");
  EXPECT_EQ("result=0&isWaitUI=false\r\n", raw.Read(25));
  // The next line on the same connection, after a pause longer than one read step.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  // Set straight on the manager, so the second reply shows that the line was read and answered
  // again.
  manager_->m_bWaitUI = 1;
  // Leading blanks and a CRLF ending are accepted on a raw line.
  raw.Send("  cmd=isWaitUI\r\n");
  EXPECT_EQ("result=0&isWaitUI=true\r\n", raw.Read(24));
  // "Get" is no HTTP request: a raw reply.
  raw.Send("Get /x?cmd=isWaitUI HTTP/1.1\r\n");
  const std::string unknown = "result=-1&error=unknown command = \r\n";
  EXPECT_EQ(unknown, raw.Read(unknown.size()));

  Client http(port);
  const std::string request = "GET /x?cmd=isWaitUI HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  // Content-Length is 22, the length of "result=0&isWaitUI=true"; the body has no line end, unlike
  // the raw reply.
  const std::string expected = "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length:22\r\n\r\nresult=0&isWaitUI=true";
  http.Send(request);
  EXPECT_EQ(expected, http.Read(expected.size()));
  http.Send(request);  // kept alive
  EXPECT_EQ(expected, http.Read(expected.size()));

  // A client that leaves ends its worker.
  {
    Client leaving(port);
    leaving.Send("cmd=isWaitUI\n");
    EXPECT_EQ("result=0&isWaitUI=true\r\n", leaving.Read(24));
  }
  // The worker logs this line when its client's connection ends; waiting for it ensures that
  // worker is gone before the stop counts workers.
  EXPECT_TRUE(log_.WaitForLine("command is empty, exit"));
  EXPECT_EQ(0, manager_->stopListener());
  EXPECT_TRUE(manager_->lateReports().empty());
  EXPECT_EQ(0, Workers());
  EXPECT_TRUE(raw.Closed());
  EXPECT_TRUE(http.Closed());
}

TEST_F(TunnelManagerThreads, StopReleasesIdleWorkersWithoutWaitingThemOut) {
  ASSERT_EQ(0, manager_->startListener());
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(std::make_unique<Client>(manager_->m_nCommandPort));
  // Waits until all five workers exist and at least one is blocked reading, so the stop finds them
  // idle in a read.
  ASSERT_TRUE(Eventually([&] { return Workers() == 5 && AnyWorkerDoing(u"reading a command line"); }));
  // Each thread would be given 30 s: none needs it, the shut sockets end the reads.
  EXPECT_EQ(0, manager_->stopListener());
  EXPECT_TRUE(manager_->lateReports().empty());
  EXPECT_EQ(0, Workers());
  // The stop also ends the main and garbage threads, not only the workers.
  EXPECT_FALSE(manager_->m_mainThread.isRunning());
  EXPECT_FALSE(manager_->m_garbageThread.isRunning());
  for (auto& client : clients) EXPECT_TRUE(client->Closed());
  // A started manager starts again once stopped.
  ASSERT_EQ(0, manager_->startListener());
  Client again(manager_->m_nCommandPort);
  again.Send("cmd=isWaitUI\n");
  EXPECT_EQ("result=0&isWaitUI=false\r\n", again.Read(25));
}

TEST_F(TunnelManagerThreads, ClientBeyondTheSlotsWaitsForOneToFree) {
  ASSERT_EQ(0, manager_->startListener());
  const USHORT port = manager_->m_nCommandPort;
  std::vector<std::unique_ptr<Client>> clients;
  // Fills every slot; index 100 is used below, so this needs kCommandSlots above 100.
  for (int i = 0; i < UTunnelManager::kCommandSlots; ++i) clients.push_back(std::make_unique<Client>(port));
  ASSERT_TRUE(Eventually([&] { return Workers() == UTunnelManager::kCommandSlots; }));
  Client last(port);
  ASSERT_TRUE(last.connected());
  last.Send("cmd=isWaitUI\n");
  // A 300 ms read that returns no bytes shows the line is queued, not answered.
  EXPECT_EQ("", last.Read(25, 300));  // every slot busy: not served yet
  clients[100].reset();               // one client leaves, its worker ends
  // Freeing one slot lets the waiting client be accepted and served, so the count is full again
  // with it in the freed slot.
  EXPECT_EQ("result=0&isWaitUI=false\r\n", last.Read(25));
  EXPECT_EQ(UTunnelManager::kCommandSlots, Workers());
  // Every slot busy again: a client accepted while the manager stops is closed unserved.
  Client waiting(port);
  waiting.Send("cmd=isWaitUI\n");
  // The stop is issued only once the listener reports that it is blocked waiting for a slot, so
  // this path of the stop is the one under test.
  ASSERT_TRUE(Eventually(
      [&] { return std::u16string(u"waiting for a free command slot") == manager_->listenerActivity(); }));
  EXPECT_EQ(0, manager_->stopListener());
  EXPECT_TRUE(manager_->lateReports().empty());
  EXPECT_TRUE(waiting.Closed());
  EXPECT_EQ(0, Workers());
}

TEST_F(TunnelManagerThreads, TwoStopsAtOnceFreeEachWorkerOnce) {
  ASSERT_EQ(0, manager_->startListener());
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<Client>(manager_->m_nCommandPort));
  ASSERT_TRUE(Eventually([&] { return Workers() == 8; }));
  int first = -1, second = -1;
  // The two stops run on separate threads; each result is read only after both joins.
  std::thread a([&] { first = manager_->stopListener(); });
  std::thread b([&] { second = manager_->_close(1); });
  a.join();
  b.join();
  EXPECT_EQ(0, first);
  EXPECT_EQ(0, second);
  EXPECT_EQ(0, Workers());
}

TEST_F(TunnelManagerThreads, FailedStartEndsAtOnceAndRunsOneStop) {
  // Bound nowhere: every port fails, the listener thread stops the manager itself (without
  // waiting for itself) and the start reports the failure.
  manager_->m_strCommandAddress = u"192.0.2.1";
  // With the address on no interface the start fails; the listener thread has already run the
  // stop, so the state below is checked with no further call.
  EXPECT_NE(0, manager_->startListener());
  EXPECT_TRUE(manager_->lateReports().empty());
  EXPECT_TRUE(manager_->isStopping());
  EXPECT_FALSE(manager_->m_mainThread.isRunning());
  EXPECT_FALSE(manager_->m_garbageThread.isRunning());
  EXPECT_TRUE(log_.contains("failed"));
}

// A worker in a gateway request that never answers: the stop reports what it does and ends it
// through its blocking calls, never by killing it.
class TunnelManagerStuckWorker : public TunnelManagerThreads, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    // Set before the base SetUp so the answer is in place from the start; event types without an
    // entry are answered with 3.
    host_.answers[EVENT_TYPE_FIND_PROXY_FOR_URL] = 0;
    TunnelManagerThreads::SetUp();
    UCryptedString::Init();
  }
  vemto_platform::TestRoot root_;
  testbed::Testbed tb_{json{{"pki", false},
                            {"listeners", json::array({json{{"name", "quiet"}, {"role", "silent"}}})}}};
};

// The parameter is passed to _close as its force argument, 0 or 1.
TEST_P(TunnelManagerStuckWorker, StopIsBoundedAndReportsTheWorker) {
  const int force = GetParam();
  // Shortens the stop's wait for each thread, so the stuck worker is reported and the test stays
  // quick.
  manager_->m_stopWaitMs = 300;
  ASSERT_EQ(0, manager_->startListener());
  Client client(manager_->m_nCommandPort);
  client.Send("cmd=connect&host=127.0.0.1&port=" + std::to_string(tb_.port("quiet")) +
              "&user=u&password=p&SSLEnabled=0\n");
  ASSERT_TRUE(Eventually([&] { return AnyWorkerDoing(u"running a command"); }));
  // Gives the connect command time to reach the gateway request, which the silent listener never
  // answers.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into the request
  EXPECT_EQ(0, manager_->_close(force));
  const auto reports = manager_->lateReports();
  // Only the worker is late; the main and garbage threads end within the wait.
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(u"Command execution thread", reports[0].first);
  EXPECT_EQ(u"running a command", reports[0].second);
  EXPECT_EQ(0, Workers());
  EXPECT_FALSE(manager_->m_mainThread.isRunning());
  EXPECT_FALSE(manager_->m_garbageThread.isRunning());
  EXPECT_EQ(0, manager_->m_bConnected);
}

INSTANTIATE_TEST_SUITE_P(UnforcedAndForced, TunnelManagerStuckWorker, ::testing::Values(0, 1));

TEST_F(TunnelManagerThreads, KilledClientLeavesTheCountersWithinOnePass) {
  // The host accepts the exit event raised for the dead client, and the test counts that event
  // below.
  host_.answers[EVENT_TYPE_EXIT_CMD] = 0;
  UCryptedString::Init();
  CString session(u"s1");
  // Attach is given the session id in its protected form, as the manager stores it.
  UCryptedString::EncryptString(session);
  const pid_t child = PausedChild();
  {
    // The manual clock holds only inside this block, so the garbage thread's periods are driven by
    // AdvanceMs.
    vemto_platform::ManualClock clock;
    ASSERT_EQ(0, manager_->startListener());
    // The first pass runs at start, before any client is attached.
    ASSERT_TRUE(Eventually([&] { return manager_->m_garbagePasses.load() == 1; }));
    manager_->attachToSession(u"gw", 443, session, u"UA", 1, 1, 0, 0, static_cast<DWORD>(child));
    // Two attaches from the same process make the total 2.
    manager_->attachToSession(u"gw", 443, session, u"UA", 1, 1, 0, 0, static_cast<DWORD>(child));
    kill(child, SIGKILL);
    ASSERT_TRUE(Eventually([&] { return !UTunnelManager::IsProcessRunning(static_cast<DWORD>(child)); }));
    EXPECT_EQ(2u, Total());
    // One millisecond short of the period: no second pass may run, and the 50 ms real sleep gives
    // the thread time to show it would not.
    clock.AdvanceMs(UTunnelManager::kGarbagePeriodMs - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1u, manager_->m_garbagePasses.load());
    // Reaching the full period runs the second pass, which drops both counts of the dead client
    // and raises one exit event.
    clock.AdvanceMs(1);
    ASSERT_TRUE(Eventually([&] { return manager_->m_garbagePasses.load() == 2; }));
    EXPECT_EQ(0u, Total());
    EXPECT_EQ(1u, host_.raised(EVENT_TYPE_EXIT_CMD).size());
    EXPECT_EQ(0, manager_->stopListener());
  }
  // Reaps the killed child after the clock's scope has ended.
  waitpid(child, nullptr, 0);
}

}  // namespace

namespace {

TEST(TunnelManagerProcessWide, LastResourceIdIsReadAndWrittenWhole) {
  const CString ids[] = {u"", u"resource-one", u"another-resource-id-that-is-longer"};
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  // Even-numbered threads write one of three ids in turn and odd ones read; a read that matches
  // none of them is a mix of two writes.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2 == 0) {
          UTunnelManager::setLastResourceId(ids[(i + t) % 3]);
        } else {
          const CString read = UTunnelManager::getLastResourceId();
          bool known = false;
          for (const CString& id : ids) known = known || read == static_cast<LPCWSTR>(id);
          if (!known) torn = true;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(torn.load());
  // Leaves the process-wide id empty for later tests.
  UTunnelManager::setLastResourceId(u"");
  EXPECT_EQ(0, UTunnelManager::getLastResourceId().GetLength());
}

}  // namespace
