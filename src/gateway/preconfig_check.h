// The checks before a connection: the gateway's pre-configuration document ("/pre/config.php")
// switches a server address check (the address the gateway's name resolved to must be one the
// gateway lists) and a local network check (every address of the active physical interfaces
// must be private or inside an exception subnet the gateway lists). The checks only report.
//
// Exception subnets whose prefix cannot describe a network of their family (IPv4 below 0 or
// above 32, IPv6 above 128) match nothing and are logged; no byte past the 16 of an IPv6
// address is ever compared.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/cstring.h"
#include "platform/windows.h"

// Results of verifyPreConfigLocalAndServerIpInformation.
enum : int {
  PRECONFIG_OK = 0,
  PRECONFIG_LOCAL_NET_VULNERABLE = 1,
  PRECONFIG_SERVER_IP_INVALID = 2,
  PRECONFIG_BOTH_FAILED = 3,
  PRECONFIG_NO_DOCUMENT = 4,
  PRECONFIG_NO_SERVER_ADDRESS = 6,
};

#define PRECONFIG_PATH u"/pre/config.php?version=2.0"

// One Lan_LocalSubnetRange text: the address before the first "/", the prefix length after it
// (32 when absent, not a number or out of range).
struct ExceptionSubnet {
  std::string address;
  int prefixLength = 32;
  bool isIPv4 = false;
  explicit ExceptionSubnet(const std::string& text);
};

// Fetches the document from the gateway `host` at its resolved `address` through URLConnectEx
// (time-outs 60000 and 30000 ms) and appends it to document: the bytes read, 0 for an empty
// answer, -1 when the connection failed, -3 when cancelled. The request names the host (TLS
// server name, certificate name, Host header) and the certificate is checked in full: the
// document can switch the server check off, so it must come from the gateway itself.
int DownLoadPreConfigWithURLConnect(HWND owner, CString host, CString address, CString& document, int port,
                                    bool useHttps);

// Fetches the document through the gateway request layer over TLS with the channel's
// certificate check and no session cookie; redirects are not followed. Empty on any failure.
CString DownLoadPreConfigResponse(CString a_serverUrl, int port);

// The check; result codes above. A null document means "download it" (DownLoadPreConfigResponse).
int verifyPreConfigLocalAndServerIpInformation(CString a_serverUrl, CString a_serverIpAddress,
                                               const std::vector<CString>& vectClientPhysicalInterfaceIPv4s,
                                               const std::vector<CString>& vectClientPhysicalInterfaceIPv6s,
                                               bool& localNetworkVulnerable, bool& serverAddressValid,
                                               std::vector<CString>& publicIPv4s, std::vector<CString>& publicIPv6s,
                                               std::vector<CString>& gatewayAddresses, const CString* document,
                                               int port);

// True when the address is listed (exact text) or the server check is off.
bool verifyPreConfigServerIpInformation(const CString& a_serverIpAddress, std::vector<CString>& gatewayAddresses,
                                        const CString& document);

// True when no local address is left public after the private ranges and exception subnets.
bool isGivenIpFallingUnderPrivateIPRanges(const std::vector<CString>& ipv4s, const std::vector<CString>& ipv6s,
                                          const std::vector<CString>& exceptionSubnets,
                                          std::vector<CString>& publicIPv4s, std::vector<CString>& publicIPv6s);

// The prefix length after the first "/" (-1 on failure); the address part goes to address.
int extractPrefixLength(const CString& subnet, CString& address);
// "255.255.240.0" for 20; "Invalid input" below 0 or above 32.
std::string prefixLengthToDottedMask(int prefixLength);
uint32_t dottedIPv4ToUInt32(const std::string& text);
bool isIPv4AddressText(const std::string& text);
// The address inside "address/prefix"; false when either does not parse or the prefix is
// above 128.
bool isIPv6AddressInSubnet(const CString& address, const CString& subnet);
// Numbers between dots; raises std::invalid_argument / std::out_of_range as stoi does.
std::vector<int> splitDottedNumbers(const std::string& text);
// UTF-8 to UTF-16; raises std::range_error("bad conversion") for invalid bytes.
CString utf8ToWide(const std::string& text);
