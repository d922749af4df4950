#include "platform/net/resolver_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "platform/net/dns_client_internal.h"
#include "platform/paths.h"
#include "platform/scoped_fd.h"

namespace vemto_platform {

namespace {

// Configuration files are small; a larger one is read up to this much.
const size_t kMaxFileBytes = 65536;
const size_t kMaxNameservers = 3;

bool ReadSmallFile(const std::string& path, std::string* out) {
  ScopedFd fd(RetryOnEintr([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return false;
  out->clear();
  char buffer[4096];
  while (out->size() < kMaxFileBytes) {
    ssize_t n = RetryOnEintr([&] { return read(fd.get(), buffer, sizeof buffer); });
    if (n <= 0) break;
    out->append(buffer, static_cast<size_t>(n));
  }
  if (out->size() > kMaxFileBytes) out->resize(kMaxFileBytes);
  return true;
}

// The name without one trailing dot, or "" when it cannot be a DNS suffix: labels of letters,
// digits, "-" and "_", none empty or longer than 63, at most 253 characters in all.
std::string CheckedDomain(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 253) return std::string();
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return std::string();
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return std::string();
  }
  return label == 0 ? std::string() : name;
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

ResolverConfig ParseResolvConf(const std::string& text) {
  ResolverConfig config;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> words = Words(line);
    if (words.empty() || words[0][0] == '#' || words[0][0] == ';') continue;
    if (words[0] == "nameserver" && words.size() >= 2) {
      if (config.nameservers.size() < kMaxNameservers) config.nameservers.push_back(words[1]);
    } else if (words[0] == "domain" || words[0] == "search") {
      // The later of the two lines replaces the earlier, as in the C library's resolver.
      config.search.clear();
      for (size_t i = 1; i < words.size(); ++i) {
        if (words[i][0] == '#' || words[i][0] == ';') break;
        std::string name = CheckedDomain(words[i]);
        if (!name.empty()) config.search.push_back(name);
        if (words[0] == "domain") break;
      }
    }
  }
  return config;
}

std::vector<std::string> ParseResolvedLinkDomains(const std::string& text) {
  std::vector<std::string> domains;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, 8, "DOMAINS=") != 0) continue;
    std::string value = line.substr(8);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    domains.clear();
    for (const std::string& word : Words(value)) {
      if (word[0] == '~') continue;  // routes queries, is no search suffix
      std::string name = CheckedDomain(word);
      if (!name.empty()) domains.push_back(name);
    }
  }
  return domains;
}

ResolverConfig HostResolverConfig() {
  std::string text;
  if (!ReadSmallFile(RootPath("etc/resolv.conf"), &text)) return ResolverConfig();
  return ParseResolvConf(text);
}

HostDnsSuffixes::HostDnsSuffixes() : m_resolved(IsDirectory(RootPath("run/systemd/resolve"))) {
  // Where systemd-resolved runs, the file's search list gathers every link's domains: it names
  // no link's own suffix.
  if (m_resolved) return;
  // While the VPN's settings stand in the file, the links' own suffix is that of the saved
  // original: the VPN's search list names no suffix of theirs.
  ResolverConfig config = ParseResolvConf(dnsclient::HostOwnResolverText(false));
  if (!config.search.empty()) m_local = config.search[0];
}

std::string HostDnsSuffixes::ForLink(DWORD index, bool loopback) const {
  if (loopback) return std::string();
  if (!m_resolved) return m_local;
  std::string text;
  if (!ReadSmallFile(RootPath("run/systemd/resolve/netif/" + std::to_string(index)), &text)) return std::string();
  std::vector<std::string> domains = ParseResolvedLinkDomains(text);
  return domains.empty() ? std::string() : domains[0];
}

}  // namespace vemto_platform
