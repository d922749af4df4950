// The DNS client's checks of outside texts (the servers and suffixes a gateway sets reach the
// registry values) and the resolver file made of them: every server is a numeric address, every
// domain a DNS name, and the file has no line but its own kinds.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "platform/net/dns_client_internal.h"

namespace {

void CheckToken(const std::string& t) {
  if (t.empty()) abort();
  for (char c : t)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == '#' || c == ';' || c == '\0') abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vemto_platform::dnsclient;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t cut = text.find('|');
  const std::string servers = text.substr(0, cut);
  const std::string domains = cut == std::string::npos ? std::string() : text.substr(cut + 1);
  LinkSettings link;
  link.up = true;
  link.servers = CheckedServers(servers);
  for (const std::string& s : link.servers) {
    CheckToken(s);
    if (!IsNumericAddress(s)) abort();
  }
  link.domain = CheckedDnsName(domains);
  const std::vector<std::string> search = CheckedDomains(domains);
  for (const std::string& d : search) {
    CheckToken(d);
    if (d.size() > 253 || CheckedDnsName(d) != d) abort();
  }
  const Resolution r = Resolve({link}, search, link.domain, 3);
  if (r.servers.size() > 3) abort();
  std::istringstream file(ResolverFileText(r, std::string()));
  size_t nameservers = 0, searches = 0;
  for (std::string line; std::getline(file, line);) {
    if (line.compare(0, 11, "nameserver ") == 0) {
      CheckToken(line.substr(11));
      ++nameservers;
    } else if (line.compare(0, 7, "search ") == 0) {
      ++searches;
    } else if (line.empty() || line[0] != '#') {
      abort();
    }
  }
  if (nameservers != r.servers.size() || searches > 1) abort();
  return 0;
}
