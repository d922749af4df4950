// The SSL and DTLS ties.
#include "tunnel/ssl_tunnel_tie.h"

#include <new>

#include "base/exception.h"
#include "base/message_format.h"
#include "base/scope_log.h"
#include "base/system_texts.h"
#include "net/overlapped_io_socket.h"
#include "platform/winuser.h"

namespace {

// Message ids that OnIdleTimeout posts to the notification window. Each message carries the
// bottom-channel increase in wParam and the top-channel increase in lParam. The general pair is
// posted for every tunnel type; the VPN and application pairs are posted only for their type.
constexpr UINT kMsgTrafficWritten = WM_USER + 22;
constexpr UINT kMsgTrafficRead = WM_USER + 23;
constexpr UINT kMsgVpnWritten = WM_USER + 26;
constexpr UINT kMsgVpnRead = WM_USER + 27;
constexpr UINT kMsgAppWritten = WM_USER + 28;
constexpr UINT kMsgAppRead = WM_USER + 29;

// Values of "TunnelTypeInt" that add the type-specific messages. kTunnelTypeVPN also makes
// CreateTie choose the DTLS tie.
constexpr int kTunnelTypeApplication = 0;
constexpr int kTunnelTypeVPN = 2;

// Used when "ChannelConnectionFlags" is absent; the tests show that a value that does not parse
// gives the same chain.
constexpr DWORD kDefaultConnectionFlags = 15;

// The window a "NtfyWndHandle" value names, or null.
HWND windowFromProperty(const UPropertyList& properties, DWORD* raw) {
  *raw = static_cast<DWORD>(properties.getProperty(u"NtfyWndHandle", 0));
  // The property is read as a 32-bit number and widened to a handle. IsWindow turns a number that
  // names no live window (such as 12345) into null. *raw keeps the number so the DTLS tie can log
  // it.
  HWND window = reinterpret_cast<HWND>(static_cast<UINT_PTR>(*raw));
  return window && IsWindow(window) ? window : nullptr;
}

// The bottom channel under c.
IUChannel* bottomOf(IUChannel* c) {
  while (IUChannel* below = c->getTransport()) c = below;
  // Follows getTransport until a channel has none; c must not be null.
  return c;
}

// A total's increase since the last report; 0 for a total of 0 (a reset channel).
ULONGLONG trafficDelta(ULONGLONG total, ULONGLONG last) {
  // A zero total counts as a reset channel and reports 0. The caller then stores 0 as the last
  // total, so the next total is counted whole: last 1000, total 0 gives 0, then total 200 gives
  // 200.
  if (total == 0) return 0;
  // A smaller nonzero total is logged, and the unsigned subtraction below then wraps: 400 after
  // 1000 gives 2^64 - 600, of which only the low 32 bits are posted.
  if (total < last)
    U_LOG(U_LOG_WARNING, u"USSLTunnelTie::OnIdleTimeout()",
          formatMessage(u"%1, %2, %3", u"new data less then old", total, last));
  return total - last;
}

// One side's records from its top channel down: each channel's record into the chain set, their
// protocol statistics summed, and the side's filter from the bottom channel (what enters and
// leaves on the wire) and the top channel (what the pump hands over and takes).
void collectSide(IUChannel* top, UStatsDataFilter& filter, UAutoRefPtr<UStatsTWyne>& twyne,
                 UStatsChannelChain& chain) {
  // Both are null until the first channel. topRecord keeps the first record and bottomRecord ends
  // as the last.
  UAutoRefPtr<UStatsChannel> topRecord;
  UAutoRefPtr<UStatsChannel> bottomRecord;
  for (IUChannel* c = top; c; c = c->getTransport()) {
    UAutoRefPtr<UStatsChannel> record = c->getStats();
    // The summed protocol record is created on the first channel that has one. Each record is
    // added into that sum, so the channels' own records stay as they were.
    if (record->twyne) {
      if (!twyne) twyne = check_new(new (std::nothrow) UStatsTWyne());
      *twyne += *record->twyne;
    }
    // Records enter the chain set top first, in the order of the getTransport walk.
    chain.add(record);
    if (!topRecord) topRecord = record;
    bottomRecord = record;
  }
  // Requires a non-null top, so that the loop has set both records; getStats checks m_tunnelSide
  // before calling.
  const UStatsDataFilter& bottom = bottomRecord->stats;
  const UStatsDataFilter& upper = topRecord->stats;
  // Wire-side counts come from the bottom channel.
  filter.ingress_in = bottom.ingress_in;
  filter.ingress_in_count = bottom.ingress_in_count;
  filter.egress_out = bottom.egress_out;
  filter.egress_out_count = bottom.egress_out_count;
  // Pump-side counts come from the top channel.
  filter.ingress_out = upper.ingress_out;
  filter.ingress_out_count = upper.ingress_out_count;
  filter.egress_in = upper.egress_in;
  filter.egress_in_count = upper.egress_in_count;
}

// Holds the tunnel's access lock for a scope once had.
class AccessScope {
 public:
  // getAccess gives 0 when the lock was had. Any other result leaves m_held false, and the
  // destructor then releases nothing.
  explicit AccessScope(UTunnel& tunnel) : m_tunnel(tunnel), m_held(tunnel.getAccess() == 0) {}
  ~AccessScope() {
    if (m_held) m_tunnel.releaseAccess();
  }
  // Copying is barred, since a copy would release the same lock a second time.
  AccessScope(const AccessScope&) = delete;
  AccessScope& operator=(const AccessScope&) = delete;
  bool held() const { return m_held; }

