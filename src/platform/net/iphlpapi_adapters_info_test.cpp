// The IPv4 adapter list and the adapter index by name, against the kernel in a namespace of the
// test's own, with the DHCP client's lease given below a test root.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net/route_netns_test_util.h"
#include "platform/paths.h"
#include "platform/testing/test_root.h"
#include "platform/windows.h"

namespace {

std::vector<std::string> Texts(const IP_ADDR_STRING* head, bool masks) {
  std::vector<std::string> out;
  for (const IP_ADDR_STRING* p = head; p; p = p->Next)
    out.push_back(std::string(p->IpAddress.String) + (masks ? "/" + std::string(p->IpMask.String) : ""));
  return out;
}

class AdaptersInfoNetns : public vemto_platform::RouteNetnsTest {
 protected:
  AdaptersInfoNetns() : RouteNetnsTest("adinfo") {}
  void SetUp() override {
    RouteNetnsTest::SetUp();
    if (IsSkipped()) return;
    const char* setup[] = {
        "link add ai0 type veth peer name ai1",
        "link set ai0 up", "link set ai1 up",
        "addr add 10.78.1.1/24 dev ai0",
        "addr add 10.78.9.5/16 dev ai0",
        "route add default via 10.78.1.254 dev ai0",
        "tuntap add mode tun name ait0",
        "addr add 10.78.5.1 peer 10.78.5.2 dev ait0",
    };
    for (const char* command : setup) ASSERT_TRUE(ns.ip(command)) << command;
    ReadIndexesAndEnter();
  }

  // The list in a buffer of the size asked for, by adapter name.
  std::map<std::string, const IP_ADAPTER_INFO*> List() {
    ULONG size = 0;
    EXPECT_EQ(static_cast<ULONG>(ERROR_BUFFER_OVERFLOW), GetAdaptersInfo(nullptr, &size));
    storage.assign(size / 8 + 1, 0);
    auto* first = reinterpret_cast<PIP_ADAPTER_INFO>(storage.data());
    ULONG small = size - 1;
    EXPECT_EQ(static_cast<ULONG>(ERROR_BUFFER_OVERFLOW), GetAdaptersInfo(first, &small));
    EXPECT_EQ(size, small);
    EXPECT_EQ(static_cast<ULONG>(NO_ERROR), GetAdaptersInfo(first, &size));
    std::map<std::string, const IP_ADAPTER_INFO*> byName;
    const BYTE* begin = reinterpret_cast<const BYTE*>(storage.data());
    for (const IP_ADAPTER_INFO* a = first; a; a = a->Next) {
      EXPECT_TRUE(reinterpret_cast<const BYTE*>(a) >= begin && reinterpret_cast<const BYTE*>(a + 1) <= begin + size);
      for (const IP_ADDR_STRING* p = a->IpAddressList.Next; p; p = p->Next)
        EXPECT_TRUE(reinterpret_cast<const BYTE*>(p) >= begin && reinterpret_cast<const BYTE*>(p + 1) <= begin + size);
      byName[a->AdapterName] = a;
    }
    return byName;
  }

