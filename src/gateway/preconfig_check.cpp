/*
 * Decides whether a client may go on against a gateway, using the gateway's pre-configuration
 * document: it checks the local interface addresses against private ranges and exception subnets,
 * and the resolved server address against the listed gateway addresses.
 * verifyPreConfigLocalAndServerIpInformation drives the check. It takes the document from the
 * caller or downloads it, then runs the local-network check (isGivenIpFallingUnderPrivateIPRanges)
 * and after it the server check (verifyPreConfigServerIpInformation), and merges both into one
 * PRECONFIG_ code. The IPv4 helpers turn dotted texts and prefix lengths into 32-bit values for
 * masking. The IPv6 helpers parse addresses with Winsock and compare whole bytes, then the leading
 * bits of the next byte. DownLoadPreConfigWithURLConnect is a second way to fetch the document,
 * using the system's Internet settings.
 */
#include "gateway/preconfig_check.h"

#include <algorithm>
#include <cstdio>
#include <regex>
#include <stdexcept>

#include "base/exception.h"
#include "base/m_strings.h"
#include "base/message_format.h"
#include "gateway/gateway_text.h"
#include "gateway/lumbrix.h"
#include "gateway/url_connect.h"
#include "platform/utf.h"
#include "platform/winsock.h"

namespace {

constexpr LPCWSTR kCheck = u"verifyPreConfigLocalAndServerIpInformation";
constexpr LPCWSTR kServer = u"verifyPreConfigServerIpInformation";
constexpr LPCWSTR kLocal = u"isGivenIpFallingUnderPrivateIPRanges";
constexpr LPCWSTR kPrefix = u"extractPrefixLength";
constexpr LPCWSTR kInSubnet = u"isIPv6AddressInSubnet";

constexpr int kIPv6Bits = 128;

const std::regex& DottedPattern() {
  static const std::regex pattern(R"(^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$)");
  return pattern;
}

// Reads only the first two numbers: 10.x, 172.16 to 172.31, and 192.168 count as private. For
// example, {172,20,0,1} is private and {172,32,0,1} is not. An empty list is never private.
bool IsPrivateIPv4(const std::vector<int>& n) {
  if (n.empty()) return false;
  if (n[0] == 10) return true;
  // A text with a single number names no address of the other ranges.
  if (n.size() < 2) return false;
  return (n[0] == 172 && n[1] >= 16 && n[1] <= 31) || (n[0] == 192 && n[1] == 168);
}

// The texts of one element name, occurrences 0, 1, 2, ... up to the first empty one.
std::vector<CString> ReadList(const CString& document, LPCWSTR element) {
  std::vector<CString> out;
  for (int i = 0;; ++i) {
    CString text = getNode(document, element, i, CString());
    if (text.GetLength() == 0) break;
    out.push_back(text);
  }
  return out;
}

// Removes every copy of text, so an address given twice leaves the public list in one step.
void RemoveAll(std::vector<CString>& list, const CString& text) {
  list.erase(std::remove(list.begin(), list.end(), text), list.end());
}

// Parses a working copy because WSAStringToAddressA takes a writable string. Only the address
// bytes are returned; the scope and port are dropped.
bool ParseIPv6(const std::string& text, IN6_ADDR& out) {
  std::string copy = text;
  SOCKADDR_IN6 address{};
  INT length = sizeof(address);
  if (WSAStringToAddressA(copy.data(), AF_INET6, nullptr, reinterpret_cast<LPSOCKADDR>(&address), &length) != 0)
    return false;
  out = address.sin6_addr;
  return true;
}

}  // namespace

ExceptionSubnet::ExceptionSubnet(const std::string& text) {
  const size_t slash = text.find('/');
  address = text.substr(0, slash);
  if (slash != std::string::npos) {
    const size_t next = text.find('/', slash + 1);
    const std::string prefix = text.substr(slash + 1, next == std::string::npos ? std::string::npos : next - slash - 1);
    try {
      prefixLength = std::stoi(prefix);
    } catch (const std::invalid_argument& e) {
      U_LOG(U_LOG_ERROR, kLocal, formatMessage(u"Invalid argument %1", e.what()));
      prefixLength = 32;
    } catch (const std::out_of_range& e) {
      U_LOG(U_LOG_ERROR, kLocal, formatMessage(u"Out of range %1", e.what()));
      prefixLength = 32;
    }
  }
  isIPv4 = std::regex_match(address, DottedPattern());
}

