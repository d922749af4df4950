// The filter-service client against the stand-in service in another process: the arguments of
// every procedure as the service records them, success, failure and run-time exception lines,
// connecting and disconnecting, a service that stops or is absent or runs as another account,
// and the rule texts.
#include "location/filter_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "base/recording_log.h"
#include "location/filter_service_test_util.h"
#include "platform/paths.h"
#include "platform/rpcndr.h"
#include "platform/testing/test_root.h"
#include "platform/utf.h"

namespace {

using location_test::FilterServiceStandIn;
using Calls = std::vector<std::string>;

// Copying the bytes in order puts a.b.c.d at ascending addresses whatever the host's byte order,
// as the rule's address fields expect.
DWORD Ipv4(BYTE a, BYTE b, BYTE c, BYTE d) {
  const BYTE bytes[4] = {a, b, c, d};
  DWORD v;
  memcpy(&v, bytes, 4);
  return v;  // network byte order, as the caller keeps it
}

// The memset zeroes every field and any padding, so the 44 bytes the service records are fixed:
// "02000600" is family 2 and protocol 6 as little-endian SHORTs, then "0050" is port 80 exactly as
// copied, then "C0A80101" is the source address.
vemto::FilterServiceMappingRule WebRule() {
  vemto::FilterServiceMappingRule rule;
  memset(&rule, 0, sizeof rule);
  rule.family = 2;
  rule.protocol = 6;
  const BYTE port[2] = {0x00, 0x50};  // 80 in network byte order
  memcpy(&rule.sourcePort, port, 2);
  const BYTE address[4] = {0xC0, 0xA8, 0x01, 0x01};
  memcpy(rule.sourceAddress, address, 4);
  return rule;
}

class FilterServiceTest : public ::testing::Test {
 protected:
  FilterServiceTest() : root_(0755), standIn_(location_test::StandInFiles(root_)) {}
  void SetUp() override {
    // Skipped rather than failed, because the client refuses any service not running as root.
    if (geteuid() != 0) GTEST_SKIP() << location_test::kStandInNeedsRoot;
    ASSERT_TRUE(standIn_.Start());
  }

  vemto_platform::TestRoot root_;
  FilterServiceStandIn standIn_;
  // The lines logged while this recorder lives are what the contains and snapshot checks search.
  URecordingLog log_{63};
};

}  // namespace

