// The loopback listener over real loopback sockets, with ties the test makes: start and bind,
// the verified accept and its failures, reuse, admission of VPN connections (account and first
// byte), the hand-over of the accepted socket, statistics, and a stop that cuts every wait.
#include "tunnel/ip_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapter/vpn_driver_helper.h"
#include "base/recording_log.h"
#include "channel/channel.h"
#include "platform/accounts.h"
#include "platform/clock.h"
#include "platform/testing/test_child.h"
#include "platform/testing/test_root.h"
#include "platform/testing/test_sockets.h"
#include "platform/vpn_device.h"
#include "tunnel/tie.h"
#include "tunnel/tie_pool.h"

namespace {

using vemto_test::LoopbackAddress;

// The tunnel side of a fake tie: Open answers as told, or blocks until Close.
class FakeTunnelChannel : public IUChannelImpl {
 public:
  FakeTunnelChannel() : IUChannelImpl(nullptr) {}
  ChannelType::Type getType() override { return ChannelType::UGenericType; }
  int Open() override {
    std::unique_lock<std::mutex> lock(m);
    ++opens;
    if (blockOpen) {
      openBlocked = true;
      cv.notify_all();
      cv.wait(lock, [&] { return closed; });
      setError(0, u"");
      return -1;
    }
    if (openError != 0) {
      setError(openError, u"refused by the gateway");
      return -1;
    }
    m_bOpen = 1;
    return 0;
  }
  int Close() override {
    std::lock_guard<std::mutex> lock(m);
    closed = true;
    m_bOpen = 0;
    cv.notify_all();
    return 0;
  }
  int isOpened() override {
    std::lock_guard<std::mutex> lock(m);
    return m_bOpen;
  }
  int getLastError() override {
    std::lock_guard<std::mutex> lock(m);
    return m_errorCode;
  }
  CString getLastErrorText() override {
    std::lock_guard<std::mutex> lock(m);
    return m_errorText;
  }
  int setProperties(UPropertyList* list, int) override {
    std::lock_guard<std::mutex> lock(m);
    if (list->findItem(u"TunnelVerifiedAccept")) verified.push_back(list->getProperty(u"TunnelVerifiedAccept", -1));
    if (list->findItem(u"FastPPPMode")) fastPPP.push_back(list->getProperty(u"FastPPPMode", -1));
    return 0;
  }
  int getProperties(UPropertyList* list) override {
    list->setProperty(u"Host", u"gw.example");
    list->setProperty(u"Port", 443);
    return 0;
  }
  // A tunnel that opened its channel by itself, outside a verified accept.
  void MarkOpen() {
    std::lock_guard<std::mutex> lock(m);
    m_bOpen = 1;
  }
  bool WaitOpenBlocked() {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return openBlocked; });
  }

  std::mutex m;
  std::condition_variable cv;
  bool blockOpen = false;
  bool openBlocked = false;
  bool closed = false;
  LONG openError = 0;
  int opens = 0;
  std::vector<int> verified;
  std::vector<int> fastPPP;
};

struct TieRecord {
  std::atomic<int> created{0};
  std::atomic<int> deleted{0};
  std::atomic<int> served{0};
};

