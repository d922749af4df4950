// rtnetlink requests and the decoders of their answers. Every read of the kernel's bytes is
// bounded by the datagram and copies out of it (no cast of unaligned memory), so the decoders
// take any bytes (see netlink_fuzz.cpp).
#include "platform/net/netlink_linux.h"

#include "platform/scoped_fd.h"
#include "platform/syscalls.h"

#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <utility>

namespace vemto_platform {

namespace {

// The platform's numbers, spelled out because this file cannot include their headers.
const int kWinAfUnspec = 0, kWinAfInet = 2, kWinAfInet6 = 23;
// Platform error codes returned by the functions below. Each caller treats 0 as success.
const DWORD kErrorAccessDenied = 5, kErrorNotEnoughMemory = 8, kErrorInvalidData = 13, kErrorGenFailure = 31,
            kErrorInvalidParameter = 87, kErrorNotFound = 1168, kErrorNetworkUnreachable = 1231, kErrorRetry = 1237,
            kErrorObjectAlreadyExists = 5010;
// forwardType values: direct for a route without a next hop, indirect for one through a gateway.
const DWORD kRouteDirect = 3, kRouteIndirect = 4;
// Origin values that DecodeRouteRows picks from the kernel's protocol number.
const DWORD kOriginManual = 0, kOriginWellKnown = 1, kOriginDhcp = 2, kOriginRouterAdvertisement = 3;
// Platform routing-protocol numbers that MapProtocol produces.
const DWORD kProtoOther = 1, kProtoLocal = 2, kProtoNetMgmt = 3, kProtoRip = 8, kProtoOspf = 13, kProtoBgp = 14;
// Interface types that MapIfType produces from kernel hardware types.
const DWORD kIfTypeOther = 1, kIfTypeEthernet = 6, kIfTypePpp = 23, kIfTypeLoopback = 24, kIfTypeWifi = 71,
            kIfTypeTunnel = 131;
// Operational states that MapOperState produces.
const DWORD kOperUp = 1, kOperDown = 2, kOperTesting = 3, kOperUnknown = 4, kOperDormant = 5, kOperNotPresent = 6,
            kOperLowerLayerDown = 7;

// Maps an errno to a platform error. Any value not listed becomes kErrorGenFailure, so callers
// only ever see the codes above.
DWORD ErrorFromErrno(int e) {
  switch (e) {
    case ENETUNREACH:
    case EHOSTUNREACH: return kErrorNetworkUnreachable;
    case EINVAL: return kErrorInvalidParameter;
    case ENOMEM:
    case ENOBUFS: return kErrorNotEnoughMemory;
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    case ENODEV:
    case ENOENT:
    case ESRCH: return kErrorNotFound;  // ESRCH: no such route to remove
    case EEXIST: return kErrorObjectAlreadyExists;
    default: return kErrorGenFailure;
  }
}

// Converts a platform family to a kernel family. Every value other than the two concrete families
// becomes AF_UNSPEC, and callers that need a concrete family test for AF_UNSPEC afterwards.
int LinuxFamily(int family) {
  if (family == kWinAfInet) return AF_INET;
  if (family == kWinAfInet6) return AF_INET6;
  return AF_UNSPEC;
}

// A bounded view of the kernel's bytes.
struct Bytes {
  // Not owned: the view is valid only while the buffer it points into lives.
  const BYTE* data;
  size_t size;