std::vector<int> splitDottedNumbers(const std::string& text) {
  std::vector<int> numbers;
  if (text.empty()) return numbers;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    numbers.push_back(std::stoi(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start)));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return numbers;
}

std::string prefixLengthToDottedMask(int prefixLength) {
  if (prefixLength < 0 || prefixLength > 32) return "Invalid input";
  std::string mask;
  int octets = 0;
  for (; octets < prefixLength / 8; ++octets) {
    mask += "255";
    if (octets < 3) mask += ".";
  }
  const int rest = prefixLength % 8;
  if (rest != 0) {
    mask += std::to_string(256 - (1 << (8 - rest)));
    if (++octets < 4) mask += ".";
  }
  for (; octets < 4; ++octets) {
    mask += "0";
    if (octets < 3) mask += ".";
  }
  return mask;
}

uint32_t dottedIPv4ToUInt32(const std::string& text) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  char s1 = 0, s2 = 0, s3 = 0;
  std::sscanf(text.c_str(), "%u%c%u%c%u%c%u", &a, &s1, &b, &s2, &c, &s3, &d);
  return static_cast<uint32_t>(a << 24) | static_cast<uint32_t>(b << 16) | static_cast<uint32_t>(c << 8) |
         static_cast<uint32_t>(d);
}

bool isIPv4AddressText(const std::string& text) { return std::regex_match(text, DottedPattern()); }

// Measures first, then converts into a buffer of that size. Invalid UTF-8 found by the first pass
// throws std::range_error, which no caller in this file catches.
CString utf8ToWide(const std::string& text) {
  bool invalid = false;
  const size_t units = vemto_platform::Utf8ToUtf16(text.data(), text.size(), nullptr, 0, &invalid);
  if (invalid) throw std::range_error("bad conversion");
  std::u16string wide(units, u'\0');
  vemto_platform::Utf8ToUtf16(text.data(), text.size(), wide.data(), units, nullptr);
  return CString(wide.c_str(), static_cast<int>(units));
}

// address starts as the whole subnet, so it still holds the input when there is no slash.
// std::stoi reads the prefix's leading digits. A missing or unreadable prefix returns -1.
int extractPrefixLength(const CString& subnet, CString& address) {
  const std::string text = toStdString(subnet);
  address = subnet;
  const size_t slash = text.find('/');
  if (slash == std::string::npos) {
    U_LOG(U_LOG_ERROR, kPrefix, u"Forward slash not found in the IPv6 address.");
    return -1;
  }
  address = utf8ToWide(text.substr(0, slash));
  try {
    return std::stoi(text.substr(slash + 1));
  } catch (const std::invalid_argument& e) {
    U_LOG(U_LOG_ERROR, kPrefix, formatMessage(u"Error converting prefix length : %1", e.what()));
  } catch (const std::out_of_range& e) {
    U_LOG(U_LOG_ERROR, kPrefix, formatMessage(u"Prefix length out of range: %1", e.what()));
  }
  return -1;
}

