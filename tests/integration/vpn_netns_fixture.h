// Tests only: the VPN service end to end in three network namespaces of the test's own.
//
//   C  the client: VemtoSentrelService (as root, below a throwaway root), its loopback listener
//      and the VPN's TUN device; a veth "lan0" 198.51.100.2/24 (fd00:51::2/64) with the default
//      routes through .1, the LAN's DNS suffix "lan.test" in the resolver file.
//   G  the testbed gateway on 198.51.100.1 (TLS gateway on 443, DTLS on 443/udp, the
//      control-channel peer), its PPP peer's TUN device, forwarding on; a veth to H.
//   H  a host behind the gateway, 10.20.0.2/24 and fd00:20::2/64: echo (7), sink (9), a TCP
//      hash peer and dnsmasq on port 53 answering "corp.test" names. It routes only the VPN's
//      addresses (10.77.0.0/24, fd00:77::/64) back through G, so C reaches it only through the VPN.
//
// The service runs in C through `ip netns exec` in a mount namespace of its own where the
// root's resolver file is bound over /etc/resolv.conf (and onto itself, so the layer writes it in
// place), so a command run in the service's view (RunInService) resolves as the service set it.
// Every namespace, process and file the fixture made goes when it is destroyed, whatever the
// outcome. Needs root and /dev/net/tun; skipReason() says why a test cannot run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/test_dnsmasq.h"
#include "platform/testing/test_netns.h"
#include "platform/testing/test_root.h"
#include "testbed_client.h"

namespace vpn_netns {

using testbed::json;
using std::chrono::milliseconds;

// Addresses of the layout.
extern const char kClientLan[];     // "198.51.100.2"
extern const char kGateway[];       // "198.51.100.1"
extern const char kClientLan6[];    // "fd00:51::2"
extern const char kGateway6[];      // "fd00:51::1"
extern const char kHost[];          // "10.20.0.2"
extern const char kHost6[];         // "fd00:20::2"
extern const char kVpnClient[];     // "10.77.0.2": the address the PPP peer assigns
extern const char kVpnServer[];     // "10.77.0.1"
extern const char kVpnClient6[];    // "fd00:77::2"
extern const char kVpnServer6[];    // "fd00:77::1"
extern const char kCorpName[];      // "www.corp.test", answered by H's DNS server with kHost
extern const char kResourceId[];    // the Network Access resource's id in the favourites list
extern const int kEchoPort;         // 7 on H
extern const int kSinkPort;         // 9 on H
extern const int kHashPort;         // 5001 on H: reads N bytes, prints their hash, sends N back

// One scenario's gateway side.
struct Scenario {
  // The resource's Network Access properties as the gateway answers them ("LAN", "LAN6",
  // "ExcludeSubnets", "DNS", "DNS6", "DNSSuffix", "DNS_SPLIT", "SplitTunneling",
  // "EnforceDNSOrder", "EnforceRouteTable", "AutoReconnectIfDropped", "tunnel_dtls",
  // "tcp_reconnect_timeout", "dtls_v1_2_supported", ...): name to text. The fixture adds the
  // tunnel's own keys (tunnel_host, tunnel_port, tunnel_port_dtls, fastpppmode, IPv4, IPv6)
  // unless the scenario names them.
  json properties = json::object();
  bool dtls = false;      // "tunnel_dtls" 1 and "dtls_v1_2_supported" 1
  bool fast = false;      // "fastpppmode" 1
  bool ipv6 = true;       // IPv6CP and the client's IPv6 address
  json ppp = json::object();      // merged into the testbed's "ppp" settings
  json gateway = json::object();  // merged into the testbed's "gateway" section last
};

// The split-tunnelling properties: SplitTunneling 0, LAN 10.20.0.0/24 and fd00:20::/64 through
// the VPN, DNS 10.20.0.2 (fd00:20::2) with the suffix "corp.test", automatic reconnect off.
json SplitProperties();
// Full tunnelling: SplitTunneling 2 (default routes through the VPN), DNS as above.
json FullProperties();

// Periods the scenarios wait on, shortened for tests (milliseconds unless named otherwise).
struct Periods {
  unsigned configurationPoll = 50;    // service: ConfigurationPollInterval
  unsigned logonAttempts = 1;         // service: LogonAttemptsInterval, seconds
  unsigned pppRestart = 300;          // RAS link: RestartTimerMs
  unsigned pppEcho = 1000;            // RAS link: EchoIntervalMs
};

// C's state as the scenarios compare it.
struct CState {
  std::string routes4;    // ip -d -4 route show table all
  std::string routes6;    // ip -d -6 route show table all
  std::string links;      // ip -d link
  std::string addresses;  // ip addr
  std::string resolver;   // the resolver file's bytes
  // Empty when equal; otherwise which parts differ, with both texts.
  std::string Diff(const CState& other) const;
  bool operator==(const CState& other) const { return Diff(other).empty(); }
};

struct Output {
  int status = -1;  // the exit status, -1 when it did not end normally (or in time)
  std::string out;  // standard output and standard error
};

class VpnNetns {
 public:
  // Makes C, G and H ("vemto-<tag>c-<pid>" ...) with their links, addresses, forwarding, H's
  // services and DNS server, and the service's root with its resolver file. Nothing runs yet.
  explicit VpnNetns(const std::string& tag, const Periods& periods = Periods());
  // Stops the service (SIGKILL when it does not end), the testbed and H's programs, removes
  // the namespaces and the root.
  ~VpnNetns();
  VpnNetns(const VpnNetns&) = delete;
  VpnNetns& operator=(const VpnNetns&) = delete;

