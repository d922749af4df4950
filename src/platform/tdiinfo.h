// TCP/IP information requests of the old socket library ("WSOCK32.dll" WsControl): the IP
// layer's statistics, route entries and address entries of the caller's network namespace, read
// and written through the IP Helper layer (iphlpapi.h, whose route-table mapping applies).
// Numbers are in network byte order as in the IP Helper rows; records keep the platform's sizes.
#pragma once

#include "platform/types.h"

#define CL_NL_ENTITY 0x301
#define INFO_CLASS_PROTOCOL 0x200
#define INFO_TYPE_PROVIDER 0x100

#define IP_MIB_STATS_ID 1
#define IP_MIB_RTTABLE_ENTRY_ID 0x101
#define IP_MIB_ADDRTABLE_ENTRY_ID 0x102

#define WSCNTL_TCPIP_QUERY_INFO 0
#define WSCNTL_TCPIP_SET_INFO 1

#define CONTEXT_SIZE 16

struct TDIEntityID {
  ULONG tei_entity;
  ULONG tei_instance;
};

struct TDIObjectID {
  TDIEntityID toi_entity;
  ULONG toi_class;
  ULONG toi_type;
  ULONG toi_id;
};
static_assert(sizeof(TDIObjectID) == 20, "the platform's object identifier");

struct TCP_REQUEST_QUERY_INFORMATION_EX {
  TDIObjectID ID;
  unsigned char Context[CONTEXT_SIZE];  // the stack's 32-bit record: no pointer alignment
};
static_assert(sizeof(TCP_REQUEST_QUERY_INFORMATION_EX) == 36, "identifier and context");

struct TCP_REQUEST_SET_INFORMATION_EX {
  TDIObjectID ID;
  unsigned int BufferSize;
  unsigned char Buffer[1];
};
static_assert(offsetof(TCP_REQUEST_SET_INFORMATION_EX, Buffer) == 24, "the set request's head");
static_assert(offsetof(TCP_REQUEST_SET_INFORMATION_EX, Buffer) + 48 == 72, "head and one route entry");

// The request sizes WsControl takes: the query is the identifier and 16 bytes of context, the
// set is the head and one 48-byte route entry.
#define TCP_QUERY_REQUEST_SIZE 36
#define TCP_SET_ROUTE_REQUEST_SIZE 72

struct IPSNMPInfo {
  ULONG ipsi_forwarding;
  ULONG ipsi_defaultttl;
  ULONG ipsi_inreceives;
  ULONG ipsi_inhdrerrors;
  ULONG ipsi_inaddrerrors;
  ULONG ipsi_forwdatagrams;
  ULONG ipsi_inunknownprotos;
  ULONG ipsi_indiscards;
  ULONG ipsi_indelivers;
  ULONG ipsi_outrequests;
  ULONG ipsi_routingdiscards;
  ULONG ipsi_outdiscards;
  ULONG ipsi_outnoroutes;
  ULONG ipsi_reasmtimeout;
  ULONG ipsi_reasmreqds;
  ULONG ipsi_reasmoks;
  ULONG ipsi_reasmfails;
  ULONG ipsi_fragoks;
  ULONG ipsi_fragfails;
  ULONG ipsi_fragcreates;
  ULONG ipsi_numif;
  ULONG ipsi_numaddr;
  ULONG ipsi_numroutes;
};
static_assert(sizeof(IPSNMPInfo) == 92, "the platform's IP statistics");

struct IPRouteEntry {
  ULONG ire_dest;
  ULONG ire_index;
  ULONG ire_metric1;
  ULONG ire_metric2;
  ULONG ire_metric3;
  ULONG ire_metric4;
  ULONG ire_nexthop;
  ULONG ire_type;  // MIB_IPROUTE_TYPE_*; 2 (invalid) in a set request deletes the route
  ULONG ire_proto;
  ULONG ire_age;
  ULONG ire_mask;
  ULONG ire_metric5;
};
static_assert(sizeof(IPRouteEntry) == 48, "the platform's route entry");

struct IPAddrEntry {
  ULONG iae_addr;
  ULONG iae_index;
  ULONG iae_mask;
  ULONG iae_bcastaddr;
  ULONG iae_reasmsize;
  unsigned short iae_context;
  unsigned short iae_pad;
};
static_assert(sizeof(IPAddrEntry) == 24, "the platform's address entry");

// Protocol 6 (IPPROTO_TCP) only. Action WSCNTL_TCPIP_QUERY_INFO with a 36-byte query request
// (entity CL_NL_ENTITY, instance 0, class INFO_CLASS_PROTOCOL, type INFO_TYPE_PROVIDER):
//   IP_MIB_STATS_ID into one IPSNMPInfo (address and route counts from the IP Helper tables,
//   interface count from the links, the counters from the namespace's IP statistics);
//   IP_MIB_RTTABLE_ENTRY_ID into IPRouteEntry records, IP_MIB_ADDRTABLE_ENTRY_ID into IPAddrEntry
//   records (the IPv4 route and address tables of IP Helper).
// *ResponseLength is the buffer's size in and the bytes written out. A response buffer that cannot
// hold every record answers ERROR_MORE_DATA with the records that fit.
// Action WSCNTL_TCPIP_SET_INFO with a 72-byte set request for IP_MIB_RTTABLE_ENTRY_ID, BufferSize
// 48: a route entry of type 2 deletes the route, any other creates it or, when it exists, sets it.
// Every other protocol, action, entity, class, type or identifier, a null pointer, or a length that
// does not match its record is refused with ERROR_INVALID_PARAMETER before a byte of it is read.
// Otherwise the error of the IP Helper call.
DWORD WsControl(DWORD Protocol, DWORD Action, LPVOID RequestBuffer, LPDWORD RequestLength, LPVOID ResponseBuffer,
                LPDWORD ResponseLength);
