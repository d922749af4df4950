/*
 * Tests the DNS client layer in two parts: pure text checks of how server lists, search domains
 * and resolver file text are filtered and merged, then a fixture that runs inside its own network
 * namespace and test root. In the fixture, opening the Tcpip Interfaces key fills each link's
 * registry values from the namespace's links, except values with a backup beside them. Patch and
 * Restore write registry values with and without backups. ApplyDnsClientSettings, or a PARAMCHANGE
 * sent to Dnscache, then pushes those values into the test root's resolv.conf or, with the host
 * setting switched, into resolver D-Bus calls.
 */
#include "platform/dns_client.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "platform/iphlpapi.h"
#include "platform/net/dns_client_internal.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/testing/test_child.h"
#include "platform/testing/test_dnsmasq.h"
#include "platform/testing/test_netns.h"
#include "platform/testing/test_private_bus.h"
#include "platform/testing/test_root.h"
#include "platform/utf.h"

namespace vemto_platform {
namespace dnsclient {
namespace {

// Patch and Restore write SearchList and its backup under kParams; each link has its own subkey
// under kIfaces, named after the link as Iface builds it.
const char16_t kParams[] = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
const char16_t kIfaces[] = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";

TEST(DnsClientTexts, OnlyAddressesAndNamesPass) {
  // Line breaks, blanks and options in a setting never reach a resolver line.
  EXPECT_EQ((std::vector<std::string>{"10.1.1.1", "fd00::53"}),
            CheckedServers("10.1.1.1,fd00::53 10.1.1.1x,nameserver\n6.6.6.6,1.2.3.4;options,,"));
  // The second "corp.lan" is dropped as a repeat, the trailing dot of "a_b.example." is removed
  // and the underscore kept; labels starting or ending in a hyphen, the empty label in "a..b", and
  // tokens holding a newline, colon or slash are dropped whole.
  EXPECT_EQ((std::vector<std::string>{"corp.lan", "a_b.example", "x.org"}),
            CheckedDomains("corp.lan, a_b.example. x.org,corp.lan,-bad.org,bad-.org,a..b,evil\noptions,"
                           "ndots:15,x/y"));
  // A 64-character label is one over the 63 a DNS label may hold, so the whole name comes back
  // empty; 63 passes unchanged.
  EXPECT_EQ("", CheckedDnsName(std::string(64, 'a') + ".org"));
  EXPECT_EQ(std::string(63, 'a') + ".org", CheckedDnsName(std::string(63, 'a') + ".org"));
  EXPECT_FALSE(IsNumericAddress("10.1.1.1 "));
  EXPECT_FALSE(IsNumericAddress("localhost"));
  // Up to its null byte this text reads "::f", itself a valid IPv6 address, so only a check over
  // all 22 bytes rejects it.
  EXPECT_FALSE(IsNumericAddress(std::string("::f\0\nnameserver 6.6.6.6", 22)));  // all of it, not up to a null
}

TEST(DnsClientTexts, ResolutionFollowsMetricsWithoutRepeats) {
  // In these entries the third field orders the links, lower first, and a link whose fourth field
  // is false is left out even though its 5 is the lowest.
  std::vector<LinkSettings> links(4);
  links[0] = {3, "b", 20, true, {"10.0.0.2", "10.0.0.9"}, "b.lan"};
  links[1] = {2, "a", 10, true, {"10.0.0.1", "10.0.0.2"}, "a.lan"};
  links[2] = {4, "down", 5, false, {"10.0.0.7"}, "down.lan"};
  links[3] = {5, "c", 20, true, {"10.0.0.3"}, ""};
  Resolution r = Resolve(links, {}, "corp.lan", 3);
  EXPECT_EQ((std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.9"}), r.servers);
  EXPECT_EQ((std::vector<std::string>{"a.lan", "b.lan", "corp.lan"}), r.search);
  // A non-empty second argument replaces both the link domains and "corp.lan", and SIZE_MAX leaves
  // all four distinct servers.
  r = Resolve(links, {"one.vpn", "own.lan"}, "corp.lan", SIZE_MAX);
  EXPECT_EQ(4u, r.servers.size());
  EXPECT_EQ((std::vector<std::string>{"one.vpn", "own.lan"}), r.search);
  // The text takes its servers and search line from r and only the options line from the original;
  // the original's nameserver and search lines do not survive.
  EXPECT_EQ("# Written by the VPN client from its DNS settings; the original comes back when they end.\n"
            "nameserver 10.0.0.1\nnameserver 10.0.0.2\nnameserver 10.0.0.9\nnameserver 10.0.0.3\n"
            "search one.vpn own.lan\noptions edns0\n",
            ResolverFileText(r, "nameserver 1.1.1.1\noptions edns0\nsearch x\n"));
}

std::string ReadText(const std::string& path) { return vemto_test::ReadWholeFile(path); }

// The stored byte size is twice the char16_t count, terminating null included; an ASSERT failure
// here returns from this helper only, and the calling test carries on.
void SetSz(const std::u16string& path, const char16_t* name, const std::u16string& text) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE,
                                           nullptr, &key, nullptr));
  std::u16string data = text;
  data.push_back(u'\0');
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.data()),
                                          static_cast<DWORD>(data.size() * 2)));
  RegCloseKey(key);
}

