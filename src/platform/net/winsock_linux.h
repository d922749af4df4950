// The layer's bridge to the Linux resolver, address texts and error numbers. Only the layer
// includes this, and tests that check other converters against the C library's; it names no
// socket type of either side: socket addresses cross it as bytes in the platform's layout.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/types.h"

namespace vemto_platform {

struct ResolvedAddress {
  int family;  // the platform's number
  int socktype;
  int protocol;
  size_t addrlen;
  BYTE addr[28];  // sockaddr_in or sockaddr_in6 in the platform's layout
  std::string canonname;
  bool hasCanonname;
};

struct ResolverHints {
  int flags;  // the platform's AI_ bits
  int family;
  int socktype;
  int protocol;
};

// Both answer 0 or the platform's WSA error code.
int LinuxGetAddrInfo(const char* node, const char* service, const ResolverHints* hints,
                     std::vector<ResolvedAddress>* out);
int LinuxGetNameInfo(const BYTE* addr, size_t addrlen, char* host, DWORD hostlen, char* serv, DWORD servlen,
                     int flags);
// The host's own name; false when it cannot be had.
bool LinuxHostName(std::string* name);

// The C library's inet_pton for the platform's family number: 1 with the 4 or 16 bytes stored,
// 0 for a text that is no address of the family, -1 for another family.
int LinuxInetPton(int family, const char* text, BYTE* out);
// The C library's inet_ntop text of 4 or 16 address bytes; false for another family or a short buffer.
bool LinuxInetNtop(int family, const BYTE* address, char* out, size_t size);
// The C library's inet_aton (dotted, short and octal forms): true with the address in network order.
bool LinuxInetAton(const char* text, uint32_t* address);

// The platform's WSA error for a Linux errno value; WSASYSCALLFAILURE for one without a counterpart.
int WsaFromErrno(int linuxErrno);

// Socket addresses between the two layouts. The platform's: family at 0 (its number), port at 2
// (network order); IPv4 address at 4 (16 bytes in all); IPv6 flow at 4, address at 8, scope at
// 24 (28 bytes). The Linux one is written into a buffer of at least kLinuxAddressCapacity bytes.
const size_t kLinuxAddressCapacity = 128;
// The Linux address's length; 0 for another family or an address shorter than its family's.
size_t PlatformToLinuxAddress(const BYTE* address, size_t length, void* linuxAddress);
// The platform address's length (16 or 28) with the bytes in out[28]; 0 for another family.
size_t LinuxToPlatformAddress(const void* linuxAddress, BYTE* out);

}  // namespace vemto_platform
