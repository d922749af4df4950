// IP Helper: routes, interfaces and addresses of the caller's network namespace, read and written
// over rtnetlink and given in the platform's records, and the notifications of their changes.
// Addresses and masks in these records are in network byte order; interface indexes are the
// kernel's. The kernel keeps no route age: dwForwardAge and Age are 0.
//
// How the kernel's routing maps onto the platform's route table (reads and writes alike):
// - The table lists the main table's unicast routes and, from the local table, its local
//   entries as the kernel keeps them (each own address, and on loopback 127.0.0.0/8 as well):
//   host routes on their interface with no next hop, as the platform lists its own addresses.
//   Other tables and route kinds (broadcast, multicast, blackhole...) are not listed. Writes go
//   to the main table only: deleting or setting a listed local entry answers ERROR_NOT_FOUND.
//   The loopback link is index 1 in every namespace, as the platform's loopback interface is.
// - Interface metrics are kept by the layer per network namespace, family and interface (0 until
//   set; SetIpInterfaceEntry and remote-access entry metrics set them); the kernel has none. A
//   route's metric is the kernel priority less its interface's metric (not below 0), and a write
//   gives the kernel the row's metric plus it, so reads and writes round-trip. Setting an
//   interface metric leaves the kernel's routes as they are (their row metrics move by the
//   change). UseAutomaticMetric and DisableDefaultRoutes are kept and read back; they have no
//   kernel effect. The kept state belongs to this process.
// - The kernel turns an IPv6 route of priority 0 into 1024: an IPv6 row written with metric 0
//   (after the interface metric) reads back as 1024 less the interface metric.
// - A next hop equal to the interface's own address is written as given (the kernel accepts it
//   on a point-to-point link) and read back as written.
// - Creating a route that exists (same destination, prefix, next hop and interface) answers
//   ERROR_OBJECT_ALREADY_EXISTS; a route to the same prefix through another next hop is added
//   beside the first (IPv4: a second entry; IPv6: the kernel's multipath route, listed one row per
//   next hop). Setting or deleting a route that does not exist answers ERROR_NOT_FOUND; setting
//   or deleting one next hop leaves the others.
// - Exact restore: for each route the layer deletes, it keeps the kernel attributes the row does
//   not carry (protocol, scope, preferred source, flags, route metrics, preference), keyed by
//   namespace, destination, prefix, next hop and interface, and writes them back when that route
//   is created again, so the re-created route is the one deleted. The store is this process's and
//   bounded (the oldest kept entries are dropped first).
// - Created routes otherwise carry the kernel protocol "static", link scope when there is no next
//   hop, and are read back with MIB_IPPROTO_NETMGMT.
#pragma once

#include "platform/files.h"
#include "platform/types.h"
#include "platform/winsock.h"

typedef ULONG IF_INDEX;
typedef ULONG IFTYPE;

#define ANY_SIZE 1

// ---- IPv4 routes

#define MIB_IPROUTE_TYPE_OTHER 1
#define MIB_IPROUTE_TYPE_INVALID 2
#define MIB_IPROUTE_TYPE_DIRECT 3
#define MIB_IPROUTE_TYPE_INDIRECT 4

#define MIB_IPROUTE_METRIC_UNUSED 0xFFFFFFFFu

#define MIB_IPPROTO_OTHER 1
#define MIB_IPPROTO_LOCAL 2
#define MIB_IPPROTO_NETMGMT 3
#define MIB_IPPROTO_ICMP 4
#define MIB_IPPROTO_RIP 8
#define MIB_IPPROTO_OSPF 13
#define MIB_IPPROTO_BGP 14
#define MIB_IPPROTO_NT_AUTOSTATIC 10002
#define MIB_IPPROTO_NT_STATIC 10006
#define MIB_IPPROTO_NT_STATIC_NON_DOD 10007

struct MIB_IPFORWARDROW {
  DWORD dwForwardDest;
  DWORD dwForwardMask;
  DWORD dwForwardPolicy;
  DWORD dwForwardNextHop;  // 0 for a route on the link itself
  IF_INDEX dwForwardIfIndex;
  DWORD dwForwardType;
  DWORD dwForwardProto;
  DWORD dwForwardAge;
  DWORD dwForwardNextHopAS;
  DWORD dwForwardMetric1;
  DWORD dwForwardMetric2;
  DWORD dwForwardMetric3;
  DWORD dwForwardMetric4;
  DWORD dwForwardMetric5;
};
typedef MIB_IPFORWARDROW* PMIB_IPFORWARDROW;
static_assert(sizeof(MIB_IPFORWARDROW) == 56, "the platform's forward row");

struct MIB_IPFORWARDTABLE {
  DWORD dwNumEntries;
  MIB_IPFORWARDROW table[ANY_SIZE];
};
typedef MIB_IPFORWARDTABLE* PMIB_IPFORWARDTABLE;
static_assert(sizeof(MIB_IPFORWARDTABLE) == 60, "count and one row");

// ---- IPv4 addresses