// A tie that serves a connection by greeting it with "T" and keeping it; active from restart
// until the test ends it.
class FakeTie : public IUTie {
 public:
  explicit FakeTie(TieRecord* record) : m_record(record) { ++record->created; }
  ~FakeTie() override {
    close();
    ++m_record->deleted;
  }
  int setSocket(SOCKET s) override {
    if (failSetSocket) return -1;
    if (throwSetSocket) throw UException(-1, u"EXCEPTION - %s", u"m_sk is NULL");
    std::lock_guard<std::mutex> lock(m);
    socket = s;
    return 0;
  }
  int setProperties(const UPropertyList& list) override {
    properties = list;
    return 0;
  }
  int setOwnerText(const CString&) override { return 0; }
  void setName(const CString& n) override {
    std::lock_guard<std::mutex> lock(m);
    name = n;
  }
  CString getName() override {
    std::lock_guard<std::mutex> lock(m);
    return name;
  }
  IUChannel* getChannel(int side) override { return side == 0 ? nullptr : &tunnel; }
  int getChannelError(int) override { return tunnel.getLastError(); }
  CString getChannelErrorText(int) override { return tunnel.getLastErrorText(); }
  int getTraffic(ULONGLONG* a, ULONGLONG* b, ULONGLONG* c, ULONGLONG* d) override {
    *a = 1, *b = 2, *c = 3, *d = 4;
    return 0;
  }
  UAutoRefPtr<UStatsTie> getStats() override {
    UAutoRefPtr<UStatsTie> s(new UStatsTie());
    s->id.m_value = getName();
    return s;
  }
  void getStatsDelta(UStatsTieSummary& delta, UAutoRefPtr<UStatsTie>& stats) override {
    std::lock_guard<std::mutex> lock(m);
    delta.server.egress_out.m_value = pendingTraffic;
    delta.tunnel.ingress_in.m_value = pendingTraffic * 2;
    pendingTraffic = 0;
    stats = UAutoRefPtr<UStatsTie>(new UStatsTie());
  }
  void resetStats() override { ++resets; }
  int open() override {
    openEntered = true;
    if (hang) hang->wait(INFINITE);  // a wait nothing but a forced stop ends
    if (openResult == 0) tunnel.MarkOpen();
    running = true;
    return openResult;
  }
  int restart() override {
    if (restartResult != 0) return restartResult;
    SOCKET s;
    {
      std::lock_guard<std::mutex> lock(m);
      s = socket;
    }
    active = true;
    ++m_record->served;
    send(s, "T", 1, 0);
    return 0;
  }
  int close() override {
    active = false;
    running = false;
    std::lock_guard<std::mutex> lock(m);
    if (socket != INVALID_SOCKET) closesocket(socket);
    socket = INVALID_SOCKET;
    return 0;
  }
  bool isRunning() override { return running; }
  bool isActive() override { return running && active; }
  void* getExtension() override { return nullptr; }
  int setEventHandler(IUEventHandler*) override { return 0; }
  int OnIdleTimeout() override {
    ++idleCalls;
    return 1;
  }
  int OnReconnecting(int) override { return 1; }
  int OnConnectAborted() override { return 1; }

  // Ends the local connection: the tie stays running, inactive.
  void EndConnection() {
    active = false;
    std::lock_guard<std::mutex> lock(m);
    if (socket != INVALID_SOCKET) closesocket(socket);
    socket = INVALID_SOCKET;
  }

  FakeTunnelChannel tunnel;
  std::mutex m;
  SOCKET socket = INVALID_SOCKET;
  CString name;
  UPropertyList properties;
  std::atomic<bool> running{false};
  std::atomic<bool> active{false};
  std::atomic<int> resets{0};
  std::atomic<int> idleCalls{0};
  void SetTraffic(ULONGLONG bytes) {
    std::lock_guard<std::mutex> lock(m);
    pendingTraffic = bytes;
  }
  ULONGLONG pendingTraffic = 0;
  int openResult = 0;
  int restartResult = 0;
  UEvent* hang = nullptr;
  std::atomic<bool> openEntered{false};
  bool failSetSocket = false;
  bool throwSetSocket = false;

 private:
  TieRecord* m_record;
};

class TestServer : public UIPServer {
 public:
  ~TestServer() override { Close(); }  // before the seams below go
  std::function<FakeTie*()> configure;  // adjusts each new tie; null: makes none
  std::atomic<int> createCalls{0};
  std::atomic<bool> refuse{false};  // createTie gives none while set
  std::vector<FakeTie*> made;
  std::mutex madeLock;
  TieRecord record;
  DWORD peekMs = 400;

  DWORD SettingPeekTimeoutMs() { return UIPServer::peekTimeoutMs(); }
  FakeTie* Made(size_t i) {
    std::lock_guard<std::mutex> lock(madeLock);
    return i < made.size() ? made[i] : nullptr;
  }

