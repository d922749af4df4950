// Remote Access: the phonebook, the RAS devices, the connections the dialer makes, their
// enumeration and status.
//
// The layer keeps the list of remote-access connections of the process; the dialer enters each
// connection it dials (vemto_platform::RasAddConnection), moves it through its states and takes
// it out when it hangs up. Until a dialer has entered one, the list is empty.
//
// Phonebook: a phonebook is an INI file (UTF-8, the layer's ANSI code page) read and written with
// the profile-string functions (platform/files.h). An entry is the section named by the entry
// name; RasSetEntryPropertiesW writes every field of the record as a key of that section and
// RasGetEntryPropertiesW reads them back, so keys written by others (the dialer's own
// "IpDnsFlags", ...) stay. A null phonebook path names the user's phonebook,
// "%APPDATA%\Microsoft\Network\Connections\Pbk\rasphone.pbk".
//
// Devices: RasEnumDevicesW lists each adapter of the simulated device manager
// (platform/setupapi.h) that is a RAS device, present and enabled, as a "vpn" device named by its
// device name.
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
#define RAS_MaxAreaCode 10
#define RAS_MaxPadType 32
#define RAS_MaxX25Address 200
#define RAS_MaxFacilities 200
#define RAS_MaxUserData 200
#define RAS_MaxDnsSuffix 256

#define ERROR_BUFFER_TOO_SMALL 603L
#define ERROR_CANNOT_OPEN_PHONEBOOK 621L
#define ERROR_CANNOT_FIND_PHONEBOOK_ENTRY 623L
#define ERROR_INVALID_SIZE 632L

// Device types (RASDEVINFOW, RASENTRYW).
#define RASDT_Modem u"modem"
#define RASDT_Isdn u"isdn"
#define RASDT_X25 u"x25"
#define RASDT_Vpn u"vpn"
#define RASDT_Pad u"pad"
#define RASDT_Generic u"GENERIC"
#define RASDT_Serial u"SERIAL"
#define RASDT_FrameRelay u"FRAMERELAY"
#define RASDT_Atm u"ATM"
#define RASDT_Sonet u"SONET"
#define RASDT_SW56 u"SW56"
#define RASDT_Irda u"IRDA"
#define RASDT_Parallel u"PARALLEL"
#define RASDT_PPPoE u"PPPoE"

// RASENTRYW dwfOptions.
#define RASEO_UseCountryAndAreaCodes 0x00000001u
#define RASEO_SpecificIpAddr 0x00000002u
#define RASEO_SpecificNameServers 0x00000004u
#define RASEO_IpHeaderCompression 0x00000008u
#define RASEO_RemoteDefaultGateway 0x00000010u
#define RASEO_DisableLcpExtensions 0x00000020u
#define RASEO_TerminalBeforeDial 0x00000040u
#define RASEO_TerminalAfterDial 0x00000080u
#define RASEO_ModemLights 0x00000100u
#define RASEO_SwCompression 0x00000200u
#define RASEO_RequireEncryptedPw 0x00000400u
#define RASEO_RequireMsEncryptedPw 0x00000800u
#define RASEO_RequireDataEncryption 0x00001000u
#define RASEO_NetworkLogon 0x00002000u
#define RASEO_UseLogonCredentials 0x00004000u
#define RASEO_PromoteAlternates 0x00008000u
#define RASEO_SecureLocalFiles 0x00010000u
#define RASEO_RequireEAP 0x00020000u
#define RASEO_RequirePAP 0x00040000u
#define RASEO_RequireSPAP 0x00080000u
#define RASEO_Custom 0x00100000u
#define RASEO_PreviewPhoneNumber 0x00200000u
#define RASEO_SharedPhoneNumbers 0x00800000u
#define RASEO_PreviewUserPw 0x01000000u
#define RASEO_PreviewDomain 0x02000000u
#define RASEO_ShowDialingProgress 0x04000000u
#define RASEO_RequireCHAP 0x08000000u
#define RASEO_RequireMsCHAP 0x10000000u
#define RASEO_RequireMsCHAP2 0x20000000u
#define RASEO_RequireW95MSCHAP 0x40000000u
#define RASEO_CustomScript 0x80000000u

