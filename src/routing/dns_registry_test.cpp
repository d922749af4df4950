/*
 * Tests the DNS registry patcher on the registry values under the Tcpip Parameters key, with each
 * fixture holding a TestRoot under which the mutex's lock file and the resolver file lie, and a
 * URecordingLog at debug level whose lines the tests check with contains. DnsRegistryValues edits
 * single values on one interface key, "test0". DnsRegistryInterfaces builds five links in a
 * network namespace of its own and walks their interface keys. The last test runs a patch and a
 * restore through to the resolver file and checks that the file comes back byte for byte.
 */
#include "routing/dns_registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/recording_log.h"
#include "platform/testing/test_child.h"
#include "platform/testing/test_netns.h"
#include "platform/testing/test_root.h"
#include "platform/utf.h"

namespace {

const char16_t kParams[] = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
const char16_t kIfaces[] = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";

// Creates the key when it is absent, with rights to read and to set values. It uses EXPECT because
// gtest's ASSERT may only stand in functions returning void; on failure it returns nullptr.
HKEY Open(const std::u16string& path) {
  HKEY key = nullptr;
  EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                           KEY_READ | KEY_SET_VALUE, nullptr, &key, nullptr));
  return key;
}

// Registry strings carry their terminating null, and a REG_MULTI_SZ list ends with a second one.
// The size is in bytes, two per char16_t, so "a" as REG_SZ is stored as 4 bytes.
void SetText(HKEY key, const char16_t* name, const std::u16string& text, DWORD type = REG_SZ) {
  std::u16string data = text;
  data.push_back(u'\0');
  if (type == REG_MULTI_SZ) data.push_back(u'\0');
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                                          static_cast<DWORD>(data.size() * 2)));
}

void SetDword(HKEY key, const char16_t* name, DWORD v) {
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v));
}

// "<absent>" for a missing value; else its text (up to the first null) and, when not REG_SZ, "|type".
std::string Get(HKEY key, const char16_t* name) {
  // The first query only learns the size. The two extra zero bytes keep the text null-terminated
  // even when the stored data lacks a terminator. The conversion stops at the first null, so a
  // multi-string shows only its first string.
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return "<absent>";
  std::vector<BYTE> data(size + 2, 0);
  RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
  std::string text = vemto_platform::Utf16ToUtf8(reinterpret_cast<const char16_t*>(data.data()));
  // The type suffix is how the cases tell a value left as REG_MULTI_SZ ("|7"), REG_EXPAND_SZ
  // ("|2") or REG_BINARY ("|3") from a REG_SZ value.
  if (type != REG_SZ) text += "|" + std::to_string(type);
  return text;
}

std::string Backup(HKEY key, const std::u16string& name) {
  return Get(key, (name + u"_Vemto_BACKUP_VALUE").c_str());
}

// Each test works on the interface key "test0", opened in SetUp. Values written in one test are
// not deleted here.
class DnsRegistryValues : public ::testing::Test {
 protected:
  void SetUp() override { key_ = Open(std::u16string(kIfaces) + u"\\test0"); }
  void TearDown() override { RegCloseKey(key_); }
  vemto_platform::TestRoot root_;
  URecordingLog log_{U_LOG_DEBUG};
  HKEY key_ = nullptr;
};

// One list value edited by PatchRegValue: the value and its backup afterwards.
struct ListCase {
  const char* what;
  // The text given is written with the case's type; a null pointer leaves the value deleted, which
  // is how "absent value" differs from "empty value".
  const char16_t* before;  // null: no value
  DWORD type;
  int patch;
  int spaces;
  int result;
  const char* after;
  const char* backup;
};

