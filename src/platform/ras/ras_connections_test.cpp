// The remote-access connection list: enumeration with its size protocol, and status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/utf.h"
#include "platform/windows.h"

namespace {

using vemto_platform::RasConnectionInfo;

// A listed connection for the life of the object.
struct Listed {
  // Lists the connection for the object's life. The destructor removes it, so the end of a scope
  // acts as a hang-up.
  explicit Listed(const RasConnectionInfo& info) : handle(vemto_platform::RasAddConnection(info)) {}
  ~Listed() { vemto_platform::RasRemoveConnection(handle); }
  HRASCONN handle;
};

// Builds a connection whose device type and phone number are fixed; only the entry, device name
// and state vary.
RasConnectionInfo Info(const std::u16string& entry, const std::u16string& device, RASCONNSTATE state) {
  RasConnectionInfo info;
  info.entryName = entry;
  info.deviceType = u"vpn";
  info.deviceName = device;
  info.phoneNumber = u"127.0.0.1:4443";
  info.state = state;
  return info;
}

}  // namespace

TEST(Ras, EnumerationAndItsSizes) {
  // count starts nonzero to show that the empty case overwrites it.
  DWORD size = 0, count = 7;
  EXPECT_EQ(0u, RasEnumConnectionsW(nullptr, &size, &count));  // none: whatever the buffer
  EXPECT_EQ(0u, count);
  EXPECT_EQ(0u, size);
  // A null size or count pointer is refused before the list is read.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), RasEnumConnectionsW(nullptr, nullptr, &count));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), RasEnumConnectionsW(nullptr, &size, nullptr));

  Listed first(Info(u"Office", u"Vemto Networks VPN Adapter", RASCS_Connected));
  // Names longer than their fields, to check that enumeration cuts them.
  Listed second(Info(std::u16string(300, u'e'), std::u16string(200, u'd'), RASCS_ConnectDevice));

  size = 0;
  EXPECT_EQ(static_cast<DWORD>(ERROR_BUFFER_TOO_SMALL), RasEnumConnectionsW(nullptr, &size, &count));
  EXPECT_EQ(2 * sizeof(RASCONNW), size);
  EXPECT_EQ(2u, count);

  std::vector<RASCONNW> buffer(2);
  // A wrong dwSize in the first record is refused before the buffer size is compared.
  buffer[0].dwSize = sizeof(RASCONNW) - 8;
  size = sizeof(RASCONNW) * 2;
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_SIZE), RasEnumConnectionsW(buffer.data(), &size, &count));
  buffer[0].dwSize = sizeof(RASCONNW);
  size = sizeof(RASCONNW);  // room for one
  // A buffer with room for one of two records is too small, and the needed size comes back.
  EXPECT_EQ(static_cast<DWORD>(ERROR_BUFFER_TOO_SMALL), RasEnumConnectionsW(buffer.data(), &size, &count));
  EXPECT_EQ(2 * sizeof(RASCONNW), size);

  // size still holds the needed size from the previous call, so this call fills both records.
  ASSERT_EQ(0u, RasEnumConnectionsW(buffer.data(), &size, &count));
  ASSERT_EQ(2u, count);
  EXPECT_EQ(first.handle, buffer[0].hrasconn);
  EXPECT_EQ("Office", vemto_platform::Utf16ToUtf8(buffer[0].szEntryName));
  EXPECT_EQ("Vemto Networks VPN Adapter", vemto_platform::Utf16ToUtf8(buffer[0].szDeviceName));
  EXPECT_EQ("vpn", vemto_platform::Utf16ToUtf8(buffer[0].szDeviceType));
  // Every record gets dwSize set, not only the first one the caller sized.
  EXPECT_EQ(sizeof(RASCONNW), buffer[1].dwSize);
  EXPECT_EQ(std::string(RAS_MaxEntryName, 'e'), vemto_platform::Utf16ToUtf8(buffer[1].szEntryName));  // cut to the field
  EXPECT_EQ(std::string(RAS_MaxDeviceName, 'd'), vemto_platform::Utf16ToUtf8(buffer[1].szDeviceName));
}

TEST(Ras, StatusFollowsTheConnection) {
  Listed c(Info(u"Office", u"Vemto Networks VPN Adapter", RASCS_Authenticate));
  RASCONNSTATUSW status;
  status.dwSize = 304;  // an older record
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_SIZE), RasGetConnectStatusW(c.handle, &status));
  status.dwSize = sizeof status;
  // A null record is refused with ERROR_INVALID_PARAMETER.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), RasGetConnectStatusW(c.handle, nullptr));
  ASSERT_EQ(0u, RasGetConnectStatusW(c.handle, &status));
  EXPECT_EQ(RASCS_Authenticate, status.rasconnstate);
  EXPECT_EQ("127.0.0.1:4443", vemto_platform::Utf16ToUtf8(status.szPhoneNumber));

  // State and error change in place, and the next status read shows them.
  ASSERT_TRUE(vemto_platform::RasSetConnectionState(c.handle, RASCS_Connected, 0));
  ASSERT_EQ(0u, RasGetConnectStatusW(c.handle, &status));
  EXPECT_EQ(RASCS_Connected, status.rasconnstate);
  ASSERT_TRUE(vemto_platform::RasSetConnectionState(c.handle, RASCS_Disconnected, 629));
  ASSERT_EQ(0u, RasGetConnectStatusW(c.handle, &status));
  EXPECT_EQ(629u, status.dwError);

  HRASCONN gone;
  {
    // Removed when the scope ends, leaving a handle that the status, state and removal calls must
    // all reject.
    Listed hungUp(Info(u"Other", u"x", RASCS_Connected));
    gone = hungUp.handle;
  }
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), RasGetConnectStatusW(gone, &status));
  EXPECT_FALSE(vemto_platform::RasSetConnectionState(gone, RASCS_Connected, 0));
  EXPECT_FALSE(vemto_platform::RasRemoveConnection(gone));
}