 private:
  UTunnel& m_tunnel;
  bool m_held;
};

}  // namespace

// ---- USSLTunnelTie

USSLTunnelTie::USSLTunnelTie()
    : m_parts(std::make_shared<UTieParts>()),
      m_activeChain(&m_parts->tunnelChain),
      m_serverSide(&m_parts->localChannel),
      m_tunnelSide(nullptr),
      m_eventHandler(UGetDefaultEventHandler()),
      m_window(nullptr),
      m_tunnelType(-1),
      m_name(SGenerateUniqueID()),
      m_lastTopRead(0),
      m_lastBottomRead(0),
      m_lastTopWritten(0),
      m_lastBottomWritten(0) {
  // The tunnel gets the handler from the start; setEventHandler later replaces it on the tunnel
  // and on both sides.
  m_tunnel.setEventHandler(m_eventHandler);
  // The worker holds a shared reference to m_parts, so the channels and sockets stay alive for a
  // worker that runs on past close.
  m_tunnel.setWorkerKeepAlive(m_parts);
}

USSLTunnelTie::~USSLTunnelTie() {
  // The tunnel is closed while the channels it pumps are still alive.
  closeForDestruction(u"USSLTunnelTie::~USSLTunnelTie()");
  // The channels and sockets go with the last holder of m_parts: here, or a worker that
  // outlived close.
}

void USSLTunnelTie::closeForDestruction(LPCWSTR name) {
  U_LOG(U_LOG_DEBUG, name, formatMessage(u"%1, %2", u"enter", static_cast<const void*>(this)));
  // Anything close raises is swallowed, since this runs inside destructors.
  try {
    close();
  } catch (...) {
  }
  U_LOG(U_LOG_DEBUG, name, formatMessage(u"%1, %2", u"exit", static_cast<const void*>(this)));
}

USocketBlocking* USSLTunnelTie::localSocket() {
  // Only the SSL tie's setProperties creates the socket object, so a call before it raises. The
  // message carries setSocket's name, the method that calls this.
  if (!m_parts->socket) U_THROW(u"USSLTunnelTie::setSocket()", u"%s", u"m_sk is NULL");
  return m_parts->socket.get();
}

void USSLTunnelTie::applyReconnectSettings(const UPropertyList& properties) {
  // Each of the three settings is 0 when its item is absent.
  m_tunnel.setTryToReconnect(properties.getProperty(u"EnableReconnect", 0));
  m_tunnel.setReconnectTimeout(properties.getProperty(u"ReconnectTimeout", 0));
  m_tunnel.setReconnectDelay(properties.getProperty(u"ReconnectDelay", 0));
}