namespace {

// Every operation but Connect and Disconnect: what the service records of it, its success line
// ("" for those without one), the start of its failure line, and its exception line up to the code.
struct Operation {
  std::function<LONG()> call;
  std::string recorded;
  std::string success;
  std::string failure;
  std::string exception;
  // An empty success string also selects the other failure format, "(error 0x%X)" with upper-case
  // hex, and one log line instead of two on a run-time exception.
  bool hasSuccessLine() const { return !success.empty(); }
};

// The lambdas capture service and rule by reference, so the returned vector is only usable while
// both outlive it, as within each test's loop.
std::vector<Operation> Operations(vemto::FilterService& service, const vemto::FilterServiceMappingRule& rule) {
  const std::string webRule = "rule=020006000050C0A8010100000000000000000000000000000000000000000000000000000000000000000000";
  return {
      {[&] { return service.AddStaticEntry(u"host.corp.example", u"10.0.0.5"); }, "flt 4 [host.corp.example] [10.0.0.5]",
       "UFilterService::AddStaticEntry(), Static entry added, \"host.corp.example\" => \"10.0.0.5\"",
       "UFilterService::AddStaticEntry(), Failure adding entry rule. Status=",
       "UFilterService::AddStaticEntry(), Run-time exception.Exception code=0x"},
      {[&] { return service.RemoveStaticEntry(u"v6.corp.example", u"fd00::5"); }, "flt 5 [v6.corp.example] [fd00::5]",
       "UFilterService::RemoveStaticEntry(), Static entry removed, \"v6.corp.example\" => \"fd00::5\"",
       "UFilterService::RemoveStaticEntry(), Failure removing entry rule. Status=",
       "UFilterService::RemoveStaticEntry(), Run-time exception.Exception code=0x"},
      {[&] { return service.SetVPNDNSAccessPattern(u"10.0.0.1;fd00::1", u"*.corp.example"); },
       "flt 7 [10.0.0.1;fd00::1] [*.corp.example]",
       "UFilterService::SetVPNDNSAccessPattern(), Access pattern set. dns_address=10.0.0.1;fd00::1, "
       "pattern=*.corp.example",
       "UFilterService::SetVPNDNSAccessPattern(), Failure setting access pattern. Status=",
       "UFilterService::SetVPNDNSAccessPattern(), Run-time exception.Exception code=0x"},
      {[&] { return service.RemoveVPNDNSAccessPattern(); }, "flt 9",
       "UFilterService::RemoveVPNDNSAccessPattern(), Access pattern removed.",
       "UFilterService::RemoveVPNDNSAccessPattern(), Failure removing access pattern. Status=",
       "UFilterService::RemoveVPNDNSAccessPattern(), Run-time exception.Exception code=0x"},
      {[&] { return service.InsertVPNDNSSuffix(u"corp.example", 1); }, "flt 10 [corp.example] flag=1",
       "UFilterService::InsertVPNDNSSuffix(), DNS suffix set. dns_suffixes=corp.example",
       "UFilterService::InsertVPNDNSSuffix(), Failure setting DNS suffix. Status=",
       "UFilterService::InsertVPNDNSSuffix(), Run-time exception.Exception code=0x"},
      {[&] { return service.RemoveVPNDNSSuffix(); }, "flt 12", "UFilterService::RemoveVPNDNSSuffix(), DNS suffix removed.",
       "UFilterService::RemoveVPNDNSSuffix(), Failure removing DNS suffix. Status=",
       "UFilterService::RemoveVPNDNSSuffix(), Run-time exception.Exception code=0x"},
      {[&] { return service.SetExcludedDomainNames(u"*.bank.example,*.tax.example"); },
       "flt 15 [*.bank.example,*.tax.example]", "", "FltServiceSetExcludedDomainNames failed (error ",
       "UFilterService::SetExcludedDomainNames:Run-time exception.Exception code=0x"},
      {[&] { return service.FltServiceRemoveExcludedDomainNames(); }, "flt 17", "",
       "FltServiceRemoveExcludedDomainNames failed (error ",
       "UFilterService::FltServiceRemoveExcludedDomainNames:Run-time exception.Exception code=0x"},
      {[&] { return service.InterceptDNSforAlwaysConnected(); }, "flt 18", "",
       "FltServiceInterceptDNSforAlwaysConnected failed (error ",
       "UFilterService::InterceptDNSforAlwaysConnected:Run-time exception.Exception code=0x"},
      {[&] { return service.DynamicUpdatePacketFilterSet(-7); }, "pf 0 value=-7", "",
       "FltServiceDynamicUpdatePacketFilterSet failed (error ",
       "UFilterService::DynamicUpdatePacketFilterSet:Run-time exception.Exception code=0x"},
      // 10.1.2.3, port 443 unchanged, process 1234: the 44 bytes as the service receives them.
      {[&] { return service.EnableDynamicMapping(Ipv4(10, 1, 2, 3), 443, 1234); },
       "flt 19 rule=02000600BB010A0102030000000000000000000000000000FFFFFFFF000000000000000000000000D2040000",
       "UFilterService::EnableDynamicMapping(), Dynamic mapping enabled.",
       "UFilterService::EnableDynamicMapping(), Failure enabling dynamic mapping. Status=",
       "UFilterService::EnableDynamicMapping(), Run-time exception.Exception code=0x"},
      {[&] { return service.DisableDynamicMapping(); }, "flt 20",
       "UFilterService::DisableDynamicMapping(), Dynamic mapping disabled.",
       "UFilterService::DisableDynamicMapping(), Failure disabling dynamic mapping. Status=",
       "UFilterService::DisableDynamicMapping(), Run-time exception.Exception code=0x"},
      {[&] { return service.FltServiceAddMappingRule(&rule); }, "flt 1 " + webRule,
       "UFilterService::FltServiceAddMappingRule(), Rule added, rule=\"192.168.1.1:80 => 0.0.0.0:0\"",
       "UFilterService::FltServiceAddMappingRule(), Failure adding rule. Status=",
       "UFilterService::FltServiceAddMappingRule(), Run-time exception.Exception code=0x"},
      {[&] { return service.FltServiceRemoveMappingRule(&rule); }, "flt 2 " + webRule,
       "UFilterService::FltServiceRemoveMappingRule(), Rule removed, rule=\"192.168.1.1:80 => 0.0.0.0:0\"",
       "UFilterService::FltServiceRemoveMappingRule(), Failure removing rule. Status=",
       "UFilterService::FltServiceRemoveMappingRule(), Run-time exception.Exception code=0x"},
  };
}

// The cast to unsigned makes a negative status print as its 32-bit pattern, matching the client's
// hex; upper is chosen for the "(error 0x%X)" lines.
std::string Hex(LONG status, bool upper) {
  char text[16];
  snprintf(text, sizeof text, upper ? "%X" : "%x", static_cast<unsigned>(status));
  return text;
}

}  // namespace