TEST_F(DnsRegistryValues, PatchRegValueEditsOneList) {
  const ListCase cases[] = {
      {"comma list", u"10.0.0.1,192.168.1.1", REG_SZ, 1, 0, 1, "10.1.1.1,10.0.0.1,192.168.1.1", "10.0.0.1,192.168.1.1"},
      {"space list", u"10.0.0.1 192.168.1.1", REG_SZ, 1, 1, 1, "10.1.1.1 10.0.0.1 192.168.1.1", "10.0.0.1 192.168.1.1"},
      {"already first", u"10.1.1.1,a", REG_SZ, 1, 0, 0, "10.1.1.1,a", "10.1.1.1,a"},
      {"moved to the front", u"a,10.1.1.1,b", REG_SZ, 1, 0, 1, "10.1.1.1,a,b", "a,10.1.1.1,b"},
      {"longer entry passed over", u"10.1.1.10,a", REG_SZ, 1, 0, 1, "10.1.1.1,10.1.1.10,a", "10.1.1.10,a"},
      {"inside an entry passed over", u"110.1.1.1 a", REG_SZ, 1, 1, 1, "10.1.1.1 110.1.1.1 a", "110.1.1.1 a"},
      {"empty value", u"", REG_SZ, 1, 0, 1, "10.1.1.1", ""},
      {"absent value", nullptr, REG_SZ, 1, 0, 1, "10.1.1.1", ""},
      // Not REG_SZ: left as it is, with no backup that would restore it as empty.
      {"multi-string left alone", u"10.0.0.1", REG_MULTI_SZ, 1, 0, 0, "10.0.0.1|7", "<absent>"},
      {"expandable left alone", u"10.0.0.1", REG_EXPAND_SZ, 1, 0, 0, "10.0.0.1|2", "<absent>"},
      {"restore first", u"10.1.1.1,a", REG_SZ, 0, 0, 1, "a", "<absent>"},
      {"restore last", u"a,10.1.1.1", REG_SZ, 0, 0, 1, "a,", "<absent>"},
      {"restore alone", u"10.1.1.1", REG_SZ, 0, 0, 1, "", "<absent>"},
      {"restore absent entry", u"a,b", REG_SZ, 0, 0, 1, "a,b", "<absent>"},
      {"restore whole entries only", u"110.1.1.1 10.1.1.1 c", REG_SZ, 0, 1, 1, "110.1.1.1 c", "<absent>"},
      {"restore without value", nullptr, REG_SZ, 0, 0, 0, "<absent>", "<absent>"},
  };
  // Both the value and its backup are deleted before each case, and a fresh instance is made, so
  // no backup left by an earlier case takes part. Deleting a value that is missing just fails, and
  // that result is ignored.
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.what);
    RegDeleteValueW(key_, u"NameServer");
    RegDeleteValueW(key_, u"NameServer_Vemto_BACKUP_VALUE");
    if (c.before) SetText(key_, u"NameServer", c.before, c.type);
    UDNSRegistry dns;
    EXPECT_EQ(c.result, dns.PatchRegValue(key_, u"NameServer", u"10.1.1.1", c.patch, c.spaces, 1));
    EXPECT_EQ(c.after, Get(key_, u"NameServer"));
    EXPECT_EQ(c.backup, Backup(key_, u"NameServer"));
  }
}

TEST_F(DnsRegistryValues, BackupIsKeptUnlessStale) {
  UDNSRegistry dns;
  // A second patch keeps the first backup.
  SetText(key_, u"SearchList", u"own.lan");
  // bCheckBackup is 0 here. The first patch saves "own.lan" as the backup and the second leaves it
  // alone, so a restore would go back past both inserted suffixes.
  EXPECT_EQ(1, dns.PatchRegValue(key_, u"SearchList", u"one.vpn", 1, 0, 0));
  EXPECT_EQ(1, dns.PatchRegValue(key_, u"SearchList", u"two.vpn", 1, 0, 0));
  EXPECT_EQ("two.vpn,one.vpn,own.lan", Get(key_, u"SearchList"));
  EXPECT_EQ("own.lan", Backup(key_, u"SearchList"));

  // A stale server-list backup is rewritten from the current list less the server.
  SetText(key_, u"NameServer", u"10.1.1.1,8.8.8.8");
  SetText(key_, u"NameServer_Vemto_BACKUP_VALUE", u"9.9.9.9");
  EXPECT_EQ(0, dns.PatchRegValue(key_, u"NameServer", u"10.1.1.1", 1, 0, 1));
  EXPECT_EQ("10.1.1.1,8.8.8.8", Get(key_, u"NameServer"));
  EXPECT_EQ("8.8.8.8", Backup(key_, u"NameServer"));
  EXPECT_TRUE(log_.contains("Update backup value from 9.9.9.9 to 8.8.8.8"));
}

