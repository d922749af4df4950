/*
 * Exercises the per-connection proxy query, the connected state and WPAD detection end to end:
 * registry keys are written through the same registry calls the code reads, routes are added
 * inside a test network namespace, and DNS answers come from a dnsmasq server. Each test builds a
 * TestRoot before it touches registry keys or files, and the DNS test writes its resolv.conf under
 * that root's path. The network and DNS tests skip themselves when their helper reports a skip
 * reason. The Options helper owns the text values a query hands out and frees them when it goes
 * out of scope.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/testing/test_dnsmasq.h"
#include "platform/testing/test_netns.h"
#include "platform/testing/test_root.h"
#include "platform/utf.h"
#include "platform/windns.h"
#include "platform/wininet.h"
#include "platform/wininet/internet_proxy.h"

namespace {

using vemto_platform::Utf16ToUtf8;

// The byte length counts the terminator: (size + 1) * 2. ASSERT_EQ in a void helper returns only
// from the helper.
void SetText(HKEY key, const WCHAR* name, const std::u16string& text) {
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                          static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))));
}

// Creates or opens the key with full access; the caller closes it. EXPECT_EQ is used because
// gtest's ASSERT macros need a void function.
HKEY ConnectionKey(const std::u16string& connection) {
  const std::u16string path = std::u16string(INTERNET_SETTINGS_CONNECTIONS_KEY) + u"\\" + connection;
  HKEY key = nullptr;
  EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                           &key, nullptr));
  return key;
}

// The six options a proxy-settings reader asks for, in its order.
struct Options {
  // Indexes below: 0 autoconfig URL, 1 last detected URL, 2 flags, 3 bypass, 4 server, 5 secondary
  // URL. Values start zeroed, so the destructor frees only what a query set.
  INTERNET_PER_CONN_OPTIONW option[6] = {{INTERNET_PER_CONN_AUTOCONFIG_URL, {0}},
                                         {INTERNET_PER_CONN_AUTOCONFIG_LAST_DETECT_URL, {0}},
                                         {INTERNET_PER_CONN_FLAGS, {0}},
                                         {INTERNET_PER_CONN_PROXY_BYPASS, {0}},
                                         {INTERNET_PER_CONN_PROXY_SERVER, {0}},
                                         {INTERNET_PER_CONN_AUTOCONFIG_SECONDARY_URL, {0}}};
  // Fields in order: size, connection name (set per query), six options, no option error, the
  // array.
  INTERNET_PER_CONN_OPTION_LISTW list = {sizeof(INTERNET_PER_CONN_OPTION_LISTW), nullptr, 6, 0, option};

  // Passes the exact list size as the length, which the query requires.
  BOOL Query(LPWSTR connection = nullptr) {
    list.pszConnection = connection;
    DWORD size = sizeof(list);
    return InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size);
  }
  std::string Text(int i) const {
    return option[i].Value.pszValue ? Utf16ToUtf8(option[i].Value.pszValue) : std::string("(null)");
  }
  // Frees each text value handed out, expecting GlobalFree to return null on success; flags are
  // skipped because that union member holds a number.
  ~Options() {
    for (auto& o : option) {
      if (o.dwOption != INTERNET_PER_CONN_FLAGS && o.Value.pszValue) {
        EXPECT_EQ(nullptr, GlobalFree(o.Value.pszValue));
      }
    }
  }
};

TEST(InternetConnectionTest, PerConnectionOptionsReadTheConnectionsValues) {
  vemto_platform::TestRoot root;
  {
    // Before any key exists the flags read as direct and every text option is null.
    Options absent;
    ASSERT_TRUE(absent.Query()) << GetLastError();
    EXPECT_EQ(static_cast<DWORD>(PROXY_TYPE_DIRECT), absent.option[2].Value.dwValue);
    for (int i : {0, 1, 3, 4, 5}) EXPECT_EQ("(null)", absent.Text(i)) << i;
  }
  // The LAN key gets flags and four texts; the secondary URL stays unset to check an absent value
  // among present ones.
  HKEY lan = ConnectionKey(INTERNET_DEFAULT_CONNECTION_NAME);
  const DWORD flags = PROXY_TYPE_PROXY | PROXY_TYPE_AUTO_PROXY_URL | PROXY_TYPE_AUTO_DETECT;
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(lan, INTERNET_CONNECTION_VALUE_FLAGS, 0, REG_DWORD,
                                          reinterpret_cast<const BYTE*>(&flags), sizeof(flags)));
  SetText(lan, INTERNET_CONNECTION_VALUE_PROXY_SERVER, u"http=p1:80;https=p2:8443;ftp=p3:21");
  SetText(lan, INTERNET_CONNECTION_VALUE_PROXY_BYPASS, u"<local>;*.corp.lan");
  SetText(lan, INTERNET_CONNECTION_VALUE_AUTOCONFIG_URL, u"http://cfg.corp.lan/proxy.pac");
  SetText(lan, INTERNET_CONNECTION_VALUE_AUTOCONFIG_LAST_DETECT_URL, u"http://wpad.corp.lan/wpad.dat");
  RegCloseKey(lan);
  // A second connection with its own values, its name holding a space.
  HKEY dialup = ConnectionKey(u"Corp Dial-up");
  SetText(dialup, INTERNET_CONNECTION_VALUE_PROXY_SERVER, u"dial:3128");
  SetText(dialup, INTERNET_CONNECTION_VALUE_AUTOCONFIG_SECONDARY_URL, u"http://backup/proxy.pac");
  // A flags value of the wrong type reads as the default.
  SetText(dialup, INTERNET_CONNECTION_VALUE_FLAGS, u"2");
  RegCloseKey(dialup);

  Options lanOptions;
  ASSERT_TRUE(lanOptions.Query()) << GetLastError();
  EXPECT_EQ("http://cfg.corp.lan/proxy.pac", lanOptions.Text(0));
  EXPECT_EQ("http://wpad.corp.lan/wpad.dat", lanOptions.Text(1));
  EXPECT_EQ(flags, lanOptions.option[2].Value.dwValue);
  EXPECT_EQ("<local>;*.corp.lan", lanOptions.Text(3));
  EXPECT_EQ("http=p1:80;https=p2:8443;ftp=p3:21", lanOptions.Text(4));
  EXPECT_EQ("(null)", lanOptions.Text(5));

  // A buffer holding only a terminator is an empty name, which reads the default connection.
  Options empty;  // an empty name is the LAN too
  std::u16string none;
  ASSERT_TRUE(empty.Query(&none[0]));
  EXPECT_EQ("http=p1:80;https=p2:8443;ftp=p3:21", empty.Text(4));

  Options named;
  std::u16string name = u"Corp Dial-up";
  ASSERT_TRUE(named.Query(&name[0]));
  // The text-typed flags value reads as direct; bypass, set only on the LAN key, is null here.
  EXPECT_EQ(static_cast<DWORD>(PROXY_TYPE_DIRECT), named.option[2].Value.dwValue);
  EXPECT_EQ("dial:3128", named.Text(4));
  EXPECT_EQ("http://backup/proxy.pac", named.Text(5));
  EXPECT_EQ("(null)", named.Text(3));

  // Through the library table, as a caller that loads the library by name finds it.
  HMODULE module = LoadLibraryW(u"Wininet.dll");
  ASSERT_NE(nullptr, module);
  EXPECT_EQ(reinterpret_cast<void*>(&InternetQueryOptionW),
            reinterpret_cast<void*>(GetProcAddress(module, "InternetQueryOptionW")));
  EXPECT_NE(nullptr, GetProcAddress(module, "InternetGetConnectedStateExW"));
  EXPECT_NE(nullptr, GetProcAddress(module, "InternetGetConnectedStateEx"));
  EXPECT_NE(nullptr, GetProcAddress(module, "DetectAutoProxyUrl"));
  FreeLibrary(module);
}

TEST(InternetConnectionTest, PerConnectionOptionsRefuseWhatTheyCannotAnswer) {
  vemto_platform::TestRoot root;
  {
    // Refused with ERROR_INVALID_PARAMETER before any key is opened.
    Options other;  // a key path of the name's own making
    std::u16string name = u"..\\..\\Other";
    EXPECT_FALSE(other.Query(&name[0]));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  }
  {
    Options unknown;
    // Restored after the failed query so the destructor treats index 3 as text; the null texts
    // show nothing was allocated.
    unknown.option[3].dwOption = 7;  // reload delay: not kept here
    EXPECT_FALSE(unknown.Query());
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_EQ(3u, unknown.list.dwOptionError);
    unknown.option[3].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    for (int i : {0, 1, 3, 4, 5}) EXPECT_EQ("(null)", unknown.Text(i)) << i;  // nothing handed out
  }
  {
    Options sized;
    // A wrong dwSize and then a wrong caller length are each refused on their own.
    sized.list.dwSize = 20;
    EXPECT_FALSE(sized.Query());
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    DWORD size = 20;
    sized.list.dwSize = sizeof(sized.list);
    EXPECT_FALSE(InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &sized.list, &size));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  }
}

TEST(InternetConnectionTest, ConnectedStateFollowsTheDefaultRoute) {
  vemto_platform::TestNetns ns("inetstate");
  if (!ns.skipReason().empty()) GTEST_SKIP() << ns.skipReason();
  vemto_platform::TestRoot root;
  ASSERT_TRUE(ns.AddQuietLink("ve0", "ve1"));
  ASSERT_TRUE(ns.ip("addr add 192.0.2.2/24 dev ve0"));
  ASSERT_TRUE(ns.Enter());
  // Flags and name start with junk to show the offline path overwrites both.
  DWORD flags = 0xFFFF;
  WCHAR name[64] = u"junk";
  EXPECT_FALSE(InternetGetConnectedStateExW(&flags, name, 64, 0));
  EXPECT_EQ(static_cast<DWORD>(INTERNET_CONNECTION_OFFLINE), flags);
  EXPECT_EQ(std::u16string(), std::u16string(name));

  // A default route turns the state to LAN with the LAN connection name.
  ASSERT_TRUE(ns.ip("route add default via 192.0.2.1 dev ve0"));
  EXPECT_TRUE(InternetGetConnectedStateExW(&flags, name, 64, 0));
  EXPECT_EQ(static_cast<DWORD>(INTERNET_CONNECTION_LAN), flags);
  EXPECT_EQ(std::u16string(INTERNET_LAN_CONNECTION_NAME), std::u16string(name));

  HKEY lan = ConnectionKey(INTERNET_DEFAULT_CONNECTION_NAME);
  const DWORD proxy = PROXY_TYPE_PROXY;
  // With PROXY_TYPE_PROXY in the default connection's flags the state adds the proxy bit.
  RegSetValueExW(lan, INTERNET_CONNECTION_VALUE_FLAGS, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&proxy), 4);
  RegCloseKey(lan);
  char narrow[5];
  EXPECT_TRUE(InternetGetConnectedStateExA(&flags, narrow, sizeof(narrow), 0));
  EXPECT_EQ(static_cast<DWORD>(INTERNET_CONNECTION_LAN | INTERNET_CONNECTION_PROXY), flags);
  EXPECT_EQ(std::string("LAN "), std::string(narrow));  // cut to the buffer

  // IPv6 alone is a connection too.
  ASSERT_TRUE(ns.ip("route del default"));
  // The IPv4 default route is gone first, so only the IPv6 one can make the state connected; nodad
  // lets the address be used at once.
  ASSERT_TRUE(ns.ip("-6 addr add 2001:db8::2/64 dev ve0 nodad"));
  ASSERT_TRUE(ns.ip("-6 route add default via 2001:db8::1 dev ve0"));
  // A null name buffer with zero length is accepted.
  EXPECT_TRUE(InternetGetConnectedStateExW(&flags, nullptr, 0, 0));
  ns.Leave();
}

// Cases cover a trailing dot, a single label giving nothing, a name shared by two search domains
// kept at its first place, and an empty list.
TEST(InternetConnectionTest, WpadNamesStopAboveTheTopLevelDomain) {
  using vemto_platform::wininet::WpadCandidates;
  struct Case {
    std::vector<std::string> search;
    std::vector<std::string> names;
  } cases[] = {
      {{"a.b.corp.example"}, {"wpad.a.b.corp.example", "wpad.b.corp.example", "wpad.corp.example"}},
      {{"corp.example."}, {"wpad.corp.example"}},
      {{"example"}, {}},
      {{"lan", "b.corp.example", "a.b.corp.example"},
       {"wpad.b.corp.example", "wpad.corp.example", "wpad.a.b.corp.example"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.names, WpadCandidates(c.search)) << (c.search.empty() ? "" : c.search[0]);
}

TEST(InternetConnectionTest, DetectionAsksTheDnsServerForEachWpadName) {
  // dnsmasq answers the example domain only from its own records, where only wpad.corp.example has
  // an address, and logs each query.
  vemto_platform::TestDnsmasq dns({"--log-queries", "--local=/example/", "--host-record=wpad.corp.example,192.0.2.80"});
  if (!dns.skipReason().empty()) GTEST_SKIP() << dns.skipReason();
  vemto_platform::TestRoot root;
  system(("mkdir -p " + root.path() + "/etc").c_str());
  std::ofstream(root.path() + "/etc/resolv.conf") << "nameserver 127.0.0.1\nsearch a.b.corp.example\n";
  // Points the DNS queries at the dnsmasq server; the last line of the test clears this.
  ASSERT_TRUE(vemto_platform::SetDnsQueryServers({dns.server()}));

  char url[64] = {};
  ASSERT_TRUE(DetectAutoProxyUrl(url, sizeof(url), PROXY_AUTO_DETECT_TYPE_DHCP | PROXY_AUTO_DETECT_TYPE_DNS_A))
      << GetLastError();
  EXPECT_EQ(std::string("http://wpad.corp.example/wpad.dat"), url);
  const std::string log = dns.LogText();
  // The first two names have no record, so each was asked in turn before the third answered;
  // wpad.example is never asked because candidates stop at two labels.
  for (const char* asked : {"wpad.a.b.corp.example", "wpad.b.corp.example", "wpad.corp.example"})
    EXPECT_NE(std::string::npos, log.find(std::string("query[A] ") + asked)) << asked << "\n" << log;
  EXPECT_EQ(std::string::npos, log.find("query[A] wpad.example ")) << log;

  char small[10];
  // The 34-byte URL cannot fit ten bytes.
  EXPECT_FALSE(DetectAutoProxyUrl(small, sizeof(small), PROXY_AUTO_DETECT_TYPE_DNS_A));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  // DHCP alone finds nothing, zero flags are invalid, and 4 is an unknown bit.
  EXPECT_FALSE(DetectAutoProxyUrl(url, sizeof(url), PROXY_AUTO_DETECT_TYPE_DHCP));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INTERNET_NAME_NOT_RESOLVED), GetLastError());
  EXPECT_FALSE(DetectAutoProxyUrl(url, sizeof(url), 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_FALSE(DetectAutoProxyUrl(url, sizeof(url), 4));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());

  // A search list whose names have no wpad host finds nothing.
  std::ofstream(root.path() + "/etc/resolv.conf") << "nameserver 127.0.0.1\nsearch other.example\n";
  // The only candidate is wpad.other.example, which has no record.
  EXPECT_FALSE(DetectAutoProxyUrl(url, sizeof(url), PROXY_AUTO_DETECT_TYPE_DNS_A));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INTERNET_NAME_NOT_RESOLVED), GetLastError());
  vemto_platform::SetDnsQueryServers({});
}

}  // namespace