  // Copies sizeof(T) bytes at offset at into *out, so unaligned kernel bytes are never cast. It
  // tests at > size first so that size - at cannot wrap. On false, *out is untouched.
  template <typename T>
  bool Read(size_t at, T* out) const {
    if (at > size || size - at < sizeof(T)) return false;
    memcpy(out, data + at, sizeof(T));
    return true;
  }
  // Clamps to the bytes available. An offset past the end gives an empty view, and a length past
  // the end is cut short. For example, with size 10, Sub(8, 5) gives 2 bytes.
  Bytes Sub(size_t at, size_t length) const {
    if (at > size) return {data, 0};
    return {data + at, length < size - at ? length : size - at};
  }
};

// Calls visit(type, payload) for each attribute of an attribute run; false for a run that does
// not decode.
template <typename Visit>
bool ForEachAttribute(Bytes run, const Visit& visit) {
  size_t at = 0;
  // Trailing bytes too short to hold an attribute header end the walk quietly rather than failing
  // it.
  while (run.size - at >= sizeof(struct rtattr)) {
    struct rtattr a;
    run.Read(at, &a);
    // A length below the header or reaching past the run makes the whole run undecodable.
    if (a.rta_len < sizeof a || a.rta_len > run.size - at) return false;
    // Masking the type strips the nested and byte-order flag bits, so a flagged attribute still
    // matches its plain type. The payload view excludes the header.
    visit(static_cast<unsigned short>(a.rta_type & NLA_TYPE_MASK), run.Sub(at + RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0)));
    size_t step = RTA_ALIGN(a.rta_len);
    // The last attribute's padding may run past the run. For example, rta_len 5 pads to 8 with
    // only 6 bytes left; that ends the walk normally instead of failing it.
    if (step > run.size - at) break;
    at += step;
  }
  return true;
}

// Needs at least 4 bytes. A shorter payload leaves *out unchanged, so the field keeps its previous
// value.
bool ReadU32(Bytes b, DWORD* out) { return b.size >= 4 && b.Read(0, out); }

// Walks the messages of one datagram: message(type, payload) for each answer to seq, until
// the end of the answer. 1 done, 0 more to come, -1 with *error.
int WalkDatagram(const BYTE* data, size_t size, DWORD seq, bool singleAnswer,
                 const std::function<bool(unsigned short, Bytes)>& message, DWORD* error) {
  Bytes all{data, size};
  size_t at = 0;
  // Trailing bytes shorter than a message header are ignored.
  while (size - at >= sizeof(struct nlmsghdr)) {
    struct nlmsghdr h;
    all.Read(at, &h);
    // A length below the header or past the datagram refuses the datagram; messages handed over
    // before it have already been processed.
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > size - at) {
      *error = kErrorInvalidData;
      return -1;
    }
    Bytes payload = all.Sub(at + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
    // Messages carrying another sequence number are skipped, not refused, so they neither end nor
    // spoil the answer being read.
    if (h.nlmsg_seq == seq) {
      // Tested before NLMSG_DONE, so a dump interrupted in its last message still ends in
      // kErrorRetry rather than success.
      if (h.nlmsg_flags & NLM_F_DUMP_INTR) {
        *error = kErrorRetry;  // the table changed under the dump: ask again
        return -1;
      }
      if (h.nlmsg_type == NLMSG_DONE) return 1;
      if (h.nlmsg_type == NLMSG_ERROR) {
        int code = 0;
        // An error message's payload starts with an int code; a payload too short to hold one is
        // invalid.
        if (!payload.Read(0, &code)) {
          *error = kErrorInvalidData;
          return -1;
        }
        if (code == 0) return 1;  // an acknowledgement
        // The kernel sends a negated errno; anything else (INT_MIN would not even negate) is no answer.
        *error = code < 0 && code >= -4095 ? ErrorFromErrno(-code) : kErrorInvalidData;
        return -1;
      }
      // A visitor returning false turns the datagram into kErrorInvalidData. The messages before
      // it have already been handed over.
      if (!message(h.nlmsg_type, payload)) {
        *error = kErrorInvalidData;
        return -1;
      }
      // For a single answer, the first message without NLM_F_MULTI ends it. A dump instead waits
      // for NLMSG_DONE, possibly several datagrams later, which is why the walk returns 0 when the
      // bytes run out.
      if (singleAnswer && !(h.nlmsg_flags & NLM_F_MULTI)) return 1;
    }
    size_t step = NLMSG_ALIGN(h.nlmsg_len);
    if (step > size - at) break;
    at += step;
  }
  return 0;
}

// Boot, static and DHCP routes all count as network management. Any protocol not listed is
// kProtoOther.
DWORD MapProtocol(unsigned char protocol) {
  switch (protocol) {
    case RTPROT_KERNEL: return kProtoLocal;
    case RTPROT_BOOT:
    case RTPROT_STATIC:
    case RTPROT_DHCP: return kProtoNetMgmt;
    case RTPROT_RIP: return kProtoRip;
    case RTPROT_OSPF: return kProtoOspf;
    case RTPROT_BGP: return kProtoBgp;
    default: return kProtoOther;
  }
}

// Any hardware type not listed is kIfTypeOther.
DWORD MapIfType(unsigned short arp) {
  switch (arp) {
    case ARPHRD_ETHER: return kIfTypeEthernet;
    case ARPHRD_LOOPBACK: return kIfTypeLoopback;
    case ARPHRD_PPP:
    // A TUN device carries the dial-up link of the platform's remote access: a PPP interface there.
    case ARPHRD_NONE: return kIfTypePpp;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_RADIOTAP: return kIfTypeWifi;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE: return kIfTypeTunnel;
    default: return kIfTypeOther;
  }
}

// An interface without IFF_UP reports down whatever its operational state. For example, IF_OPER_UP
// without IFF_UP gives kOperDown.
DWORD MapOperState(unsigned char state, unsigned int flags) {
  if (!(flags & IFF_UP)) return kOperDown;
  switch (state) {
    case IF_OPER_UP: return kOperUp;
    case IF_OPER_DOWN: return kOperDown;
    case IF_OPER_LOWERLAYERDOWN: return kOperLowerLayerDown;
    case IF_OPER_TESTING: return kOperTesting;
    case IF_OPER_DORMANT: return kOperDormant;
    case IF_OPER_NOTPRESENT: return kOperNotPresent;
    // Loopback and TUN devices report no state of their own: their flags tell.
    case IF_OPER_UNKNOWN: return (flags & IFF_RUNNING) ? kOperUp : kOperUnknown;
    default: return kOperUnknown;
  }
}

// ---- The exchange

// One datagram into the buffer through the seam: its size, or -1 with errno. *fromKernel: the
// kernel sent it; *cut: it was longer than the buffer.
ssize_t ReceiveDatagram(int fd, std::vector<BYTE>* buffer, int flags, bool* fromKernel, bool* cut) {
  struct sockaddr_nl from;
  // The whole buffer is offered. When the datagram is larger, recvmsg sets MSG_TRUNC, which
  // becomes *cut.
  struct iovec io = {buffer->data(), buffer->size()};
  struct msghdr m;
  memset(&m, 0, sizeof m);
  // The sender's address is asked for so that datagrams not sent from port id 0, the kernel, can
  // be told apart.
  m.msg_name = &from;
  m.msg_namelen = sizeof from;
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  ssize_t got = sys::recvmsg(fd, &m, flags);
  // On failure *fromKernel and *cut are left as they were, and errno is whatever recvmsg set.
  if (got >= 0) {
    *fromKernel = m.msg_namelen >= sizeof from && from.nl_pid == 0;
    *cut = (m.msg_flags & MSG_TRUNC) != 0;
  }
  return got;
}

// Seeded from the clock. The atomic increment gives each exchange in the process its own number,
// which WalkDatagram matches against nlmsg_seq.
std::atomic<DWORD> g_sequence{static_cast<DWORD>(time(nullptr))};

// Sends the request (its sequence number is set here) on a socket of the netlink protocol and
// feeds each datagram of the answer to decode until it says the answer ended. The socket calls
// go through the layer's seam.
DWORD ExchangeOn(int protocol, std::vector<BYTE> request,
                 const std::function<int(const BYTE*, size_t, DWORD, DWORD*)>& decode) {
  // Each exchange opens its own socket, which ScopedFd closes on every return path.
  ScopedFd s(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol));
  if (!s) return ErrorFromErrno(errno);
  // The prefix increment returns the new value, so two concurrent exchanges never share a number.
  DWORD seq = ++g_sequence;
  struct nlmsghdr h;
  // Only nlmsg_seq is changed; the rest of the header, written by Request and AddAttribute, is
  // copied back unchanged.
  memcpy(&h, request.data(), sizeof h);
  h.nlmsg_seq = seq;
  memcpy(request.data(), &h, sizeof h);
  struct sockaddr_nl kernel;
  // A zeroed address with nl_pid 0 names the kernel as the destination.
  memset(&kernel, 0, sizeof kernel);
  kernel.nl_family = AF_NETLINK;
  ssize_t sent = RetryOnEintr([&] {
    return sys::sendto(s.get(), request.data(), request.size(), 0, reinterpret_cast<struct sockaddr*>(&kernel),
                       sizeof kernel);
  });
  if (sent < 0) return ErrorFromErrno(errno);
  // A send that wrote only part of the request counts as a general failure.
  if (static_cast<size_t>(sent) != request.size()) return kErrorGenFailure;

  // 64 KiB per datagram. A larger datagram sets cut and ends the exchange with kErrorInvalidData.
  std::vector<BYTE> buffer(65536);
  for (;;) {
    bool fromKernel = false, cut = false;
    ssize_t got = RetryOnEintr([&] { return ReceiveDatagram(s.get(), &buffer, 0, &fromKernel, &cut); });
    if (got < 0) return ErrorFromErrno(errno);
    if (cut) return kErrorInvalidData;
    if (!fromKernel) continue;  // only the kernel answers
    DWORD error = 0;
    // decode returns 1 for done, 0 for more to come, and -1 with *error set. The loop keeps
    // receiving only while it returns 0.
    int r = decode(buffer.data(), static_cast<size_t>(got), seq, &error);
    if (r < 0) return error;
    if (r > 0) return 0;
  }
}