// NeedToUpdateBackupValue cuts the server out of current in place and reports whether the backup
// differs. The third case shows that entries differing only in order, and a space after a comma,
// count as equal. When the backup itself holds the server, current is left uncut. A
// space-separated list is never cut. An empty backup asks for no update.
TEST_F(DnsRegistryValues, NeedToUpdateBackupValueCases) {
  struct Case {
    const char16_t* backup;
    const char16_t* current;
    int spaces;
    bool update;
    const char* currentAfter;
  } cases[] = {
      {u"9.9.9.9", u"10.1.1.1,8.8.8.8", 0, true, "8.8.8.8"},
      {u"8.8.8.8", u"10.1.1.1,8.8.8.8", 0, false, "8.8.8.8"},
      {u"8.8.8.8, 9.9.9.9", u"10.1.1.1,9.9.9.9,8.8.8.8", 0, false, "9.9.9.9,8.8.8.8"},
      {u"10.1.1.1,8.8.8.8", u"10.1.1.1,8.8.8.8", 0, false, "10.1.1.1,8.8.8.8"},  // server in the backup
      {u"9.9.9.9", u"10.1.1.1 8.8.8.8", 1, true, "10.1.1.1 8.8.8.8"},            // a space list is not cut
      {u"", u"10.1.1.1", 0, false, "10.1.1.1"},
  };
  for (const Case& c : cases) {
    CString current(c.current);
    EXPECT_EQ(c.update, UDNSRegistry::NeedToUpdateBackupValue(c.backup, u"10.1.1.1", current, c.spaces))
        << vemto_platform::Utf16ToUtf8(c.current);
    EXPECT_EQ(c.currentAfter, vemto_platform::Utf16ToUtf8(current));
  }
}

// The handle opened with KEY_READ alone makes the write fail. Both restore entry points then
// report failure and leave the backup in place, so the only saved copy survives.
TEST_F(DnsRegistryValues, RestoreBackupDeletesTheBackupOnlyOnceWritten) {
  UDNSRegistry dns;
  SetText(key_, u"NameServer", u"10.1.1.1,a");
  SetText(key_, u"NameServer_Vemto_BACKUP_VALUE", u"a");
  // A handle that cannot write: the restore fails and the only copy stays.
  HKEY readOnly = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::u16string(kIfaces) + u"\\test0").c_str(), 0,
                                         KEY_READ, &readOnly));
  EXPECT_EQ(0, dns.RestoreBackupRegValue(readOnly, u"NameServer"));
  EXPECT_FALSE(RestoreRegistryValueFromBackup(readOnly, u"NameServer"));
  RegCloseKey(readOnly);
  EXPECT_EQ("a", Backup(key_, u"NameServer"));
  EXPECT_EQ("10.1.1.1,a", Get(key_, u"NameServer"));

  EXPECT_EQ(1, dns.RestoreBackupRegValue(key_, u"NameServer"));
  EXPECT_EQ("a", Get(key_, u"NameServer"));
  EXPECT_EQ("<absent>", Backup(key_, u"NameServer"));
  // After the successful restore deleted the backup, a third restore finds nothing to query,
  // returns 0 and logs the failed query.
  EXPECT_EQ(0, dns.RestoreBackupRegValue(key_, u"NameServer"));  // no backup now
  EXPECT_TRUE(log_.contains("could not query NameServer_Vemto_BACKUP_VALUE value"));
}