 protected:
  IUTie* createTie(int) override {
    ++createCalls;
    if (refuse || !configure) return nullptr;
    FakeTie* tie = configure();
    std::lock_guard<std::mutex> lock(madeLock);
    made.push_back(tie);
    return tie;
  }
  UAutoRefPtr<UTiePoolManager> acquireTiePool() override { return UAutoRefPtr<UTiePoolManager>(); }
  DWORD peekTimeoutMs() override { return peekMs; }
};

// Sets the listener on a loopback port free at this moment, without auto-increment.
void OnFreePort(UIPServer& s, int type) {
  USHORT port = 0;
  SOCKET probe = vemto_test::Listen(AF_INET, &port);
  closesocket(probe);
  s.m_nTunnelType = type;
  s.m_nPort = port;
  s.m_bPortAutoIncrement = 0;
}

// A blocking client connection through the layer's sockets.
SOCKET Connect(USHORT port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in6 address;
  const int length = LoopbackAddress(AF_INET, port, &address);
  EXPECT_EQ(0, connect(s, reinterpret_cast<sockaddr*>(&address), length)) << WSAGetLastError();
  DWORD timeout = 10000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  return s;
}

// What the client meets first: "T" from a tie, "eof", "reset" or "timeout".
std::string FirstAnswer(SOCKET s) {
  char c = 0;
  const int n = recv(s, &c, 1, 0);
  if (n == 1) return std::string(1, c);
  if (n == 0) return "eof";
  const int error = WSAGetLastError();
  if (error == WSAECONNRESET || error == WSAECONNABORTED) return "reset";
  if (error == WSAETIMEDOUT) return "timeout";
  return "error " + std::to_string(error);
}

