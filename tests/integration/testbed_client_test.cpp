/*
 * Exercises the testbed client end to end: it starts a testbed from a JSON configuration, calls
 * its commands, waits on and reads its records, configures a role at run time and stops it. A
 * small loopback client reaches each listener by the port the testbed reports, sends bytes and
 * reads until the peer closes. Tests cover echo and gateway listeners, a start that fails, refused
 * commands, the generated PKI files, and a testbed run inside a network namespace the test
 * creates, skipped without root or namespace support.
 */
#include "testbed_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

using testbed::json;
using testbed::Testbed;

// A loopback TCP client with bounded waits.
class Client {
 public:
  // If socket fails, fd_ is -1, connect then fails too, and connected() reports false.
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // A five-second receive time-out makes read_all return what it has instead of blocking if the
    // peer never closes.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE; the ASSERT inside this void
  // member returns only from send, not from the test.
  void send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }
  // Half-closing tells the echo listener the input is complete, so it closes after echoing and
  // read_all can end.
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  // Everything until the peer closes (or the receive time-out passes).
  std::string read_all() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(TestbedClient, StartsServesRecordsAndStopsWithinASecond) {
  Testbed tb(json{{"pki", false},
                  {"listeners", json::array({json{{"name", "echo"}, {"role", "echo"}},
                                             json{{"name", "gw"}, {"role", "gateway"}}})}});
  EXPECT_TRUE(tb.call("ping").value("pong", false));
  {
    Client c(tb.port("echo"));
    ASSERT_TRUE(c.connected());
    c.send("hello testbed");
    c.shutdown_write();
    EXPECT_EQ(c.read_all(), "hello testbed");
  }
  json done = tb.wait("echo_done");
  // "hello testbed" is 13 bytes, so the echo's record must report 13.
  EXPECT_EQ(done.at("bytes").get<int>(), 13);

  tb.configure("gateway", {{"tunnel", {{"unknown_session_status", 503}}}});
  {
    Client c(tb.port("gw"));
    // The session "nobody" is unknown to the gateway, which was just configured to answer such
    // sessions with 503.
    c.send("GET /twyne?ipv4=yes&sess=nobody HTTP/1.0\r\n\r\n");
    // rfind with position 0 equals 0 only when the reply begins with that status line.
    EXPECT_EQ(c.read_all().rfind("HTTP/1.0 503", 0), 0u);
  }
  EXPECT_EQ(tb.records("tunnel_open").size(), 1u) << tb.log();

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(tb.stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

TEST(TestbedClient, ReportsWhyItDidNotStartAndRefusedCommands) {
  try {
    Testbed bad(json{{"pki", false}, {"listeners", json::array({json{{"name", "x"}, {"role", "mailer"}}})}});
    FAIL() << "a listener of an unknown role started";
  } catch (const testbed::Error& e) {
    EXPECT_NE(std::string(e.what()).find("unknown role"), std::string::npos) << e.what();
  }
  Testbed tb(json{{"pki", false}, {"listeners", json::array()}});
  EXPECT_THROW(tb.call("fly"), testbed::Error);
  // With no listeners no accept record can appear, so wait throws after its 200 ms limit.
  EXPECT_THROW(tb.wait("accept", json::object(), std::chrono::milliseconds(200)), testbed::Error);
}

TEST(TestbedClient, MakesTheTestPki) {
  // Without "pki": false the testbed generates its PKI, which the TLS listener uses.
  Testbed tb(json{{"listeners", json::array({json{{"name", "gw"}, {"role", "gateway"}, {"tls", json::object()}}})}});
  EXPECT_EQ(::access(tb.pki("root").c_str(), R_OK), 0);
  EXPECT_EQ(::access(tb.pki("client", "key").c_str(), R_OK), 0);
  EXPECT_TRUE(tb.ready().at("listeners").at("gw").at("tls").get<bool>());
}

TEST(TestbedClient, RunsInsideANetworkNamespaceTheTestMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  // The process id in the name keeps concurrent runs from sharing a namespace.
  const std::string ns = "tbclient" + std::to_string(::getpid());
  if (std::system(("/usr/sbin/ip netns add " + ns + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no network namespaces here";
  // Its destructor deletes the namespace on every way out of the test, including a failed ASSERT.
  struct Remove {
    std::string ns;
    ~Remove() { (void)std::system(("/usr/sbin/ip netns delete " + ns).c_str()); }
  } remove{ns};
  // The address exists only on the namespace's loopback, which must be up before the echo listener
  // can bind it.
  ASSERT_EQ(std::system(("/usr/sbin/ip -n " + ns + " link set lo up && /usr/sbin/ip -n " + ns +
                         " addr add 10.213.7.1/24 dev lo").c_str()), 0);
  // The address exists only inside the namespace, so binding it proves where the testbed runs.
  Testbed tb(json{{"pki", false},
                  {"allow", json::array({"10.213.7.0/24"})},
                  {"listeners", json::array({json{{"name", "echo"}, {"role", "echo"}, {"host", "10.213.7.1"}}})}},
             std::chrono::milliseconds(15000), ns);
  EXPECT_TRUE(tb.call("ping").value("pong", false));
  EXPECT_GT(tb.port("echo"), 0);
  EXPECT_EQ(tb.stop(), 0);
}

}  // namespace