// The second little-endian 32-bit word is 7 in the backup and 41 in the current value. The restore
// writes the backup's 11 bytes with that word set to 41 + 1 = 42, and keeps the backup's trailing
// bytes 1, 2, 3.
TEST_F(DnsRegistryValues, RestoreRegistryValueFromBackupAdvancesTheSettingsCounter) {
  std::vector<BYTE> backup = {0x46, 0, 0, 0, 7, 0, 0, 0, 1, 2, 3};
  std::vector<BYTE> current = {0x46, 0, 0, 0, 41, 0, 0, 0, 9};
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key_, u"DefaultConnectionSettings_Vemto_BACKUP_VALUE", 0, REG_BINARY,
                                          backup.data(), static_cast<DWORD>(backup.size())));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key_, u"DefaultConnectionSettings", 0, REG_BINARY, current.data(),
                                          static_cast<DWORD>(current.size())));
  EXPECT_TRUE(RestoreRegistryValueFromBackup(key_, u"DefaultConnectionSettings"));
  std::vector<BYTE> got(32, 0);
  DWORD size = static_cast<DWORD>(got.size()), type = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key_, u"DefaultConnectionSettings", nullptr, &type, got.data(), &size));
  got.resize(size);
  backup[4] = 42;
  EXPECT_EQ(backup, got);
  EXPECT_EQ(static_cast<DWORD>(REG_BINARY), type);
  EXPECT_EQ("<absent>", Backup(key_, u"DefaultConnectionSettings"));
  // Without a backup nothing is written.
  EXPECT_FALSE(RestoreRegistryValueFromBackup(key_, u"DefaultConnectionSettings"));
  // An empty backup writes an empty binary value.
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key_, u"Other_Vemto_BACKUP_VALUE", 0, REG_SZ, nullptr, 0));
  // The backup here is an empty REG_SZ, yet the restored value reads back as REG_BINARY ("|3").
  EXPECT_TRUE(RestoreRegistryValueFromBackup(key_, u"Other"));
  EXPECT_EQ("|3", Get(key_, u"Other"));
}

// The child takes the file lock behind the named mutex, prints "held" and then blocks reading
// stdin. Both edits wait 300 ms, fail and leave the value as it was. Closing stdin ends the child,
// which releases the lock, so the last patch succeeds.
TEST_F(DnsRegistryValues, AnotherProcessHoldingTheMutexMakesTheEditFail) {
  UDNSRegistry dns;  // makes the lock file
  dns.SetMutexWait(300);
  SetText(key_, u"NameServer", u"a");
  const std::string lockFile = root_.path() + "/run/vemto/mutex/e3e66f19-f7a5-44f5-b826-37c04e3700f3.lock";
  vemto_platform::TestChild holder;
  ASSERT_TRUE(holder.Start({"/usr/bin/flock", lockFile, "/bin/sh", "-c", "echo held; read x"}));
  ASSERT_EQ("held", holder.ReadLine());
  EXPECT_EQ(0, dns.PatchRegValue(key_, u"NameServer", u"10.1.1.1", 1, 0, 1));
  EXPECT_EQ(0, dns.RestoreBackupRegValue(key_, u"NameServer"));
  EXPECT_EQ("a", Get(key_, u"NameServer"));
  EXPECT_TRUE(log_.contains("WaitForSingleObject failed (error 258/"));
  holder.CloseStdin();
  holder.Wait();
  EXPECT_EQ(1, dns.PatchRegValue(key_, u"NameServer", u"10.1.1.1", 1, 0, 1));
}