void USSLTunnelTie::setActiveChain(UChannelChain* chain) {
  // A chain with no channels makes m_tunnelSide null, so getChannel then reports no tunnel
  // channel.
  m_activeChain = chain;
  m_tunnelSide = chain->top();
}

bool USSLTunnelTie::buildChain(UChannelChain& chain, DWORD flags, const UPropertyList& properties) {
  static const WCHAR kName[] = u"USSLTunnelTie::setProperties()";
  UException saved;
  try {
    chain.BuildChannels(flags, properties);
    return true;
  }
  // When the build raises, the boundary logs the exception and execution continues to the clearing
  // below; the return above is reached only on success.
  U_CATCH_BOUNDARY(kName, u"USSLTunnelTie::setProperties() - EXCEPTION", saved)
  // A chain missing a layer would carry the bytes without it: none is better.
  chain.clearChannels();
  return false;
}

int USSLTunnelTie::setProperties(const UPropertyList& properties) {
  // When the tunnel is active or its lock is not had, nothing is changed and -1 is returned.
  if (!mayChange()) return -1;
  applyReconnectSettings(properties);
  DWORD raw = 0;
  // The window is replaced on every call, so a list without "NtfyWndHandle" clears an earlier
  // window.
  m_window = windowFromProperty(properties, &raw);
  m_tunnelType = properties.getProperty(u"TunnelTypeInt", -1);
  const DWORD flags = static_cast<DWORD>(
      properties.getProperty(u"ChannelConnectionFlags", static_cast<int>(kDefaultConnectionFlags)));

  // The local channel must not keep a pointer to the socket object it replaces.
  m_parts->localChannel.setSocket(nullptr);
  // Deleting the old object here is why the channel's pointer is cleared first. The new object is
  // not attached yet: setSocket attaches it with the first handle.
  m_parts->socket.reset(flags & U_USE_BLOCKING_SOCKET ? new USocketBlocking() : new UOverlappedIOSocket());

  // Even a refused build makes the now empty chain active, which leaves the tunnel side null.
  const bool built = buildChain(m_parts->tunnelChain, flags, properties);
  setActiveChain(&m_parts->tunnelChain);
  return built ? 0 : -1;
}

int USSLTunnelTie::setOwnerText(const CString&) { return 0; }

void USSLTunnelTie::setName(const CString& name) { m_name = name; }

CString USSLTunnelTie::getName() { return m_name; }

// Every side value other than U_TIE_SERVER_SIDE, including unknown ones such as 7, gives the
// tunnel side.
IUChannel* USSLTunnelTie::getChannel(int side) { return side == U_TIE_SERVER_SIDE ? m_serverSide : m_tunnelSide; }

int USSLTunnelTie::getChannelError(int side) {
  IUChannel* channel = getChannel(side);
  // Gives -1 when the side has no channel, for example an SSL tie before setProperties.
  return channel ? channel->getLastError() : -1;
}

CString USSLTunnelTie::getChannelErrorText(int side) {
  IUChannel* channel = getChannel(side);
  return channel ? channel->getLastErrorText() : CString();
}

int USSLTunnelTie::setSocket(SOCKET socket) {
  static const WCHAR kName[] = u"USSLTunnelTie::setSocket()";
  if (!mayChange()) return -1;
  // Raises for an SSL tie before setProperties; see localSocket.
  USocketBlocking* object = localSocket();
  // The object refuses while it is still open: the handle is then not taken, and the caller,
  // who still owns it, must know.
  if (object->setSocket(socket, FALSE) != 0) {
    U_LOG(U_LOG_WARNING, kName, u"the local socket is still open; the new connection is not taken");
    return -1;
  }
  USocketChannel& channel = m_parts->localChannel;
  // The socket object has already taken the handle. An open channel keeps the object it holds, and
  // the call still gives 0.
  if (channel.isOpened()) return 0;
  // The object is attached on the first call, and again after setProperties has cleared the
  // channel's pointer.
  channel.setSocket(object);
  return 0;
}

