// The layer's bridge to rtnetlink: routes, links and addresses of the caller's network
// namespace, already in the platform's terms (family numbers, interface types, route types and
// protocols, Windows error codes). Only the layer includes this, and its tests; it names no
// Linux type. Addresses are in network byte order.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/scoped_fd.h"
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

// A route of either family; addresses take 4 (IPv4) or 16 bytes.
struct NetlinkRoute {
  int family = 0;  // the platform's AF_INET or AF_INET6
  BYTE destination[16] = {};
  DWORD prefixLength = 0;
  BYTE nextHop[16] = {};  // all zero for a route on the link
  DWORD ifIndex = 0;
  DWORD forwardProto = 0;  // MIB_IPPROTO_*
  DWORD metric = 0;
  BYTE preferredSource[16] = {};
  bool havePreferredSource = false;
};

// The kernel's counters of a link (IFLA_STATS64), 0 where it keeps none.
struct NetlinkLinkStats {
  ULONG64 rxPackets = 0, txPackets = 0, rxBytes = 0, txBytes = 0;
  ULONG64 rxErrors = 0, txErrors = 0, rxDropped = 0, txDropped = 0, multicast = 0;
};

struct NetlinkLink {
  DWORD index = 0;
  std::string name;
  std::string alias;     // the link's description where one was set (a dialled link's device name)
  DWORD ifType = 0;      // IF_TYPE_*
  DWORD operStatus = 0;  // IfOperStatus*
  DWORD mtu = 0;
  BYTE hardware[8] = {};
  DWORD hardwareLength = 0;
  bool multicast = false;
  bool adminUp = false;  // the administrator's IFF_UP
  DWORD txQueueLength = 0;
  NetlinkLinkStats stats;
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
  bool duplicate = false;  // duplicate address detection failed
  DWORD validLifetime = 0xFFFFFFFFu;
  DWORD preferredLifetime = 0xFFFFFFFFu;
};

struct NetlinkGateway {
  DWORD index = 0;
  int family = 0;
  BYTE address[16] = {};
};

// One route of the route table as the kernel keeps it, with what a re-creation needs. A
// multipath route is one row per next hop, the shared attributes copied.
struct NetlinkRouteRow {
  int family = 0;  // the platform's AF_INET or AF_INET6
  BYTE destination[16] = {};
  DWORD prefixLength = 0;
  BYTE nextHop[16] = {};  // all zero for a route on the link
  DWORD ifIndex = 0;
  DWORD priority = 0;
  BYTE protocol = 0;  // the kernel's RTPROT_* number
  BYTE scope = 0;     // the kernel's RT_SCOPE_* number
  BYTE type = 0;      // the kernel's RTN_* number: unicast (main table) or local (local table)
  DWORD forwardProto = 0;  // the protocol as MIB_IPPROTO_*
  DWORD origin = 0;        // NL_ROUTE_ORIGIN: router advertisement, DHCP, well known (the kernel's), else manual
  DWORD table = 0;
  DWORD flags = 0;  // rtm_flags with the next hop's own flags
  BYTE preferredSource[16] = {};
  bool havePreferredSource = false;
  BYTE preference = 0;  // IPv6 router preference
  bool havePreference = false;
  DWORD expires = 0;  // seconds left, for a route that expires (not written back: a lifetime is not restored)
  bool haveExpires = false;
  // The route's metrics attribute (RTA_METRICS payload) as the kernel sent it; most routes have
  // none, so the rows stay small.
  std::vector<BYTE> metrics;

  bool local() const;  // an entry of the local table
};
// A route written by IP Helper: the kernel protocol "static", link scope for a route without a
// next hop and universe scope otherwise, no other attribute.
void NetlinkRouteDefaults(NetlinkRouteRow* route);

// Each answers 0 or a Windows error code: ERROR_NETWORK_UNREACHABLE when no route leads to the
// destination, ERROR_INVALID_PARAMETER for a request the kernel refuses, ERROR_INVALID_DATA for
// an answer that does not decode, or the mapped error of the socket calls.
DWORD NetlinkBestRoute4(DWORD destination, DWORD source, NetlinkRoute4* out);
// The same for either family (the platform's AF_INET or AF_INET6), with addresses of its width;
// source may be null, oif 0 for any interface.
DWORD NetlinkBestRoute(int family, const BYTE* destination, const BYTE* source, DWORD oif, NetlinkRoute* out);
DWORD NetlinkLinks(std::vector<NetlinkLink>* out);
// One link by its index: ERROR_NOT_FOUND when the kernel has none of that index.
DWORD NetlinkLinkByIndex(DWORD index, NetlinkLink* out);
// family: the platform's AF_UNSPEC, AF_INET or AF_INET6.
DWORD NetlinkAddresses(int family, std::vector<NetlinkAddress>* out);
// The next hops of the default routes of the main table.
DWORD NetlinkDefaultGateways(int family, std::vector<NetlinkGateway>* out);
// The routes the route table lists (the main table's unicast routes and the local table's local
// entries) of the platform's AF_UNSPEC, AF_INET or AF_INET6, in the kernel's order.
DWORD NetlinkRouteTable(int family, std::vector<NetlinkRouteRow>* out);
// Adds the route to the main table: its destination, prefix, next hop, interface, priority,
// protocol, scope, preferred source, on-link flag, metrics and preference. A second next hop to
// the same prefix is added beside the first. ERROR_OBJECT_ALREADY_EXISTS when the kernel has it.
DWORD NetlinkAddRoute(const NetlinkRouteRow& route);
// Removes that one next hop of the route (destination, prefix, next hop, interface, priority) from
// the main table; ERROR_NOT_FOUND when the kernel has no such route.
DWORD NetlinkDeleteRoute(const NetlinkRouteRow& route);

