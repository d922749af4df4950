// Restore property: whatever public and VPN routes the patcher was asked for over a random table,
// its restore leaves the kernel's tables of both families exactly as they were. A failing seed is
// named in the failure.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "routing/ip_forward_table.h"
#include "routing/ip_forward_test_util.h"

namespace {

using routing_test::Addr;
using routing_test::ForwardTableNetns;
using routing_test::Subnet;

using ForwardRestore = ForwardTableNetns;

std::string Prefix(std::mt19937& rng, int minLength) {
  static const int lengths[] = {8, 12, 16, 20, 24, 28, 32};
  int length = lengths[rng() % 7];
  if (length < minLength) length = minLength;
  const unsigned value = (10u << 24) | ((rng() % 4) << 16) | ((rng() % 4) << 8) | (rng() % 4);
  const unsigned mask = length == 0 ? 0 : ~0u << (32 - length);
  const unsigned net = value & mask;
  return std::to_string(net >> 24) + "." + std::to_string((net >> 16) & 255) + "." + std::to_string((net >> 8) & 255) +
         "." + std::to_string(net & 255) + "/" + std::to_string(length);
}

void Split(const std::string& prefix, DWORD* address, DWORD* mask) {
  const size_t slash = prefix.find('/');
  const int length = std::stoi(prefix.substr(slash + 1));
  *address = Addr(prefix.substr(0, slash).c_str());
  *mask = length == 0 ? 0 : htonl(~0u << (32 - length));
}

TEST_F(ForwardRestore, RestoreLeavesTheTablesAsTheyWere) {
  static const char* kGateways[] = {"via 192.0.2.1 dev lan0", "via 192.0.2.2 dev lan0", "via 198.51.100.1 dev wan0",
                                    "via 198.51.100.2 dev wan0", "dev wan0"};
  static const char* kExtras[] = {"", " metric 5", " metric 20", " proto dhcp", " proto static metric 3"};
  ASSERT_TRUE(Ip("route add default via 198.51.100.1 dev wan0 metric 10"));
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::vector<std::string> seeded;
    const int routes = 3 + rng() % 10;
    std::set<std::string> keys;
    for (int i = 0; i < routes; ++i) {
      // Routes differing in their metric alone are one route to the platform (as its key has no
      // metric), so a table never holds two.
      const std::string key = Prefix(rng, 8) + " " + kGateways[rng() % 5];
      const std::string route = key + kExtras[rng() % 5];
      if (keys.insert(key).second && Ip("route add " + route)) seeded.push_back(route);
    }
    const std::string before = AllRoutes();

    table_.reset(new routing_test::TestForwardTable());
    ASSERT_TRUE(table_->Initialize());
    table_->CacheIPAddressTable();
    table_->CacheInitialIPAddressTable();
    if (rng() % 2) table_->AddLocalDNSAddress(Addr("10.1.1.1"));
    const int asks = 2 + rng() % 6;
    for (int i = 0; i < asks; ++i) {
      DWORD address = 0, mask = 0;
      const bool isPublic = rng() % 2;
      const bool whole = !isPublic && rng() % 8 == 0;  // now and then the VPN's default route
      Split(whole ? "0.0.0.0/0" : Prefix(rng, isPublic ? 16 : 8), &address, &mask);
      UIpSubnetArray exclusions;
      if (rng() % 3 == 0) {
        DWORD ea = 0, em = 0;
        Split(Prefix(rng, 12), &ea, &em);
        exclusions.Add(UIpSubnet{ea, em});
      }
      table_->PatchRouteTable(FALSE, address, mask, Vpn(), isPublic, 1, exclusions.GetSize() ? &exclusions : nullptr);
    }
    ASSERT_TRUE(table_->SaveIpForwardTable(0));
    EXPECT_EQ(before, AllRoutes());
    if (HasFailure()) return;
    for (const std::string& route : seeded) ASSERT_TRUE(Ip("route del " + route)) << route;
    log_.lines.clear();
  }
}

}  // namespace