#define MIB_IPADDR_PRIMARY 0x0001
#define MIB_IPADDR_DYNAMIC 0x0004
#define MIB_IPADDR_DISCONNECTED 0x0008
#define MIB_IPADDR_DELETED 0x0040
#define MIB_IPADDR_TRANSIENT 0x0080

struct MIB_IPADDRROW {
  DWORD dwAddr;
  IF_INDEX dwIndex;
  DWORD dwMask;
  DWORD dwBCastAddr;
  DWORD dwReasmSize;
  unsigned short unused1;
  unsigned short wType;
};
typedef MIB_IPADDRROW* PMIB_IPADDRROW;

struct MIB_IPADDRTABLE {
  DWORD dwNumEntries;
  MIB_IPADDRROW table[ANY_SIZE];
};
typedef MIB_IPADDRTABLE* PMIB_IPADDRTABLE;
static_assert(sizeof(MIB_IPADDRTABLE) == 28, "count and one row");

// ---- Adapters and their addresses

#define MAX_ADAPTER_ADDRESS_LENGTH 8
#define MAX_DHCPV6_DUID_LENGTH 130

#define GAA_FLAG_SKIP_UNICAST 0x0001
#define GAA_FLAG_SKIP_ANYCAST 0x0002
#define GAA_FLAG_SKIP_MULTICAST 0x0004
#define GAA_FLAG_SKIP_DNS_SERVER 0x0008
#define GAA_FLAG_INCLUDE_PREFIX 0x0010
#define GAA_FLAG_SKIP_FRIENDLY_NAME 0x0020
#define GAA_FLAG_INCLUDE_WINS_INFO 0x0040
#define GAA_FLAG_INCLUDE_GATEWAYS 0x0080
#define GAA_FLAG_INCLUDE_ALL_INTERFACES 0x0100
#define GAA_FLAG_INCLUDE_ALL_COMPARTMENTS 0x0200
#define GAA_FLAG_INCLUDE_TUNNEL_BINDINGORDER 0x0400

#define IP_ADAPTER_DHCP_ENABLED 0x00000004
#define IP_ADAPTER_RECEIVE_ONLY 0x00000008
#define IP_ADAPTER_NO_MULTICAST 0x00000010
#define IP_ADAPTER_IPV4_ENABLED 0x00000080
#define IP_ADAPTER_IPV6_ENABLED 0x00000100

#define IF_TYPE_OTHER 1
#define IF_TYPE_ETHERNET_CSMACD 6
#define IF_TYPE_PPP 23
#define IF_TYPE_SOFTWARE_LOOPBACK 24
#define IF_TYPE_IEEE80211 71
#define IF_TYPE_TUNNEL 131

enum IF_OPER_STATUS {
  IfOperStatusUp = 1,
  IfOperStatusDown,
  IfOperStatusTesting,
  IfOperStatusUnknown,
  IfOperStatusDormant,
  IfOperStatusNotPresent,
  IfOperStatusLowerLayerDown,
};

enum IP_PREFIX_ORIGIN {
  IpPrefixOriginOther = 0,
  IpPrefixOriginManual,
  IpPrefixOriginWellKnown,
  IpPrefixOriginDhcp,
  IpPrefixOriginRouterAdvertisement,
  IpPrefixOriginUnchanged = 16,
};

enum IP_SUFFIX_ORIGIN {
  IpSuffixOriginOther = 0,
  IpSuffixOriginManual,
  IpSuffixOriginWellKnown,
  IpSuffixOriginDhcp,
  IpSuffixOriginLinkLayerAddress,
  IpSuffixOriginRandom,
  IpSuffixOriginUnchanged = 16,
};

enum IP_DAD_STATE {
  IpDadStateInvalid = 0,
  IpDadStateTentative,
  IpDadStateDuplicate,
  IpDadStateDeprecated,
  IpDadStatePreferred,
};

enum NET_IF_CONNECTION_TYPE {
  NET_IF_CONNECTION_DEDICATED = 1,
  NET_IF_CONNECTION_PASSIVE = 2,
  NET_IF_CONNECTION_DEMAND = 3,
  NET_IF_CONNECTION_MAXIMUM = 4,
};

enum TUNNEL_TYPE {
  TUNNEL_TYPE_NONE = 0,
  TUNNEL_TYPE_OTHER = 1,
};

union NET_LUID {
  ULONG64 Value;
  struct {
    ULONG64 Reserved : 24;
    ULONG64 NetLuidIndex : 24;
    ULONG64 IfType : 16;
  } Info;
};
typedef NET_LUID IF_LUID;

struct SOCKET_ADDRESS {
  LPSOCKADDR lpSockaddr;
  INT iSockaddrLength;
};

// The address records share a head: a length and a flags or reserved word, then the link.
struct IP_ADAPTER_UNICAST_ADDRESS {
  ULONG Length;
  DWORD Flags;
  IP_ADAPTER_UNICAST_ADDRESS* Next;
  SOCKET_ADDRESS Address;
  IP_PREFIX_ORIGIN PrefixOrigin;
  IP_SUFFIX_ORIGIN SuffixOrigin;
  IP_DAD_STATE DadState;
  ULONG ValidLifetime;
  ULONG PreferredLifetime;
  ULONG LeaseLifetime;
  UINT8 OnLinkPrefixLength;
};

