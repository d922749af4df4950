// The tool's RPC client against a scripted service in this process: a server of the two
// interfaces whose answers each test sets, seen as a running service through a stand-in for the
// service manager. Binding, connecting and rebinding, the result mapping, the configuration
// record, and the service-state check before every call.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/recording_log.h"
#include "info/sentrels_client.h"
#include "platform/testing/test_root.h"
#include "platform/utf.h"
#include "sentrel/sentrels_rpc.h"

namespace ndr = vemto_platform::ndr;
using namespace SentrelsRpc;

namespace {

// Casts away const so that string literals fit the runtime's RPC_WSTR parameters.
RPC_WSTR W(const char16_t* s) { return const_cast<RPC_WSTR>(s); }

// Copies the text with its terminator into midl_user_allocate memory, so the client's release
// through midl_user_free matches the allocation.
WCHAR* Copy(const std::u16string& text) {
  auto* p = static_cast<WCHAR*>(midl_user_allocate((text.size() + 1) * sizeof(WCHAR)));
  std::copy(text.c_str(), text.c_str() + text.size() + 1, p);
  return p;
}

// What the scripted service answers, and what it saw.
struct Script {
  LONG connectResult = SENTRELS_SERVICE_SUCCESS;
  std::vector<LONG> versionResults;  // taken one by one; success when empty
  bool versionText = true;
  LONG configResult = SENTRELS_SERVICE_SUCCESS;
  std::vector<std::u16string> servers;
  // Atomic because the server procedures update these counts while the test reads them.
  std::atomic<int> connects{0};
  std::atomic<int> closes{0};
  std::u16string userName, password;
};
// SetUp points this at the fixture's script and TearDown clears it; the server procedures reach
// the test's state only through it.
Script* g_script = nullptr;
// Each accepted connection gets a new non-null context value: 1, then 2, and so on.
std::atomic<intptr_t> g_nextContext{1};

// Nothing needs releasing when a context runs down, because contexts are plain counters.
void Rundown(void*) {}

// A refused connection returns the scripted code with a null context; an accepted one takes the
// next counter value.
LONG Connect(handle_t, void** context) {
  ++g_script->connects;
  if (g_script->connectResult != SENTRELS_SERVICE_SUCCESS) {
    *context = nullptr;
    return g_script->connectResult;
  }
  *context = reinterpret_cast<void*>(g_nextContext++);
  return SENTRELS_SERVICE_SUCCESS;
}
LONG Close(handle_t, void** context) {
  ++g_script->closes;
  *context = nullptr;
  return SENTRELS_SERVICE_SUCCESS;
}
// Consumes one scripted result per call, and a non-success result returns with no text. Once the
// list is empty, every call succeeds. If versionText is false, the call succeeds with a null text.
LONG GetVersion(handle_t, WCHAR** version) {
  *version = nullptr;
  if (!g_script->versionResults.empty()) {
    const LONG result = g_script->versionResults.front();
    g_script->versionResults.erase(g_script->versionResults.begin());
    if (result != SENTRELS_SERVICE_SUCCESS) return result;
  }
  if (g_script->versionText) *version = Copy(u"7261, 2025, 1009, 1418");
  return SENTRELS_SERVICE_SUCCESS;
}
LONG SetCredentials(handle_t, WCHAR* userName, WCHAR* password) {
  // Like the service, it does not know a caller it refused.
  if (g_script->connectResult != SENTRELS_SERVICE_SUCCESS) return RPC_X_SS_CONTEXT_MISMATCH;
  // Kept so the tests can check that the texts arrived unchanged.
  g_script->userName = userName;
  g_script->password = password;
  return SENTRELS_SERVICE_SUCCESS;
}
// The older configuration call always fails; the client uses getExtendedConfig.
LONG GetConfig(handle_t, ConfigRecord** record) {
  *record = nullptr;
  return SENTRELS_SERVICE_FAILURE;
}
LONG Vpn(handle_t, LONG) { return SENTRELS_SERVICE_SUCCESS; }
// Builds a record sized for the scripted server count, with fixed field values that the
// configuration test checks; each text is a separate allocation.
LONG GetExtendedConfig(handle_t, ExtendedConfigRecord** out) {
  *out = nullptr;
  if (g_script->configResult != SENTRELS_SERVICE_SUCCESS) return g_script->configResult;
  const size_t n = g_script->servers.size();
  auto* r = static_cast<ExtendedConfigRecord*>(midl_user_allocate(SentrelsRecordSize<ExtendedConfigRecord>(n)));
  r->userName = Copy(u"alice");
  r->password = Copy(u"protected-text");
  r->logonAttemptsInterval = 45000;
  r->serverCount = static_cast<ULONG>(n);
  r->ignoreSSLErrors = 1;
  r->clientCertStoreLocation = 0x20000;
  r->clientCertStoreName = Copy(u"MY");
  for (size_t i = 0; i < n; ++i) r->servers[i] = Copy(g_script->servers[i]);
  *out = r;
  return SENTRELS_SERVICE_SUCCESS;
}

// Pairs each handler with its procedure name and parameter description; pauseVPN and resumeVPN
// share one handler.
constexpr ndr::Type kServerContext = ndr::ContextHandle(&Rundown);
using Ctx = ContextParams<&kServerContext>;
constexpr ndr::Procedure kServiceProcedures[] = {
    ndr::ServerProcedure<&Connect>("ConnectToSentrelService", Ctx::kConnect),
    ndr::ServerProcedure<&Close>("CloseSentrelService", Ctx::kClose),
    ndr::ServerProcedure<&GetVersion>("getVersion", kGetVersionParams),
    ndr::ServerProcedure<&SetCredentials>("setCredentials", kSetCredentialsParams),
    ndr::ServerProcedure<&GetConfig>("getConfig", kGetConfigParams),
    ndr::ServerProcedure<&Vpn>("pauseVPN", kVpnParams),
    ndr::ServerProcedure<&Vpn>("resumeVPN", kVpnParams),
};
constexpr ndr::Procedure kExtendedProcedures[] = {
    ndr::ServerProcedure<&GetExtendedConfig>("getExtendedConfig", kGetExtendedConfigParams),
};
// The extended interface is registered only when Serve asks for it.
constexpr ndr::Interface kServiceInterface = {kServiceInterfaceId, ndr::kNdrTransferSyntax, kServiceProcedures,
                                              kServiceProcCount, nullptr};
constexpr ndr::Interface kExtendedInterface = {kExtendedConfigInterfaceId, ndr::kNdrTransferSyntax,
                                               kExtendedProcedures, kExtendedConfigProcCount, nullptr};

class SentrelsClientTest : public ::testing::Test {
 protected:
  // Skipped unless running as root. Creates the run directories and copies the file named by
  // VEMTO_SYSTEMCTL_STANDIN to usr/bin/systemctl under the test root, then makes it executable.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the client authenticates the service as LocalSystem (root)";
    g_script = &script_;
    // The mkdir results are not checked, so a directory that already exists is fine.
    for (const char* dir : {"/usr", "/usr/bin", "/run", "/run/systemd", "/run/systemd/system", "/run/standin"})
      mkdir((root_.path() + dir).c_str(), 0755);
    std::ofstream(root_.path() + "/usr/bin/systemctl") << vemto_test::ReadWholeFile(VEMTO_SYSTEMCTL_STANDIN);
    chmod((root_.path() + "/usr/bin/systemctl").c_str(), 0755);
  }
  // Stops listening and waits for it to end only if Serve got that far, then unregisters every
  // interface and waits for calls in progress.
  void TearDown() override {
    if (listening_) {
      if (RpcMgmtStopServerListening(nullptr) == RPC_S_OK) RpcMgmtWaitServerListen();
      RpcServerUnregisterIf(nullptr, nullptr, 1);
    }
    g_script = nullptr;
  }
  // This process stands for the service while `running`.
  void ServiceRuns(bool running) {
    // Writing 0 instead of this process's pid makes the service count as not running, as
    // TheServiceManagerIsAskedBeforeEveryCall shows.
    std::ofstream(root_.path() + "/run/standin/VemtoSentrelService.service.pid") << (running ? getpid() : 0) << "\n";
  }
  // Marks the service running, opens an ncalrpc endpoint, registers each interface with the
  // endpoint mapper, and starts listening; a failed ASSERT returns early with listening_ still
  // false.
  void Serve(bool extended = true) {
    ServiceRuns(true);
    ASSERT_EQ(RPC_S_OK, RpcServerUseProtseqEpW(W(u"ncalrpc"), RPC_C_PROTSEQ_MAX_REQS_DEFAULT, nullptr, nullptr));
    std::vector<const ndr::Interface*> interfaces = {&kServiceInterface};
    if (extended) interfaces.push_back(&kExtendedInterface);
    for (const ndr::Interface* i : interfaces) {
      ASSERT_EQ(RPC_S_OK, RpcServerRegisterIfEx(ndr::IfHandle(i), nullptr, nullptr, 0x28, 1234, nullptr));
      RPC_BINDING_VECTOR* v = nullptr;
      ASSERT_EQ(RPC_S_OK, RpcServerInqBindings(&v));
      ASSERT_EQ(RPC_S_OK, RpcEpRegisterW(ndr::IfHandle(i), v, nullptr, W(u"scripted service")));
      RpcBindingVectorFree(&v);
    }
    // The last argument makes RpcServerListen return at once, so the test thread goes on while the
    // runtime serves calls.
    ASSERT_EQ(RPC_S_OK, RpcServerListen(1, 1234, 1));
    listening_ = true;
  }

