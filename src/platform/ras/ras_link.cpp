// The link's thread: the dial's states, the TCP connection, the PPP engine's loop over poll, the
// TUN device, and the teardown that every exit path runs.
#include "platform/ras/ras_link.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

#include "platform/blocking.h"
#include "platform/clock.h"
#include "platform/dns_client.h"
#include "platform/errors.h"
#include "platform/iphlpapi.h"
#include "platform/ras/framing.h"
#include "platform/ras/link_socket.h"
#include "platform/ras/phone_number.h"
#include "platform/vpn_device.h"
#include "platform/winuser.h"

namespace vemto_platform {
namespace {

// One socket read takes at most this much; with kSocketBatch reads per wake-up, up to 1 MiB can
// reach the engine before the loop polls again.
constexpr size_t kWireBuffer = 64 * 1024;
// Packets are read in after kTxHeadroom bytes, so the engine can put its header in front without
// copying, and 65536 bytes are still left for the packet.
constexpr size_t kTunBuffer = ppp::kTxHeadroom + 65536;
constexpr size_t kPendingBuffer = 256 * 1024;
constexpr int kTunBatch = 64;     // packets taken from the TUN device per wake-up
constexpr int kSocketBatch = 16;  // reads from the socket per wake-up

// An unknown endpoint leaves the destination as it was; otherwise the four address bytes are
// copied in their stored order and the type is set to 1.
void Copy(const LinkEndpoint& from, RASTUNNELENDPOINT* to) {
  if (!from.known) return;
  to->dwType = 1;
  memcpy(&to->ipv4, &from.address, 4);
}

}  // namespace

RasLink::RasLink(HRASCONN handle, const RasDialPlan& plan, const RasLinkSettings& settings)
    : handle_(handle), plan_(plan), settings_(settings) {}

RasLink::~RasLink() = default;

// Must be called on an object owned by a shared_ptr, since it calls shared_from_this. The eventfd
// and buffers exist before the thread starts; if the thread cannot be created, stop_ is reset so a
// later HangUp writes nothing.
bool RasLink::Start() {
  stop_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_) return false;
  pending_.reset(new uint8_t[kPendingBuffer]);
  wireIn_.reset(new uint8_t[kWireBuffer]);
  tunIn_.reset(new uint8_t[kTunBuffer]);
  // The thread keeps the link alive until it has released everything.
  std::shared_ptr<RasLink> self = shared_from_this();
  try {
    std::thread([self] { self->Run(); }).detach();
  } catch (const std::system_error&) {
    stop_.reset();
    return false;
  }
  return true;
}

// Only the first call signals. The eventfd write wakes whichever wait the thread is in:
// LinkConnect, which is handed stop_, the poll in Pump, or the final wait in Release.
void RasLink::HangUp() {
  std::lock_guard<std::mutex> guard(lock_);
  if (hungUp_) return;
  hungUp_ = true;
  if (stop_) {
    const uint64_t one = 1;
    if (write(stop_.get(), &one, sizeof one) < 0) {
    }  // an eventfd that cannot count further is readable already
  }
}

RasLink::Snapshot RasLink::snapshot() const {
  std::lock_guard<std::mutex> guard(lock_);
  return snapshot_;
}

bool RasLink::HangUpRequested() const {
  std::lock_guard<std::mutex> guard(lock_);
  return hungUp_;
}

// state_ remembers the last state entered, so that Run can report a failure against the step where
// it happened.
void RasLink::Enter(RASCONNSTATE state) {
  state_ = state;
  RasSetConnectionState(handle_, state, 0);
  Post(state, 0);
}

void RasLink::Post(RASCONNSTATE state, DWORD error) {
  if (plan_.window) PostMessageW(plan_.window, plan_.message, static_cast<WPARAM>(state), static_cast<LPARAM>(error));
}

// A failure after a hang-up was requested is not reported, so a cancelled dial posts nothing more.
// Release runs on every path, including after a link that connected and later ended.
void RasLink::Run() {
  const DWORD error = Dial();
  if (error != 0 && !HangUpRequested()) {
    RasSetConnectionState(handle_, state_, error);
    Post(state_, error);
  }
  Release();
}

