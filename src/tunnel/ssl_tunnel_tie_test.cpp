// The SSL and DTLS ties: configuration and chain flags, the local socket, traffic reports to
// the notification window, statistics and host notifications.
#include "tunnel/ssl_tunnel_tie.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/exception.h"
#include "base/recording_log.h"
#include "net/overlapped_io_socket.h"
#include "platform/clock.h"
#include "platform/testing/test_sockets.h"
#include "platform/windows.h"
#include "platform/winuser.h"
#include "tunnel/tie_test_util.h"

namespace {

// A channel whose traffic totals and statistics the test sets.
class CountingChannel : public IUChannelImpl {
 public:
  // getType returns the type given here, and the statistics ids of the chain records follow it.
  CountingChannel(ChannelType::Type type, IUChannel* transport) : IUChannelImpl(transport), m_type(type) {}
  using IUChannelImpl::Read;
  using IUChannelImpl::Write;
  ChannelType::Type getType() override { return m_type; }

  // Sets the totals that the base getTraffic reports.
  void Traffic(ULONGLONG read, ULONGLONG written) {
    m_received = read;
    m_sent = written;
  }
  // Adds one unit of each direction and side with the given byte counts.
  void Count(ULONGLONG ingressIn, ULONGLONG ingressOut, ULONGLONG egressIn, ULONGLONG egressOut) {
    countIngressIn(ingressIn);
    countIngressOut(ingressOut);
    countEgressIn(egressIn);
    countEgressOut(egressOut);
  }
  // Gives the channel a protocol record whose LZO ingress_in holds lzoBytes, so collectSide's
  // summing can be checked.
  void Twyne(ULONGLONG lzoBytes) {
    m_stats.twyne = new UStatsTWyne();
    m_stats.twyne->LZOCodec.ingress_in.m_value = lzoBytes;
  }
  // failTraffic makes the channel report failure, which exercises the tie's skip path.
  int getTraffic(ULONGLONG* received, ULONGLONG* sent) override {
    return failTraffic ? -1 : IUChannelImpl::getTraffic(received, sent);
  }
  int SetErrorCode(LONG code) {
    setError(code, u"failed");
    return 0;
  }
  int getLastError() override { return m_errorCode; }

  bool failTraffic = false;

