/*
 * Builds a three-namespace network for integration tests and runs the service inside it. C is the
 * client, with lan0 to G; G forwards between its glan and gh0 links; H is the host, running
 * dnsmasq and a Python echo, sink and hash service. The constructor checks prerequisites and sets
 * m_skip. Build then wires links, addresses and routes and writes the resolver file and a
 * systemctl script into a TestRoot. StartTestbed runs the gateway in G, Configure writes the
 * registry values the service reads, and StartService launches the service in C with its own mount
 * and process namespaces. Log, info-tool and /proc helpers observe it, and the destructor tears
 * everything down in reverse.
 */
#include "vpn_netns_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <thread>

#include "gateway_test_host.h"
#include "platform/code_signing.h"
#include "platform/errors.h"
#include "platform/wincrypt.h"
#include "platform/registry.h"
#include "platform/testing/test_spawn.h"
#include "platform/utf.h"

// environ is passed to posix_spawnp, so the children RunArgs starts inherit this process's
// environment.
extern char** environ;

namespace vpn_netns {

// Addresses of the topology: C's LAN side, G's side of that LAN, H, and the tunnel's two ends,
// each in IPv4 and IPv6. Build and StartHostServices use the same values as literals, so a change
// here must be matched there.
const char kClientLan[] = "198.51.100.2";
const char kGateway[] = "198.51.100.1";
const char kClientLan6[] = "fd00:51::2";
const char kGateway6[] = "fd00:51::1";
const char kHost[] = "10.20.0.2";
const char kHost6[] = "fd00:20::2";
const char kVpnClient[] = "10.77.0.2";
const char kVpnServer[] = "10.77.0.1";
const char kVpnClient6[] = "fd00:77::2";
const char kVpnServer6[] = "fd00:77::1";
// kCorpName equals the name dnsmasq's host record answers for in StartHostServices. kResourceId is
// the id in the gateway's configuration and in the service's connect and disconnect log lines.
const char kCorpName[] = "www.corp.test";
const char kResourceId[] = "/Common/na1";
// Ports of H's echo, sink and hash services; the Python script binds the same numbers as literals.
const int kEchoPort = 7;
const int kSinkPort = 9;
const int kHashPort = 5001;
// Registry key for the service's parameters; Configure writes the VPN server list and polling
// intervals under it.
const char VpnNetns::kParametersKey[] = "SYSTEM\\CurrentControlSet\\Services\\VemtoSentrelService\\Parameters";

namespace {

using std::chrono::steady_clock;

// Registry keys for the PPP timers and for the client's pre-logon signing key, both written in
// Configure.
const char kPppKey[] = "SYSTEM\\CurrentControlSet\\Services\\RasMan\\PPP";
const char kClientKey[] = "SOFTWARE\\Vemto Networks\\RemoteAccess";
// Credentials StartService stores through the info tool; the password goes on standard input,
// after a "-" argument.
const char kUser[] = "user";
const char kPassword[] = "password";
// What C's resolver file holds before the VPN: the LAN's name server and suffix.
const char kLanResolver[] = "# the LAN's resolver\nnameserver 198.51.100.1\nsearch lan.test\n";

// H's services: echo, sink, and the hash peer (8-byte length N, then N bytes; answers their
// SHA-256 as hex and sends N bytes of a fixed pattern back). Both families on every port.
const char kHostServices[] = R"(
import hashlib, socket, struct, sys, threading
def serve(port, handler):
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind(("::", port)); s.listen(16)
    def loop():
        while True:
            c, _ = s.accept()
            threading.Thread(target=handler, args=(c,), daemon=True).start()
    threading.Thread(target=loop, daemon=True).start()
def recv_exact(c, n):
    b = b""
    while len(b) < n:
        d = c.recv(n - len(b))
        if not d: raise EOFError
        b += d
    return b
def echo(c):
    with c:
        while True:
            d = c.recv(65536)
            if not d: break
            c.sendall(d)
def sink(c):
    with c:
        while c.recv(1 << 20): pass
def hashpeer(c):
    with c:
        n = struct.unpack(">Q", recv_exact(c, 8))[0]
        h = hashlib.sha256(); got = 0
        while got < n:
            d = c.recv(min(1 << 20, n - got))
            if not d: return
            h.update(d); got += len(d)
        c.sendall(h.hexdigest().encode())
        block = bytes(range(256)) * 4096; sent = 0
        while sent < n:
            k = min(len(block), n - sent); c.sendall(block[:k]); sent += k
        c.shutdown(socket.SHUT_WR); c.recv(1)
serve(7, echo); serve(9, sink); serve(5001, hashpeer)
print("ready", flush=True)
threading.Event().wait()
)";

// The hash peer's client: sends N bytes of its own pattern and checks both directions.
const char kHashClient[] = R"(
import hashlib, socket, struct, sys
addr, n = sys.argv[1], int(sys.argv[2])
c = socket.create_connection((addr, 5001), 30); c.settimeout(120)
c.sendall(struct.pack(">Q", n))
block = bytes((i * 7 + 3) & 255 for i in range(1 << 20)); mine = hashlib.sha256(); sent = 0
while sent < n:
    k = min(len(block), n - sent); c.sendall(block[:k]); mine.update(block[:k]); sent += k
theirs = b""
while len(theirs) < 64:
    d = c.recv(64 - len(theirs))
    if not d: break
    theirs += d
ref = bytes(range(256)) * 4096; expect = hashlib.sha256(); got_hash = hashlib.sha256(); got = 0; done = 0
while done < n:
    k = min(len(ref), n - done); expect.update(ref[:k]); done += k
while got < n:
    d = c.recv(1 << 20)
    if not d: break
    got_hash.update(d); got += len(d)
c.close()
out_ok = theirs.decode() == mine.hexdigest()
back_ok = got == n and got_hash.hexdigest() == expect.hexdigest()
print("sent", sent, "peer", theirs.decode(), "mine", mine.hexdigest(), "received", got,
      got_hash.hexdigest(), "expected", expect.hexdigest())
sys.exit(0 if out_ok and back_ok else 1)
)";

