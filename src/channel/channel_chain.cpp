/*
 * Builds, owns and tears down a stack of channels for one connection, from the bottom up.
 * BuildChannels clears any old stack and copies the property list. It then appends channels in a
 * fixed order: socket, UDP or DTLS; proxy; SSL; HTTP; compression; Twyne; passive FTP; frame
 * packetizer. Each new channel is made over current(), the last one appended, and the finished
 * list is handed to the top channel. Every failed creation or refused combination throws
 * UException through notAvailable or made, and channels already appended stay in place.
 * clearChannels deletes the channels from the top down, then the socket object the TCP socket
 * channel was made over.
 */
#include "channel/channel_chain.h"

#include <atomic>
#include <new>

#include "base/exception.h"
#include "base/message_format.h"
#include "channel/compression_channel.h"
#include "channel/dtls_channel.h"
#include "channel/frame_packetizer_channel.h"
#include "channel/http_channel.h"
#include "channel/passive_ftp_channel.h"
#include "channel/proxy_channel.h"
#include "channel/socket_channel.h"
#include "channel/ssl_socket.h"
#include "channel/udp_socket_channel.h"
#include "net/overlapped_io_socket.h"

namespace {

// kBuild names the method in every exception and log line raised while building, including those
// thrown from the helpers below.
const WCHAR kBuild[] = u"UChannelChain::BuildChannels";

// Atomic so the factory can be registered from a thread other than the one building; each build
// loads it once, so a change made during a build applies to the next one.
std::atomic<UChannelFactory> g_twyneFactory{nullptr};

// Always throws, so callers need no code after it; the kind is put into the message, giving for
// example "Twyne channel is not available".
[[noreturn]] void notAvailable(LPCWSTR kind) {
  throw UException(-1, UCutSourcePath(__FILE__), kBuild, __LINE__, u"UChannelChain::BuildChannels - %s is not available",
                   kind);
}

// Returns object unchanged when non-null; a null from a nothrow new or from a factory becomes a
// UException carrying the given text, so callers can pass the result straight to append or assign
// it.
template <typename T>
T* made(T* object, LPCWSTR failure) {
  if (!object) throw UException(-1, UCutSourcePath(__FILE__), kBuild, __LINE__, u"%s", failure);
  return object;
}

}  // namespace

void UChannelChain::setTwyneChannelFactory(UChannelFactory factory) { g_twyneFactory.store(factory); }

// The event handler is taken from the default at construction, not at build time, so changing the
// default later does not alter this chain's proxy lookups.
UChannelChain::UChannelChain() : m_socket(nullptr), m_eventHandler(UGetDefaultEventHandler()), m_proxyPort(0) {}

// Destruction must not throw, so any exception from logging or from a channel's destructor is
// swallowed here.
UChannelChain::~UChannelChain() {
  try {
    U_LOG(80, u"UChannelChain::~UChannelChain()", u"enter");
    clearChannels();
    U_LOG(80, u"UChannelChain::~UChannelChain()", u"exit");
  } catch (...) {
  }
}

IUChannel* UChannelChain::top() const { return current(); }

// An empty chain reports 0 and an empty text; otherwise the top channel answers for the whole
// stack.
int UChannelChain::getLastError() { return m_channels.empty() ? 0 : top()->getLastError(); }
CString UChannelChain::getLastErrorText() { return m_channels.empty() ? CString() : top()->getLastErrorText(); }

void UChannelChain::clearChannels() {
  // Counts down from the size to 1, so the top channel is destroyed first while the ones below it
  // still exist; with an empty vector the condition fails at once.
  for (size_t i = m_channels.size(); i >= 1; --i) {
    IUChannel* channel = m_channels[i - 1];
    if (!channel) continue;
    ULONGLONG received = 0, sent = 0;
    // The traffic totals are read just before deletion, only for the log; an unused channel logs
    // "Stats (0) - Recv=0 Send=0".
    const int traffic = channel->getTraffic(&received, &sent);
    if (ULogEnabled(48))
      ULogWrite(48, __FILE__, __LINE__, u"UChannelChain::clearChannels()",
                formatMessage(u"destroying channel #%1. Stats (%2) - Recv=%3 Send=%4", static_cast<unsigned>(i),
                              traffic, received, sent));
    // The slot is nulled before the delete, so the vector never holds a freed pointer while the
    // channel is being destroyed; null slots are skipped by the check above.
    m_channels[i - 1] = nullptr;
    delete channel;
  }
  m_channels.clear();
  // Deleted only after every channel, since the TCP socket channel was made over it; for a UDP or
  // DTLS stack it is null.
  delete m_socket;
  m_socket = nullptr;
}

void UChannelChain::append(IUChannel* channel) { m_channels.push_back(channel); }

