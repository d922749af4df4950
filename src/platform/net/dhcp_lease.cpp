// The host DHCP client's leases (dhcp_lease.h). Both formats are outside text: every number is
// range-checked and every read bounded by the text.
#include "platform/net/dhcp_lease.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/paths.h"

namespace vemto_platform {
namespace {

// Lease files are small; a larger one is not a lease and is not read whole.
const size_t kMaxLeaseFile = 1 << 20;

bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > max) return false;
  }
  *value = v;
  return true;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// "YYYY/MM/DD" and "HH:MM:SS" (UTC) into seconds since 1970.
bool ParseDateTime(const std::string& date, const std::string& time, int64_t* out) {
  uint64_t y, mo, d, h, mi, s;
  size_t a = date.find('/'), b = a == std::string::npos ? a : date.find('/', a + 1);
  size_t c = time.find(':'), e = c == std::string::npos ? c : time.find(':', c + 1);
  if (b == std::string::npos || e == std::string::npos) return false;
  if (!ParseUnsigned(date.substr(0, a), 9999, &y) || !ParseUnsigned(date.substr(a + 1, b - a - 1), 12, &mo) ||
      !ParseUnsigned(date.substr(b + 1), 31, &d) || !ParseUnsigned(time.substr(0, c), 23, &h) ||
      !ParseUnsigned(time.substr(c + 1, e - c - 1), 59, &mi) || !ParseUnsigned(time.substr(e + 1), 60, &s))
    return false;
  if (y < 1970 || mo == 0 || d == 0) return false;
  *out = DaysFromCivil(static_cast<int64_t>(y), static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
         static_cast<int64_t>(h * 3600 + mi * 60 + s);
  return true;
}

// The dhclient database's tokens: words, quoted strings (marked by a leading '"' kept in the
// token, escapes resolved), and the punctuation '{', '}' and ';'. '#' starts a comment.
std::vector<std::string> Tokens(const std::string& text) {
  std::vector<std::string> tokens;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '#') {
      while (i < n && text[i] != '\n') ++i;
    } else if (c == '{' || c == '}' || c == ';') {
      tokens.emplace_back(1, c);
      ++i;
    } else if (c == '"') {
      std::string s(1, '"');
      for (++i; i < n && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < n) ++i;
        s += text[i];
      }
      ++i;  // the closing quote, or past the end of an unterminated string
      tokens.push_back(std::move(s));
    } else {
      size_t start = i;
      // memchr, not strchr: a NUL byte in the text is part of a word, not the end of the set.
      static const char kEnds[] = " \t\n\r#{};\"";
      while (i < n && !memchr(kEnds, text[i], sizeof kEnds - 1)) ++i;
      tokens.push_back(text.substr(start, i - start));
    }
  }
  return tokens;
}

// Skips a block whose '{' is at tokens[i]; i ends past its '}' (or at the end).
void SkipBlock(const std::vector<std::string>& tokens, size_t& i) {
  int depth = 0;
  for (; i < tokens.size(); ++i) {
    if (tokens[i] == "{") ++depth;
    else if (tokens[i] == "}" && --depth == 0) {
      ++i;
      return;
    }
  }
}

struct DhclientBlock {
  std::string interfaceName;
  DhcpLease lease;
  uint64_t leaseTime = 0;
  bool haveLeaseTime = false;
};

void Statement(const std::vector<std::string>& s, DhclientBlock* block) {
  if (s.size() == 2 && s[0] == "interface" && s[1].size() >= 1 && s[1][0] == '"') {
    block->interfaceName = s[1].substr(1);
  } else if (s.size() == 2 && s[0] == "fixed-address") {
    if (!ParseDottedIpv4(s[1], &block->lease.address)) block->lease.address = 0;
  } else if (s.size() == 3 && s[0] == "option" && s[1] == "dhcp-server-identifier") {
    if (!ParseDottedIpv4(s[2], &block->lease.server)) block->lease.server = 0;
  } else if (s.size() == 3 && s[0] == "option" && s[1] == "dhcp-lease-time") {
    block->haveLeaseTime = ParseUnsigned(s[2], 0xFFFFFFFFu, &block->leaseTime);
  } else if (s.size() >= 2 && s[0] == "expire") {
    uint64_t epoch;
    int64_t when;
    if (s.size() == 3 && s[1] == "epoch" && ParseUnsigned(s[2], INT64_MAX / 2, &epoch))
      block->lease.expires = static_cast<int64_t>(epoch);
    else if (s.size() == 4 && ParseDateTime(s[2], s[3], &when))  // weekday, date, time
      block->lease.expires = when;
    else
      block->lease.expires = 0;  // "never", or a form not known
  }
}

