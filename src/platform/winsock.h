// Socket addresses and the resolver, with the platform's layouts and numbers (AF_INET6 is 23,
// resolver errors are the WSA codes). Never include a Linux socket header beside this one: the
// names are the same and the values differ; the layer converts at the Linux call.
//
// The structures live in a namespace of their own and are brought into the global one, so their
// C++ identity (and the mangled names of the functions taking them) differs from the C library's.
// That is also what keeps getaddrinfo, freeaddrinfo and getnameinfo here from clashing with the C
// library's functions of those names at link time: ours are C++ overloads on these types, and
// the one file that calls the C library's (winsock_linux.cpp) never sees this header.
//
// Sockets are handles of the layer's own table (platform/handle_table.h), never Linux descriptor
// numbers: a SOCKET value is never reused, and select takes any number of them. Every socket is
// non-blocking underneath; a blocking call waits through platform/blocking.h, so it honours its
// thread's stop signal (WSAEINTR) and returns when another thread closes the socket (WSAEINTR).
// Sends never raise SIGPIPE: a write to a closed connection fails with WSAECONNRESET.
#pragma once

// The C library declares its own fd_set, FD_ macros and select in nearly every translation
// unit (through <stdlib.h>); it is read here first so that the platform's names below replace
// them for the rest of the unit.
#include <sys/select.h>
// Read before u_long is renamed below, so that its typedef of the name is made and kept out.
#include <sys/types.h>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/types.h"

typedef uint16_t ADDRESS_FAMILY;

// The platform's u_long is 32 bits (the C library's, from <sys/types.h>, is 64): code written for
// the platform passes a u_long* where a ULONG* is wanted (ioctlsocket).
#define u_long ULONG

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
// served (a higher request gets 2.2); below 1.0 is WSAVERNOTSUPPORTED. While no start-up is
// counted (before the first, after the last WSACleanup), the socket calls, select and the
// resolver (getaddrinfo, getnameinfo, their W forms, gethostbyname) fail with WSANOTINITIALISED;
// the address texts and byte orders need none. Unlike the platform's, the last WSACleanup does
// not close the sockets still open: calls on them fail until the next WSAStartup.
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

// ---- sockets ------------------------------------------------------------------------------

typedef UINT_PTR SOCKET;
#define INVALID_SOCKET (static_cast<SOCKET>(~static_cast<SOCKET>(0)))

#define WSA_IO_PENDING ERROR_IO_PENDING
#define WSA_IO_INCOMPLETE ERROR_IO_INCOMPLETE
#define WSA_OPERATION_ABORTED ERROR_OPERATION_ABORTED
#define WSA_INVALID_PARAMETER ERROR_INVALID_PARAMETER

#define WSA_FLAG_OVERLAPPED 0x01
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80

#define SOMAXCONN 0x7fffffff

#define SD_RECEIVE 0x00
#define SD_SEND 0x01
#define SD_BOTH 0x02

#define MSG_OOB 0x1
#define MSG_PEEK 0x2
#define MSG_DONTROUTE 0x4
#define MSG_WAITALL 0x8

#define SOL_SOCKET 0xffff
#define SO_ACCEPTCONN 0x0002
#define SO_REUSEADDR 0x0004
#define SO_LINGER 0x0080
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define SO_SNDTIMEO 0x1005
#define SO_RCVTIMEO 0x1006
#define SO_ERROR 0x1007
#define SO_CONDITIONAL_ACCEPT 0x3002
#define TCP_NODELAY 0x0001

// What an accept condition answers (WSAAccept).
#define CF_ACCEPT 0x0000
#define CF_REJECT 0x0001
#define CF_DEFER 0x0002

namespace vemto_winsock {

// The value of SO_LINGER: on, and the seconds a close waits for unsent data (0: reset at once).
struct linger {
  u_short l_onoff;
  u_short l_linger;
};

}  // namespace vemto_winsock

using vemto_winsock::linger;
typedef linger LINGER;
typedef linger* PLINGER;
typedef linger* LPLINGER;

#undef FIONREAD
#undef FIONBIO
#define FIONREAD static_cast<LONG>(0x4004667Fu)
#define FIONBIO static_cast<LONG>(0x8004667Eu)

// The platform's fd_set: a count and a list of sockets (at most FD_SETSIZE of them).
#undef FD_SETSIZE
#undef FD_SET
#undef FD_CLR
#undef FD_ISSET
#undef FD_ZERO
#define FD_SETSIZE 64