// RASENTRYW dwfOptions2.
#define RASEO2_SecureFileAndPrint 0x00000001u
#define RASEO2_SecureClientForMSNet 0x00000002u
#define RASEO2_DontNegotiateMultilink 0x00000004u
#define RASEO2_DontUseRasCredentials 0x00000008u
#define RASEO2_UsePreSharedKey 0x00000010u
#define RASEO2_Internet 0x00000020u
#define RASEO2_DisableNbtOverIP 0x00000040u
#define RASEO2_UseGlobalDeviceSettings 0x00000080u
#define RASEO2_ReconnectIfDropped 0x00000100u
#define RASEO2_SharePhoneNumbers 0x00000200u
#define RASEO2_SecureRoutingCompartment 0x00000400u
#define RASEO2_UseTypicalSettings 0x00000800u
#define RASEO2_IPv6SpecificNameServers 0x00001000u
#define RASEO2_IPv6RemoteDefaultGateway 0x00002000u
#define RASEO2_RegisterIpWithDNS 0x00004000u
#define RASEO2_UseDNSSuffixForRegistration 0x00008000u
#define RASEO2_IPv4ExplicitMetric 0x00010000u
#define RASEO2_IPv6ExplicitMetric 0x00020000u
#define RASEO2_DisableIKENameEkuCheck 0x00040000u
#define RASEO2_DisableClassBasedStaticRoute 0x00080000u
#define RASEO2_SpecificIPv6Addr 0x00100000u
#define RASEO2_DisableMobility 0x00200000u
#define RASEO2_RequireMachineCertificates 0x00400000u

// RASENTRYW dwfNetProtocols and dwFramingProtocol.
#define RASNP_NetBEUI 0x00000001u
#define RASNP_Ipx 0x00000002u
#define RASNP_Ip 0x00000004u
#define RASNP_Ipv6 0x00000008u
#define RASFP_Ppp 0x00000001u
#define RASFP_Slip 0x00000002u
#define RASFP_Ras 0x00000004u

// RASENTRYW dwType.
#define RASET_Phone 1u
#define RASET_Vpn 2u
#define RASET_Direct 3u
#define RASET_Internet 4u
#define RASET_Broadband 5u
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
static_assert(sizeof(RASCONNW) == 824, "the platform's connection record (a handle: its 64-bit size)");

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

// An IPv4 address as its four bytes in network order.
struct RASIPADDR {
  BYTE a;
  BYTE b;
  BYTE c;
  BYTE d;
};
typedef IN6_ADDR RASIPV6ADDR;

