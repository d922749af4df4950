// Calls the Linux resolver and converts families, flags, socket addresses and error codes to and
// from the platform's. This file must not see platform/winsock.h (see there).
#include "platform/net/winsock_linux.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace vemto_platform {

namespace {

// The platform's numbers, spelled out here because this file cannot include their header.
const int kWinAfUnspec = 0, kWinAfInet = 2, kWinAfInet6 = 23;
// Error numbers returned by the resolver wrappers below.
const int kWsaNotEnoughMemory = 8, kWsaEFault = 10014, kWsaEInval = 10022, kWsaESockTNoSupport = 10044,
          kWsaEAfNoSupport = 10047, kWsaTypeNotFound = 10109, kWsaHostNotFound = 11001, kWsaTryAgain = 11002,
          kWsaNoRecovery = 11003, kWsaNoData = 11004;

// Platform flag bits paired with the C library's AI_ flags; any bit not listed here makes
// LinuxGetAddrInfo fail with kWsaEInval.
const struct {
  int win;
  int linux;
} kAiFlags[] = {
    {0x1, AI_PASSIVE},   {0x2, AI_CANONNAME}, {0x4, AI_NUMERICHOST}, {0x8, AI_NUMERICSERV},
    {0x100, AI_ALL},     {0x400, AI_ADDRCONFIG}, {0x800, AI_V4MAPPED},
};

// The same pairing for getnameinfo's flags.
const struct {
  int win;
  int linux;
} kNiFlags[] = {
    {0x01, NI_NOFQDN}, {0x02, NI_NUMERICHOST}, {0x04, NI_NAMEREQD}, {0x08, NI_NUMERICSERV}, {0x10, NI_DGRAM},
};

// Converts getaddrinfo and getnameinfo codes; any code not listed becomes kWsaNoRecovery.
int WsaFromEai(int eai) {
  switch (eai) {
    case 0: return 0;
    case EAI_AGAIN: return kWsaTryAgain;
    case EAI_BADFLAGS: return kWsaEInval;
    case EAI_FAMILY: return kWsaEAfNoSupport;
    case EAI_MEMORY: return kWsaNotEnoughMemory;
    case EAI_NONAME: return kWsaHostNotFound;
    case EAI_SERVICE: return kWsaTypeNotFound;
    case EAI_SOCKTYPE: return kWsaESockTNoSupport;
    case EAI_OVERFLOW: return kWsaEFault;
#ifdef EAI_NODATA
    // Both codes are handled only where the C library defines EAI_NODATA; elsewhere they fall to
    // the default.
    case EAI_NODATA: return kWsaNoData;
    case EAI_ADDRFAMILY: return kWsaNoData;
#endif
    default: return kWsaNoRecovery;
  }
}

// Accepts only the unspecified, IPv4 and IPv6 families; on false, *linux is left untouched.
bool LinuxFamily(int win, int* linux) {
  if (win == kWinAfUnspec) *linux = AF_UNSPEC;
  else if (win == kWinAfInet) *linux = AF_INET;
  else if (win == kWinAfInet6) *linux = AF_INET6;
  else return false;
  return true;
}

// memcpy works on unaligned buffers and keeps host byte order.
void PutU16(BYTE* p, uint16_t v) { memcpy(p, &v, 2); }
void PutU32(BYTE* p, uint32_t v) { memcpy(p, &v, 4); }
uint16_t GetU16(const BYTE* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
uint32_t GetU32(const BYTE* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// Fills addr and addrlen, then reads the platform family from the first two bytes; returns false
// for families LinuxToPlatformAddress does not convert.
bool ToPlatformAddress(const struct sockaddr* sa, ResolvedAddress* out) {
  out->addrlen = LinuxToPlatformAddress(sa, out->addr);
  if (out->addrlen == 0) return false;
  out->family = GetU16(out->addr);
  return true;
}

}  // namespace

int LinuxGetAddrInfo(const char* node, const char* service, const ResolverHints* hints,
                     std::vector<ResolvedAddress>* out) {
  // Cleared first, so the caller gets an empty list on any error.
  out->clear();
  struct addrinfo h;
  memset(&h, 0, sizeof h);
  // Without hints, the lookup covers any family.
  h.ai_family = AF_UNSPEC;
  if (hints) {
    if (!LinuxFamily(hints->family, &h.ai_family)) return kWsaEAfNoSupport;
    int rest = hints->flags;
    // Each known bit moves from rest into the Linux flags. Example: 0x1|0x4 gives
    // AI_PASSIVE|AI_NUMERICHOST with rest 0, while 0x1000 stays in rest and fails the call.
    for (const auto& f : kAiFlags)
      if (rest & f.win) {
        h.ai_flags |= f.linux;
        rest &= ~f.win;
      }
    if (rest) return kWsaEInval;
    h.ai_socktype = hints->socktype;  // stream, datagram and raw share their numbers
    h.ai_protocol = hints->protocol;  // protocol numbers are the IANA ones on both
  }
  struct addrinfo* list = nullptr;
  int rc = getaddrinfo(node, service, &h, &list);
  // EAI_SYSTEM leaves its cause in errno, which is not converted here; the call reports
  // kWsaNoRecovery.
  if (rc == EAI_SYSTEM) return kWsaNoRecovery;
  if (rc != 0) return WsaFromEai(rc);
  // Without a socket type the C library answers each address once per type (stream, datagram,
  // raw); the platform answers it once, with type and protocol 0.
  bool anyType = h.ai_socktype == 0 && h.ai_protocol == 0;
  for (struct addrinfo* a = list; a; a = a->ai_next) {
    ResolvedAddress r{};
    // Addresses in families the platform form cannot hold are skipped.
    if (!a->ai_addr || !ToPlatformAddress(a->ai_addr, &r)) continue;
    r.socktype = anyType ? 0 : a->ai_socktype;
    r.protocol = anyType ? 0 : a->ai_protocol;
    bool repeated = false;
    for (const auto& earlier : *out)
      repeated = repeated || (anyType && earlier.addrlen == r.addrlen && memcmp(earlier.addr, r.addr, r.addrlen) == 0);
    if (repeated) continue;
    // hasCanonname tells an absent name from an empty one.
    r.hasCanonname = a->ai_canonname != nullptr;
    if (a->ai_canonname) r.canonname = a->ai_canonname;
    out->push_back(r);
  }
  freeaddrinfo(list);
  // A lookup that succeeded but kept nothing after filtering reports kWsaNoData.
  return out->empty() ? kWsaNoData : 0;
}

int LinuxGetNameInfo(const BYTE* addr, size_t addrlen, char* host, DWORD hostlen, char* serv, DWORD servlen,
                     int flags) {
  // Needs at least the two-byte family.
  if (!addr || addrlen < 2) return kWsaEFault;
  int linuxFlags = 0;
  int rest = flags;
  for (const auto& f : kNiFlags)
    if (rest & f.win) {
      linuxFlags |= f.linux;
      rest &= ~f.win;
    }
  // Unknown flag bits fail before any lookup.
  if (rest) return kWsaEInval;
  struct sockaddr_storage ss;
  const uint16_t family = GetU16(addr);
  if (family != kWinAfInet && family != kWinAfInet6) return kWsaEAfNoSupport;
  // Gives 0 when addrlen is shorter than the family's platform size, which is 16 for IPv4 and 28
  // for IPv6.
  const socklen_t len = static_cast<socklen_t>(PlatformToLinuxAddress(addr, addrlen, &ss));
  if (len == 0) return kWsaEFault;
  // Each buffer and its length must be given together or left out together.
  if ((host == nullptr) != (hostlen == 0) || (serv == nullptr) != (servlen == 0)) return kWsaEFault;
  // With neither buffer there is nothing to resolve.
  if (!host && !serv) return kWsaHostNotFound;
  // A numeric IPv6 host carries its scope as a number ("fe80::1%5"), as the platform prints it;
  // the C library would print an interface name, so the scope is appended here.
  uint32_t scope = 0;
  // 0x02 is the bit kNiFlags maps to NI_NUMERICHOST. The scope is cleared so getnameinfo prints
  // the bare address: fe80::1 with scope 5 prints "fe80::1", and "%5" is appended below.
  if (family == kWinAfInet6 && (flags & 0x02) && host) {
    auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
    scope = in6->sin6_scope_id;
    in6->sin6_scope_id = 0;
  }
  int rc = getnameinfo(reinterpret_cast<struct sockaddr*>(&ss), len, host, hostlen, serv, servlen, linuxFlags);
  if (rc == 0 && scope != 0) {
    char suffix[16];
    int n = snprintf(suffix, sizeof suffix, "%%%u", scope);
    size_t used = strlen(host);
    // The suffix and its terminator must fit in hostlen; otherwise the call fails with kWsaEFault,
    // and host keeps the address without its scope.
    if (used + static_cast<size_t>(n) + 1 > hostlen) return kWsaEFault;
    memcpy(host + used, suffix, static_cast<size_t>(n) + 1);
  }
  // EAI_SYSTEM again becomes kWsaNoRecovery.
  return rc == EAI_SYSTEM ? kWsaNoRecovery : WsaFromEai(rc);
}

bool LinuxHostName(std::string* name) {
  // One spare byte, zeroed and left out of the length passed, keeps the name terminated even if it
  // is cut short.
  char buffer[HOST_NAME_MAX + 1] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0) return false;
  *name = buffer;
  return true;
}

int LinuxInetPton(int family, const char* text, BYTE* out) {
  int linuxFamily = 0;
  // The unspecified family is refused here because LinuxFamily accepts it; as with inet_pton, -1
  // means a bad family, 0 bad text and 1 success.
  if (family == kWinAfUnspec || !LinuxFamily(family, &linuxFamily)) return -1;
  return inet_pton(linuxFamily, text, out) == 1 ? 1 : 0;
}

bool LinuxInetNtop(int family, const BYTE* address, char* out, size_t size) {
  int linuxFamily = 0;
  // size is capped at INT_MAX before it is narrowed to socklen_t.
  if (family == kWinAfUnspec || !LinuxFamily(family, &linuxFamily) || size > INT_MAX) return false;
  return inet_ntop(linuxFamily, address, out, static_cast<socklen_t>(size)) != nullptr;
}

// inet_aton also takes the shorthand, octal and hex forms that inet_pton rejects; the address
// comes back in network order.
bool LinuxInetAton(const char* text, uint32_t* address) {
  struct in_addr a;
  if (inet_aton(text, &a) == 0) return false;
  *address = a.s_addr;
  return true;
}

size_t PlatformToLinuxAddress(const BYTE* addr, size_t length, void* linuxAddress) {
  // The caller's buffer must hold any Linux address, since the memset below clears a whole
  // sockaddr_storage.
  static_assert(sizeof(struct sockaddr_storage) <= kLinuxAddressCapacity, "room for any Linux address");
  if (!addr || length < 2) return 0;
  memset(linuxAddress, 0, sizeof(struct sockaddr_storage));
  const uint16_t family = GetU16(addr);
  // Platform IPv4 layout: family at 0, port at 2, address at 4, 16 bytes in all; port and address
  // are copied as they are, already in network order.
  if (family == kWinAfInet && length >= 16) {
    auto* in = static_cast<struct sockaddr_in*>(linuxAddress);
    in->sin_family = AF_INET;
    memcpy(&in->sin_port, addr + 2, 2);
    memcpy(&in->sin_addr, addr + 4, 4);
    return sizeof *in;
  }
  // Platform IPv6 layout: port at 2, flow info at 4, address at 8, scope at 24, 28 bytes in all;
  // flow info and scope go through GetU32 in host order.
  if (family == kWinAfInet6 && length >= 28) {
    auto* in6 = static_cast<struct sockaddr_in6*>(linuxAddress);
    in6->sin6_family = AF_INET6;
    memcpy(&in6->sin6_port, addr + 2, 2);
    in6->sin6_flowinfo = GetU32(addr + 4);
    memcpy(&in6->sin6_addr, addr + 8, 16);
    in6->sin6_scope_id = GetU32(addr + 24);
    return sizeof *in6;
  }
  return 0;
}

size_t LinuxToPlatformAddress(const void* linuxAddress, BYTE* out) {
  // Clears 28 bytes, the larger platform size, so the tail of an IPv4 result is zero; out must
  // hold 28 bytes.
  memset(out, 0, 28);
  const auto* sa = static_cast<const struct sockaddr*>(linuxAddress);
  if (sa->sa_family == AF_INET) {
    const auto* in = static_cast<const struct sockaddr_in*>(linuxAddress);
    PutU16(out, kWinAfInet);
    memcpy(out + 2, &in->sin_port, 2);
    memcpy(out + 4, &in->sin_addr, 4);
    return 16;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = static_cast<const struct sockaddr_in6*>(linuxAddress);
    PutU16(out, kWinAfInet6);
    memcpy(out + 2, &in6->sin6_port, 2);
    PutU32(out + 4, in6->sin6_flowinfo);
    memcpy(out + 8, &in6->sin6_addr, 16);
    PutU32(out + 24, in6->sin6_scope_id);
    return 28;
  }
  // Any other family gives 0, which ToPlatformAddress rejects.
  return 0;
}

// Converts an errno value to the platform's error number; any value not listed becomes 10107.
int WsaFromErrno(int linuxErrno) {
  switch (linuxErrno) {
    case 0: return 0;
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES:
    case EPERM: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE:
    case ENFILE: return 10024;
    // Example: a non-blocking recv with no data waiting fails with EAGAIN and reports 10035.
    case EAGAIN: return 10035;  // EWOULDBLOCK is the same number
    // A non-blocking connect under way: the platform reports it as "would block".
    case EINPROGRESS: return 10035;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;  // ENOTSUP is the same number
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    // Writing to a connection the peer has reset: the platform names the reset.
    case ECONNRESET:
    // EPIPE gives the same code as ECONNRESET.
    case EPIPE: return 10054;
    case ENOBUFS:
    case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETOOMANYREFS: return 10059;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    case ENOTEMPTY: return 10066;
    case EUSERS: return 10068;
    case EDQUOT: return 10069;
    case ESTALE: return 10070;
    case EREMOTE: return 10071;
    default: return 10107;
  }
}

}  // namespace vemto_platform