struct IP_ADAPTER_ANYCAST_ADDRESS {
  ULONG Length;
  DWORD Flags;
  IP_ADAPTER_ANYCAST_ADDRESS* Next;
  SOCKET_ADDRESS Address;
};
typedef IP_ADAPTER_ANYCAST_ADDRESS IP_ADAPTER_MULTICAST_ADDRESS;

struct IP_ADAPTER_DNS_SERVER_ADDRESS {
  ULONG Length;
  DWORD Reserved;
  IP_ADAPTER_DNS_SERVER_ADDRESS* Next;
  SOCKET_ADDRESS Address;
};
typedef IP_ADAPTER_DNS_SERVER_ADDRESS IP_ADAPTER_WINS_SERVER_ADDRESS;
typedef IP_ADAPTER_DNS_SERVER_ADDRESS IP_ADAPTER_GATEWAY_ADDRESS;

struct IP_ADAPTER_PREFIX {
  ULONG Length;
  DWORD Flags;
  IP_ADAPTER_PREFIX* Next;
  SOCKET_ADDRESS Address;
  ULONG PrefixLength;
};

struct IP_ADAPTER_DNS_SUFFIX {
  IP_ADAPTER_DNS_SUFFIX* Next;
  WCHAR String[256];
};

struct IP_ADAPTER_ADDRESSES {
  ULONG Length;
  IF_INDEX IfIndex;
  IP_ADAPTER_ADDRESSES* Next;
  PCHAR AdapterName;
  IP_ADAPTER_UNICAST_ADDRESS* FirstUnicastAddress;
  IP_ADAPTER_ANYCAST_ADDRESS* FirstAnycastAddress;
  IP_ADAPTER_MULTICAST_ADDRESS* FirstMulticastAddress;
  IP_ADAPTER_DNS_SERVER_ADDRESS* FirstDnsServerAddress;
  PWCHAR DnsSuffix;
  PWCHAR Description;
  PWCHAR FriendlyName;
  BYTE PhysicalAddress[MAX_ADAPTER_ADDRESS_LENGTH];
  ULONG PhysicalAddressLength;
  ULONG Flags;
  ULONG Mtu;
  IFTYPE IfType;
  IF_OPER_STATUS OperStatus;
  IF_INDEX Ipv6IfIndex;
  ULONG ZoneIndices[16];
  IP_ADAPTER_PREFIX* FirstPrefix;
  ULONG64 TransmitLinkSpeed;
  ULONG64 ReceiveLinkSpeed;
  IP_ADAPTER_WINS_SERVER_ADDRESS* FirstWinsServerAddress;
  IP_ADAPTER_GATEWAY_ADDRESS* FirstGatewayAddress;
  ULONG Ipv4Metric;
  ULONG Ipv6Metric;
  IF_LUID Luid;
  SOCKET_ADDRESS Dhcpv4Server;
  ULONG CompartmentId;
  GUID NetworkGuid;
  NET_IF_CONNECTION_TYPE ConnectionType;
  TUNNEL_TYPE TunnelType;
  SOCKET_ADDRESS Dhcpv6Server;
  BYTE Dhcpv6ClientDuid[MAX_DHCPV6_DUID_LENGTH];
  ULONG Dhcpv6ClientDuidLength;
  ULONG Dhcpv6Iaid;
  IP_ADAPTER_DNS_SUFFIX* FirstDnsSuffix;
};
typedef IP_ADAPTER_ADDRESSES* PIP_ADAPTER_ADDRESSES;

// ---- Adapters: the IPv4 adapter records

#define MAX_ADAPTER_NAME_LENGTH 256
#define MAX_ADAPTER_DESCRIPTION_LENGTH 128

struct IP_ADDRESS_STRING {
  char String[4 * 4];
};
typedef IP_ADDRESS_STRING IP_MASK_STRING;

struct IP_ADDR_STRING {
  IP_ADDR_STRING* Next;
  IP_ADDRESS_STRING IpAddress;
  IP_MASK_STRING IpMask;
  DWORD Context;
};
typedef IP_ADDR_STRING* PIP_ADDR_STRING;
static_assert(sizeof(IP_ADDR_STRING) == 48, "the platform's address text record");

struct IP_ADAPTER_INFO {
  IP_ADAPTER_INFO* Next;
  DWORD ComboIndex;
  char AdapterName[MAX_ADAPTER_NAME_LENGTH + 4];
  char Description[MAX_ADAPTER_DESCRIPTION_LENGTH + 4];
  UINT AddressLength;
  BYTE Address[MAX_ADAPTER_ADDRESS_LENGTH];
  DWORD Index;
  UINT Type;  // MIB_IF_TYPE_*
  UINT DhcpEnabled;
  PIP_ADDR_STRING CurrentIpAddress;
  IP_ADDR_STRING IpAddressList;
  IP_ADDR_STRING GatewayList;
  IP_ADDR_STRING DhcpServer;
  BOOL HaveWins;
  IP_ADDR_STRING PrimaryWinsServer;
  IP_ADDR_STRING SecondaryWinsServer;
  int64_t LeaseObtained;  // seconds since 1970, as the platform's 64-bit time_t
  int64_t LeaseExpires;
};
typedef IP_ADAPTER_INFO* PIP_ADAPTER_INFO;
static_assert(sizeof(IP_ADAPTER_INFO) == 704, "the platform's adapter record (x86-64)");