int USSLTunnelTie::open() {
  static const WCHAR kName[] = u"USSLTunnelTie::open()";
  U_LOG(U_LOG_INFO, kName, u"enter");
  int result = 0;
  UException saved;
  try {
    // When the worker already runs, nothing is opened and 0 is returned.
    if (!isRunning()) {
      // Refused (and logged) while the worker runs; the tunnel is opened all the same.
      m_tunnel.setParentTie(this);
      result = m_tunnel.Open();
    }
  }
  U_CATCH_BOUNDARY_RESULT(kName, u"USSLTunnelTie::open() - EXCEPTION", saved, result)
  U_LOG(U_LOG_INFO, kName, formatMessage(u"%1, %2", u"exit", result));
  return result;
}

int USSLTunnelTie::restart() {
  static const WCHAR kName[] = u"USSLTunnelTie::restart()";
  U_LOG(U_LOG_INFO, kName, formatMessage(u"%1, %2", u"enter", m_name));
  int result = 0;
  UException saved;
  try {
    {
      // Without the lock "not running" would be a guess, and a wrong 0 tells the caller that a
      // connection is served.
      AccessScope access(m_tunnel);
      // Not having the lock gives -1, logged with the exit line, rather than a 0 that would claim
      // a connection is served.
      if (!access.held()) {
        U_LOG(U_LOG_WARNING, kName, u"no access to the tunnel");
        U_LOG(U_LOG_INFO, kName, formatMessage(u"%1, %2", u"exit", -1));
        return -1;
      }
      // Not running means there is nothing to restart, so 0 is returned. The lock is released at
      // the end of this block, before the setters below.
      if (!m_tunnel.isRunning()) return 0;
    }
    // A setter refuses while the tunnel is active or when its lock is not had in time; the
    // worker must then not be woken on channels it was not given.
    const int server = m_tunnel.setServerSideChannel(m_serverSide);
    const int tunnel = m_tunnel.setTunnelSideChannel(m_tunnelSide);
    // A second lock is taken after the setters, and it covers the final check and the wake-up.
    AccessScope access(m_tunnel);
    // Any refusal, a lock not had, or a tunnel that became active leaves the worker asleep and
    // gives -1.
    if (server != 0 || tunnel != 0 || !access.held() || m_tunnel.isActive())
      result = -1;
    else
      m_tunnel.wakeUp();
  }
  U_CATCH_BOUNDARY_RESULT(kName, u"USSLTunnelTie::restart() - EXCEPTION", saved, result)
  U_LOG(U_LOG_INFO, kName, formatMessage(u"%1, %2", u"exit", result));
  return result;
}

int USSLTunnelTie::close() {
  U_SCOPE_LOG(U_LOG_INFO, u"USSLTunnelTie::close()");
  // Gives the tunnel's close result. The destructors reach this through closeForDestruction.
  return m_tunnel.Close();
}

bool USSLTunnelTie::isRunning() {
  AccessScope access(m_tunnel);
  // Also false when the lock is not had in time.
  return access.held() && m_tunnel.isRunning();
}

bool USSLTunnelTie::mayChange() {
  AccessScope access(m_tunnel);
  if (!access.held()) {
    // The worker may be in the middle of a pass (a close waiting for it holds the lock).
    U_LOG(U_LOG_WARNING, u"USSLTunnelTie::mayChange()", u"no access to the tunnel");
    return false;
  }
  return !m_tunnel.isActive();
}

bool USSLTunnelTie::isActive() {
  AccessScope access(m_tunnel);
  // Also false when the lock is not had in time.
  return access.held() && m_tunnel.isActive();
}

void* USSLTunnelTie::getExtension() { return nullptr; }

int USSLTunnelTie::setEventHandler(IUEventHandler* handler) {
  m_eventHandler = handler;
  m_tunnel.setEventHandler(handler);
  // Only the channels that are current sides at this call get the handler. The tunnel side is
  // checked because the active chain may be empty.
  m_serverSide->setEventHandler(handler);
  if (m_tunnelSide) m_tunnelSide->setEventHandler(handler);
  return 0;
}