bool isIPv6AddressInSubnet(const CString& address, const CString& subnet) {
  CString subnetAddress;
  const int prefix = extractPrefixLength(subnet, subnetAddress);
  IN6_ADDR a{}, s{};
  if (!ParseIPv6(toStdString(address), a) || !ParseIPv6(toStdString(subnetAddress), s)) return false;
  // A prefix longer than an address describes no network: nothing is inside it.
  if (prefix > kIPv6Bits) {
    U_LOG(U_LOG_ERROR, kInSubnet, formatMessage(u"Prefix length %1 above 128 in %2: no address matches", prefix, subnet));
    return false;
  }
  // Prefixes of 0 and -1 match every address. -1 comes from a subnet text with no slash or an
  // unreadable prefix.
  if (prefix <= 0) return true;
  const BYTE* x = a.s6_addr;
  const BYTE* y = s.s6_addr;
  const int whole = prefix / 8;
  for (int i = 0; i < whole; ++i)
    if (x[i] != y[i]) return false;
  const int rest = prefix % 8;
  if (rest > 0) {
    // For FE80::/10, whole is 1 and rest is 2, so byte 1 is compared under mask 0xC0. FE90:: then
    // matches, because 0x90&0xC0 equals 0x80&0xC0.
    const BYTE mask = static_cast<BYTE>(0xFF << (8 - rest));
    if ((x[whole] & mask) != (y[whole] & mask)) return false;
  }
  return true;
}

// Returns true when every given address is private or inside an exception subnet. The public lists
// end up holding the addresses that are neither, and they are cleared first so only this call's
// results remain.
bool isGivenIpFallingUnderPrivateIPRanges(const std::vector<CString>& ipv4s, const std::vector<CString>& ipv6s,
                                          const std::vector<CString>& exceptionSubnets,
                                          std::vector<CString>& publicIPv4s, std::vector<CString>& publicIPv6s) {
  publicIPv4s.clear();
  publicIPv6s.clear();
  // The loops below walk work4 and work6 while removing entries from the public lists, so no list
  // is changed while it is being iterated.
  std::vector<CString> work4, work6;
  for (const CString& ip : ipv4s) {
    if (!IsPrivateIPv4(splitDottedNumbers(toStdString(ip)))) {
      work4.push_back(ip);
      publicIPv4s.push_back(ip);
    }
  }
  for (const CString& ip : ipv6s) {
    // The three ranges are the unique-local ranges and the link-local range. An address that does
    // not parse is outside all of them and counts as public.
    if (!isIPv6AddressInSubnet(ip, u"FC00::/7") && !isIPv6AddressInSubnet(ip, u"FD00::/7") &&
        !isIPv6AddressInSubnet(ip, u"FE80::/10")) {
      work6.push_back(ip);
      publicIPv6s.push_back(ip);
    }
  }
  if (work4.empty() && work6.empty()) {
    U_LOG(U_LOG_INFO, kLocal, u"Local interface IPv4 and IPv6 IPs are safe");
    return true;
  }
  std::vector<ExceptionSubnet> subnets;
  subnets.reserve(exceptionSubnets.size());
  // Subnets are parsed only when some address is public. An all-private machine returns above
  // without reading them.
  for (const CString& text : exceptionSubnets) subnets.emplace_back(toStdString(text));

  if (work4.empty()) {
    U_LOG(U_LOG_INFO, kLocal, u"Local interface IPv4 IPs are safe");
  } else {
    for (const CString& ip : work4) {
      const uint32_t address = dottedIPv4ToUInt32(toStdString(ip));
      for (const ExceptionSubnet& subnet : subnets) {
        if (!subnet.isIPv4) continue;
        // Outside 0..32 the mask text is no address: such a subnet matches nothing.
        if (subnet.prefixLength < 0 || subnet.prefixLength > 32) {
          U_LOG(U_LOG_ERROR, kLocal,
                formatMessage(u"Exception subnet %1 has prefix length %2: no address matches",
                              toCString(subnet.address), subnet.prefixLength));
          continue;
        }
        const uint32_t mask = dottedIPv4ToUInt32(prefixLengthToDottedMask(subnet.prefixLength));
        if ((address & mask) == (dottedIPv4ToUInt32(subnet.address) & mask)) {
          RemoveAll(publicIPv4s, ip);
          break;
        }
      }
    }
  }
  if (work6.empty()) {
    U_LOG(U_LOG_INFO, kLocal, u"Local interface IPv6 IPs are safe");
  } else {
    for (const CString& ip : work6) {
      for (const ExceptionSubnet& subnet : subnets) {
        if (subnet.isIPv4) continue;
        // The IPv6 subnet text is rebuilt from the parsed address and prefix. A text without a
        // slash therefore reaches isIPv6AddressInSubnet with a prefix that ExceptionSubnet did not
        // set.
        CString text = utf8ToWide(subnet.address);
        text += u"/";
        text += createString(static_cast<INT>(subnet.prefixLength));
        if (isIPv6AddressInSubnet(ip, text)) {
          RemoveAll(publicIPv6s, ip);
          break;
        }
      }
    }
  }
  return publicIPv4s.empty() && publicIPv6s.empty();
}

