// Tests only: UPeerWire, an in-memory transport for a session channel whose far end is a
// server-role stream processor of our own. The wire cuts, holds back and can corrupt what
// crosses it, from a seeded generator; the peer echoes every byte of data it receives and
// answers a FIN with its own.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "platform/sync.h"
#include "twyne/stream_processor_test_util.h"

namespace channel_test {

using stream_test::Bytes;

class UPeerWire : public IUChannelImpl {
 public:
  explicit UPeerWire(DWORD serverCodecs = TWYNE_CODEC_NULL | TWYNE_CODEC_LZO | TWYNE_CODEC_BZIP2, unsigned seed = 1)
      : IUChannelImpl(nullptr), peer(UTwyneFilter::ROLE_SERVER), rng(seed) {
    UCodecManager::Init();
    peer.setLocalCodecSet(serverCodecs);
    peer.getSessionFilter().setLocalCodecSet(serverCodecs);
    restartPeer();
  }

  using IUChannelImpl::Read;
  using IUChannelImpl::Write;

  // --- how the wire behaves --------------------------------------------------------------
  bool silent = false;             // the peer never answers; isAvailable sleeps on the clock
  bool echo = true;                // data is sent back
  bool answerFin = true;           // a FIN is answered with a FIN
  size_t maxCut = 0;               // pieces of at most this many bytes each way (0: whole)
  int maxHold = 0;                 // isAvailable answers 0 up to this many times in a row
  double corruptChance = 0;        // per write to the client: one byte flipped
  size_t corruptFrom = 0;          // bytes to the client before which nothing is corrupted
  std::function<int(int)> writeLimit;  // bytes a Write takes (may be short, 0 or negative)

  // --- what happened ---------------------------------------------------------------------
  Bytes fromClient;      // every byte the client wrote
  Bytes toClientLog;     // every byte the peer produced
  Bytes received;        // every byte of data the peer decoded
  std::atomic<int> sleeps{0};  // waits of a silent wire that ended
  int opens = 0, closes = 0, writeCalls = 0;
  std::vector<size_t> writeSizes;
  bool peerFailed = false;

  // Bytes for the client as if the peer had sent them.
  void inject(const Bytes& bytes) { m_toClient.insert(m_toClient.end(), bytes.begin(), bytes.end()); }
  // The peer shuts its sending direction: its FIN goes to the client.
  void peerShutdown() { toClient(stream_test::bytesOf(peer.shutdownTunnel(1))); }

  void restartPeer() {
    peer.reset();
    peer.getSessionFilter().listen();
  }

  ChannelType::Type getType() override { return ChannelType::UGenericType; }
  int Open() override {
    ++opens;
    m_bOpen = 1;
    return 0;
  }
  int Close() override {
    ++closes;
    m_bOpen = 0;
    return 0;
  }

  int Write(const BYTE* data, int offset, int length) override {
    ++writeCalls;
    if (!m_bOpen) return -1;
    int taken = writeLimit ? writeLimit(length) : length;
    if (taken <= 0) return taken;
    taken = std::min(taken, length);
    writeSizes.push_back(static_cast<size_t>(taken));
    const Bytes bytes(data + offset, data + offset + taken);
    fromClient.insert(fromClient.end(), bytes.begin(), bytes.end());
    if (!silent && !peerFailed) serve(bytes);
    return taken;
  }

  int Read(BYTE* buffer, int length) override {
    if (!m_bOpen) return -1;
    size_t n = std::min(static_cast<size_t>(length), m_toClient.size());
    if (maxCut) n = std::min(n, 1 + rng() % maxCut);
    for (size_t i = 0; i < n; ++i) {
      buffer[i] = m_toClient.front();
      m_toClient.pop_front();
    }
    return static_cast<int>(n);
  }