  vemto_platform::TestRoot root_;
  URecordingLog log_{63};
  Script script_;
  bool listening_ = false;
};

}  // namespace

// Three calls share one connect, and the close happens only when the client is destroyed at the
// end of the block; the enter and exit lines come from U_SCOPE_LOG.
TEST_F(SentrelsClientTest, CallsReachTheServiceOverOneConnectionThatTheDestructorCloses) {
  Serve();
  {
    SentrelsClient client(u"VemtoSentrelService", u"NT AUTHORITY\\SYSTEM");
    CString version;
    ASSERT_EQ(SENTRELS_SERVICE_SUCCESS, client.getVersion(version));
    EXPECT_EQ(u"7261, 2025, 1009, 1418", std::u16string(static_cast<LPCWSTR>(version)));
    EXPECT_EQ(SENTRELS_SERVICE_SUCCESS, client.setCredentials(u"bob", u"pa55"));
    EXPECT_EQ(u"bob", script_.userName);
    EXPECT_EQ(u"pa55", script_.password);
    EXPECT_EQ(SENTRELS_SERVICE_SUCCESS, client.pauseVPN(true));
    EXPECT_EQ(1, script_.connects.load());
    EXPECT_EQ(0, script_.closes.load());
  }
  EXPECT_EQ(1, script_.closes.load());
  EXPECT_TRUE(log_.contains("SentrelsClient::getVersion, enter"));
  EXPECT_TRUE(log_.contains("SentrelsClient::getVersion, exit"));
}