// Each operation is run on a cleared record, so exactly one recorded line per call proves nothing
// else was sent.
TEST_F(FilterServiceTest, EveryProcedureSendsItsArgumentsAndLogsItsSuccess) {
  vemto::FilterService service;
  ASSERT_EQ(0, service.Connect());
  EXPECT_TRUE(service.IsConnected());
  EXPECT_EQ(Calls({"flt 0"}), standIn_.Calls());
  EXPECT_TRUE(log_.contains("Connected to Vemto DNS Relay Proxy service."));
  const vemto::FilterServiceMappingRule rule = WebRule();
  for (const Operation& op : Operations(service, rule)) {
    SCOPED_TRACE(op.recorded);
    standIn_.ClearCalls();
    EXPECT_EQ(0, op.call());
    EXPECT_EQ(Calls({op.recorded}), standIn_.Calls());
    if (op.hasSuccessLine()) {
      EXPECT_TRUE(log_.contains(op.success));
    }
  }
  // No operation may have logged a failure line while every status was 0.
  EXPECT_FALSE(log_.contains("failed") || log_.contains("Failure"));
  standIn_.ClearCalls();
  EXPECT_EQ(0, service.Disconnect());
  EXPECT_FALSE(service.IsConnected());
  EXPECT_EQ(Calls({"flt 13"}), standIn_.Calls());
  EXPECT_TRUE(log_.contains("UFilterService::Disconnect(), Disconnected from service."));
}

TEST_F(FilterServiceTest, StatusesTheServiceReturnsAreFailureLines) {
  // Each line makes the service answer status 87 for that procedure; 87 shows in the log as 0x57.
  standIn_.Script("flt 1 87\nflt 2 87\nflt 4 87\nflt 5 87\nflt 7 87\nflt 9 87\nflt 10 87\nflt 12 87\nflt 15 87\n"
                  "flt 17 87\nflt 18 87\nflt 19 87\nflt 20 87\npf 0 87\n");
  vemto::FilterService service;
  ASSERT_EQ(0, service.Connect());
  const vemto::FilterServiceMappingRule rule = WebRule();
  for (const Operation& op : Operations(service, rule)) {
    SCOPED_TRACE(op.recorded);
    // The scripted status comes back to the caller unchanged as the returned LONG.
    EXPECT_EQ(87, op.call());
    // With a success line the status is "0x%x", without one "(error 0x%X)".
    EXPECT_TRUE(log_.contains("1,,,, " + op.failure + "0x57")) << op.failure;
    if (op.hasSuccessLine()) {
      EXPECT_FALSE(log_.contains(op.success));
    }
  }
  EXPECT_FALSE(log_.contains("Run-time exception"));
  // A failed close leaves no context behind.
  standIn_.Script("flt 13 6\n");
  EXPECT_EQ(6, service.Disconnect());
  EXPECT_FALSE(service.IsConnected());
  // Even with status 6 from the service, the client destroys its side of the context, as the next
  // two checks show.
  EXPECT_TRUE(log_.contains("UFilterService::Disconnect(), Failure disconnecting from service. Status=0x6"));
  EXPECT_TRUE(log_.contains("UFilterService::DestroyContext(), Client handle destroyed"));
}