 private:
  ChannelType::Type m_type;
};

// A tie whose two sides are channels of the test's.
class ScriptedTie : public USSLTunnelTie {
 public:
  // Called after setProperties, which would otherwise make the built chain's top the tunnel side
  // again. The tie's own chain stays built but unused.
  void UseSides(IUChannel* server, IUChannel* tunnel) {
    m_serverSide = server;
    m_tunnelSide = tunnel;
  }
};

LRESULT CALLBACK QuietProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// A message-only window on the test's thread and the messages posted to it.
class TestWindow {
 public:
  // RegisterClassExW fails harmlessly if the class already exists. The HWND_MESSAGE parent makes
  // the window message-only.
  TestWindow() {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = QuietProc;
    wc.lpszClassName = u"VemtoTieTestWindow";
    RegisterClassExW(&wc);
    hwnd = CreateWindowExW(0, u"VemtoTieTestWindow", u"tie", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  }
  ~TestWindow() {
    DestroyWindow(hwnd);
    // Drains whatever was posted and not yet taken.
    Take();
    UnregisterClassW(u"VemtoTieTestWindow", nullptr);
  }
  // (message, wParam, lParam) of every message posted since the last call.
  std::vector<std::tuple<UINT, WPARAM, LPARAM>> Take() {
    std::vector<std::tuple<UINT, WPARAM, LPARAM>> out;
    MSG msg;
    while (PeekMessageW(&msg, hwnd, 0, 0, PM_REMOVE)) out.emplace_back(msg.message, msg.wParam, msg.lParam);
    return out;
  }
  CString HandleText() const {
    CString text;
    // Written as an unsigned decimal, the form in which setProperties reads "NtfyWndHandle" as a
    // 32-bit number.
    text.Format(u"%u", static_cast<unsigned>(reinterpret_cast<UINT_PTR>(hwnd)));
    return text;
  }

  HWND hwnd = nullptr;
};

// Records the host events raised.
class RecordingHandler : public IUEventHandler {
 public:
  // Records every event and always reports it handled.
  int HandleEvent(UEventType type, DWORD number, void* context1, void* context2, LPCWSTR) override {
    events.push_back({type, number, context1, context2});
    return U_EVENT_HANDLED;
  }
  IUEventHandler2* GetEventHandler2() override { return nullptr; }
  struct Event {
    UEventType type;
    DWORD number;
    void* context1;
    void* context2;
  };
  std::vector<Event> events;
};

// The values are strings; where a number is needed, getProperty reads them as numbers, so "443" as
// TunnelPort becomes VsPort "443".
UPropertyList GatewayList() {
  UPropertyList list;
  list.setProperty(u"TunnelHost", u"gw.test");
  list.setProperty(u"TunnelPort", u"443");
  list.setProperty(u"RemoteHost", u"app.test");
  list.setProperty(u"RemotePort", u"80");
  return list;
}

// Lists from index 0 upward, which the expectations show runs from the bottom channel to the top.
std::vector<ChannelType::Type> Types(const UChannelChain& chain) {
  std::vector<ChannelType::Type> types;
  for (int i = 0; i < chain.getChannelCount(); ++i) types.push_back(chain.getChannel(i)->getType());
  return types;
}

// ---- configuration ----------------------------------------------------------------------------

TEST(TieChainFlags, TheDTLSChainDropsProxyAndCompressionAndAddsRequestAndFraming) {
  // Each case holds the caller's flags, the TLS chain flags derived from them, and the DTLS chain
  // flags derived from those TLS flags.
  struct Case {
    DWORD connection;
    DWORD tls;
    DWORD dtls;
  } cases[] = {
      {15, 0x40F, 0x588},     // socket, proxy, TLS, request: DTLS
      {0x3, 0x403, 0x549},    // no TLS: a plain UDP socket
      {0x1F, 0x41F, 0x588},   // compression is not carried over
      {0x20D, 0x60D, 0x788},  // the session protocol is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connection);
    EXPECT_EQ(c.tls, USSLDTLSTunnelTie::tlsChainFlags(c.connection));
    EXPECT_EQ(c.dtls, USSLDTLSTunnelTie::dtlsChainFlags(c.tls));
  }
}

TEST(TieProperties, TheDTLSListPointsAtTheDTLSPortAndLeavesTheCallersListAlone) {
  UPropertyList list = GatewayList();
  list.setProperty(u"TunnelRealIPDTLS", u"192.0.2.7");
  list.setProperty(u"NegotiateGZIPCompression", u"Enabled");
  const UPropertyList copy = USSLDTLSTunnelTie::dtlsProperties(list, 4433);
  EXPECT_EQ(u"443", copy.getProperty(u"VsPort"));
  EXPECT_EQ(u"4433", copy.getProperty(u"TunnelPort"));
  EXPECT_EQ(u"192.0.2.7", copy.getProperty(u"TunnelRealIPDTLS"));
  EXPECT_EQ(u"Disabled", copy.getProperty(u"NegotiateGZIPCompression"));
  EXPECT_EQ(u"gw.test", copy.getProperty(u"TunnelHost"));
  // The caller's list keeps its port and compression setting and gains no "VsPort".
  EXPECT_EQ(u"443", list.getProperty(u"TunnelPort"));
  EXPECT_EQ(u"Enabled", list.getProperty(u"NegotiateGZIPCompression"));
  EXPECT_EQ(nullptr, list.findItem(u"VsPort"));

  // From an empty list, "VsPort" falls back to 0.
  UPropertyList bare;
  const UPropertyList fromBare = USSLDTLSTunnelTie::dtlsProperties(bare, 4433);
  EXPECT_EQ(u"0", fromBare.getProperty(u"VsPort"));
  EXPECT_NE(nullptr, fromBare.findItem(u"TunnelRealIPDTLS")) << "present, empty";
}

TEST(TieProperties, AnSSLTieReadsItsSettingsWithDefaults) {
  TestWindow window;
  struct Case {
    const char* what;
    std::vector<std::pair<const char16_t*, CString>> items;
    int type;
    bool window;
    std::vector<ChannelType::Type> chain;
    bool blocking;
  } cases[] = {
      {"empty list", {}, -1, false,
       {ChannelType::SocketChannel, ChannelType::SSLChannel, ChannelType::HTTPChannel}, false},
      {"values that do not parse",
       {{u"ChannelConnectionFlags", u"abc"}, {u"TunnelTypeInt", u"x"}, {u"NtfyWndHandle", u"12345"}},
       -1, false, {ChannelType::SocketChannel, ChannelType::SSLChannel, ChannelType::HTTPChannel}, false},
      {"any letter case, the first item counts",
       {{u"tunneltypeint", u"5"}, {u"TUNNELTYPEINT", u"7"}, {u"channelconnectionflags", u"1025"},
        {u"ChannelConnectionFlags", u"15"}, {u"ntfywndhandle", window.HandleText()}},
       5, true, {ChannelType::SocketChannel}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    USSLTunnelTie tie;
    UPropertyList list;
    // addItem keeps items whose names differ only in letter case as separate items. The third case
    // shows that the first one is read.
    for (const auto& item : c.items) list.addItem(item.first, item.second);
    // Every case succeeds, even with values that do not parse.
    EXPECT_EQ(0, tie.setProperties(list));
    EXPECT_EQ(c.type, tie.getTunnelType());
    EXPECT_EQ(c.window ? window.hwnd : nullptr, tie.getNotificationWindow());
    EXPECT_EQ(c.chain, Types(tie.getTunnelChain()));
    EXPECT_EQ(tie.getTunnelChain().top(), tie.getChannel(U_TIE_TUNNEL_SIDE));
    EXPECT_EQ(&tie.getLocalChannel(), tie.getChannel(U_TIE_SERVER_SIDE));

    // A connected pair gives setSocket a real handle to take.
    SOCKET client = INVALID_SOCKET;
    SOCKET server = INVALID_SOCKET;
    vemto_test::ConnectedPair(AF_INET, &client, &server);
    ASSERT_EQ(0, tie.setSocket(server));
    USocketBlocking* object = tie.getLocalChannel().getSocket();
    ASSERT_NE(nullptr, object);
    EXPECT_EQ(server, object->getHandle());
    // The third case's flags ask for a blocking socket; the other two get the overlapped object.
    EXPECT_EQ(c.blocking, dynamic_cast<UOverlappedIOSocket*>(object) == nullptr);
    closesocket(client);
  }
}

TEST(TieProperties, ADTLSTieBuildsItsDTLSChainOnlyWithADTLSPort) {
  URecordingLog log(48);
  {
    USSLDTLSTunnelTie tie;
    UPropertyList list = GatewayList();
    // "none" does not parse, so the port reads 0 and no DTLS chain is built.
    list.setProperty(u"TunnelDTLSPort", u"none");
    EXPECT_EQ(0, tie.setProperties(list));
    EXPECT_EQ(0, tie.getDTLSChain().getChannelCount());
    EXPECT_EQ(&tie.getTunnelChain(), tie.getActiveChain());
    EXPECT_EQ((std::vector<ChannelType::Type>{ChannelType::SocketChannel, ChannelType::SSLChannel,
                                              ChannelType::HTTPChannel}),
              Types(tie.getTunnelChain()));
    EXPECT_EQ(0u, tie.getTunnel().getServerHeartbeatTimeout()) << "unchanged without DTLS";
    // GatewayList names no window, so the raw number logged is 0.
    EXPECT_TRUE(log.contains("the provided window handle is not a valid handle, 0"));
    EXPECT_TRUE(log.contains("WARNING! :window handle is NULL"));
  }
  USSLDTLSTunnelTie tie;
  UPropertyList list = GatewayList();
  list.setProperty(u"TunnelDTLSPort", u"4433");
  EXPECT_EQ(0, tie.setProperties(list));
  EXPECT_TRUE(log.contains("DTLS port is specified, 4433"));
  EXPECT_EQ(USSLDTLSTunnelTie::kDTLSHeartbeatTimeoutMs, tie.getTunnel().getServerHeartbeatTimeout());
  EXPECT_EQ(&tie.getDTLSChain(), tie.getActiveChain());
  EXPECT_EQ((std::vector<ChannelType::Type>{ChannelType::DTLSChannel, ChannelType::HTTPChannel,
                                            ChannelType::FramePacketizerChannel}),
            Types(tie.getDTLSChain()));
  IUChannel* top = tie.getChannel(U_TIE_TUNNEL_SIDE);
  EXPECT_EQ(tie.getDTLSChain().top(), top);
  EXPECT_EQ(tie.getTunnelChain().top(), top->getCompanionChannel()) << "the TLS chain stands by";
  EXPECT_EQ(u"443", list.getProperty(u"TunnelPort")) << "the caller's list is unchanged";
}

// A chain missing a layer would carry the bytes without it: a refused build leaves none.
TEST(TieProperties, ARefusedChainLeavesTheTieWithoutATunnelSide) {
  // With no factory the session channel cannot be made, and BuildChannels raises.
  UChannelChain::setTwyneChannelFactory(nullptr);  // the session channel is not registered
  UPropertyList list = GatewayList();
  list.setProperty(u"ChannelConnectionFlags", u"525");  // socket, TLS, request, session
  USSLTunnelTie tie;
  EXPECT_EQ(-1, tie.setProperties(list));
  EXPECT_EQ(0, tie.getTunnelChain().getChannelCount());
  EXPECT_EQ(nullptr, tie.getChannel(U_TIE_TUNNEL_SIDE));
}

TEST(TieChannels, ErrorsOfAMissingChannel) {
  USSLTunnelTie tie;
  EXPECT_EQ(nullptr, tie.getChannel(U_TIE_TUNNEL_SIDE));
  EXPECT_EQ(-1, tie.getChannelError(U_TIE_TUNNEL_SIDE));
  // 7 is not the server side, so it names the tunnel side, which has no channel: the text is
  // empty.
  EXPECT_EQ(u"", tie.getChannelErrorText(7));
  EXPECT_EQ(0, tie.getChannelError(U_TIE_SERVER_SIDE)) << "the local channel always exists";
  EXPECT_EQ(nullptr, tie.getExtension());
  EXPECT_EQ(0, tie.setOwnerText(u"anything"));
  // The generated name is 26 characters long, and two ties never share it.
  EXPECT_EQ(26, tie.getName().GetLength());
  EXPECT_NE(tie.getName(), USSLTunnelTie().getName());
}

TEST(CreateTie, ByTunnelType) {
  // Only type 2 gives the DTLS tie. Every result is an SSL tie, since the DTLS tie derives from
  // it.
  for (int type : {0, 1, 2, 3, -1}) {
    IUTie* tie = CreateTie(type);
    ASSERT_NE(nullptr, tie);
    EXPECT_EQ(type == 2, dynamic_cast<USSLDTLSTunnelTie*>(tie) != nullptr) << type;
    EXPECT_NE(nullptr, dynamic_cast<USSLTunnelTie*>(tie));
    delete tie;
  }
}

// ---- the local socket -------------------------------------------------------------------------

TEST(TieSocket, AHandleTheSocketObjectRefusesIsReportedAndLeftToTheCaller) {
  USSLTunnelTie bare;
  EXPECT_THROW(bare.setSocket(INVALID_SOCKET), UException) << "m_sk is NULL before setProperties";

  for (int type : {0, 2}) {
    SCOPED_TRACE(type);
    std::unique_ptr<IUTie> tie(CreateTie(type));
    UPropertyList list = GatewayList();
    ASSERT_EQ(0, tie->setProperties(list));
    SOCKET client1, server1, client2, server2;
    vemto_test::ConnectedPair(AF_INET, &client1, &server1);
    vemto_test::ConnectedPair(AF_INET, &client2, &server2);
    ASSERT_EQ(0, tie->setSocket(server1));
    auto& local = static_cast<USSLTunnelTie*>(tie.get())->getLocalChannel();
    USocketBlocking* object = local.getSocket();
    ASSERT_NE(nullptr, object);
    EXPECT_EQ(type == 2, dynamic_cast<UOverlappedIOSocket*>(object) == nullptr) << "the DTLS tie's is blocking";

    // The first connection's socket is still open: the second is not taken.
    EXPECT_EQ(-1, tie->setSocket(server2));
    // The first handle stays in place.
    EXPECT_EQ(server1, local.getSocket()->getHandle());
    const char byte = 'x';
    EXPECT_EQ(1, send(server2, &byte, 1, 0)) << "the refused handle is still the caller's, open";
    closesocket(server2);

    // Once the first is closed, the next one is taken by the same object.
    object->close(TRUE);
    SOCKET client3, server3;
    vemto_test::ConnectedPair(AF_INET, &client3, &server3);
    EXPECT_EQ(0, tie->setSocket(server3));
    EXPECT_EQ(object, local.getSocket());
    EXPECT_EQ(server3, object->getHandle());
    closesocket(client3);
    closesocket(client1);
    closesocket(client2);
  }
}

// ---- the tunnel's access lock ----------------------------------------------------------------

// A control call that cannot have the tunnel's access lock (another thread holds it, as a close
// waiting for the worker does) refuses once the lock's 20000 ms are up, rather than answering
// from a guess or changing what the worker may be using.
TEST(TieTunnel, ControlCallsRefuseWithoutTheTunnelsLock) {
  USSLTunnelTie tie;
  const UPropertyList list = tie_test::EchoTieList(9);
  ASSERT_EQ(0, tie.setProperties(list));
  SOCKET client, server;
  vemto_test::ConnectedPair(AF_INET, &client, &server);

  // The lock's timed wait runs on this clock, so the test ends it without real time passing.
  vemto_platform::ManualClock clock;
  std::promise<void> letGo;
  std::promise<void> taken;
  // Holds the lock from another thread until letGo is set.
  std::thread holder([&] {
    tie.getTunnel().getAccess();
    taken.set_value();
    letGo.get_future().wait();
    tie.getTunnel().releaseAccess();
  });
  // The calls start only once the lock is held.
  taken.get_future().wait();
  URecordingLog log(2);
  const std::pair<const char*, std::function<int()>> calls[] = {
      {"restart", [&] { return tie.restart(); }},
      {"setSocket", [&] { return tie.setSocket(server); }},
      {"setProperties", [&] { return tie.setProperties(list); }},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.first);
    // Each call runs on its own thread because it blocks waiting for the lock.
    std::future<int> result = std::async(std::launch::async, call.second);
    // Waits until the call is blocked on the clock; an earlier advance would be lost.
    ASSERT_TRUE(clock.WaitForTimedWaiters(1));
    // Advancing by the whole timeout ends the wait without the lock, so the call refuses.
    clock.AdvanceMs(UTunnel::kAccessTimeoutMs);
    EXPECT_EQ(-1, result.get());
  }
  EXPECT_TRUE(log.contains("no access to the tunnel"));
  letGo.set_value();
  holder.join();
  // Once the lock is free again, setSocket takes the handle.
  EXPECT_EQ(0, tie.setSocket(server)) << "with the lock free again";
  closesocket(client);
}

// ---- traffic to the notification window -------------------------------------------------------

class TieTrafficTest : public ::testing::Test {
 protected:
  // Two chains, with the DTLS top having the TLS top as its companion, reproduce a DTLS tie's
  // layout without a gateway.
  TieTrafficTest()
      : tlsBottom(ChannelType::SocketChannel, nullptr),
        tlsTop(ChannelType::HTTPChannel, &tlsBottom),
        dtlsBottom(ChannelType::DTLSChannel, nullptr),
        dtlsTop(ChannelType::FramePacketizerChannel, &dtlsBottom),
        localChannel(ChannelType::SocketChannel, nullptr) {
    dtlsTop.setCompanionChannel(&tlsTop);
  }