  int isAvailable(DWORD waitMs) override {
    if (!m_bOpen) return -1;
    if (m_toClient.empty()) {
      if (silent) {
        Sleep(waitMs);
        ++sleeps;
      }
      return 0;
    }
    if (maxHold && m_held < static_cast<int>(rng() % (maxHold + 1))) {
      ++m_held;
      return 0;
    }
    m_held = 0;
    return static_cast<int>(m_toClient.size());
  }

  // Frame ids the client sent at the outer level, after its preamble(s).
  std::vector<DWORD> clientFrameIds() const {
    std::vector<DWORD> ids;
    size_t at = 0;
    while (at + 8 <= fromClient.size()) {
      if (Bytes(fromClient.begin() + static_cast<long>(at), fromClient.begin() + static_cast<long>(at + 8)) ==
          stream_test::preamble()) {
        at += 8;
        continue;
      }
      const BYTE* p = fromClient.data() + at;
      const DWORD id = (DWORD(p[0]) << 24) | (DWORD(p[1]) << 16) | (DWORD(p[2]) << 8) | p[3];
      const DWORD n = (DWORD(p[4]) << 24) | (DWORD(p[5]) << 16) | (DWORD(p[6]) << 8) | p[7];
      ids.push_back(id);
      at += 8 + n;
    }
    return ids;
  }
  size_t countFrames(DWORD id) const {
    size_t n = 0;
    for (DWORD i : clientFrameIds()) n += i == id;
    return n;
  }

  UTwyneStreamProcessor peer;

 private:
  void serve(const Bytes& bytes) {
    try {
      size_t at = 0;
      while (at < bytes.size()) {
        size_t n = bytes.size() - at;
        if (maxCut) n = std::min(n, 1 + rng() % maxCut);
        const Bytes answer = stream_test::feed(
            peer, Bytes(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n)), stream_test::wholeCuts());
        at += n;
        toClient(answer);
        const Bytes data = stream_test::takeDecoded(peer);
        received.insert(received.end(), data.begin(), data.end());
        if (echo && !data.empty() &&
            (peer.getState() == TWYNE_STATE_TUNNEL_OPEN || peer.getState() == TWYNE_STATE_SHUTDOWN_RECEIVE)) {
          UAutoRefPtr<UXBuf> wire;
          peer.processEgressData(wire, stream_test::bufferOf(data));
          toClient(stream_test::bytesOf(wire));
        }
        if (answerFin && peer.getState() == TWYNE_STATE_SHUTDOWN_RECEIVE) toClient(stream_test::bytesOf(peer.closeTunnel()));
      }
    } catch (const UException&) {
      peerFailed = true;
    }
  }

  void toClient(const Bytes& bytes) {
    if (bytes.empty()) return;
    Bytes out = bytes;
    if (corruptChance > 0 && toClientLog.size() + out.size() > corruptFrom &&
        std::uniform_real_distribution<double>(0, 1)(rng) < corruptChance) {
      const size_t first = corruptFrom > toClientLog.size() ? corruptFrom - toClientLog.size() : 0;
      const size_t i = first + rng() % (out.size() - first);
      out[i] ^= static_cast<BYTE>(1 + rng() % 255);
    }
    toClientLog.insert(toClientLog.end(), out.begin(), out.end());
    m_toClient.insert(m_toClient.end(), out.begin(), out.end());
  }

  std::mt19937 rng;
  std::deque<BYTE> m_toClient;
  int m_held = 0;
};

// The properties a tunnel gives its session channel.
inline UPropertyList sessionProperties(const CString& compression, int tunnelType = 3) {
  UPropertyList list;
  list.setProperty(u"RemoteHost", u"10.1.2.3");
  list.setProperty(u"RemotePort", u"8080");
  if (tunnelType >= 0) list.setProperty(u"TwyneTunnelType", tunnelType);
  list.setProperty(u"TwyneResourceID", u"resource-7");
  list.setProperty(u"CompressionString", compression);
  return list;
}

}  // namespace channel_test
