// Tests only: what the tests that reach the testbed through the VPN listener share: the host's
// event handler and, for the tests that dial in network namespaces, the far host behind the
// testbed, the link's TUN device name and a ping from a namespace.
#pragma once

#include <cstdlib>
#include <string>

#include "base/cstring.h"
#include "channel/event_handler.h"
#include "platform/testing/test_netns.h"

// Every server certificate is accepted, the gateway's name resolves to `address` (a second
// resolution is refused), and a failed VPN connect is answered "go on listening".
class TestbedHost : public IUEventHandler {
 public:
  explicit TestbedHost(const char16_t* address) : address_(address) {}
  int HandleEvent(UEventType type, DWORD number, void* c1, void*, LPCWSTR) override {
    if (type == EVENT_TYPE_VERIFY_SSL_CERT) return 0;
    if (type == EVENT_RESOLVE_HOST_NAME) {
      if (number > 0) return 5;
      *static_cast<CString*>(c1) = address_;
      return 0;
    }
    if (type == EVENT_TYPE_CONNECT_FAILED) return 4;
    return U_EVENT_NOT_HANDLED;
  }
  IUEventHandler2* GetEventHandler2() override { return nullptr; }

 private:
  const char16_t* address_;
};

// The name of the RAS link's TUN device ("vppp<n>") in the namespace, empty when there is none.
inline std::string RasTunName(vemto_platform::TestNetns& ns) {
  const std::string links = ns.ipOutput("-o link");
  const size_t at = links.find("vppp");
  return at == std::string::npos ? std::string() : links.substr(at, links.find_first_of(":@ ", at) - at);
}

// The far host behind the testbed: a veth from the gateway's namespace (10.99.1.1, fd00:99::1,
// forwarding on) to the far host's (10.99.1.2, fd00:99::2, routed back through the gateway),
// which the client reaches only through the tunnel. False when a step failed.
inline bool ConnectFarHost(vemto_platform::TestNetns& gateway, vemto_platform::TestNetns& far) {
  return gateway.ip("link add vgw type veth peer name vfar netns " + far.name()) &&
         gateway.ip("addr add 10.99.1.1/24 dev vgw") && gateway.ip("addr add fd00:99::1/64 dev vgw nodad") &&
         gateway.ip("link set vgw up") && far.ip("addr add 10.99.1.2/24 dev vfar") &&
         far.ip("addr add fd00:99::2/64 dev vfar nodad") && far.ip("link set vfar up") &&
         far.ip("route add default via 10.99.1.1") && far.ip("-6 route add default via fd00:99::1") &&
         system(("ip netns exec " + gateway.name() +
                 " sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1 >/dev/null 2>&1")
                    .c_str()) == 0;
}

// One ping from the namespace that is answered within 3 s.
inline bool PingFrom(vemto_platform::TestNetns& ns, const std::string& address, bool six = false) {
  return system(("ip netns exec " + ns.name() + (six ? " ping -6" : " ping") + " -c 1 -W 3 " + address +
                 " >/dev/null 2>&1")
                    .c_str()) == 0;
}