// In real time, also under a manual clock.
bool WaitFor(const std::function<bool()>& done, int ms = 10000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class IPServerTest : public ::testing::Test {
 protected:
  void Start(int type, std::function<void(FakeTie*)> adjust = nullptr) {
    server.configure = [this, adjust] {
      auto* tie = new FakeTie(&server.record);
      if (adjust) adjust(tie);
      return tie;
    };
    OnFreePort(server, type);
    ASSERT_EQ(0, server.Open()) << "listener did not start";
  }

  URecordingLog log{80};
  TestServer server;
};

TEST_F(IPServerTest, PortAutoIncrementSkipsATakenPortAndWithoutItOpenFailsAtOnce) {
  USHORT taken = 0;
  SOCKET holder = vemto_test::Listen(AF_INET, &taken);
  {
    TestServer s;
    s.m_nPort = taken;
    s.m_bPortAutoIncrement = 1;
    ASSERT_EQ(0, s.Open());
    EXPECT_NE(taken, s.m_nPort);
    EXPECT_GT(s.m_nPort, taken);
    EXPECT_TRUE(s.isListening());
    // A second Open of a running listener returns at once and starts nothing.
    const ULONGLONG before = GetTickCount64();
    EXPECT_EQ(0, s.Open());
    EXPECT_LT(GetTickCount64() - before, 5000u);
    EXPECT_EQ(0, s.Close());
    EXPECT_FALSE(s.isListening());
    EXPECT_EQ(0, s.Close());  // the thread has ended: nothing to do
  }
  {
    TestServer s;
    s.m_nPort = taken;
    s.m_bPortAutoIncrement = 0;
    EXPECT_EQ(-1, s.Open());
    EXPECT_EQ(-1, s.getThreadResult());
    EXPECT_TRUE(log.contains("Failed to bind"));
  }
  {
    TestServer s;
    s.m_nPort = 0;
    const ULONGLONG before = GetTickCount64();
    EXPECT_EQ(-1, s.Open());  // no thread was started, so there is nothing to wait for
    EXPECT_LT(GetTickCount64() - before, 5000u);
    EXPECT_TRUE(log.contains("port is not initialized"));
  }
  closesocket(holder);
}

TEST_F(IPServerTest, VerifiedAcceptOpensTheTunnelFirstThenHandsTheSocketOver) {
  Start(1);
  SOCKET c = Connect(server.m_nPort);
  EXPECT_EQ("T", FirstAnswer(c));
  FakeTie* tie = server.Made(0);
  ASSERT_NE(nullptr, tie);
  EXPECT_EQ(1, tie->tunnel.opens);
  // Reset before the accept, set in the condition just before the open.
  EXPECT_EQ((std::vector<int>{0, 1}), tie->tunnel.verified);
  EXPECT_EQ(1, tie->resets.load());
  EXPECT_EQ(1, server.getActiveConnectionNumber());
  closesocket(c);

  // The connection ends; the next one, before the sweep, reuses the running tie.
  tie->EndConnection();
  SOCKET c2 = Connect(server.m_nPort);
  EXPECT_EQ("T", FirstAnswer(c2));
  EXPECT_EQ(1, server.createCalls.load());
  EXPECT_EQ(1, tie->tunnel.opens);  // no second verified accept: a tie was running
  EXPECT_EQ(2, server.record.served.load());
  closesocket(c2);
  EXPECT_EQ(0, server.Close());
  EXPECT_EQ(1, server.record.deleted.load());
}

// Refusals of the tunnel-open request: the local client is reset before any byte, and the
// listener goes on or ends by the code.
TEST_F(IPServerTest, RefusedTunnelResetsTheClientAndTheCodeDecidesWhetherToListenOn) {
  struct Case {
    LONG code;
    bool listensOn;
  } cases[] = {{403, true}, {503, true}, {static_cast<LONG>(0xC0000520), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    TestServer s;
    OnFreePort(s, 1);
    s.configure = [&s, &c] {
      auto* tie = new FakeTie(&s.record);
      tie->tunnel.openError = c.code;
      return tie;
    };
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpszClassName = u"IPServerTestWindow";
    wc.lpfnWndProc = DefWindowProcW;
    RegisterClassExW(&wc);
    HWND window = CreateWindowExW(0, wc.lpszClassName, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, window);
    s.m_properties.setProperty(u"NtfyWndHandle", static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(window)));
    ASSERT_EQ(0, s.Open());
    // The reset may come while the client's connect is still returning (the layer's blocking
    // connect reads the socket's error once the connection is made), or at its first read.
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in6 address;
    const int length = LoopbackAddress(AF_INET, s.m_nPort, &address);
    if (connect(client, reinterpret_cast<sockaddr*>(&address), length) == 0) {
      DWORD timeout = 10000;
      setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
      EXPECT_EQ("reset", FirstAnswer(client));
    } else {
      EXPECT_EQ(WSAECONNRESET, WSAGetLastError());
    }
    closesocket(client);
    EXPECT_EQ(0, s.record.served.load());
    if (c.listensOn) {
      Sleep(200);
      EXPECT_TRUE(s.isListening());
    } else {
      // The notification is the thread's last act.
      MSG msg;
      ASSERT_TRUE(WaitFor([&] { return PeekMessageW(&msg, window, 0x418, 0x418, PM_REMOVE) != 0; }));
      EXPECT_EQ(-1, static_cast<int>(msg.wParam));
      EXPECT_FALSE(s.isListening());
      EXPECT_EQ(-1, s.getThreadResult());
    }
    s.Close();
    DestroyWindow(window);
    UnregisterClassW(wc.lpszClassName, nullptr);
  }
}

// A queued connection without a tie waits for the next pass instead of being met again at once.
TEST_F(IPServerTest, NoTieForAQueuedConnectionDoesNotSpin) {
  Start(1);
  server.refuse = true;
  SOCKET c = Connect(server.m_nPort);
  Sleep(2500);
  const int calls = server.createCalls.load();
  EXPECT_GE(calls, 1);
  EXPECT_LE(calls, 4) << "the accept loop met the same connection again without waiting";
  EXPECT_TRUE(log.contains("no Tie to process request found"));
  // Once ties can be made again, the same connection is served.
  server.refuse = false;
  EXPECT_EQ("T", FirstAnswer(c));
  closesocket(c);
}

// The accepted socket is closed whenever the tie does not take it or does not start.
TEST_F(IPServerTest, AcceptedSocketIsClosedWhenTheTieFailsToTakeIt) {
  struct Case {
    const char* what;
    std::function<void(FakeTie*)> adjust;
  } cases[] = {
      {"setSocket refuses", [](FakeTie* t) { t->failSetSocket = true; }},
      {"setSocket throws", [](FakeTie* t) { t->throwSetSocket = true; }},
      {"open fails", [](FakeTie* t) { t->openResult = -1; }},
      {"restart fails", [](FakeTie* t) { t->restartResult = -1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestServer s;
    OnFreePort(s, 1);
    s.configure = [&s, &c] {
      auto* tie = new FakeTie(&s.record);
      c.adjust(tie);
      return tie;
    };
    ASSERT_EQ(0, s.Open());
    SOCKET client = Connect(s.m_nPort);
    const std::string answer = FirstAnswer(client);
    EXPECT_TRUE(answer == "eof" || answer == "reset") << answer;
    closesocket(client);
    s.Close();
  }
}

TEST_F(IPServerTest, StatisticsTakeDeltasOnceAndTheMaximumNeverFalls) {
  Start(1);
  SOCKET c1 = Connect(server.m_nPort);
  ASSERT_EQ("T", FirstAnswer(c1));
  // A second tie: the first is active, so the second connection needs a new one.
  SOCKET c2 = Connect(server.m_nPort);
  ASSERT_EQ("T", FirstAnswer(c2));
  ASSERT_EQ(2, server.createCalls.load());
  server.m_properties.setProperty(u"RemoteHost", u"10.1.2.3");
  server.m_properties.setProperty(u"RemotePort", 80);

  server.Made(0)->SetTraffic(100);
  server.Made(1)->SetTraffic(5);
  ULONGLONG a, b, c, d;
  EXPECT_EQ(0, server.getTrafficDelta(&a, &b, &c, &d));
  EXPECT_EQ(105u, a);
  EXPECT_EQ(0u, b);
  EXPECT_EQ(210u, c);
  EXPECT_EQ(0u, d);
  EXPECT_EQ(0, server.getTrafficDelta(&a, &b, &c, &d));
  EXPECT_EQ((std::vector<ULONGLONG>{0, 0, 0, 0}), (std::vector<ULONGLONG>{a, b, c, d}));
  server.Made(0)->SetTraffic(1);
  UStatsVServer stats = server.getStats();
  EXPECT_EQ(106u, stats.cumulative.server.egress_out.m_value);
  EXPECT_EQ(2u, stats.tunnelCountTotal.m_value);
  EXPECT_EQ(2u, stats.tunnelCountMax.m_value);
  EXPECT_EQ(2u, stats.tunnelCountActive.m_value);
  EXPECT_EQ(2, stats.activeTunnels.getCount());
  EXPECT_EQ(CString(u"10.1.2.3:80"), stats.target.m_value);
  CString address;
  address.Format(u"127.0.0.1:%u", static_cast<unsigned int>(server.m_nPort));
  EXPECT_EQ(address, stats.address.m_value);
  // The byte delta just taken is in cumulative, and the traffic delta sees it only once.
  EXPECT_EQ(0, server.getTrafficDelta(&a, &b, &c, &d));
  EXPECT_EQ(1u, a);

  ULONGLONG t[4];
  EXPECT_EQ(0, server.getTraffic(&t[0], &t[1], &t[2], &t[3]));
  EXPECT_EQ((std::vector<ULONGLONG>{2, 4, 6, 8}), (std::vector<ULONGLONG>(t, t + 4)));

  UPropertyList details;
  EXPECT_EQ(0, server.getTunnelDetails(&details));
  EXPECT_EQ(CString(u"gw.example"), details.getProperty(u"Host_0"));
  EXPECT_EQ(CString(u"gw.example"), details.getProperty(u"Host_1"));
  EXPECT_EQ(CString(u"443"), details.getProperty(u"Port_1"));
  EXPECT_EQ(2, details.getProperty(u"active_tunnel_connections", -1));

  // Both connections end; the sweep removes the ties; the maximum stays.
  server.Made(0)->EndConnection();
  server.Made(1)->EndConnection();
  server.Made(0)->running = false;
  server.Made(1)->running = false;
  ASSERT_TRUE(WaitFor([&] { return server.record.deleted.load() == 2; }));
  stats = server.getStats();
  EXPECT_EQ(0u, stats.tunnelCountTotal.m_value);
  EXPECT_EQ(2u, stats.tunnelCountMax.m_value);
  UPropertyList none;
  server.getTunnelDetails(&none);
  EXPECT_EQ(1, none.getCount());
  EXPECT_EQ(0, none.getProperty(u"active_tunnel_connections", -1));
  closesocket(c1);
  closesocket(c2);
}

TEST_F(IPServerTest, OnceListenerStopsWhenItsConnectionEnds) {
  Start(BV_TUNNEL_TYPE_ONCE);
  SOCKET c = Connect(server.m_nPort);
  ASSERT_EQ("T", FirstAnswer(c));
  EXPECT_TRUE(server.isListening());
  server.Made(0)->EndConnection();
  // The thread stops the listener itself and aborts its ties.
  ASSERT_TRUE(WaitFor([&] { return server.record.deleted.load() == 1; }));
  EXPECT_TRUE(log.contains("processing for BV_TUNNEL_TYPE_ONCE is done"));
  EXPECT_FALSE(server.isListening());
  EXPECT_EQ(0, server.getThreadResult());
  closesocket(c);
}

TEST_F(IPServerTest, CloseDuringAVerifiedAcceptReturnsPromptly) {
  Start(1, [](FakeTie* t) { t->tunnel.blockOpen = true; });
  SOCKET c = Connect(server.m_nPort);
  ASSERT_TRUE(WaitFor([&] { return server.Made(0) != nullptr; }));
  ASSERT_TRUE(server.Made(0)->tunnel.WaitOpenBlocked());
  const ULONGLONG before = GetTickCount64();
  EXPECT_EQ(0, server.Close());
  EXPECT_LT(GetTickCount64() - before, 5000u);
  EXPECT_FALSE(server.isListening());
  EXPECT_EQ(0, server.getThreadResult());  // a stop during the accept ends the thread quietly
  const std::string answer = FirstAnswer(c);
  EXPECT_TRUE(answer == "eof" || answer == "reset") << answer;
  closesocket(c);
}

// A tie that blocks where no close reaches it: after 28 s the stop says so, forces the accept
// thread's blocking calls to return and waits until the thread has left the listener.
TEST_F(IPServerTest, StopOfAThreadStuckInATieIsReportedAndForced) {
  vemto_platform::ManualClock clock;
  UEvent never(true, false);
  Start(1, [&never](FakeTie* t) { t->hang = &never; });
  SOCKET c = Connect(server.m_nPort);
  ASSERT_TRUE(WaitFor([&] { return server.Made(0) != nullptr && server.Made(0)->openEntered; }));
  int closed = 1;
  std::thread closer([&] { closed = server.Close(); });
  ASSERT_TRUE(clock.WaitForTimedWaiters(1));  // the stop's wait for the thread
  clock.AdvanceMs(UIPServer::kStopTimeoutMs - 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(log.contains("The thread is not responding"));
  clock.AdvanceMs(1);
  closer.join();
  EXPECT_EQ(0, closed);
  EXPECT_TRUE(log.contains("The thread is not responding (TID, timeout in msec)"));
  EXPECT_TRUE(log.contains(", 28000\n"));
  EXPECT_TRUE(log.contains("The thread has been terminated (TID)"));
  EXPECT_FALSE(server.isListening());
  EXPECT_EQ(1, server.record.deleted.load());  // the connections were aborted after the thread ended
  closesocket(c);
}

// The first-byte wait is a setting beside the client's others, 5 s when absent.
TEST(IPServerSetting, PeekTimeoutComesFromTheRegistry) {
  vemto_platform::TestRoot root;
  TestServer s;
  EXPECT_EQ(5000u, s.SettingPeekTimeoutMs());
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vemto Networks\\RemoteAccess", 0, nullptr,
                                           REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key,
                                           nullptr));
  const DWORD value = 750;
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, u"VpnFirstBytePeekTimeout", 0, REG_DWORD,
                                          reinterpret_cast<const BYTE*>(&value), sizeof value));
  RegCloseKey(key);
  EXPECT_EQ(750u, s.SettingPeekTimeoutMs());
}

