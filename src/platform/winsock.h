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

#define INADDR_ANY 0x00000000UL
#define INADDR_LOOPBACK 0x7f000001UL
#define INADDR_NONE 0xffffffffUL

#define INET_ADDRSTRLEN 22
#define INET6_ADDRSTRLEN 65

#define SOCKET_ERROR (-1)

// Resolver and socket errors (the resolver returns them and sets the last error to them).
#define WSA_NOT_ENOUGH_MEMORY 8L
#define WSAEINTR 10004L
#define WSAEBADF 10009L
#define WSAEACCES 10013L
#define WSAEFAULT 10014L
#define WSAEINVAL 10022L
#define WSAEMFILE 10024L
#define WSAEWOULDBLOCK 10035L
#define WSAEINPROGRESS 10036L
#define WSAEALREADY 10037L
#define WSAENOTSOCK 10038L
#define WSAEDESTADDRREQ 10039L
#define WSAEMSGSIZE 10040L
#define WSAEPROTOTYPE 10041L
#define WSAENOPROTOOPT 10042L
#define WSAEPROTONOSUPPORT 10043L
#define WSAESOCKTNOSUPPORT 10044L
#define WSAEOPNOTSUPP 10045L
#define WSAEPFNOSUPPORT 10046L
#define WSAEAFNOSUPPORT 10047L
#define WSAEADDRINUSE 10048L
#define WSAEADDRNOTAVAIL 10049L
#define WSAENETDOWN 10050L
#define WSAENETUNREACH 10051L
#define WSAENETRESET 10052L
#define WSAECONNABORTED 10053L
#define WSAECONNRESET 10054L
#define WSAENOBUFS 10055L
#define WSAEISCONN 10056L
#define WSAENOTCONN 10057L
#define WSAESHUTDOWN 10058L
#define WSAETOOMANYREFS 10059L
#define WSAETIMEDOUT 10060L
#define WSAECONNREFUSED 10061L
#define WSAELOOP 10062L
#define WSAENAMETOOLONG 10063L
#define WSAEHOSTDOWN 10064L
#define WSAEHOSTUNREACH 10065L
#define WSAENOTEMPTY 10066L
#define WSAEPROCLIM 10067L
#define WSAEUSERS 10068L
#define WSAEDQUOT 10069L
#define WSAESTALE 10070L
#define WSAEREMOTE 10071L
#define WSASYSNOTREADY 10091L
#define WSAVERNOTSUPPORTED 10092L
#define WSANOTINITIALISED 10093L
#define WSAEDISCON 10101L
#define WSASYSCALLFAILURE 10107L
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

struct addrinfoW {
  int ai_flags;
  int ai_family;
  int ai_socktype;
  int ai_protocol;
  size_t ai_addrlen;
  PWSTR ai_canonname;
  sockaddr* ai_addr;
  addrinfoW* ai_next;
};

struct hostent {
  char* h_name;
  char** h_aliases;
  short h_addrtype;
  short h_length;
  char** h_addr_list;
};

}  // namespace vemto_winsock

using vemto_winsock::addrinfo;
using vemto_winsock::addrinfoW;
using vemto_winsock::hostent;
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
typedef addrinfoW ADDRINFOW;
typedef addrinfoW* PADDRINFOW;
typedef hostent HOSTENT;

// The start-up record, in the layout of 64-bit programs.
#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128
struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
};
typedef WSADATA* LPWSADATA;

// Provider records are never needed here: there is one provider, used for every family.
struct WSAPROTOCOL_INFOA;
struct WSAPROTOCOL_INFOW;
typedef WSAPROTOCOL_INFOA* LPWSAPROTOCOL_INFOA;
typedef WSAPROTOCOL_INFOW* LPWSAPROTOCOL_INFOW;

static_assert(sizeof(sockaddr_in) == 16 && sizeof(sockaddr_in6) == 28 && sizeof(sockaddr_storage) == 128,
              "the platform's socket-address sizes");