bool verifyPreConfigServerIpInformation(const CString& a_serverIpAddress, std::vector<CString>& gatewayAddresses,
                                        const CString& document) {
  // The check is off unless the element's text is exactly "True". When it is absent or has any
  // other value, the server address counts as valid.
  if (getNode(document, u"ServerIPCheckEnabled", 0, CString()) != u"True") {
    U_LOG(U_LOG_INFO, kServer, u"Server IP check is disabled ");
    return true;
  }
  const std::vector<CString> listed = ReadList(document, u"IP_ServerIP");
  for (const CString& address : listed) {
    U_LOG(U_LOG_INFO, kServer, formatMessage(u"serverXmlNode: %1", address));
    // Every listed address is appended to the caller's vector, which is not cleared, whether or
    // not one matches.
    gatewayAddresses.push_back(address);
  }
  U_LOG(U_LOG_ERROR, kServer, u"Parsing serverXmlNode Over or NOT Present");
  U_LOG(U_LOG_INFO, kServer, formatMessage(u"DNS Resolved IP a_serverIpAddress: %1", a_serverIpAddress));
  for (const CString& address : listed) {
    // Compares exact texts. An address written in another form than the listed one does not match.
    if (address == a_serverIpAddress) {
      U_LOG(U_LOG_INFO, kServer, u"Provided Resolved IP is a Valid Zeph IP ");
      return true;
    }
  }
  return false;
}

CString DownLoadPreConfigResponse(CString a_serverUrl, int port) {
  try {
    // TLS with the channel's certificate check, no session cookie, no redirect.
    return ULumbrix::doGetRequestBody(a_serverUrl, static_cast<UINT>(port), u"", PRECONFIG_PATH, REQUEST_NO_COOKIE, 0);
  }
  U_CATCH_FORCED_UNWIND
  catch (...) {
    U_LOG(U_LOG_ERROR, u"DownLoadPreConfigResponse", u"Exception while down loading the pre/Config response");
  }
  return CString();
}

int DownLoadPreConfigWithURLConnect(HWND owner, CString host, CString address, CString& document, int port,
                                    bool useHttps) {
  URLConnectEx connection(INTERNET_OPEN_TYPE_PRECONFIG);
  // The request flags without the two that would accept a certificate of another name or out of
  // date.
  connection.SetOption(URLCONNECT_OPTION_REQUEST_FLAGS,
                       0x8441F383u & ~(INTERNET_FLAG_IGNORE_CERT_CN_INVALID | INTERNET_FLAG_IGNORE_CERT_DATE_INVALID));
  // The connection goes to the given address, while the URL keeps the host name, so the request
  // names the host and not the address.
  connection.SetConnectAddress(address);
  connection.SetOption(URLCONNECT_OPTION_CONNECT_TIMEOUT, 60000);
  connection.SetOption(URLCONNECT_OPTION_RECEIVE_TIMEOUT, 30000);
  connection.SetOwnerWindow(owner);
  CString url = useHttps ? u"https://" : u"http://";
  url += host;
  // Port 0 leaves the scheme's default port in the URL.
  if (port != 0) {
    url += u":";
    url += createString(static_cast<INT>(port));
  }
  url += PRECONFIG_PATH;
  return connection.GetConfig(url, document);
}