TEST_F(FilterServiceTest, AServiceStoppedBetweenCallsGivesRunTimeExceptions) {
  vemto::FilterService service;
  ASSERT_EQ(0, service.Connect());
  // The context stays on the client, so each later call reaches the runtime and fails there
  // instead of at the service.
  standIn_.Stop();
  const vemto::FilterServiceMappingRule rule = WebRule();
  for (const Operation& op : Operations(service, rule)) {
    SCOPED_TRACE(op.recorded);
    // The line count before the call isolates exactly the lines this one operation adds.
    const size_t before = log_.snapshot().size();
    const LONG status = op.call();
    EXPECT_NE(0, status);
    const std::vector<std::string> lines = log_.snapshot();
    // The cast to long lets the unsigned count serve in iterator arithmetic.
    const std::vector<std::string> added(lines.begin() + static_cast<long>(before), lines.end());
    // The exception line with the runtime's code; the failure line only where a success line
    // could have been written.
    ASSERT_EQ(op.hasSuccessLine() ? 2u : 1u, added.size());
    // The exception line comes first and carries the runtime's code in the case Hex picks for this
    // operation.
    EXPECT_NE(std::string::npos, added[0].find(op.exception + Hex(status, !op.hasSuccessLine()))) << added[0];
    if (op.hasSuccessLine()) {
      EXPECT_NE(std::string::npos, added[1].find(op.failure + "0x" + Hex(status, false))) << added[1];
    }
  }
  // The close fails too, and the context goes all the same.
  EXPECT_NE(0, service.Disconnect());
  EXPECT_FALSE(service.IsConnected());
  EXPECT_TRUE(log_.contains("UFilterService::Disconnect(), Run-time exception.Exception code=0x"));
  EXPECT_TRUE(log_.contains("UFilterService::DestroyContext(), Client handle destroyed"));
}

TEST_F(FilterServiceTest, ConnectTwiceSendsOnceAndDisconnectWhileDisconnectedSaysNothing) {
  vemto::FilterService service;
  // With no context, Disconnect returns 0 without a call or a log line.
  EXPECT_EQ(0, service.Disconnect());
  EXPECT_TRUE(log_.snapshot().empty());
  EXPECT_TRUE(standIn_.Calls().empty());
  ASSERT_EQ(0, service.Connect());
  // A second Connect on a connected instance sends nothing to the service.
  ASSERT_EQ(0, service.Connect());
  EXPECT_EQ(Calls({"flt 0"}), standIn_.Calls());
  // The destructor disconnects.
  {
    vemto::FilterService other;
    ASSERT_EQ(0, other.Connect());
  }
  // The inner instance's destructor sent the close; the first instance is still open, so its close
  // comes only when it is destroyed at the end of the test.
  EXPECT_EQ(Calls({"flt 0", "flt 0", "flt 13"}), standIn_.Calls());
}

TEST_F(FilterServiceTest, WithoutAContextTheRuntimeRefusesTheCall) {
  vemto::FilterService service;
  // With a null context the runtime rejects the call before it is sent, and the client returns
  // that code; 0x6ef is the same code in the log's hex.
  EXPECT_EQ(RPC_X_SS_IN_NULL_CONTEXT, service.RemoveVPNDNSSuffix());
  EXPECT_TRUE(log_.contains("UFilterService::RemoveVPNDNSSuffix(), Run-time exception.Exception code=0x6ef"));
  EXPECT_TRUE(standIn_.Calls().empty());
}

TEST_F(FilterServiceTest, AnAbsentServiceIsServerUnavailable) {
  standIn_.Stop();
  vemto::FilterService service;
  EXPECT_EQ(RPC_S_SERVER_UNAVAILABLE, service.Connect());
  EXPECT_FALSE(service.IsConnected());
  EXPECT_TRUE(log_.contains(
      "Failure connecting to Vemto DNS Relay Proxy service. Service is not installed or is not running."));
}

TEST_F(FilterServiceTest, AnEndpointServedByAnotherAccountIsRefused) {
  standIn_.Stop();
  // Any account may make endpoints here, as any program may register an endpoint name.
  const std::string endpoints = vemto_platform::RootPath("run/vemto");
  // The sticky bit in 01777 lets any account create entries here without removing other accounts'
  // entries.
  vemto_platform::EnsureDir(endpoints, 0777);
  chmod(endpoints.c_str(), 01777);
  unlink((endpoints + "/ep-VemtoFltRedirSrv").c_str());  // the root-owned file the service left
  ASSERT_TRUE(standIn_.Start({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}));
  vemto::FilterService service;
  // The refusal happens at connect: the record stays empty, and the log line carries status 5.
  EXPECT_EQ(RPC_S_ACCESS_DENIED, service.Connect());
  EXPECT_FALSE(service.IsConnected());
  EXPECT_TRUE(standIn_.Calls().empty()) << "nothing reaches it";
  EXPECT_TRUE(log_.contains("Failure connecting to Vemto DNS Relay Proxy service. Direct backend DNS/IP address "
                            "connections possibly will not be available. Status=5"));
}

