// The tunnel manager's sessions, reference counts and dead-client check, its look-ups and
// closing of listeners, the garbage pass's codec recovery, and its own logon and logout against
// the testbed gateway.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/crypted_string.h"
#include "base/recording_log.h"
#include "gateway/gateway_text.h"
#include "platform/clock.h"
#include "platform/testing/test_root.h"
#include "testbed_client.h"
#include "tunnel/ip_server.h"
#include "tunnelmgr/tunnel_manager.h"
#include "tunnelmgr/tunnel_manager_test_util.h"
#include "twyne/codec_manager.h"

namespace {

using testbed::json;
using tunnelmgr_test::PausedChild;
using tunnelmgr_test::RecordingHost;

// Returns plain in the protected form the manager keeps ids in, after Init readies the encryption.
CString Protected(LPCWSTR plain) {
  UCryptedString::Init();
  CString text(plain);
  UCryptedString::EncryptString(text);
  return text;
}

// A listener that is never opened, with the fields the look-ups and closes read.
UIPServer* Listener(LPCWSTR host, USHORT port, int type, int refs, LPCWSTR remoteHost = u"", LPCWSTR remotePort = u"",
                    LPCWSTR resource = nullptr) {
  // Never opened. refs goes straight into m_nRefCount, and the resource property is set only when
  // given, so an absent id differs from an empty one.
  UIPServer* listener = new UIPServer();
  listener->m_strHost = host;
  listener->m_nPort = port;
  listener->m_nTunnelType = type;
  listener->m_nRefCount = refs;
  listener->m_properties.setProperty(u"RemoteHost", remoteHost);
  listener->m_properties.setProperty(u"RemotePort", remotePort);
  if (resource) listener->m_properties.setProperty(u"TwyneResourceID", resource);
  return listener;
}

class TunnelManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the manager is built, so construction binds host_ and raises its callback events
    // there.
    USetDefaultEventHandler(&host_);
    manager_ = std::make_unique<UTunnelManager>();
  }
  void TearDown() override {
    // The manager goes before the handler is unset; the user agent is reset because the first
    // attach sets it.
    manager_.reset();
    USetDefaultEventHandler(nullptr);
    SetUserAgentString(u"");
  }
  DWORD Count(DWORD pid) {
    CString key;
    key.Format(u"%u", pid);
    // 0xFFFFu marks a pid with no entry and 0xDEADu an entry that does not read back, so neither
    // passes for a count.
    return manager_->m_clientRefCounts.findItem(key) ? manager_->m_clientRefCounts.getProperty(key, 0xDEADu) : 0xFFFFu;
  }

  RecordingHost host_;
  std::unique_ptr<UTunnelManager> manager_;
};

// Both ends are needed, each in 0..65535, with blanks around them allowed; one number, letters,
// empty text and null are no range.
TEST(TunnelManagerFree, IsPortRange) {
  struct Case {
    LPCWSTR text;
    bool range;
  } cases[] = {{u"1000-2000", true}, {u" 1000 - 2000 ", true}, {u"0-65535", true}, {u"1000-", false},
               {u"-2000", false},    {u"70000-80000", false},  {u"1000", false},
               {u"a-b", false},      {u"", false}};
  for (const Case& c : cases) EXPECT_EQ(c.range, isPortRange(c.text)) << vemto_platform::Utf16ToUtf8(c.text);
  EXPECT_FALSE(isPortRange(nullptr));
}

TEST_F(TunnelManagerTest, ConstructionBindsTheHostAndItsCallbacks) {
  EXPECT_EQ(&host_, manager_->getEventHandler());
  EXPECT_EQ(1u, host_.raised(EVENT_TYPE_SET_LOCK_CALLBACK).size());
  EXPECT_EQ(1u, host_.raised(EVENT_TYPE_SET_UI_CALLBACK).size());
  // The command address and port and the seven scope keywords are the values right after
  // construction.
  EXPECT_EQ(9797, manager_->m_nCommandPort);
  EXPECT_EQ(CString(u"127.0.0.1"), static_cast<LPCWSTR>(manager_->m_strCommandAddress));
  EXPECT_EQ(7, manager_->m_scopeKeywords.getCount());
}