int verifyPreConfigLocalAndServerIpInformation(CString a_serverUrl, CString a_serverIpAddress,
                                               const std::vector<CString>& ipv4s, const std::vector<CString>& ipv6s,
                                               bool& localNetworkVulnerable, bool& serverAddressValid,
                                               std::vector<CString>& publicIPv4s, std::vector<CString>& publicIPv6s,
                                               std::vector<CString>& gatewayAddresses, const CString* document,
                                               int port) {
  // Both outputs start false, so the early returns leave them false.
  localNetworkVulnerable = false;
  serverAddressValid = false;
  int result = PRECONFIG_OK;
  if (a_serverIpAddress.GetLength() == 0) {
    IN_ADDR probe{};
    // With no resolved address, a dotted IPv4 server URL stands in for it. A host name fails with
    // PRECONFIG_NO_SERVER_ADDRESS before any download.
    if (a_serverUrl.GetLength() != 0 && inet_pton(AF_INET, toStdString(a_serverUrl).c_str(), &probe) == 1) {
      U_LOG(U_LOG_INFO, kCheck,
            u"a_serverUrl is IP address instaed of HostName and a_serverIpAddress is empty, so assign "
            u"a_serverIpAddress with a_serverUrl ");
      a_serverIpAddress = a_serverUrl;
    } else {
      U_LOG(U_LOG_ERROR, kCheck, u"a_serverIpAddress is empty to compare");
      return PRECONFIG_NO_SERVER_ADDRESS;
    }
  } else if (a_serverUrl.GetLength() == 0) {
    a_serverUrl = a_serverIpAddress;
  }

  // A document from the caller is used as is. Otherwise it is downloaded from the server URL,
  // which may be the resolved address copied just above.
  const CString text = document ? *document : DownLoadPreConfigResponse(a_serverUrl, port);
  if (text.GetLength() == 0) {
    U_LOG(U_LOG_ERROR, kCheck, u"pre/config.php response not received");
    return PRECONFIG_NO_DOCUMENT;
  }
  U_LOG(U_LOG_INFO, kCheck, u"pre/config.php response received.");

  // The local check is skipped only when the element's text is exactly "False". When it is absent,
  // the check runs.
  if (getNode(text, u"LocalNetCheckEnabled", 0, CString()) == u"False") {
    U_LOG(U_LOG_INFO, kCheck, u"LocalNetCheckEnabled is disabled, LocalNet subnet check will not be performed.");
  } else {
    const std::vector<CString> subnets = ReadList(text, u"Lan_LocalSubnetRange");
    U_LOG(U_LOG_INFO, kCheck, u"Parsing lanXmlNode OVER or Not Present");
    // With no interface addresses the local check is only logged. localNetworkVulnerable stays
    // false and the result stays PRECONFIG_OK.
    if (ipv4s.empty() && ipv6s.empty()) {
      U_LOG(U_LOG_ERROR, kCheck,
            u"vectClientPhysicalInterfaceIPv4s and vectClientPhysicalInterfaceIPv6s vectors are empty to compare");
    } else {
      const bool ok = isGivenIpFallingUnderPrivateIPRanges(ipv4s, ipv6s, subnets, publicIPv4s, publicIPv6s);
      localNetworkVulnerable = !ok;
      if (!ok) {
        U_LOG(U_LOG_ERROR, kCheck,
              u"Client machines interface IPs are not falling under a private subnet or exception subnet ranges "
              u"provided by the Zeph server");
        result = PRECONFIG_LOCAL_NET_VULNERABLE;
      }
    }
  }

  // The server check runs even after a local failure, so both outcomes can be reported together.
  const bool valid = verifyPreConfigServerIpInformation(a_serverIpAddress, gatewayAddresses, text);
  serverAddressValid = valid;
  if (valid) return result;
  U_LOG(U_LOG_ERROR, kCheck,
        formatMessage(u"ALERT: Provided Resolved IP %1 is NOT a Valid Zeph Server IP, seems the VS IP is spoofed",
                      a_serverIpAddress));
  // A local failure together with an invalid server address gives PRECONFIG_BOTH_FAILED. A server
  // failure alone gives PRECONFIG_SERVER_IP_INVALID.
  return result == PRECONFIG_LOCAL_NET_VULNERABLE ? PRECONFIG_BOTH_FAILED : PRECONFIG_SERVER_IP_INVALID;
}
