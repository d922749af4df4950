// TUN devices over /dev/net/tun, configured over rtnetlink in the caller's namespace.
#include "platform/ras/tun_device.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/errors.h"
#include "platform/kernel/syserror.h"
#include "platform/net/netlink_linux.h"
#include "platform/syscalls.h"

namespace vemto_platform {
namespace {

// Lays out one netlink request: the header, then the fixed body at NLMSG_HDRLEN. NLM_F_ACK is
// always set so that Request has an acknowledgement to wait for. nlmsg_len covers only the header
// and body; Attribute extends it later.
template <typename Body>
std::vector<BYTE> Message(unsigned short type, unsigned short flags, const Body& body) {
  std::vector<BYTE> out(NLMSG_SPACE(sizeof(Body)));
  nlmsghdr h;
  memset(&h, 0, sizeof h);
  h.nlmsg_len = static_cast<__u32>(NLMSG_LENGTH(sizeof(Body)));
  h.nlmsg_type = type;
  h.nlmsg_flags = static_cast<unsigned short>(NLM_F_REQUEST | NLM_F_ACK | flags);
  memcpy(out.data(), &h, sizeof h);
  memcpy(out.data() + NLMSG_HDRLEN, &body, sizeof body);
  return out;
}

// Appends one rtattr at the aligned end and rewrites nlmsg_len to the new end. The header is
// copied with memcpy because the byte vector need not be aligned for it. For example, a 5-byte
// alias has rta_len 9 but takes 12 bytes.
void Attribute(std::vector<BYTE>* message, unsigned short type, const void* value, size_t length) {
  const size_t at = NLMSG_ALIGN(message->size());
  rtattr a;
  a.rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
  a.rta_type = type;
  message->resize(at + RTA_SPACE(length));
  memcpy(message->data() + at, &a, sizeof a);
  memcpy(message->data() + at + RTA_LENGTH(0), value, length);
  nlmsghdr h;
  memcpy(&h, message->data(), sizeof h);
  h.nlmsg_len = static_cast<__u32>(at + RTA_SPACE(length));
  memcpy(message->data(), &h, sizeof h);
}

// Sends one request and takes its acknowledgement.
DWORD Request(std::vector<BYTE> message) {
  // The callback accepts every message without looking at it, so only the exchange and the walk's
  // error decide the result.
  return NetlinkExchange(NETLINK_ROUTE, std::move(message), [](const BYTE* d, size_t n, DWORD seq, DWORD* error) {
    return NetlinkWalkAnswer(d, n, seq, true, [](unsigned short, const BYTE*, size_t) { return true; }, error);
  });
}

}  // namespace

DWORD TunDevice::Open(const char* nameTemplate) {
  // Close comes first so that a failed or repeated Open leaves no earlier device behind.
  Close();
  ScopedFd fd(open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  // A missing device node or driver means TUN is absent, not a fault of the call.
  if (!fd) return errno == ENOENT || errno == ENXIO || errno == ENODEV ? ERROR_NOT_SUPPORTED : Win32ErrorFromErrno(errno);
  ifreq request;
  memset(&request, 0, sizeof request);
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  // The memset leaves the last byte zero, so the name stays terminated. The kernel expands the
  // template, for example "vppp%d", into the actual name.
  strncpy(request.ifr_name, nameTemplate, IFNAMSIZ - 1);
  if (ioctl(fd.get(), TUNSETIFF, &request) != 0) return Win32ErrorFromErrno(errno);
  // TUNSETIFF wrote the chosen name back; terminating it guards the copy into `name_`.
  request.ifr_name[IFNAMSIZ - 1] = 0;
  // The index is looked up by name through an ordinary datagram socket, using the same request
  // structure.
  ScopedFd query(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!query || ioctl(query.get(), SIOCGIFINDEX, &request) != 0) return Win32ErrorFromErrno(errno);
  const unsigned index = static_cast<unsigned>(request.ifr_ifindex);
  // Members are set only after every step succeeded, so a failure leaves the object closed.
  fd_ = std::move(fd);
  name_ = request.ifr_name;
  index_ = index;
  return ERROR_SUCCESS;
}

DWORD TunDevice::Configure(DWORD mtu, const std::string& description) {
  if (!fd_) return ERROR_INVALID_HANDLE;
  ifinfomsg link;
  memset(&link, 0, sizeof link);
  link.ifi_family = AF_UNSPEC;
  link.ifi_index = static_cast<int>(index_);
  link.ifi_flags = IFF_UP;
  // ifi_change limits the change to the up flag; other link flags keep their values.
  link.ifi_change = IFF_UP;
  std::vector<BYTE> message = Message(RTM_NEWLINK, 0, link);
  const uint32_t value = mtu;
  Attribute(&message, IFLA_MTU, &value, sizeof value);
  if (!description.empty()) {
    // The alias is capped at 255 bytes, and its terminator is sent with it.
    const size_t length = std::min<size_t>(description.size(), 255);
    std::string alias = description.substr(0, length);
    Attribute(&message, IFLA_IFALIAS, alias.c_str(), alias.size() + 1);
  }
  return Request(std::move(message));
}

DWORD TunDevice::AddIpv4PointToPoint(uint32_t local, uint32_t peer) {
  if (!fd_) return ERROR_INVALID_HANDLE;
  ifaddrmsg address;
  memset(&address, 0, sizeof address);
  address.ifa_family = AF_INET;
  // A /32 local address with the peer as IFA_ADDRESS makes a point-to-point pair.
  address.ifa_prefixlen = 32;
  address.ifa_scope = RT_SCOPE_UNIVERSE;
  address.ifa_index = index_;
  // NLM_F_CREATE together with NLM_F_REPLACE adds the address or replaces one that is already
  // there.
  std::vector<BYTE> message = Message(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, address);
  Attribute(&message, IFA_LOCAL, &local, 4);
  Attribute(&message, IFA_ADDRESS, &peer, 4);
  return Request(std::move(message));
}

DWORD TunDevice::AddIpv6(const uint8_t ipv6[16], uint8_t prefixLength) {
  if (!fd_) return ERROR_INVALID_HANDLE;
  if (prefixLength > 128) return ERROR_INVALID_PARAMETER;
  ifaddrmsg address;
  memset(&address, 0, sizeof address);
  address.ifa_family = AF_INET6;
  address.ifa_prefixlen = prefixLength;
  address.ifa_flags = IFA_F_NODAD;
  // fe80::/10 test: first byte 0xFE and the top two bits of the second byte 10. fe80 gives 0x80
  // and link scope; fec0 gives 0xC0 and universe scope.
  address.ifa_scope = ipv6[0] == 0xFE && (ipv6[1] & 0xC0) == 0x80 ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  address.ifa_index = index_;
  std::vector<BYTE> message = Message(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, address);
  Attribute(&message, IFA_LOCAL, ipv6, 16);
  Attribute(&message, IFA_ADDRESS, ipv6, 16);
  // The flags are also sent as a 32-bit IFA_FLAGS attribute, beside the 8-bit ifa_flags field.
  const uint32_t flags = IFA_F_NODAD;
  Attribute(&message, IFA_FLAGS, &flags, sizeof flags);
  return Request(std::move(message));
}

void TunDevice::Close() {
  fd_.reset();
  name_.clear();
  index_ = 0;
}

ssize_t TunDevice::Read(uint8_t* buffer, size_t size) {
  const ssize_t n = RetryOnEintr([&] { return sys::read(fd_.get(), buffer, size); });
  // The descriptor is non-blocking, so "nothing waiting" becomes 0 rather than an error.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return n;
}

bool TunDevice::Write(const uint8_t* packet, size_t length) {
  const ssize_t n = RetryOnEintr([&] { return sys::write(fd_.get(), packet, length); });
  // A partial write counts as failure.
  return n == static_cast<ssize_t>(length);
}

}  // namespace vemto_platform
