// The DNS answer decoder on arbitrary messages: no read past the bytes, and a record list only
// with success, each record's texts terminated inside its own block.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/net/dns_message.h"

namespace {

// A message that echoes our question, so the record decoder behind the question check is
// reached: flags and section counts from the input, then the rest of the input as the records.
std::vector<BYTE> AfterOurQuestion(const uint8_t* data, size_t size, const std::vector<BYTE>& query) {
  std::vector<BYTE> message(query);
  const size_t header[] = {2, 3, 6, 7, 8, 9, 10, 11};  // flags, answer, authority, additional counts
  size_t used = size < 2 ? size : 2;                    // the id, already in the query
  for (size_t at : header) {
    if (used >= size) break;
    message[at] = data[used++];
  }
  message.insert(message.end(), data + used, data + size);
  return message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vemto_platform;
  if (size == 0) return 0;
  // The first byte chooses: the message as it stands, or records behind our own question.
  const bool echoQuestion = data[0] & 1;
  ++data;
  --size;
  std::vector<BYTE> query;
  // The id comes from the message itself, so the decoder's question check is reached.
  WORD id = size >= 2 ? static_cast<WORD>(data[0] << 8 | data[1]) : 0;
  if (!BuildDnsQuery("_ldap._tcp.dc._msdcs.corp.example.test", DNS_TYPE_SRV, id, &query)) abort();
  std::vector<BYTE> message = echoQuestion ? AfterOurQuestion(data, size, query) : std::vector<BYTE>(data, data + size);
  DnsAnswer a = DecodeDnsAnswer(message.data(), message.size(), query);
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