TEST_F(IPServerTest, ReleaseCountsDownAndWarnsAtZero) {
  server.m_nRefCount = 2;
  EXPECT_EQ(1, server.Release());
  EXPECT_EQ(0, server.Release());
  EXPECT_EQ(0, server.Release());
  EXPECT_TRUE(log.contains("reference counter is 0 already"));
}

// Types 0 and ONCE never post the close notification; others only to an existing window.
TEST_F(IPServerTest, CloseNotifyPostsOnlyForApplicationAndVpnTypes) {
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  wc.lpszClassName = u"IPServerNotifyWindow";
  wc.lpfnWndProc = DefWindowProcW;
  ASSERT_NE(0, RegisterClassExW(&wc));
  HWND window = CreateWindowExW(0, wc.lpszClassName, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, window);
  struct Case {
    int type;
    bool withWindow;
    bool posted;
  } cases[] = {{0, true, false}, {BV_TUNNEL_TYPE_ONCE, true, false}, {1, true, true},
               {BV_TUNNEL_TYPE_VPN, true, true}, {1, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    TestServer s;
    s.m_nTunnelType = c.type;
    if (c.withWindow)
      s.m_properties.setProperty(u"NtfyWndHandle", static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(window)));
    s.CloseNotify(7);
    MSG msg;
    const bool got = PeekMessageW(&msg, window, 0x418, 0x418, PM_REMOVE) != 0;
    EXPECT_EQ(c.posted, got);
    if (got) {
      EXPECT_EQ(7u, msg.wParam);
      EXPECT_EQ(0, msg.lParam);
    }
  }
  DestroyWindow(window);
  UnregisterClassW(wc.lpszClassName, nullptr);
}