TEST_F(TunnelManagerTest, AttachCountsPerProcessAndFixesTheFirstSession) {
  const CString session = Protected(u"s1");
  const DWORD self = static_cast<DWORD>(getpid());
  // The first attach sets the total and the pid's count to 1 and takes the gateway host and user
  // agent from its arguments.
  EXPECT_EQ(0, manager_->attachToSession(u"gw", 443, session, u"UA/1", 1, 1, 0, 0, self));
  EXPECT_EQ(1u, manager_->m_cumulativeRefCount);
  EXPECT_EQ(1u, Count(self));
  EXPECT_EQ(CString(u"gw"), static_cast<LPCWSTR>(manager_->m_strGatewayHost));
  EXPECT_EQ(CString(u"UA/1"), static_cast<LPCWSTR>(GetUserAgentString()));

  // The same session id in another protected copy attaches again; no second first-attach work.
  EXPECT_EQ(0, manager_->attachToSession(u"other", 1, Protected(u"s1"), u"UA/2", 0, 0, 1, 1, self));
  EXPECT_EQ(2u, manager_->m_cumulativeRefCount);
  EXPECT_EQ(2u, Count(self));
  EXPECT_EQ(CString(u"gw"), static_cast<LPCWSTR>(manager_->m_strGatewayHost));
  // ctrlChannelEnabled was 0 at the first attach, and the second attach does no first-attach work
  // although it asks for 1.
  EXPECT_TRUE(host_.raised(EVENT_TYPE_QELD_START).empty());

  // Another id, or none: refused, nothing counted.
  EXPECT_NE(0, manager_->attachToSession(u"gw", 443, Protected(u"s2"), u"UA/1", 1, 1, 0, 0, self));
  // Refused before counting, so pid 55 gets no entry.
  EXPECT_NE(0, manager_->attachToSession(u"gw", 443, u"", u"UA/1", 1, 1, 0, 0, 55));
  EXPECT_EQ(2u, manager_->m_cumulativeRefCount);
  EXPECT_EQ(0xFFFFu, Count(55));
  CString other = Protected(u"s2"), same = Protected(u"s1");
  EXPECT_TRUE(manager_->hasOtherSession(&other));
  EXPECT_FALSE(manager_->hasOtherSession(&same));
  // nullptr counts as other whenever an id is held.
  EXPECT_TRUE(manager_->hasOtherSession(nullptr));

  // Without a process id: counted under 0, which the dead-client check never removes.
  EXPECT_EQ(0, manager_->attachToSession(u"gw", 443, session, u"UA/1", 1, 1, 0, 0, 0));
  EXPECT_EQ(1u, Count(0));
  manager_->CheckForDeadClients();
  EXPECT_EQ(1u, Count(0));
  // Self is counted twice and pid 0 once.
  EXPECT_EQ(3u, manager_->m_cumulativeRefCount);
}

TEST_F(TunnelManagerTest, ControlChannelStartCarriesTheChannelFlags) {
  struct Case {
    int ssl, http, twyne;
    DWORD flags;
  } cases[] = {{1, 1, 0, 0xF}, {1, 1, 1, 0x20F}, {0, 0, 0, 0x1}, {0, 1, 1, 0x20B}};
  for (const Case& c : cases) {
    RecordingHost host;
    // The host answers 0 both to the start and to the configuration-generation event.
    host.answers[EVENT_TYPE_QELD_START] = 0;
    host.answers[EVENT_TYPE_LITHWEAVE_CONFIGURATION_GENERATION] = 0;
    host.generation = 1;
    UTunnelManager manager;
    manager.setEventHandler(&host);
    manager.attachToSession(u"gw", 8443, Protected(u"s1"), u"UA/1", c.ssl, c.http, c.twyne, 1, 77);
    const std::vector<tunnelmgr_test::RaisedEvent> starts = host.raised(EVENT_TYPE_QELD_START);
    ASSERT_EQ(1u, starts.size());
    EXPECT_EQ(c.flags, starts[0].number);
    EXPECT_EQ(c.flags, manager.getSessionChannelFlags());
    // The session id goes to the host as the manager holds it, never in the clear.
    EXPECT_NE(u"s1", starts[0].text);
    EXPECT_EQ(u"s1", std::u16string(USecureString(CString(starts[0].text.c_str()))));
    manager.attachToSession(u"gw", 8443, Protected(u"s1"), u"UA/1", c.ssl, c.http, c.twyne, 1, 77);
    // The second attach with the same id starts nothing again.
    EXPECT_EQ(1u, host.raised(EVENT_TYPE_QELD_START).size());
    manager.setEventHandler(nullptr);
  }
  // A refused start fails the attach after counting it.
  host_.answers[EVENT_TYPE_QELD_START] = 5;
  // Answer 5 is not 0, so the attach throws, yet the total is already 1.
  EXPECT_NE(0, manager_->attachToSession(u"gw", 8443, Protected(u"s1"), u"UA/1", 1, 1, 1, 1, 77));
  EXPECT_EQ(1u, manager_->m_cumulativeRefCount);
}

