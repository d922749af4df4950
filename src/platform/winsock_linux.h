// The layer's bridge to the Linux resolver. Only the layer includes this; it names no socket type
// of either side: socket addresses cross it as bytes in the platform's layout.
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

// 1, 0 (not an address of the family), or minus the platform's WSA error code.
int LinuxInetPton(int family, const char* text, void* out);

}  // namespace vemto_platform
