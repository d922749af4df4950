// The web server of the proxy-script tests, apart from the tests themselves: its helper header
// brings the host's socket headers, which cannot meet the platform's Windows names in one
// translation unit.
#include <memory>
#include <string>

#include "hostevents/pac_script_test_peers.h"
#include "platform/testing/test_nginx.h"
#include "platform/testing/test_pki.h"

namespace pac_script_peers {

namespace {
std::unique_ptr<vemto_platform::TestNginx> g_web;
}  // namespace

std::string StartWeb(bool port80) {
  // Two hops of 302 before the script; nginx writes the absolute address of the same site.
  const std::string hops = "    location = /hop1 { return 302 /hop2; }\n    location = /hop2 { return 302 /proxy.pac; }\n";
  const std::string plainExtra = hops + (port80 ? "    listen 127.0.0.1:80;\n" : "");
  g_web.reset(new vemto_platform::TestNginx(
      {{"tls", &vemto_platform::TestPki::Get().server, hops}, {"plain", nullptr, plainExtra}}));
  return g_web->skipReason();
}
void StopWeb() { g_web.reset(); }
int WebPort(const std::string& site) { return g_web->port(site); }
void WebWrite(const std::string& name, const std::string& bytes) { g_web->WriteFile(name, bytes); }
int WebCount(const std::string& text, int expected) { return g_web->CountRequests(text, expected); }

}  // namespace pac_script_peers
