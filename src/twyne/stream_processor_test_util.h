// Tests only: a client-role and a server-role stream processor joined back to back, fed in
// pieces of any size.
#pragma once

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "twyne/codec_manager.h"
#include "twyne/codec_set.h"
#include "twyne/stream_processor.h"

namespace stream_test {

typedef std::vector<BYTE> Bytes;

inline UAutoRefPtr<UXBuf> bufferOf(const Bytes& bytes) {
  if (bytes.empty()) return UAutoRefPtr<UXBuf>(UXBuf::create());
  return UAutoRefPtr<UXBuf>(new UXBuf(bytes.data(), static_cast<LONG>(bytes.size())));
}

inline Bytes bytesOf(const UAutoRefPtr<UXBuf>& buffer) {
  Bytes out(static_cast<size_t>(buffer ? buffer->getSize() : 0));
  if (!out.empty()) buffer->clone()->extractToBuf(out.data(), static_cast<LONG>(out.size()));
  return out;
}

inline Bytes frameBytes(DWORD id, const Bytes& payload) {
  const DWORD n = static_cast<DWORD>(payload.size());
  Bytes out(8 + payload.size());
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<BYTE>(id >> (24 - 8 * i));
    out[4 + i] = static_cast<BYTE>(n >> (24 - 8 * i));
  }
  std::copy(payload.begin(), payload.end(), out.begin() + 8);
  return out;
}

inline const Bytes& preamble() {
  static const Bytes bytes = {0, 0, 0, 0, 0, 0, 0, 1};
  return bytes;
}

// Piece sizes: a function of the bytes left giving the next piece's size (at least 1).
typedef std::function<size_t(size_t left)> Cutter;

inline Cutter wholeCuts() {
  return [](size_t left) { return left; };
}
inline Cutter byteCuts() {
  return [](size_t) { return size_t(1); };
}
inline Cutter randomCuts(std::mt19937& rng) {
  return [&rng](size_t left) { return 1 + rng() % left; };
}

// Feeds bytes to a processor's ingress in pieces; returns what it answers, in order.
inline Bytes feed(UTwyneStreamProcessor& to, const Bytes& bytes, const Cutter& cut) {
  Bytes answer;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t n = std::min(cut(bytes.size() - at), bytes.size() - at);
    UAutoRefPtr<UXBuf> in = bufferOf(Bytes(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n)));
    UAutoRefPtr<UXBuf> out;
    to.processIngressData(out, in, 0);
    const Bytes piece = bytesOf(out);
    answer.insert(answer.end(), piece.begin(), piece.end());
    at += n;
  }
  return answer;
}

inline Bytes takeDecoded(UTwyneStreamProcessor& p) {
  Bytes out(static_cast<size_t>(p.getIngressDataSize()));
  if (!out.empty()) p.getIngressData(out.data(), static_cast<LONG>(out.size()));
  return out;
}

// A client and a server processor taken through the handshake and the SYN.
struct Pair {
  UTwyneStreamProcessor client{UTwyneFilter::ROLE_CLIENT};
  UTwyneStreamProcessor server{UTwyneFilter::ROLE_SERVER};

  Pair(DWORD clientCodecs, DWORD serverCodecs, const Cutter& cut = wholeCuts()) {
    UCodecManager::Init();
    client.reset();
    server.reset();
    client.setLocalCodecSet(clientCodecs);
    client.getSessionFilter().setLocalCodecSet(clientCodecs);
    server.setLocalCodecSet(serverCodecs);
    server.getSessionFilter().setLocalCodecSet(serverCodecs);
    server.getSessionFilter().listen();
    Bytes opening = bytesOf(client.getPreamble());
    UAutoRefPtr<UXBuf> offer;
    client.getSessionFilter().connect(3)->serialize(offer);
    const Bytes offerBytes = bytesOf(offer);
    opening.insert(opening.end(), offerBytes.begin(), offerBytes.end());
    toClient = feed(server, opening, cut);
    feed(client, toClient, cut);
    toServer = bytesOf(client.openTunnel(u"10.1.2.3", 80, u"res"));
    feed(server, toServer, cut);
  }

  // Plain bytes through the client's egress into the server's ingress (and back).
  Bytes clientToServer(const Bytes& plain, const Cutter& cut) {
    UAutoRefPtr<UXBuf> wire;
    client.processEgressData(wire, bufferOf(plain));
    feed(server, bytesOf(wire), cut);
    return takeDecoded(server);
  }
  Bytes serverToClient(const Bytes& plain, const Cutter& cut) {
    UAutoRefPtr<UXBuf> wire;
    server.processEgressData(wire, bufferOf(plain));
    feed(client, bytesOf(wire), cut);
    return takeDecoded(client);
  }

  Bytes toClient, toServer;
};

}  // namespace stream_test
