// Squid for the proxy test, apart from the test itself: its helper header brings the host's
// socket headers, which cannot meet the platform's Windows names in one translation unit.
#include <map>
#include <memory>
#include <string>

#include "platform/testing/test_squid.h"

namespace proxy_squid_peer {

namespace {
std::unique_ptr<vemto_platform::TestSquid> g_squid;
}  // namespace

std::string Start(const std::string& user, const std::string& password) {
  g_squid.reset(new vemto_platform::TestSquid(std::map<std::string, std::string>{{user, password}}));
  return g_squid->skipReason();
}
int Port() { return g_squid->port(); }
std::string AccessLog() { return g_squid->accessLog(); }
void Stop() { g_squid.reset(); }

}  // namespace proxy_squid_peer
