// Which proxy a request goes through: the settings of the session (given to InternetOpenW or read
// from the per-connection registry values) and the bypass list matched against the host.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace vemto_platform {
namespace wininet {

struct ProxySettings {
  std::string server;  // "host:port" or "http=host:port;https=host:port"; empty: direct
  std::string bypass;  // ";"-separated entries

  // The proxy for a request to `host` over `scheme` ("http" or "https") as libcurl takes it
  // ("http://host:port"), or "" for a direct connection.
  std::string ProxyFor(const std::string& scheme, const std::string& host) const;
};

// The LAN connection's settings under HKEY_CURRENT_USER (see wininet.h); direct when absent.
ProxySettings ReadPreconfiguredProxy();

// True when `host` matches an entry of the bypass list: "*" wildcards, case ignored, a leading
// "http://" or "https://" and a trailing ":port" of an entry ignored; "<local>" matches names
// without a dot.
bool ProxyBypassed(const std::string& bypassList, const std::string& host);

// INTERNET_OPTION_PER_CONNECTION_OPTION of InternetQueryOptionW (internet_connection.cpp).
BOOL QueryPerConnectionOptions(LPVOID buffer, LPDWORD length);

// The names proxy auto-detection asks for, in order and without repeats: "wpad." before each
// search domain and before each of its shorter forms that keep at least two labels.
std::vector<std::string> WpadCandidates(const std::vector<std::string>& searchDomains);

}  // namespace wininet
}  // namespace vemto_platform