DWORD Exchange(std::vector<BYTE> request, const std::function<int(const BYTE*, size_t, DWORD, DWORD*)>& decode) {
  return ExchangeOn(NETLINK_ROUTE, std::move(request), decode);
}

// A dump again while the kernel reports that the table changed under it.
DWORD ExchangeDump(const std::vector<BYTE>& request, const std::function<void()>& clear,
                   const std::function<int(const BYTE*, size_t, DWORD, DWORD*)>& decode) {
  DWORD rc = 0;
  // At most five attempts. If the fifth dump is also interrupted, kErrorRetry goes back to the
  // caller.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Runs before every attempt, so rows from an interrupted dump are dropped rather than doubled
    // by the next one.
    clear();
    rc = Exchange(request, decode);
    if (rc != kErrorRetry) return rc;
  }
  return rc;
}

// Builds one header plus one fixed body, padded to NLMSG_SPACE; nlmsg_len holds the unpadded
// length. NLM_F_REQUEST is always set, and the sequence number stays 0 until ExchangeOn fills it
// in.
template <typename Body>
std::vector<BYTE> Request(unsigned short type, unsigned short flags, const Body& body) {
  std::vector<BYTE> out(NLMSG_SPACE(sizeof(Body)));
  struct nlmsghdr h;
  memset(&h, 0, sizeof h);
  h.nlmsg_len = static_cast<__u32>(NLMSG_LENGTH(sizeof(Body)));
  h.nlmsg_type = type;
  h.nlmsg_flags = static_cast<unsigned short>(NLM_F_REQUEST | flags);
  memcpy(out.data(), &h, sizeof h);
  memcpy(out.data() + NLMSG_HDRLEN, &body, sizeof body);
  return out;
}

// Appends one attribute at the aligned end of the request and extends nlmsg_len to the end of its
// value. For example, an IPv4 RTA_DST after a 28-byte route request lands at offset 28 with
// rta_len 8, and nlmsg_len becomes 36.
void AddAttribute(std::vector<BYTE>* request, unsigned short type, const void* value, size_t length) {
  size_t at = NLMSG_ALIGN(request->size());
  struct rtattr a;
  a.rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
  a.rta_type = type;
  // Growing by RTA_SPACE keeps the next attribute aligned, and resize zeroes the padding bytes.
  request->resize(at + RTA_SPACE(length));
  memcpy(request->data() + at, &a, sizeof a);
  memcpy(request->data() + at + RTA_LENGTH(0), value, length);
  struct nlmsghdr h;
  memcpy(&h, request->data(), sizeof h);
  h.nlmsg_len = static_cast<__u32>(at + RTA_LENGTH(length));
  memcpy(request->data(), &h, sizeof h);
}

// Asks the kernel for its route to one address, using full-width prefixes (32 or 128 bits) for
// destination and source. fibMatch sets RTM_F_FIB_MATCH, which asks for the matched table entry
// rather than the resolved path.
DWORD LookupRoute(int family, const BYTE* destination, const BYTE* source, DWORD oif, bool fibMatch,
                  RouteDecode* out) {
  const size_t width = family == AF_INET ? 4 : 16;
  struct rtmsg r;
  memset(&r, 0, sizeof r);
  r.rtm_family = static_cast<unsigned char>(family);
  r.rtm_dst_len = static_cast<unsigned char>(width * 8);
  r.rtm_src_len = source ? static_cast<unsigned char>(width * 8) : 0;
  r.rtm_flags = fibMatch ? RTM_F_FIB_MATCH : 0;
  // No dump flag, so the answer is a single message.
  std::vector<BYTE> request = Request(RTM_GETROUTE, 0, r);
  AddAttribute(&request, RTA_DST, destination, width);
  if (source) AddAttribute(&request, RTA_SRC, source, width);
  if (oif) AddAttribute(&request, RTA_OIF, &oif, 4);
  *out = RouteDecode();
  return Exchange(request, [&](const BYTE* d, size_t n, DWORD seq, DWORD* error) {
    return DecodeRouteAnswer(d, n, seq, out, error);
  });
}

}  // namespace

// ---- Decoders

DWORD NetlinkExchange(int protocol, std::vector<BYTE> request,
                      const std::function<int(const BYTE*, size_t, DWORD, DWORD*)>& decode) {
  // Lets callers outside this file run an exchange on any netlink protocol with their own decoder.
  return ExchangeOn(protocol, std::move(request), decode);
}

int NetlinkWalkAnswer(const BYTE* data, size_t size, DWORD seq, bool singleAnswer,
                      const std::function<bool(unsigned short, const BYTE*, size_t)>& message, DWORD* error) {
  // Adapts the walk to a callback taking a raw pointer and a length, both of which point into
  // data.
  return WalkDatagram(
      data, size, seq, singleAnswer, [&](unsigned short type, Bytes payload) { return message(type, payload.data, payload.size); },
      error);
}

int DecodeRouteAnswer(const BYTE* data, size_t size, DWORD seq, RouteDecode* out, DWORD* error) {
  return WalkDatagram(data, size, seq, true, [&](unsigned short type, Bytes payload) {
    // Other message types in the answer are passed over.
    if (type != RTM_NEWROUTE) return true;
    struct rtmsg r;
    // A short header or a family other than the two refuses the datagram.
    if (!payload.Read(0, &r) || (r.rtm_family != AF_INET && r.rtm_family != AF_INET6)) return false;
    const size_t width = r.rtm_family == AF_INET ? 4 : 16;
    // A prefix longer than the family allows is refused; for example, an IPv4 rtm_dst_len of 33.
    if (r.rtm_dst_len > width * 8) return false;
    RouteDecode d;
    d.haveRoute = true;
    d.routeType = r.rtm_type;
    d.any.family = r.rtm_family == AF_INET ? kWinAfInet : kWinAfInet6;
    d.any.prefixLength = r.rtm_dst_len;
    d.any.forwardProto = MapProtocol(r.rtm_protocol);
    // The attributes start after the rtmsg header, aligned to 4 bytes.
    bool ok = ForEachAttribute(payload.Sub(NLMSG_ALIGN(sizeof r), payload.size), [&](unsigned short t, Bytes v) {
      switch (t) {
        case RTA_DST:
          // An attribute whose size differs from the family's width is skipped, leaving that field
          // zero.
          if (v.size == width) memcpy(d.any.destination, v.data, width);
          break;
        case RTA_OIF: ReadU32(v, &d.any.ifIndex); break;
        case RTA_GATEWAY:
          if (v.size == width) memcpy(d.any.nextHop, v.data, width);
          break;
        case RTA_PRIORITY: ReadU32(v, &d.any.metric); break;
        case RTA_PREFSRC:
          if (v.size == width) {
            memcpy(d.any.preferredSource, v.data, width);
            d.any.havePreferredSource = true;
          }
          break;
        default: break;
      }
    });
    if (!ok) return false;
    // Only IPv4 fills the DWORD-based fields; for IPv6 d.route stays default.
    if (r.rtm_family == AF_INET) {
      memcpy(&d.route.destination, d.any.destination, 4);
      memcpy(&d.route.nextHop, d.any.nextHop, 4);
      memcpy(&d.route.preferredSource, d.any.preferredSource, 4);
      d.route.prefixLength = d.any.prefixLength;
      d.route.ifIndex = d.any.ifIndex;
      d.route.metric = d.any.metric;
      d.route.forwardProto = d.any.forwardProto;
      d.route.forwardType = d.route.nextHop ? kRouteIndirect : kRouteDirect;
    }
    *out = d;
    return true;
  }, error);
}