void Delete(const std::u16string& path, const char16_t* name) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WRITE, &key));
  RegDeleteValueW(key, name);
  RegCloseKey(key);
}

std::string GetSz(const std::u16string& path, const char16_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "<no key>";
  std::vector<char16_t> data(512, 0);
  // The size passed is four bytes short of the zeroed buffer, so even a value stored without
  // terminators ends in two null characters and the loop below stops.
  DWORD size = static_cast<DWORD>(data.size() * 2 - 4), type = 0;
  const LONG rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return "<absent>";
  std::string out;
  for (const char16_t* p = data.data(); *p; p += std::char_traits<char16_t>::length(p) + 1) {
    if (!out.empty()) out += "|";
    out += Utf16ToUtf8(p);
    if (type != REG_MULTI_SZ) break;
  }
  return out;
}

// The DNS client in a namespace of the test's own: two links of one veth pair, the "VPN" DNS server
// (dnsmasq) on the second.
class DnsClientNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns_.skipReason().empty()) GTEST_SKIP() << ns_.skipReason();
    ASSERT_TRUE(ns_.AddQuietLink("lan9", "lan9p"));
    ASSERT_TRUE(ns_.ip("addr add 10.50.0.2/24 dev lan9"));
    ASSERT_TRUE(ns_.ip("addr add 10.50.0.53/24 dev lan9p"));
    mkdir((root_.path() + "/etc").c_str(), 0755);
    std::ofstream(resolvConf_) << kOriginal;
    chmod(resolvConf_.c_str(), 0640);
    ASSERT_EQ(0, chown(resolvConf_.c_str(), 0, 4));
    // Entering comes before the first registry open, so the values filled describe the namespace's
    // links, as FilledFromTheHost reads back.
    ASSERT_TRUE(ns_.Enter());
    HKEY key = nullptr;  // the first open fills the values from the host
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kIfaces, 0, KEY_READ, &key));
    RegCloseKey(key);
  }
  void TearDown() override { SetDnsClientHostForTest(-1); }

  // The link's index, from "N: name@peer: ..." of ip's one-line form.
  std::string Index(const std::string& link) {
    const std::string out = ns_.ipOutput("-o link show " + link);
    return out.substr(0, out.find(':'));
  }
  std::u16string Iface(const char16_t* name) { return std::u16string(kIfaces) + u"\\" + name; }
  // A reader opens the Interfaces key first: what fills the values again after a change of links.
  static void OpenInterfaces() {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kIfaces, 0, KEY_READ, &key));
    RegCloseKey(key);
  }

  // What the registry patcher does: the VPN's server first, with a backup beside the value.
  void Patch() {
    for (const char16_t* link : {u"lan9", u"lan9p"}) {
      SetSz(Iface(link), u"NameServer_Vemto_BACKUP_VALUE", u"192.0.2.53");
      SetSz(Iface(link), u"NameServer", u"10.50.0.53,192.0.2.53");
    }
    SetSz(kParams, u"SearchList_Vemto_BACKUP_VALUE", u"orig.lan");
    SetSz(kParams, u"SearchList", u"corp.vpn,orig.lan");
  }
  void Restore() {
    for (const char16_t* link : {u"lan9", u"lan9p"}) {
      SetSz(Iface(link), u"NameServer", u"192.0.2.53");
      Delete(Iface(link), u"NameServer_Vemto_BACKUP_VALUE");
    }
    SetSz(kParams, u"SearchList", u"orig.lan");
    Delete(kParams, u"SearchList_Vemto_BACKUP_VALUE");
  }

  // kOriginal is what SetUp writes and what every restore must reproduce byte for byte; kPatched
  // is what the values of Patch give when merged with kOriginal, whose options line it keeps.
  static constexpr const char* kOriginal =
      "# the host's own\nnameserver 192.0.2.53\nsearch orig.lan\noptions edns0 timeout:1 attempts:1\n";
  static constexpr const char* kPatched =
      "# Written by the VPN client from its DNS settings; the original comes back when they end.\n"
      "nameserver 10.50.0.53\nnameserver 192.0.2.53\nsearch corp.vpn orig.lan\n"
      "options edns0 timeout:1 attempts:1\n";
  // root_ is declared before resolvConf_, whose initializer calls root_.path(); members are built
  // in declaration order, so moving root_ below would read an unbuilt object.
  TestRoot root_;
  TestNetns ns_{"dnscli"};
  std::string resolvConf_ = root_.path() + "/etc/resolv.conf";
};

