// Socket addresses and the resolver, with the platform's layouts and numbers (AF_INET6 is 23,
// resolver errors are the WSA codes). Never include a Linux socket header beside this one: the
// names are the same and the values differ; the layer converts at the Linux call.
//
// The structures live in a namespace of their own and are brought into the global one, so their
// C++ identity (and the mangled names of the functions taking them) differs from the C library's.
// That is also what keeps getaddrinfo, freeaddrinfo and getnameinfo here from clashing with the C
// library's functions of those names at link time: ours are C++ overloads on these types, and
// the one file that calls the C library's (winsock_linux.cpp) never sees this header.
#pragma once

#include "platform/types.h"

typedef uint16_t ADDRESS_FAMILY;

#define AF_UNSPEC 0
#define AF_INET 2
#define AF_INET6 23

#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_RAW 3

#define IPPROTO_TCP 6
#define IPPROTO_UDP 17

#define AI_PASSIVE 0x00000001
#define AI_CANONNAME 0x00000002
#define AI_NUMERICHOST 0x00000004
#define AI_NUMERICSERV 0x00000008
#define AI_ALL 0x00000100
#define AI_ADDRCONFIG 0x00000400
#define AI_V4MAPPED 0x00000800

#define NI_NOFQDN 0x01
#define NI_NUMERICHOST 0x02
#define NI_NAMEREQD 0x04
#define NI_NUMERICSERV 0x08
#define NI_DGRAM 0x10

#define NI_MAXHOST 1025
#define NI_MAXSERV 32

// Resolver and socket errors (the resolver returns them and sets the last error to them).
#define WSA_NOT_ENOUGH_MEMORY 8L
#define WSAEFAULT 10014L
#define WSAEINVAL 10022L
#define WSAESOCKTNOSUPPORT 10044L
#define WSAEAFNOSUPPORT 10047L
#define WSATYPE_NOT_FOUND 10109L
#define WSAHOST_NOT_FOUND 11001L
#define WSATRY_AGAIN 11002L
#define WSANO_RECOVERY 11003L
#define WSANO_DATA 11004L

#define EAI_AGAIN WSATRY_AGAIN
#define EAI_BADFLAGS WSAEINVAL
#define EAI_FAIL WSANO_RECOVERY
#define EAI_FAMILY WSAEAFNOSUPPORT
#define EAI_MEMORY WSA_NOT_ENOUGH_MEMORY
#define EAI_NONAME WSAHOST_NOT_FOUND
#define EAI_SERVICE WSATYPE_NOT_FOUND
#define EAI_SOCKTYPE WSAESOCKTNOSUPPORT

namespace vemto_winsock {

struct in_addr {
  union {
    struct {
      UCHAR s_b1, s_b2, s_b3, s_b4;
    } S_un_b;
    struct {
      USHORT s_w1, s_w2;
    } S_un_w;
    ULONG S_addr;
  } S_un;
};

struct in6_addr {
  union {
    UCHAR Byte[16];
    USHORT Word[8];
  } u;
};

struct sockaddr {
  ADDRESS_FAMILY sa_family;
  CHAR sa_data[14];
};

struct sockaddr_in {
  ADDRESS_FAMILY sin_family;
  USHORT sin_port;
  in_addr sin_addr;
  CHAR sin_zero[8];
};

struct sockaddr_in6 {
  ADDRESS_FAMILY sin6_family;
  USHORT sin6_port;
  ULONG sin6_flowinfo;
  in6_addr sin6_addr;
  ULONG sin6_scope_id;
};

struct sockaddr_storage {
  ADDRESS_FAMILY ss_family;
  CHAR __ss_pad1[6];
  int64_t __ss_align;
  CHAR __ss_pad2[112];
};

struct addrinfo {
  int ai_flags;
  int ai_family;
  int ai_socktype;
  int ai_protocol;
  size_t ai_addrlen;
  char* ai_canonname;
  sockaddr* ai_addr;
  addrinfo* ai_next;
};

}  // namespace vemto_winsock

using vemto_winsock::addrinfo;
using vemto_winsock::in6_addr;
using vemto_winsock::in_addr;
using vemto_winsock::sockaddr;
using vemto_winsock::sockaddr_in;
using vemto_winsock::sockaddr_in6;
using vemto_winsock::sockaddr_storage;

#define s_addr S_un.S_addr
#define s6_addr u.Byte

typedef in_addr IN_ADDR;
typedef in6_addr IN6_ADDR;
typedef sockaddr SOCKADDR;
typedef sockaddr* PSOCKADDR;
typedef sockaddr* LPSOCKADDR;
typedef sockaddr_in SOCKADDR_IN;
typedef sockaddr_in6 SOCKADDR_IN6;
typedef sockaddr_storage SOCKADDR_STORAGE;
typedef addrinfo ADDRINFOA;
typedef addrinfo* PADDRINFOA;

static_assert(sizeof(sockaddr_in) == 16 && sizeof(sockaddr_in6) == 28 && sizeof(sockaddr_storage) == 128,
              "the platform's socket-address sizes");

// Resolves a host and/or service; 0 with *ppResult set, else a WSA error code (also the last error).
INT getaddrinfo(const char* pNodeName, const char* pServiceName, const ADDRINFOA* pHints, PADDRINFOA* ppResult);
void freeaddrinfo(PADDRINFOA pAddrInfo);
// Host and service texts of a socket address; 0 or a WSA error code (also the last error).
INT getnameinfo(const SOCKADDR* pSockaddr, int SockaddrLength, char* pNodeBuffer, DWORD NodeBufferSize,
                char* pServiceBuffer, DWORD ServiceBufferSize, INT Flags);

// A numeric address text into its binary form (in_addr for AF_INET, in6_addr for AF_INET6):
// 1; 0 when the text is no address of the family (IPv4 in dotted decimal only, IPv6 without a
// scope); -1 with the last error WSAEAFNOSUPPORT or WSAEFAULT.
INT inet_pton(INT Family, PCSTR pszAddrString, PVOID pAddrBuf);