DWORD RasLink::Dial() {
  Enter(RASCS_OpenPort);
  // The caller sees OpenPort and then OpenPort again carrying this error, since Run posts the
  // failure with state_.
  if (plan_.deviceBusy) return ERROR_PORT_NOT_AVAILABLE;
  Enter(RASCS_PortOpened);
  Enter(RASCS_ConnectDevice);
  DWORD error = ConnectSocket();
  if (error != 0) return error;
  Enter(RASCS_DeviceConnected);
  Enter(RASCS_AllDevicesConnected);
  const ppp::Framing framing = WaitForFraming();
  // A hang-up while waiting for the framing mode gives ERROR_CANCELLED, which Run does not post
  // because the hang-up was requested.
  if (HangUpRequested()) return ERROR_CANCELLED;
  Enter(RASCS_Authenticate);

  ppp::Config config;
  config.framing = framing;
  config.ipv4 = plan_.ipv4;
  config.requestDns = plan_.dns[0] == 0 && plan_.dns[1] == 0;
  config.ipv6 = plan_.ipv6;
  if (plan_.ipv6) {
    uint64_t id = 0;
    // The interface id is the last eight bytes of the entry's address, read big-endian: an address
    // ending 00 00 00 00 00 00 00 01 gives id 1.
    for (int i = 8; i < 16; ++i) id = (id << 8) | plan_.ipv6Address[i];
    config.ipv6InterfaceId = id;
  }
  config.settings = settings_.ppp;
  engine_.reset(new ppp::Engine(config, this));
  engine_->Start();
  Pump();
  // Once Connected was posted, the end is reported as Disconnected with the engine's error, and
  // Dial returns 0 so that Run posts nothing further.
  if (connected_) {
    RasSetConnectionState(handle_, RASCS_Disconnected, endError_);
    Post(RASCS_Disconnected, endError_);
    return 0;
  }
  // A TUN setup failure is reported before the engine's own error; an end with neither is reported
  // as ERROR_PPP_NO_PROTOCOLS_CONFIGURED.
  if (failure_ != 0) return failure_;
  return endError_ != 0 ? endError_ : ERROR_PPP_NO_PROTOCOLS_CONFIGURED;
}

DWORD RasLink::ConnectSocket() {
  RasPhoneTarget target;
  if (!DecodeRasPhoneNumber(plan_.phoneNumber, &target)) return ERROR_INVALID_PARAMETER;
  int err = 0;
  socket_ = LinkConnect(target.address, target.port, settings_.connectTimeoutMs, stop_.get(), &err);
  // A cancel through stop_ gives ERROR_CANCELLED, a timeout gives ERROR_NO_ANSWER, and any other
  // connect error gives ERROR_AUTOMATIC_VPN_FAILED.
  if (!socket_) return err == ECANCELED ? ERROR_CANCELLED : err == ETIMEDOUT ? ERROR_NO_ANSWER : ERROR_AUTOMATIC_VPN_FAILED;
  LinkEndpoint local, remote;
  LinkEndpoints(socket_.get(), &local, &remote);
  std::lock_guard<std::mutex> guard(lock_);
  Copy(local, &snapshot_.local);
  Copy(remote, &snapshot_.remote);
  localPort_ = local.port;
  return 0;
}

// The dial is named to the device by its socket's local address and port. Fast framing is used
// only if the wait succeeded and returned a nonzero flag; otherwise the link uses HDLC.
ppp::Framing RasLink::WaitForFraming() {
  RASTUNNELENDPOINT local;
  {
    std::lock_guard<std::mutex> guard(lock_);
    local = snapshot_.local;
  }
  sockaddr_in dialer;
  memset(&dialer, 0, sizeof dialer);
  dialer.sin_family = AF_INET;
  dialer.sin_port = htons(localPort_);
  dialer.sin_addr = local.ipv4;
  DWORD flag = 0;
  const bool set = VpnDeviceWaitFastPppMode(reinterpret_cast<const sockaddr*>(&dialer), sizeof dialer,
                                            settings_.fastPppWaitMs, &flag);
  return set && flag != 0 ? ppp::Framing::kFast : ppp::Framing::kHdlc;
}

