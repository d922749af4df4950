// The layer's bridge to rtnetlink: routes, links and addresses of the caller's network
// namespace, already in the platform's terms (family numbers, interface types, route types and
// protocols, Windows error codes). Only the layer includes this, and its tests; it names no
// Linux type. Addresses are in network byte order.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/types.h"

namespace vemto_platform {

struct NetlinkRoute4 {
  DWORD destination = 0;  // the matching entry's prefix
  DWORD prefixLength = 0;
  DWORD nextHop = 0;  // 0 for a route on the link
  DWORD ifIndex = 0;
  DWORD forwardType = 0;   // MIB_IPROUTE_TYPE_DIRECT or _INDIRECT
  DWORD forwardProto = 0;  // MIB_IPPROTO_*
  DWORD metric = 0;
  DWORD preferredSource = 0;  // 0 when the kernel names none
};

struct NetlinkLink {
  DWORD index = 0;
  std::string name;
  DWORD ifType = 0;      // IF_TYPE_*
  DWORD operStatus = 0;  // IfOperStatus*
  DWORD mtu = 0;
  BYTE hardware[8] = {};
  DWORD hardwareLength = 0;
  bool multicast = false;
};

struct NetlinkAddress {
  DWORD index = 0;
  int family = 0;  // the platform's AF_INET or AF_INET6
  BYTE address[16] = {};
  DWORD prefixLength = 0;
  DWORD broadcast = 0;  // IPv4 only
  bool secondary = false;
  bool permanent = false;
  bool tentative = false;
  bool deprecated = false;
  DWORD validLifetime = 0xFFFFFFFFu;
  DWORD preferredLifetime = 0xFFFFFFFFu;
};

struct NetlinkGateway {
  DWORD index = 0;
  int family = 0;
  BYTE address[16] = {};
};

// Each answers 0 or a Windows error code: ERROR_NETWORK_UNREACHABLE when no route leads to the
// destination, ERROR_INVALID_PARAMETER for a request the kernel refuses, ERROR_INVALID_DATA for
// an answer that does not decode, or the mapped error of the socket calls.
DWORD NetlinkBestRoute4(DWORD destination, DWORD source, NetlinkRoute4* out);
DWORD NetlinkLinks(std::vector<NetlinkLink>* out);
// family: the platform's AF_UNSPEC, AF_INET or AF_INET6.
DWORD NetlinkAddresses(int family, std::vector<NetlinkAddress>* out);
// The next hops of the default routes of the main table.
DWORD NetlinkDefaultGateways(int family, std::vector<NetlinkGateway>* out);

// The decoders of one received datagram, also used by the fuzz target. Each walks the messages
// of the datagram that answer sequence number seq, appends what it reads, and answers 0 while
// more datagrams are to come, 1 at the end of the answer, or -1 with *error set (the kernel's
// refusal as a Windows error, or ERROR_INVALID_DATA for bytes that do not decode).
struct RouteDecode {
  bool haveRoute = false;
  NetlinkRoute4 route;
  int routeType = 0;  // the kernel's route type, kept to tell unusable routes apart
};
int DecodeRouteAnswer(const BYTE* data, size_t size, DWORD seq, RouteDecode* out, DWORD* error);
int DecodeLinks(const BYTE* data, size_t size, DWORD seq, std::vector<NetlinkLink>* out, DWORD* error);
int DecodeAddresses(const BYTE* data, size_t size, DWORD seq, std::vector<NetlinkAddress>* out, DWORD* error);
int DecodeGateways(const BYTE* data, size_t size, DWORD seq, std::vector<NetlinkGateway>* out, DWORD* error);

}  // namespace vemto_platform
