// The servers set for DnsQuery_W, read from their texts by the socket family's address parser.
#include <cstring>
#include <mutex>

#include "platform/net/dns_message.h"
#include "platform/winsock.h"

namespace vemto_platform {

namespace {

struct ServerSetting {
  std::mutex lock;
  std::vector<DnsServerAddress> servers;
};
// The setting is created on first use and never destroyed, so it is still there for calls made
// while other statics are being torn down.
ServerSetting& Setting() {
  static auto* setting = new ServerSetting;
  return *setting;
}

// Reads the two bytes in memory order, so a network-order port becomes host order on any machine:
// bytes 0x00 0x35 give 53.
WORD HostPort(USHORT networkOrder) {
  BYTE b[2];
  memcpy(b, &networkOrder, 2);
  return static_cast<WORD>(b[0] << 8 | b[1]);
}

bool Parse(const std::string& text, DnsServerAddress* out) {
  SOCKADDR_STORAGE storage;
  INT length = sizeof storage;
  auto* address = reinterpret_cast<LPSOCKADDR>(&storage);
  // The IPv4 form is tried first, and a text it refuses is parsed again as IPv6.
  if (WSAStringToAddressA(const_cast<LPSTR>(text.c_str()), AF_INET, nullptr, address, &length) == 0) {
    const auto* in = reinterpret_cast<const SOCKADDR_IN*>(&storage);
    memcpy(out->address, &in->sin_addr, 4);
    out->port = HostPort(in->sin_port);
  } else {
    // The failed first call may have changed length, so it is reset before the IPv6 try.
    length = sizeof storage;
    if (WSAStringToAddressA(const_cast<LPSTR>(text.c_str()), AF_INET6, nullptr, address, &length) != 0) return false;
    const auto* in6 = reinterpret_cast<const SOCKADDR_IN6*>(&storage);
    out->ipv6 = true;
    memcpy(out->address, in6->sin6_addr.s6_addr, 16);
    out->port = HostPort(in6->sin6_port);
    out->scope = in6->sin6_scope_id;
  }
  // No port written means the standard one; port 0 names no server.
  if (out->port == 0) {
    if (text.find("]:") != std::string::npos || (!out->ipv6 && text.find(':') != std::string::npos)) return false;
    out->port = 53;
  }
  return true;
}

}  // namespace

// Every text is parsed before the lock is taken, and one bad text fails the whole call. In that
// case the previous setting is left as it was. An empty list clears the setting.
bool SetDnsQueryServers(const std::vector<std::string>& servers) {
  std::vector<DnsServerAddress> parsed;
  for (const std::string& text : servers) {
    DnsServerAddress server;
    if (!Parse(text, &server)) return false;
    parsed.push_back(server);
  }
  ServerSetting& s = Setting();
  std::lock_guard<std::mutex> guard(s.lock);
  s.servers = std::move(parsed);
  return true;
}

std::vector<DnsServerAddress> DnsQueryServerSetting() {
  ServerSetting& s = Setting();
  std::lock_guard<std::mutex> guard(s.lock);
  // Returns a copy made under the lock, so the caller can walk it while another thread replaces
  // the setting.
  return s.servers;
}

}  // namespace vemto_platform