// --- the VPN listener ---------------------------------------------------------------------------

TEST_F(IPServerTest, VpnSecondConnectionIsCheckedByItsFirstByte) {
  Start(BV_TUNNEL_TYPE_VPN);
  SOCKET first = Connect(server.m_nPort);  // taken without a peek: it sends nothing
  ASSERT_EQ("T", FirstAnswer(first));
  FakeTie* firstTie = server.Made(0);
  EXPECT_EQ(0, firstTie->tunnel.opens);  // no verified accept for the VPN listener
  EXPECT_EQ((std::vector<int>{0}), firstTie->tunnel.fastPPP);  // no driver: fast framing off

  struct Case {
    const char* what;
    std::string bytes;
    bool replaces;
  } cases[] = {{"other byte", "A", false}, {"silent", "", false}, {"HDLC flag", "\x7e", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int createdBefore = server.record.created.load();
    SOCKET second = Connect(server.m_nPort);
    if (!c.bytes.empty()) send(second, c.bytes.data(), static_cast<int>(c.bytes.size()), 0);
    const std::string answer = FirstAnswer(second);
    if (c.replaces) {
      EXPECT_EQ("T", answer);
      EXPECT_EQ(createdBefore + 1, server.record.created.load());
      EXPECT_EQ(1, server.record.deleted.load());  // the first tie gave way
      EXPECT_EQ("eof", FirstAnswer(first));
    } else {
      EXPECT_TRUE(answer == "eof" || answer == "reset") << answer;
      EXPECT_EQ(createdBefore, server.record.created.load());
      EXPECT_TRUE(firstTie->isActive());
    }
    closesocket(second);
  }
  EXPECT_TRUE(log.contains("Deny connection request."));
  EXPECT_TRUE(log.contains("(first byte), 41"));
  closesocket(first);
}

// Fast framing after a VPN accept: on only when the driver has the capability and the opener
// asked for it; the tie's channel, the listener's properties and the driver all learn the mode.
TEST_F(IPServerTest, VpnFastFramingFollowsTheDriverCapabilityAndTheSetting) {
  struct Case {
    DWORD caps;
    const char16_t* wanted;
    int mode;
  } cases[] = {{0x10, u"1", 1}, {0x18, u"0", 0}, {0x08, u"1", 0}};
  // A handle an earlier test left open dies with the reset.
  UVPNDriverHelper::GetInstance(FALSE)->CloseDevice();
  vemto_platform::VpnDeviceReset();
  vemto_platform::VpnDeviceSetPresent(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caps);
    vemto_platform::VpnDeviceSetCapabilities(c.caps);
    ASSERT_NE(nullptr, UVPNDriverHelper::GetInstance(TRUE));
    ASSERT_TRUE(UVPNDriverHelper::GetInstance(TRUE)->QueryDriverCapabilities());
    const size_t callsBefore = vemto_platform::VpnDeviceCalls().size();
    TestServer s;
    OnFreePort(s, BV_TUNNEL_TYPE_VPN);
    s.m_properties.setProperty(u"FastPPPMode", c.wanted);
    s.configure = [&s] { return new FakeTie(&s.record); };
    ASSERT_EQ(0, s.Open());
    SOCKET client = Connect(s.m_nPort);
    ASSERT_EQ("T", FirstAnswer(client));
    EXPECT_EQ((std::vector<int>{c.mode}), s.Made(0)->tunnel.fastPPP);
    EXPECT_EQ(c.mode, s.m_properties.getProperty(u"FastPPPMode", -1));
    const auto calls = vemto_platform::VpnDeviceCalls();
    ASSERT_EQ(callsBefore + 1, calls.size());
    EXPECT_EQ(0x97010018u, calls.back().code);
    EXPECT_EQ((std::vector<BYTE>{static_cast<BYTE>(c.mode), 0, 0, 0}), calls.back().input);
    closesocket(client);
    s.Close();
  }
  EXPECT_TRUE(log.contains("driver supports fast framing"));
  EXPECT_TRUE(log.contains("driver supports fast communication"));
  UVPNDriverHelper::GetInstance(FALSE)->CloseDevice();
  vemto_platform::VpnDeviceReset();
}