// Slot 99 marks a descriptor that is not polled. The TUN is read only while no bytes wait for the
// socket, so a slow peer holds back local traffic. The stop eventfd is dropped from the set once
// closing has begun, since it stays readable.
void RasLink::Pump() {
  int64_t closeBy = INT64_MAX;
  while (!ended_) {
    pollfd fds[3];
    nfds_t n = 0;
    const bool waiting = pendingEnd_ > pendingStart_;
    fds[n++] = {socket_.get(), static_cast<short>(POLLIN | (waiting ? POLLOUT : 0)), 0};
    const nfds_t stopAt = closing_ ? 99 : n;
    if (!closing_) fds[n++] = {stop_.get(), POLLIN, 0};
    const nfds_t tunAt = tun_.IsOpen() && !waiting ? n : 99;
    if (tunAt != 99) fds[n++] = {tun_.fd(), POLLIN, 0};
    const int64_t due = std::min(engine_->NextTimerNs(), closeBy);
    BlockingCall call(Deadline::AtNs(due));
    const int ready = call.Poll(fds, n);
    // An EINTR falls through to the timer checks and polls again.
    if (ready < 0 && errno != EINTR) {
      engine_->LowerDown(ERROR_GEN_FAILURE);
      break;
    }
    if (ready > 0) {
      if (stopAt != 99 && fds[stopAt].revents) {
        closing_ = true;
        // Terminate-Requests go out until their counter runs out; the engine's own bound is
        // the restart timer, this one only keeps a hang-up from outliving it.
        const int64_t restartNs = static_cast<int64_t>(settings_.ppp.restartMs) * 1000000;
        // With restartMs 3000 and maxTerminate 2, for example, the link is lowered at the latest 9
        // s after the hang-up.
        closeBy = ClockNowNs() + restartNs * (static_cast<int64_t>(settings_.ppp.maxTerminate) + 1);
        engine_->Close();
        // Close can end the engine at once, and then nothing else in this wake-up may run.
        if (ended_) break;
      }
      // Flushing first frees the queue, so frames the engine sends in reply to the read below can
      // go straight to the socket.
      if (fds[0].revents & POLLOUT) FlushPending();
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) ReadSocket();
      if (ended_) break;
      if (tunAt != 99 && (fds[tunAt].revents & POLLIN)) ReadTun();
      if (ended_) break;
    }
    // This check also runs after a poll that timed out, which is how the engine's retransmissions
    // and timeouts are driven.
    if (engine_->NextTimerNs() <= ClockNowNs()) engine_->OnTimer();
    // Ends, without an error, a close that the peer never answered.
    if (!ended_ && closing_ && ClockNowNs() >= closeBy) engine_->LowerDown(0);
  }
}

