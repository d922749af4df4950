// DNS messages of the layer's DnsQuery_W: the query it sends, the decoder of the answers it
// receives (also used by the fuzz target), and the servers set for it. Only the layer includes
// this, and its tests.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/windns.h"

namespace vemto_platform {

// The query for the name (presentation form, UTF-8) and type, recursion desired, class IN.
// False when the name cannot be a DNS name.
bool BuildDnsQuery(const std::string& name, WORD type, WORD id, std::vector<BYTE>* out);

struct DnsAnswer {
  bool ours = false;       // answers the query (its id and question); otherwise nothing else is set
  bool truncated = false;  // cut short: to be asked again over TCP
  DNS_STATUS status = 0;   // as DnsQuery_W reports it
  PDNS_RECORD records = nullptr;  // with ERROR_SUCCESS: the list, which the caller frees
};

// Decodes a message received for the query. An answer that does not decode gives
// DNS_ERROR_BAD_PACKET; one of another query (another id or question) is not ours.
DnsAnswer DecodeDnsAnswer(const BYTE* message, size_t size, const std::vector<BYTE>& query);

// A server set with SetDnsQueryServers.
struct DnsServerAddress {
  bool ipv6 = false;
  BYTE address[16] = {};
  WORD port = 53;
  DWORD scope = 0;
};
// The servers set with SetDnsQueryServers, in order; empty when none are.
std::vector<DnsServerAddress> DnsQueryServerSetting();

}  // namespace vemto_platform