TEST_F(DnsClientNetns, FilledFromTheHost) {
  EXPECT_EQ("192.0.2.53", GetSz(Iface(u"lan9"), u"NameServer"));
  EXPECT_EQ("10.50.0.2", GetSz(Iface(u"lan9"), u"IPAddress"));
  EXPECT_EQ("0.0.0.0", GetSz(Iface(u"lan9"), u"DhcpIPAddress"));
  EXPECT_EQ("orig.lan", GetSz(kParams, u"SearchList"));
  // A change of the links fills again, but never over a value with its backup beside it.
  SetSz(Iface(u"lan9"), u"NameServer_Vemto_BACKUP_VALUE", u"192.0.2.53");
  SetSz(Iface(u"lan9"), u"NameServer", u"10.50.0.53,192.0.2.53");
  SetSz(Iface(u"lan9p"), u"NameServer", u"1.1.1.1");
  ASSERT_TRUE(ns_.ip("addr add 10.50.1.2/24 dev lan9"));
  HKEY key = nullptr;  // a reader opens the Interfaces key first
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kIfaces, 0, KEY_READ, &key));
  RegCloseKey(key);
  EXPECT_EQ("10.50.0.2|10.50.1.2", GetSz(Iface(u"lan9"), u"IPAddress"));
  EXPECT_EQ("10.50.0.53,192.0.2.53", GetSz(Iface(u"lan9"), u"NameServer"));
  EXPECT_EQ("192.0.2.53", GetSz(Iface(u"lan9p"), u"NameServer"));
}

// A dialled link's own servers and suffix are its values while it is up, in place of the host's;
// checked like every text; once cleared (the link gone) its values are empty, and a value the
// patcher backed up beside stays as the patcher left it.
TEST_F(DnsClientNetns, DialledLinkHasItsOwnValuesWhileUp) {
  ASSERT_TRUE(ns_.ip("tuntap add mode tun name ppp9"));
  ASSERT_TRUE(ns_.ip("addr add 10.77.0.2 peer 10.77.0.1 dev ppp9"));
  ASSERT_TRUE(ns_.ip("link set ppp9 up"));
  // The second server carries a newline and a nameserver line, so the check drops it and only the
  // first and third reach NameServer.
  SetLinkDnsValues("ppp9", {"10.77.0.53", "10.77.0.54\nnameserver 6.6.6.6", "10.77.0.55"}, "corp.example");
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kIfaces, 0, KEY_READ, &key));
  RegCloseKey(key);
  EXPECT_EQ("10.77.0.53,10.77.0.55", GetSz(Iface(u"ppp9"), u"NameServer"));
  EXPECT_EQ("corp.example", GetSz(Iface(u"ppp9"), u"Domain"));
  EXPECT_EQ("192.0.2.53", GetSz(Iface(u"lan9"), u"NameServer"));  // the host's links keep theirs

  // With a backup beside Domain, deleting the link and clearing its values empties NameServer but
  // leaves the patched Domain text.
  SetSz(Iface(u"ppp9"), u"Domain_Vemto_BACKUP_VALUE", u"corp.example");
  SetSz(Iface(u"ppp9"), u"Domain", u"patched.example");
  ASSERT_TRUE(ns_.ip("link del ppp9"));
  ClearLinkDnsValues("ppp9");
  EXPECT_EQ("", GetSz(Iface(u"ppp9"), u"NameServer"));
  EXPECT_EQ("patched.example", GetSz(Iface(u"ppp9"), u"Domain"));
}