TEST_F(TunnelManagerTest, ExitCountsDownAndPostsTheExitAtZero) {
  host_.answers[EVENT_TYPE_EXIT_CMD] = 0;
  const CString session = Protected(u"s1");
  manager_->attachToSession(u"gw", 443, session, u"UA", 1, 1, 0, 0, 10);
  manager_->attachToSession(u"gw", 443, session, u"UA", 1, 1, 0, 0, 10);
  manager_->attachToSession(u"gw", 443, session, u"UA", 1, 1, 0, 0, 20);
  // Counts are 10:2 and 20:1 with a total of 3; exit(10) leaves 2.
  EXPECT_EQ(2, manager_->exit(10));
  EXPECT_EQ(1u, Count(10));
  // A process without a count still lowers the total.
  EXPECT_EQ(1, manager_->exit(99));
  EXPECT_EQ(0xFFFFu, Count(99));
  EXPECT_TRUE(host_.raised(EVENT_TYPE_EXIT_CMD).empty());
  // The total reaches 0 only now, and the exit goes to the host.
  EXPECT_EQ(0, manager_->exit(20));
  EXPECT_EQ(0u, Count(20));
  EXPECT_EQ(1u, host_.raised(EVENT_TYPE_EXIT_CMD).size());
  // Again at zero: the total stays 0 and the exit is posted again.
  host_.answers[EVENT_TYPE_EXIT_CMD] = 7;
  // The host's answer 7 is returned as the result.
  EXPECT_EQ(7, manager_->exit(10));
  EXPECT_EQ(0u, manager_->m_cumulativeRefCount);
  EXPECT_EQ(0u, Count(10));
  EXPECT_EQ(2u, host_.raised(EVENT_TYPE_EXIT_CMD).size());
  manager_->setEventHandler(nullptr);
  // Without a handler raiseExit gives -1.
  EXPECT_EQ(-1, manager_->exit(10));
}