// ---- Change notifications (the kernel's rtnetlink multicast groups)

enum NetlinkGroup : DWORD {
  kNetlinkLinks = 1,          // links appear, change or go
  kNetlinkIpv4Addresses = 2,  // IPv4 addresses added or removed
  kNetlinkIpv6Addresses = 4,
};

struct NetlinkChange {
  enum Kind { kLinkNew, kLinkGone, kAddressNew, kAddressGone };
  Kind kind = kLinkNew;
  DWORD index = 0;
  int family = 0;     // the platform's AF_INET or AF_INET6 for addresses; 0 for links
  DWORD ifType = 0;   // IF_TYPE_*, links only
  bool haveAddress = false;  // addresses: the message named one, which `address` holds
  NetlinkAddress address;
};

// A non-blocking socket that receives the notifications of `groups` (NetlinkGroup bits) in the
// caller's network namespace; empty with *error set when it cannot be had.
ScopedFd NetlinkSubscribe(DWORD groups, DWORD* error);
// Takes every datagram queued on such a socket without blocking and appends the changes they
// tell. 0 when the queue was read to its end (nothing queued included); *overrun is set when the
// kernel dropped notifications because the queue was full (the changes lost are unknown).
// Otherwise the mapped error of the receive.
DWORD NetlinkReceiveChanges(int fd, std::vector<NetlinkChange>* out, bool* overrun);

// The decoders of one received datagram, also used by the fuzz target. Each walks the messages
// of the datagram that answer sequence number seq, appends what it reads, and answers 0 while
// more datagrams are to come, 1 at the end of the answer, or -1 with *error set (the kernel's
// refusal as a Windows error, or ERROR_INVALID_DATA for bytes that do not decode).
struct RouteDecode {
  bool haveRoute = false;
  NetlinkRoute4 route;  // IPv4 answers
  NetlinkRoute any;     // answers of either family
  int routeType = 0;  // the kernel's route type, kept to tell unusable routes apart
};
int DecodeRouteAnswer(const BYTE* data, size_t size, DWORD seq, RouteDecode* out, DWORD* error);
int DecodeLinks(const BYTE* data, size_t size, DWORD seq, std::vector<NetlinkLink>* out, DWORD* error);
int DecodeAddresses(const BYTE* data, size_t size, DWORD seq, std::vector<NetlinkAddress>* out, DWORD* error);
int DecodeGateways(const BYTE* data, size_t size, DWORD seq, std::vector<NetlinkGateway>* out, DWORD* error);
int DecodeRouteTable(const BYTE* data, size_t size, DWORD seq, std::vector<NetlinkRouteRow>* out, DWORD* error);
// One datagram of notifications (any sequence number): appends the changes; false when the bytes
// do not decode (the changes read before that stay).
bool DecodeChanges(const BYTE* data, size_t size, std::vector<NetlinkChange>* out);

// ---- The exchange under the calls above, for the layer's other netlink users (socket
// diagnostics). `protocol` is the Linux netlink protocol number. NetlinkExchange sends the
// request (a complete message; its sequence number is set here) and feeds each datagram of the
// kernel's answer to decode, which answers as the decoders above do. NetlinkWalkAnswer is their
// walk: message(type, payload, size) for each message answering seq (false: it does not decode);
// an error message answers -1 with *error (ERROR_NOT_FOUND for "no such entry").
DWORD NetlinkExchange(int protocol, std::vector<BYTE> request,
                      const std::function<int(const BYTE*, size_t, DWORD, DWORD*)>& decode);
int NetlinkWalkAnswer(const BYTE* data, size_t size, DWORD seq, bool singleAnswer,
                      const std::function<bool(unsigned short, const BYTE*, size_t)>& message, DWORD* error);

}  // namespace vemto_platform