namespace {

bool DecodeLink(Bytes payload, NetlinkLink* out) {
  struct ifinfomsg i;
  // A short header, or an index of zero or below, refuses the message.
  if (!payload.Read(0, &i) || i.ifi_index <= 0) return false;
  NetlinkLink link;
  link.index = static_cast<DWORD>(i.ifi_index);
  link.ifType = MapIfType(i.ifi_type);
  link.multicast = (i.ifi_flags & IFF_MULTICAST) != 0;
  link.adminUp = (i.ifi_flags & IFF_UP) != 0;
  // Starts at unknown, so a link without IFLA_OPERSTATE is judged by its IFF_RUNNING flag.
  unsigned char operState = IF_OPER_UNKNOWN;
  bool ok = ForEachAttribute(payload.Sub(NLMSG_ALIGN(sizeof i), payload.size), [&](unsigned short t, Bytes v) {
    switch (t) {
      case IFLA_IFNAME: {
        // Reads up to the first NUL or the end of the attribute, whichever comes first, so a name
        // without a terminator is still bounded.
        size_t n = 0;
        while (n < v.size && v.data[n]) ++n;
        link.name.assign(reinterpret_cast<const char*>(v.data), n);
        break;
      }
      case IFLA_IFALIAS: {
        size_t n = 0;
        while (n < v.size && v.data[n]) ++n;
        link.alias.assign(reinterpret_cast<const char*>(v.data), n);
        break;
      }
      case IFLA_MTU: ReadU32(v, &link.mtu); break;
      case IFLA_TXQLEN: ReadU32(v, &link.txQueueLength); break;
      case IFLA_OPERSTATE:
        if (v.size >= 1) operState = v.data[0];
        break;
      case IFLA_ADDRESS:
        // The hardware address is cut to the field's capacity, and hardwareLength records how many
        // bytes were kept.
        link.hardwareLength = static_cast<DWORD>(v.size < sizeof link.hardware ? v.size : sizeof link.hardware);
        memcpy(link.hardware, v.data, link.hardwareLength);
        break;
      case IFLA_STATS64: {
        // Kernels differ in how many counters they send; the leading ones are the same.
        struct rtnl_link_stats64 st;
        memset(&st, 0, sizeof st);
        // Zeroed and then partly copied, so a shorter attribute leaves the missing counters at
        // zero and a longer one is cut.
        memcpy(&st, v.data, v.size < sizeof st ? v.size : sizeof st);
        {
          link.stats.rxPackets = st.rx_packets;
          link.stats.txPackets = st.tx_packets;
          link.stats.rxBytes = st.rx_bytes;
          link.stats.txBytes = st.tx_bytes;
          link.stats.rxErrors = st.rx_errors;
          link.stats.txErrors = st.tx_errors;
          link.stats.rxDropped = st.rx_dropped;
          link.stats.txDropped = st.tx_dropped;
          link.stats.multicast = st.multicast;
        }
        break;
      }
      default: break;
    }
  });
  if (!ok) return false;
  // Mapped after the walk, because IFLA_OPERSTATE may come anywhere among the attributes.
  link.operStatus = MapOperState(operState, i.ifi_flags);
  *out = link;
  return true;
}

}  // namespace

int DecodeLinks(const BYTE* data, size_t size, DWORD seq, std::vector<NetlinkLink>* out, DWORD* error) {
  // Appends each RTM_NEWLINK of the dump. A link that fails to decode refuses the datagram, and
  // the links appended before it stay in *out.
  return WalkDatagram(data, size, seq, false, [&](unsigned short type, Bytes payload) {
    if (type != RTM_NEWLINK) return true;
    NetlinkLink link;
    if (!DecodeLink(payload, &link)) return false;
    out->push_back(link);
    return true;
  }, error);
}

namespace {

// One address message: 1 with *out filled, 0 for one that lists nothing (another family, no
// address), -1 for bytes that do not decode.
int DecodeAddressMessage(Bytes payload, NetlinkAddress* out) {
  struct ifaddrmsg a;
  if (!payload.Read(0, &a)) return -1;
  // Another family gives 0 rather than -1, so a dump that mixes in other families is not refused.
  if (a.ifa_family != AF_INET && a.ifa_family != AF_INET6) return 0;
  size_t width = a.ifa_family == AF_INET ? 4 : 16;
  if (a.ifa_prefixlen > width * 8) return -1;
  NetlinkAddress address;
  address.index = a.ifa_index;
  address.family = a.ifa_family == AF_INET ? kWinAfInet : kWinAfInet6;
  address.prefixLength = a.ifa_prefixlen;
  // The header holds only 8 bits of flags; the 32-bit IFA_FLAGS attribute replaces them when it is
  // present.
  DWORD flags = a.ifa_flags;
  bool haveLocal = false, haveAddress = false;
  // Holds IFA_ADDRESS, which is the address itself except on point-to-point links.
  BYTE peer[16] = {};
  bool ok = ForEachAttribute(payload.Sub(NLMSG_ALIGN(sizeof a), payload.size), [&](unsigned short t, Bytes v) {
    switch (t) {
      case IFA_LOCAL:
        if (v.size == width) {
          memcpy(address.address, v.data, width);
          haveLocal = true;
        }
        break;
      case IFA_ADDRESS:
        if (v.size == width) {
          memcpy(peer, v.data, width);
          haveAddress = true;
        }
        break;
      case IFA_BROADCAST: ReadU32(v, &address.broadcast); break;
      case IFA_FLAGS: ReadU32(v, &flags); break;
      case IFA_CACHEINFO: {
        struct ifa_cacheinfo c;
        if (v.Read(0, &c)) {
          address.preferredLifetime = c.ifa_prefered;
          address.validLifetime = c.ifa_valid;
        }
        break;
      }
      default: break;
    }
  });
  if (!ok) return -1;
  if (!haveLocal && !haveAddress) return 0;  // nothing to list
  // On a point-to-point link IFA_ADDRESS is the peer; the local address is IFA_LOCAL.
  if (!haveLocal) memcpy(address.address, peer, width);
  address.secondary = (flags & IFA_F_SECONDARY) != 0;
  address.permanent = (flags & IFA_F_PERMANENT) != 0;
  address.tentative = (flags & IFA_F_TENTATIVE) != 0;
  address.deprecated = (flags & IFA_F_DEPRECATED) != 0;
  address.duplicate = (flags & IFA_F_DADFAILED) != 0;
  *out = address;
  return 1;
}

}  // namespace