TEST_F(TunnelManagerTest, DeadClientLeavesTheCountersAndZombiesCountAsDead) {
  host_.answers[EVENT_TYPE_EXIT_CMD] = 0;
  const CString session = Protected(u"s1");
  const pid_t child = PausedChild();
  const DWORD self = static_cast<DWORD>(getpid());
  // Three references go to the child and one to this process; the first check finds nobody dead.
  for (int i = 0; i < 3; ++i) manager_->attachToSession(u"gw", 443, session, u"UA", 1, 1, 0, 0, static_cast<DWORD>(child));
  manager_->attachToSession(u"gw", 443, session, u"UA", 1, 1, 0, 0, self);
  manager_->CheckForDeadClients();
  EXPECT_EQ(4u, manager_->m_cumulativeRefCount);

  kill(child, SIGKILL);  // not reaped: a zombie
  // Waits at most 500 × 10 ms = 5 s for the killed child to read as ended.
  for (int i = 0; i < 500 && UTunnelManager::IsProcessRunning(static_cast<DWORD>(child)); ++i) usleep(10000);
  manager_->CheckForDeadClients();
  // 4 - 3 leaves this process's single reference, and no exit is posted.
  EXPECT_EQ(1u, manager_->m_cumulativeRefCount);
  EXPECT_EQ(0xFFFFu, Count(static_cast<DWORD>(child)));
  EXPECT_EQ(1u, Count(self));
  EXPECT_TRUE(host_.raised(EVENT_TYPE_EXIT_CMD).empty());
  // Reaps the zombie.
  waitpid(child, nullptr, 0);

  // A dead process whose count exceeds the total (exit lowered it for an unknown process):
  // the total stops at 0 instead of wrapping, and the exit is posted.
  const pid_t second = PausedChild();
  for (int i = 0; i < 3; ++i) manager_->attachToSession(u"gw", 443, session, u"UA", 1, 1, 0, 0, static_cast<DWORD>(second));
  // The unknown 4242 lowers only the total: 1 + 3 - 3 = 1, while second still holds 3.
  for (int i = 0; i < 3; ++i) manager_->exit(4242);
  EXPECT_EQ(1u, manager_->m_cumulativeRefCount);
  kill(second, SIGKILL);
  waitpid(second, nullptr, 0);
  manager_->CheckForDeadClients();
  // The check subtracts only the 1 that is left.
  EXPECT_EQ(0u, manager_->m_cumulativeRefCount);
  EXPECT_EQ(1u, host_.raised(EVENT_TYPE_EXIT_CMD).size());
  // With nothing counted the check does nothing.
  manager_->CheckForDeadClients();
  EXPECT_EQ(1u, host_.raised(EVENT_TYPE_EXIT_CMD).size());
}

TEST_F(TunnelManagerTest, ChangeSidAsksTheHostInOrder) {
  host_.answers[EVENT_TYPE_CHANGE_TUNNEL_SID] = 4;
  // No id is held, so nothing is closed or disconnected first.
  EXPECT_EQ(0, manager_->changeSID(u"new"));
  const std::vector<UEventType> expected = {EVENT_TYPE_CLEAR_LOCAL_DNS_CACHE, EVENT_TYPE_CLEAR_LOCAL_URL_CACHE,
                                            EVENT_TYPE_SET_PROXY, EVENT_TYPE_CHANGE_TUNNEL_SID};
  // The cache clears come first, then the proxy reset, then the change, in this order.
  EXPECT_EQ(expected, host_.order());
  EXPECT_EQ(u"new", host_.raised(EVENT_TYPE_CHANGE_TUNNEL_SID)[0].text);

  // Refused by the host: the exit is posted.
  host_.events.clear();
  host_.answers[EVENT_TYPE_CHANGE_TUNNEL_SID] = 0;
  // 0 is not the success answer 4.
  EXPECT_EQ(-1, manager_->changeSID(u"new"));
  EXPECT_EQ(1u, host_.raised(EVENT_TYPE_EXIT_CMD).size());

  // A session with a listener: denied before any event.
  manager_->attachToSession(u"gw", 443, Protected(u"s1"), u"UA", 1, 1, 0, 0, 1);
  // The attach leaves an id held, and the listener makes the listener count nonzero.
  manager_->addListener(Listener(u"127.0.0.5", 8000, 1, 1));
  host_.events.clear();
  EXPECT_EQ(-1, manager_->changeSID(u"new"));
  EXPECT_TRUE(host_.order().empty());

  manager_->setEventHandler(nullptr);
  EXPECT_EQ(-1, manager_->changeSID(u"new"));
}