std::string ReadSmallFile(const std::string& path, int64_t* modified) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxLeaseFile))
    return std::string();
  if (modified) *modified = st.st_mtime;
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool IsDhclientDatabase(const std::string& name) {
  auto endsWith = [&](const char* suffix) {
    size_t k = strlen(suffix);
    return name.size() >= k && name.compare(name.size() - k, k, suffix) == 0;
  };
  return name.compare(0, 8, "dhclient") == 0 && (endsWith(".leases") || endsWith(".lease"));
}

}  // namespace

bool ParseDottedIpv4(const std::string& text, DWORD* address) {
  BYTE bytes[4];
  size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    size_t end = part < 3 ? text.find('.', start) : text.size();
    if (end == std::string::npos || end == start || end - start > 3) return false;
    uint64_t v;
    if (!ParseUnsigned(text.substr(start, end - start), 255, &v)) return false;
    bytes[part] = static_cast<BYTE>(v);
    start = end + 1;
  }
  memcpy(address, bytes, 4);
  return true;
}

bool ParseNetworkdLease(const std::string& text, int64_t written, DhcpLease* out) {
  DhcpLease lease;
  uint64_t lifetime = 0;
  bool haveLifetime = false;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "ADDRESS" && !ParseDottedIpv4(value, &lease.address)) lease.address = 0;
    else if (key == "SERVER_ADDRESS" && !ParseDottedIpv4(value, &lease.server)) lease.server = 0;
    else if (key == "LIFETIME") haveLifetime = ParseUnsigned(value, 0xFFFFFFFFu, &lifetime);
  }
  if (lease.address == 0) return false;
  lease.obtained = written > 0 ? written : 0;
  // 0xFFFFFFFF is DHCP's infinite lease: no expiry.
  if (lease.obtained && haveLifetime && lifetime != 0xFFFFFFFFu)
    lease.expires = lease.obtained + static_cast<int64_t>(lifetime);
  *out = lease;
  return true;
}

std::vector<DhcpLease> ParseDhclientLeases(const std::string& text, const std::string& interfaceName) {
  std::vector<DhcpLease> leases;
  const std::vector<std::string> tokens = Tokens(text);
  size_t i = 0;
  while (i < tokens.size()) {
    if (tokens[i] == "lease" && i + 1 < tokens.size() && tokens[i + 1] == "{") {
      i += 2;
      DhclientBlock block;
      std::vector<std::string> statement;
      while (i < tokens.size() && tokens[i] != "}") {
        if (tokens[i] == "{") {  // a nested block: not one of the statements read here
          SkipBlock(tokens, i);
          statement.clear();
        } else if (tokens[i] == ";") {
          Statement(statement, &block);
          statement.clear();
          ++i;
        } else {
          statement.push_back(tokens[i++]);
        }
      }
      if (i < tokens.size()) ++i;  // the closing brace; an unterminated block is still read
      if (block.interfaceName == interfaceName && block.lease.address != 0) {
        if (block.lease.expires && block.haveLeaseTime && block.lease.expires >= static_cast<int64_t>(block.leaseTime))
          block.lease.obtained = block.lease.expires - static_cast<int64_t>(block.leaseTime);
        leases.push_back(block.lease);
      }
    } else if (tokens[i] == "{") {
      SkipBlock(tokens, i);
    } else {
      ++i;
    }
  }
  return leases;
}

bool HostDhcpLease(DWORD index, const std::string& name, const std::vector<DWORD>& linkAddresses, DhcpLease* out) {
  auto onLink = [&](const DhcpLease& l) {
    return std::find(linkAddresses.begin(), linkAddresses.end(), l.address) != linkAddresses.end();
  };
  int64_t written = 0;
  const std::string networkd = ReadSmallFile(RootPath("run/systemd/netif/leases/" + std::to_string(index)), &written);
  DhcpLease lease;
  if (!networkd.empty() && ParseNetworkdLease(networkd, written, &lease) && onLink(lease)) {
    *out = lease;
    return true;
  }
  bool found = false;
  for (const char* folder : {"var/lib/dhcp", "var/lib/dhclient"}) {
    const std::string dir = RootPath(folder);
    DIR* d = opendir(dir.c_str());
    if (!d) continue;
    while (struct dirent* e = readdir(d)) {
      if (!IsDhclientDatabase(e->d_name)) continue;
      for (const DhcpLease& l : ParseDhclientLeases(ReadSmallFile(dir + "/" + e->d_name, nullptr), name)) {
        if (!onLink(l)) continue;
        // The latest expiry is the lease in force; one that never expires beats them all.
        const bool later = !found || (lease.expires != 0 && (l.expires == 0 || l.expires >= lease.expires));
        if (later) {
          lease = l;
          found = true;
        }
      }
    }
    closedir(d);
  }
  if (found) *out = lease;
  return found;
}

}  // namespace vemto_platform