int USSLTunnelTie::getTraffic(ULONGLONG* topRead, ULONGLONG* topWritten, ULONGLONG* bottomRead,
                              ULONGLONG* bottomWritten) {
  // The slots are top read, top written, bottom read and bottom written.
  ULONGLONG totals[4] = {0, 0, 0, 0};
  // Walks the active top and each companion after it; for a DTLS tie that is the DTLS top, then
  // the TLS top. Each top adds its own counts to the top totals, and its chain's bottom channel
  // adds to the bottom totals: bottoms reading 150 and 10 give 160.
  for (IUChannel* c = m_tunnelSide; c; c = c->getCompanionChannel()) {
    ULONGLONG read = 0;
    ULONGLONG written = 0;
    // A channel that fails to report adds nothing, while the others still count.
    if (c->getTraffic(&read, &written) == 0) {
      totals[0] += read;
      totals[1] += written;
    }
    if (bottomOf(c)->getTraffic(&read, &written) == 0) {
      totals[2] += read;
      totals[3] += written;
    }
  }
  // Null out-pointers are skipped, and the result is always 0.
  if (topRead) *topRead = totals[0];
  if (topWritten) *topWritten = totals[1];
  if (bottomRead) *bottomRead = totals[2];
  if (bottomWritten) *bottomWritten = totals[3];
  return 0;
}

int USSLTunnelTie::OnIdleTimeout() {
  // Without a live window nothing is computed, and the stored last totals keep their values; the
  // result is always 1.
  if (!m_window || !IsWindow(m_window)) return 1;
  ULONGLONG topRead = 0;
  ULONGLONG topWritten = 0;
  ULONGLONG bottomRead = 0;
  ULONGLONG bottomWritten = 0;
  getTraffic(&topRead, &topWritten, &bottomRead, &bottomWritten);
  const ULONGLONG deltaTopRead = trafficDelta(topRead, m_lastTopRead);
  const ULONGLONG deltaBottomRead = trafficDelta(bottomRead, m_lastBottomRead);
  const ULONGLONG deltaTopWritten = trafficDelta(topWritten, m_lastTopWritten);
  const ULONGLONG deltaBottomWritten = trafficDelta(bottomWritten, m_lastBottomWritten);
  // The totals are stored after the deltas, so each report covers the span since the previous
  // report.
  m_lastTopRead = topRead;
  m_lastBottomRead = bottomRead;
  m_lastTopWritten = topWritten;
  m_lastBottomWritten = bottomWritten;

  // Only the low 32 bits of each delta reach wParam and lParam.
  auto post = [this](UINT message, ULONGLONG wParam, ULONGLONG lParam) {
    PostMessageW(m_window, message, static_cast<WPARAM>(static_cast<DWORD>(wParam)),
                 static_cast<LPARAM>(static_cast<DWORD>(lParam)));
  };
  // The read messages depend only on the top read total: growth in the bottom total alone posts
  // nothing. The written messages below follow the same rule.
  if (deltaTopRead != 0) {
    post(kMsgTrafficRead, deltaBottomRead, deltaTopRead);
    // Types other than 0 and 2 get only the general message.
    if (m_tunnelType == kTunnelTypeVPN) post(kMsgVpnRead, deltaBottomRead, deltaTopRead);
    if (m_tunnelType == kTunnelTypeApplication) post(kMsgAppRead, deltaBottomRead, deltaTopRead);
  }
  if (deltaTopWritten != 0) {
    post(kMsgTrafficWritten, deltaBottomWritten, deltaTopWritten);
    if (m_tunnelType == kTunnelTypeVPN) post(kMsgVpnWritten, deltaBottomWritten, deltaTopWritten);
    if (m_tunnelType == kTunnelTypeApplication) post(kMsgAppWritten, deltaBottomWritten, deltaTopWritten);
  }
  return 1;
}