int DecodeAddresses(const BYTE* data, size_t size, DWORD seq, std::vector<NetlinkAddress>* out, DWORD* error) {
  return WalkDatagram(data, size, seq, false, [&](unsigned short type, Bytes payload) {
    if (type != RTM_NEWADDR) return true;
    NetlinkAddress address;
    int r = DecodeAddressMessage(payload, &address);
    // A message listing nothing adds no entry but does not fail the datagram.
    if (r > 0) out->push_back(address);
    return r >= 0;
  }, error);
}

// Collects default gateways: unicast routes with a zero-length destination in the main table, one
// entry for the route's own gateway and one per multipath hop.
int DecodeGateways(const BYTE* data, size_t size, DWORD seq, std::vector<NetlinkGateway>* out, DWORD* error) {
  return WalkDatagram(data, size, seq, false, [&](unsigned short type, Bytes payload) {
    if (type != RTM_NEWROUTE) return true;
    struct rtmsg r;
    if (!payload.Read(0, &r)) return false;
    // Other routes are skipped without refusing the datagram.
    if ((r.rtm_family != AF_INET && r.rtm_family != AF_INET6) || r.rtm_dst_len != 0 || r.rtm_type != RTN_UNICAST)
      return true;
    size_t width = r.rtm_family == AF_INET ? 4 : 16;
    int family = r.rtm_family == AF_INET ? kWinAfInet : kWinAfInet6;
    // The header holds the table in 8 bits; RTA_TABLE replaces it when present.
    DWORD table = r.rtm_table, oif = 0;
    NetlinkGateway single;
    bool haveGateway = false;
    std::vector<NetlinkGateway> hops;
    bool ok = ForEachAttribute(payload.Sub(NLMSG_ALIGN(sizeof r), payload.size), [&](unsigned short t, Bytes v) {
      switch (t) {
        case RTA_TABLE: ReadU32(v, &table); break;
        case RTA_OIF: ReadU32(v, &oif); break;
        case RTA_GATEWAY:
          if (v.size == width) {
            memcpy(single.address, v.data, width);
            haveGateway = true;
          }
          break;
        case RTA_MULTIPATH: {
          size_t at = 0;
          // Walks the rtnexthop records. A record with a bad length ends the walk, keeping the
          // hops already read.
          while (v.size - at >= sizeof(struct rtnexthop)) {
            struct rtnexthop nh;
            v.Read(at, &nh);
            if (nh.rtnh_len < sizeof nh || nh.rtnh_len > v.size - at) break;
            NetlinkGateway hop;
            hop.index = static_cast<DWORD>(nh.rtnh_ifindex);
            hop.family = family;
            bool hasHop = false;
            // A hop's attributes follow its rtnexthop header, and only its gateway is read. Its
            // interface comes from the record itself.
            ForEachAttribute(v.Sub(at + RTNH_LENGTH(0), nh.rtnh_len - RTNH_LENGTH(0)), [&](unsigned short ht, Bytes hv) {
              if (ht == RTA_GATEWAY && hv.size == width) {
                memcpy(hop.address, hv.data, width);
                hasHop = true;
              }
            });
            if (hasHop) hops.push_back(hop);
            size_t step = RTNH_ALIGN(nh.rtnh_len);
            if (step > v.size - at) break;
            at += step;
          }
          break;
        }
        default: break;
      }
    });
    if (!ok) return false;
    // Tested after the walk, because RTA_TABLE may have changed the table.
    if (table != RT_TABLE_MAIN) return true;
    if (haveGateway) {
      // The interface comes from RTA_OIF and is 0 when the route had none.
      single.index = oif;
      single.family = family;
      out->push_back(single);
    }
    out->insert(out->end(), hops.begin(), hops.end());
    return true;
  }, error);
}

bool NetlinkRouteRow::local() const { return type == RTN_LOCAL; }

// Resets a row to a static unicast route in the main table and leaves every field not named here
// as it is. The scope follows the next hop: any nonzero byte gives universe, all-zero bytes give
// link.
void NetlinkRouteDefaults(NetlinkRouteRow* route) {
  bool gateway = false;
  for (BYTE b : route->nextHop) gateway = gateway || b != 0;
  route->protocol = RTPROT_STATIC;
  route->scope = gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  route->type = RTN_UNICAST;
  route->table = RT_TABLE_MAIN;
  route->flags = 0;
  route->havePreferredSource = false;
  route->havePreference = false;
  route->haveExpires = false;
  route->metrics.clear();
}

