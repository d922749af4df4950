// The rtnetlink decoders on arbitrary datagrams: no read past the bytes, and nothing but the
// three answers (more, done, refused); change notifications of known families only; route-table
// rows (multipath records, IPv6 scopes, attributes of any type) within their family's bounds.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/net/netlink_linux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vemto_platform;
  if (size < 1) return 0;
  DWORD seq = data[0];  // small numbers, so the messages' own sequence numbers hit it
  const BYTE* bytes = data + 1;
  size_t n = size - 1;
  DWORD error = 0;
  RouteDecode route;
  std::vector<NetlinkLink> links;
  std::vector<NetlinkAddress> addresses;
  std::vector<NetlinkGateway> gateways;
  int results[] = {DecodeRouteAnswer(bytes, n, seq, &route, &error), DecodeLinks(bytes, n, seq, &links, &error),
                   DecodeAddresses(bytes, n, seq, &addresses, &error), DecodeGateways(bytes, n, seq, &gateways, &error)};
  for (int r : results)
    if (r < -1 || r > 1) abort();
  for (const auto& a : addresses)
    if (a.prefixLength > (a.family == 2 ? 32u : 128u)) abort();
  for (const auto& l : links)
    if (l.hardwareLength > sizeof l.hardware) abort();
  // The route table: rows only of the two families, prefixes within the family's width, every
  // row on an interface, metrics kept only when they fit.
  std::vector<NetlinkRouteRow> table;
  const int tableResult = DecodeRouteTable(bytes, n, seq, &table, &error);
  if (tableResult < -1 || tableResult > 1) abort();
  for (const auto& r : table) {
    if (r.family != 2 && r.family != 23) abort();
    if (r.prefixLength > (r.family == 2 ? 32u : 128u)) abort();
    if (r.ifIndex == 0 || r.metrics.size() > n) abort();
  }
  std::vector<NetlinkChange> changes;
  DecodeChanges(bytes, n, &changes);
  for (const auto& c : changes)
    if ((c.kind == NetlinkChange::kAddressNew || c.kind == NetlinkChange::kAddressGone) && c.family != 2 && c.family != 23)
      abort();
  return 0;
}
