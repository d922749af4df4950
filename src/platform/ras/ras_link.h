// One dialled remote-access connection: the TCP connection its phone number names, the PPP
// engine over it and the TUN device that carries its IP packets, all run by one thread of the
// link's own over poll (socket, TUN device, stop event, the engine's timers).
//
// The thread walks the states from RASCS_OpenPort to RASCS_Connected, posting each to the
// dialer's window; a failure posts the state it failed in with its error and undoes what was
// made (socket, TUN device, DNS values) at once. Hang-up: Terminate-Request (bounded by the
// restart timer and its counter), socket closed, TUN device removed, RASCS_Disconnected posted
// once when the link had come up; the connection stays listed (status queries answer) until
// the thread has released everything, then goes from the list.
//
// Layer-internal: RasDialW makes links, the other remote-access calls find them by handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/ras.h"
#include "platform/ras/ppp.h"
#include "platform/ras/tun_device.h"
#include "platform/scoped_fd.h"
#include "platform/windows.h"

namespace vemto_platform {

// What a dial needs of its phonebook entry and dial parameters.
struct RasDialPlan {
  std::u16string entryName;
  std::u16string deviceType;
  std::u16string deviceName;
  std::u16string phoneNumber;
  HWND window = nullptr;
  UINT message = 0;
  bool ipv4 = true;
  bool ipv6 = false;
  uint8_t ipv6Address[16] = {};  // the entry's own IPv6 address; all zero when it names none
  DWORD ipv6PrefixLength = 0;
  uint32_t dns[2] = {};          // the entry's name servers (network byte order); 0: none
  std::u16string dnsSuffix;
  DWORD ipInterfaceMetric = 0;   // 0: the layer's automatic metric
  DWORD ipv6InterfaceMetric = 0;
  bool deviceBusy = false;       // another live link held the device when this one was dialled
};

// Time-outs and counters of the links: remote-access settings (ras.h), read at each dial.
struct RasLinkSettings {
  DWORD connectTimeoutMs = 20000;  // the TCP connection to the listener
  DWORD fastPppWaitMs = 2000;      // the listener's fast-PPP control for this connection
  ppp::Settings ppp;
};
RasLinkSettings ReadRasLinkSettings();

class RasLink : public ppp::Parent, public std::enable_shared_from_this<RasLink> {
 public:
  RasLink(HRASCONN handle, const RasDialPlan& plan, const RasLinkSettings& settings);
  ~RasLink() override;
  RasLink(const RasLink&) = delete;
  RasLink& operator=(const RasLink&) = delete;

  // Starts the thread; false (with nothing started) when it cannot be.
  bool Start();
  // Asks the thread to end the link; returns at once. Later calls do nothing.
  void HangUp();

  HRASCONN handle() const { return handle_; }
  const std::u16string& deviceName() const { return plan_.deviceName; }
  // The device is taken: from the dial's start until its socket and TUN device are released.
  bool HoldsDevice() const { return holdsDevice_.load(std::memory_order_acquire); }

  // The TCP endpoints (zero until connected) and the projection's results, copied under the lock.
  struct Snapshot {
    RASTUNNELENDPOINT local{};
    RASTUNNELENDPOINT remote{};
    bool projected = false;  // the projection ended (the results below are final)
    bool ipcpAsked = false;
    DWORD ipcpError = 0;
    uint32_t localIpv4 = 0;
    uint32_t peerIpv4 = 0;
    std::string tunName;
  };
  Snapshot snapshot() const;

  bool HangUpRequested() const;

  // ppp::Parent
  bool PppWrite(const uint8_t* data, size_t length) override;
  void PppIpPacket(int version, const uint8_t* packet, size_t length) override;
  void PppLinkUp(const ppp::Projection& projection) override;
  void PppNetworkUp(int version, const ppp::Projection& projection) override;
  void PppProjected(const ppp::Projection& projection) override;
  void PppLinkEnded(DWORD error) override;

 private:
  void Run();
  // The dial up to the connected state and the link's life: 0, or the error posted with the
  // state it failed in.
  DWORD Dial();
  DWORD ConnectSocket();
  ppp::Framing WaitForFraming();
  // The engine's loop until the link has ended.
  void Pump();
  void ReadSocket();
  void ReadTun();
  bool FlushPending();
  DWORD MakeTun(const ppp::Projection& projection);
  DWORD SetMetric(ADDRESS_FAMILY family, DWORD metric);
  void ApplyDnsValues(const ppp::Projection& projection);
  void RevertDnsValues();
  void Release();
  void Enter(RASCONNSTATE state);
  void Post(RASCONNSTATE state, DWORD error);

  const HRASCONN handle_;
  const RasDialPlan plan_;
  const RasLinkSettings settings_;

  mutable std::mutex lock_;          // guards stop_, snapshot_
  ScopedFd stop_;                    // eventfd written by HangUp
  bool hungUp_ = false;
  Snapshot snapshot_;

  std::atomic<bool> holdsDevice_{true};
  std::thread thread_;

  // The thread's own.
  RASCONNSTATE state_ = RASCS_OpenPort;
  ScopedFd socket_;
  uint16_t localPort_ = 0;
  TunDevice tun_;
  std::unique_ptr<ppp::Engine> engine_;
  bool linkUp_ = false;
  bool connected_ = false;
  bool ended_ = false;
  bool closing_ = false;
  DWORD endError_ = 0;
  DWORD failure_ = 0;  // why the projection or the TUN device failed the dial
  std::string dnsLink_;  // the link whose DNS values were set
  // Bytes of frames the socket did not take at once, and the frames of one read of the TUN device
  // while batching_ (kept in order; the TUN is not read while any wait).
  std::unique_ptr<uint8_t[]> pending_;
  size_t pendingStart_ = 0;
  size_t pendingEnd_ = 0;
  bool batching_ = false;
  std::unique_ptr<uint8_t[]> wireIn_;
  std::unique_ptr<uint8_t[]> tunIn_;
};

// The links of the process by handle (ras_dial.cpp).
std::shared_ptr<RasLink> FindRasLink(HRASCONN handle);
// A link's thread's last step: the handle goes from the connection list and from the links.
void ForgetRasLink(HRASCONN handle);
// The TCP endpoints of a link's connection for its status; false when the handle is no link.
bool RasLinkEndpoints(HRASCONN handle, RASTUNNELENDPOINT* local, RASTUNNELENDPOINT* remote);

}  // namespace vemto_platform