namespace {

// One route message into rows (one per next hop); false for bytes that do not decode. Routes of
// other tables and kinds, of other families, and those the rows cannot carry (a next hop of
// another family, a shared next-hop object, no interface) add nothing.
bool DecodeRouteRows(Bytes payload, std::vector<NetlinkRouteRow>* out) {
  struct rtmsg r;
  if (!payload.Read(0, &r)) return false;
  // A family other than the two adds nothing but does not refuse the datagram.
  if (r.rtm_family != AF_INET && r.rtm_family != AF_INET6) return true;
  const size_t width = r.rtm_family == AF_INET ? 4 : 16;
  // A prefix longer than the family allows refuses the message.
  if (r.rtm_dst_len > width * 8) return false;
  // Routes of other kinds, such as blackhole or unreachable, add nothing.
  if (r.rtm_type != RTN_UNICAST && r.rtm_type != RTN_LOCAL) return true;
  NetlinkRouteRow row;
  row.family = r.rtm_family == AF_INET ? kWinAfInet : kWinAfInet6;
  row.prefixLength = r.rtm_dst_len;
  row.protocol = r.rtm_protocol;
  row.forwardProto = MapProtocol(r.rtm_protocol);
  // For example, RTPROT_KERNEL gives kOriginWellKnown; static, boot and any unlisted protocol give
  // kOriginManual.
  row.origin = r.rtm_protocol == RTPROT_RA     ? kOriginRouterAdvertisement
               : r.rtm_protocol == RTPROT_DHCP ? kOriginDhcp
               : r.rtm_protocol == RTPROT_KERNEL ? kOriginWellKnown
                                                 : kOriginManual;
  row.scope = r.rtm_scope;
  row.type = r.rtm_type;
  row.table = r.rtm_table;
  row.flags = r.rtm_flags;
  // The multipath attribute is kept for after the walk, because each hop starts from a copy of the
  // finished row.
  Bytes multipath{nullptr, 0};
  bool haveMultipath = false, unusable = false;
  bool ok = ForEachAttribute(payload.Sub(NLMSG_ALIGN(sizeof r), payload.size), [&](unsigned short t, Bytes v) {
    switch (t) {
      case RTA_DST:
        if (v.size == width) memcpy(row.destination, v.data, width);
        break;
      case RTA_GATEWAY:
        if (v.size == width) memcpy(row.nextHop, v.data, width);
        break;
      case RTA_OIF: ReadU32(v, &row.ifIndex); break;
      case RTA_PRIORITY: ReadU32(v, &row.priority); break;
      case RTA_TABLE: ReadU32(v, &row.table); break;
      case RTA_PREFSRC:
        if (v.size == width) {
          memcpy(row.preferredSource, v.data, width);
          row.havePreferredSource = true;
        }
        break;
      case RTA_PREF:
        if (v.size >= 1) {
          row.preference = v.data[0];
          row.havePreference = true;
        }
        break;
      case RTA_CACHEINFO: {
        // An expiring route (an IPv6 one learnt from a router) says so here, in clock ticks.
        struct rta_cacheinfo c;
        if (v.Read(0, &c) && c.rta_expires > 0) {
          const long ticks = sysconf(_SC_CLK_TCK);
          // Converts clock ticks to seconds. For example, 30000 ticks at 100 per second gives 300.
          // A nonpositive sysconf result falls back to 100.
          row.expires = static_cast<DWORD>(c.rta_expires / static_cast<DWORD>(ticks > 0 ? ticks : 100));
          row.haveExpires = true;
        }
        break;
      }
      // Kept as the attribute's raw bytes, nested attributes unparsed; NetlinkAddRoute sends them
      // back as they are.
      case RTA_METRICS: row.metrics.assign(v.data, v.data + v.size); break;
      case RTA_MULTIPATH:
        multipath = v;
        haveMultipath = true;
        break;
      case RTA_VIA:    // a next hop of the other family
      case RTA_NH_ID:  // a next-hop object the rows cannot name
        unusable = true;
        break;
      default: break;  // attributes the rows do not carry
    }
  });
  if (!ok) return false;
  // Only unicast routes of the main table and local routes of the local table become rows. This is
  // tested after the walk, because RTA_TABLE may have changed the table.
  const bool listed = (row.type == RTN_UNICAST && row.table == RT_TABLE_MAIN) ||
                      (row.type == RTN_LOCAL && row.table == RT_TABLE_LOCAL);
  if (!listed || unusable) return true;
  if (!haveMultipath) {
    // A route without an interface adds nothing.
    if (row.ifIndex != 0) out->push_back(std::move(row));
    return true;
  }
  // One row per complete next-hop record, each bounded by its own length and the attribute's.
  size_t at = 0;
  while (multipath.size - at >= sizeof(struct rtnexthop)) {
    struct rtnexthop nh;
    multipath.Read(at, &nh);
    // A hop record whose length is too small or runs past the attribute refuses the whole message.
    if (nh.rtnh_len < sizeof nh || nh.rtnh_len > multipath.size - at) return false;
    NetlinkRouteRow hop = row;
    // An index of zero or below becomes 0, and the hop is dropped below.
    hop.ifIndex = nh.rtnh_ifindex > 0 ? static_cast<DWORD>(nh.rtnh_ifindex) : 0;
    // Keeps the route's flags above the low 8 bits and takes the low 8 bits from the hop. For
    // example, route flags 0x201 with hop flags 0x04 give 0x204.
    hop.flags = (row.flags & ~0xFFu) | nh.rtnh_flags;
    // Cleared so that a hop without RTA_GATEWAY is direct instead of inheriting the route's
    // gateway.
    memset(hop.nextHop, 0, sizeof hop.nextHop);
    bool hopUnusable = false;
    if (!ForEachAttribute(multipath.Sub(at + RTNH_LENGTH(0), nh.rtnh_len - RTNH_LENGTH(0)),
                          [&](unsigned short ht, Bytes hv) {
                            if (ht == RTA_GATEWAY && hv.size == width) memcpy(hop.nextHop, hv.data, width);
                            if (ht == RTA_VIA) hopUnusable = true;
                          }))
      return false;
    if (hop.ifIndex != 0 && !hopUnusable) out->push_back(hop);
    size_t step = RTNH_ALIGN(nh.rtnh_len);
    // A step that reaches or passes the end of the attribute finishes the walk.
    if (step >= multipath.size - at) break;
    at += step;
  }
  return true;
}

}  // namespace

int DecodeRouteTable(const BYTE* data, size_t size, DWORD seq, std::vector<NetlinkRouteRow>* out, DWORD* error) {
  // Appends rows for each RTM_NEWROUTE of the answer. Rows from messages before a refused one stay
  // in *out.
  return WalkDatagram(data, size, seq, false, [&](unsigned short type, Bytes payload) {
    if (type != RTM_NEWROUTE) return true;
    return DecodeRouteRows(payload, out);
  }, error);
}

// Reads a notification datagram, which has no sequence number and no answer end, so every message
// is examined. Only link and address messages yield changes. It stops with false at the first
// message that does not decode, keeping the changes before it.
bool DecodeChanges(const BYTE* data, size_t size, std::vector<NetlinkChange>* out) {
  Bytes all{data, size};
  size_t at = 0;
  while (size - at >= sizeof(struct nlmsghdr)) {
    struct nlmsghdr h;
    all.Read(at, &h);
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > size - at) return false;
    Bytes payload = all.Sub(at + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
    NetlinkChange change;
    switch (h.nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK: {
        struct ifinfomsg i;
        // A link notification needs a positive index; otherwise the datagram is refused.
        if (!payload.Read(0, &i) || i.ifi_index <= 0) return false;
        change.kind = h.nlmsg_type == RTM_NEWLINK ? NetlinkChange::kLinkNew : NetlinkChange::kLinkGone;
        change.index = static_cast<DWORD>(i.ifi_index);
        change.ifType = MapIfType(i.ifi_type);
        out->push_back(change);
        break;
      }
      case RTM_NEWADDR:
      case RTM_DELADDR: {
        struct ifaddrmsg a;
        if (!payload.Read(0, &a)) return false;
        // Address messages of other families are skipped, not refused.
        if (a.ifa_family != AF_INET && a.ifa_family != AF_INET6) break;
        change.kind = h.nlmsg_type == RTM_NEWADDR ? NetlinkChange::kAddressNew : NetlinkChange::kAddressGone;
        change.index = a.ifa_index;
        change.family = a.ifa_family == AF_INET ? kWinAfInet : kWinAfInet6;
        // Decoded the same way as a dump. A message listing no address still records the change,
        // with haveAddress false.
        int decoded = DecodeAddressMessage(payload, &change.address);
        if (decoded < 0) return false;
        change.haveAddress = decoded > 0;
        out->push_back(change);
        break;
      }
      default: break;  // other notifications of the groups, and NLMSG_NOOP
    }
    size_t step = NLMSG_ALIGN(h.nlmsg_len);
    if (step > size - at) break;
    at += step;
  }
  return true;
}