// The walks over the interfaces, on links of a namespace of the test's own.
class DnsRegistryInterfaces : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs are skipped when the namespace cannot be made. down0p is set down so that down0 has no
    // carrier and counts as not operational.
    if (!ns_.skipReason().empty()) GTEST_SKIP() << ns_.skipReason();
    ASSERT_TRUE(ns_.AddQuietLink("stat0", "stat0p"));
    ASSERT_TRUE(ns_.AddQuietLink("dhcp0", "dhcp0p"));
    ASSERT_TRUE(ns_.AddQuietLink("vpn0", "vpn0p"));
    ASSERT_TRUE(ns_.AddQuietLink("zero0", "zero0p"));
    ASSERT_TRUE(ns_.AddQuietLink("down0", "down0p"));
    ASSERT_TRUE(ns_.ip("link set down0p down"));  // no carrier: not operational
    ASSERT_TRUE(ns_.Enter());
    // The open comes after Enter and before the test's writes, so the fill from the links happens
    // first and the values written by Iface lie over it.
    HKEY key = nullptr;  // the first open fills the values from the links; the test's own go over them
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kIfaces, 0, KEY_READ, &key));
    RegCloseKey(key);
    Iface(u"stat0", u"192.168.5.2", 0, u"10.0.0.1,192.168.1.1", nullptr);
    Iface(u"dhcp0", u"0.0.0.0", 1, u"", u"10.0.0.2 10.0.0.3", u"192.168.6.2");
    Iface(u"vpn0", u"10.9.0.5", 0, u"10.0.0.4", nullptr);
    Iface(u"zero0", u"0.0.0.0", 0, u"10.0.0.5", nullptr);
    Iface(u"down0", u"192.168.7.2", 0, u"10.0.0.6", nullptr);
  }
  void Iface(const char16_t* name, const char16_t* address, DWORD dhcp, const char16_t* nameServer,
             const char16_t* dhcpNameServer, const char16_t* dhcpAddress = nullptr) {
    HKEY k = Open(std::u16string(kIfaces) + u"\\" + name);
    SetText(k, u"IPAddress", address, REG_MULTI_SZ);
    if (dhcpAddress) SetText(k, u"DhcpIPAddress", dhcpAddress);
    SetDword(k, u"EnableDHCP", dhcp);
    SetText(k, u"NameServer", nameServer);
    if (dhcpNameServer) SetText(k, u"DhcpNameServer", dhcpNameServer);
    RegCloseKey(k);
  }
  std::string Value(const char16_t* iface, const char16_t* name) {
    HKEY k = Open(std::u16string(kIfaces) + u"\\" + iface);
    std::string v = Get(k, name);
    RegCloseKey(k);
    return v;
  }
  // root_ is declared before ns_, so the TestRoot is built before the namespace and is destroyed
  // after it.
  vemto_platform::TestRoot root_;
  vemto_platform::TestNetns ns_{"dnsreg"};
  URecordingLog log_{U_LOG_DEBUG};
};

TEST_F(DnsRegistryInterfaces, PatchAndRestoreServers) {
  {
    UDNSRegistry dns;
    // Only the first of the ';'-separated servers goes in. Interfaces that are skipped keep their
    // lists: vpn0 because its address equals szVPNAddress, zero0 because it has no address, down0
    // because it is not operational.
    EXPECT_EQ(1, dns.PatchDNSServers(u"10.1.1.1;10.1.1.2", u"10.9.0.5", 1));
    EXPECT_EQ("10.1.1.1,10.0.0.1,192.168.1.1", Value(u"stat0", u"NameServer"));
    EXPECT_EQ("10.1.1.1 10.0.0.2 10.0.0.3", Value(u"dhcp0", u"DhcpNameServer"));  // DHCP, empty NameServer
    EXPECT_EQ("", Value(u"dhcp0", u"NameServer"));
    EXPECT_EQ("10.0.0.4", Value(u"vpn0", u"NameServer"));   // the VPN's own interface
    EXPECT_EQ("10.0.0.5", Value(u"zero0", u"NameServer"));  // no address
    EXPECT_EQ("10.0.0.6", Value(u"down0", u"NameServer"));  // not operational
    EXPECT_TRUE(log_.contains("IsInterfaceOperational failed. Skip"));
    // Patched again: already first everywhere, nothing written.
    EXPECT_EQ(0, dns.PatchDNSServers(u"10.1.1.1", u"10.9.0.5", 1));
    // The restore is given a null VPN address and takes the entry out of every list this instance
    // patched. It also deletes their backups.
    EXPECT_EQ(1, dns.PatchDNSServers(u"10.1.1.1", nullptr, 0));
    EXPECT_EQ("10.0.0.1,192.168.1.1", Value(u"stat0", u"NameServer"));
    EXPECT_EQ("10.0.0.2 10.0.0.3", Value(u"dhcp0", u"DhcpNameServer"));
    EXPECT_EQ("<absent>", Value(u"stat0", u"NameServer_Vemto_BACKUP_VALUE"));
    // Restored once: the records are clear, so a second restore writes nothing.
    EXPECT_EQ(0, dns.PatchDNSServers(u"10.1.1.1", nullptr, 0));
  }
  {
    // The destructor restores what the instance patched.
    UDNSRegistry dns;
    EXPECT_EQ(1, dns.PatchDNSServers(u"10.1.1.1", u"10.9.0.5", 1));
  }
  EXPECT_EQ("10.0.0.1,192.168.1.1", Value(u"stat0", u"NameServer"));
}