// An empty account authenticates the service as LocalSystem, so the call succeeds.
TEST_F(SentrelsClientTest, AnEmptyAccountAuthenticatesTheServiceAsLocalSystem) {
  Serve();
  SentrelsClient client(u"VemtoSentrelService", u"");
  CString version;
  EXPECT_EQ(SENTRELS_SERVICE_SUCCESS, client.getVersion(version));
  // Any other principal is not the account the service runs under.
  SentrelsClient wrong(u"VemtoSentrelService", u"HOST\\somebody");
  EXPECT_EQ(SEC_E_WRONG_PRINCIPAL, wrong.getVersion(version));
}

// The first call connects and succeeds. The scripted mismatch on the second call comes back as is,
// with no new connect. The third call connects again, so the count reaches 2.
TEST_F(SentrelsClientTest, AContextMismatchDropsTheBindingAndTheNextCallConnectsAgain) {
  Serve();
  script_.versionResults = {SENTRELS_SERVICE_SUCCESS, RPC_X_SS_CONTEXT_MISMATCH};
  SentrelsClient client(u"VemtoSentrelService", u"NT AUTHORITY\\SYSTEM");
  CString version;
  EXPECT_EQ(SENTRELS_SERVICE_SUCCESS, client.getVersion(version));
  EXPECT_EQ(RPC_X_SS_CONTEXT_MISMATCH, client.getVersion(version));
  EXPECT_EQ(1, script_.connects.load());
  EXPECT_EQ(SENTRELS_SERVICE_SUCCESS, client.getVersion(version));
  EXPECT_EQ(2, script_.connects.load());
}

