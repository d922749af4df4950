/*
 * Tests UChannelChain and chainFlagsToString with gtest. Each test builds a chain from gateway()
 * properties, and raised turns any refusal into its exception text. The tests check channel types
 * from the bottom up and the channels left after a refusal. They also check proxy lookup URLs and
 * answers through a test event handler, the factory route of the Twyne channel, and the top-down
 * destruction order seen in the log. The default event handler and the Twyne factory are
 * process-wide, so tests that set them reset them to null right after use.
 */
#include "channel/channel_chain.h"

#include <gtest/gtest.h>

#include <string>

#include "base/recording_log.h"
#include "channel/channel_test_util.h"
#include "channel/compression_channel.h"

namespace {

// The default port 443 is left out of the proxy lookup URL; callers pass "80" or "8443" to vary
// it.
UPropertyList gateway(const char* port = "443") {
  UPropertyList list;
  list.setProperty(u"TunnelHost", u"gw.example");
  list.setProperty(u"TunnelPort", CString(port));
  list.setProperty(u"Location", u"/myvpn?x=1");
  list.setProperty(u"SessionID", u"abc");
  return list;
}

// Returns the exception's text, or an empty string when the build succeeds, so a case can check
// both whether it was refused and how far it got.
std::string raised(UChannelChain& chain, DWORD flags, const UPropertyList& list) {
  try {
    chain.BuildChannels(flags, list);
  } catch (const UException& e) {
    return e.what();
  }
  return "";
}

// 0x10D is 0x100, 0x8, 0x4 and 0x1; the names come out in table order, and 0 gives the bare
// header.
TEST(ChainFlagsTest, Text) {
  EXPECT_EQ(CString(u"0x10d: U_ENABLE_SOCKET_CHANNEL U_ENABLE_SSL_CHANNEL U_ENABLE_HTTP_CHANNEL "
                    u"U_ENABLE_FRAME_PACKETIZER_CHANNEL"),
            chainFlagsToString(0x10D));
  EXPECT_EQ(CString(u"0x1001: U_ENABLE_SOCKET_CHANNEL unknown flags:0x1000"), chainFlagsToString(0x1001));
  EXPECT_EQ(CString(u"0x0:"), chainFlagsToString(0));
}

// Build order, by the types from the bottom up, and the refusals.
TEST(ChannelChainTest, BuildOrderAndRefusals) {
  // Each case lists the channels expected even after a refusal, since channels made before it
  // stay: 0x081 and 0x201, with no Twyne factory registered, each keep their socket channel.
  struct Case {
    DWORD flags;
    std::vector<ChannelType::Type> types;
    const char* refusal;  // part of the exception's text, or "" for none
  } cases[] = {
      {0x000, {}, "Invalid argument EnabledChannels - socket"},
      {0x001, {ChannelType::SocketChannel}, ""},
      {0x401, {ChannelType::SocketChannel}, ""},
      {0x1001, {ChannelType::SocketChannel}, ""},
      {0x111,
       {ChannelType::SocketChannel, ChannelType::CompressionChannel, ChannelType::FramePacketizerChannel},
       ""},
      {0x081, {ChannelType::SocketChannel}, "U_ENABLE_DTLS_CHANNEL is not compatible with U_ENABLE_SOCKET_CHANNEL"},
      {0x080, {ChannelType::DTLSChannel}, ""},
      {0x041, {ChannelType::UDPSocketChannel}, ""},
      {0x005, {ChannelType::SocketChannel, ChannelType::SSLChannel}, ""},
      {0x019, {ChannelType::SocketChannel, ChannelType::HTTPChannel, ChannelType::CompressionChannel}, ""},
      {0x201, {ChannelType::SocketChannel}, "Twyne channel is not available"},
      {0x031, {ChannelType::SocketChannel, ChannelType::CompressionChannel, ChannelType::PassiveFTPChannel}, ""},
      {0x131,
       {ChannelType::SocketChannel, ChannelType::CompressionChannel, ChannelType::PassiveFTPChannel,
        ChannelType::FramePacketizerChannel},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // A fresh chain per case, so no case sees channels left by another.
    UChannelChain chain;
    const std::string error = raised(chain, c.flags, gateway());
    if (*c.refusal) {
      EXPECT_NE(std::string::npos, error.find(c.refusal)) << error;
    } else {
      EXPECT_EQ("", error);
    }
    // ASSERT stops the case before getChannel could index past the end.
    ASSERT_EQ(c.types.size(), static_cast<size_t>(chain.getChannelCount()));
    for (size_t i = 0; i < c.types.size(); ++i) EXPECT_EQ(c.types[i], chain.getChannel(static_cast<int>(i))->getType());
    if (!c.types.empty()) {
      // top() must be the last channel, at index count minus 1.
      EXPECT_EQ(chain.getChannel(chain.getChannelCount() - 1), chain.top());
    }
  }
}

// An empty chain answers the error queries itself rather than through a channel.
TEST(ChannelChainTest, EmptyChain) {
  UChannelChain chain;
  EXPECT_EQ(nullptr, chain.top());
  EXPECT_EQ(0, chain.getLastError());
  EXPECT_EQ(CString(), chain.getLastErrorText());
}

// 0x111 builds socket, compression and frame packetizer. A query through the top channel still
// returns the tunnel host and port, plus a TunnelTransportProto of TCP that gateway() never set.
TEST(ChannelChainTest, PropertiesReachTheSocketChannel) {
  UChannelChain chain;
  chain.BuildChannels(0x111, gateway("8443"));
  UPropertyList props;
  EXPECT_EQ(0, chain.top()->getProperties(&props));
  EXPECT_EQ(CString(u"gw.example"), props.getProperty(u"TunnelHost"));
  EXPECT_EQ(CString(u"8443"), props.getProperty(u"TunnelPort"));
  EXPECT_EQ(CString(u"TCP"), props.getProperty(u"TunnelTransportProto"));
}

// A handler that answers the proxy lookup with what the test sets and keeps the URL.
class ProxyHandler : public IUEventHandler {
 public:
  // Any other event type gets 3. For the proxy lookup, c2 carries the URL and c1 the UProxyInfo to
  // fill, and answer is returned as the handler's code.
  int HandleEvent(UEventType type, DWORD, void* c1, void* c2, LPCWSTR) override {
    if (type != EVENT_TYPE_FIND_PROXY_FOR_URL) return 3;
    url = static_cast<LPCWSTR>(c2);
    auto* info = static_cast<UProxyInfo*>(c1);
    info->useProxy = useProxy;
    info->proxyHost = host;
    info->proxyPort = port;
    return answer;
  }
  IUEventHandler2* GetEventHandler2() override { return nullptr; }
  CString url, host;
  int answer = 0, useProxy = 0, port = 0;
};

TEST(ChannelChainTest, ProxyLookupUrlAndAnswers) {
  struct Case {
    DWORD flags;
    const char* port;
    const char* url;
  } urls[] = {{0x003, "443", "http://gw.example/myvpn?x=1"},
              {0x003, "80", "http://gw.example/myvpn?x=1"},
              {0x003, "8443", "http://gw.example:8443/myvpn?x=1"},
              {0x007, "443", "https://gw.example/myvpn?x=1"}};
  for (const Case& c : urls) {
    ProxyHandler handler;
    // The chain reads the default handler in its constructor, so setting it just around
    // construction is enough; resetting it keeps the default from naming a handler that goes out
    // of scope.
    USetDefaultEventHandler(&handler);
    UChannelChain chain;
    USetDefaultEventHandler(nullptr);
    // Only the URL is checked here: 0x003 builds socket and proxy, and 0x007 adds SSL, so it asks
    // with https.
    raised(chain, c.flags, gateway(c.port));
    EXPECT_EQ(CString(c.url), handler.url) << c.port;
  }

  {  // no handler: the lookup is not answered, no proxy
    // With no handler set, the lookup is not answered, the build succeeds and only the socket
    // channel is made.
    URecordingLog log(48);
    UChannelChain chain;
    EXPECT_EQ("", raised(chain, 0x003, gateway("8443")));
    EXPECT_TRUE(log.contains("dont use proxy"));
    EXPECT_EQ(1, chain.getChannelCount());
  }
  {  // an error answer is raised with its code
    ProxyHandler handler;
    // A non-zero answer other than U_EVENT_NOT_HANDLED becomes the exception's error code.
    handler.answer = 12;
    USetDefaultEventHandler(&handler);
    UChannelChain chain;
    USetDefaultEventHandler(nullptr);
    try {
      chain.BuildChannels(0x003, gateway());
      ADD_FAILURE() << "no refusal";
    } catch (const UException& e) {
      EXPECT_EQ(12, e.getErrorCode());
      EXPECT_NE(std::string::npos, std::string(e.what()).find("error(12) in uEventHandlerFindProxyForUrl"));
    }
  }
  {  // a proxy named: a proxy channel over the socket, and the socket aimed at the proxy
    ProxyHandler handler;
    // With host and port named, the chain records them and puts a proxy channel over the socket,
    // and the socket channel's own TunnelHost and TunnelPort read the proxy's.
    handler.useProxy = 1;
    handler.host = u"proxy.example";
    handler.port = 3128;
    USetDefaultEventHandler(&handler);
    UChannelChain chain;
    USetDefaultEventHandler(nullptr);
    EXPECT_EQ("", raised(chain, 0x003, gateway()));
    EXPECT_EQ(CString(u"proxy.example"), chain.getProxyHost());
    EXPECT_EQ(3128, chain.getProxyPort());
    ASSERT_EQ(2, chain.getChannelCount());
    EXPECT_EQ(ChannelType::ProxyChannel, chain.top()->getType());
    UPropertyList props;
    chain.getChannel(0)->getProperties(&props);
    EXPECT_EQ(CString(u"proxy.example"), props.getProperty(u"TunnelHost"));
    EXPECT_EQ(CString(u"3128"), props.getProperty(u"TunnelPort"));
  }
}

// Any channel made over the given transport serves as the factory's product; the chain takes
// ownership of it.
IUChannel* makeScripted(IUChannel* transport) {
  auto* channel = new UCompressionChannel(transport);  // any channel over the transport
  return channel;
}

TEST(ChannelChainTest, TwyneThroughTheRegisteredFactory) {
  // 0x311 gives socket, compression, Twyne and frame packetizer, four channels, and the Twyne one
  // at index 2 must sit on the compression channel at index 1. The factory is unregistered right
  // after, so later builds find none again.
  UChannelChain::setTwyneChannelFactory(&makeScripted);
  UChannelChain chain;
  EXPECT_EQ("", raised(chain, 0x311, gateway()));
  UChannelChain::setTwyneChannelFactory(nullptr);
  ASSERT_EQ(4, chain.getChannelCount());
  EXPECT_EQ(chain.getChannel(1), chain.getChannel(2)->getTransport());
}

TEST(ChannelChainTest, RebuildDestroysTopDown) {
  // Records log lines at level 48, so the destruction lines of the rebuild can be read back.
  URecordingLog log(48);
  UChannelChain chain;
  chain.BuildChannels(0x111, gateway());
  log.lines.clear();
  // Rebuilding clears the three-channel stack first: the first line destroyed is #3, the frame
  // packetizer at the top, with zero traffic, and the last is #1, the socket channel.
  chain.BuildChannels(0x001, gateway());
  std::vector<std::string> destroyed;
  for (const auto& line : log.lines)
    if (line.find("destroying channel #") != std::string::npos) destroyed.push_back(line);
  ASSERT_EQ(3u, destroyed.size());
  EXPECT_NE(std::string::npos, destroyed[0].find("destroying channel #3. Stats (0) - Recv=0 Send=0"));
  EXPECT_NE(std::string::npos, destroyed[2].find("destroying channel #1."));
}

}  // namespace