// Resolves a host and/or service; 0 with *ppResult set, else a WSA error code (also the last error).
INT getaddrinfo(const char* pNodeName, const char* pServiceName, const ADDRINFOA* pHints, PADDRINFOA* ppResult);
void freeaddrinfo(PADDRINFOA pAddrInfo);
// Host and service texts of a socket address; 0 or a WSA error code (also the last error).
INT getnameinfo(const SOCKADDR* pSockaddr, int SockaddrLength, char* pNodeBuffer, DWORD NodeBufferSize,
                char* pServiceBuffer, DWORD ServiceBufferSize, INT Flags);
INT GetAddrInfoW(PCWSTR pNodeName, PCWSTR pServiceName, const ADDRINFOW* pHints, PADDRINFOW* ppResult);
void FreeAddrInfoW(PADDRINFOW pAddrInfo);
INT GetNameInfoW(const SOCKADDR* pSockaddr, int SockaddrLength, PWCHAR pNodeBuffer, DWORD NodeBufferSize,
                 PWCHAR pServiceBuffer, DWORD ServiceBufferSize, INT Flags);
// The IPv4 entry of a name (the local host for ""): per-thread storage, valid until the thread's
// next call; null with the last error set when there is none.
hostent* gethostbyname(const char* name);

// Start-ups are counted; each successful WSAStartup wants its WSACleanup. Versions 1.0 to 2.2 are
// served (a higher request gets 2.2); below 1.0 is WSAVERNOTSUPPORTED. Nothing else in this layer
// needs a start-up: Linux has no socket library to load.
int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
// 0, or SOCKET_ERROR with WSANOTINITIALISED when no start-up is left.
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int iError);

// Dotted text (also the short and octal forms) to an address in network order; INADDR_NONE
// when the text is none (also for "255.255.255.255" itself).
ULONG inet_addr(const char* cp);
// Dotted text of the address, in per-thread storage valid until the thread's next call.
char* inet_ntoa(in_addr in);
// 1 with the 4 or 16 address bytes stored, 0 for a text that is no address of the family,
// -1 with WSAEAFNOSUPPORT (or WSAEFAULT for a null pointer) as the last error.
INT inet_pton(INT Family, PCSTR pszAddrString, PVOID pAddrBuf);
INT InetPtonW(INT Family, PCWSTR pszAddrString, PVOID pAddrBuf);
// Socket address to text: "a.b.c.d" or "a.b.c.d:port"; "addr%scope" or "[addr%scope]:port";
// the port only when it is not 0, the scope only when it is not 0. 0, or SOCKET_ERROR with
// WSAEFAULT (and *lpdwAddressStringLength set to the characters needed, terminator included)
// for a short buffer, WSAEINVAL for another family.
INT WSAAddressToStringA(LPSOCKADDR lpsaAddress, DWORD dwAddressLength, LPWSAPROTOCOL_INFOA lpProtocolInfo,
                        LPSTR lpszAddressString, LPDWORD lpdwAddressStringLength);
INT WSAAddressToStringW(LPSOCKADDR lpsaAddress, DWORD dwAddressLength, LPWSAPROTOCOL_INFOW lpProtocolInfo,
                        LPWSTR lpszAddressString, LPDWORD lpdwAddressStringLength);
// The text forms above back into a socket address of the family (AF_INET or AF_INET6); the
// scope is numeric. 0 with *lpAddressLength set, or SOCKET_ERROR with WSAEINVAL for a text
// that is no address, WSAEFAULT when *lpAddressLength is too small.
INT WSAStringToAddressA(LPSTR AddressString, INT AddressFamily, LPWSAPROTOCOL_INFOA lpProtocolInfo,
                        LPSOCKADDR lpAddress, LPINT lpAddressLength);
INT WSAStringToAddressW(LPWSTR AddressString, INT AddressFamily, LPWSAPROTOCOL_INFOW lpProtocolInfo,
                        LPSOCKADDR lpAddress, LPINT lpAddressLength);