// ---- Interfaces: the interface row

#define MAX_INTERFACE_NAME_LEN 256
#define MAXLEN_PHYSADDR 8
#define MAXLEN_IFDESCR 256

#define MIB_IF_ADMIN_STATUS_UP 1
#define MIB_IF_ADMIN_STATUS_DOWN 2
#define MIB_IF_ADMIN_STATUS_TESTING 3

enum INTERNAL_IF_OPER_STATUS {
  IF_OPER_STATUS_NON_OPERATIONAL = 0,
  IF_OPER_STATUS_UNREACHABLE = 1,
  IF_OPER_STATUS_DISCONNECTED = 2,
  IF_OPER_STATUS_CONNECTING = 3,
  IF_OPER_STATUS_CONNECTED = 4,
  IF_OPER_STATUS_OPERATIONAL = 5,
};
#define MIB_IF_OPER_STATUS_NON_OPERATIONAL IF_OPER_STATUS_NON_OPERATIONAL
#define MIB_IF_OPER_STATUS_UNREACHABLE IF_OPER_STATUS_UNREACHABLE
#define MIB_IF_OPER_STATUS_DISCONNECTED IF_OPER_STATUS_DISCONNECTED
#define MIB_IF_OPER_STATUS_CONNECTING IF_OPER_STATUS_CONNECTING
#define MIB_IF_OPER_STATUS_CONNECTED IF_OPER_STATUS_CONNECTED
#define MIB_IF_OPER_STATUS_OPERATIONAL IF_OPER_STATUS_OPERATIONAL

#define MIB_IF_TYPE_OTHER 1
#define MIB_IF_TYPE_ETHERNET 6
#define MIB_IF_TYPE_PPP 23
#define MIB_IF_TYPE_LOOPBACK 24

struct MIB_IFROW {
  WCHAR wszName[MAX_INTERFACE_NAME_LEN];
  IF_INDEX dwIndex;
  IFTYPE dwType;
  DWORD dwMtu;
  DWORD dwSpeed;
  DWORD dwPhysAddrLen;
  UCHAR bPhysAddr[MAXLEN_PHYSADDR];
  DWORD dwAdminStatus;
  INTERNAL_IF_OPER_STATUS dwOperStatus;
  DWORD dwLastChange;
  DWORD dwInOctets;
  DWORD dwInUcastPkts;
  DWORD dwInNUcastPkts;
  DWORD dwInDiscards;
  DWORD dwInErrors;
  DWORD dwInUnknownProtos;
  DWORD dwOutOctets;
  DWORD dwOutUcastPkts;
  DWORD dwOutNUcastPkts;
  DWORD dwOutDiscards;
  DWORD dwOutErrors;
  DWORD dwOutQLen;
  DWORD dwDescrLen;
  UCHAR bDescr[MAXLEN_IFDESCR];
};
typedef MIB_IFROW* PMIB_IFROW;
static_assert(sizeof(MIB_IFROW) == 860, "the platform's interface row");

// ---- Change notifications

enum MIB_NOTIFICATION_TYPE {
  MibParameterNotification = 0,
  MibAddInstance = 1,
  MibDeleteInstance = 2,
  MibInitialNotification = 3,
};
typedef MIB_NOTIFICATION_TYPE* PMIB_NOTIFICATION_TYPE;

enum NL_ROUTER_DISCOVERY_BEHAVIOR {
  RouterDiscoveryDisabled = 0,
  RouterDiscoveryEnabled = 1,
  RouterDiscoveryDhcp = 2,
  RouterDiscoveryUnchanged = -1,
};

enum NL_LINK_LOCAL_ADDRESS_BEHAVIOR {
  LinkLocalAlwaysOff = 0,
  LinkLocalDelayed = 1,
  LinkLocalAlwaysOn = 2,
  LinkLocalUnchanged = -1,
};

struct NL_INTERFACE_OFFLOAD_ROD {
  BOOLEAN NlChecksumSupported : 1;
  BOOLEAN NlOptionsSupported : 1;
  BOOLEAN TlDatagramChecksumSupported : 1;
  BOOLEAN TlStreamChecksumSupported : 1;
  BOOLEAN TlStreamOptionsSupported : 1;
  BOOLEAN FastPathCompatible : 1;
  BOOLEAN TlLargeSendOffloadSupported : 1;
  BOOLEAN TlGiantSendOffloadSupported : 1;
};