// The adapter's link comes from this service's own account; a connection of another account is
// closed at once. Application listeners serve every local user.
TEST_F(IPServerTest, VpnListenerAdmitsOnlyTheServiceAccount) {
  if (vemto_platform::ThreadAccountUid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  static const char kClient[] =
      "import socket,sys\n"
      "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])))\n"
      "s.settimeout(5)\n"
      "s.sendall(b'\\x7e')\n"
      "try:\n"
      "  d=s.recv(1)\n"
      "  print('eof' if d==b'' else d.decode())\n"
      "except ConnectionResetError:\n"
      "  print('reset')\n"
      "except socket.timeout:\n"
      "  print('timeout')\n";
  for (int type : {BV_TUNNEL_TYPE_VPN, 1}) {
    SCOPED_TRACE(type);
    TestServer s;
    OnFreePort(s, type);
    s.configure = [&s] { return new FakeTie(&s.record); };
    ASSERT_EQ(0, s.Open());
    vemto_platform::TestChild child;
    ASSERT_TRUE(child.Start({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                             "/usr/bin/python3", "-c", kClient, std::to_string(s.m_nPort)}));
    const std::string answer = child.ReadLine();
    child.Wait();
    if (type == BV_TUNNEL_TYPE_VPN) {
      EXPECT_TRUE(answer == "eof" || answer == "reset") << answer;
      EXPECT_EQ(0, s.record.created.load());
      EXPECT_TRUE(log.contains("connection of another account refused (uid), 65534"));
      SOCKET own = Connect(s.m_nPort);
      EXPECT_EQ("T", FirstAnswer(own));
      closesocket(own);
    } else {
      EXPECT_EQ("T", answer);
    }
    s.Close();
  }
}

}  // namespace
