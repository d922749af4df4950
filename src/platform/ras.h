// Remote Access: the connections the dialer makes, their enumeration and status.
//
// The layer keeps the list of remote-access connections of the process; the dialer enters each
// connection it dials (vemto_platform::RasAddConnection), moves it through its states and takes
// it out when it hangs up. Until a dialer has entered one, the list is empty.
#pragma once

#include <string>

#include "platform/types.h"
#include "platform/winsock.h"

typedef struct HRASCONN__* HRASCONN;
typedef HRASCONN* LPHRASCONN;

#define RAS_MaxEntryName 256
#define RAS_MaxDeviceType 16
#define RAS_MaxDeviceName 128
#define RAS_MaxPhoneNumber 128

#define ERROR_BUFFER_TOO_SMALL 603L
#define ERROR_INVALID_SIZE 632L

// Failures of a link's PPP negotiation (a dial's error, RASPPPIPW's dwError).
#define ERROR_PPP_TIMEOUT 718L                    // no valid answer to LCP
#define ERROR_PPP_REMOTE_TERMINATED 719L          // the peer sent Terminate-Request
#define ERROR_PPP_NO_PROTOCOLS_CONFIGURED 720L    // no network protocol could be opened
#define ERROR_PPP_NO_RESPONSE 721L                // the peer stopped answering (keep-alives)
#define ERROR_PPP_INVALID_PACKET 722L
#define ERROR_PPP_NOT_CONVERGING 732L             // Configure-Nak loop
#define ERROR_PPP_CP_REJECTED 733L                // the peer rejected a protocol we need
#define ERROR_PPP_LCP_TERMINATED 734L
#define ERROR_PPP_REQUIRED_ADDRESS_REJECTED 735L
#define ERROR_PPP_NCP_TERMINATED 736L
#define ERROR_PPP_LOOPBACK_DETECTED 737L
#define ERROR_PPP_NO_ADDRESS_ASSIGNED 738L
#define ERROR_NO_AUTH_PROTOCOL_AVAILABLE 918L     // the peer insists on authenticating the link

enum RASCONNSTATE {
  RASCS_OpenPort = 0,
  RASCS_PortOpened,
  RASCS_ConnectDevice,
  RASCS_DeviceConnected,
  RASCS_AllDevicesConnected,
  RASCS_Authenticate,
  RASCS_AuthNotify,
  RASCS_AuthRetry,
  RASCS_AuthCallback,
  RASCS_AuthChangePassword,
  RASCS_AuthProject,
  RASCS_AuthLinkSpeed,
  RASCS_AuthAck,
  RASCS_ReAuthenticate,
  RASCS_Authenticated,
  RASCS_PrepareForCallback,
  RASCS_WaitForModemReset,
  RASCS_WaitForCallback,
  RASCS_Projected,
  RASCS_StartAuthentication,
  RASCS_CallbackComplete,
  RASCS_LogonNetwork,
  RASCS_SubEntryConnected,
  RASCS_SubEntryDisconnected,
  RASCS_ApplySettings,
  RASCS_Interactive = 0x1000,
  RASCS_RetryAuthentication,
  RASCS_CallbackSetByCaller,
  RASCS_PasswordExpired,
  RASCS_InvokeEapUI,
  RASCS_Connected = 0x2000,
  RASCS_Disconnected,
};

enum RASCONNSUBSTATE {
  RASCSS_None = 0,
  RASCSS_Dormant,
  RASCSS_Reconnecting,
  RASCSS_Reconnected = 0x2000,
};

struct RASCONNW {
  DWORD dwSize;
  HRASCONN hrasconn;
  WCHAR szEntryName[RAS_MaxEntryName + 1];
  WCHAR szDeviceType[RAS_MaxDeviceType + 1];
  WCHAR szDeviceName[RAS_MaxDeviceName + 1];
};
typedef RASCONNW* LPRASCONNW;

struct RASTUNNELENDPOINT {
  DWORD dwType;  // 0 none, 1 IPv4, 2 IPv6
  union {
    IN_ADDR ipv4;
    IN6_ADDR ipv6;
  };
};

struct RASCONNSTATUSW {
  DWORD dwSize;
  RASCONNSTATE rasconnstate;
  DWORD dwError;
  WCHAR szDeviceType[RAS_MaxDeviceType + 1];
  WCHAR szDeviceName[RAS_MaxDeviceName + 1];
  WCHAR szPhoneNumber[RAS_MaxPhoneNumber + 1];
  RASTUNNELENDPOINT localEndPoint;
  RASTUNNELENDPOINT remoteEndPoint;
  RASCONNSUBSTATE rasconnsubstate;
};
typedef RASCONNSTATUSW* LPRASCONNSTATUSW;
static_assert(sizeof(RASCONNSTATUSW) == 608, "the platform's connection status record");

// Lists the connections. lpRasConn's first record carries dwSize = sizeof(RASCONNW) (else
// ERROR_INVALID_SIZE); *lpcb is the buffer's size in bytes. When the buffer is null or too small
// for all of them: ERROR_BUFFER_TOO_SMALL with the bytes needed in *lpcb and the count in
// *lpcConnections. With none, 0 and a count of 0 whatever the buffer. ERROR_INVALID_PARAMETER for
// a null size or count pointer.
DWORD RasEnumConnectionsW(LPRASCONNW lpRasConn, LPDWORD lpcb, LPDWORD lpcConnections);
// The state of one connection; its record's dwSize must be sizeof(RASCONNSTATUSW)
// (ERROR_INVALID_SIZE). ERROR_INVALID_HANDLE for a connection not (or no longer) listed,
// ERROR_INVALID_PARAMETER for a null record.
DWORD RasGetConnectStatusW(HRASCONN hrasconn, LPRASCONNSTATUSW lprasconnstatus);

namespace vemto_platform {

// A listed connection as the dialer describes it.
struct RasConnectionInfo {
  std::u16string entryName;
  std::u16string deviceType;  // "vpn", ...
  std::u16string deviceName;
  std::u16string phoneNumber;
  RASCONNSTATE state = RASCS_OpenPort;
  DWORD error = 0;
};

// Enters a connection into the list: its handle (never reused). Texts longer than their fields
// are cut when reported.
HRASCONN RasAddConnection(const RasConnectionInfo& info);
// Moves a listed connection to a state (with the error that ended it, if any); false when it is
// not listed.
bool RasSetConnectionState(HRASCONN connection, RASCONNSTATE state, DWORD error);
// Takes a connection out of the list; false when it was not listed.
bool RasRemoveConnection(HRASCONN connection);

}  // namespace vemto_platform