// A read of 0 (peer closed) or any error other than EAGAIN lowers the link; EAGAIN only ends this
// batch.
void RasLink::ReadSocket() {
  for (int i = 0; i < kSocketBatch && !ended_; ++i) {
    const ssize_t n = LinkRecv(socket_.get(), wireIn_.get(), kWireBuffer);
    if (n > 0) {
      engine_->OnWireBytes(wireIn_.get(), static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // The listener went: a hang-up already under way ends as asked.
    engine_->LowerDown(closing_ ? 0 : ERROR_PORT_DISCONNECTED);
    return;
  }
}

// The frames of one wake-up gather behind each other and go to the socket in one write. The TUN
// is read only when nothing waits, and a whole batch of the largest frames the engine makes fits.
static_assert(kTunBatch * ppp::HdlcEncodedMax(ppp::kMaxMru + 4) <= kPendingBuffer, "a batch must fit the buffer");

// While batching_ is set, PppWrite queues every frame, and the single FlushPending after the loop
// sends the whole batch in one write.
void RasLink::ReadTun() {
  batching_ = true;
  for (int i = 0; i < kTunBatch && !ended_; ++i) {
    const ssize_t n = tun_.Read(tunIn_.get() + ppp::kTxHeadroom, kTunBuffer - ppp::kTxHeadroom);
    // A read of 0 or less ends the batch, whether no packet is waiting or the read failed.
    if (n <= 0) break;
    engine_->SendIpPacket(tunIn_.get(), ppp::kTxHeadroom, static_cast<size_t>(n));
  }
  batching_ = false;
  if (!ended_ && pendingEnd_ > pendingStart_) FlushPending();
}

// Sends directly only when nothing is queued and no batch is being gathered, so frames reach the
// wire in the order they were made. Returns false on a send error or when the rest cannot be
// queued.
bool RasLink::PppWrite(const uint8_t* data, size_t length) {
  if (!socket_) return false;
  size_t sent = 0;
  if (pendingEnd_ == pendingStart_ && !batching_) {
    const ssize_t n = LinkSend(socket_.get(), data, length);
    if (n < 0) return false;
    sent = static_cast<size_t>(n);
    if (sent == length) return true;
  }
  // The rest waits, whole, behind what waits already: a frame is never cut short on the wire.
  const size_t rest = length - sent;
  // The bytes still waiting move to the front to make room, for example 100 bytes waiting at
  // offsets 1000–1100 move to 0–100.
  if (pendingEnd_ + rest > kPendingBuffer) {
    memmove(pending_.get(), pending_.get() + pendingStart_, pendingEnd_ - pendingStart_);
    pendingEnd_ -= pendingStart_;
    pendingStart_ = 0;
  }
  if (pendingEnd_ + rest > kPendingBuffer) {
    // Only reachable when nothing of the frame went out: a partial frame always fits, since the
    // buffer was empty when it was begun.
    return false;
  }
  memcpy(pending_.get() + pendingEnd_, data + sent, rest);
  pendingEnd_ += rest;
  return true;
}

// A send of 0 bytes leaves the rest queued for the next POLLOUT; once the queue is drained, both
// offsets go back to 0.
bool RasLink::FlushPending() {
  while (pendingEnd_ > pendingStart_) {
    const ssize_t n = LinkSend(socket_.get(), pending_.get() + pendingStart_, pendingEnd_ - pendingStart_);
    if (n < 0) return false;
    if (n == 0) return true;
    pendingStart_ += static_cast<size_t>(n);
  }
  pendingStart_ = pendingEnd_ = 0;
  return true;
}

// Packets that arrive before the TUN device is open are dropped.
void RasLink::PppIpPacket(int, const uint8_t* packet, size_t length) {
  if (tun_.IsOpen()) tun_.Write(packet, length);
}

void RasLink::PppLinkUp(const ppp::Projection&) {
  linkUp_ = true;
  Enter(RASCS_Authenticated);
  Enter(RASCS_AuthProject);
}

// Called once per network protocol, and only the first call creates the device. Any error is kept
// in failure_ and closes the engine, so Dial reports that error instead of the engine's.
void RasLink::PppNetworkUp(int version, const ppp::Projection& projection) {
  if (failure_ != 0) return;
  DWORD error = 0;
  if (!tun_.IsOpen()) error = MakeTun(projection);
  if (error == 0 && version == 4) {
    error = tun_.AddIpv4PointToPoint(projection.ipv4.local, projection.ipv4.peer);
    std::lock_guard<std::mutex> guard(lock_);
    snapshot_.localIpv4 = projection.ipv4.local;
    snapshot_.peerIpv4 = projection.ipv4.peer;
  }
  if (error == 0 && version == 6) {
    bool entryAddress = false;
    for (uint8_t b : plan_.ipv6Address) entryAddress |= b != 0;
    if (entryAddress)
      error = tun_.AddIpv6(plan_.ipv6Address, static_cast<uint8_t>(plan_.ipv6PrefixLength ? plan_.ipv6PrefixLength : 64));
    if (error == 0) {
      uint8_t linkLocal[16] = {0xFE, 0x80};
      // The link-local address is fe80:: followed by the negotiated interface id in big-endian
      // order, for example fe80::1 for id 1.
      for (int i = 0; i < 8; ++i) linkLocal[8 + i] = static_cast<uint8_t>(projection.ipv6.localInterfaceId >> (56 - 8 * i));
      error = tun_.AddIpv6(linkLocal, 64);
    }
  }
  if (error != 0) {
    failure_ = error;
    engine_->Close();
  }
}

// Connected is entered only after the DNS values are applied, and connected_ is set before it, so
// a later end is reported as Disconnected.
void RasLink::PppProjected(const ppp::Projection& projection) {
  if (failure_ != 0) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    snapshot_.projected = true;
    snapshot_.ipcpAsked = projection.ipv4.asked;
    snapshot_.ipcpError = projection.ipv4.error;
  }
  ApplyDnsValues(projection);
  Enter(RASCS_Projected);
  connected_ = true;
  Enter(RASCS_Connected);
}

// ended_ stops the Pump loop and cuts short any batch in progress.
void RasLink::PppLinkEnded(DWORD error) {
  ended_ = true;
  endError_ = error;
}

DWORD RasLink::MakeTun(const ppp::Projection& projection) {
  DWORD error = tun_.Open("vppp%d");
  if (error == 0) {
    std::string description;
    // Characters outside ASCII become '?' in the device description.
    for (char16_t c : plan_.deviceName) description += c < 0x80 ? static_cast<char>(c) : '?';
    error = tun_.Configure(projection.peerMru, description);
  }
  if (error == 0) {
    std::lock_guard<std::mutex> guard(lock_);
    snapshot_.tunName = tun_.name();
  }
  // The entry's metrics are the interface's; 0 leaves the automatic one.
  if (error == 0 && plan_.ipv4) error = SetMetric(AF_INET, plan_.ipInterfaceMetric);
  if (error == 0 && plan_.ipv6) error = SetMetric(AF_INET6, plan_.ipv6InterfaceMetric);
  return error;
}

// The current row is read first, so that only the metric and the automatic-metric flag change.
DWORD RasLink::SetMetric(ADDRESS_FAMILY family, DWORD metric) {
  if (metric == 0) return 0;
  MIB_IPINTERFACE_ROW row;
  memset(&row, 0, sizeof row);
  row.Family = family;
  row.InterfaceIndex = tun_.index();
  DWORD error = GetIpInterfaceEntry(&row);
  if (error != 0) return error;
  row.Metric = metric;
  row.UseAutomaticMetric = FALSE;
  return SetIpInterfaceEntry(&row);
}

// dnsLink_ records the link written, so that RevertDnsValues clears that same link even after the
// TUN is closed.
void RasLink::ApplyDnsValues(const ppp::Projection& projection) {
  if (!tun_.IsOpen()) return;
  // The entry's servers when it names any, else those IPCP gave.
  const uint32_t* given = plan_.dns;
  const uint32_t offered[2] = {projection.ipv4.dns1, projection.ipv4.dns2};
  if (given[0] == 0 && given[1] == 0) given = offered;
  std::vector<std::string> servers;
  for (int i = 0; i < 2; ++i) {
    if (given[i] == 0) continue;
    uint8_t b[4];
    // Bytes are printed in memory order, so an address stored in network order prints as it is
    // usually written.
    memcpy(b, &given[i], 4);
    servers.push_back(std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                      std::to_string(b[3]));
  }
  std::string suffix;
  for (char16_t c : plan_.dnsSuffix) suffix += c < 0x80 ? static_cast<char>(c) : '?';
  dnsLink_ = tun_.name();
  SetLinkDnsValues(dnsLink_, servers, suffix);
}

void RasLink::RevertDnsValues() {
  if (dnsLink_.empty()) return;
  ClearLinkDnsValues(dnsLink_);
  dnsLink_.clear();
}

// The engine goes first so that no callback can reach the TUN or the socket afterwards. The thread
// then waits for a hang-up even if the link ended on its own, so the handle still answers until
// the caller hangs up; stop_ is reset under the lock so that a HangUp running at the same moment
// never writes to a closed descriptor.
void RasLink::Release() {
  engine_.reset();
  tun_.Close();  // its addresses and routes go with it
  RevertDnsValues();
  socket_.reset();
  holdsDevice_.store(false, std::memory_order_release);
  // The handle answers until it is hung up; then it goes.
  for (;;) {
    if (HangUpRequested()) break;
    pollfd fd = {stop_.get(), POLLIN, 0};
    BlockingCall call(Deadline::Never());
    call.Poll(&fd, 1);
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_.reset();
  }
  ForgetRasLink(handle_);
}

}  // namespace vemto_platform