  std::vector<uint64_t> storage;
};

TEST_F(AdaptersInfoNetns, ListsEveryAdapterButLoopbackWithAddressesAndGateway) {
  vemto_platform::TestRoot root;  // no DHCP client files: DHCP off everywhere
  auto byName = List();
  EXPECT_EQ(0u, byName.count("lo"));
  ASSERT_TRUE(byName.count("ai0") && byName.count("ai1") && byName.count("ait0"));

  const IP_ADAPTER_INFO* ai0 = byName["ai0"];
  EXPECT_EQ(index["ai0"], ai0->Index);
  EXPECT_EQ(static_cast<UINT>(MIB_IF_TYPE_ETHERNET), ai0->Type);
  EXPECT_EQ(6u, ai0->AddressLength);
  EXPECT_EQ(std::string("ai0"), ai0->Description);
  EXPECT_EQ((std::vector<std::string>{"10.78.1.1/255.255.255.0", "10.78.9.5/255.255.0.0"}),
            Texts(&ai0->IpAddressList, true));
  EXPECT_EQ(std::vector<std::string>{"10.78.1.254"}, Texts(&ai0->GatewayList, false));
  EXPECT_EQ(0u, ai0->DhcpEnabled);
  EXPECT_EQ(std::string(), ai0->DhcpServer.IpAddress.String);

  // A link without IPv4 gives "0.0.0.0" as its address and gateway.
  const IP_ADAPTER_INFO* ai1 = byName["ai1"];
  EXPECT_EQ(std::vector<std::string>{"0.0.0.0/0.0.0.0"}, Texts(&ai1->IpAddressList, true));
  EXPECT_EQ(std::vector<std::string>{"0.0.0.0"}, Texts(&ai1->GatewayList, false));

  // A TUN is a point-to-point link: the platform's PPP type.
  const IP_ADAPTER_INFO* tun = byName["ait0"];
  EXPECT_EQ(static_cast<UINT>(MIB_IF_TYPE_PPP), tun->Type);
  EXPECT_EQ(std::vector<std::string>{"10.78.5.1/255.255.255.255"}, Texts(&tun->IpAddressList, true));
  EXPECT_EQ(0u, tun->AddressLength);
}

TEST_F(AdaptersInfoNetns, DhcpFromTheClientsLeaseOfAnAddressTheLinkHas) {
  vemto_platform::TestRoot root;
  ASSERT_TRUE(vemto_platform::EnsureDir(vemto_platform::RootPath("run/systemd/netif/leases"), 0755));
  const std::string lease = vemto_platform::RootPath("run/systemd/netif/leases/" + std::to_string(index["ai0"]));
  std::ofstream(lease) << "ADDRESS=10.78.9.5\nSERVER_ADDRESS=10.78.9.1\nLIFETIME=600\n";
  struct timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(0, utimes(lease.c_str(), times));
  ASSERT_TRUE(vemto_platform::EnsureDir(vemto_platform::RootPath("var/lib/dhcp"), 0755));
  // ai1's lease is of an address it does not have (left behind): not a DHCP link.
  std::ofstream(vemto_platform::RootPath("var/lib/dhcp/dhclient.leases"))
      << "lease { interface \"ai1\"; fixed-address 10.78.7.7; option dhcp-server-identifier 10.78.7.1; }\n";

  auto byName = List();
  const IP_ADAPTER_INFO* ai0 = byName["ai0"];
  EXPECT_EQ(1u, ai0->DhcpEnabled);
  EXPECT_EQ(std::string("10.78.9.1"), ai0->DhcpServer.IpAddress.String);
  EXPECT_EQ(1700000000, ai0->LeaseObtained);
  EXPECT_EQ(1700000600, ai0->LeaseExpires);
  EXPECT_EQ(0u, byName["ai1"]->DhcpEnabled);

  ASSERT_TRUE(ns.ip("addr add 10.78.7.7/24 dev ai1"));
  byName = List();
  EXPECT_EQ(1u, byName["ai1"]->DhcpEnabled);
  EXPECT_EQ(std::string("10.78.7.1"), byName["ai1"]->DhcpServer.IpAddress.String);
  EXPECT_EQ(0, byName["ai1"]->LeaseExpires);  // the database names no expiry
}

TEST_F(AdaptersInfoNetns, AdapterIndexByDeviceName) {
  ULONG i = 0;
  std::u16string name = u"\\DEVICE\\TCPIP_ai0";
  EXPECT_EQ(static_cast<DWORD>(NO_ERROR), GetAdapterIndex(&name[0], &i));
  EXPECT_EQ(index["ai0"], i);
  name = u"\\Device\\Tcpip_ait0";  // the prefix in any case
  EXPECT_EQ(static_cast<DWORD>(NO_ERROR), GetAdapterIndex(&name[0], &i));
  EXPECT_EQ(index["ait0"], i);
  for (const char16_t* bad : {u"ai0", u"\\DEVICE\\TCPIP_", u"\\DEVICE\\TCPIP_AI0", u"\\DEVICE\\TCPIP_nosuch",
                              u"\\DEVICE\\TCPIP"}) {
    name = bad;
    i = 77;
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetAdapterIndex(&name[0], &i));
    EXPECT_EQ(77u, i);
  }
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetAdapterIndex(nullptr, &i));
  name = u"\\DEVICE\\TCPIP_ai0";
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetAdapterIndex(&name[0], nullptr));
  ULONG size = 0;
  EXPECT_EQ(static_cast<ULONG>(ERROR_INVALID_PARAMETER), GetAdaptersInfo(nullptr, nullptr));
  EXPECT_EQ(static_cast<ULONG>(ERROR_BUFFER_OVERFLOW), GetAdaptersInfo(nullptr, &size));
}

}  // namespace

