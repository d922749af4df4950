/*
 * Table-driven checks of isIpAddressLiteral: which texts count as numeric IPv4 or IPv6 addresses,
 * including scope suffixes, which are allowed only on IPv6, and the short, hexadecimal and
 * out-of-range IPv4 forms that are rejected.
 */
#include "sentrel/ip_literal.h"

#include <gtest/gtest.h>

TEST(IpAddressLiteral, NumericAddressesOnly) {
  const struct {
    const char* text;
    bool literal;
  } cases[] = {
      {"10.1.2.3", true},
      {"255.255.255.255", true},
      {"0.0.0.0", true},
      {"::1", true},
      {"2001:db8::1", true},
      {"::ffff:10.1.2.3", true},
      {"fe80::1%eth0", true},
      {"fe80::1%3", true},
      // Short and other-base IPv4 forms are host names here, not addresses.
      {"10.1.2", false},
      {"0x7f.0.0.1", false},
      {"256.1.2.3", false},
      {"10.1.2.3%1", false},
      {"10.1.2.3 ", false},
      {"2001:db8::1::2", false},
      {"gateway.example.com", false},
      {"", false},
  };
  // The text is printed in quotes on failure, so trailing spaces and the empty case stay visible.
  for (const auto& c : cases) EXPECT_EQ(c.literal, Sentrels::isIpAddressLiteral(c.text)) << '"' << c.text << '"';
}