TEST_F(SentrelsClientTest, ARefusedConnectionAndAnswersWithoutText) {
  Serve();
  script_.connectResult = RPC_S_ACCESS_DENIED;
  {
    SentrelsClient client(u"VemtoSentrelService", u"NT AUTHORITY\\SYSTEM");
    CString version;
    EXPECT_EQ(RPC_S_ACCESS_DENIED, client.getVersion(version));
    // The refused binding stays; the service does not know it, and the next call binds anew.
    EXPECT_EQ(RPC_X_SS_CONTEXT_MISMATCH, client.setCredentials(u"a", u"b"));
    EXPECT_EQ(1, script_.connects.load());
    EXPECT_EQ(RPC_S_ACCESS_DENIED, client.setCredentials(u"a", u"b"));
    EXPECT_EQ(2, script_.connects.load());
  }
  // A new client now connects, but the service sends no text, so the result is NO_DATA and the
  // caller's version stays as it was.
  script_.connectResult = SENTRELS_SERVICE_SUCCESS;
  script_.versionText = false;
  SentrelsClient client(u"VemtoSentrelService", u"NT AUTHORITY\\SYSTEM");
  CString version(u"kept");
  EXPECT_EQ(SENTRELS_SERVICE_NO_DATA, client.getVersion(version));
  EXPECT_EQ(u"kept", std::u16string(static_cast<LPCWSTR>(version)));
}

// The record's fields flow into the configuration. toString shows the 45000 interval as 45 seconds
// and masks the password.
TEST_F(SentrelsClientTest, TheConfigurationRecordFillsTheConfiguration) {
  Serve();
  script_.servers = {u"https://gw.example.com:8443/"};
  SentrelsClient client(u"VemtoSentrelService", u"NT AUTHORITY\\SYSTEM");
  Sentrels::Configuration config;
  ASSERT_EQ(SENTRELS_SERVICE_SUCCESS, client.getConfig(config));
  EXPECT_EQ(u"alice", std::u16string(static_cast<LPCWSTR>(config.userName)));
  EXPECT_EQ(45000, config.logonAttemptsInterval);
  EXPECT_TRUE(config.ignoreSSLErrors);
  EXPECT_EQ(0x20000u, config.clientCertStoreLocation);
  ASSERT_EQ(1u, config.servers.size());
  EXPECT_EQ(u"https://gw.example.com:8443/", std::u16string(static_cast<LPCWSTR>(config.servers[0])));
  EXPECT_EQ(
      "Logon Attempts interval in seconds: 45\nUserName: alice\nPassword: ***\nNumber of VPN Servers: 1\n"
      "VPN Server0: https://gw.example.com:8443/\nIgnoring SSL errors\nClient Certificate Store Location: system\n"
      "Client Certificate Store Name: MY\n",
      vemto_platform::Utf16ToUtf8(static_cast<LPCWSTR>(config.toString())));

  // A gateway address that does not validate is left out.
  script_.servers = {u"https://bad host!/"};
  // Same client and configuration: the invalid address leaves servers empty, because the list is
  // cleared before it is refilled.
  ASSERT_EQ(SENTRELS_SERVICE_SUCCESS, client.getConfig(config));
  EXPECT_TRUE(config.servers.empty());
  EXPECT_TRUE(log_.contains("EXCEPTION caught: Failed to validate server https://bad host!/, skipping"))
      << ::testing::PrintToString(log_.lines);

  // A failure is raised with its code's text.
  script_.configResult = SENTRELS_SERVICE_FAILURE;
  // The message begins with the failure code in decimal and in hexadecimal, followed by that
  // code's text.
  try {
    client.getConfig(config);
    ADD_FAILURE() << "no exception";
  } catch (const UException& e) {
    EXPECT_EQ(0u, std::string(e.what()).find("EXCEPTION - getExtendedConfig() failed, 536870918 (0x20000006) "))
        << e.what();
  }
}