void UChannelChain::BuildChannels(DWORD flags, const UPropertyList& properties) {
  clearChannels();
  UPropertyList working;
  // Copied into a local list so lookUpProxy can add TargetURL, ProxyHost and ProxyPort without
  // changing the caller's list.
  working += properties;
  if (ULogEnabled(48)) ULogWrite(48, __FILE__, __LINE__, kBuild, formatMessage(u"enter", chainFlagsToString(flags)));

  const CString host = working.getProperty(u"TunnelHost");
  // An empty host or a zero port is only logged, not refused; the build goes on.
  if (host.GetLength() == 0) U_LOG(2, kBuild, u"Argument Host is empty");
  // The cast keeps 16 bits: 8443 stays 8443, while 70000 would become 4464.
  const USHORT port = static_cast<USHORT>(working.getProperty(u"TunnelPort", 0));
  if (port == 0) U_LOG(2, kBuild, u"Argument Port is 0");

  // A bottom channel, either the socket channel or the DTLS channel, is required; flags 0 throws
  // here before anything is made.
  if (!(flags & (U_ENABLE_SOCKET_CHANNEL | U_ENABLE_DTLS_CHANNEL)))
    throw UException(-1, UCutSourcePath(__FILE__), kBuild, __LINE__, u"%s", u"Invalid argument EnabledChannels - socket");

  // The channels stack in this fixed order, whatever the order of the bits.
  if (flags & U_ENABLE_SOCKET_CHANNEL) addSocketChannel(flags);
  // Needs the host and port to form the lookup URL, and appends a proxy channel over the socket
  // channel only when a proxy is named.
  if (flags & U_ENABLE_PROXY_CHANNEL) lookUpProxy(flags, working, host, port);
  if (flags & U_ENABLE_SSL_CHANNEL) {
    // SSL needs a transport below it; flags 0x084 (SSL and DTLS, no socket) reach here with an
    // empty stack, because DTLS is appended after SSL, and are refused.
    if (!current())
      throw UException(-1, UCutSourcePath(__FILE__), kBuild, __LINE__, u"%s",
                       u"USSLSocket::USSLSocket - a_transport should not be NULL");
    append(made(new (std::nothrow) USSLSocket(current()),
                u"UChannelChain::BuildChannels - cannot create SSL channel instance"));
  }
  if (flags & U_ENABLE_DTLS_CHANNEL) {
    // This check runs after the socket, proxy and SSL channels are already appended, so flags
    // 0x081 throw and leave the socket channel in the chain.
    if (flags & U_ENABLE_SOCKET_CHANNEL)
      throw UException(-1, UCutSourcePath(__FILE__), kBuild, __LINE__, u"%s",
                       u"UChannelChain::BuildChannels - U_ENABLE_DTLS_CHANNEL is not compatible with "
                       u"U_ENABLE_SOCKET_CHANNEL options");
    // Made without a transport, so it is the bottom of the stack.
    append(made(new (std::nothrow) UDTLSChannel(), u"UChannelChain::BuildChannels - cannot create DTLS channel instance"));
  }
  if (flags & U_ENABLE_HTTP_CHANNEL) addHTTPChannel(working);
  if (flags & U_ENABLE_COMPRESSION_CHANNEL)
    append(made(new (std::nothrow) UCompressionChannel(current()),
                u"UChannelChain::BuildChannels - cannot create Compression channel instance"));
  if (flags & U_ENABLE_TWYNE_CHANNEL) {
    // Loaded once into a local, so the null check and the call use the same pointer even if
    // another thread changes the registration meanwhile.
    UChannelFactory factory = g_twyneFactory.load();
    if (!factory) notAvailable(u"Twyne channel");
    append(made(factory(current()), u"UChannelChain::BuildChannels - cannot create Twyne channel instance"));
  }
  if (flags & U_ENABLE_PASSIVE_FTP_CHANNEL)
    append(made(new (std::nothrow) UPassiveFTPChannel(current()),
                u"UChannelChain::BuildChannels - cannot create passive FTP channel instance"));
  if (flags & U_ENABLE_FRAME_PACKETIZER_CHANNEL)
    append(made(new (std::nothrow) UFramePacketizerChannel(current()),
                u"UChannelChain::BuildChannels - cannot create frame packetizer channel instance"));

  // The working list, with any TargetURL and proxy entries, goes to the top channel only; a build
  // that threw earlier never hands its properties on.
  if (IUChannel* topChannel = current()) topChannel->setProperties(&working);
}

void UChannelChain::addSocketChannel(DWORD flags) {
  // The UDP channel stands alone and m_socket stays null, so U_USE_BLOCKING_SOCKET has no effect
  // when this bit is set.
  if (flags & U_USE_UDP_SOCKET) {
    append(made(new (std::nothrow) UUDPSocketChannel(),
                u"UChannelChain::BuildChannels - cannot create UDP socket channel instance"));
    return;
  }
  // The explicit USocketBlocking argument gives both branches the same pointer type for m_socket,
  // whether the blocking or the overlapped I/O socket is chosen.
  if (flags & U_USE_BLOCKING_SOCKET)
    m_socket = made<USocketBlocking>(new (std::nothrow) USocketEx(),
                                     u"UChannelChain::BuildChannels - cannot create socket instance");
  else
    m_socket = made<USocketBlocking>(new (std::nothrow) UOverlappedIOSocket(),
                                     u"UChannelChain::BuildChannels - cannot create socket instance");
  // If this allocation fails, m_socket is already set and is freed by the next clearChannels or by
  // destruction.
  append(made(new (std::nothrow) USocketChannel(m_socket),
              u"UChannelChain::BuildChannels - cannot create socket channel instance"));
}