TEST_F(DnsClientNetns, ResolverFilePatchedAndPutBackByteForByte) {
  TestDnsmasq dns({"--listen-address=10.50.0.53", "--host-record=intranet.corp.vpn,10.77.0.1"}, ns_.name());
  if (!dns.skipReason().empty()) GTEST_SKIP() << dns.skipReason();
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), ApplyDnsClientSettings());  // the host's own: untouched
  EXPECT_EQ(kOriginal, ReadText(resolvConf_));

  Patch();
  // The PARAMCHANGE control sent to Dnscache makes the service apply the patched values; it must
  // still report running, and the file must then equal kPatched.
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE svc = OpenServiceW(scm, u"Dnscache", SERVICE_PAUSE_CONTINUE);
  ASSERT_NE(nullptr, svc);
  SERVICE_STATUS status = {};
  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_PARAMCHANGE, &status)) << GetLastError();
  EXPECT_EQ(SERVICE_RUNNING, status.dwCurrentState);
  EXPECT_EQ(kPatched, ReadText(resolvConf_));
  // The name is answered by the VPN's server through the file the C library reads.
  int rc = -1;
  const std::vector<std::string> lines =
      RunChildToEnd({"/usr/sbin/ip", "netns", "exec", ns_.name(), "unshare", "-m", "/bin/sh", "-c",
                     "mount --bind " + resolvConf_ + " /etc/resolv.conf && getent hosts intranet.corp.vpn"},
                    &rc);
  EXPECT_EQ(0, rc);
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("10.77.0.1", lines[0].substr(0, lines[0].find(' ')));
  struct stat saved;
  EXPECT_EQ(0, stat((root_.path() + "/var/lib/vemto/dnsclient").c_str(), &saved));
  EXPECT_EQ(0700u, saved.st_mode & 07777);

  Restore();
  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_PARAMCHANGE, &status)) << GetLastError();
  // After restore the text is byte-identical, the file keeps mode 0640 and group 4, and
  // resolv.conf.saved no longer exists.
  EXPECT_EQ(kOriginal, ReadText(resolvConf_));
  struct stat st;
  ASSERT_EQ(0, lstat(resolvConf_.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  EXPECT_EQ(4u, st.st_gid);
  EXPECT_NE(0, lstat((root_.path() + "/var/lib/vemto/dnsclient/resolv.conf.saved").c_str(), &st));
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
}

// While the resolver file holds the VPN's list, the links keep the host's own suffix: in what a
// change of the links fills again and in the adapter list the location test reads.
TEST_F(DnsClientNetns, LinksKeepTheHostsSuffixWhileTheFileIsPatched) {
  Patch();
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), ApplyDnsClientSettings());
  ASSERT_EQ(kPatched, ReadText(resolvConf_));
  ASSERT_TRUE(ns_.ip("addr add 10.50.1.2/24 dev lan9"));
  OpenInterfaces();
  EXPECT_EQ("10.50.0.2|10.50.1.2", GetSz(Iface(u"lan9"), u"IPAddress"));  // filled again
  // The refill gives lan9 the host's orig.lan as Domain, not the corp.vpn that heads the patched
  // search line.
  EXPECT_EQ("orig.lan", GetSz(Iface(u"lan9"), u"Domain"));

  ULONG size = 0;
  // The first call, with no buffer, must fail with ERROR_BUFFER_OVERFLOW and report the size; the
  // second fills a buffer of that size.
  ASSERT_EQ(static_cast<ULONG>(ERROR_BUFFER_OVERFLOW), GetAdaptersAddresses(AF_INET, 0, nullptr, nullptr, &size));
  std::vector<unsigned char> buffer(size);
  auto* first = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data());
  ASSERT_EQ(static_cast<ULONG>(NO_ERROR), GetAdaptersAddresses(AF_INET, 0, nullptr, first, &size));
  std::string lanSuffix = "<no lan9>";
  for (auto* a = first; a; a = a->Next)
    if (std::string(a->AdapterName) == "lan9") lanSuffix = Utf16ToUtf8(a->DnsSuffix);
  EXPECT_EQ("orig.lan", lanSuffix);

  Restore();
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), ApplyDnsClientSettings());
  EXPECT_EQ(kOriginal, ReadText(resolvConf_));
  ASSERT_TRUE(ns_.ip("addr del 10.50.1.2/24 dev lan9"));
  OpenInterfaces();
  EXPECT_EQ("10.50.0.2", GetSz(Iface(u"lan9"), u"IPAddress"));
  EXPECT_EQ("orig.lan", GetSz(Iface(u"lan9"), u"Domain"));
}