// ---- Requests

DWORD NetlinkBestRoute(int family, const BYTE* destination, const BYTE* source, DWORD oif, NetlinkRoute* out) {
  const int linuxFamily = LinuxFamily(family);
  // AF_UNSPEC, any unknown family and a null destination are all refused.
  if (linuxFamily == AF_UNSPEC || !destination) return kErrorInvalidParameter;
  // The plain lookup tells the path the kernel takes (interface, next hop, source); the
  // table-entry lookup tells which entry it matched (prefix, protocol, metric).
  RouteDecode path, entry;
  DWORD rc = LookupRoute(linuxFamily, destination, source, oif, false, &path);
  if (rc == 0) rc = LookupRoute(linuxFamily, destination, source, oif, true, &entry);
  if (rc != 0) return rc;
  // Both lookups must return a route of the requested family; otherwise the answer counts as
  // invalid data.
  if (!path.haveRoute || !entry.haveRoute || path.any.family != family || entry.any.family != family)
    return kErrorInvalidData;
  // Routes that drop the traffic are reported as unreachable rather than returned.
  if (path.routeType == RTN_UNREACHABLE || path.routeType == RTN_PROHIBIT || path.routeType == RTN_BLACKHOLE ||
      path.routeType == RTN_THROW)
    return kErrorNetworkUnreachable;
  *out = entry.any;
  // The kernel delivers to its own addresses through loopback; the platform names the
  // interface that owns the address, as the matching local entry does.
  if (path.routeType != RTN_LOCAL || !entry.any.ifIndex) out->ifIndex = path.any.ifIndex;
  // Next hop and source always come from the path lookup, whichever entry it matched.
  memcpy(out->nextHop, path.any.nextHop, sizeof out->nextHop);
  memcpy(out->preferredSource, path.any.preferredSource, sizeof out->preferredSource);
  out->havePreferredSource = path.any.havePreferredSource;
  return 0;
}

// IPv4 lookup with the addresses taken as the bytes of each DWORD as they lie in memory. A source
// of 0 means no source, and no interface is imposed.
DWORD NetlinkBestRoute4(DWORD destination, DWORD source, NetlinkRoute4* out) {
  NetlinkRoute route;
  DWORD rc = NetlinkBestRoute(kWinAfInet, reinterpret_cast<const BYTE*>(&destination),
                              source ? reinterpret_cast<const BYTE*>(&source) : nullptr, 0, &route);
  if (rc != 0) return rc;
  *out = NetlinkRoute4();
  memcpy(&out->destination, route.destination, 4);
  memcpy(&out->nextHop, route.nextHop, 4);
  memcpy(&out->preferredSource, route.preferredSource, 4);
  out->prefixLength = route.prefixLength;
  out->ifIndex = route.ifIndex;
  out->metric = route.metric;
  out->forwardProto = route.forwardProto;
  // Chosen from the path's next hop: nonzero gives indirect, 0 gives direct.
  out->forwardType = out->nextHop ? kRouteIndirect : kRouteDirect;
  return 0;
}

DWORD NetlinkLinks(std::vector<NetlinkLink>* out) {
  struct ifinfomsg i;
  memset(&i, 0, sizeof i);
  i.ifi_family = AF_UNSPEC;
  // Dumps links of all families. *out is cleared before each attempt, so after a failure it may
  // hold part of a list.
  return ExchangeDump(Request(RTM_GETLINK, NLM_F_DUMP, i), [&] { out->clear(); },
                      [&](const BYTE* d, size_t n, DWORD seq, DWORD* error) { return DecodeLinks(d, n, seq, out, error); });
}

DWORD NetlinkLinkByIndex(DWORD index, NetlinkLink* out) {
  // An index that cannot be a positive int is reported not found without asking the kernel.
  if (index == 0 || index > 0x7FFFFFFFu) return kErrorNotFound;
  struct ifinfomsg i;
  memset(&i, 0, sizeof i);
  i.ifi_family = AF_UNSPEC;
  i.ifi_index = static_cast<int>(index);
  bool found = false;
  DWORD rc = Exchange(Request(RTM_GETLINK, 0, i), [&](const BYTE* d, size_t n, DWORD seq, DWORD* error) {
    return WalkDatagram(d, n, seq, true, [&](unsigned short type, Bytes payload) {
      if (type != RTM_NEWLINK) return true;
      if (!DecodeLink(payload, out)) return false;
      found = true;
      return true;
    }, error);
  });
  // The answer must hold the requested link, and a different index counts as invalid data. In that
  // case *out may already hold the decoded link.
  if (rc == 0 && (!found || out->index != index)) return kErrorInvalidData;
  return rc;
}

ScopedFd NetlinkSubscribe(DWORD groups, DWORD* error) {
  // Non-blocking, so that NetlinkReceiveChanges can drain the socket and return when nothing is
  // waiting.
  ScopedFd s(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!s) {
    *error = ErrorFromErrno(errno);
    return s;
  }
  struct sockaddr_nl local;
  memset(&local, 0, sizeof local);
  local.nl_family = AF_NETLINK;
  // Each requested group flag adds its rtnetlink multicast group; with none set, the socket
  // receives no notifications.
  if (groups & kNetlinkLinks) local.nl_groups |= RTMGRP_LINK;
  if (groups & kNetlinkIpv4Addresses) local.nl_groups |= RTMGRP_IPV4_IFADDR;
  if (groups & kNetlinkIpv6Addresses) local.nl_groups |= RTMGRP_IPV6_IFADDR;
  if (bind(s.get(), reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) {
    *error = ErrorFromErrno(errno);
    return ScopedFd();
  }
  *error = 0;
  return s;
}

DWORD NetlinkReceiveChanges(int fd, std::vector<NetlinkChange>* out, bool* overrun) {
  // Reads datagrams until none is waiting, appending their changes to *out; 0 means the socket was
  // drained.
  std::vector<BYTE> buffer(65536);
  for (;;) {
    bool fromKernel = false, cut = false;
    ssize_t got = ReceiveDatagram(fd, &buffer, MSG_DONTWAIT, &fromKernel, &cut);
    if (got < 0) {
      if (errno == EINTR) continue;
      // On the non-blocking socket this means drained, not failed.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      if (errno == ENOBUFS) {  // the kernel dropped notifications; the socket goes on
        *overrun = true;
        continue;
      }
      return ErrorFromErrno(errno);
    }
    // Only the kernel speaks for the groups; a datagram cut short lost its tail.
    if (!fromKernel) continue;
    // A truncated datagram is not decoded at all. Either truncation or a decode failure sets
    // *overrun, while the changes read before a failure stay in *out.
    if (cut || !DecodeChanges(buffer.data(), static_cast<size_t>(got), out)) *overrun = true;
  }
}

