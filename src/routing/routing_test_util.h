// Tests only: what the route-table tests share.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/recording_log.h"
#include "platform/iphlpapi.h"

namespace routing_test {

// An IPv4 address in network order.
inline DWORD Addr(const char* dotted) { return inet_addr(dotted); }

// The kernel's index of a link of the namespace the calling thread is in; 0 when there is none.
inline DWORD IndexOf(const char16_t* device) {
  std::u16string name = std::u16string(u"\\DEVICE\\TCPIP_") + device;
  ULONG index = 0;
  return GetAdapterIndex(&name[0], &index) == NO_ERROR ? index : 0;
}

// Sets the metric the layer keeps for an interface of a family (tests set it, never assume it).
inline void SetInterfaceMetric(ADDRESS_FAMILY family, DWORD index, ULONG metric) {
  MIB_IPINTERFACE_ROW row{};
  row.Family = family;
  row.InterfaceIndex = index;
  ASSERT_EQ(NO_ERROR, ::GetIpInterfaceEntry(&row));
  row.Metric = metric;
  ASSERT_EQ(NO_ERROR, ::SetIpInterfaceEntry(&row));
}

// Entry i of a table of the platform's count-and-rows shape, whose array is declared with one
// row (indexing it by a constant past that would be read as out of bounds).
template <typename Row>
Row& At(Row* rows, size_t i) {
  return rows[i];
}

// Socket library started (address texts go through getnameinfo) and every record kept.
class WithWinsock : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
  }
  void TearDown() override { WSACleanup(); }
  URecordingLog log_{U_LOG_DEBUG};
};

}  // namespace routing_test
