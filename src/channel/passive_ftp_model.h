// A plain model of the passive-FTP reply rewrite, for the fuzz target: what the client must read
// for a reply, a buffer size and the manager's answer, computed on std::string without the
// channel's in-place editing. Test code only.
#pragma once

#include <string>

namespace passive_ftp_model {

struct Answer {
  bool ok = true;
  std::string localHost;
  unsigned localPort = 0;  // 0..65535
};

// What the model asked the manager for; host empty when nothing was asked.
struct Asked {
  bool asked = false;
  std::string host;
  unsigned port = 0;
};

inline bool digit(char c) { return c >= '0' && c <= '9'; }

// The run of digits from pos on; pos moves past it.
inline std::string digits(const std::string& s, size_t& pos) {
  const size_t from = pos;
  while (pos < s.size() && digit(s[pos])) ++pos;
  return s.substr(from, pos - from);
}

inline unsigned mod(const std::string& number, unsigned m) {
  unsigned r = 0;
  for (char c : number) r = (r * 10 + static_cast<unsigned>(c - '0')) % m;
  return r;
}

// got: the bytes the transport handed over (already cut to what the channel asked for).
inline std::string Pasv(const std::string& got, size_t capacity, const std::string& remoteHost,
                        const std::string& offeredHost, const Answer& answer, Asked& asked) {
  (void)offeredHost;
  if (capacity < 64 || got.size() <= 16) return got;
  size_t pos = 0;
  if (digits(got, pos) != "227" || got.size() - pos < 14) return got;
  while (pos < got.size() && !digit(got[pos])) ++pos;
  if (pos == got.size()) return got;
  const size_t start = pos;
  std::string address;
  for (int run = 0; run < 4; ++run) {
    address += (run ? "." : "") + digits(got, pos);
    if (run < 3 && pos++ >= got.size()) return got;
  }
  if (address == "127.555.555.555") address = remoteHost;
  unsigned bytes[2];
  for (unsigned& b : bytes) {
    if (pos++ >= got.size()) return got;
    b = mod(digits(got, pos), 256);
  }
  if (pos >= got.size()) return got;
  asked = {true, address, bytes[0] * 256 + bytes[1]};
  if (!answer.ok) return got;
  std::string host = answer.localHost;
  for (char& c : host)
    if (c == '.') c = ',';
  const std::string replaced = got.substr(0, start) + host + "," + std::to_string(answer.localPort >> 8) + "," +
                               std::to_string(answer.localPort & 0xFF) + got.substr(pos);
  return replaced.size() <= capacity ? replaced : got;
}

inline std::string Epsv(const std::string& got, size_t capacity, const std::string& remoteHost, const Answer& answer,
                        Asked& asked) {
  if (capacity < got.size() + 4 || got.size() < 11) return got;
  size_t pos = 0;
  const std::string code = digits(got, pos);
  if (pos == got.size() || code != "229") return got;
  const size_t open = got.find('(', pos);
  if (open == std::string::npos) return got;
  const size_t close = got.find(')', open + 1);
  if (close == std::string::npos) return got;
  const std::string inner = got.substr(open + 1, close - open - 1);
  if (inner.size() < 6 || inner.size() > 10) return got;
  const char d = inner[0];
  if (inner[1] != d || inner[2] != d || inner.back() != d) return got;
  const std::string port = inner.substr(3, inner.size() - 4);
  for (char c : port)
    if (!digit(c)) return got;
  const unsigned value = mod(port, 65536);
  asked = {true, remoteHost, value};
  if (!answer.ok || answer.localPort == value) return got;
  const std::string replaced = got.substr(0, open + 4) + std::to_string(answer.localPort) + got.substr(close - 1);
  return replaced.size() <= capacity ? replaced : got;
}

}  // namespace passive_ftp_model
