// The DTLS channel against the crypto library's own test server, on loopback and across network
// namespaces the tests make.
#include "platform/openssl_dgram.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/recording_log.h"
#include "channel/dtls_channel.h"
#include "channel/dtls_channel_impl.h"
#include "channel/event_handler.h"
#include "net/m_inet.h"
#include "platform/code_signing.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/wincrypt.h"
#include "servicehost/cert_info.h"
#include "platform/syscall_faults.h"
#include "platform/testing/test_child.h"
#include "platform/testing/test_netns.h"
#include "platform/testing/test_root.h"
#include "platform/testing/test_sockets.h"

namespace {

// Stands in for the channel's host. It answers resolver requests by index from addresses and
// records the address reported as preferred. It counts certificate checks and accepts them
// according to acceptCert and rejectFirst, and it can hand out a client certificate from a system
// store. The tests read its counters after Open.
class Host : public IUEventHandler {
 public:
  int HandleEvent(UEventType type, DWORD number, void* c1, void* c2, LPCWSTR) override {
    switch (type) {
      case EVENT_RESOLVE_HOST_NAME:
        ++resolved;
        // The count goes up before the range check, so the request past the end is counted too.
        // With three addresses, indexes 0 to 3 are asked, resolved ends at 4, and the nonzero
        // answer at index 3 ends the open.
        if (number >= addresses.size()) return 5;
        *static_cast<CString*>(c1) = CString(addresses[number].c_str());
        return 0;
      case EVENT_SET_PREFERRED_TUNNEL_IP_FOR_HOST_NAME: preferred = static_cast<LPCWSTR>(c1); return 0;
      // Accepts only while acceptCert holds and the running count is past rejectFirst. With
      // rejectFirst 1, the first certificate gives verified 1, which is not above 1, so it is
      // refused; the second gives 2 and is accepted.
      case EVENT_TYPE_VERIFY_SSL_CERT: ++verified; return acceptCert && verified > rejectFirst ? 0 : 1;
      case EVENT_TYPE_SELECT_CLIENT_CERT: return SelectClientCert(number, static_cast<PCCERT_CONTEXT*>(c2));
      // Every other event gets 3, the same answer SelectClientCert gives when it offers nothing.
      default: return 3;
    }
  }
  IUEventHandler2* GetEventHandler2() override { return nullptr; }
  // The first certificate of the location's "MY" store when offerFromStore, else no answer.
  int SelectClientCert(DWORD location, PCCERT_CONTEXT* chosen) {
    // The ask and its location are recorded before offerFromStore is checked, so tests see them
    // even when no certificate is offered.
    ++clientCertAsked;
    clientCertLocation = location;
    if (!offerFromStore) return 3;
    // Opens the system store named "MY" at the location the channel passed in the event's number.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, u"MY");
    if (!store) return -1;
    *chosen = CertEnumCertificatesInStore(store, nullptr);
    CertCloseStore(store, 0);
    // Answers 0 only when the store held at least one certificate; an empty store gives -1 with
    // *chosen null.
    return *chosen ? 0 : -1;
  }
  std::vector<std::string> addresses;
  CString preferred;
  // Every resolve request, including the final one past the end of addresses.
  int resolved = 0;
  // Every verification request, whether it was accepted or refused.
  int verified = 0;
  int rejectFirst = 0;  // certificates refused before the host accepts
  int clientCertAsked = 0;
  DWORD clientCertLocation = 0;
  bool offerFromStore = false;
  bool acceptCert = true;
};

// Counts matching lines, not occurrences: a line with the text twice still adds one, because the
// bool adds as 0 or 1.
size_t LinesWith(URecordingLog& log, const std::string& text) {
  size_t n = 0;
  for (const std::string& line : log.snapshot()) n += line.find(text) != std::string::npos;
  return n;
}

// Binds a UDP socket to loopback port 0, reads back the port the kernel chose, and closes the
// socket. Another process can take the port before the server binds it, which is why Server
// retries.
USHORT FreeUdpPort() {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in6 a;
  int length = vemto_test::LoopbackAddress(AF_INET, 0, &a);
  bind(s, reinterpret_cast<sockaddr*>(&a), length);
  length = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  closesocket(s);
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// Self-signed certificates for the test server and a client, made once.
const std::string& CertDir() {
  // The lambda runs once per process, so every test shares one temporary directory of keys and
  // certificates.
  static const std::string dir = [] {
    char tmpl[] = "/tmp/vemto-dtls-XXXXXX";
    std::string d = mkdtemp(tmpl);
    for (const char* name : {"dtls.test", "dtls client"}) {
      // The server's files are key.pem and cert.pem at the directory root; the client's carry a
      // "client-" prefix. The server's common name equals the TunnelHost that Client sets.
      const std::string stem = d + (std::string(name) == "dtls.test" ? "/" : "/client-");
      const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -subj '/CN=" + std::string(name) +
                                  "' -days 2 -keyout " + stem + "key.pem -out " + stem + "cert.pem >/dev/null 2>&1";
      // A failed generation is recorded as a test failure, but the directory is still returned, so
      // the server start fails later as well.
      EXPECT_EQ(0, system(command.c_str()));
    }
    return d;
  }();
  return dir;
}

// `openssl s_server` for DTLS; what the channel sends shows on its output. On 127.0.0.1 at a
// free port, or inside a network namespace of the test's own at host:4433 (every port is free
// there).
struct Server {
  static constexpr USHORT kNamespacePort = 4433;
  explicit Server(const std::vector<std::string>& options, const std::string& netns = "",
                  const std::string& host = "127.0.0.1", USHORT fixedPort = 0) {
    // A port found free may be taken by another test before the server binds it: then again.
    for (int attempt = 0; attempt < 10; ++attempt) {
      // A fixed port takes precedence. Inside a namespace the port is always 4433, so retries
      // there reuse it; otherwise each attempt asks for a new free port.
      port = fixedPort ? fixedPort : netns.empty() ? FreeUdpPort() : kNamespacePort;
      std::vector<std::string> args;
      // The server command is prefixed so it runs inside the given namespace.
      if (!netns.empty()) args = {"/usr/bin/ip", "netns", "exec", netns};
      const std::string accept = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                                 std::to_string(port);
      for (const std::string& a : {std::string("/usr/bin/openssl"), std::string("s_server"), std::string("-accept"),
                                   accept, std::string("-cert"), CertDir() + "/cert.pem", std::string("-key"),
                                   CertDir() + "/key.pem"})
        args.push_back(a);
      args.insert(args.end(), options.begin(), options.end());
      // Each attempt replaces the previous child, and the unique_ptr destroys the old one.
      child = std::make_unique<vemto_platform::TestChild>();
      EXPECT_TRUE(child->Start(args));
      // The server is ready once it prints a line containing ACCEPT. An empty line ends the wait,
      // and the next attempt begins.
      for (std::string line = child->ReadLine(); !line.empty(); line = child->ReadLine())
        if (line.find("ACCEPT") != std::string::npos) return;
    }
    // Reached only when all ten attempts ended without an ACCEPT line.
    ADD_FAILURE() << "the test server did not start";
  }
  // The next output line that carries text (the server also reports the handshake).
  std::string LineWith(const std::string& text) {
    // Returns "" when the output ends with no match, which the tests check with EXPECT_NE("",
    // ...).
    for (std::string line = child->ReadLine(); !line.empty(); line = child->ReadLine())
      if (line.find(text) != std::string::npos) return line;
    return "";
  }
  // The output lines up to the one that carries text, joined.
  std::string Until(const std::string& text) {
    // The matching line is included; without a match, everything read until an empty line is
    // returned.
    std::string all;
    for (std::string line = child->ReadLine(); !line.empty(); line = child->ReadLine()) {
      all += line + "\n";
      if (line.find(text) != std::string::npos) break;
    }
    return all;
  }
  USHORT port = 0;
  std::unique_ptr<vemto_platform::TestChild> child;
};

// Bundles a channel with its host, its impl and the property list. The constructor sets the tunnel
// host, the port and, when wanted, the DTLS 1.2 flag.
struct Client {
  Client(USHORT port, const std::vector<std::string>& addresses, bool dtls12) {
    host.addresses = addresses;
    impl = channel.impl();
    impl->setEventHandler(&host);
    list.setProperty(u"TunnelHost", u"dtls.test");
    list.setProperty(u"TunnelPort", static_cast<DWORD>(port));
    // The 1.2 property is only added, never set to another value, so a false argument leaves it
    // absent.
    if (dtls12) list.setProperty(u"dtls_v1_2_supported", u"1");
    channel.setProperties(&list);
  }
  // Adds to the same list and applies all of it again, so earlier properties are applied a second
  // time.
  void Set(LPCWSTR name, LPCWSTR value) {
    list.setProperty(name, value);
    channel.setProperties(&list);
  }
  int Send(const std::string& data) {
    return channel.Write(reinterpret_cast<const BYTE*>(data.data()), 0, static_cast<int>(data.size()));
  }
  // A read of 0, which the receive timeout produces, is retried up to attempts times. A negative
  // result becomes text such as "<-1>", so a failed comparison shows the error code.
  std::string ReadSome(int attempts = 50) {
    BYTE buffer[2048];
    for (int i = 0; i < attempts; ++i) {
      const int n = channel.Read(buffer, sizeof buffer);
      if (n > 0) return std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
      if (n < 0) return "<" + std::to_string(n) + ">";
    }
    return "";
  }
  UPropertyList list;
  Host host;
  UDTLSChannel channel;
  UDTLSChannelImpl* impl = nullptr;
};

// Two cases: DTLS 1.2 with the client's 1.2 property, and DTLS 1 without it, whose server needs
// security level 0 for its ciphers.
TEST(DtlsChannel, OpensAndCarriesDataBothWays) {
  struct Case {
    std::vector<std::string> options;
    bool dtls12;
    const char* version;
  } cases[] = {
      {{"-dtls1_2"}, true, "DTLSv1.2"},
      {{"-dtls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, false, "DTLSv1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Server server(c.options);
    Client client(server.port, {"127.0.0.1"}, c.dtls12);
    ASSERT_EQ(0, client.channel.Open());
    EXPECT_EQ(1, client.channel.isOpened());
    EXPECT_EQ(1, client.host.verified);
    // The address that opened the channel is reported to the host as the preferred one.
    EXPECT_EQ(CString(u"127.0.0.1"), client.host.preferred);
    UPropertyList props;
    client.channel.getProperties(&props);
    EXPECT_EQ(CString(c.version), props.getProperty(u"TunnelTransportSecurityProto"));
    EXPECT_EQ(CString(u"UDP"), props.getProperty(u"TunnelTransportProto"));
    const std::string hello = "hello over dtls\n";
    ASSERT_EQ(static_cast<int>(hello.size()),
              client.channel.Write(reinterpret_cast<const BYTE*>(hello.data()), 0, static_cast<int>(hello.size())));
    EXPECT_NE("", server.LineWith("hello over dtls"));
    ASSERT_TRUE(server.child->WriteStdin("answer from server\n"));
    EXPECT_EQ("answer from server\n", client.ReadSome());
  }
}

TEST(DtlsChannel, FailedAttemptsMoveToTheNextAddress) {
  // Two servers at one port on two loopback addresses; nothing listens at 127.0.0.2, so that
  // handshake fails, and the host refuses the certificate of 127.0.0.1.
  Server refused({"-dtls1_2"});
  // Shares the refused server's port on another loopback address, so the channel can move across
  // the resolved list while keeping one port.
  Server accepted({"-dtls1_2"}, "", "127.0.0.3", refused.port);
  {
    URecordingLog log(100);
    Client client(refused.port, {"127.0.0.2", "127.0.0.1", "127.0.0.3"}, true);
    client.host.rejectFirst = 1;
    ASSERT_EQ(0, client.channel.Open());
    // Indexes 0, 1 and 2 are asked; the open stops at the third address's success, so index 3 is
    // never asked.
    EXPECT_EQ(3, client.host.resolved);
    EXPECT_EQ(2u, LinesWith(log, "Retry with next IP address"));
    EXPECT_EQ(2, client.host.verified);
    EXPECT_EQ(CString(u"127.0.0.3"), client.host.preferred);
    // "to third\n" is 9 bytes, all written in one call.
    EXPECT_EQ(9, client.Send("to third\n"));
    EXPECT_NE("", accepted.LineWith("to third"));
  }
  // Every address fails: the fourth index has none, which ends the open.
  URecordingLog log(100);
  Client client(refused.port, {"127.0.0.2", "127.0.0.2", "127.0.0.2"}, true);
  EXPECT_EQ(-1, client.channel.Open());
  // Three failed addresses plus the index-3 request that the host answers with 5.
  EXPECT_EQ(4, client.host.resolved);
  EXPECT_EQ(3u, LinesWith(log, "Retry with next IP address"));
  EXPECT_TRUE(log.contains("Name resolution failed"));
  EXPECT_EQ(0, client.channel.isOpened());
  // No address succeeded, so nothing was reported as preferred.
  EXPECT_EQ(CString(), client.host.preferred);
}

// Values in microseconds are held between 500000 and 30000000, and an absent value takes 3000000.
// So 100 becomes {0, 500000}, 60000000 becomes {30, 0}, 1250000 stays {1, 250000}, and an absent
// send value gives {3, 0}.
TEST(DtlsChannel, TimeOutsFromTheRegistryAreClamped) {
  vemto_platform::TestRoot root;
  struct Case {
    DWORD receive;  // microseconds; 0: absent
    DWORD send;
    timeval receiveWanted, sendWanted;
  } cases[] = {
      {100, 60000000, {0, 500000}, {30, 0}},
      {1250000, 0, {1, 250000}, {3, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.receive);
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vemto Networks\\RemoteAccess", 0, nullptr,
                                             REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key,
                                             nullptr));
    // A nonzero value is written as a REG_DWORD; a zero value is deleted so the channel sees it as
    // absent.
    for (auto value : {std::make_pair(u"DTLSRecvTimeout", c.receive), std::make_pair(u"DTLSSendTimeout", c.send)}) {
      if (value.second)
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, value.first, 0, REG_DWORD,
                                                reinterpret_cast<const BYTE*>(&value.second), sizeof(DWORD)));
      else
        RegDeleteValueW(key, value.first);
    }
    RegCloseKey(key);
    Server server({"-dtls1_2"});
    Client client(server.port, {"127.0.0.1"}, true);
    ASSERT_EQ(0, client.channel.Open());
    BIO* bio = SSL_get_rbio(client.impl->ssl());
    // Starting at -1 makes a BIO_ctrl that leaves the fields untouched show up in the comparison.
    timeval t = {-1, -1};
    BIO_ctrl(bio, BIO_CTRL_DGRAM_GET_RECV_TIMEOUT, 0, &t);
    EXPECT_EQ(c.receiveWanted.tv_sec, t.tv_sec);
    EXPECT_EQ(c.receiveWanted.tv_usec, t.tv_usec);
    BIO_ctrl(bio, BIO_CTRL_DGRAM_GET_SEND_TIMEOUT, 0, &t);
    EXPECT_EQ(c.sendWanted.tv_sec, t.tv_sec);
    EXPECT_EQ(c.sendWanted.tv_usec, t.tv_usec);
  }
}

TEST(DtlsChannel, AClientCertificateChosenFromTheStoreIsPresentedWithItsKey) {
  vemto_platform::TestRoot root;
  const DWORD location = IsProcessLocalSystem() ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
  ASSERT_EQ("", vemto_platform::InstallPrivateKey(location, u"MY", CertDir() + "/client-cert.pem",
                                                  CertDir() + "/client-key.pem", false));
  // "-verify 1" makes the server ask for a client certificate and print its subject, without
  // refusing a handshake that has none.
  Server server({"-dtls1_2", "-verify", "1"});
  Client client(server.port, {"127.0.0.1"}, true);
  client.host.offerFromStore = true;
  ASSERT_EQ(0, client.channel.Open());
  EXPECT_EQ(1, client.host.clientCertAsked);
  EXPECT_EQ(location, client.host.clientCertLocation);
  // The subject line the server prints names the client certificate's common name.
  EXPECT_NE(std::string::npos, server.LineWith("subject=").find("dtls client"));

  // Without its key in the store the certificate is not presented, and the handshake goes on.
  vemto_platform::TestRoot other;
  // This time only the certificate is installed, with no private key.
  ASSERT_EQ("", vemto_platform::InstallCertificate(location, u"MY", CertDir() + "/client-cert.pem"));
  Server second({"-dtls1_2", "-verify", "1"});
  Client without(second.port, {"127.0.0.1"}, true);
  without.host.offerFromStore = true;
  URecordingLog log(100);
  ASSERT_EQ(0, without.channel.Open());
  EXPECT_EQ(1, without.host.clientCertAsked);
  EXPECT_TRUE(log.contains("no private key for the chosen certificate"));
  const std::string handshake = second.Until("CIPHER is");
  EXPECT_NE(std::string::npos, handshake.find("CIPHER is"));
  // The server's output up to the cipher line has no subject, so no certificate went out.
  EXPECT_EQ(std::string::npos, handshake.find("subject=")) << handshake;
}

TEST(DtlsChannel, ShutdownSendsTheCloseAlertAndLaterWritesFail) {
  Server server({"-dtls1_2"});
  Client client(server.port, {"127.0.0.1"}, true);
  ASSERT_EQ(0, client.channel.Open());
  EXPECT_EQ(0, client.channel.shutdown(SD_BOTH));
  EXPECT_NE("", server.LineWith("DONE"));  // the server saw the connection end
  EXPECT_EQ(1, client.channel.isOpened());  // the flag is Close's
  // After the close alert, a write answers -2, not -1 as for a channel that is not open.
  EXPECT_EQ(-2, client.Send("after the alert"));
  EXPECT_EQ(0, client.channel.Close());
  EXPECT_EQ(0, client.channel.isOpened());
}

TEST(DtlsChannel, ReceiveTimeOutReadsZeroAndTimeOutsComeFromTheRegistryDefault) {
  Server server({"-dtls1_2"});
  Client client(server.port, {"127.0.0.1"}, true);
  ASSERT_EQ(0, client.channel.Open());
  timeval t = {0, 0};
  BIO_ctrl(SSL_get_rbio(client.impl->ssl()), BIO_CTRL_DGRAM_GET_RECV_TIMEOUT, 0, &t);
  EXPECT_EQ(3, t.tv_sec);
  EXPECT_EQ(0, t.tv_usec);
  BYTE buffer[64];
  // With the 3 s default and a silent server, Read returns 0, a timeout, not an error.
  EXPECT_EQ(0, client.channel.Read(buffer, sizeof buffer));  // nothing within 3 s
}

TEST(DtlsChannel, RefusedDatagramsCountAsSent) {
  Server server({"-dtls1_2"});
  Client client(server.port, {"127.0.0.1"}, true);
  ASSERT_EQ(0, client.channel.Open());
  const struct {
    int error;
    const char* warning;
  } cases[] = {{ENOBUFS, "ENOBUFS recieved: The output queue for a network interface was full."},
               {EMSGSIZE, "EMSGSIZE recieved: The socket requires that message be sent atomically"}};
  for (const auto& c : cases) {
    URecordingLog log(100);
    vemto_platform::SysCallFaults faults;
    // Only the first send fails with the given error.
    faults.FailNth(vemto_platform::SysCall::kSend, 1, c.error);
    std::string data(300, 'z');
    // The refused datagram still counts as fully written, and a warning names the error.
    EXPECT_EQ(300, client.channel.Write(reinterpret_cast<const BYTE*>(data.data()), 0, 300)) << c.error;
    EXPECT_TRUE(log.contains(c.warning)) << c.error;
  }
  const std::string after = "still there\n";
  EXPECT_EQ(static_cast<int>(after.size()),
            client.channel.Write(reinterpret_cast<const BYTE*>(after.data()), 0, static_cast<int>(after.size())));
  // The channel still delivers after both refused sends.
  EXPECT_NE("", server.LineWith("still there"));
}

TEST(DtlsChannel, NotOpenAnswersMinusOne) {
  // Port 1 and an empty address list: the channel is never opened.
  Client client(1, {}, true);
  BYTE b[4];
  EXPECT_EQ(-1, client.channel.Read(b, 4));
  EXPECT_EQ(-1, client.channel.Write(b, 0, 4));
  EXPECT_EQ(-1, client.channel.isAvailable(0));
  // The host answers 5 at index 0, so Open fails without any handshake.
  EXPECT_EQ(-1, client.channel.Open());  // no address from the resolver
}

// The channel's side in a namespace of its own, the peer in a second one, a veth pair between
// them; the channel's link holds two addresses of each family. The test's thread is in the
// channel's namespace, so the channel's sockets and its address watch are too.
class DtlsAddressWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips when network namespaces cannot be made here.
    if (!near.skipReason().empty()) GTEST_SKIP() << near.skipReason();
    ASSERT_TRUE(near.AddQuietLink("dA", "dB"));
    ASSERT_TRUE(near.ip("link set dB netns " + far.name()));
    // Two addresses per family on the channel's link, so deleting one leaves the other. "nodad"
    // makes the IPv6 addresses usable at once.
    for (const char* command : {"addr add 10.91.0.1/24 dev dA", "addr add 10.91.0.2/24 dev dA",
                                "-6 addr add fd00:91::1/64 dev dA nodad", "-6 addr add fd00:91::2/64 dev dA nodad"})
      ASSERT_TRUE(near.ip(command)) << command;
    for (const char* command : {"link set dB up", "addr add 10.91.0.9/24 dev dB", "-6 addr add fd00:91::9/64 dev dB nodad"})
      ASSERT_TRUE(far.ip(command)) << command;
    // From here on, the test's thread, and the sockets and watch it creates, live in the near
    // namespace.
    ASSERT_TRUE(near.Enter());
  }
  // The source address the kernel picks toward the peer, as `ip route get` names it.
  std::string KernelSource(const std::string& peer) {
    std::istringstream words(near.ipOutput("-o route get " + peer));
    std::string w;
    // `ip -o route get` prints one line of words; the source address is the word after "src".
    while (words >> w)
      if (w == "src" && words >> w) return w;
    return "";
  }
  // The address the channel's socket is bound to, as text of the layer.
  static std::string BoundAddress(UDTLSChannelImpl* impl) {
    sockaddr_in6 local;
    int length = sizeof local;
    memset(&local, 0, sizeof local);
    if (getsockname(impl->udpSocket()->getHandle(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return "";
    // The port is cleared for both layouts so that only the address is turned into text for
    // comparison with KernelSource.
    if (local.sin6_family == AF_INET) reinterpret_cast<sockaddr_in*>(&local)->sin_port = 0;
    local.sin6_port = 0;
    return vemto_platform::Utf16ToUtf8(sock_ntop(reinterpret_cast<const SOCKADDR*>(&local), length));
  }
  static bool WaitClosed(IUChannel* channel) {
    // Polls every 10 ms, up to 1000 times, about 10 s, because the watch clears the flag from
    // another thread.
    for (int i = 0; i < 1000 && channel->isOpened(); ++i) usleep(10000);
    return !channel->isOpened();
  }

  // Open toward the peer, then the other address of the family goes, the source is deprecated
  // (the channel stays open), and the source goes (the channel notices).
  void WatchTheSource(const std::string& peer, const std::string& prefix, const std::string& family,
                      const std::vector<std::string>& mine) {
    Server server({"-dtls1_2"}, far.name(), peer);
    URecordingLog log(100);
    Client client(server.port, {peer}, true);
    ASSERT_EQ(0, client.channel.Open());
    const std::string source = KernelSource(peer);
    ASSERT_NE("", source);
    // The channel's socket is bound to the same source the kernel's route picks toward the peer.
    EXPECT_EQ(source, BoundAddress(client.impl));
    EXPECT_TRUE(client.impl->watching());
    const std::string hello = "over the veth\n";
    ASSERT_EQ(static_cast<int>(hello.size()),
              client.channel.Write(reinterpret_cast<const BYTE*>(hello.data()), 0, static_cast<int>(hello.size())));
    EXPECT_NE("", server.LineWith("over the veth"));

    // The other address of the same family; removing it must not close the channel.
    const std::string other = mine[0] == source ? mine[1] : mine[0];
    ASSERT_TRUE(near.ip(family + "addr del " + other + prefix + " dev dA"));
    EXPECT_TRUE(log.WaitForLine("IP address removed from a system (address=" + other + ")"));
    EXPECT_EQ(1, client.channel.isOpened());
    // An empty family means IPv4: an IPv6 deletion is then logged as of another class and leaves
    // the channel open.
    if (family.empty()) {
      // A change of the other family is no concern of an IPv4 source.
      ASSERT_TRUE(near.ip("-6 addr del fd00:91::2/64 dev dA"));
      EXPECT_TRUE(log.WaitForLine("Address class does not match"));
      EXPECT_EQ(1, client.channel.isOpened());
    }
    // A preferred lifetime of 0 makes the source deprecated; that is logged with the address row's
    // details but keeps the channel open.
    ASSERT_TRUE(near.ip(family + "addr change " + source + prefix + " dev dA preferred_lft 0"));
    EXPECT_TRUE(log.WaitForLine("IP address changed state to 'Deprecated' (address=" + source));
    EXPECT_EQ(1, client.channel.isOpened());
    EXPECT_TRUE(log.contains("MIB_UNICASTIPADDRESS_ROW=[Address=(" + source + "), InterfaceLuid=(Value="));
    EXPECT_TRUE(log.contains("PrefixOrigin=(IpPrefixOriginManual), SuffixOrigin=(IpSuffixOriginManual)"));

    ASSERT_TRUE(near.ip(family + "addr del " + source + prefix + " dev dA"));
    // Deleting the source itself makes the watch clear the open flag, so Read and Write then
    // answer -1.
    EXPECT_TRUE(log.WaitForLine("IP address removed. Disconnecting DTLS (address=" + source + ")"));
    EXPECT_TRUE(WaitClosed(&client.channel));
    BYTE buffer[16];
    EXPECT_EQ(-1, client.channel.Read(buffer, sizeof buffer));
    EXPECT_EQ(-1, client.channel.Write(buffer, 0, sizeof buffer));
    EXPECT_EQ(0, client.channel.Close());
    // Close ends the watch.
    EXPECT_FALSE(client.impl->watching());
  }

  vemto_platform::TestNetns near{"dtls"};
  vemto_platform::TestNetns far{"dtlspeer"};
};

TEST_F(DtlsAddressWatch, Ipv4SourceIsBoundAndWatched) {
  WatchTheSource("10.91.0.9", "/24", "", {"10.91.0.1", "10.91.0.2"});
}

TEST_F(DtlsAddressWatch, Ipv6SourceIsBoundAndWatched) {
  // The family prefix ends in a space because it is joined directly to "addr".
  WatchTheSource("fd00:91::9", "/64", "-6 ", {"fd00:91::1", "fd00:91::2"});
}

TEST_F(DtlsAddressWatch, TunnelRealIpChoosesThePeer) {
  Server first({"-dtls1_2"}, far.name(), "fd00:91::9");
  // A second server on the same peer address, one port above the first.
  Server second({"-dtls1_2"}, far.name(), "fd00:91::9", Server::kNamespacePort + 1);
  {
    // Equal to the resolved address apart from letter case: the resolved text is the peer.
    Client client(first.port, {"fd00:91::9"}, true);
    client.Set(u"TunnelRealIPDTLS", u"FD00:91::9");
    ASSERT_EQ(0, client.channel.Open());
    // The property differs from the resolved text only in letter case, so the resolved lower-case
    // text is used as the peer.
    EXPECT_EQ(CString(u"fd00:91::9"), client.impl->udpSocket()->getPeerHost());
  }
  // Another address is the peer, while the resolved one is still reported as preferred.
  Client client(second.port, {"fd00:91::99"}, true);  // no host has that address
  client.Set(u"TunnelRealIPDTLS", u"fd00:91::9");
  ASSERT_EQ(0, client.channel.Open());
  EXPECT_EQ(CString(u"fd00:91::9"), client.impl->udpSocket()->getPeerHost());
  EXPECT_EQ(CString(u"fd00:91::99"), client.host.preferred);
  // "real address\n" is 13 bytes.
  EXPECT_EQ(13, client.Send("real address\n"));
  EXPECT_NE("", second.LineWith("real address"));
}

TEST_F(DtlsAddressWatch, WithoutIpHelperAnIpv6PeerIsUsedUnboundAndUnwatched) {
  Server six({"-dtls1_2"}, far.name(), "fd00:91::9");
  Server four({"-dtls1_2"}, far.name(), "10.91.0.9");
  // Makes iphlpapi.dll unavailable; Restore's destructor makes it available again even when an
  // ASSERT returns early.
  vemto_platform::SetLibraryAbsent("iphlpapi.dll", nullptr, true);
  struct Restore {
    ~Restore() { vemto_platform::SetLibraryAbsent("iphlpapi.dll", nullptr, false); }
  } restore;
  {
    URecordingLog log(100);
    Client client(six.port, {"fd00:91::9"}, true);
    ASSERT_EQ(0, client.channel.Open());
    EXPECT_TRUE(log.contains("failed to initialize windows API"));
    // Without the library, an IPv6 peer gets no bind to a source address and no watch, yet data
    // still flows both ways.
    EXPECT_FALSE(log.contains("UDP bind to local address"));
    EXPECT_FALSE(client.impl->watching());
    ASSERT_TRUE(six.child->WriteStdin("to the unbound client\n"));
    EXPECT_EQ("to the unbound client\n", client.ReadSome());
  }
  // An IPv4 peer still gets its source address, but no watch.
  URecordingLog log(100);
  Client client(four.port, {"10.91.0.9"}, true);
  ASSERT_EQ(0, client.channel.Open());
  EXPECT_TRUE(log.contains("UDP bind to local address"));
  // An IPv4 peer is still bound to the kernel's source, but registering the watch fails and is
  // logged.
  EXPECT_EQ(KernelSource("10.91.0.9"), BoundAddress(client.impl));
  EXPECT_TRUE(log.contains("Cannot start IP address change notifications"));
  EXPECT_FALSE(client.impl->watching());
}

}  // namespace
