// The dialer's PPP engine: LCP, IPCP and IPv6CP over one link, in HDLC-like or fast framing.
//
// The engine does no I/O and starts no thread. The link that owns it feeds it the bytes read
// from the connection (OnWireBytes), the IP packets read from the TUN device (SendIpPacket) and
// the passing of time (OnTimer, when ClockNowNs() reaches NextTimerNs()); the engine answers
// through its parent, synchronously, from inside those calls: framed bytes to write to the
// connection, IP packets for the TUN device, and the link's milestones.
//
// Each control protocol runs the RFC 1661 option-negotiation automaton with its own restart
// timer and counters (PppSettings). Time is the process clock (platform/clock.h), so a test's
// ManualClock drives every time-out.
//
// Threads: one thread at a time drives an engine (the link's thread); the parent's calls come
// on that thread. The parent must outlive the engine, and must not destroy the engine from
// inside one of its callbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/types.h"

namespace vemto_platform {
namespace ppp {

// The two framings of the link's byte stream.
enum class Framing {
  kHdlc,  // RFC 1662: 0x7E flags, 0x7D stuffing by the ACCM, FCS-16
  kFast,  // 0xB7, 0, 16-bit big-endian length (<= 2000), then the frame as HDLC carries it
          // between its flags (address/control unless compressed, protocol, information),
          // without stuffing or FCS
};

// Protocol numbers the engine speaks.
constexpr uint16_t kProtoIpv4 = 0x0021;
constexpr uint16_t kProtoIpv6 = 0x0057;
constexpr uint16_t kProtoLcp = 0xC021;
constexpr uint16_t kProtoIpcp = 0x8021;
constexpr uint16_t kProtoIpv6cp = 0x8057;

// Limits of what is buffered from the peer.
constexpr size_t kMaxHdlcFrame = 4000;     // a frame longer than this before its closing flag is dropped
constexpr size_t kMaxFastPayload = 2000;   // larger fast-framing lengths are no packet
constexpr uint16_t kDefaultMru = 1500;
constexpr uint16_t kMinMru = 128;          // a smaller MRU asked or offered is not taken
constexpr uint16_t kMaxMru = 1996;         // fits a fast packet with address, control and protocol

// Room SendIpPacket may use in front of the packet to frame it in place (fast framing).
constexpr size_t kTxHeadroom = 8;

// Timers and counters: the link reads them from its settings; these are the RFC's defaults.
struct Settings {
  DWORD restartMs = 3000;        // restart timer of every control protocol
  DWORD maxConfigure = 10;       // Configure-Requests sent without an answer before giving up
  DWORD maxTerminate = 2;        // Terminate-Requests sent without an answer
  DWORD maxFailure = 5;          // Configure-Naks sent before an option is rejected instead;
                                 // also Naks received in a row before the negotiation ends
  DWORD echoIntervalMs = 10000;  // LCP Echo-Request period while LCP is open; 0: none
  DWORD echoFailures = 3;        // Echo-Requests in a row without a reply that end the link
};

// What the link asks of the negotiation (from the phonebook entry and the driver).
struct Config {
  Framing framing = Framing::kHdlc;
  uint16_t mru = kDefaultMru;        // asked of the peer (not sent when it is the default 1500)
  uint32_t accm = 0;                 // asked of the peer in HDLC framing (not sent in fast framing)
  bool requestPfc = true;            // protocol-field compression
  bool requestAcfc = true;           // address-and-control-field compression
  bool ipv4 = true;                  // run IPCP
  uint32_t ipv4Address = 0;          // address to ask for, network byte order; 0: the peer assigns
  bool requestDns = false;           // ask for name servers (options 129 and 131)
  bool ipv6 = false;                 // run IPv6CP
  uint64_t ipv6InterfaceId = 0;      // interface identifier to ask for; 0: a random one
  uint32_t randomSeed = 0;           // magic numbers and identifiers; 0: from the system's randomness
  Settings settings;
};

// The link's milestones, as the dialer reports them.
enum class Phase {
  kDead,         // not started, or ended (the parent has had LinkEnded)
  kEstablish,    // LCP negotiating
  kNetwork,      // LCP open; the network protocols negotiating or open
  kTerminate,    // closing
};

// Result of one network protocol.
struct Ipv4Projection {
  bool asked = false;
  DWORD error = 0;         // 0 once IPCP is open; else the failure (ERROR_PPP_* of platform/ras.h)
  bool open = false;
  uint32_t local = 0;      // network byte order
  uint32_t peer = 0;
  uint32_t dns1 = 0;       // 0 when the peer gave none
  uint32_t dns2 = 0;
};

struct Ipv6Projection {
  bool asked = false;
  DWORD error = 0;
  bool open = false;
  uint64_t localInterfaceId = 0;  // in the order of the address's low 64 bits (big-endian value)
  uint64_t peerInterfaceId = 0;
};

struct Projection {
  uint16_t peerMru = kDefaultMru;  // the largest frame the peer takes: the TUN device's MTU
  uint16_t localMru = kDefaultMru;
  uint32_t localMagic = 0;
  uint32_t peerMagic = 0;
  bool pfc = false;                // we send compressed protocol fields
  bool acfc = false;               // we omit address and control
  Ipv4Projection ipv4;
  Ipv6Projection ipv6;
};

// Counters of the data path and of what was discarded.
struct Stats {
  uint64_t framesIn = 0;          // whole frames taken from the wire
  uint64_t badFcs = 0;            // HDLC frames with a wrong check sequence
  uint64_t oversize = 0;          // frames or fast lengths over the limits
  uint64_t malformed = 0;         // control packets discarded as malformed
  uint64_t unknownProtocol = 0;   // frames of protocols we do not speak (Protocol-Rejected)
  uint64_t ipIn = 0;              // IP packets handed to the TUN device
  uint64_t ipInDropped = 0;       // IP packets without an open protocol of their version
  uint64_t ipOut = 0;             // IP packets framed to the wire
  uint64_t ipOutDropped = 0;      // IP packets not sent (no open protocol, too big, write refused)
  uint64_t wireWriteFailed = 0;   // writes the parent refused
};

// The link that owns an engine.
class Parent {
 public:
  virtual ~Parent() = default;
  // Bytes for the connection: one whole frame (or fast packet). False when they cannot be
  // written; the engine counts it and goes on (the restart timer covers control packets).
  virtual bool PppWrite(const uint8_t* data, size_t length) = 0;
  // An IP packet from the peer for the TUN device; version 4 or 6 matches the open protocol.
  // The bytes stay valid only during the call.
  virtual void PppIpPacket(int version, const uint8_t* packet, size_t length) = 0;
  // LCP has opened (no authentication phase: the tunnel is authenticated by the gateway); told
  // once. When the peer renegotiates later, the network protocols run again without it.
  virtual void PppLinkUp(const Projection& projection) = 0;
  // A network protocol has opened (version 4 or 6), told once per protocol; the first one is when
  // the TUN device is made.
  virtual void PppNetworkUp(int version, const Projection& projection) = 0;
  // Every network protocol asked for has opened or failed, at least one is open.
  virtual void PppProjected(const Projection& projection) = 0;
  // The link has ended, once: error 0 after Close, else why (ERROR_PPP_* of platform/ras.h).
  // The engine is in Phase::kDead and sends nothing more.
  virtual void PppLinkEnded(DWORD error) = 0;
};

class EngineImpl;

class Engine {
 public:
  Engine(const Config& config, Parent* parent);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Opens LCP: the first Configure-Request goes out from here.
  void Start();
  // Administrative close: Terminate-Requests (bounded by the restart timer and maxTerminate),
  // then PppLinkEnded(0). Before Start or after the end: PppLinkEnded(0) at once, once.
  void Close();
  // The connection ended under the link (reset, end of stream): PppLinkEnded(error) at once.
  void LowerDown(DWORD error);

  // Bytes read from the connection, cut anywhere.
  void OnWireBytes(const uint8_t* data, size_t length);
  // An IP packet read from the TUN device at buffer + headroom. With kTxHeadroom bytes of
  // headroom the fast framing is built in place in the buffer (which it may change); otherwise
  // the frame is built in the engine's buffer. False when dropped (counted).
  bool SendIpPacket(uint8_t* buffer, size_t headroom, size_t length);

  // When OnTimer should next run, on the process clock (ClockNowNs); INT64_MAX when no timer runs.
  int64_t NextTimerNs() const;
  // Runs every timer whose time has come.
  void OnTimer();

  Phase phase() const;
  const Projection& projection() const;
  const Stats& stats() const;
  Framing framing() const;

 private:
  std::unique_ptr<EngineImpl> impl_;
};

}  // namespace ppp
}  // namespace vemto_platform