  // Empty when everything was made; otherwise why the test cannot run (to GTEST_SKIP with).
  const std::string& skipReason() const { return m_skip; }
  // A set-up step that failed after the checks passed (to fail the test with).
  const std::string& setupError() const { return m_error; }

  vemto_platform::TestNetns& C() { return *m_c; }
  vemto_platform::TestNetns& G() { return *m_g; }
  vemto_platform::TestNetns& H() { return *m_h; }
  const vemto_platform::TestRoot& root() const { return *m_root; }
  const Periods& periods() const { return m_periods; }

  // --- The gateway --------------------------------------------------------------------------
  // Starts the testbed in G with the scenario (logon for "user"/"password", the favourites list
  // with kResourceId, the resource's properties, the control-channel peer, the PPP peer); throws
  // testbed::Error when it does not start.
  void StartTestbed(const Scenario& scenario);
  testbed::Testbed& testbed() { return *m_testbed; }
  bool testbedRunning() const { return m_testbed != nullptr; }
  // Closes the connection that carries the PPP session (TLS or DTLS): the tunnel drops.
  void DropTunnel();
  // The PPP peer sends LCP Terminate-Request on the live PPP session.
  void TerminatePpp();
  // Replaces the resource's properties the gateway answers from the next fetch on.
  void SetProperties(const json& properties);

  // --- The service --------------------------------------------------------------------------
  // Writes the configuration (Server0 https://198.51.100.1/, IgnoreSSLErrors, the pre-logon key,
  // the periods) and stores the credentials, before or while the service runs.
  void Configure();
  // Sets a REG_DWORD (or REG_SZ) in HKLM\<key> of the service's root.
  void SetDword(const std::string& key, const std::string& name, unsigned value);
  void SetString(const std::string& key, const std::string& name, const std::string& value);
  // The service's Parameters key, for SetDword/SetString.
  static const char kParametersKey[];

  // Starts VemtoSentrelService -debug in C (Configure first when not yet done); true once its
  // console says it started. Its output goes to serviceOutput().
  bool StartService(milliseconds limit = milliseconds(30000));
  // Sends `signal` and waits for the exit; the exit status (128 + signal when killed), or -1
  // when it was still running after `limit` (then it is killed).
  int StopService(int signal = 15, milliseconds limit = milliseconds(60000));
  // The service's process id as this process sees it (it runs in a process namespace of its own,
  // where it is 1, so that other programs on the machine stay out of its process checks).
  pid_t servicePid() const { return m_servicePid; }
  bool serviceRunning();
  std::string serviceLog() const;     // VemtoSentrelService.log
  std::string serviceOutput() const;  // its console output
  // The end of the log, for a failing check's message.
  std::string Tail(size_t bytes = 6000) const;
  // How often the log holds `text`; waits until it holds it `times` times.
  size_t CountLog(const std::string& text) const;
  bool WaitForLog(const std::string& text, size_t times = 1, milliseconds limit = milliseconds(60000)) const;
  // Waits until VemtoSentrelInfo --status shows the service connected through the VPN.
  bool WaitConnected(milliseconds limit = milliseconds(90000));
  // Waits until the resource went from connected back to disconnected `times` times.
  bool WaitDisconnected(size_t times = 1, milliseconds limit = milliseconds(60000));
  // VemtoSentrelInfo with one option, run as root below the root in the service's namespaces
  // (the service checks its callers by their process, which it must see); its output.
  std::string Info(const std::string& option);
  // The same with several arguments and text on its standard input.
  std::string InfoArgs(const std::vector<std::string>& args, const std::string& input = std::string());
  // The service's open descriptors and threads, counted through /proc (-1 when it is gone).
  int ServiceDescriptors() const;
  int ServiceThreads() const;
  long ServiceResidentKiB() const;

  // --- Commands and state -------------------------------------------------------------------
  // A shell command line run in C, G or H (ip netns exec), or in the service's view (its
  // network, mount and process namespaces: the resolver file it wrote; a program there can call
  // the service). Standard error joins the output.
  Output RunIn(vemto_platform::TestNetns& ns, const std::string& command, milliseconds limit = milliseconds(60000));
  Output RunInService(const std::string& command, milliseconds limit = milliseconds(60000));
  bool Ping(const std::string& address, int count = 1);  // from C, -6 for IPv6 addresses
  // Sends `bytes` of a fixed pattern from C to H's hash peer on `address` and reads as many
  // back; true when both directions arrived whole with the same SHA-256. `why` says otherwise.
  bool TransferAndHash(const std::string& address, size_t bytes, std::string* why);
  // The name of the VPN's TUN device in C, empty when there is none.
  std::string TunName();
  CState Record();
  // The resolver file's path below the root (what the layer writes while the VPN's DNS holds).
  std::string resolverPath() const;
  // What H's DNS server logged: every query with the address it came from.
  std::string HostDnsLog() const;

 private:
  bool Build();
  void StartHostServices();
  std::string Namespaced(const std::string& tag, char which) const;
  std::vector<std::string> ToolCommand(const std::string& program, const std::vector<std::string>& args,
                                       bool inService) const;

  Periods m_periods;
  std::string m_skip, m_error;
  std::unique_ptr<vemto_platform::TestNetns> m_c, m_g, m_h;
  std::unique_ptr<vemto_platform::TestRoot> m_root;
  std::unique_ptr<testbed::Testbed> m_testbed;
  std::unique_ptr<vemto_platform::TestDnsmasq> m_dns;
  Scenario m_scenario;
  std::vector<pid_t> m_hostPids;
  pid_t m_servicePid = -1;
  pid_t m_launcherPid = -1;
  bool m_configured = false;
};

}  // namespace vpn_netns