UAutoRefPtr<UStatsTie> USSLTunnelTie::getStats() {
  UAutoRefPtr<UStatsTie> stats(check_new(new (std::nothrow) UStatsTie()));
  // The record is identified by the tie's name.
  stats->id.m_value = m_name;
  UStatsTieSummary& summary = stats->summary;
  // Without a tunnel side, the tunnel summary stays as constructed and the error is logged. The
  // server side is always the local channel.
  if (m_tunnelSide)
    collectSide(m_tunnelSide, summary.tunnel, summary.tunnel_twyne, stats->tunnelChain);
  else
    U_LOG(U_LOG_ERROR, u"USSLTunnelTie::getStats()", u"failed to find low level channel for tunnel chain");
  // Only the chain under each top is walked through getTransport, so a companion chain is not
  // included.
  collectSide(m_serverSide, summary.server, summary.server_twyne, stats->serverChain);
  return stats;
}

void USSLTunnelTie::getStatsDelta(UStatsTieSummary& delta, UAutoRefPtr<UStatsTie>& stats) {
  stats = getStats();
  // A copy shares the protocol statistics; subtracting gives it its own.
  delta = stats->summary;
  // The delta is the current summary minus the previous snapshot. The snapshot then becomes the
  // current summary. After construction or resetStats the first call gives the whole totals: 1000,
  // then 1024, gives 1000 and then 24, then 0.
  delta -= m_summary;
  m_summary = stats->summary;
}

void USSLTunnelTie::resetStats() {
  // Zeroing the last totals makes the next idle report carry the new totals whole.
  m_lastTopRead = m_lastBottomRead = m_lastTopWritten = m_lastBottomWritten = 0;
  m_summary = UStatsTieSummary();
  for (IUChannel* c = m_serverSide; c; c = c->getTransport()) c->resetStats();
  // Both loops follow getTransport only, so a companion chain beside the tunnel side is not reset.
  for (IUChannel* c = m_tunnelSide; c; c = c->getTransport()) c->resetStats();
}

int USSLTunnelTie::OnReconnecting(int flag) {
  ERRORLOGLEVEL48(u"USSLTunnelTie::OnReconnecting(%d):notify  Host\n", flag);
  // The notice is sent whether or not there is a window; m_window is passed as it stands, possibly
  // null.
  uEventHandlerNotifyReconnect(m_eventHandler, static_cast<DWORD_PTR>(flag), m_window);
  return 1;
}

int USSLTunnelTie::OnConnectAborted() {
  // The tunnel-closed notice is sent only to a live window, and the result is always 1.
  if (!m_window || !IsWindow(m_window)) return 1;
  ERRORLOGLEVEL48(u"USSLTunnelTie::OnConnectAborted():notify  Host\n");
  uEventHandlerNotifyTunnelClosed(m_eventHandler, m_window);
  return 1;
}

// ---- USSLDTLSTunnelTie

USSLDTLSTunnelTie::USSLDTLSTunnelTie() {}

USSLDTLSTunnelTie::~USSLDTLSTunnelTie() { closeForDestruction(u"~USSLDTLSTunnelTie()"); }

// The DTLS tie always has its blocking object, so its setSocket does not depend on setProperties.
USocketBlocking* USSLDTLSTunnelTie::localSocket() { return &m_parts->blockingSocket; }

// The TLS chain always uses a blocking socket, whatever flags the caller gives.
DWORD USSLDTLSTunnelTie::tlsChainFlags(DWORD connectionFlags) { return connectionFlags | U_USE_BLOCKING_SOCKET; }

