// The dialer's listener called from another process: the stand-in filter service reports names
// as the real service does, as root and as another account; the narrow procedure from here.
#include "dialer/rpc_listener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/recording_log.h"
#include "dialer/excluded_domain_names.h"
#include "dialer/route_request_window_test_util.h"
#include "location/filter_service_test_util.h"
#include "platform/rpcndr.h"
#include "platform/testing/test_root.h"
#include "platform/utf.h"

namespace {

namespace ndr = vemto_platform::ndr;
using Requests = std::vector<std::string>;

// The narrow procedure as a client of the interface calls it, described here from the
// procedure table apart from the listener's own description.
constexpr ndr::Type kNarrow = ndr::NarrowString();
constexpr ndr::Type kWide = ndr::WideString();
constexpr ndr::Param kClientWide[] = {ndr::In(&ndr::kBindingType), ndr::InRef(&kWide), ndr::InRef(&kWide)};
constexpr ndr::Param kClientNarrow[] = {ndr::In(&ndr::kBindingType), ndr::InRef(&kNarrow), ndr::InRef(&kNarrow)};
constexpr ndr::Procedure kClientProcs[] = {ndr::ClientProcedure("SetExcludedIpv4AddressesW", kClientWide),
                                           ndr::ClientProcedure("SetExcludedIpv4AddressesA", kClientNarrow)};
constexpr ndr::Interface kClientIf = {
    {{0xaac14b63u, 0xe316u, 0x49b4u, {0x82u, 0x0du, 0x99u, 0xc9u, 0xfeu, 0x6du, 0xeau, 0x3eu}}, {1, 0}},
    ndr::kNdrTransferSyntax, kClientProcs, 2, nullptr};

LONG CallNarrow(const char* name, const char* list) {
  WCHAR protseq[] = u"ncalrpc";
  WCHAR endpoint[] = u"SNVemtoDialerRpcEndPoint";
  RPC_WSTR text = nullptr;
  RPC_BINDING_HANDLE binding = nullptr;
  LONG status = RpcStringBindingComposeW(nullptr, protseq, nullptr, endpoint, nullptr, &text);
  if (status == RPC_S_OK) status = RpcBindingFromStringBindingW(text, &binding);
  if (status == RPC_S_OK) {
    RpcTryExcept { status = ndr::ClientCall(ndr::IfHandle(&kClientIf), 1, binding, name, list); }
    RpcExcept(1) { status = RpcExceptionCode(); }
    RpcEndExcept
  }
  if (binding) RpcBindingFree(&binding);
  if (text) RpcStringFreeW(&text);
  return status;
}

class RpcListenerTest : public ::testing::Test {
 protected:
  RpcListenerTest() : root_(0755), standIn_(location_test::StandInFiles(root_)) {}
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << location_test::kStandInNeedsRoot;
  }
  void TearDown() override {
    StopRpcListener(true);
    CleanupExcludedDomainNames();
  }

  URecordingLog log_{80};
  vemto_platform::TestRoot root_;
  location_test::FilterServiceStandIn standIn_;
  dialer_test::RouteRequestWindow window_;
};

TEST_F(RpcListenerTest, TheServiceRunningAsRootReportsNamesAndTheRoutesFollow) {
  ASSERT_TRUE(standIn_.Start());
  ASSERT_TRUE(StartRpcListener(window_.m_hWnd));
  EXPECT_TRUE(log_.contains("RpcServerRegisterIfEx is successful"));
  EXPECT_TRUE(StartRpcListener(window_.m_hWnd));
  EXPECT_TRUE(log_.contains(" g_bListening is true so returning"));

  EXPECT_EQ("callback www.bank.example 1", standIn_.Callback("www.bank.example", "192.0.2.10 192.0.2.11"));
  EXPECT_EQ(Requests({"add 192.0.2.10", "add 192.0.2.11", "changed"}), window_.Take());
  EXPECT_EQ("callback www.tax.example 1", standIn_.Callback("www.tax.example", "192.0.2.11"));
  EXPECT_EQ(Requests(), window_.Take());
  EXPECT_EQ("callback www.bank.example 0", standIn_.Callback("www.bank.example", "192.0.2.10 bad"));
  EXPECT_EQ(Requests({"remove 192.0.2.10", "changed"}), window_.Take());

  // The narrow procedure converts from the ANSI code page.
  EXPECT_EQ(1, CallNarrow("mail.example", "198.51.100.1"));
  EXPECT_EQ(Requests({"add 198.51.100.1", "changed"}), window_.Take());
  const ExcludedDomainsSnapshot held = SnapshotExcludedDomainNames();
  ASSERT_EQ(2u, held.names.size());
  EXPECT_EQ("mail.example", vemto_platform::Utf16ToUtf8(held.names[1].name));

  // Stopped: the store is empty and the interface answers no more.
  StopRpcListener(true);
  EXPECT_FALSE(IsRpcListenerListening());
  EXPECT_FALSE(SnapshotExcludedDomainNames().hasWindow);
  EXPECT_NE("callback www.bank.example 1", standIn_.Callback("www.bank.example", "192.0.2.10"));
  EXPECT_EQ(Requests(), window_.Take());

  // The next connection listens again on the endpoint the runtime kept.
  ASSERT_TRUE(StartRpcListener(window_.m_hWnd));
  EXPECT_EQ("callback www.bank.example 1", standIn_.Callback("www.bank.example", "192.0.2.10"));
  EXPECT_EQ(Requests({"add 192.0.2.10", "changed"}), window_.Take());
}

TEST_F(RpcListenerTest, ACallerOfAnotherAccountIsRefusedAndChangesNothing) {
  // Another account may serve an endpoint of its own here, as any local program may.
  const std::string endpoints = vemto_platform::RootPath("run/vemto");
  vemto_platform::EnsureDir(endpoints, 0777);
  chmod(endpoints.c_str(), 01777);
  ASSERT_TRUE(standIn_.Start({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}));
  ASSERT_TRUE(StartRpcListener(window_.m_hWnd));
  EXPECT_EQ("callback www.bank.example 5", standIn_.Callback("www.bank.example", "192.0.2.10"));
  EXPECT_EQ(Requests(), window_.Take());
  EXPECT_TRUE(SnapshotExcludedDomainNames().names.empty());
  EXPECT_TRUE(log_.contains("does not run as root"));
}

TEST_F(RpcListenerTest, ShutdownRefusesCallsButLeavesTheProcessListening) {
  ASSERT_TRUE(standIn_.Start());
  ASSERT_TRUE(StartRpcListener(window_.m_hWnd));
  ShutdownListener();
  EXPECT_TRUE(log_.contains("Shutting down..."));
  EXPECT_TRUE(log_.contains("Shut down complete"));
  EXPECT_EQ("callback www.bank.example 0", standIn_.Callback("www.bank.example", "192.0.2.10"));
  EXPECT_TRUE(log_.contains("Not initialized"));
  EXPECT_EQ(Requests(), window_.Take());
  // The runtime still dispatches: the interface is registered until the listener stops.
  EXPECT_TRUE(IsRpcListenerListening());
  EXPECT_EQ(0, CallNarrow("mail.example", "198.51.100.1"));
}

}  // namespace