TEST_F(TunnelManagerTest, ListenerLookUps) {
  manager_->addListener(Listener(u"127.0.0.5", 8000, 1, 1, u"Srv.Example", u"80"));
  manager_->addListener(Listener(u"127.0.0.1", 40000, 1, 1, u"10.0.0.1", u""));
  manager_->addListener(Listener(u"127.0.0.1", 8001, 1, 1, u"10.0.0.2", u"443"));
  // Port 0 takes the first listener of the host in list order, here 40000; port 8000 exists only
  // for another host.
  EXPECT_EQ(40000, manager_->haveListener(u"127.0.0.1", 0)->m_nPort);
  EXPECT_EQ(8001, manager_->haveListener(u"127.0.0.1", 8001)->m_nPort);
  EXPECT_EQ(40000, manager_->haveListener(u"127.0.0.1", 40000)->m_nPort);
  EXPECT_EQ(nullptr, manager_->haveListener(u"127.0.0.1", 8000));
  EXPECT_EQ(nullptr, manager_->haveListener(u"127.0.0.2", 0));
  // Remote hosts compare without case. An empty remote port matches 0, 443 does not match 80, and
  // null finds nothing.
  EXPECT_EQ(8000, manager_->haveListenerRemote(u"srv.example", 80)->m_nPort);
  EXPECT_EQ(40000, manager_->haveListenerRemote(u"10.0.0.1", 0)->m_nPort);
  EXPECT_EQ(nullptr, manager_->haveListenerRemote(u"10.0.0.2", 80));
  EXPECT_EQ(nullptr, manager_->haveListenerRemote(nullptr, 0));
}

TEST_F(TunnelManagerTest, CloseTunnelReleasesAndClosesAtZero) {
  manager_->addListener(Listener(u"localhost", 8000, 1, 2));
  manager_->addListener(Listener(u"127.0.0.6", 8000, 0, 0));
  // Type 0 closes nothing, even when a listener matches.
  EXPECT_EQ(0, manager_->closeTunnel(0, u"127.0.0.6", 8000));
  EXPECT_EQ(2, manager_->getListenerCount());
  // Host compared without case; the count 2 survives the first close.
  EXPECT_EQ(0, manager_->closeTunnel(1, u"LocalHost", 8000));
  EXPECT_EQ(2, manager_->getListenerCount());
  EXPECT_EQ(0, manager_->closeTunnel(2, u"LOCALHOST", 8000));
  EXPECT_EQ(1, manager_->getListenerCount());
  EXPECT_EQ(nullptr, manager_->haveListener(u"localhost", 0));
  // Nothing matches: not an error. A port outside 0..65535 matches nothing.
  EXPECT_EQ(0, manager_->closeTunnel(1, u"127.0.0.9", 8000));
  // 8000 + 65536 = 73536 is above 65535, so no search is done.
  EXPECT_EQ(0, manager_->closeTunnel(1, u"127.0.0.6", 8000 + 65536));
  EXPECT_EQ(1, manager_->getListenerCount());
  // The type is not compared: a listener of type 0 closes by a close of another type.
  EXPECT_EQ(0, manager_->closeTunnel(3, u"127.0.0.6", 8000));
  EXPECT_EQ(0, manager_->getListenerCount());
}

// A message-only window whose queue shows what closeTunnels posts.
class NotifyWindowTest : public TunnelManagerTest {
 protected:
  void SetUp() override {
    TunnelManagerTest::SetUp();
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"TunnelManagerTestWindow";
    ASSERT_NE(0, RegisterClassExW(&wc));
    window_ = CreateWindowExW(0, wc.lpszClassName, u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, window_);
  }
  void TearDown() override {
    if (IsWindow(window_)) DestroyWindow(window_);
    MSG msg;
    // Drains this thread's queue so no message reaches the next test.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    UnregisterClassW(u"TunnelManagerTestWindow", nullptr);
    TunnelManagerTest::TearDown();
  }
  std::vector<UINT> Posted() {
    std::vector<UINT> out;
    MSG msg;
    while (PeekMessageW(&msg, window_, 0, 0, PM_REMOVE)) out.push_back(msg.message);
    return out;
  }
  HWND window_ = nullptr;
};

