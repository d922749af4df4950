// The DTLS channel against the crypto library's own test server on loopback.
#include "platform/openssl_dgram.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "channel/dtls_channel.h"
#include "channel/dtls_channel_impl.h"
#include "channel/event_handler.h"
#include "platform/syscall_faults.h"
#include "platform/testing/test_child.h"
#include "platform/testing/test_sockets.h"

namespace {

class Host : public IUEventHandler {
 public:
  int HandleEvent(UEventType type, DWORD number, void* c1, void*, LPCWSTR) override {
    switch (type) {
      case EVENT_RESOLVE_HOST_NAME:
        if (number >= addresses.size()) return 5;
        *static_cast<CString*>(c1) = CString(addresses[number].c_str());
        return 0;
      case EVENT_SET_PREFERRED_TUNNEL_IP_FOR_HOST_NAME: preferred = static_cast<LPCWSTR>(c1); return 0;
      case EVENT_TYPE_VERIFY_SSL_CERT: ++verified; return acceptCert ? 0 : 1;
      case EVENT_TYPE_SELECT_CLIENT_CERT: ++clientCertAsked; return 3;
      default: return 3;
    }
  }
  IUEventHandler2* GetEventHandler2() override { return nullptr; }
  std::vector<std::string> addresses;
  CString preferred;
  int verified = 0;
  int clientCertAsked = 0;
  bool acceptCert = true;
};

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

// A self-signed certificate for the test server, made once.
const std::string& CertDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/vemto-dtls-XXXXXX";
    std::string d = mkdtemp(tmpl);
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=dtls.test -days 2 -keyout " + d +
                                "/key.pem -out " + d + "/cert.pem >/dev/null 2>&1";
    EXPECT_EQ(0, system(command.c_str()));
    return d;
  }();
  return dir;
}

// `openssl s_server` for DTLS on 127.0.0.1; what the channel sends shows on its output.
struct Server {
  // A port found free may be taken by another test before the server binds it: then again.
  explicit Server(const std::vector<std::string>& options) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      port = FreeUdpPort();
      std::vector<std::string> args = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                       "-cert", CertDir() + "/cert.pem", "-key", CertDir() + "/key.pem"};
      args.insert(args.end(), options.begin(), options.end());
      child = std::make_unique<vemto_platform::TestChild>();
      EXPECT_TRUE(child->Start(args));
      for (std::string line = child->ReadLine(); !line.empty(); line = child->ReadLine())
        if (line.find("ACCEPT") != std::string::npos) return;
    }
    ADD_FAILURE() << "the test server did not start";
  }
  // The next output line that carries text (the server also reports the handshake).
  std::string LineWith(const std::string& text) {
    for (std::string line = child->ReadLine(); !line.empty(); line = child->ReadLine())
      if (line.find(text) != std::string::npos) return line;
    return "";
  }
  USHORT port = 0;
  std::unique_ptr<vemto_platform::TestChild> child;
};

struct Client {
  Client(USHORT port, const std::vector<std::string>& addresses, bool dtls12) {
    host.addresses = addresses;
    impl = channel.impl();
    impl->setEventHandler(&host);
    UPropertyList list;
    list.setProperty(u"TunnelHost", u"dtls.test");
    list.setProperty(u"TunnelPort", static_cast<DWORD>(port));
    if (dtls12) list.setProperty(u"dtls_v1_2_supported", u"1");
    channel.setProperties(&list);
  }
  std::string ReadSome(int attempts = 50) {
    BYTE buffer[2048];
    for (int i = 0; i < attempts; ++i) {
      const int n = channel.Read(buffer, sizeof buffer);
      if (n > 0) return std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
      if (n < 0) return "<" + std::to_string(n) + ">";
    }
    return "";
  }
  Host host;
  UDTLSChannel channel;
  UDTLSChannelImpl* impl = nullptr;
};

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
  Server server({"-dtls1_2"});
  // Nothing listens at 127.0.0.2: that attempt fails and the next address is tried.
  Client client(server.port, {"127.0.0.2", "127.0.0.1", "127.0.0.1"}, true);
  ASSERT_EQ(0, client.channel.Open());
  EXPECT_EQ(CString(u"127.0.0.1"), client.host.preferred);

  Server second({"-dtls1_2"});
  Client refused(second.port, {"127.0.0.1"}, true);
  refused.host.acceptCert = false;
  EXPECT_EQ(-1, refused.channel.Open());  // refused, then no further address
  EXPECT_EQ(1, refused.host.verified);
  EXPECT_EQ(0, refused.channel.isOpened());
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
  EXPECT_EQ(0, client.channel.Read(buffer, sizeof buffer));  // nothing within 3 s
}

TEST(DtlsChannel, RefusedDatagramsCountAsSent) {
  Server server({"-dtls1_2"});
  Client client(server.port, {"127.0.0.1"}, true);
  ASSERT_EQ(0, client.channel.Open());
  for (int error : {ENOBUFS, EMSGSIZE}) {
    vemto_platform::SysCallFaults faults;
    faults.FailNth(vemto_platform::SysCall::kSend, 1, error);
    std::string data(300, 'z');
    EXPECT_EQ(300, client.channel.Write(reinterpret_cast<const BYTE*>(data.data()), 0, 300)) << error;
  }
  const std::string after = "still there\n";
  EXPECT_EQ(static_cast<int>(after.size()),
            client.channel.Write(reinterpret_cast<const BYTE*>(after.data()), 0, static_cast<int>(after.size())));
  EXPECT_NE("", server.LineWith("still there"));
}

TEST(DtlsChannel, NotOpenAnswersMinusOne) {
  Client client(1, {}, true);
  BYTE b[4];
  EXPECT_EQ(-1, client.channel.Read(b, 4));
  EXPECT_EQ(-1, client.channel.Write(b, 0, 4));
  EXPECT_EQ(-1, client.channel.isAvailable(0));
  EXPECT_EQ(-1, client.channel.Open());  // no address from the resolver
}

}  // namespace