struct MIB_IPINTERFACE_ROW {
  ADDRESS_FAMILY Family;
  NET_LUID InterfaceLuid;
  IF_INDEX InterfaceIndex;
  ULONG MaxReassemblySize;
  ULONG64 InterfaceIdentifier;
  ULONG MinRouterAdvertisementInterval;
  ULONG MaxRouterAdvertisementInterval;
  BOOLEAN AdvertisingEnabled;
  BOOLEAN ForwardingEnabled;
  BOOLEAN WeakHostSend;
  BOOLEAN WeakHostReceive;
  BOOLEAN UseAutomaticMetric;
  BOOLEAN UseNeighborUnreachabilityDetection;
  BOOLEAN ManagedAddressConfigurationSupported;
  BOOLEAN OtherStatefulConfigurationSupported;
  BOOLEAN AdvertiseDefaultRoute;
  NL_ROUTER_DISCOVERY_BEHAVIOR RouterDiscoveryBehavior;
  ULONG DadTransmits;
  ULONG BaseReachableTime;
  ULONG RetransmitTime;
  ULONG PathMtuDiscoveryTimeout;
  NL_LINK_LOCAL_ADDRESS_BEHAVIOR LinkLocalAddressBehavior;
  ULONG LinkLocalAddressTimeout;
  ULONG ZoneIndices[16];
  ULONG SitePrefixLength;
  ULONG Metric;
  ULONG NlMtu;
  BOOLEAN Connected;
  BOOLEAN SupportsWakeUpPatterns;
  BOOLEAN SupportsNeighborDiscovery;
  BOOLEAN SupportsRouterDiscovery;
  ULONG ReachableTime;
  NL_INTERFACE_OFFLOAD_ROD TransmitOffload;
  NL_INTERFACE_OFFLOAD_ROD ReceiveOffload;
  BOOLEAN DisableDefaultRoutes;
};
typedef MIB_IPINTERFACE_ROW* PMIB_IPINTERFACE_ROW;
static_assert(sizeof(MIB_IPINTERFACE_ROW) == 168, "the platform's IP interface row");

struct MIB_IPINTERFACE_TABLE {
  ULONG NumEntries;
  MIB_IPINTERFACE_ROW Table[ANY_SIZE];
};
typedef MIB_IPINTERFACE_TABLE* PMIB_IPINTERFACE_TABLE;

typedef void (*PIPINTERFACE_CHANGE_CALLBACK)(PVOID CallerContext, PMIB_IPINTERFACE_ROW Row,
                                             MIB_NOTIFICATION_TYPE NotificationType);

// ---- Rows of the IP Helper of both families

union SOCKADDR_INET {
  SOCKADDR_IN Ipv4;
  SOCKADDR_IN6 Ipv6;
  ADDRESS_FAMILY si_family;
};
typedef SOCKADDR_INET* PSOCKADDR_INET;
static_assert(sizeof(SOCKADDR_INET) == 28, "the platform's address of either family");

typedef ULONG NET_IFINDEX;
typedef IP_PREFIX_ORIGIN NL_PREFIX_ORIGIN;
typedef IP_SUFFIX_ORIGIN NL_SUFFIX_ORIGIN;
typedef IP_DAD_STATE NL_DAD_STATE;

union SCOPE_ID {
  struct {
    ULONG Zone : 28;
    ULONG Level : 4;
  };
  ULONG Value;
};

struct IP_ADDRESS_PREFIX {
  SOCKADDR_INET Prefix;
  UINT8 PrefixLength;
};

enum NL_ROUTE_ORIGIN {
  NlroManual = 0,
  NlroWellKnown,
  NlroDHCP,
  NlroRouterAdvertisement,
  Nlro6to4,
};

typedef ULONG NL_ROUTE_PROTOCOL;  // the MIB_IPPROTO_* numbers

struct MIB_IPFORWARD_ROW2 {
  NET_LUID InterfaceLuid;
  NET_IFINDEX InterfaceIndex;
  IP_ADDRESS_PREFIX DestinationPrefix;
  SOCKADDR_INET NextHop;
  UCHAR SitePrefixLength;
  ULONG ValidLifetime;
  ULONG PreferredLifetime;
  ULONG Metric;
  NL_ROUTE_PROTOCOL Protocol;
  BOOLEAN Loopback;
  BOOLEAN AutoconfigureAddress;
  BOOLEAN Publish;
  BOOLEAN Immortal;
  ULONG Age;
  NL_ROUTE_ORIGIN Origin;
};
typedef MIB_IPFORWARD_ROW2* PMIB_IPFORWARD_ROW2;
static_assert(sizeof(MIB_IPFORWARD_ROW2) == 104, "the platform's route row of either family");

struct MIB_IPFORWARD_TABLE2 {
  ULONG NumEntries;
  MIB_IPFORWARD_ROW2 Table[ANY_SIZE];
};
typedef MIB_IPFORWARD_TABLE2* PMIB_IPFORWARD_TABLE2;