TEST_F(NotifyWindowTest, CloseTunnelsByTypeAndByResource) {
  // The resources are R1 (types 1 and 0), "r1" (type 3) and R2 (type 1).
  manager_->addListener(Listener(u"127.0.0.5", 8000, 1, 2, u"", u"", u"R1"));
  manager_->addListener(Listener(u"127.0.0.5", 8001, 0, 0, u"", u"", u"R1"));
  manager_->addListener(Listener(u"127.0.0.5", 8002, 3, 0, u"", u"", u"r1"));
  manager_->addListener(Listener(u"127.0.0.5", 8003, 1, 1, u"", u"", u"R2"));
  // Without a window nothing is posted.
  EXPECT_EQ(0, manager_->closeTunnels(3));
  // Only 8002 is of type 3.
  EXPECT_EQ(3, manager_->getListenerCount());
  manager_->m_hNotifyWindow = window_;
  // Type 1 closes both type-1 listeners whatever their counts, and posts nothing.
  EXPECT_EQ(0, manager_->closeTunnels(1));
  EXPECT_EQ(1, manager_->getListenerCount());
  EXPECT_TRUE(Posted().empty());
  manager_->addListener(Listener(u"127.0.0.5", 8000, 1, 2, u"", u"", u"R1"));
  // By resource: the id compares exactly, each count goes down by one, a listener at 0 closes.
  EXPECT_EQ(0, manager_->closeTunnels(CString(u"R1")));
  EXPECT_EQ(1, manager_->getListenerCount());  // 8000 left with one reference
  EXPECT_EQ(8000, manager_->haveListener(u"127.0.0.5", 0)->m_nPort);
  EXPECT_TRUE(Posted().empty());
  // All types: everything, and one notice, also when nothing is left.
  EXPECT_EQ(0, manager_->closeTunnels(255));
  EXPECT_EQ(0, manager_->getListenerCount());
  // One WM_USER + 24 message, the one closeTunnels posts, per call.
  EXPECT_EQ(std::vector<UINT>{WM_USER + 24}, Posted());
  EXPECT_EQ(0, manager_->closeTunnels(255));
  EXPECT_EQ(std::vector<UINT>{WM_USER + 24}, Posted());
}

TEST_F(TunnelManagerTest, FifteenthGarbagePassReplacesACodecHeldTooLong) {
  UCodecManager& codecs = UCodecManager::Init();
  ULZOCodecPool& lzo = codecs.getLZOPool();
  const int reserve = lzo.getReserve();
  UCodec* held = lzo.AcquireCodec(0);
  ASSERT_NE(nullptr, held);
  {
    // The pass's recovery wait runs on this clock and moves only as the test advances it.
    vemto_platform::ManualClock clock;
    // Passes that are no multiple of 15 leave the pools alone, so nothing waits for the codec.
    manager_->garbagePass(14);
    EXPECT_EQ(reserve, lzo.getReserve());
    std::thread pass([&] { manager_->garbagePass(15); });
    // Blocks until the pass waits on the clock, so the advances below reach it.
    ASSERT_TRUE(clock.WaitForTimedWaiters(1));
    // One ms short of kRecoverWaitMs, the held codec is still not replaced.
    clock.AdvanceMs(UCodecPool::kRecoverWaitMs - 1);
    EXPECT_EQ(reserve, lzo.getReserve());
    clock.AdvanceMs(1);
    pass.join();
  }
  // After the full wait the reserve is one lower.
  EXPECT_EQ(reserve - 1, lzo.getReserve());
  // Every instance is free again, the replacement included.
  std::vector<UCodec*> all;
  // Takes size instances at once; none being null shows the replacement works too.
  for (int i = 0; i < lzo.getSize(); ++i) all.push_back(lzo.AcquireCodec(0));
  for (UCodec* codec : all) EXPECT_NE(nullptr, codec);
  for (UCodec* codec : all) lzo.ReleaseCodec(codec);
  lzo.ReleaseCodec(held);
}