DWORD NetlinkAddresses(int family, std::vector<NetlinkAddress>* out) {
  // AF_UNSPEC dumps both families, and DecodeAddressMessage skips any other family the kernel
  // lists.
  if (family != kWinAfUnspec && family != kWinAfInet && family != kWinAfInet6) return kErrorInvalidParameter;
  struct ifaddrmsg a;
  memset(&a, 0, sizeof a);
  a.ifa_family = static_cast<unsigned char>(LinuxFamily(family));
  return ExchangeDump(Request(RTM_GETADDR, NLM_F_DUMP, a), [&] { out->clear(); },
                      [&](const BYTE* d, size_t n, DWORD seq, DWORD* error) {
                        return DecodeAddresses(d, n, seq, out, error);
                      });
}

DWORD NetlinkDefaultGateways(int family, std::vector<NetlinkGateway>* out) {
  // AF_UNSPEC asks for routes of every family; DecodeGateways keeps only IPv4 and IPv6.
  if (family != kWinAfUnspec && family != kWinAfInet && family != kWinAfInet6) return kErrorInvalidParameter;
  struct rtmsg r;
  memset(&r, 0, sizeof r);
  r.rtm_family = static_cast<unsigned char>(LinuxFamily(family));
  return ExchangeDump(Request(RTM_GETROUTE, NLM_F_DUMP, r), [&] { out->clear(); },
                      [&](const BYTE* d, size_t n, DWORD seq, DWORD* error) {
                        return DecodeGateways(d, n, seq, out, error);
                      });
}

DWORD NetlinkRouteTable(int family, std::vector<NetlinkRouteRow>* out) {
  if (family != kWinAfUnspec && family != kWinAfInet && family != kWinAfInet6) return kErrorInvalidParameter;
  struct rtmsg r;
  memset(&r, 0, sizeof r);
  r.rtm_family = static_cast<unsigned char>(LinuxFamily(family));
  // Rows already in *out are kept. A retry trims back to mark, dropping only the rows of the
  // interrupted attempt.
  const size_t mark = out->size();
  return ExchangeDump(Request(RTM_GETROUTE, NLM_F_DUMP, r), [&] { out->resize(mark); },
                      [&](const BYTE* d, size_t n, DWORD seq, DWORD* error) {
                        return DecodeRouteTable(d, n, seq, out, error);
                      });
}

namespace {

// The request naming one route of the main table: the header, the destination, next hop,
// interface and priority.
std::vector<BYTE> RouteRequest(unsigned short type, unsigned short flags, const NetlinkRouteRow& route,
                               const struct rtmsg& r) {
  // Builds the key shared by add and delete: destination, main table, gateway only when nonzero,
  // interface, and priority.
  const size_t width = route.family == kWinAfInet ? 4 : 16;
  std::vector<BYTE> request = Request(type, flags, r);
  request.reserve(512);
  AddAttribute(&request, RTA_DST, route.destination, width);
  const DWORD table = RT_TABLE_MAIN;
  AddAttribute(&request, RTA_TABLE, &table, 4);
  bool gateway = false;
  for (size_t i = 0; i < width; ++i) gateway = gateway || route.nextHop[i] != 0;
  if (gateway) AddAttribute(&request, RTA_GATEWAY, route.nextHop, width);
  // Interface and priority are always sent, including a priority of 0.
  AddAttribute(&request, RTA_OIF, &route.ifIndex, 4);
  AddAttribute(&request, RTA_PRIORITY, &route.priority, 4);
  return request;
}

// Waits for the kernel's acknowledgement. An NLMSG_ERROR with code 0 gives 0; any other code goes
// through ErrorFromErrno, for example EEXIST to kErrorObjectAlreadyExists.
DWORD RouteWrite(std::vector<BYTE> request) {
  return Exchange(std::move(request), [](const BYTE* d, size_t n, DWORD seq, DWORD* error) {
    return WalkDatagram(d, n, seq, true, [](unsigned short, Bytes) { return true; }, error);
  });
}

}  // namespace

DWORD NetlinkAddRoute(const NetlinkRouteRow& route) {
  // Checks family and prefix width, and requires an interface that is nonzero and fits a positive
  // int.
  if ((route.family != kWinAfInet && route.family != kWinAfInet6) ||
      route.prefixLength > (route.family == kWinAfInet ? 32u : 128u) || route.ifIndex == 0 ||
      route.ifIndex > 0x7FFFFFFFu)
    return kErrorInvalidParameter;
  const size_t width = route.family == kWinAfInet ? 4 : 16;
  struct rtmsg r;
  memset(&r, 0, sizeof r);
  r.rtm_family = static_cast<unsigned char>(LinuxFamily(route.family));
  r.rtm_dst_len = static_cast<unsigned char>(route.prefixLength);
  r.rtm_table = RT_TABLE_MAIN;
  r.rtm_protocol = route.protocol;
  r.rtm_scope = route.scope;
  r.rtm_type = RTN_UNICAST;
  r.rtm_flags = route.flags & RTNH_F_ONLINK;  // the only next-hop flag a writer sets
  // Append: a second next hop to the prefix goes beside the first (IPv6 makes them one multipath
  // route), never in its place.
  std::vector<BYTE> request = RouteRequest(RTM_NEWROUTE, NLM_F_ACK | NLM_F_CREATE | NLM_F_APPEND, route, r);
  if (route.havePreferredSource) AddAttribute(&request, RTA_PREFSRC, route.preferredSource, width);
  // Metrics too large for a 16-bit rta_len are left out rather than cut.
  if (!route.metrics.empty() && route.metrics.size() <= 0xFFFFu - RTA_LENGTH(0))
    AddAttribute(&request, RTA_METRICS, route.metrics.data(), route.metrics.size());
  // RTA_PREF is sent only for IPv6 routes.
  if (route.havePreference && route.family == kWinAfInet6) AddAttribute(&request, RTA_PREF, &route.preference, 1);
  return RouteWrite(std::move(request));
}

DWORD NetlinkDeleteRoute(const NetlinkRouteRow& route) {
  // Only family and prefix width are checked. The row's interface, even 0, still goes into the
  // request as RTA_OIF.
  if ((route.family != kWinAfInet && route.family != kWinAfInet6) ||
      route.prefixLength > (route.family == kWinAfInet ? 32u : 128u))
    return kErrorInvalidParameter;
  struct rtmsg r;
  memset(&r, 0, sizeof r);
  r.rtm_family = static_cast<unsigned char>(LinuxFamily(route.family));
  r.rtm_dst_len = static_cast<unsigned char>(route.prefixLength);
  r.rtm_table = RT_TABLE_MAIN;
  r.rtm_scope = RT_SCOPE_NOWHERE;  // any scope, protocol and kind: the named next hop decides
  return RouteWrite(RouteRequest(RTM_DELROUTE, NLM_F_ACK, route, r));
}

}  // namespace vemto_platform