namespace vemto_winsock {

struct fd_set {
  UINT fd_count;
  SOCKET fd_array[FD_SETSIZE];
};

inline void FdSet(SOCKET s, fd_set* set) {
  for (UINT i = 0; i < set->fd_count; ++i)
    if (set->fd_array[i] == s) return;
  if (set->fd_count < FD_SETSIZE) set->fd_array[set->fd_count++] = s;
}

inline void FdClr(SOCKET s, fd_set* set) {
  for (UINT i = 0; i < set->fd_count; ++i)
    if (set->fd_array[i] == s) {
      set->fd_array[i] = set->fd_array[--set->fd_count];
      return;
    }
}

inline int FdIsSet(SOCKET s, const fd_set* set) {
  for (UINT i = 0; i < set->fd_count; ++i)
    if (set->fd_array[i] == s) return 1;
  return 0;
}

}  // namespace vemto_winsock

#define fd_set vemto_winsock::fd_set
#define FD_SET(fd, set) vemto_winsock::FdSet(static_cast<SOCKET>(fd), (set))
#define FD_CLR(fd, set) vemto_winsock::FdClr(static_cast<SOCKET>(fd), (set))
#define FD_ISSET(fd, set) vemto_winsock::FdIsSet(static_cast<SOCKET>(fd), (set))
#define FD_ZERO(set) ((set)->fd_count = 0)

typedef struct timeval TIMEVAL;

typedef struct _WSABUF {
  ULONG len;
  CHAR* buf;
} WSABUF, *LPWSABUF;

typedef OVERLAPPED WSAOVERLAPPED;
typedef OVERLAPPED* LPWSAOVERLAPPED;
typedef void(CALLBACK* LPWSAOVERLAPPED_COMPLETION_ROUTINE)(DWORD dwError, DWORD cbTransferred,
                                                            LPWSAOVERLAPPED lpOverlapped, DWORD dwFlags);
typedef unsigned int GROUP;
struct QOS;
typedef QOS* LPQOS;

// Byte order of the wire (the programs run on little-endian x86-64).
inline USHORT htons(USHORT v) { return static_cast<USHORT>((v >> 8) | (v << 8)); }
inline USHORT ntohs(USHORT v) { return htons(v); }
inline ULONG htonl(ULONG v) { return __builtin_bswap32(v); }
inline ULONG ntohl(ULONG v) { return htonl(v); }

// Families AF_INET and AF_INET6; types SOCK_STREAM, SOCK_DGRAM; protocol 0 or the type's own.
// An AF_INET6 socket takes IPv6 only (IPV6_V6ONLY on), as the platform's do by default.
// Failure: INVALID_SOCKET with the WSA error as the last error.
SOCKET socket(int af, int type, int protocol);
// Every socket takes overlapped calls; the flags are accepted (sockets are never inherited).
// lpProtocolInfo must be null and g 0.
SOCKET WSASocketW(int af, int type, int protocol, LPWSAPROTOCOL_INFOW lpProtocolInfo, GROUP g, DWORD dwFlags);
// The calls below answer 0 (or a count) on success, SOCKET_ERROR with the WSA error as the last
// error on failure.
int bind(SOCKET s, const sockaddr* name, int namelen);
int listen(SOCKET s, int backlog);
// The accepted socket takes the listening socket's blocking mode. *addrlen below the size of the
// family's address: WSAEFAULT.
SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen);
// A non-blocking socket answers WSAEWOULDBLOCK while the connection is made; select then
// reports it writable when it is up, or in the exception set when it failed (SO_ERROR says why).
int connect(SOCKET s, const sockaddr* name, int namelen);
// connect; caller and callee data and quality of service are not supported (must be null).
int WSAConnect(SOCKET s, const sockaddr* name, int namelen, LPWSABUF lpCallerData, LPWSABUF lpCalleeData,
               LPQOS lpSQOS, LPQOS lpGQOS);