TEST_F(TunnelManagerTest, GarbagePassClosesIdleListeners) {
  // Last-accept times are in seconds, set back from now to give each listener its idle time.
  const LONGLONG now = static_cast<LONGLONG>(time(nullptr));
  // once is type 3 idle 11 s and fresh is type 3 idle 0. app is type 1 idle 500 s and old is idle
  // 700 s. referenced is idle 700 s with one reference.
  UIPServer* once = Listener(u"127.0.0.5", 8000, 3, 0);
  once->m_properties.setProperty(u"TunnelTypeInt", u"3");
  once->m_tLastAccept = now - 11;
  UIPServer* fresh = Listener(u"127.0.0.5", 8001, 3, 0);
  fresh->m_properties.setProperty(u"TunnelTypeInt", u"3");
  fresh->m_tLastAccept = now;
  UIPServer* app = Listener(u"127.0.0.5", 8002, 1, 0);
  app->m_tLastAccept = now - 500;
  UIPServer* old = Listener(u"127.0.0.5", 8003, 1, 0);
  old->m_tLastAccept = now - 700;
  UIPServer* referenced = Listener(u"127.0.0.5", 8004, 1, 1);
  referenced->m_tLastAccept = now - 700;
  for (UIPServer* l : {once, fresh, app, old, referenced}) manager_->addListener(l);
  manager_->garbagePass(1);  // not a listener pass
  EXPECT_EQ(5, manager_->getListenerCount());
  // Pass 8 closes once and old; fresh, app at 500 s and referenced stay, leaving 3.
  manager_->garbagePass(8);
  EXPECT_EQ(3, manager_->getListenerCount());
  EXPECT_EQ(nullptr, manager_->haveListener(u"127.0.0.5", 8000));
  EXPECT_EQ(nullptr, manager_->haveListener(u"127.0.0.5", 8003));
  EXPECT_NE(nullptr, manager_->haveListener(u"127.0.0.5", 8001));
}

// The manager's own logon and logout, by the testbed's short logon and hang-up.
class TunnelManagerGateway : public TunnelManagerTest {
 protected:
  void SetUp() override {
    host_.answers[EVENT_TYPE_FIND_PROXY_FOR_URL] = 0;
    TunnelManagerTest::SetUp();
    UCryptedString::Init();
  }
  vemto_platform::TestRoot root_;
  // No PKI and one gateway listener without TLS, matching the plain HTTP that sslEnabled 0 asks
  // for.
  testbed::Testbed tb_{json{{"pki", false},
                            {"listeners", json::array({json{{"name", "gw"}, {"role", "gateway"}, {"tls", false}}})},
                            {"gateway", {{"prelogon", {{"token", nullptr}}}}}}};
};

TEST_F(TunnelManagerGateway, ConnectLogsOnAndDisconnectHangsUp) {
  const USHORT port = static_cast<USHORT>(tb_.port("gw"));
  // A stale resource id, to show that a successful connect clears it.
  manager_->m_strResourceId = u"R1";
  // A refused logon gives nonzero and holds no id.
  EXPECT_NE(0, manager_->connect(u"127.0.0.1", port, u"user", u"wrong", 0));
  EXPECT_EQ(0, manager_->m_strSessionId.GetLength());
  EXPECT_EQ(0, manager_->m_bConnected);

  ASSERT_EQ(0, manager_->connect(u"127.0.0.1", port, u"user", u"password", 0)) << tb_.log();
  EXPECT_EQ(1, manager_->m_bConnected);
  EXPECT_EQ(port, manager_->m_nGatewayPort);
  EXPECT_EQ(0, manager_->m_strResourceId.GetLength());
  EXPECT_EQ(0, manager_->m_nConfGeneration);
  // Decrypting the stored id gives the plain id, used below to find its hang-up at the testbed.
  const std::string sid = vemto_platform::Utf16ToUtf8(USecureString(manager_->m_strSessionId));
  ASSERT_FALSE(sid.empty());
  // Held protected, never in the clear.
  EXPECT_NE(sid, vemto_platform::Utf16ToUtf8(manager_->m_strSessionId));

  EXPECT_EQ(0, manager_->disconnect());
  // Blocks until the testbed records a hang-up for this id.
  tb_.wait("hangup", {{"session", sid}});
  EXPECT_EQ(0, manager_->m_strSessionId.GetLength());
  EXPECT_EQ(0, manager_->m_bConnected);
  // One control channel stop per disconnect.
  EXPECT_EQ(1u, host_.raised(EVENT_TYPE_QELD_STOP).size());

  // A manager that never connected: no logout, the same clean-up.
  const size_t hangups = tb_.records("hangup").size();
  EXPECT_EQ(0, manager_->disconnect());
  EXPECT_EQ(2u, host_.raised(EVENT_TYPE_QELD_STOP).size());
  EXPECT_EQ(hangups, tb_.records("hangup").size());
}

}  // namespace