struct MIB_UNICASTIPADDRESS_ROW {
  SOCKADDR_INET Address;
  NET_LUID InterfaceLuid;
  NET_IFINDEX InterfaceIndex;
  NL_PREFIX_ORIGIN PrefixOrigin;
  NL_SUFFIX_ORIGIN SuffixOrigin;
  ULONG ValidLifetime;
  ULONG PreferredLifetime;
  UINT8 OnLinkPrefixLength;
  BOOLEAN SkipAsSource;
  NL_DAD_STATE DadState;
  SCOPE_ID ScopeId;
  LARGE_INTEGER CreationTimeStamp;
};
typedef MIB_UNICASTIPADDRESS_ROW* PMIB_UNICASTIPADDRESS_ROW;
static_assert(sizeof(MIB_UNICASTIPADDRESS_ROW) == 80, "the platform's unicast address row");

struct MIB_UNICASTIPADDRESS_TABLE {
  ULONG NumEntries;
  MIB_UNICASTIPADDRESS_ROW Table[ANY_SIZE];
};
typedef MIB_UNICASTIPADDRESS_TABLE* PMIB_UNICASTIPADDRESS_TABLE;

typedef void (*PUNICAST_IPADDRESS_CHANGE_CALLBACK)(PVOID CallerContext, PMIB_UNICASTIPADDRESS_ROW Row,
                                                   MIB_NOTIFICATION_TYPE NotificationType);

// The IPv4 netmask (network byte order) of a prefix length; ERROR_INVALID_PARAMETER, with
// INADDR_NONE stored, above 32.
DWORD ConvertLengthToIpv4Mask(ULONG MaskLength, PULONG Mask);

// The route the kernel would use toward dwDestAddr (from dwSourceAddr when it is not 0): the
// matching table entry's prefix, mask, next hop and interface; for an address of this machine,
// the interface that owns it. NO_ERROR, ERROR_INVALID_PARAMETER
// for a null row, ERROR_NETWORK_UNREACHABLE when no route leads there, or the error of the
// netlink exchange.
DWORD GetBestRoute(DWORD dwDestAddr, DWORD dwSourceAddr, PMIB_IPFORWARDROW pBestRoute);
// The route row's defaults: everything zero but ValidLifetime and PreferredLifetime (infinite,
// 0xFFFFFFFF), Metric (0xFFFFFFFF: unset), Protocol MIB_IPPROTO_NETMGMT and Loopback,
// AutoconfigureAddress and Immortal (TRUE).
void InitializeIpForwardEntry(PMIB_IPFORWARD_ROW2 Row);
// The route the kernel would use toward DestinationAddress (IPv4 or IPv6; from SourceAddress when
// it is given and not unspecified, out of InterfaceIndex when that is not 0), and the source
// address the kernel would choose for it. The row names the matching table entry's prefix,
// metric and protocol, the next hop (unspecified on the link) and the interface. The LUID
// argument is not looked at. NO_ERROR, ERROR_INVALID_PARAMETER for a null argument or a
// destination of another family, ERROR_NETWORK_UNREACHABLE when no route leads there, or the
// error of the netlink exchange.
DWORD GetBestRoute2(NET_LUID* InterfaceLuid, NET_IFINDEX InterfaceIndex, const SOCKADDR_INET* SourceAddress,
                    const SOCKADDR_INET* DestinationAddress, ULONG AddressSortOptions, PMIB_IPFORWARD_ROW2 BestRoute,
                    SOCKADDR_INET* BestSourceAddress);
// The interface of that route.
DWORD GetBestInterface(DWORD dwDestAddr, PDWORD pdwBestIfIndex);
// The IPv4 address table, in interface order (bOrder: ascending by address). With a null table
// or a *pdwSize too small: ERROR_INSUFFICIENT_BUFFER and the size needed in *pdwSize.
DWORD GetIpAddrTable(PMIB_IPADDRTABLE pIpAddrTable, PULONG pdwSize, BOOL bOrder);
// Every interface with its addresses of Family (AF_UNSPEC, AF_INET or AF_INET6), as one block in
// the caller's buffer: unicast addresses, and with the flags the on-link prefixes and the
// default gateways. No name servers are listed. DnsSuffix is the interface's DNS suffix from the
// host's resolver configuration: the first search domain systemd-resolved keeps for the link
// (routing-only domains left out) where it runs, else the local domain of the resolver
// configuration file (its "domain", or the first of its "search" list; while the DNS client's
// settings stand in that file, of the original it keeps) for every interface but loopback;
// empty where there is none. With a null
// buffer or *SizePointer too small: ERROR_BUFFER_OVERFLOW and the size needed; ERROR_NO_DATA
// when there is no interface.
ULONG GetAdaptersAddresses(ULONG Family, ULONG Flags, PVOID Reserved, PIP_ADAPTER_ADDRESSES AdapterAddresses,
                           PULONG SizePointer);

// The interface row of dwIndex: names, type, MTU, hardware address, the administrator's and the
// operational status, and the kernel's counters (32-bit, wrapping as the platform's do). Linux
// reports no link speed here nor the time of the last change: dwSpeed and dwLastChange are 0.
// ERROR_INVALID_PARAMETER for a null row, ERROR_INVALID_DATA for index 0, ERROR_NOT_FOUND when no
// interface has the index.
DWORD GetIfEntry(PMIB_IFROW pIfRow);

