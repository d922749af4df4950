// The DNS API: one query sent to the name servers, its answer as a list of records.
//
// The layer keeps no cache: every query goes to the servers, so DNS_QUERY_BYPASS_CACHE is what
// every query does. The servers are those of the host's resolver configuration file
// ("nameserver" lines of etc/resolv.conf below the root; with systemd-resolved that is its stub,
// which keeps a cache of its own and flushes it when the DNS configuration changes), or the list
// set with vemto_platform::SetDnsQueryServers. Each server is asked over UDP in turn, in rounds of
// growing time-outs (1, 2 and 2 seconds); an answer cut short is asked again over TCP. Waits run
// on the layer's clock and end when the calling thread is asked to stop (platform/blocking.h).
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

typedef LONG DNS_STATUS;
typedef DWORD IP4_ADDRESS;

#define DNS_TYPE_A 0x0001
#define DNS_TYPE_NS 0x0002
#define DNS_TYPE_CNAME 0x0005
#define DNS_TYPE_SOA 0x0006
#define DNS_TYPE_PTR 0x000c
#define DNS_TYPE_MX 0x000f
#define DNS_TYPE_TXT 0x0010
#define DNS_TYPE_AAAA 0x001c
#define DNS_TYPE_SRV 0x0021

#define DNS_QUERY_STANDARD 0x00000000u
#define DNS_QUERY_BYPASS_CACHE 0x00000008u
#define DNS_QUERY_NO_LOCAL_NAME 0x00000020u
#define DNS_QUERY_NO_HOSTS_FILE 0x00000040u
#define DNS_QUERY_NO_NETBT 0x00000080u
#define DNS_QUERY_WIRE_ONLY 0x00000100u

#define DNS_ERROR_RCODE_FORMAT_ERROR 9001L
#define DNS_ERROR_RCODE_SERVER_FAILURE 9002L
#define DNS_ERROR_RCODE_NAME_ERROR 9003L
#define DNS_ERROR_RCODE_NOT_IMPLEMENTED 9004L
#define DNS_ERROR_RCODE_REFUSED 9005L
#define DNS_ERROR_RCODE 9504L
#define DNS_INFO_NO_RECORDS 9501L
#define DNS_ERROR_BAD_PACKET 9502L
#define DNS_ERROR_NO_DNS_SERVERS 9852L
#define DNS_ERROR_INVALID_NAME 123L  // ERROR_INVALID_NAME

enum DNS_SECTION {
  DnsSectionQuestion = 0,
  DnsSectionAnswer = 1,
  DnsSectionAuthority = 2,
  DnsSectionAddtional = 3,
};

enum DNS_CHARSET {
  DnsCharSetUnknown = 0,
  DnsCharSetUnicode = 1,
  DnsCharSetUtf8 = 2,
  DnsCharSetAnsi = 3,
};

struct DNS_RECORD_FLAGS {
  DWORD Section : 2;
  DWORD Delete : 1;
  DWORD CharSet : 2;
  DWORD Unused : 3;
  DWORD Reserved : 24;
};

struct DNS_A_DATA {
  IP4_ADDRESS IpAddress;  // network byte order
};

struct DNS_AAAA_DATA {
  BYTE Ip6Address[16];
};

struct DNS_PTR_DATAW {
  PWSTR pNameHost;
};

struct DNS_SRV_DATAW {
  PWSTR pNameTarget;
  WORD wPriority;
  WORD wWeight;
  WORD wPort;
  WORD Pad;
};

struct DNS_RECORDW {
  DNS_RECORDW* pNext;
  PWSTR pName;
  WORD wType;
  WORD wDataLength;  // the size of the Data member's record of this type
  union {
    DWORD DW;
    DNS_RECORD_FLAGS S;
  } Flags;
  DWORD dwTtl;
  DWORD dwReserved;
  union {
    DNS_A_DATA A;
    DNS_AAAA_DATA AAAA;
    DNS_PTR_DATAW PTR, Ptr, NS, Ns, CNAME, Cname;
    DNS_SRV_DATAW SRV, Srv;
  } Data;
};
typedef DNS_RECORDW* PDNS_RECORDW;
typedef DNS_RECORDW DNS_RECORD;
typedef DNS_RECORDW* PDNS_RECORD;

enum DNS_FREE_TYPE {
  DnsFreeFlat = 0,
  DnsFreeRecordList = 1,
  DnsFreeParsedMessageFields = 2,
};

// Asks for the records of type wType of pszName (a DNS name, at most 255 bytes on the wire).
// ERROR_SUCCESS with the records of the answer (A, AAAA, CNAME, NS, PTR and SRV; records of other
// types are left out), followed by those of the additional section, in *ppQueryResults, which the
// caller frees with DnsFree(list, DnsFreeRecordList). Otherwise *ppQueryResults is null and the
// result tells why: DNS_INFO_NO_RECORDS (the name has no such record), DNS_ERROR_RCODE_* (the
// server's refusal), ERROR_TIMEOUT (no server answered), DNS_ERROR_BAD_PACKET (an answer that does
// not decode), DNS_ERROR_NO_DNS_SERVERS, DNS_ERROR_INVALID_NAME, ERROR_OPERATION_ABORTED (the
// thread was asked to stop), ERROR_INVALID_PARAMETER (a null name or result pointer, pExtra or
// pReserved given, or an option other than those defined above).
DNS_STATUS DnsQuery_W(PCWSTR pszName, WORD wType, DWORD Options, PVOID pExtra, PDNS_RECORD* ppQueryResults,
                      PVOID* pReserved);
// Frees a list (DnsFreeRecordList) or a single record (DnsFreeFlat) that DnsQuery_W returned.
void DnsFree(PVOID pData, DNS_FREE_TYPE FreeType);

namespace vemto_platform {

// The servers DnsQuery_W asks instead of the resolver configuration's, in order: each an IPv4 or
// IPv6 address, with a port as "192.0.2.1:5353" or "[2001:db8::1]:5353" (53 by default). An
// empty list goes back to the resolver configuration. False, with nothing changed, when an
// entry is no such text.
bool SetDnsQueryServers(const std::vector<std::string>& servers);

}  // namespace vemto_platform