TEST(FilterServiceRuleText, ByFamily) {
  URecordingLog log(63);
  vemto::FilterServiceMappingRule rule = WebRule();
  const BYTE destination[4] = {10, 0, 0, 1};
  memcpy(rule.destinationAddress, destination, 4);
  // 0x01BB is 443 in network byte order, which the text prints as 443.
  const BYTE port[2] = {0x01, 0xBB};
  memcpy(&rule.destinationPort, port, 2);
  EXPECT_EQ(std::u16string(u"192.168.1.1:80 => 10.0.0.1:443"),
            std::u16string(static_cast<LPCWSTR>(vemto::FilterService::toString(&rule))));
  rule.family = 23;
  // An AF_INET6 rule gives an empty text without logging or throwing.
  EXPECT_EQ(0, vemto::FilterService::toString(&rule).GetLength());
  EXPECT_EQ(0, vemto::FilterService::toString(nullptr).GetLength());
  // Only the null rule logs this line.
  EXPECT_TRUE(log.contains("Rule parameter is NULL"));
  rule.family = 17;
  try {
    vemto::FilterService::toString(&rule);
    ADD_FAILURE() << "no exception";
  } catch (const UException& e) {
    // The exception text names the family value that was refused.
    EXPECT_NE(std::string::npos, std::string(e.what()).find("unknown type, 17")) << e.what();
  }
}

namespace {
// The dialer's listener as the test serves it: what the service reported.
std::mutex g_reportedLock;
std::vector<std::string> g_reported;
LONG SetExcludedIpv4AddressesW(WCHAR* name, WCHAR* addresses) {
  std::lock_guard<std::mutex> guard(g_reportedLock);
  g_reported.push_back(vemto_platform::Utf16ToUtf8(name) + "=" + vemto_platform::Utf16ToUtf8(addresses));
  return 0;
}
constexpr vemto_platform::ndr::Type kListenerText = vemto_platform::ndr::WideString();
constexpr vemto_platform::ndr::Param kListenerParams[] = {vemto_platform::ndr::InRef(&kListenerText),
                                                          vemto_platform::ndr::InRef(&kListenerText)};
constexpr vemto_platform::ndr::Procedure kListenerProcs[] = {
    vemto_platform::ndr::ServerProcedure<&SetExcludedIpv4AddressesW>("SetExcludedIpv4AddressesW", kListenerParams)};
// A server-side interface needs no implicit binding handle, so the last field is null.
constexpr vemto_platform::ndr::Interface kListenerIf = {
    {{0xaac14b63u, 0xe316u, 0x49b4u, {0x82u, 0x0du, 0x99u, 0xc9u, 0xfeu, 0x6du, 0xeau, 0x3eu}}, {1, 0}},
    vemto_platform::ndr::kNdrTransferSyntax, kListenerProcs, 1, nullptr};
}  // namespace

TEST_F(FilterServiceTest, TheStandInReportsNamesToTheDialersListenerOnRequest) {
  WCHAR protseq[] = u"ncalrpc";
  WCHAR endpoint[] = u"SNVemtoDialerRpcEndPoint";
  ASSERT_EQ(RPC_S_OK, RpcServerUseProtseqEpW(protseq, RPC_C_PROTSEQ_MAX_REQS_DEFAULT, endpoint, nullptr));
  // RPC_IF_AUTOLISTEN starts listening as soon as the interface is registered, so no separate
  // listen call is needed.
  ASSERT_EQ(RPC_S_OK, RpcServerRegisterIfEx(vemto_platform::ndr::IfHandle(&kListenerIf), nullptr, nullptr,
                                            RPC_IF_AUTOLISTEN, RPC_C_LISTEN_MAX_CALLS_DEFAULT, nullptr));
  standIn_.RequestCallback("www.bank.example", "192.0.2.10 192.0.2.11");
  for (int i = 0; i < 1000 && standIn_.Calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The recorded 0 is the status the listener returned.
  EXPECT_EQ(Calls({"callback www.bank.example 0"}), standIn_.Calls());
  {
    std::lock_guard<std::mutex> guard(g_reportedLock);
    EXPECT_EQ(std::vector<std::string>({"www.bank.example=192.0.2.10 192.0.2.11"}), g_reported);
  }
  // The last argument 1 waits for calls in progress to finish before the interface is removed.
  EXPECT_EQ(RPC_S_OK, RpcServerUnregisterIf(vemto_platform::ndr::IfHandle(&kListenerIf), nullptr, 1));
}