// A phonebook entry in the layout of the platform's version 6.1, 5680 bytes.
struct RASENTRYW {
  DWORD dwSize;
  DWORD dwfOptions;
  DWORD dwCountryID;
  DWORD dwCountryCode;
  WCHAR szAreaCode[RAS_MaxAreaCode + 1];
  WCHAR szLocalPhoneNumber[RAS_MaxPhoneNumber + 1];
  DWORD dwAlternateOffset;
  RASIPADDR ipaddr;
  RASIPADDR ipaddrDns;
  RASIPADDR ipaddrDnsAlt;
  RASIPADDR ipaddrWins;
  RASIPADDR ipaddrWinsAlt;
  DWORD dwFrameSize;
  DWORD dwfNetProtocols;
  DWORD dwFramingProtocol;
  WCHAR szScript[MAX_PATH];
  WCHAR szAutodialDll[MAX_PATH];
  WCHAR szAutodialFunc[MAX_PATH];
  WCHAR szDeviceType[RAS_MaxDeviceType + 1];
  WCHAR szDeviceName[RAS_MaxDeviceName + 1];
  WCHAR szX25PadType[RAS_MaxPadType + 1];
  WCHAR szX25Address[RAS_MaxX25Address + 1];
  WCHAR szX25Facilities[RAS_MaxFacilities + 1];
  WCHAR szX25UserData[RAS_MaxUserData + 1];
  DWORD dwChannels;
  DWORD dwReserved1;
  DWORD dwReserved2;
  DWORD dwSubEntries;
  DWORD dwDialMode;
  DWORD dwDialExtraPercent;
  DWORD dwDialExtraSampleSeconds;
  DWORD dwHangUpExtraPercent;
  DWORD dwHangUpExtraSampleSeconds;
  DWORD dwIdleDisconnectSeconds;
  DWORD dwType;
  DWORD dwEncryptionType;
  DWORD dwCustomAuthKey;
  GUID guidId;
  WCHAR szCustomDialDll[MAX_PATH];
  DWORD dwVpnStrategy;
  DWORD dwfOptions2;
  DWORD dwfOptions3;
  WCHAR szDnsSuffix[RAS_MaxDnsSuffix];
  DWORD dwTcpWindowSize;
  WCHAR szPrerequisitePbk[MAX_PATH];
  WCHAR szPrerequisiteEntry[RAS_MaxEntryName + 1];
  DWORD dwRedialCount;
  DWORD dwRedialPause;
  RASIPV6ADDR ipv6addrDns;
  RASIPV6ADDR ipv6addrDnsAlt;
  DWORD dwIPv4InterfaceMetric;
  DWORD dwIPv6InterfaceMetric;
  RASIPV6ADDR ipv6addr;
  DWORD dwIPv6PrefixLength;
  DWORD dwNetworkOutageTime;
};
typedef RASENTRYW* LPRASENTRYW;
static_assert(sizeof(RASENTRYW) == 5680, "the platform's phonebook entry record");

// A RAS device.
struct RASDEVINFOW {
  DWORD dwSize;
  WCHAR szDeviceType[RAS_MaxDeviceType + 1];
  WCHAR szDeviceName[RAS_MaxDeviceName + 1];
};
typedef RASDEVINFOW* LPRASDEVINFOW;
static_assert(sizeof(RASDEVINFOW) == 296, "the platform's RAS device record");

// Whether `lpszEntry` can name a new entry of the phonebook: 0 when it can,
// ERROR_ALREADY_EXISTS when the phonebook has it, ERROR_INVALID_NAME when the name is empty,
// longer than RAS_MaxEntryName, begins with a period, holds a control character, "[" or "]"
// (which would end the section's name in the file) or no letter or digit at all. A phonebook
// that does not exist yet holds no entry; one that cannot be read gives
// ERROR_CANNOT_OPEN_PHONEBOOK.
DWORD RasValidateEntryNameW(LPCWSTR lpszPhonebook, LPCWSTR lpszEntry);
// Reads an entry. With a null record or *lpdwEntryInfoSize below sizeof(RASENTRYW):
// ERROR_BUFFER_TOO_SMALL with sizeof(RASENTRYW) in *lpdwEntryInfoSize. The record's dwSize must
// be sizeof(RASENTRYW) (ERROR_INVALID_SIZE). A null entry name gives the defaults of a new entry
// (zero fields, dwSize set). The record is zeroed and each field filled from its key; fields
// without their key stay zero. ERROR_CANNOT_FIND_PHONEBOOK_ENTRY when the section is missing,
// ERROR_CANNOT_OPEN_PHONEBOOK when the file cannot be read. No device information is kept:
// *lpdwDeviceInfoSize, when given, becomes 0.
DWORD RasGetEntryPropertiesW(LPCWSTR lpszPhonebook, LPCWSTR lpszEntry, LPRASENTRYW lpRasEntry,
                             LPDWORD lpdwEntryInfoSize, LPBYTE lpbDeviceInfo, LPDWORD lpdwDeviceInfoSize);
