// Tests only: what the route-table tests share — a namespace of their own with the kept
// interface metrics cleared around each test, its links' indexes by name, and the interface
// metric set through the IP interface row.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "platform/net/interface_metrics.h"
#include "platform/testing/test_netns.h"
#include "platform/windows.h"

namespace vemto_platform {

class RouteNetnsTest : public ::testing::Test {
 protected:
  explicit RouteNetnsTest(const std::string& tag) : ns(tag) {}
  void SetUp() override {
    if (!ns.skipReason().empty()) GTEST_SKIP() << ns.skipReason();
    ResetInterfaceMetrics();
  }
  void TearDown() override { ResetInterfaceMetrics(); }

  // Fills index from `ip -o link` ("5: v1@p1: <...>"), then moves the thread into the namespace.
  void ReadIndexesAndEnter() {
    std::istringstream links(ns.ipOutput("-o link"));
    std::string line;
    while (std::getline(links, line)) {
      size_t colon = line.find(':');
      std::string name = line.substr(colon + 2, line.find_first_of("@:", colon + 2) - colon - 2);
      index[name] = static_cast<DWORD>(std::stoul(line.substr(0, colon)));
    }
    ASSERT_TRUE(ns.Enter());
  }

  void SetInterfaceMetric(ADDRESS_FAMILY family, DWORD ifIndex, ULONG metric) {
    MIB_IPINTERFACE_ROW row;
    memset(&row, 0, sizeof row);
    row.Family = family;
    row.InterfaceIndex = ifIndex;
    ASSERT_EQ(NO_ERROR, GetIpInterfaceEntry(&row));
    row.Metric = metric;
    ASSERT_EQ(NO_ERROR, SetIpInterfaceEntry(&row));
  }

  TestNetns ns;
  std::map<std::string, DWORD> index;
};

}  // namespace vemto_platform