namespace {

// The adapter information binds these by name at run time.
TEST(AdaptersInfo, BoundByName) {
  HMODULE library = LoadLibraryW(u"IPHLPAPI.DLL");
  ASSERT_NE(nullptr, library);
  EXPECT_EQ(reinterpret_cast<void*>(&GetAdaptersInfo), reinterpret_cast<void*>(GetProcAddress(library, "GetAdaptersInfo")));
  EXPECT_EQ(reinterpret_cast<void*>(&GetIfEntry), reinterpret_cast<void*>(GetProcAddress(library, "GetIfEntry")));
  EXPECT_EQ(reinterpret_cast<void*>(&GetAdaptersAddresses),
            reinterpret_cast<void*>(GetProcAddress(library, "GetAdaptersAddresses")));
  FreeLibrary(library);
}

}  // namespace

namespace {

// What the network adapter information reads of the platform: the IPv4 list with each adapter's
// status, and the IPv6 addresses of the adapter block.
TEST_F(AdaptersInfoNetns, StatusOfEachAdapterAsTheAdapterInformationReadsIt) {
  ASSERT_TRUE(ns.ip("link set ai1 down"));  // ai0's peer is gone: no carrier
  ASSERT_TRUE(ns.ip("link add ad0 type veth peer name ad1"));
  ASSERT_TRUE(ns.ip("link set ad0 mode dormant"));  // up, waiting for a supplicant to let it in
  ASSERT_TRUE(ns.ip("link set ad0 up"));
  ASSERT_TRUE(ns.ip("link set ad1 up"));
  ASSERT_TRUE(ns.ip("-6 addr add fd00:78::5/64 dev ad0 nodad"));
  ASSERT_TRUE(ns.ip("link set ait0 up"));
  std::istringstream links(ns.ipOutput("-o link show ad0"));
  std::string line;
  std::getline(links, line);
  const DWORD ad0 = static_cast<DWORD>(std::stoul(line.substr(0, line.find(':'))));

  auto byName = List();
  auto status = [](DWORD index) {
    MIB_IFROW row;
    memset(&row, 0, sizeof row);
    row.dwIndex = index;
    EXPECT_EQ(static_cast<DWORD>(NO_ERROR), GetIfEntry(&row));
    return row.dwOperStatus;
  };
  // The disconnected veth still lists its addresses, below status 4.
  ASSERT_TRUE(byName.count("ai0"));
  EXPECT_EQ(std::string("10.78.1.1"), byName["ai0"]->IpAddressList.IpAddress.String);
  EXPECT_EQ(static_cast<DWORD>(IF_OPER_STATUS_DISCONNECTED), status(index["ai0"]));
  // The dormant link is not operational, and the adapter block still has its IPv6 address.
  EXPECT_EQ(static_cast<DWORD>(IF_OPER_STATUS_CONNECTING), status(ad0));
  // The TUN is PPP in both lists; no program holds it, so it has no carrier.
  EXPECT_EQ(static_cast<UINT>(MIB_IF_TYPE_PPP), byName["ait0"]->Type);
  EXPECT_EQ(static_cast<DWORD>(IF_OPER_STATUS_DISCONNECTED), status(index["ait0"]));

  ULONG size = 0;
  ASSERT_EQ(static_cast<ULONG>(ERROR_BUFFER_OVERFLOW),
            GetAdaptersAddresses(AF_INET6, GAA_FLAG_INCLUDE_PREFIX, nullptr, nullptr, &size));
  std::vector<uint64_t> block(size / 8 + 1);
  auto* first = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(block.data());
  ASSERT_EQ(static_cast<ULONG>(NO_ERROR), GetAdaptersAddresses(AF_INET6, GAA_FLAG_INCLUDE_PREFIX, nullptr, first, &size));
  std::map<std::string, PIP_ADAPTER_ADDRESSES> adapters;
  for (auto* a = first; a; a = a->Next) adapters[a->AdapterName] = a;
  ASSERT_TRUE(adapters.count("ad0") && adapters.count("ait0") && adapters.count("lo"));
  ASSERT_NE(nullptr, adapters["ad0"]->FirstUnicastAddress);
  EXPECT_EQ(static_cast<IFTYPE>(IF_TYPE_PPP), adapters["ait0"]->IfType);
  EXPECT_EQ(static_cast<IFTYPE>(IF_TYPE_SOFTWARE_LOOPBACK), adapters["lo"]->IfType);
}

}  // namespace