  void Configure(int type) {
    UPropertyList list;
    list.setProperty(u"NtfyWndHandle", window.HandleText());
    list.setProperty(u"TunnelTypeInt", type);
    list.setProperty(u"ChannelConnectionFlags", u"1025");  // a socket channel: cheap
    ASSERT_EQ(0, tie.setProperties(list));
    tie.UseSides(&localChannel, &dtlsTop);
  }

  TestWindow window;
  CountingChannel tlsBottom;
  CountingChannel tlsTop;
  CountingChannel dtlsBottom;
  CountingChannel dtlsTop;
  CountingChannel localChannel;
  ScriptedTie tie;
};

TEST_F(TieTrafficTest, TrafficSumsTheActiveChainAndItsCompanions) {
  Configure(0);
  dtlsTop.Traffic(100, 200);
  dtlsBottom.Traffic(150, 260);
  tlsTop.Traffic(1, 2);
  tlsBottom.Traffic(10, 20);
  ULONGLONG topRead, topWritten, bottomRead, bottomWritten;
  EXPECT_EQ(0, tie.getTraffic(&topRead, &topWritten, &bottomRead, &bottomWritten));
  // The tops give 100 + 1 read and 200 + 2 written; the bottoms give 150 + 10 and 260 + 20.
  EXPECT_EQ(101u, topRead);
  EXPECT_EQ(202u, topWritten);
  EXPECT_EQ(160u, bottomRead);
  EXPECT_EQ(280u, bottomWritten);

  // With the TLS bottom failing, only the DTLS bottom's 150 is counted, and the tops are
  // unaffected.
  tlsBottom.failTraffic = true;
  EXPECT_EQ(0, tie.getTraffic(&topRead, &topWritten, &bottomRead, &bottomWritten));
  EXPECT_EQ(150u, bottomRead) << "a channel that fails to report adds nothing";
  EXPECT_EQ(101u, topRead);
}

TEST_F(TieTrafficTest, IdleReportsPostOnlyTheIncreaseByTunnelType) {
  constexpr UINT kWritten = WM_USER + 22, kRead = WM_USER + 23;
  struct Case {
    int type;
    UINT typeWritten;  // 0: none
    UINT typeRead;
  } cases[] = {{0, WM_USER + 28, WM_USER + 29}, {2, WM_USER + 26, WM_USER + 27}, {3, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Configure(c.type);
    tie.resetStats();
    window.Take();
    // resetStats zeroes the tie's last totals; the test channels' totals are set to zero here.
    dtlsTop.Traffic(0, 0);
    dtlsBottom.Traffic(0, 0);
    tlsTop.Traffic(0, 0);
    tlsBottom.Traffic(0, 0);

    dtlsTop.Traffic(1000, 500);
    dtlsBottom.Traffic(1100, 600);
    EXPECT_EQ(1, tie.OnIdleTimeout());
    // Read messages come before written ones, and the general message before the type-specific
    // one; wParam is the bottom delta, lParam the top delta.
    std::vector<std::tuple<UINT, WPARAM, LPARAM>> expected = {{kRead, 1100, 1000}};
    if (c.typeRead) expected.emplace_back(c.typeRead, 1100, 1000);
    expected.emplace_back(kWritten, 600, 500);
    if (c.typeWritten) expected.emplace_back(c.typeWritten, 600, 500);
    EXPECT_EQ(expected, window.Take()) << "the first report carries the totals";

    EXPECT_EQ(1, tie.OnIdleTimeout());
    EXPECT_TRUE(window.Take().empty()) << "nothing moved, nothing posted";

    dtlsTop.Traffic(1300, 500);
    dtlsBottom.Traffic(1450, 600);
    EXPECT_EQ(1, tie.OnIdleTimeout());
    // The top read grows 1300 - 1000 = 300 and the bottom read 1450 - 1100 = 350. The written
    // totals did not move, so nothing is posted for them.
    expected = {{kRead, 350, 300}};
    if (c.typeRead) expected.emplace_back(c.typeRead, 350, 300);
    EXPECT_EQ(expected, window.Take()) << "reads only, and only their increase";

    tie.resetStats();
    // A read total of 0 reports 0, while the written totals 200 and 210 arrive whole after the
    // reset.
    dtlsTop.Traffic(0, 200);
    dtlsBottom.Traffic(0, 210);
    EXPECT_EQ(1, tie.OnIdleTimeout());
    expected = {{kWritten, 210, 200}};
    if (c.typeWritten) expected.emplace_back(c.typeWritten, 210, 200);
    EXPECT_EQ(expected, window.Take()) << "after a reset, the new totals whole";
  }
}

TEST_F(TieTrafficTest, AShrinkingTotalIsLoggedAndWrapsAndNoWindowPostsNothing) {
  // Type 5 adds no type-specific message, so only the general read message is expected.
  Configure(5);
  dtlsTop.Traffic(1000, 0);
  dtlsBottom.Traffic(1000, 0);
  tie.OnIdleTimeout();
  window.Take();
  URecordingLog log(2);
  dtlsTop.Traffic(400, 0);
  dtlsBottom.Traffic(400, 0);
  tie.OnIdleTimeout();
  EXPECT_TRUE(log.contains("new data less then old, 400, 1000"));
  // Top and bottom shrink alike, so both parameters carry the same wrapped value cut to 32 bits.
  const ULONGLONG wrapped = 400 - 1000ULL;
  EXPECT_EQ((std::vector<std::tuple<UINT, WPARAM, LPARAM>>{
                {WM_USER + 23, static_cast<DWORD>(wrapped), static_cast<DWORD>(wrapped)}}),
            window.Take())
      << "low 32 bits of the difference";

  // Once the window is gone, OnIdleTimeout posts nothing and still returns 1.
  DestroyWindow(window.hwnd);
  dtlsTop.Traffic(5000, 5000);
  EXPECT_EQ(1, tie.OnIdleTimeout());
}

// ---- statistics --------------------------------------------------------------------------------

TEST_F(TieTrafficTest, StatisticsTakeTheWireCountsFromTheBottomAndThePumpsFromTheTop) {
  Configure(0);
  // Each Count call adds one unit per direction, which is why the counts expected below are 1.
  dtlsBottom.Count(1000, 1, 2, 2000);  // ingress_in, egress_out: the wire
  dtlsTop.Count(3, 900, 1900, 4);      // ingress_out, egress_in: what the pump sees
  dtlsTop.Twyne(70);
  // The tunnel side's protocol records sum to 70 + 5 = 75.
  dtlsBottom.Twyne(5);
  localChannel.Count(10, 20, 30, 40);
  localChannel.Twyne(0);

  UAutoRefPtr<UStatsTie> stats = tie.getStats();
  EXPECT_EQ(tie.getName(), stats->id.m_value);
  const UStatsDataFilter& tunnel = stats->summary.tunnel;
  EXPECT_EQ(1000u, tunnel.ingress_in.m_value);
  EXPECT_EQ(2000u, tunnel.egress_out.m_value);
  EXPECT_EQ(900u, tunnel.ingress_out.m_value);
  EXPECT_EQ(1900u, tunnel.egress_in.m_value);
  EXPECT_EQ(1u, tunnel.ingress_in_count.m_value);
  EXPECT_EQ(1u, tunnel.egress_in_count.m_value);
  EXPECT_EQ(0u, tunnel.ingress_in_packets.m_value) << "the buffer and packet counters stay zero";
  ASSERT_TRUE(stats->summary.tunnel_twyne);
  EXPECT_EQ(75u, stats->summary.tunnel_twyne->LZOCodec.ingress_in.m_value) << "protocol records summed";
  // The tunnel chain holds two records, top first.
  EXPECT_EQ(2, stats->tunnelChain.getCount()) << "the companion chain is not walked";
  EXPECT_EQ(ChannelType::toString(ChannelType::FramePacketizerChannel), stats->tunnelChain.getAt(0)->id.m_value);
  EXPECT_EQ(ChannelType::toString(ChannelType::DTLSChannel), stats->tunnelChain.getAt(1)->id.m_value);
  EXPECT_EQ(10u, stats->summary.server.ingress_in.m_value);
  EXPECT_EQ(20u, stats->summary.server.ingress_out.m_value);
  EXPECT_EQ(1, stats->serverChain.getCount());
  EXPECT_EQ(70u, dtlsTop.getStats()->twyne->LZOCodec.ingress_in.m_value) << "the channel's own record is untouched";

  UStatsTieSummary delta;
  UAutoRefPtr<UStatsTie> record;
  // m_summary starts empty, so the first delta carries the whole total.
  tie.getStatsDelta(delta, record);
  EXPECT_EQ(1000u, delta.tunnel.ingress_in.m_value);
  dtlsBottom.Count(24, 0, 0, 0);
  tie.getStatsDelta(delta, record);
  EXPECT_EQ(24u, delta.tunnel.ingress_in.m_value);
  EXPECT_EQ(1024u, record->summary.tunnel.ingress_in.m_value);
  tie.getStatsDelta(delta, record);
  EXPECT_EQ(0u, delta.tunnel.ingress_in.m_value);
  // The delta has its own protocol record, equal to zero after the subtraction.
  EXPECT_EQ(0u, delta.tunnel_twyne->LZOCodec.ingress_in.m_value);

  tie.resetStats();
  EXPECT_EQ(0u, dtlsBottom.getStats()->stats.ingress_in.m_value) << "every channel of both sides is reset";
  EXPECT_EQ(0u, localChannel.getStats()->stats.ingress_in.m_value);
}

TEST(TieStats, WithoutATunnelChainOnlyTheServerSideIsFilled) {
  URecordingLog log(1);
  USSLTunnelTie tie;
  // Without setProperties the tie has no tunnel side.
  UAutoRefPtr<UStatsTie> stats = tie.getStats();
  EXPECT_EQ(0, stats->tunnelChain.getCount());
  EXPECT_EQ(1, stats->serverChain.getCount());
  EXPECT_EQ(0u, stats->summary.tunnel.ingress_in.m_value);
  EXPECT_TRUE(log.contains("failed to find low level channel for tunnel chain"));
}

// ---- host notifications -----------------------------------------------------------------------

TEST(TieNotifications, ReconnectingAlwaysAndAbortedOnlyWithAWindow) {
  TestWindow window;
  RecordingHandler handler;
  USSLTunnelTie tie;
  UPropertyList list;
  list.setProperty(u"ChannelConnectionFlags", u"1025");
  tie.setProperties(list);
  EXPECT_EQ(0, tie.setEventHandler(&handler));
  // The reconnect notice goes out without a window: context1 carries the flag and context2 the
  // window, here null.
  EXPECT_EQ(1, tie.OnReconnecting(1));
  // It returns 1 but raises no event while there is no window.
  EXPECT_EQ(1, tie.OnConnectAborted());
  ASSERT_EQ(1u, handler.events.size()) << "no window: no tunnel-closed notice";
  EXPECT_EQ(EVENT_NOTIFY_RECONNECT, handler.events[0].type);
  EXPECT_EQ(reinterpret_cast<void*>(1), handler.events[0].context1) << "the flag";
  EXPECT_EQ(nullptr, handler.events[0].context2);

  list.setProperty(u"NtfyWndHandle", window.HandleText());
  // This list now names the window, so the tunnel-closed notice is sent.
  tie.setProperties(list);
  EXPECT_EQ(1, tie.OnReconnecting(0));
  EXPECT_EQ(1, tie.OnConnectAborted());
  ASSERT_EQ(3u, handler.events.size());
  EXPECT_EQ(EVENT_NOTIFY_RECONNECT, handler.events[1].type);
  EXPECT_EQ(nullptr, handler.events[1].context1);
  EXPECT_EQ(window.hwnd, handler.events[1].context2);
  EXPECT_EQ(EVENT_NOTIFY_TUNNEL_CLOSED, handler.events[2].type);
  EXPECT_EQ(window.hwnd, handler.events[2].context2);

  URecordingLog log(112);
  // With no handler, the notice only leads to the logged complaint.
  tie.setEventHandler(nullptr);
  EXPECT_EQ(1, tie.OnReconnecting(1));
  EXPECT_TRUE(log.contains("event handler pointer not supplied"));
}

}  // namespace
