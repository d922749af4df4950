// The DNS answer decoder on arbitrary messages: no read past the bytes, and a record list only
// with success, each record's texts terminated inside its own block.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vemto_platform;
  std::vector<BYTE> query;
  // The id comes from the message itself, so the decoder's question check is reached.
  WORD id = size >= 2 ? static_cast<WORD>(data[0] << 8 | data[1]) : 0;
  if (!BuildDnsQuery("_ldap._tcp.dc._msdcs.corp.example.test", DNS_TYPE_SRV, id, &query)) abort();
  DnsAnswer a = DecodeDnsAnswer(data, size, query);
  if (a.records && (!a.ours || a.status != 0)) abort();
  for (PDNS_RECORD r = a.records; r; r = r->pNext) {
    size_t n = 0;
    while (r->pName[n]) ++n;  // ASan catches a text that runs out of its block
    if (r->wType == DNS_TYPE_SRV)
      for (n = 0; r->Data.SRV.pNameTarget[n];) ++n;
  }
  DnsFree(a.records, DnsFreeRecordList);
  return 0;
}