DWORD USSLDTLSTunnelTie::dtlsChainFlags(DWORD tlsFlags) {
  // With TLS in the flags, the DTLS channel takes the socket's place; without TLS, a UDP socket
  // channel is used.
  const DWORD datagram =
      (tlsFlags & U_ENABLE_SSL_CHANNEL) ? U_ENABLE_DTLS_CHANNEL : (U_USE_UDP_SOCKET | U_ENABLE_SOCKET_CHANNEL);
  // Drops the socket, proxy, SSL and compression bits and keeps every other bit.
  const DWORD kept = tlsFlags & ~static_cast<DWORD>(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_PROXY_CHANNEL |
                                                    U_ENABLE_SSL_CHANNEL | U_ENABLE_COMPRESSION_CHANNEL);
  // The request and framing channels are always added.
  return datagram | kept | U_ENABLE_HTTP_CHANNEL | U_ENABLE_FRAME_PACKETIZER_CHANNEL;
}

UPropertyList USSLDTLSTunnelTie::dtlsProperties(const UPropertyList& properties, int dtlsPort) {
  // Works on a copy, so the caller's list is untouched. "VsPort" gets the TLS tunnel port, or 0
  // when that is absent.
  UPropertyList copy(properties);
  copy.setProperty(u"VsPort", properties.getProperty(u"TunnelPort", 0));
  copy.setProperty(u"TunnelPort", dtlsPort);
  // Set even when absent, in which case the item is present but empty.
  copy.setProperty(u"TunnelRealIPDTLS", properties.getProperty(u"TunnelRealIPDTLS"));
  copy.setProperty(u"NegotiateGZIPCompression", u"Disabled");
  return copy;
}

int USSLDTLSTunnelTie::setProperties(const UPropertyList& properties) {
  static const WCHAR kName[] = u"USSLDTLSTunnelTie::setProperties()";
  if (!mayChange()) return -1;
  applyReconnectSettings(properties);
  DWORD raw = 0;
  m_window = windowFromProperty(properties, &raw);
  // Unlike the SSL tie, this tie logs a missing window together with the raw number it read.
  if (!m_window) {
    U_LOG(U_LOG_WARNING, kName, formatMessage(u"%1, %2", u"the provided window handle is not a valid handle", raw));
    U_LOG(U_LOG_INFO, kName, u"WARNING! :window handle is NULL");
  }
  m_tunnelType = properties.getProperty(u"TunnelTypeInt", -1);
  const DWORD tlsFlags = tlsChainFlags(static_cast<DWORD>(
      properties.getProperty(u"ChannelConnectionFlags", static_cast<int>(kDefaultConnectionFlags))));
  // The local channel's listening address ("LocalHost", "LocalPort") is not read: a tie's local
  // channel is never in listening mode.

  bool built = buildChain(m_parts->tunnelChain, tlsFlags, properties);
  // The TLS chain stays active unless a DTLS chain gets a top below.
  setActiveChain(&m_parts->tunnelChain);
  const int dtlsPort = properties.getProperty(u"TunnelDTLSPort", 0);
  // An absent or non-numeric "TunnelDTLSPort" (such as "none") reads as 0. Only the TLS chain then
  // exists, and the heartbeat is left unchanged.
  if (dtlsPort == 0) return built ? 0 : -1;

  U_LOG(U_LOG_INFO, kName, formatMessage(u"%1, %2", u"DTLS port is specified", dtlsPort));
  m_tunnel.setServerHeartbeatTimeout(kDTLSHeartbeatTimeoutMs);
  UChannelChain& dtls = m_parts->dtlsChain;
  // The DTLS build runs even when the TLS build failed. The result is -1 when either build was
  // refused.
  built = buildChain(dtls, dtlsChainFlags(tlsFlags), dtlsProperties(properties, dtlsPort)) && built;
  // A refused DTLS build leaves that chain empty with no top, so the TLS chain stays active.
  if (IUChannel* top = dtls.top()) {
    // When the DTLS chain cannot open, the tunnel tries its TLS companion.
    if (IUChannel* tls = m_parts->tunnelChain.top()) top->setCompanionChannel(tls);
    setActiveChain(&dtls);
  }
  return built ? 0 : -1;
}

IUTie* CreateTie(int tunnelType) {
  // The nothrow new gives null when memory runs out.
  if (tunnelType == kTunnelTypeVPN) return new (std::nothrow) USSLDTLSTunnelTie();
  return new (std::nothrow) USSLTunnelTie();
}
