// UHTTP over a socket channel against a stock web server on loopback (the Python standard
// library's http.server): a body with its Content-Length (one that needs the block to grow),
// a body without one that ends when the server closes (a CGI script's output), and a 404 that
// is no failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/auto_memory.h"
#include "channel/channel_chain.h"
#include "channel/http.h"
#include "platform/testing/test_child.h"
#include "platform/testing/test_sockets.h"  // Winsock started for the program's run

namespace {

class StockWebServer : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/vemto-www-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folder));
    dir = folder;
    std::ofstream(dir + "/five.txt") << "hello";
    std::string big;
    for (int i = 0; i < 3000; ++i) big += "line " + std::to_string(i) + " of a long file\n";
    std::ofstream(dir + "/long.txt") << big;
    // The server runs CGI scripts as nobody when started as root: they must be reachable.
    const std::string cgi = dir + "/cgi-bin";
    ASSERT_EQ(0, mkdir(cgi.c_str(), 0755));
    std::ofstream(cgi + "/rows.py") << "#!/usr/bin/python3\nimport sys\n"
                                       "sys.stdout.write('Content-Type: text/plain\\r\\n\\r\\n')\n"
                                       "for i in range(2000): sys.stdout.write('row %d until the close\\n' % i)\n";
    ASSERT_EQ(0, chmod(dir.c_str(), 0755));
    ASSERT_EQ(0, chmod((cgi + "/rows.py").c_str(), 0755));
    ASSERT_TRUE(server.Start({"/usr/bin/python3", "-u", "-m", "http.server", "--cgi", "--bind", "127.0.0.1",
                              "--directory", dir, "0"}));
    const std::string line = server.ReadLine();  // "Serving HTTP on 127.0.0.1 port N (...) ..."
    const size_t at = line.find(" port ");
    ASSERT_NE(std::string::npos, at) << line;
    port = std::atoi(line.c_str() + at + 6);
    ASSERT_GT(port, 0) << line;
  }
  void TearDown() override {
    if (!dir.empty()) (void)std::system(("rm -rf " + dir).c_str());
  }

  int Get(const std::string& path, AutoMemory& body, UHTTPResponse& response) {
    UPropertyList list;
    list.setProperty(u"TunnelHost", u"127.0.0.1");
    list.setProperty(u"TunnelPort", port);
    UAutoRefPtr<UChannelChain> chain(new UChannelChain());
    chain->BuildChannels(U_ENABLE_SOCKET_CHANNEL, list);
    UHTTP http(chain->top());
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    return http.makeRequest(CString(request.c_str()), body, response);
  }

  vemto_platform::TestChild server;
  std::string dir;
  int port = 0;
};

TEST_F(StockWebServer, ContentLengthBodiesAndNotFound) {
  {
    AutoMemory body(1000);
    UHTTPResponse response;
    EXPECT_EQ(0, Get("/five.txt", body, response));
    EXPECT_EQ(200, response.m_statusCode);
    EXPECT_STREQ("hello", reinterpret_cast<const char*>(body.getBlock()));
  }
  {
    AutoMemory body(1000);
    UHTTPResponse response;
    EXPECT_EQ(0, Get("/long.txt", body, response));
    std::string big;
    for (int i = 0; i < 3000; ++i) big += "line " + std::to_string(i) + " of a long file\n";
    EXPECT_EQ(big, std::string(reinterpret_cast<const char*>(body.getBlock())));
    EXPECT_GT(body.getSize(), static_cast<LONG>(big.size())) << "the block grew, the zero byte behind";
  }
  {
    AutoMemory body(1000);
    UHTTPResponse response;
    EXPECT_EQ(0, Get("/missing.txt", body, response)) << "a 404 is the caller's to judge";
    EXPECT_EQ(404, response.m_statusCode);
  }
}

TEST_F(StockWebServer, BodyWithoutLengthEndsWithTheConnection) {
  AutoMemory body(1000);
  UHTTPResponse response;
  ASSERT_EQ(0, Get("/cgi-bin/rows.py", body, response));
  EXPECT_EQ(200, response.m_statusCode);
  CString length;
  EXPECT_FALSE(response.GetValue(u"Content-Length", length)) << "the answer must not announce its length";
  std::string rows;
  for (int i = 0; i < 2000; ++i) rows += "row " + std::to_string(i) + " until the close\n";
  EXPECT_EQ(rows, std::string(reinterpret_cast<const char*>(body.getBlock())));
}

}  // namespace