// Each case uses a fresh instance and restores afterwards (with "" for a null text), so the next
// case starts from stat0's original list. Only the first comma entry of stat0's NameServer is
// compared.
TEST_F(DnsRegistryInterfaces, ServerTextChoice) {
  struct Case {
    const char16_t* text;
    int result;
    const char* first;
  } cases[] = {
      {u";10.1.1.1", 0, "10.0.0.1"},
      {u"", 0, "10.0.0.1"},
      {nullptr, 0, "10.0.0.1"},
      {u"10.1.1.1;10.1.1.2", 1, "10.1.1.1"},
      {u"10.1.1.3 10.1.1.2", 1, "10.1.1.3"},
      // The lists hold IPv4 addresses: an IPv6 server is passed over, never cut to "fd00".
      {u"fd00::53,10.1.1.4", 1, "10.1.1.4"},
      {u"fd00::53", 0, "10.0.0.1"},
  };
  for (const Case& c : cases) {
    UDNSRegistry dns;
    EXPECT_EQ(c.result, dns.PatchDNSServers(c.text, u"10.9.0.5", 1));
    const std::string list = Value(u"stat0", u"NameServer");
    EXPECT_EQ(c.first, list.substr(0, list.find(','))) << (c.text ? vemto_platform::Utf16ToUtf8(c.text) : "null");
    dns.PatchDNSServers(c.text ? c.text : u"", nullptr, 0);
  }
}

TEST_F(DnsRegistryInterfaces, SuffixesFromTheMachineAndTheInterfaces) {
  HKEY params = Open(kParams);
  // With devolution on, the parents of the primary domain, "b.corp.lan" and "corp.lan", are
  // appended after the interface's own domain "site.lan".
  SetText(params, u"NV Domain", u"a.b.corp.lan");
  SetDword(params, u"UseDomainNameDevolution", 1);
  HKEY stat = Open(std::u16string(kIfaces) + u"\\stat0");
  SetText(stat, u"Domain", u"site.lan");
  RegCloseKey(stat);
  {
    UDNSRegistry dns;
    EXPECT_EQ(1, dns.InsertDNSSuffix(u"one.vpn two.vpn", 1, 1));
    EXPECT_EQ("one.vpn,two.vpn,a.b.corp.lan,site.lan,b.corp.lan,corp.lan", Get(params, u"SearchList"));
    // SearchList was absent, so the backup is saved as an empty string. That is why the restore
    // writes "" rather than deleting the value.
    EXPECT_EQ("", Backup(params, u"SearchList"));
    EXPECT_EQ(1, dns.InsertDNSSuffix(nullptr, 0, 0));
    EXPECT_EQ("", Get(params, u"SearchList"));
    EXPECT_EQ("<absent>", Backup(params, u"SearchList"));
    EXPECT_EQ(1, dns.InsertDNSSuffix(nullptr, 0, 0));  // not patched: nothing to do
    EXPECT_TRUE(log_.contains("called to restore but not patched. Nothing to do."));
    // A patch with a null suffix text returns 0 and logs; the earlier restore with nothing patched
    // returned 1.
    EXPECT_EQ(0, dns.InsertDNSSuffix(nullptr, 1, 1));
    EXPECT_TRUE(log_.contains("called with empty string. Nothing to do"));
  }
  // An explicit list: only the VPN's suffixes go in front of it.
  SetText(params, u"SearchList", u"own.lan");
  {
    UDNSRegistry dns;
    EXPECT_EQ(1, dns.InsertDNSSuffix(u"one.vpn,two.vpn", 1, 1));
    EXPECT_EQ("one.vpn,two.vpn,own.lan", Get(params, u"SearchList"));
    EXPECT_EQ("own.lan", Backup(params, u"SearchList"));
  }  // the destructor restores
  EXPECT_EQ("own.lan", Get(params, u"SearchList"));
  // A list longer than 511 bytes is explicit too (read whole).
  std::u16string longList;
  while (longList.size() * 2 < 700) longList += u"domain" + std::u16string(1, char16_t(u'a' + longList.size() % 26)) + u".lan,";
  longList.pop_back();
  SetText(params, u"SearchList", longList);
  {
    UDNSRegistry dns;
    EXPECT_EQ(1, dns.InsertDNSSuffix(u"one.vpn", 1, 1));
    EXPECT_EQ("one.vpn," + vemto_platform::Utf16ToUtf8(longList.c_str()), Get(params, u"SearchList"));
  }
  // A restore without a backup.
  RegDeleteValueW(params, u"SearchList_Vemto_BACKUP_VALUE");
  {
    UDNSRegistry dns;
    EXPECT_EQ(0, dns.InsertDNSSuffixWin2k(u"", 0));
    EXPECT_TRUE(log_.contains("Backup redistry keys is missing. SearchList was not restored."));
  }
  RegCloseKey(params);
}

}  // namespace