// Calls Callback on a thread of the layer whenever an IP interface of Family (AF_UNSPEC,
// AF_INET or AF_INET6) changes: its link appears (MibAddInstance), goes (MibDeleteInstance) or
// changes, or an address of the family is added to it or removed (MibParameterNotification).
// The row names the interface (Family, InterfaceLuid, InterfaceIndex); the rest is zero. When
// the kernel drops notifications (its queue overflowed), one MibParameterNotification with
// InterfaceIndex 0 stands for the changes lost. With InitialNotification the callback is first
// called once with MibInitialNotification and no row. Calls of one registration come one at a
// time, in order.
// ERROR_INVALID_PARAMETER for another family, a null callback or a null handle pointer; else
// the error of the notification socket.
DWORD NotifyIpInterfaceChange(ADDRESS_FAMILY Family, PIPINTERFACE_CHANGE_CALLBACK Callback, PVOID CallerContext,
                              BOOLEAN InitialNotification, HANDLE* NotificationHandle);
// Calls Callback on a thread of the layer whenever a unicast address of Family (AF_UNSPEC, AF_INET
// or AF_INET6) appears (MibAddInstance), changes (MibParameterNotification: its lifetimes or its
// state; DadState tells tentative, duplicate, deprecated and preferred from the kernel's address
// flags) or goes (MibDeleteInstance). With InitialNotification the callback is first called once
// with MibInitialNotification and no row. A kernel that dropped notifications is answered by one
// MibParameterNotification without a row. Calls of one registration come one at a time, in order.
// ERROR_INVALID_PARAMETER for another family, a null callback or a null handle pointer; else
// the error of the notification socket.
DWORD NotifyUnicastIpAddressChange(ADDRESS_FAMILY Family, PUNICAST_IPADDRESS_CHANGE_CALLBACK Callback,
                                   PVOID CallerContext, BOOLEAN InitialNotification, HANDLE* NotificationHandle);
// Fills the row of the address in Row->Address on the interface of Row->InterfaceLuid (its index
// part), else Row->InterfaceIndex, else any interface. ERROR_INVALID_PARAMETER for a null row or
// a family other than AF_INET and AF_INET6, ERROR_NOT_FOUND (the row unchanged) when the address
// is not on the machine, or the error of the netlink exchange.
DWORD GetUnicastIpAddressEntry(PMIB_UNICASTIPADDRESS_ROW Row);
// Ends a registration of NotifyIpInterfaceChange or NotifyUnicastIpAddressChange. Returns once no
// call of its callback runs any more (a callback that cancels its own registration is not waited
// for). ERROR_INVALID_PARAMETER for a null handle, ERROR_INVALID_HANDLE for one that names no
// registration.
DWORD CancelMibChangeNotify2(HANDLE NotificationHandle);

// Waits for the next change of the IPv4 address table. Without an overlapped record (and without
// Handle) it blocks until then: NO_ERROR, or ERROR_OPERATION_ABORTED when the thread is asked to
// stop. With one it returns ERROR_IO_PENDING at once; at the change the record's Internal becomes 0
// and its event is set. *Handle then names the pending notification (it is no handle to close).
// ERROR_INVALID_PARAMETER for an overlapped record without Handle; else the error of the
// notification socket.
DWORD NotifyAddrChange(PHANDLE Handle, LPOVERLAPPED overlapped);
// Cancels the pending notification of that overlapped record: its Internal becomes
// STATUS_CANCELLED and its event is set. FALSE when none is pending for it.
BOOL CancelIPChangeNotify(LPOVERLAPPED notifyOverlapped);


// ---- Route tables