void UChannelChain::lookUpProxy(DWORD flags, UPropertyList& working, const CString& host, USHORT port) {
  CString url = (flags & U_ENABLE_SSL_CHANNEL) ? u"https://" : u"http://";
  url += host;
  if (port != 443 && port != 80) {
    CString text;
    text.Format(u":%u", static_cast<unsigned>(port));
    url += text;
  }
  url += working.getProperty(u"Location");
  working.setProperty(u"TargetURL", url);

  // Cleared first, so getProxyHost and getProxyPort report no proxy unless this lookup names one.
  m_proxyHost.Empty();
  m_proxyPort = 0;
  U_LOG(48, kBuild, u"obtain proxy information");
  const int result = uEventHandlerFindProxyForUrl(m_eventHandler, url, m_proxyHost, m_proxyPort);
  // A proxy is used only on success with both a non-empty host and a non-zero port; success with
  // either one missing falls through to a direct connection.
  if (result == 0 && m_proxyHost.GetLength() && m_proxyPort) {
    if (ULogEnabled(48))
      ULogWrite(48, __FILE__, __LINE__, kBuild, formatMessage(u"will use the following proxy", m_proxyHost, m_proxyPort));
    working.setProperty(u"ProxyHost", m_proxyHost);
    working.setProperty(u"ProxyPort", static_cast<DWORD>(m_proxyPort));
    append(made(new (std::nothrow) UProxyChannel(current()),
                u"UChannelChain::BuildChannels - cannot create proxy channel instance"));
    return;
  }
  // U_EVENT_NOT_HANDLED also means no proxy. Any other code becomes the exception's error code, so
  // 12 gives "error(12) in uEventHandlerFindProxyForUrl".
  if (result == 0 || result == U_EVENT_NOT_HANDLED) {
    U_LOG(48, kBuild, u"dont use proxy");
    return;
  }
  throw UException(result, UCutSourcePath(__FILE__), kBuild, __LINE__,
                   u"UChannelChain::BuildChannels - error(%d) in uEventHandlerFindProxyForUrl", result);
}

void UChannelChain::addHTTPChannel(const UPropertyList& working) {
  // An empty SessionID is only logged; the HTTP channel is still made.
  if (working.getProperty(u"SessionID").GetLength() == 0) U_LOG(2, kBuild, u"Session ID is empty");
  append(made(new (std::nothrow) UHTTPChannel(current()),
              u"UChannelChain::BuildChannels - cannot create HTTP channel instance"));
}

CString chainFlagsToString(DWORD flags) {
  static const struct {
    DWORD bit;
    const WCHAR* text;
  } kNames[] = {
      {U_ENABLE_SOCKET_CHANNEL, u" U_ENABLE_SOCKET_CHANNEL"},
      {U_ENABLE_SSL_CHANNEL, u" U_ENABLE_SSL_CHANNEL"},
      {U_ENABLE_PROXY_CHANNEL, u" U_ENABLE_PROXY_CHANNEL"},
      {U_ENABLE_HTTP_CHANNEL, u" U_ENABLE_HTTP_CHANNEL"},
      {U_ENABLE_COMPRESSION_CHANNEL, u" U_ENABLE_COMPRESSION_CHANNEL"},
      {U_ENABLE_PASSIVE_FTP_CHANNEL, u" U_ENABLE_PASSIVE_FTP_CHANNEL"},
      {U_USE_UDP_SOCKET, u" U_USE_UDP_SOCKET"},
      {U_ENABLE_FRAME_PACKETIZER_CHANNEL, u" U_ENABLE_FRAME_PACKETIZER_CHANNEL"},
      {U_USE_BLOCKING_SOCKET, u" U_USE_BLOCKING_SOCKET"},
      {U_ENABLE_DTLS_CHANNEL, u" U_ENABLE_DTLS_CHANNEL"},
      {U_ENABLE_TWYNE_CHANNEL, u" U_ENABLE_TWYNE_CHANNEL"},
  };
  CString text;
  // The hex header always leads, so flags 0 give just "0x0:".
  text.Format(u"0x%I64x:", static_cast<ULONGLONG>(flags));
  // Walks the table in its own order, not bit order, clearing each bit it names. For 0x1001 the
  // socket bit is named and cleared and 0x1000 is left, giving "0x1001: U_ENABLE_SOCKET_CHANNEL
  // unknown flags:0x1000".
  for (const auto& name : kNames) {
    if (flags & name.bit) {
      text += name.text;
      flags &= ~name.bit;
    }
  }
  if (flags) {
    CString rest;
    rest.Format(u" unknown flags:0x%I64x", static_cast<ULONGLONG>(flags));
    text += rest;
  }
  return text;
}
