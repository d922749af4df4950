// The host's resolver configuration, read by the layer's IP Helper and DNS functions: the name
// servers and search list of the resolver configuration file, and the per-link search domains
// systemd-resolved keeps. Files are read below the root (platform/paths.h), so a test gives its
// own. Only the layer includes this, and its tests.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace vemto_platform {

struct ResolverConfig {
  std::vector<std::string> nameservers;  // address texts as written, at most three (the C library's limit)
  std::vector<std::string> search;       // the search list in effect: the last "domain" or "search" line
};

// The text of a resolver configuration file ("nameserver", "domain", "search"; "#" and ";"
// start comments). Domains lose one trailing dot; names that cannot be DNS names (empty labels,
// longer than 253 characters) are dropped.
ResolverConfig ParseResolvConf(const std::string& text);
// The search domains of one of systemd-resolved's link state files (its "DOMAINS=" line), in
// order; routing-only domains ("~name") are left out, and names are checked as above.
std::vector<std::string> ParseResolvedLinkDomains(const std::string& text);

// The host's resolver configuration file, "etc/resolv.conf" below the root (empty when absent).
ResolverConfig HostResolverConfig();

// DNS suffixes of the host's links, as GetAdaptersAddresses reports them (see iphlpapi.h).
class HostDnsSuffixes {
 public:
  HostDnsSuffixes();
  // The suffix of the link with this kernel index ("" for none).
  std::string ForLink(DWORD index, bool loopback) const;

 private:
  bool m_resolved;  // systemd-resolved keeps the per-link configuration
  std::string m_local;
};

}  // namespace vemto_platform
