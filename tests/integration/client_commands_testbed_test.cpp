// The client core's question for a resource's connection parameters, to the testbed gateway over
// plain HTTP and over TLS: the whole answer, the answer narrowed to the configured names in their
// order, and the gateway's refusals as failures with their codes.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/exception.h"
#include "base/recording_log.h"
#include "client/zeph_client_core_base.h"
#include "gateway/lumbrix.h"
#include "gateway_test_host.h"
#include "platform/testing/test_root.h"
#include "platform/testing/test_sockets.h"  // Winsock started for the run
#include "platform/utf.h"
#include "testbed_client.h"

namespace {

using testbed::json;
using testbed::Testbed;
using vemto::clientAPI::client_params_t;
using vemto::clientAPI::ZephClientCoreBase;
using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string U8(const CString& s) { return vemto_platform::Utf16ToUtf8(s); }

Pairs Items(const UPropertyList& list) {
  Pairs out;
  for (int i = 0; i < list.getCount(); ++i) out.emplace_back(U8(list.getItem(i)->m_key), U8(list.getItem(i)->m_value));
  return out;
}

class ResourceProperties : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.server = gateway_test::CertificateDer(tb.pki("server"));
    USetDefaultEventHandler(&host_);
    tb.configure(
        "gateway",
        {{"connect_params",
          {{"answers",
            {{"resource=1", {{"object", json::array({json::array({"DNS0", "a,b;c"}), json::array({"IPv6", "1"})})}}},
             {"resource=bad", {{"raw", "<favorite><object><a>1</a></favorite>"}}}}}}}});
  }
  void TearDown() override { USetDefaultEventHandler(nullptr); }

  // A core for the gateway listener with a session of the testbed's.
  client_params_t Params(const std::string& listener, const std::vector<LPCWSTR>& names) {
    client_params_t params;
    params.server.service = listener == "gw" ? 1 : 2;  // "gws" has TLS
    params.server.host = u"127.0.0.1";
    params.server.port = static_cast<USHORT>(tb.port(listener));
    ULumbrix gateway(params.server.host, params.server.port,
                     (params.server.service == 1 ? DWORD{REQUEST_PLAIN_HTTP} : DWORD{0}) | REQUEST_NO_PROXY);
    CString session;
    EXPECT_EQ(0, gateway.DoLumbrixLogin(u"user", u"password", session)) << tb.log();
    params.sessionId = session;
    for (LPCWSTR name : names) params.resourcePropertyNames.push_back(name);
    return params;
  }

  vemto_platform::TestRoot root_;
  gateway_test::Host host_;
  Testbed tb{json{{"pki", {{"key_type", "ec"}}},
                  {"listeners", json::array({json{{"name", "gw"}, {"role", "gateway"}, {"tls", false}},
                                             json{{"name", "gws"}, {"role", "gateway"}, {"tls", json::object()}}})},
                  {"gateway", {{"prelogon", {{"token", nullptr}}}}}}};
};

TEST_F(ResourceProperties, TheAnswerWholeOrNarrowedToTheConfiguredNames) {
  struct Case {
    const char* listener;
    std::vector<LPCWSTR> names;
    Pairs expected;
  };
  const Pairs whole = {{"DNS", "a b c"}, {"IPv6", "1"}, {"IPv4", "1"}};
  const std::vector<Case> cases = {
      {"gw", {}, whole},
      {"gws", {}, whole},
      // Listed in the reverse of the answer's order, one name absent, one in other letters.
      {"gw", {u"ipv4", u"absent", u"DNS"}, {{"ipv4", "1"}, {"DNS", "a b c"}}},
      {"gws", {u"IPv6"}, {{"IPv6", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.listener) + " with " + std::to_string(c.names.size()) + " names");
    ZephClientCoreBase core(Params(c.listener, c.names));
    URecordingLog log(48);
    EXPECT_EQ(c.expected, Items(core.getResourceProperties(u"resource=1")));
    EXPECT_TRUE(log.contains("obtain parameters for selected resource, resource=1"));
    EXPECT_EQ("resource=1", tb.records("connect_params").back().at("selector").get<std::string>());
  }
}

TEST_F(ResourceProperties, ARefusedOrUnreadableAnswerIsAFailureWithItsCode) {
  struct Case {
    LPCWSTR sessionId;  // null: the testbed's own session
    LPCWSTR query;
    int code;
  };
  const std::vector<Case> cases = {
      {nullptr, u"resource=bad", 1},     // the answer does not parse
      {u"unknown", u"resource=1", 302},  // a session the gateway does not know
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.query));
    client_params_t params = Params("gw", {});
    if (c.sessionId) params.sessionId = c.sessionId;
    ZephClientCoreBase core(params);
    try {
      core.getResourceProperties(c.query);
      ADD_FAILURE() << "no exception";
    } catch (const UException& e) {
      EXPECT_EQ(c.code, e.getErrorCode());
      EXPECT_EQ("EXCEPTION - lx.GetLumbrixConnectionParams() failed, " + std::to_string(c.code) + ", " + U8(c.query),
                U8(e.getMessage()));
    }
  }
}

}  // namespace
