// The host DHCP client's leases: both file formats, and which lease counts for a link.
#include "platform/net/dhcp_lease.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstring>
#include <fstream>
#include <string>

#include "platform/paths.h"
#include "platform/testing/test_root.h"

namespace {

using vemto_platform::DhcpLease;

// Builds the DWORD whose bytes in memory are a, b, c, d in that order. That is network byte order
// on any host, which is the form the parsers return.
DWORD A(BYTE a, BYTE b, BYTE c, BYTE d) {
  const BYTE bytes[4] = {a, b, c, d};
  DWORD v;
  memcpy(&v, bytes, 4);
  return v;
}

// Each case gives a text, whether it should parse, and, when it does, the DWORD it should give.
// The failing cases cover an octet over 255, too few parts, too many parts, an empty part, blanks,
// a sign, more than three digits, an empty text and letters.
TEST(DhcpLease, DottedAddresses) {
  const struct {
    const char* text;
    bool ok;
    DWORD value;
  } cases[] = {
      {"192.168.7.1", true, A(192, 168, 7, 1)}, {"0.0.0.0", true, 0}, {"255.255.255.255", true, 0xFFFFFFFFu},
      {"256.1.1.1", false, 0}, {"1.2.3", false, 0}, {"1.2.3.4.5", false, 0}, {"1..3.4", false, 0},
      {" 1.2.3.4", false, 0}, {"1.2.3.4 ", false, 0}, {"1.2.3.-4", false, 0}, {"1.2.3.0004", false, 0},
      {"", false, 0}, {"a.b.c.d", false, 0},
  };
  for (const auto& c : cases) {
    DWORD v = 0x5A5A5A5A;
    EXPECT_EQ(c.ok, vemto_platform::ParseDottedIpv4(c.text, &v)) << c.text;
    if (c.ok) {
      EXPECT_EQ(c.value, v) << c.text;
    }
  }
}

// The text has a comment line, a CRLF line end and keys the parser does not use. The lease must
// still come out with obtained equal to the given write time, 1700000000, and expires equal to
// 1700000000 + LIFETIME 3600, which is 1700003600.
TEST(DhcpLease, NetworkdLeaseFile) {
  const std::string text =
      "# This is private data. Do not parse.\n"
      "ADDRESS=10.20.30.40\r\nNETMASK=255.255.255.0\nROUTER=10.20.30.1\n"
      "SERVER_ADDRESS=10.20.30.2\nLIFETIME=3600\nCLIENTID=ffabcdef\n";
  DhcpLease lease;
  ASSERT_TRUE(vemto_platform::ParseNetworkdLease(text, 1700000000, &lease));
  EXPECT_EQ(A(10, 20, 30, 40), lease.address);
  EXPECT_EQ(A(10, 20, 30, 2), lease.server);
  EXPECT_EQ(1700000000, lease.obtained);
  EXPECT_EQ(1700003600, lease.expires);

  // An infinite lease has no expiry; a file without a server leaves it 0; no address is no lease.
  ASSERT_TRUE(vemto_platform::ParseNetworkdLease("ADDRESS=10.0.0.9\nLIFETIME=4294967295\n", 50, &lease));
  EXPECT_EQ(0, lease.expires);
  EXPECT_EQ(0u, lease.server);
  // An address with an octet of 300 makes the whole file no lease, even though it names a valid
  // server.
  EXPECT_FALSE(vemto_platform::ParseNetworkdLease("ADDRESS=10.0.0.300\nSERVER_ADDRESS=10.0.0.1\n", 50, &lease));
  EXPECT_FALSE(vemto_platform::ParseNetworkdLease("", 50, &lease));
}

// A dhclient database that exercises the tokenizer and the block rules. A statement outside any
// block must be skipped. A quoted string holding ';', '{' and '}' must not end the statement or
// the block. A lease6 block must not be read as a lease. One lease belongs to another interface.
// Both forms of "expire" appear. One address is invalid, and a final block has no closing brace.
const char kDhclient[] =
    "default-duid \"\\000\\001\\000\\001\";\n"
    "lease {\n"
    "  interface \"eth0\";\n"
    "  fixed-address 192.168.1.50;\n"
    "  option subnet-mask 255.255.255.0;\n"
    "  option dhcp-lease-time 86400;\n"
    "  option dhcp-server-identifier 192.168.1.1;\n"
    "  option domain-name \"corp; {example}\";  # a string with punctuation in it\n"
    "  renew 2 2023/01/03 10:00:00;\n"
    "  expire 3 2023/01/04 00:00:00;\n"
    "}\n"
    "lease6 { interface \"eth0\"; ia-na 1a:2b { iaaddr 2001:db8::5 { max-life 7200; } } }\n"
    "lease {\n"
    "  interface \"wlan0\";\n"
    "  fixed-address 10.1.1.7;\n"
    "  option dhcp-server-identifier 10.1.1.1;\n"
    "  expire epoch 1700000000; # Tue Nov 14 22:13:20 2023\n"
    "}\n"
    "lease {\n"
    "  interface \"eth0\";\n"
    "  fixed-address 192.168.1.51;\n"
    "  option dhcp-lease-time 600;\n"
    "  expire epoch 1700000600;\n"
    "}\n"
    "lease { interface \"eth0\"; fixed-address 192.168.1.999; }\n"
    "lease { interface \"eth0\"; fixed-address 192.168.1.52; expire never;\n";  // unterminated at the end

TEST(DhcpLease, DhclientDatabase) {
  const std::vector<DhcpLease> eth0 = vemto_platform::ParseDhclientLeases(kDhclient, "eth0");
  ASSERT_EQ(3u, eth0.size());
  EXPECT_EQ(A(192, 168, 1, 50), eth0[0].address);
  EXPECT_EQ(A(192, 168, 1, 1), eth0[0].server);
  EXPECT_EQ(1672790400, eth0[0].expires);  // 2023-01-04 00:00:00 UTC
  // Here the obtained time is derived from the expiry less the lease time: 1672790400 - 86400.
  EXPECT_EQ(1672790400 - 86400, eth0[0].obtained);
  EXPECT_EQ(A(192, 168, 1, 51), eth0[1].address);
  EXPECT_EQ(0u, eth0[1].server);
  EXPECT_EQ(1700000600, eth0[1].expires);
  // The epoch form is used here: obtained = 1700000600 - 600 = 1700000000.
  EXPECT_EQ(1700000000, eth0[1].obtained);
  EXPECT_EQ(A(192, 168, 1, 52), eth0[2].address);
  // "expire never" leaves expires at 0, and the unterminated last block still counts.
  EXPECT_EQ(0, eth0[2].expires);

  const std::vector<DhcpLease> wlan0 = vemto_platform::ParseDhclientLeases(kDhclient, "wlan0");
  ASSERT_EQ(1u, wlan0.size());
  EXPECT_EQ(A(10, 1, 1, 7), wlan0[0].address);
  EXPECT_EQ(0, wlan0[0].obtained);  // no lease time: the start is unknown
  // The interface name must match exactly, so "eth" does not pick up the eth0 leases.
  EXPECT_TRUE(vemto_platform::ParseDhclientLeases(kDhclient, "eth").empty());
  // A NUL byte is part of a word (it once stopped the tokenizer from moving on).
  const char withNul[] = "lease { interface \"eth0\"; fixed-address 1.2.3.4; ex\0pire never; }";
  // The length is passed explicitly so that the embedded NUL stays in the string.
  EXPECT_EQ(1u, vemto_platform::ParseDhclientLeases(std::string(withNul, sizeof withNul - 1), "eth0").size());
  // This block has no fixed-address and carries a month of 13. The parse must simply yield
  // nothing.
  EXPECT_TRUE(vemto_platform::ParseDhclientLeases("lease { interface \"eth0\"; expire 3 2023/13/04 00:00:00;",
                                                  "eth0").empty());
}

// Sets both the access and the modification time to `modified`. For a networkd lease file, the
// modification time is what becomes the obtained time.
void WriteFile(const std::string& path, const std::string& text, time_t modified) {
  std::ofstream(path, std::ios::binary) << text;
  struct timeval times[2] = {{modified, 0}, {modified, 0}};
  utimes(path.c_str(), times);
}

// Every lease file in this test is made below the test's own root, so the host's files are never
// read.
TEST(DhcpLease, TheLinksLeaseBelowTheRoot) {
  vemto_platform::TestRoot root;
  DhcpLease lease;
  EXPECT_FALSE(vemto_platform::HostDhcpLease(3, "eth0", {A(192, 168, 1, 51)}, &lease));  // no client files

  ASSERT_TRUE(vemto_platform::EnsureDir(vemto_platform::RootPath("var/lib/dhcp"), 0755));
  // This name matches the "dhclient*.leases" pattern, so the kDhclient eth0 leases .50, .51 and
  // .52 are candidates.
  WriteFile(vemto_platform::RootPath("var/lib/dhcp/dhclient.eth0.leases"), kDhclient, 0);
  // Its later expiry, 1800000000, must not win, because the file name does not match the dhclient
  // database pattern.
  WriteFile(vemto_platform::RootPath("var/lib/dhcp/other.leases"),
            "lease { interface \"eth0\"; fixed-address 192.168.1.51; expire epoch 1800000000; }", 0);
  // Of the leases of addresses the link has, the one that expires last.
  ASSERT_TRUE(vemto_platform::HostDhcpLease(3, "eth0", {A(192, 168, 1, 50), A(192, 168, 1, 51)}, &lease));
  // Both .50 and .51 are on the link. .51 wins because it expires at 1700000600, later than .50 at
  // 1672790400.
  EXPECT_EQ(A(192, 168, 1, 51), lease.address);
  EXPECT_EQ(1700000600, lease.expires);  // "other.leases" is no dhclient database
  // A lease of an address the link no longer has does not count.
  EXPECT_FALSE(vemto_platform::HostDhcpLease(3, "eth0", {A(192, 168, 1, 60)}, &lease));

  // networkd's lease for the index comes first.
  ASSERT_TRUE(vemto_platform::EnsureDir(vemto_platform::RootPath("run/systemd/netif/leases"), 0755));
  // A networkd file named by the link index 3, with modification time 1600000000. The expected
  // lease is therefore obtained at 1600000000 and expires at 1600000000 + 120.
  WriteFile(vemto_platform::RootPath("run/systemd/netif/leases/3"),
            "ADDRESS=192.168.1.50\nSERVER_ADDRESS=192.168.1.254\nLIFETIME=120\n", 1600000000);
  ASSERT_TRUE(vemto_platform::HostDhcpLease(3, "eth0", {A(192, 168, 1, 50), A(192, 168, 1, 51)}, &lease));
  // The server comes from the networkd file, not from dhclient's lease for the same address, which
  // shows networkd's lease was chosen.
  EXPECT_EQ(A(192, 168, 1, 254), lease.server);
  EXPECT_EQ(1600000000, lease.obtained);
  EXPECT_EQ(1600000120, lease.expires);
  // ...unless its address is gone from the link: then dhclient's.
  ASSERT_TRUE(vemto_platform::HostDhcpLease(3, "eth0", {A(192, 168, 1, 51)}, &lease));
  // networkd's address, .50, is no longer on the link, so the dhclient lease for .51 is used
  // instead.
  EXPECT_EQ(A(192, 168, 1, 51), lease.address);
}

}  // namespace