// The IPv4 route table (see the mapping at the top), ascending by destination, mask, next hop
// and interface when bOrder is TRUE, else in the kernel's order. Rows are of type
// MIB_IPROUTE_TYPE_DIRECT (no next hop) or MIB_IPROUTE_TYPE_INDIRECT, policy and next-hop AS 0,
// metrics 2 to 5 MIB_IPROUTE_METRIC_UNUSED. ERROR_INVALID_PARAMETER for a null size pointer;
// with a null table or *pdwSize too small: ERROR_INSUFFICIENT_BUFFER and the exact size needed;
// ERROR_NO_DATA when there is no route; else the error of the netlink exchange.
DWORD GetIpForwardTable(PMIB_IPFORWARDTABLE pIpForwardTable, PULONG pdwSize, BOOL bOrder);
// The route table of Family (AF_UNSPEC, AF_INET or AF_INET6) in one block the caller frees with
// FreeMibTable. Rows carry their interface's LUID and index, Protocol (MIB_IPPROTO_*), Metric,
// Loopback for the local entries, infinite lifetimes and Immortal for routes without expiry.
// ERROR_INVALID_PARAMETER for a null table pointer or another family, ERROR_NOT_ENOUGH_MEMORY,
// else the error of the netlink exchange (*Table is null on every failure). An empty table is
// NO_ERROR with NumEntries 0.
DWORD GetIpForwardTable2(ADDRESS_FAMILY Family, PMIB_IPFORWARD_TABLE2* Table);
// Fills the row of the route named by Row's DestinationPrefix, NextHop and interface (LUID index
// part, else InterfaceIndex). ERROR_INVALID_PARAMETER for a null row or another family,
// ERROR_NOT_FOUND when the table has no such route.
DWORD GetIpForwardEntry2(PMIB_IPFORWARD_ROW2 Row);
// Frees a table of GetIpForwardTable2, GetUnicastIpAddressTable or GetIpInterfaceTable; null is
// allowed.
void FreeMibTable(PVOID Memory);
// Every unicast address of Family (AF_UNSPEC, AF_INET or AF_INET6) as rows of
// GetUnicastIpAddressEntry, in one block for FreeMibTable. Errors as GetIpForwardTable2.
DWORD GetUnicastIpAddressTable(ADDRESS_FAMILY Family, PMIB_UNICASTIPADDRESS_TABLE* Table);
// Every IP interface of Family (AF_UNSPEC, AF_INET or AF_INET6): one row per link and family
// (IPv6 only where the link has IPv6 enabled), in one block for FreeMibTable. Errors as
// GetIpForwardTable2.
DWORD GetIpInterfaceTable(ADDRESS_FAMILY Family, PMIB_IPINTERFACE_TABLE* Table);
// Fills the IP interface row of Row->Family on the interface of Row->InterfaceLuid (its index
// part), else Row->InterfaceIndex: LUID, index, NlMtu, Connected (operational, or connected for a
// point-to-point link), ForwardingEnabled, SupportsNeighborDiscovery and the kept Metric,
// UseAutomaticMetric and DisableDefaultRoutes. ERROR_INVALID_PARAMETER for a null row or another
// family, ERROR_NOT_FOUND when there is no such interface (or IPv6 is disabled on it).
DWORD GetIpInterfaceEntry(PMIB_IPINTERFACE_ROW Row);

// Route writes (see the mapping at the top). The old rows are IPv4 only: dwForwardMask must be a
// contiguous mask and dwForwardDest carry no bits outside it, dwForwardMetric1 is the row metric.
// Create: NO_ERROR, ERROR_OBJECT_ALREADY_EXISTS, ERROR_INVALID_PARAMETER (null row, bad mask or
// destination, no such interface, a next hop the kernel cannot reach from it), ERROR_ACCESS_DENIED
// without the network administrator's right, else the error of the netlink exchange. Set and
// delete answer ERROR_NOT_FOUND for a route that does not exist in the main table. Set changes the
// metric (and for the old row the protocol is kept as it was).
DWORD CreateIpForwardEntry(PMIB_IPFORWARDROW pRoute);
DWORD SetIpForwardEntry(PMIB_IPFORWARDROW pRoute);
DWORD DeleteIpForwardEntry(PMIB_IPFORWARDROW pRoute);
// The same over the rows of both families: the interface is the LUID's index part, else
// InterfaceIndex; an unspecified NextHop of the destination's family is a route on the link;
// Metric 0xFFFFFFFF (unset) is written as 0. A NextHop of another family than the destination is
// ERROR_INVALID_PARAMETER.
DWORD CreateIpForwardEntry2(const MIB_IPFORWARD_ROW2* Row);
DWORD SetIpForwardEntry2(const MIB_IPFORWARD_ROW2* Row);
DWORD DeleteIpForwardEntry2(const MIB_IPFORWARD_ROW2* Row);
// Sets the kept Metric, UseAutomaticMetric and DisableDefaultRoutes of the IP interface of
// Row->Family named as in GetIpInterfaceEntry; the other fields are not looked at (the kernel
// keeps them). ERROR_INVALID_PARAMETER for a null row or another family, ERROR_NOT_FOUND when
// there is no such interface.
DWORD SetIpInterfaceEntry(PMIB_IPINTERFACE_ROW Row);

// ---- Adapters: the IPv4 adapter list

// Every adapter but loopback, as a chain of records in the caller's buffer: name (the link's
// name), description, hardware address, index, MIB_IF_TYPE_* type, its IPv4 addresses with masks
// ("0.0.0.0" for both when it has none), the main table's default gateway through it (else
// "0.0.0.0"), and DHCP: enabled, with the server and the lease times, where the host's DHCP
// client keeps a lease for the link below the layer's root (systemd-networkd's lease files, else
// ISC dhclient's), else off. No WINS. ERROR_INVALID_PARAMETER for a null size pointer; with a
// null buffer or *SizePointer too small: ERROR_BUFFER_OVERFLOW and the size needed;
// ERROR_NO_DATA when there is no adapter; else the error of the netlink exchange.
ULONG GetAdaptersInfo(PIP_ADAPTER_INFO AdapterInfo, PULONG SizePointer);
// The index of the adapter named "\DEVICE\TCPIP_" followed by its adapter name (the name
// GetAdaptersInfo and GetAdaptersAddresses report). ERROR_INVALID_PARAMETER for a null argument,
// a name without the prefix or a name of no adapter.
DWORD GetAdapterIndex(LPWSTR AdapterName, PULONG IfIndex);