TEST_F(DnsClientNetns, SymbolicLinkIsRefused) {
  const std::string target = root_.path() + "/elsewhere.conf";
  std::ofstream(target) << "nameserver 9.9.9.9\n";
  // resolv.conf becomes a symbolic link; applying must refuse with ERROR_CANT_RESOLVE_FILENAME,
  // leave the target's text alone and leave the link a link.
  unlink(resolvConf_.c_str());
  ASSERT_EQ(0, symlink(target.c_str(), resolvConf_.c_str()));
  Patch();
  EXPECT_EQ(static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME), ApplyDnsClientSettings());
  EXPECT_EQ("nameserver 9.9.9.9\n", ReadText(target));
  struct stat st;
  ASSERT_EQ(0, lstat(resolvConf_.c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(DnsClientNetns, MountPointIsWrittenInPlace) {
  const std::string source = root_.path() + "/netns-resolv.conf";
  std::ofstream(source) << kOriginal;
  // Binds a second file over resolv.conf, skipping if the mount fails; Unmount detaches it when
  // the test body ends, by any return.
  if (mount(source.c_str(), resolvConf_.c_str(), nullptr, MS_BIND, nullptr) != 0) GTEST_SKIP() << "no bind mount";
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{resolvConf_};
  Patch();
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), ApplyDnsClientSettings());
  EXPECT_EQ(kPatched, ReadText(source));
  Restore();
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), ApplyDnsClientSettings());
  EXPECT_EQ(kOriginal, ReadText(source));
}

TEST_F(DnsClientNetns, ResolvedGetsLinksByIndex) {
  // The process started on the private bus answers the resolver's D-Bus methods and prints one
  // line per call, which ReadLine takes in order.
  TestPrivateBus bus(root_.path());
  TestChild resolved;
  ASSERT_TRUE(bus.StartStandIn(&resolved, std::string(VEMTO_DBUS_STANDINS_DIR) + "/resolve1_standin.py"));
  mkdir((root_.path() + "/run/systemd").c_str(), 0755);
  mkdir((root_.path() + "/run/systemd/resolve").c_str(), 0755);
  std::ofstream(root_.path() + "/run/systemd/resolve/resolv.conf") << kOriginal;
  SetDnsClientHostForTest(1);
  const std::string lan9 = Index("lan9"), lan9p = Index("lan9p");

  Patch();
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), ApplyDnsClientSettings());
  std::vector<std::string> calls;
  for (int i = 0; i < 5; ++i) calls.push_back(resolved.ReadLine(5000));
  std::vector<std::string> expected = {"SetLinkDNS " + lan9 + " 2:10.50.0.53,2:192.0.2.53",
                                       "SetLinkDNS " + lan9p + " 2:10.50.0.53,2:192.0.2.53",
                                       "SetLinkDomains " + lan9 + " corp.vpn:0,orig.lan:0",
                                       "SetLinkDomains " + lan9p + " corp.vpn:0,orig.lan:0"};
  // The links in either order, each link's servers before its domains, the flush last.
  EXPECT_EQ("FlushCaches", calls.back());
  calls.pop_back();
  // Only lan9's order is checked, its SetLinkDNS before its SetLinkDomains; sorting both lists
  // then compares them regardless of link order.
  EXPECT_LT(std::find(calls.begin(), calls.end(), expected[0]), std::find(calls.begin(), calls.end(), expected[2]));
  std::sort(calls.begin(), calls.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, calls);
  EXPECT_EQ(kOriginal, ReadText(resolvConf_));  // resolved is used, not the file

  Restore();
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), ApplyDnsClientSettings());
  calls.clear();
  // Restore gives one RevertLink per link in any order, then FlushCaches; only the first two lines
  // are sorted, so the flush must come last.
  for (int i = 0; i < 3; ++i) calls.push_back(resolved.ReadLine(5000));
  std::sort(calls.begin(), calls.end() - 1);
  std::vector<std::string> reverts = {"RevertLink " + lan9, "RevertLink " + lan9p};
  std::sort(reverts.begin(), reverts.end());
  reverts.push_back("FlushCaches");
  EXPECT_EQ(reverts, calls);
  // Back to the host's own: nothing more to revert.
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), ApplyDnsClientSettings());
  EXPECT_EQ("FlushCaches", resolved.ReadLine(5000));
}

}  // namespace
}  // namespace dnsclient
}  // namespace vemto_platform