// Converts UTF-8 to the UTF-16 form the registry calls take.
std::u16string U16(const std::string& text) { return vemto_platform::Utf8ToUtf16(text.c_str()); }

std::string ReadFile(const std::string& path) { return vemto_test::ReadWholeFile(path); }

// Runs argv with its standard output and error on one pipe, read to the end or until `limit`
// (then the process group is killed). The child gets a process group of its own so that
// whatever it starts goes with it.
Output RunArgs(const std::vector<std::string>& args, milliseconds limit, const std::string& input = "") {
  Output result;
  int out[2], in[2];
  // O_CLOEXEC keeps the parent's ends out of the child; the dup2 actions give the child its own
  // copies on descriptors 0, 1 and 2.
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  if (pipe2(in, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return result;
  }
  // posix_spawnp takes char* const*, so the arguments are copied into writable buffers that live
  // until the spawn returns.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group id 0 makes the child the leader of a new group whose id is its pid, which kill(-pid)
  // below relies on.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent closes its copies of the child's ends so that read sees end of file once the child
  // and everything it started close their output.
  close(out[1]);
  close(in[0]);
  if (rc != 0) {
    close(out[0]);
    close(in[1]);
    result.out = "cannot start " + args[0];
    return result;
  }
  // Input is written whole before any output is read; in[1] is then closed so the child sees end
  // of input.
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) result.out = "(input not written) ";
  close(in[1]);
  const auto end = steady_clock::now() + limit;
  bool timedOut = false;
  for (;;) {
    // The time left bounds each poll, so a silent child still ends the loop at the deadline. For
    // example, with a 30000 ms limit and 29990 ms spent, poll waits at most 10 ms.
    const auto left = std::chrono::duration_cast<milliseconds>(end - steady_clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    struct pollfd p = {out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    // Zero means every writer has closed the pipe, which ends the loop without a timeout.
    if (n <= 0) break;
    result.out.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  // Only on timeout is the whole group killed; otherwise waitpid below waits for the child to
  // exit.
  if (timedOut) kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // status is the exit code on a normal exit, and -1 on timeout or death by a signal.
  result.status = !timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Runs one ip command in ns and keeps only the first failure's message in *error, so a chain of Ip
// calls joined by && reports the step that failed.
bool Ip(vemto_platform::TestNetns& ns, const std::string& args, std::string* error) {
  if (ns.ip(args)) return true;
  if (error->empty()) *error = "ip -n " + ns.name() + " " + args + " failed";
  return false;
}

// Waits for a process to end, up to `limit`; its wait status, or -1 (still running).
int WaitFor(pid_t pid, milliseconds limit) {
  // Polls every 20 ms rather than blocking, so a process that never exits costs at most limit. A
  // pid already reaped elsewhere also gives -1.
  const auto end = steady_clock::now() + limit;
  int status = 0;
  do {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(milliseconds(20));
  } while (steady_clock::now() < end);
  return -1;
}

// The entries of /proc/<pid>/<what> (descriptors, threads); -1 when the process is gone.
int CountEntries(pid_t pid, const char* what) {
  // Names starting with '.' (. and ..) are not counted; a process with descriptors 0, 1, 2 and 5
  // gives 4.
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/" + what).c_str());
  if (!d) return -1;
  int n = 0;
  while (const dirent* entry = readdir(d))
    if (entry->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

void KillAndReap(pid_t pid) {
  // Non-positive pids are ignored, since kill with 0 or -1 would signal a whole group or every
  // process.
  if (pid <= 0) return;
  // SIGKILL cannot be caught, so the blocking waitpid that follows returns.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Creates the key under HKLM if needed and writes a 32-bit value; view adds a registry view flag
// such as KEY_WOW64_64KEY.
bool WriteDword(const std::string& key, const std::string& name, DWORD value, REGSAM view) {
  HKEY k = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, U16(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &k,
                      nullptr) != ERROR_SUCCESS)
    return false;
  const bool ok = RegSetValueExW(k, U16(name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                 sizeof value) == ERROR_SUCCESS;
  RegCloseKey(k);
  return ok;
}

bool WriteString(const std::string& key, const std::string& name, const std::string& value, REGSAM view) {
  HKEY k = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, U16(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &k,
                      nullptr) != ERROR_SUCCESS)
    return false;
  const std::u16string text = U16(value);
  // The byte size includes the terminating null: "abc" gives (3 + 1) * 2 = 8.
  const bool ok = RegSetValueExW(k, U16(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>((text.size() + 1) * sizeof(char16_t))) == ERROR_SUCCESS;
  RegCloseKey(k);
  return ok;
}


}  // namespace

// Properties the gateway sends in the split case: H's subnets as LAN, H as DNS server in both
// families, and a DNS split filter for corp.test names.
json SplitProperties() {
  return {{"SplitTunneling", "0"},         {"LAN", "10.20.0.0/24"},
          {"LAN6", "fd00:20::/64"},        {"DNS", kHost},
          {"DNS6", kHost6},                {"DNSSuffix", "corp.test"},
          {"DNS_SPLIT", "*.corp.test"},    {"EnforceDNSOrder", "1"},
          {"AutoReconnectIfDropped", "0"}};
}

// The full-tunnel variant: the same properties with SplitTunneling set to "2" and no DNS split
// filter.
json FullProperties() {
  json p = SplitProperties();
  p["SplitTunneling"] = "2";
  p.erase("DNS_SPLIT");
  return p;
}

// Each differing field adds a before and an after section headed by the command that produced it;
// an empty result means the two recordings match.
std::string CState::Diff(const CState& other) const {
  std::string out;
  const auto part = [&](const char* name, const std::string& a, const std::string& b) {
    if (a != b) out += std::string("--- ") + name + " before:\n" + a + "--- " + name + " after:\n" + b;
  };
  part("ip -d -4 route show table all", routes4, other.routes4);
  part("ip -d -6 route show table all", routes6, other.routes6);
  part("ip -d link", links, other.links);
  part("ip addr", addresses, other.addresses);
  part("resolver file", resolver, other.resolver);
  return out;
}

// Tag "t1" with 'c' gives "t1c"; each fixture's tag keeps its namespace names apart from other
// fixtures'.
std::string VpnNetns::Namespaced(const std::string& tag, char which) const { return tag + which; }

VpnNetns::VpnNetns(const std::string& tag, const Periods& periods) : m_periods(periods) {
  m_c.reset(new vemto_platform::TestNetns(Namespaced(tag, 'c')));
  m_g.reset(new vemto_platform::TestNetns(Namespaced(tag, 'g')));
  m_h.reset(new vemto_platform::TestNetns(Namespaced(tag, 'h')));
  // The first namespace that cannot be made supplies the skip reason; m_skip makes tests skip
  // rather than fail.
  for (auto* ns : {m_c.get(), m_g.get(), m_h.get()})
    if (m_skip.empty() && !ns->skipReason().empty()) m_skip = ns->skipReason();
  if (!m_skip.empty()) return;
  // These prerequisites are checked only once the namespaces exist. Each missing one sets m_skip
  // and stops before anything else is built.
  if (access("/dev/net/tun", R_OK | W_OK) != 0) m_skip = "/dev/net/tun is missing (./dev setup makes it)";
  else if (access("/usr/sbin/dnsmasq", X_OK) != 0) m_skip = "dnsmasq is not installed (./dev setup)";
  else if (access("/usr/bin/nsenter", X_OK) != 0 || access("/usr/bin/unshare", X_OK) != 0)
    m_skip = "nsenter and unshare (util-linux) are needed";
  if (!m_skip.empty()) return;
  // The root has a drive, reached through m_root->C paths, and mode 0755; Build writes the
  // resolver file and systemctl script into it.
  m_root.reset(new vemto_platform::TestRoot(vemto_platform::TestRoot::WithDrive{}, 0755));
  // Build's own error message is kept; the generic one is used only when Build failed without
  // setting one.
  if (!Build() && m_error.empty()) m_error = "the namespaces could not be set up";
}

bool VpnNetns::Build() {
  // e aliases m_error, so every Ip call below records its failure there directly.
  std::string& e = m_error;
  vemto_platform::TestNetns &c = *m_c, &g = *m_g, &h = *m_h;
  // Addresses without duplicate detection and links without generated link-local addresses:
  // C's recorded state then holds nothing that changes on its own.
  const bool links = Ip(c, "link add lan0 type veth peer name glan netns " + g.name(), &e) &&
                     Ip(c, "link set lan0 addrgenmode none", &e) && Ip(g, "link set glan addrgenmode none", &e) &&
                     Ip(g, "link add gh0 type veth peer name h0 netns " + h.name(), &e);
  if (!links) return false;
  // C sends everything through G. H routes the tunnel subnets back through G, so its replies to
  // the VPN client's addresses reach G, where the gateway runs.
  const bool addresses =
      Ip(c, "addr add 198.51.100.2/24 dev lan0", &e) && Ip(c, "addr add fd00:51::2/64 dev lan0 nodad", &e) &&
      Ip(c, "link set lan0 up", &e) && Ip(c, "route add default via 198.51.100.1 dev lan0", &e) &&
      Ip(c, "-6 route add default via fd00:51::1 dev lan0", &e) &&
      Ip(g, "addr add 198.51.100.1/24 dev glan", &e) && Ip(g, "addr add fd00:51::1/64 dev glan nodad", &e) &&
      Ip(g, "link set glan up", &e) && Ip(g, "addr add 10.20.0.1/24 dev gh0", &e) &&
      Ip(g, "addr add fd00:20::1/64 dev gh0 nodad", &e) && Ip(g, "link set gh0 up", &e) &&
      Ip(h, "addr add 10.20.0.2/24 dev h0", &e) && Ip(h, "addr add fd00:20::2/64 dev h0 nodad", &e) &&
      Ip(h, "link set h0 up", &e) && Ip(h, "route add 10.77.0.0/24 via 10.20.0.1", &e) &&
      Ip(h, "-6 route add fd00:77::/64 via fd00:20::1", &e);
  if (!addresses) return false;
  // G must forward between C's LAN and H's link in both families; without it, C reaches G but
  // never H.
  const Output forward =
      RunIn(g, "sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1", milliseconds(10000));
  if (forward.status != 0) {
    e = "forwarding in G: " + forward.out;
    return false;
  }
  // The resolver file the service's view sees as /etc/resolv.conf.
  mkdir((m_root->path() + "/etc").c_str(), 0755);
  // The resolver file starts with the LAN's content, so Record and CState::Diff can show what the
  // service changed.
  std::ofstream(resolverPath(), std::ios::binary) << kLanResolver;
  chmod(resolverPath().c_str(), 0644);
  // The stand-in service manager, through which VemtoSentrelInfo sees the service running.
  for (const char* dir : {"/usr", "/usr/bin", "/run", "/run/systemd", "/run/systemd/system", "/run/standin"})
    mkdir((m_root->path() + dir).c_str(), 0755);
  // The copied script becomes the root's systemctl, made executable by mode 0755.
  std::ofstream(m_root->path() + "/usr/bin/systemctl") << ReadFile(VEMTO_SYSTEMCTL_STANDIN);
  chmod((m_root->path() + "/usr/bin/systemctl").c_str(), 0755);
  // StartHostServices reports through m_error, so Build succeeds only if that is still empty.
  StartHostServices();
  return e.empty();
}

void VpnNetns::StartHostServices() {
  // dnsmasq in H answers corp.test names locally only (--local), with host records pointing at H.
  // --log-queries lets HostDnsLog show which names the client asked for.
  m_dns.reset(new vemto_platform::TestDnsmasq(
      {"--listen-address=10.20.0.2", "--listen-address=fd00:20::2", "--local=/corp.test/",
       "--host-record=www.corp.test,10.20.0.2,fd00:20::2", "--host-record=files.corp.test,10.20.0.2",
       "--log-queries"},
      m_h->name()));
  if (!m_dns->skipReason().empty()) {
    m_error = "H's DNS server: " + m_dns->skipReason();
    return;
  }
  // Its output goes to a file of the root, where its ready line (and any fault) stays readable.
  const std::string output = m_root->path() + "/host-services.out";
  // The script runs under ip netns exec in H; its pid is kept so the destructor can kill it.
  const pid_t pid = vemto_platform::SpawnWithOutput(
      {"ip", "netns", "exec", m_h->name(), TESTBED_PYTHON, "-c", kHostServices}, {output}, nullptr);
  if (pid <= 0) {
    m_error = "cannot start H's services";
    return;
  }
  m_hostPids.push_back(pid);
  // Polls every 20 ms, for up to 15 s, for the script's ready line, and stops early if the process
  // has exited.
  for (auto end = steady_clock::now() + milliseconds(15000); steady_clock::now() < end;
       std::this_thread::sleep_for(milliseconds(20))) {
    if (ReadFile(output).find("ready") != std::string::npos) return;
    if (waitpid(pid, nullptr, WNOHANG) == pid) break;
  }
  // Reached on timeout or early exit; the output file's text, such as a Python traceback, goes
  // into the message.
  m_error = "H's services did not start: " + ReadFile(output);
}

VpnNetns::~VpnNetns() {
  // The service gets SIGTERM first and the launcher up to 20 s to exit with it; only after that
  // are both killed.
  if (m_servicePid > 0) kill(m_servicePid, SIGTERM);
  if (m_launcherPid > 0 && WaitFor(m_launcherPid, milliseconds(20000)) == -1) {
    if (m_servicePid > 0) kill(m_servicePid, SIGKILL);
    KillAndReap(m_launcherPid);
  }
  m_servicePid = m_launcherPid = -1;
  // The testbed and H's processes go before the namespaces they run in, and the root goes last
  // because the service and scripts use its files.
  m_testbed.reset();
  for (pid_t pid : m_hostPids) KillAndReap(pid);
  m_dns.reset();
  m_h.reset();
  m_g.reset();
  m_c.reset();
  m_root.reset();
}

// --- The gateway ------------------------------------------------------------------------------

namespace {

json ResourceObject(const Scenario& scenario) {
  // Base connect parameters come from the scenario's switches. scenario.properties are laid over
  // them, so a property with the same key wins.
  json p = {{"tunnel_host", kGateway},
            {"tunnel_port", "443"},
            {"tunnel_port_dtls", "443"},
            {"tunnel_dtls", scenario.dtls ? "1" : "0"},
            {"dtls_v1_2_supported", scenario.dtls ? "1" : "0"},
            {"fastpppmode", scenario.fast ? "1" : "0"},
            {"IPv4", "1"},
            {"IPv6", scenario.ipv6 ? "1" : "0"}};
  for (auto it = scenario.properties.begin(); it != scenario.properties.end(); ++it) p[it.key()] = it.value();
  json object = json::array();
  // The object is a list of [key, value] pairs with string values. Non-string values are dumped as
  // JSON text, so true becomes "true" and 5 becomes "5".
  for (auto it = p.begin(); it != p.end(); ++it)
    object.push_back({it.key(), it.value().is_string() ? it.value().get<std::string>() : it.value().dump()});
  return object;
}

}  // namespace

void VpnNetns::StartTestbed(const Scenario& scenario) {
  // The scenario is kept so that SetProperties can rebuild the resource object with new properties
  // and the same switches.
  m_scenario = scenario;
  // The PPP defaults are merged with scenario.ppp by JSON merge patch, so a null value there
  // removes that key.
  json ppp = {{"restart", 0.3}, {"ipv6", scenario.ipv6}, {"dns", {kHost}}};
  ppp.merge_patch(scenario.ppp);
  const std::string resource = std::string("resource_id=") + kResourceId;
  json gateway = {
      {"twyne", {{"targets", {{"127.0.0.1:3701", "ctrl"}}}}},
      {"favorites", {{"items", {{{"name", "Network Access"}, {"params", resource}}}}}},
      {"connect_params", {{"default", {{"object", ResourceObject(scenario)}}}}},
      {"myvpn", {{"mode", "ppp"}}},
      {"myvpn_ipv6", {{"header", scenario.ipv6 ? json(kVpnClient6) : json(nullptr)}}},
      {"ppp", ppp},
      {"tunnel",
       {{"client_ip", kVpnClient},
        {"server_ip", kVpnServer},
        {"client_ipv6", scenario.ipv6 ? json(kVpnClient6) : json(nullptr)},
        {"server_ipv6", scenario.ipv6 ? json(kVpnServer6) : json(nullptr)}}}};
  // scenario.gateway is merged over the whole gateway section in the same way.
  gateway.merge_patch(scenario.gateway);
  const json configuration = {
      {"network_access",
       {{{"id", kResourceId},
         {"tunnels", {{{"dnsSplitIncludeFilter", "*.corp.test:53"}, {"codecs", {{"nullCodec", nullptr}}}}}}}}}};
  // The listeners are a TLS and a DTLS gateway on kGateway port 443, plus the ctrl listener that
  // twyne's target names.
  const json config = {
      {"pki", {{"key_type", "ec"}, {"server_names", {"localhost"}}, {"server_ips", {kGateway}}}},
      {"allow", {"198.51.100.0/24", "10.20.0.0/24", "10.77.0.0/24", "fd00:51::/64", "fd00:20::/64", "fd00:77::/64"}},
      {"timeouts", {{"idle", 120}}},
      {"listeners",
       {{{"name", "gw"}, {"role", "gateway"}, {"host", kGateway}, {"port", 443}, {"tls", {{"versions", {"1.2", "1.3"}}}}},
        {{"name", "dtls"}, {"role", "dtls"}, {"host", kGateway}, {"port", 443}, {"tls", {{"versions", {"1.2"}}}}},
        {{"name", "ctrl"}, {"role", "lithweave"}, {"config", {{"configuration", configuration}}}}}},
      {"gateway", gateway}};
  m_testbed.reset(new testbed::Testbed(config, milliseconds(20000), m_g->name()));
}

// Both calls go to the testbed's control interface and need StartTestbed first, because m_testbed
// is used unchecked.
void VpnNetns::DropTunnel() { m_testbed->call("drop", {{"kind", "ppp"}}); }

void VpnNetns::TerminatePpp() { m_testbed->call("inject", {{"actions", {{{"do", "terminate"}}}}}); }

void VpnNetns::SetProperties(const json& properties) {
  // Only the properties change; the new object replaces the default connect parameters in the
  // running gateway.
  Scenario s = m_scenario;
  s.properties = properties;
  m_testbed->configure("gateway", {{"connect_params", {{"default", {{"object", ResourceObject(s)}}}}}});
}

// --- The service ------------------------------------------------------------------------------

void VpnNetns::SetDword(const std::string& key, const std::string& name, unsigned value) {
  // The first failed write sets m_error; later failures keep that first message.
  if (!WriteDword(key, name, value, 0) && m_error.empty()) m_error = "cannot write HKLM\\" + key + "\\" + name;
}

void VpnNetns::SetString(const std::string& key, const std::string& name, const std::string& value) {
  if (!WriteString(key, name, value, 0) && m_error.empty()) m_error = "cannot write HKLM\\" + key + "\\" + name;
}

void VpnNetns::Configure() {
  // m_configured lets StartService call Configure only when it has not run yet.
  m_configured = true;
  if (m_testbed) {
    // Once a testbed exists, its PKI root goes into the machine's Root store, so the gateway's
    // certificate chains to a trusted root.
    const std::string installed =
        vemto_platform::InstallCertificate(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"Root", m_testbed->pki("root"));
    if (!installed.empty() && m_error.empty()) m_error = "installing the testbed's root: " + installed;
  }
  // The pre-logon key goes to the 64-bit view; the other writes use the default view (0).
  if (!WriteString(kClientKey, "PrelogonSigningKey", gateway_test::DefaultKeyHex(), KEY_WOW64_64KEY) && m_error.empty())
    m_error = "cannot write the pre-logon key";
  // The adapter's and the packet filter's drivers, registered with their files as the installer
  // leaves them: the dialer dials only with both in place.
  for (const char* driver : {"bvvpndrv", "vemtoipfw"}) {
    const std::string file = std::string("Windows/System32/drivers/") + driver + ".sys";
    // Each directory level is made before the file. mkdir on an existing directory just fails, so
    // repeating these calls for each driver is harmless.
    mkdir(m_root->C("Windows").c_str(), 0755);
    mkdir(m_root->C("Windows/System32").c_str(), 0755);
    mkdir(m_root->C("Windows/System32/drivers").c_str(), 0755);
    std::ofstream(m_root->C(file)) << "";
    SetString(std::string("SYSTEM\\CurrentControlSet\\Services\\") + driver, "ImagePath",
              std::string("System32\\drivers\\") + driver + ".sys");
  }
  // The service's one VPN server is the gateway's HTTPS address; the periods' fields set its
  // polling and the PPP timers.
  SetString(std::string(kParametersKey) + "\\VPNServers", "Server0", std::string("https://") + kGateway + "/");
  SetDword(kParametersKey, "ConfigurationPollInterval", m_periods.configurationPoll);
  SetDword(kParametersKey, "LogonAttemptsInterval", m_periods.logonAttempts);
  SetDword(kPppKey, "RestartTimerMs", m_periods.pppRestart);
  SetDword(kPppKey, "EchoIntervalMs", m_periods.pppEcho);
}

bool VpnNetns::StartService(milliseconds limit) {
  // Configure runs here unless it ran already, and any error recorded so far stops the start.
  if (!m_configured) Configure();
  if (!m_error.empty()) return false;
  // Mount and process namespaces of the service's own. The root's resolver file is bound onto
  // itself (a mount point is written in place, so the next bind keeps seeing it) and over
  // /etc/resolv.conf. Its own process namespace keeps other programs on the machine (another
  // test's "installer", say) out of its process checks.
  const std::string script =
      "mount --bind \"$1\" \"$1\" && mount --bind \"$1\" /etc/resolv.conf && exec \"$2\" -debug";
  // unshare -p --fork makes its child pid 1 of a new process namespace, with /proc remounted for
  // it. Private propagation keeps the bind mounts out of the host's mount table.
  std::vector<std::string> args = {"ip",        "netns",   "exec",        m_c->name(), "unshare", "-m",
                                   "-p",        "--fork",  "--mount-proc", "--propagation", "private",
                                   "sh",        "-c",      script,        "sh",        resolverPath(),
                                   VEMTO_SERVICE_PROGRAM};
  m_launcherPid = vemto_platform::SpawnWithOutput(args, {m_root->path() + "/service.out"}, nullptr);
  if (m_launcherPid <= 0) {
    m_launcherPid = -1;
    m_error = "cannot start the service";
    return false;
  }
  // ip becomes unshare, whose one child becomes the service once sh has replaced itself.
  char real[PATH_MAX];
  // /proc/<pid>/exe holds a resolved path, so the program path is resolved too before the two are
  // compared.
  const std::string program = realpath(VEMTO_SERVICE_PROGRAM, real) ? real : VEMTO_SERVICE_PROGRAM;
  // The launcher's children file lists its child pids; atoi takes the first number as the
  // candidate.
  const std::string children = "/proc/" + std::to_string(m_launcherPid) + "/task/" + std::to_string(m_launcherPid) +
                               "/children";
  // Polls every 10 ms until the child's exe is the service program, meaning sh has exec'd it, or
  // the launcher exits, or limit passes.
  for (auto end = steady_clock::now() + limit; m_servicePid <= 0 && steady_clock::now() < end;
       std::this_thread::sleep_for(milliseconds(10))) {
    const pid_t child = static_cast<pid_t>(atoi(ReadFile(children).c_str()));
    char exe[PATH_MAX];
    const ssize_t n = child > 0 ? readlink(("/proc/" + std::to_string(child) + "/exe").c_str(), exe, sizeof exe - 1) : -1;
    if (n > 0 && std::string(exe, static_cast<size_t>(n)) == program) m_servicePid = child;
    // A launcher that has exited is reaped here and its pid cleared, which ends the search.
    if (waitpid(m_launcherPid, nullptr, WNOHANG) == m_launcherPid) {
      m_launcherPid = -1;
      break;
    }
  }
  if (m_servicePid <= 0) {
    m_error = "the service did not start: " + serviceOutput();
    return false;
  }
  // The stand-in service manager runs in the service's namespaces (see Info), where it is 1.
  std::ofstream(m_root->path() + "/run/standin/VemtoSentrelService.service.pid") << 1 << "\n";
  // The log line gets a full limit of its own, separate from the time spent finding the pid.
  if (!WaitForLog("Service VemtoSentrelService successfully started", 1, limit)) {
    m_error = "the service did not start: " + serviceOutput();
    return false;
  }
  // The password follows "-" on standard input; success is judged from the tool's output text.
  const std::string set =
      InfoArgs({"--set_credentials", "--username", kUser, "--password", "-"}, std::string(kPassword) + "\n");
  if (set.find("Credentials set successfully") == std::string::npos) {
    m_error = "the credentials were not stored: " + set;
    return false;
  }
  return true;
}

int VpnNetns::StopService(int signal, milliseconds limit) {
  // Returns -1 when no service is running, or when it outlives limit and is killed.
  if (m_servicePid <= 0) return -1;
  kill(m_servicePid, signal);
  const int status = WaitFor(m_launcherPid, limit);
  if (status == -1) {
    kill(m_servicePid, SIGKILL);
    KillAndReap(m_launcherPid);
    m_servicePid = m_launcherPid = -1;
    return -1;
  }
  m_servicePid = m_launcherPid = -1;
  // The launcher's exit code on a normal exit; otherwise 128 plus the signal number, as shells
  // report it, so SIGTERM (15) gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool VpnNetns::serviceRunning() {
  if (m_launcherPid <= 0) return false;
  // 0 from a WNOHANG wait means the launcher is still running; an exited launcher is reaped and
  // both pids are cleared.
  if (waitpid(m_launcherPid, nullptr, WNOHANG) == 0) return true;
  m_launcherPid = m_servicePid = -1;
  return false;
}

std::string VpnNetns::serviceLog() const {
  return ReadFile(m_root->C("Windows/Temp/VemtoSentrelService.log"));
}

std::string VpnNetns::serviceOutput() const { return ReadFile(m_root->path() + "/service.out"); }

std::string VpnNetns::Tail(size_t bytes) const {
  const std::string log = serviceLog();
  // Returns the last bytes of the log, or all of it when the log is shorter: a 1000-byte log with
  // bytes 200 starts at offset 800.
  return log.substr(log.size() > bytes ? log.size() - bytes : 0);
}

size_t VpnNetns::CountLog(const std::string& text) const {
  const std::string log = serviceLog();
  size_t n = 0;
  // Searching again from at + 1 counts overlapping matches, so "aa" occurs twice in "aaa".
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

bool VpnNetns::WaitForLog(const std::string& text, size_t times, milliseconds limit) const {
  // Re-reads the log every 50 ms; times counts all matches since the log began, not only new ones.
  for (auto end = steady_clock::now() + limit; steady_clock::now() < end; std::this_thread::sleep_for(milliseconds(50)))
    if (CountLog(text) >= times) return true;
  return false;
}

bool VpnNetns::WaitConnected(milliseconds limit) {
  const std::string line = std::string("NA resource 'resource_id=") + kResourceId + "' connected";
  // Counting first makes it wait for a new connected line: with two already logged, it waits for a
  // third. The status output must then say the service is running.
  if (!WaitForLog(line, CountLog(line) + 1, limit)) return false;
  return Info("--status") == "Sentrel service is running\n";
}

bool VpnNetns::WaitDisconnected(size_t times, milliseconds limit) {
  // times is absolute, so callers pass the total number of disconnect lines they expect.
  return WaitForLog(std::string("NA resource 'resource_id=") + kResourceId + "' disconnected", times, limit);
}

std::string VpnNetns::Info(const std::string& option) { return InfoArgs({option}); }

std::string VpnNetns::InfoArgs(const std::vector<std::string>& args, const std::string& input) {
  // Before the service runs, the tool runs in the test's own namespaces; afterwards it enters the
  // service's, so it sees the service's mounts, processes and network.
  if (m_servicePid <= 0) return RunArgs(ToolCommand(VEMTO_INFO_PROGRAM, args, false), milliseconds(30000), input).out;
  return RunArgs(ToolCommand(VEMTO_INFO_PROGRAM, args, true), milliseconds(30000), input).out;
}

std::vector<std::string> VpnNetns::ToolCommand(const std::string& program, const std::vector<std::string>& args,
                                               bool inService) const {
  std::vector<std::string> command;
  // nsenter joins the pid, mount and network namespaces of m_servicePid; "--" ends nsenter's own
  // options.
  if (inService) command = {"nsenter", "-t", std::to_string(m_servicePid), "-p", "-m", "-n", "--"};
  command.push_back(program);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

int VpnNetns::ServiceDescriptors() const { return m_servicePid > 0 ? CountEntries(m_servicePid, "fd") : -1; }

int VpnNetns::ServiceThreads() const { return m_servicePid > 0 ? CountEntries(m_servicePid, "task") : -1; }

long VpnNetns::ServiceResidentKiB() const {
  if (m_servicePid <= 0) return -1;
  std::istringstream status(ReadFile("/proc/" + std::to_string(m_servicePid) + "/status"));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  return -1;
}

// --- Commands and state -----------------------------------------------------------------------

Output VpnNetns::RunIn(vemto_platform::TestNetns& ns, const std::string& command, milliseconds limit) {
  // sh -c lets the command use shell syntax inside the namespace.
  return RunArgs({"ip", "netns", "exec", ns.name(), "sh", "-c", command}, limit);
}

Output VpnNetns::RunInService(const std::string& command, milliseconds limit) {
  // Returns status -1 with a message when no service pid is known.
  if (m_servicePid <= 0) return Output{-1, "the service is not running"};
  return RunArgs(ToolCommand("/bin/sh", {"-c", command}, true), limit);
}

bool VpnNetns::Ping(const std::string& address, int count) {
  // A colon marks an IPv6 address; -W 3 caps each reply wait at 3 s, and success means ping exited
  // with status 0.
  const bool six = address.find(':') != std::string::npos;
  return RunIn(*m_c, std::string(six ? "ping -6" : "ping") + " -c " + std::to_string(count) + " -W 3 " + address)
             .status == 0;
}

bool VpnNetns::TransferAndHash(const std::string& address, size_t bytes, std::string* why) {
  // The client script runs in C with a 600 s limit. It compares the peer's hash with its own for
  // the data it sent, and checks the size and hash of the data it got back; it exits 0 only if
  // both hold.
  const Output run = RunArgs({"ip", "netns", "exec", m_c->name(), TESTBED_PYTHON, "-c", kHashClient, address,
                              std::to_string(bytes)},
                             milliseconds(600000));
  // why may be null and is filled only on failure.
  if (run.status != 0 && why) *why = "status " + std::to_string(run.status) + ": " + run.out;
  return run.status == 0;
}

std::string VpnNetns::TunName() {
  const std::string links = m_c->ipOutput("-o link");
  // Finds the first link whose name starts with vppp. The name ends at ':', '@' or a space, so "5:
  // vppp0: <..." gives "vppp0"; the result is empty when there is no such link.
  const size_t at = links.find("vppp");
  return at == std::string::npos ? std::string() : links.substr(at, links.find_first_of(":@ ", at) - at);
}

CState VpnNetns::Record() {
  // Records C's routes in all tables, its links and addresses, and the resolver file: the same
  // parts Diff compares.
  CState s;
  s.routes4 = m_c->ipOutput("-d -4 route show table all");
  s.routes6 = m_c->ipOutput("-d -6 route show table all");
  s.links = m_c->ipOutput("-d link");
  s.addresses = m_c->ipOutput("addr");
  s.resolver = ReadFile(resolverPath());
  return s;
}

// Empty when the DNS server was never started.
std::string VpnNetns::HostDnsLog() const { return m_dns ? m_dns->LogText() : std::string(); }

// The host path of the file bound over the service's /etc/resolv.conf.
std::string VpnNetns::resolverPath() const { return m_root->path() + "/etc/resolv.conf"; }

}  // namespace vpn_netns