// FIONBIO (0 blocking, else non-blocking) and FIONREAD (bytes that can be read at once).
int ioctlsocket(SOCKET s, LONG cmd, ULONG* argp);
// The count of sockets ready in the three sets (a socket in two sets counts twice), 0 when the
// time ran out (null: no limit). The sets are rewritten to hold only the ready sockets. At least
// one socket must be given; nfds is ignored.
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout);
// SOL_SOCKET: SO_ERROR (get; reads and clears the pending error), SO_SNDBUF, SO_RCVBUF (the size
// set is the size read back; a send buffer of 0 leaves the send path to the layer's overlapped
// queue and the kernel's own sizing), SO_REUSEADDR (several sockets that all set it may bind one
// address and port; one that did not is never taken over), SO_SNDTIMEO and SO_RCVTIMEO (a DWORD
// of milliseconds, 0: no limit; a blocking send or receive that waits longer fails with
// WSAETIMEDOUT), SO_CONDITIONAL_ACCEPT (kept and read back; see WSAAccept), SO_ACCEPTCONN (get:
// whether the socket listens), SO_LINGER (a linger record). IPPROTO_TCP: TCP_NODELAY. Others:
// WSAENOPROTOOPT. Values are 4-byte integers (BOOL, DWORD) unless said otherwise.
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int getsockname(SOCKET s, sockaddr* name, int* namelen);
// Flags MSG_OOB, MSG_DONTROUTE (send) and MSG_OOB, MSG_PEEK, MSG_WAITALL (receive).
int send(SOCKET s, const char* buf, int len, int flags);
// 0 when the peer closed the connection (or for an empty datagram). A datagram longer than the
// buffer fills it and answers SOCKET_ERROR with WSAEMSGSIZE; the rest of it is gone.
int recv(SOCKET s, char* buf, int len, int flags);
int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen);
int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen);
// SD_SEND while overlapped sends are queued takes effect once they have gone out.
int shutdown(SOCKET s, int how);
// Completes every overlapped operation still queued on the socket as cancelled (its event
// signalled) before it returns, and makes calls blocked on it in other threads return WSAEINTR.
int closesocket(SOCKET s);

// Overlapped calls. One reactor thread of the layer completes them, in the order they were
// posted per socket and direction; each completion stores the result in the OVERLAPPED and
// signals its hEvent; a post that is queued clears the event first. 0: done at once (the event
// is signalled all the same); SOCKET_ERROR with WSA_IO_PENDING: queued; any other error: nothing
// was posted and nothing will be signalled. A receive completes as soon as some bytes are there
// (0 bytes: the peer closed). Completion routines are not supported (WSAEINVAL); lpOverlapped
// null makes the call a blocking one.
int WSASend(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent, DWORD dwFlags,
            LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
int WSARecv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesRecvd, LPDWORD lpFlags,
            LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
// TRUE with the byte count when the operation completed well. FALSE with the last error
// WSA_IO_INCOMPLETE while it is queued (fWait waits on its hEvent instead, which must be set),
// WSA_OPERATION_ABORTED when it was cancelled, or the error it failed with.
BOOL WSAGetOverlappedResult(SOCKET s, LPWSAOVERLAPPED lpOverlapped, LPDWORD lpcbTransfer, BOOL fWait,
                            LPDWORD lpdwFlags);
// Ends the receive direction: queued receives complete with 0 bytes. Disconnect data is not
// supported (must be null).
int WSARecvDisconnect(SOCKET s, LPWSABUF lpInboundDisconnectData);

// The condition WSAAccept runs for each connection: caller and callee ids are the remote and the
// local socket address (in the WSABUF's bytes); data, quality of service and group are not given
// (null). Answers CF_ACCEPT or CF_REJECT.
typedef int(CALLBACK* LPCONDITIONPROC)(LPWSABUF lpCallerId, LPWSABUF lpCallerData, LPQOS lpSQOS, LPQOS lpGQOS,
                                       LPWSABUF lpCalleeId, LPWSABUF lpCalleeData, GROUP* g,
                                       DWORD_PTR dwCallbackData);
// accept, with a condition run on each connection before it is handed out. Linux cannot refuse a
// connection before its handshake, so the connection is taken first (with SO_CONDITIONAL_ACCEPT
// on or off alike) and a CF_REJECT closes it with a reset (SO_LINGER {1, 0}): the client sees
// its connection reset without a byte exchanged, and the call fails with WSAECONNREFUSED. CF_DEFER
// cannot keep the connection queued here: it is reset too and the call fails with WSAEOPNOTSUPP.
// Without a condition it is accept.
SOCKET WSAAccept(SOCKET s, sockaddr* addr, LPINT addrlen, LPCONDITIONPROC lpfnCondition, DWORD_PTR dwCallbackData);

namespace vemto_platform {

// The uid of the process that owns the other end of a TCP connection over loopback (127.0.0.0/8
// or ::1), through the kernel's socket diagnostics; both ends must be in the caller's network
// namespace. No platform call gives this: admission by the peer's account rests on it. false
// with the last error set: WSAENOTSOCK, WSAENOTCONN, WSAEOPNOTSUPP (not a TCP connection over
// loopback), ERROR_NOT_FOUND (the peer socket is gone), or the error of the query.
bool LoopbackPeerUid(SOCKET s, uid_t* uid);
// The address of the other end of the connection the calling thread accepted last through accept
// or WSAAccept (still open or not): false when the thread has accepted none. The virtual adapter's
// device ties its fast-PPP control to that connection.
bool LastAcceptedPeer(sockaddr_storage* peer, int* length);

}  // namespace vemto_platform