// Writes an entry, creating the file (not its folder) and the section when missing. dwSize and
// dwEntryInfoSize must be sizeof(RASENTRYW) (ERROR_INVALID_SIZE); the name must pass
// RasValidateEntryNameW's test (ERROR_INVALID_NAME). Each text field must end inside its array
// and hold no line break (ERROR_INVALID_PARAMETER: the file is line-based). Device information
// is ignored. Keys of the section that name no field are kept as they are.
DWORD RasSetEntryPropertiesW(LPCWSTR lpszPhonebook, LPCWSTR lpszEntry, LPRASENTRYW lpRasEntry,
                             DWORD dwEntryInfoSize, LPBYTE lpbDeviceInfo, DWORD dwDeviceInfoSize);
// Lists the RAS devices. The first record's dwSize must be sizeof(RASDEVINFOW)
// (ERROR_INVALID_SIZE); *lpcb is the buffer's size in bytes. When the buffer is null or too small
// for all of them: ERROR_BUFFER_TOO_SMALL with the bytes needed in *lpcb and the count in
// *lpcDevices. ERROR_INVALID_PARAMETER for a null size or count pointer.
DWORD RasEnumDevicesW(LPRASDEVINFOW lpRasDevInfo, LPDWORD lpcb, LPDWORD lpcDevices);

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

// The phonebook file the RAS functions use for `phonebook` (null: the user's phonebook), as a
// path for the profile-string functions.
std::u16string RasPhonebookFile(LPCWSTR phonebook);

}  // namespace vemto_platform

// ---- Dialing: a connection to the listener the phone number names, PPP over it, and a TUN
// device that carries its IP packets (the VPN interface).

#define ERROR_PORT_DISCONNECTED 628L           // the listener ended the connection
#define ERROR_PORT_NOT_AVAILABLE 633L          // another live connection uses the device
#define ERROR_NO_ANSWER 678L                   // the listener did not answer in time
#define ERROR_PHONE_NUMBER_TOO_LONG 723L
#define ERROR_PROJECTION_NOT_COMPLETE 730L
#define ERROR_AUTOMATIC_VPN_FAILED 800L        // the listener refused or cannot be reached

// The registered message a window notifier receives: wParam the state, lParam the error.
#define RASDIALEVENT u"RasDialEvent"
#define WM_RASDIALEVENT 0xCCCDu

struct RASDIALEXTENSIONS;
typedef RASDIALEXTENSIONS* LPRASDIALEXTENSIONS;

// The dial parameters in their oldest layout.
struct RASDIALPARAMSW {
  DWORD dwSize;
  WCHAR szEntryName[RAS_MaxEntryName + 1];
  WCHAR szPhoneNumber[RAS_MaxPhoneNumber + 1];
  WCHAR szCallbackNumber[RAS_MaxPhoneNumber + 1];
  WCHAR szUserName[256 + 1];
  WCHAR szPassword[256 + 1];
  WCHAR szDomain[15 + 1];
};
typedef RASDIALPARAMSW* LPRASDIALPARAMSW;
static_assert(sizeof(RASDIALPARAMSW) == 2096, "the platform's dial parameters");

// The connection status record's older size: the fields up to szDeviceName.
#define RASCONNSTATUSW_V400_SIZE 304u

enum RASPROJECTION {
  RASP_Amb = 0x10000,
  RASP_PppNbf = 0x803F,
  RASP_PppIpx = 0x802B,
  RASP_PppIp = 0x8021,
  RASP_PppCcp = 0x80FD,
  RASP_PppLcp = 0xC021,
  RASP_PppIpv6 = 0x8057,
};

#define RAS_MaxIpAddress 15

// The IPv4 projection in its oldest layout: the addresses as dotted texts.
struct RASPPPIPW {
  DWORD dwSize;
  DWORD dwError;  // 0 once IPCP is open, else why it is not
  WCHAR szIpAddress[RAS_MaxIpAddress + 1];
  WCHAR szServerIpAddress[RAS_MaxIpAddress + 1];
};
typedef RASPPPIPW* LPRASPPPIPW;
static_assert(sizeof(RASPPPIPW) == 72, "the platform's IPv4 projection record");

