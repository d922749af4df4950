// The resolver configuration as the layer reads it: the configuration file's servers and search
// list, systemd-resolved's per-link domains, and which suffix each link gets.
#include "platform/net/resolver_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/testing/test_root.h"

namespace {

using vemto_platform::ParseResolvConf;
using vemto_platform::ParseResolvedLinkDomains;
using Strings = std::vector<std::string>;

// Writes the text below the test root, first creating the directory that holds the file.
void WriteFile(const std::string& rel, const std::string& text) {
  std::string path = vemto_platform::RootPath(rel);
  vemto_platform::EnsureDir(path.substr(0, path.rfind('/')), 0755);
  std::ofstream(path) << text;
}

}  // namespace

TEST(ResolverConfig, ResolvConfText) {
  struct Case {
    std::string text;
    Strings nameservers;
    Strings search;
  } cases[] = {
      {"nameserver 192.0.2.1\nnameserver 2001:db8::1\nsearch corp.example.test lab.example.test\n",
       {"192.0.2.1", "2001:db8::1"}, {"corp.example.test", "lab.example.test"}},
      {"search a.test\ndomain corp.example.test.\n", {}, {"corp.example.test"}},  // the later line wins
      {"domain corp.example.test\nsearch b.test c.test\n", {}, {"b.test", "c.test"}},
      {"# nameserver 192.0.2.9\n; search x.test\n  nameserver   192.0.2.2  \n", {"192.0.2.2"}, {}},
      {"nameserver a\nnameserver b\nnameserver c\nnameserver d\n", {"a", "b", "c"}, {}},  // three at most
      {"search good.test bad..test -ok.test two\\ words.test " + std::string(254, 'a') + " x.test # tail\n",
       {}, {"good.test", "-ok.test", "words.test", "x.test"}},
      {"search\nnameserver\noptions ndots:2\n", {}, {}},
      {"", {}, {}},
  };
  // SCOPED_TRACE attaches the input text to any failure in this iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    vemto_platform::ResolverConfig config = ParseResolvConf(c.text);
    EXPECT_EQ(c.nameservers, config.nameservers);
    EXPECT_EQ(c.search, config.search);
  }
}

// Entries starting with "~" are skipped, surrounding quotes are stripped, and the key must be
// exactly "DOMAINS=" at the start of a line.
TEST(ResolverConfig, ResolvedLinkDomains) {
  struct Case {
    const char* text;
    Strings domains;
  } cases[] = {
      {"# This is private data. Do not parse.\nLLMNR=yes\nSERVERS=192.0.2.53\nDOMAINS=corp.example.test ~. ~vpn.test lab.test\n",
       {"corp.example.test", "lab.test"}},
      {"DOMAINS=\"quoted.test\"\n", {"quoted.test"}},
      {"DOMAINS=~.\n", {}},
      {"SERVERS=192.0.2.53\n", {}},
      {"DOMAINSX=a.test\nXDOMAINS=b.test\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.domains, ParseResolvedLinkDomains(c.text)) << c.text;
}

TEST(ResolverConfig, SuffixOfEachLink) {
  vemto_platform::TestRoot root;
  {
    // No run/systemd/resolve directory exists yet, so the non-resolved path applies.
    vemto_platform::HostDnsSuffixes none;  // no configuration at all
    EXPECT_EQ("", none.ForLink(2, false));
  }
  WriteFile("etc/resolv.conf", "nameserver 127.0.0.53\nsearch corp.example.test home.test\n");
  {
    vemto_platform::HostDnsSuffixes plain;
    // Each non-loopback link index is expected to get the same first search domain.
    EXPECT_EQ("corp.example.test", plain.ForLink(2, false));
    EXPECT_EQ("corp.example.test", plain.ForLink(7, false));
    EXPECT_EQ("", plain.ForLink(1, true));  // loopback has none
  }
  // Where systemd-resolved runs, only its per-link domains count: the file's list gathers
  // every link's and names none of them.
  WriteFile("run/systemd/resolve/netif/7", "DOMAINS=~vpn.test lab.example.test\n");
  // Writing netif/7 also creates run/systemd/resolve, so this instance reads per-link state files.
  vemto_platform::HostDnsSuffixes resolved;
  // "~vpn.test" is routing-only and is skipped, so the first search domain is lab.example.test.
  EXPECT_EQ("lab.example.test", resolved.ForLink(7, false));
  // Link 2 has no state file, so ReadSmallFile fails and the suffix is "".
  EXPECT_EQ("", resolved.ForLink(2, false));
  EXPECT_EQ("", resolved.ForLink(1, true));
}
