// Fuzzes the text forms of the routing patcher (texts from the gateway's settings): include and
// exclude routes and the include interface. A text is taken exactly when the address parser
// takes it, and what is then written is the parsed prefix, on the interface the form demands.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "routing/fake_route_table.h"
#include "routing/route_prefix.h"
#include "routing/routing_table_patcher.h"

namespace {

// kLan carries both default routes and the LAN addresses; kTunnel becomes the include interface
// and owns only an IPv6 address.
constexpr ULONG kLan = 3, kTunnel = 4;

// The fake table is built once and shared by every input, and each input clears only its created
// list. Its two default routes with a next hop on kLan give a valid exclude route of either family
// a best route outside the tunnel.
routing_test::FakeRouteTable& Table() {
  static routing_test::FakeRouteTable* table = [] {
    auto* t = new routing_test::FakeRouteTable;
    RouteEntry v4, v6;
    memset(&v4, 0, sizeof v4);
    memset(&v6, 0, sizeof v6);
    v4.Destination = routing_test::Sock("0.0.0.0");
    v4.NextHop = routing_test::Sock("192.0.2.254");
    v4.InterfaceIndex = kLan;
    v6.Destination = routing_test::Sock("::");
    v6.NextHop = routing_test::Sock("3fff:a::fe");
    v6.InterfaceIndex = kLan;
    t->routes = {v4, v6};
    t->AddAddress("192.0.2.1", 24, kLan);
    t->AddAddress("3fff:a::1", 64, kLan);
    t->AddAddress("3fff:f::2", 64, kTunnel);
    return t;
  }();
  return *table;
}

bool Same(const SOCKADDR_STORAGE& a, const SOCKADDR_STORAGE& b) { return memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // The form picks the entry point: 0 adds an include route, 1 adds an exclude route, 2 sets the
  // include interface from the text.
  const int form = in.ConsumeIntegralInRange(0, 2);
  const std::string raw = in.ConsumeRemainingBytesAsString();
  // Mostly address characters, sometimes any unit (zeros and non-ASCII included).
  static const char kAlphabet[] = "0123456789abcdefABCDEF.:/ \t%-+x";
  std::u16string units;
  // Each byte pair gives one UTF-16 unit, an odd trailing byte is dropped, and the text stops at
  // 600 units. With a selector below 0x80 the second byte picks from the 31 alphabet characters,
  // so 0x03 gives '3'. Otherwise both bytes form the unit, so 0x81 and 0x41 give 0x8141.
  for (size_t i = 0; i + 1 < raw.size() && units.size() < 600; i += 2) {
    const uint8_t selector = static_cast<uint8_t>(raw[i]);
    units += (selector & 0x80) ? static_cast<char16_t>(selector << 8 | static_cast<uint8_t>(raw[i + 1]))
                               : static_cast<char16_t>(kAlphabet[static_cast<uint8_t>(raw[i + 1]) % (sizeof kAlphabet - 1)]);
  }
  // The length is passed explicitly, so zero units inside the text stay in it.
  const CString text(units.data(), static_cast<int>(units.size()));

  SOCKADDR_STORAGE parsed;
  memset(&parsed, 0, sizeof parsed);
  UINT8 prefix = 0;
  // The parser is the oracle: whether it accepts the text and the prefix it returns decide what
  // each form must write.
  const bool valid = AddressToSock(text, static_cast<size_t>(text.GetLength()), &parsed, &prefix) == 0;
  if (valid && (parsed.ss_family != AF_INET && parsed.ss_family != AF_INET6)) std::abort();
  if (valid && prefix > HostAddressPrefix(parsed.ss_family)) std::abort();

  routing_test::FakeRouteTable& table = Table();
  table.created.clear();
  // A fresh patcher per input starts with no added routes, so the final count check compares only
  // this input's work. Conflict resolution is never switched on, so an include route creates one
  // row.
  RoutingTablePatcher patcher;
  patcher.Init(&table);
  patcher.SetIncludeIface(kTunnel);
  int result;
  switch (form) {
    case 0:
      result = patcher.AddIncludeRoute(text);
      // The include route must succeed exactly when the text parses.
      if ((result == 0) != valid) std::abort();
      if (valid) {
        if (table.created.size() != 1) std::abort();
        const RouteEntry& row = table.created[0];
        // The row must be the parsed prefix, on-link on the tunnel: no next hop.
        if (!Same(row.Destination, parsed) || row.PrefixLength != prefix || row.InterfaceIndex != kTunnel ||
            row.NextHop.ss_family != AF_UNSPEC)
          std::abort();
      }
      break;
    case 1:
      result = patcher.AddExcludeRoute(text);
      if ((result == 0) != valid) std::abort();
      if (valid) {
        if (table.created.size() != 1) std::abort();
        const RouteEntry& row = table.created[0];
        // The exclude row copies the kLan default route of its family, so it must carry a next hop
        // of the parsed family.
        if (!Same(row.Destination, parsed) || row.PrefixLength != prefix || row.InterfaceIndex != kLan ||
            row.NextHop.ss_family != parsed.ss_family)
          std::abort();
      }
      break;
    default:
      result = patcher.SetIncludeIface(text);
      // Any other code aborts, including -1, which reports an address carried by two entries.
      if (result != 0 && result != ERROR_BAD_ARGUMENTS && result != ERROR_NOT_FOUND) std::abort();
      // Success must pick one of the two interfaces that own an address.
      if (result == 0 && patcher.IncludeIfaceIndex() != kLan && patcher.IncludeIfaceIndex() != kTunnel) std::abort();
      break;
  }
  // Every row written to the table must be recorded as added, and nothing more.
  if (patcher.AddedRoutes().size() != table.created.size()) std::abort();
  return 0;
}