// Dials an entry, asynchronously. The only notifier is a window (dwNotifierType 0xFFFFFFFF,
// lpvNotifier the HWND), which receives the registered message RASDIALEVENT (WM_RASDIALEVENT
// when it cannot be registered) for each state from RASCS_OpenPort to RASCS_Connected, and the
// state a dial failed in with its error; after RASCS_Connected, the end of the link posts
// RASCS_Disconnected once with its error (0 after RasHangUpW). The phone number is the dial
// parameters' (else the entry's): "address:port[:identifier]" (see ras/phone_number.h). The
// handle is listed at once and must be hung up, also after a failure. Synchronous failures
// (*lphRasConn stays null): ERROR_INVALID_PARAMETER (null parameters or handle out, dial
// extensions, another notifier), ERROR_INVALID_SIZE (dwSize), ERROR_CANNOT_FIND_PHONEBOOK_ENTRY,
// ERROR_CANNOT_OPEN_PHONEBOOK. A phone number that names no listener fails at
// RASCS_ConnectDevice with ERROR_INVALID_PARAMETER; a refused or unreachable listener with
// ERROR_AUTOMATIC_VPN_FAILED, one that does not answer in time with ERROR_NO_ANSWER; a device
// another live link holds at RASCS_OpenPort with ERROR_PORT_NOT_AVAILABLE.
DWORD RasDialW(LPRASDIALEXTENSIONS lpRasDialExtensions, LPCWSTR lpszPhonebook, LPRASDIALPARAMSW lpRasDialParams,
               DWORD dwNotifierType, LPVOID lpvNotifier, LPHRASCONN lphRasConn);
// Ends a connection and returns at once: the link sends Terminate-Request (bounded by the
// restart timer), closes its socket and removes its TUN device; the handle answers status
// queries until that is done, then ERROR_INVALID_HANDLE. ERROR_INVALID_HANDLE for a handle not
// listed.
DWORD RasHangUpW(HRASCONN hrasconn);
// RASP_PppIp only (else ERROR_INVALID_PARAMETER): *lpcb must be at least sizeof(RASPPPIPW)
// (ERROR_BUFFER_TOO_SMALL with the size) and the record's dwSize sizeof(RASPPPIPW)
// (ERROR_INVALID_SIZE). ERROR_PROJECTION_NOT_COMPLETE until the projection has ended.
DWORD RasGetProjectionInfoW(HRASCONN hrasconn, RASPROJECTION rasprojection, LPVOID lpprojection, LPDWORD lpcb);
// The text of an error this layer reports (the RAS range and the dial's failures):
// ERROR_INVALID_PARAMETER for a code it has no text for or a null buffer,
// ERROR_INSUFFICIENT_BUFFER when the text and its terminator do not fit cBufSize characters.
DWORD RasGetErrorStringW(UINT ResourceId, LPWSTR lpszString, DWORD cBufSize);

// Settings of the links, DWORD values read at each dial under HKEY_LOCAL_MACHINE
// "SYSTEM\CurrentControlSet\Services\RasMan\Parameters": "ConnectTimeoutMs" (20000), the
// listener's connection; "FastPppWaitMs" (2000), the wait for the listener's fast-PPP control;
// and under "...\RasMan\PPP": "RestartTimerMs" (3000), "MaxConfigure" (10), "MaxTerminate" (2),
// "MaxFailure" (5), "EchoIntervalMs" (10000, 0 for none), "EchoFailures" (3).
#define RAS_LINK_PARAMETERS_KEY u"SYSTEM\\CurrentControlSet\\Services\\RasMan\\Parameters"
#define RAS_LINK_PPP_KEY u"SYSTEM\\CurrentControlSet\\Services\\RasMan\\PPP"
