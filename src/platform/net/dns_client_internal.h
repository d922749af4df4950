// The DNS client's own (platform/dns_client.h): what the filling of the TCP/IP values and their
// application share, and the pure parts the tests and the fuzz target reach.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace vemto_platform {
namespace dnsclient {

// One link's values as the resolver uses them.
struct LinkSettings {
  DWORD index = 0;
  std::string name;
  DWORD metric = 0;
  bool up = false;       // up and with a usable IPv4 address
  std::vector<std::string> servers;  // checked, in list order
  std::string domain;    // its suffix ("" for none)
};

// What the resolver is to use: servers (checked, without repeats, at most three for the file) and
// the search list.
struct Resolution {
  std::vector<std::string> servers;
  std::vector<std::string> search;
  bool operator==(const Resolution& o) const { return servers == o.servers && search == o.search; }
};

// A numeric IPv4 or IPv6 address (never a name, never anything after it).
bool IsNumericAddress(const std::string& text);
// A DNS name: labels of 1..63 letters, digits, '-' and '_' that neither begin nor end with '-',
// 253 characters at most; one trailing dot is dropped. The checked text, or "" when it is none.
std::string CheckedDnsName(const std::string& text);
// A list value's entries (separated by commas, blanks or tabs) that are numeric addresses.
std::vector<std::string> CheckedServers(const std::string& list);
// A search list's entries (commas, blanks, tabs) that are DNS names.
std::vector<std::string> CheckedDomains(const std::string& list);

// The resolution from links in interface-metric order: the up links' servers without repeats, at
// most `maxServers`; the search list, else the up links' suffixes then the primary suffix.
Resolution Resolve(std::vector<LinkSettings> links, const std::vector<std::string>& searchList,
                   const std::string& primarySuffix, size_t maxServers);

// The resolver file's text for a resolution; the original's "options" lines are kept.
std::string ResolverFileText(const Resolution& r, const std::string& original);

// The values read back from the registry (the TCP/IP keys), for the links of the calling thread's
// namespace; false when the keys cannot be read.
bool ReadRegistrySettings(std::vector<LinkSettings>* links, std::vector<std::string>* searchList,
                          std::string* primarySuffix);
// The same values as the host has them (what the filling writes).
bool ReadHostSettings(std::vector<LinkSettings>* links, std::vector<std::string>* searchList,
                      std::string* primarySuffix);

// True when the process manages the host's resolver (see platform/dns_client.h).
bool ManagesHost();
// The host's own resolver configuration text: the saved original when one is kept, else the file
// resolved keeps of its upstream servers (when it is used), else the resolver file.
std::string HostOwnResolverText(bool resolved);

}  // namespace dnsclient
}  // namespace vemto_platform