namespace {

// The patcher through the DNS client to the resolver file, in a namespace of the test's own.
TEST(DnsRegistryResolverFile, PatchAndRestoreReachTheResolverFile) {
  // The TestRoot is declared first, so the resolver file under it outlives the namespace. The etc
  // directory is made before writing the file, because ofstream does not create directories.
  vemto_platform::TestRoot root;
  vemto_platform::TestNetns ns("dnsregfile");
  if (!ns.skipReason().empty()) GTEST_SKIP() << ns.skipReason();
  ASSERT_TRUE(ns.AddQuietLink("lan0", "lan0p"));
  ASSERT_TRUE(ns.ip("addr add 10.60.0.2/24 dev lan0"));
  const std::string conf = root.path() + "/etc/resolv.conf";
  const std::string original = "nameserver 192.0.2.53\nsearch orig.lan\n# the host's own\n";
  mkdir((root.path() + "/etc").c_str(), 0755);
  std::ofstream(conf) << original;
  ASSERT_TRUE(ns.Enter());

  UDNSRegistry dns;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(1, dns.PatchDNSServers(u"10.60.0.53", u"10.9.0.5", 1));
  EXPECT_EQ(1, dns.InsertDNSSuffix(u"corp.vpn", 1, 1));
  const auto patched = std::chrono::steady_clock::now();
  const std::string text = vemto_test::ReadWholeFile(conf);
  // The new server stands above the original nameserver line, and the VPN suffix comes first in
  // the search line.
  EXPECT_NE(std::string::npos, text.find("\nnameserver 10.60.0.53\nnameserver 192.0.2.53\nsearch corp.vpn orig.lan\n"))
      << text;
  EXPECT_EQ(1, dns.PatchDNSServers(u"10.60.0.53", nullptr, 0));
  EXPECT_EQ(1, dns.InsertDNSSuffix(nullptr, 0, 0));
  const auto restored = std::chrono::steady_clock::now();
  // The restored file must equal the original exactly, comment line included.
  EXPECT_EQ(original, vemto_test::ReadWholeFile(conf));
  using ms = std::chrono::duration<double, std::milli>;
  // The times go to the test report as properties and are also printed.
  RecordProperty("patch_ms", std::to_string(ms(patched - start).count()));
  RecordProperty("restore_ms", std::to_string(ms(restored - patched).count()));
  std::printf("patch %.1f ms, restore %.1f ms\n", ms(patched - start).count(), ms(restored - patched).count());
}

}  // namespace