// Only the extended interface is missing, so getConfig raises after the base logs the failed call,
// while getVersion on the main interface still succeeds.
TEST_F(SentrelsClientTest, AServiceWithoutTheConfigurationInterfaceFailsThatCallOnly) {
  Serve(false);
  SentrelsClient client(u"VemtoSentrelService", u"NT AUTHORITY\\SYSTEM");
  Sentrels::Configuration config;
  EXPECT_THROW(client.getConfig(config), UException);
  EXPECT_TRUE(log_.contains("SentrelsClient::getConfig, Failed to perform PRC-call (error), ")) << ::testing::PrintToString(log_.lines);
  CString version;
  EXPECT_EQ(SENTRELS_SERVICE_SUCCESS, client.getVersion(version));
}

// With the service not running, each method returns SENTRELS_SERVICE_NOT_RUNNING, and getConfig
// raises with that code.
TEST_F(SentrelsClientTest, TheServiceManagerIsAskedBeforeEveryCall) {
  ServiceRuns(false);
  SentrelsClient client(u"VemtoSentrelService", u"NT AUTHORITY\\SYSTEM");
  CString version;
  EXPECT_EQ(SENTRELS_SERVICE_NOT_RUNNING, client.getVersion(version));
  EXPECT_EQ(SENTRELS_SERVICE_NOT_RUNNING, client.setCredentials(u"a", u"b"));
  EXPECT_EQ(SENTRELS_SERVICE_NOT_RUNNING, client.resumeVPN(false));
  Sentrels::Configuration config;
  try {
    client.getConfig(config);
    ADD_FAILURE() << "no exception";
  } catch (const UException& e) {
    EXPECT_EQ(0u, std::string(e.what()).find("EXCEPTION - getExtendedConfig() failed, 536870917 (0x20000005)"))
        << e.what();
  }
  EXPECT_TRUE(log_.contains("Service VemtoSentrelService isn't running"));

  // It runs now, but nothing serves its interfaces: the runtime's failure comes back and is logged.
  ServiceRuns(true);
  // Running but not served: the connect fails in the runtime, and the code is neither success nor
  // not-running.
  const LONG result = client.getVersion(version);
  EXPECT_NE(SENTRELS_SERVICE_SUCCESS, result);
  EXPECT_NE(SENTRELS_SERVICE_NOT_RUNNING, result);
  EXPECT_TRUE(log_.contains("vemto::RPC::BaseClient::Connect, Failed to perform PRC-call (error), "))
      << ::testing::PrintToString(log_.lines);

  // And once it serves, the same client gets through.
  Serve();
  // Serve has registered the interfaces now, so the same client connects on its next call.
  EXPECT_EQ(SENTRELS_SERVICE_SUCCESS, client.getVersion(version));
}
