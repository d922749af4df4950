// The service's RPC procedures in this process, behind a scripted service, and their callers in
// processes of their own: the tests' client program as the build signs it.
#include "sentrel/sentrels_rpc_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "base/recording_log.h"
#include "platform/accounts.h"
#include "platform/testing/test_child.h"
#include "platform/testing/test_root.h"
#include "sentrel/testpeer/sentrels_rpc_test_client.h"
#include "sentrel/data_encryption.h"

namespace {

using vemto_platform::TestChild;
using vemto_platform::TestRoot;

// The client program prints each answer as a decimal number, so expectations compare against the
// decimal text of the service's codes.
const std::string kSuccess = std::to_string(SENTRELS_SERVICE_SUCCESS);
const std::string kFailure = std::to_string(SENTRELS_SERVICE_FAILURE);

// The service's operations as a test scripts them: what they answer, what they were called with,
// and a gate that holds an operation until the test opens it.
class ScriptedService : public ISentrelsService {
 public:
  // Records the call and answers a fixed version, which the client prints after the code.
  LONG getVersion(CString& version) override {
    Enter(u"getVersion");
    version = u"1, 2, 3, 4";
    return Leave(SENTRELS_SERVICE_SUCCESS);
  }
  // Keeps the strings as they arrived, so a test can decrypt them, and the account the calling
  // thread ran as. The stores sit under the lock because the test reads them from its own thread.
  LONG setCredentials(const CString& userName, const CString& password) override {
    Enter(u"setCredentials");
    {
      std::lock_guard<std::mutex> lock(mu);
      storedUser = userName;
      storedPassword = password;
      callerUid = vemto_platform::ThreadAccountUid();
    }
    return Leave(SENTRELS_SERVICE_SUCCESS);
  }
  // Answers whatever configuration the test put in `config` before starting the client.
  LONG getConfig(Sentrels::Configuration& out) override {
    Enter(u"getConfig");
    out = config;
    return Leave(SENTRELS_SERVICE_SUCCESS);
  }
  // The flag goes into the recorded name, so tests can tell which noWait value arrived. Pause and
  // resume both answer `vpnResult`, which is 0 unless a test changes it.
  LONG pauseVPN(bool noWait) override {
    Enter(noWait ? u"pauseVPN(true)" : u"pauseVPN(false)");
    return Leave(vpnResult);
  }
  LONG resumeVPN(bool noWait) override {
    Enter(noWait ? u"resumeVPN(true)" : u"resumeVPN(false)");
    return Leave(vpnResult);
  }

  void ClearCalls() {
    std::lock_guard<std::mutex> lock(mu);
    calls.clear();
  }
  // The calls so far, in order.
  std::vector<std::u16string> Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
  // True once a call of that name appears anywhere in the list; false after `ms` milliseconds
  // without one. `Enter` notifies on each call, which wakes this wait.
  bool WaitForCall(const std::u16string& call, int ms = 10000) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      for (const auto& c : calls)
        if (c == call) return true;
      return false;
    });
  }
  // Operations named `call` wait inside until Open.
  void Hold(const std::u16string& call) {
    std::lock_guard<std::mutex> lock(mu);
    held = call;
    open = false;
  }
  // Wakes every operation waiting in `Enter` for the gate.
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    changed.notify_all();
  }

  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::u16string> calls;
  std::u16string held;
  bool open = true;
  // Counts operations between `Enter` and `Leave`; `overlapped` latches true once two are inside
  // together. Tests expect it to stay false, which shows the forwarder lets one operation through
  // at a time.
  int inside = 0;
  bool overlapped = false;
  Sentrels::Configuration config;
  LONG vpnResult = 0;
  CString storedUser, storedPassword;
  // Only `setCredentials` replaces this starting value.
  uid_t callerUid = 12345;

 private:
  // The count rises before the gate wait, so a held operation still counts as inside; any call
  // arriving meanwhile sets `overlapped`. The call is recorded and announced before waiting, so
  // `WaitForCall` sees a held call. The wait lets through calls other than the held one, and every
  // call once the gate is open.
  void Enter(const std::u16string& call) {
    std::unique_lock<std::mutex> lock(mu);
    if (++inside > 1) overlapped = true;
    calls.push_back(call);
    changed.notify_all();
    changed.wait(lock, [&] { return open || held != call; });
  }
  // Returns the answer unchanged, so each operation can end with `return Leave(result)`.
  LONG Leave(LONG result) {
    std::lock_guard<std::mutex> lock(mu);
    --inside;
    return result;
  }
};

class SentrelsRpcServerTest : public ::testing::Test {
 protected:
  // The procedures reach the scripted service only through the serialising forwarder, as they do
  // in the service. The start result is checked in `SetUp`, where a failed assertion ends the
  // test.
  SentrelsRpcServerTest() {
    SentrelsRPCServer::SetService(&forwarder_);
    started_ = SentrelsRPCServer::GetInstance()->StartListeningAsync();
  }
  // The slot is polled up to 1000 times at 10 ms, about ten seconds, for a rundown still in
  // progress. The service is detached after the server stops and before the members it points to
  // are destroyed.
  ~SentrelsRpcServerTest() override {
    // A client that a test left connected is gone with its process: its rundown has emptied the
    // slot, or does so now; the scripted service must outlive it.
    for (int i = 0; i < 1000 && SentrelsClientSlotTaken(); ++i) usleep(10000);
    EXPECT_FALSE(SentrelsClientSlotTaken());
    SentrelsRPCServer::GetInstance()->Stop();
    SentrelsRPCServer::SetService(nullptr);
  }
  void SetUp() override { ASSERT_TRUE(started_); }

  // A client run to its end: its output lines ("--uid N" first: as that account).
  std::vector<std::string> Run(const std::vector<std::string>& args) {
    int status = -1;
    std::vector<std::string> lines =
        vemto_platform::RunChildToEnd(SentrelsRpcClientCommand(VEMTO_SENTRELS_RPC_CLIENT, args), &status);
    EXPECT_EQ(0, status);
    return lines;
  }
  // A client left running after its commands (the last one "wait"), until the test ends it.
  void Start(TestChild& child, std::vector<std::string> args, size_t lines) {
    args.insert(args.begin(), VEMTO_SENTRELS_RPC_CLIENT);
    args.push_back("wait");
    ASSERT_TRUE(child.Start(args));
    for (size_t i = 0; i < lines; ++i) outputs_.push_back(child.ReadLine());
    ASSERT_EQ("waiting", child.ReadLine());
  }

  // Collects the process's log lines for `contains` and `WaitForLine`.
  URecordingLog log_{63};
  TestRoot root_{0755};
  ScriptedService service_;
  // Declared after `service_`, so it is built after the service it wraps and destroyed before it.
  ISentrelsServiceSynchronized forwarder_{&service_};
  bool started_ = false;
  std::vector<std::string> outputs_;
};

// The argument 1 after "pause" sends noWait as true. The close answers success and prints its
// context as null, and the close alone accounts for the final `resumeVPN(false)`.
TEST_F(SentrelsRpcServerTest, AConnectedClientIsServedAndItsCloseResumesTheVpn) {
  EXPECT_EQ((std::vector<std::string>{"connect " + kSuccess, "version " + kSuccess + " 1, 2, 3, 4", "pause 0",
                                      "close " + kSuccess + " null"}),
            Run({"connect", "version", "pause", "1", "close"}));
  EXPECT_EQ((std::vector<std::u16string>{u"getVersion", u"pauseVPN(true)", u"resumeVPN(false)"}), service_.Calls());
  EXPECT_TRUE(log_.contains("RPC client 0x"));
  EXPECT_TRUE(log_.contains("connected successfully."));
  EXPECT_TRUE(log_.contains("Leave ret=0"));
  EXPECT_TRUE(log_.contains("Leave: ret=0"));
  EXPECT_TRUE(log_.contains("has been disconnected."));
  EXPECT_EQ(nullptr, SentrelsConnectedBinding());
  // Closing again: nobody is connected any more.
  EXPECT_EQ((std::vector<std::string>{"closenull 6"}), Run({"closenull"}));
  EXPECT_TRUE(log_.contains("hBindingHandlecontext mismatch 0x"));
  EXPECT_TRUE(log_.contains(". No clients connected."));
}

// While the first client holds the slot, the second one's connect gets 5 and every other procedure
// gets 6. The empty call list shows that none of them reached the service.
TEST_F(SentrelsRpcServerTest, OneClientAtATimeAndNoServiceWithoutConnecting) {
  TestChild first;
  Start(first, {"connect"}, 1);
  EXPECT_EQ("connect " + kSuccess, outputs_[0]);

  // Every procedure but connect answers 6 to a caller that has not connected; connect itself 5.
  EXPECT_EQ((std::vector<std::string>{"version 6 <null>", "setcred 6", "config 6", "extconfig 6", "pause 6",
                                      "resume 6", "closenull 6", "connect 5", "version 6 <null>"}),
            Run({"version", "setcred", "u", "p", "config", "extconfig", "pause", "1", "resume", "0", "closenull",
                 "connect", "version"}));
  EXPECT_TRUE(log_.contains("ConnectToSentrelService failed for client 0x"));
  EXPECT_TRUE(log_.contains("with RPC_S_ACCESS_DENIED."));
  EXPECT_TRUE(log_.contains("pauseVPN failed for client 0x"));
  EXPECT_TRUE(log_.contains("with RPC_X_SS_CONTEXT_MISMATCH."));
  EXPECT_TRUE(log_.contains("ppCtxHandle context mismatch 0x"));
  EXPECT_TRUE(service_.Calls().empty());
  first.CloseStdin();
  EXPECT_EQ(0, first.Wait());
}

// Killing the client drops its connection; the runtime's rundown then resumes the VPN and frees
// the slot, so a new client can connect and close.
TEST_F(SentrelsRpcServerTest, AKilledClientFreesTheSlotAndResumesTheVpn) {
  TestChild client;
  Start(client, {"connect", "pause", "1"}, 2);
  EXPECT_EQ("pause 0", outputs_[1]);
  EXPECT_EQ("connect 5", Run({"connect"})[0]);
  client.Kill(SIGKILL);
  client.Wait();
  ASSERT_TRUE(service_.WaitForCall(u"resumeVPN(false)"));
  EXPECT_TRUE(log_.WaitForLine("has been disconnected."));
  EXPECT_EQ((std::vector<std::string>{"connect " + kSuccess, "close " + kSuccess + " null"}), Run({"connect", "close"}));
}

// The resume that ends a connection waits for the service's operations like any other call; the
// slot stays answerable meanwhile: others are refused at once, and nobody is served twice.
TEST_F(SentrelsRpcServerTest, TheSlotAnswersWhileADisconnectWaitsForTheService) {
  // Holding the rundown's resume keeps the disconnect inside the service while the slot is probed.
  service_.Hold(u"resumeVPN(false)");
  TestChild client;
  Start(client, {"connect"}, 1);
  client.CloseStdin();  // the client ends: its context runs down
  ASSERT_TRUE(service_.WaitForCall(u"resumeVPN(false)"));

  // Mid-disconnect, a connect is refused with 5 at once and a version with 6; the binding already
  // reads null.
  EXPECT_EQ((std::vector<std::string>{"connect 5", "version 6 <null>"}), Run({"connect", "version"}));
  EXPECT_EQ(nullptr, SentrelsConnectedBinding());
  service_.Open();
  EXPECT_TRUE(log_.WaitForLine("has been disconnected."));
  EXPECT_EQ(0, client.Wait());
  EXPECT_EQ((std::vector<std::string>{"connect " + kSuccess, "close " + kSuccess + " null"}), Run({"connect", "close"}));
  // The next client's close resumed only after the held resume finished, so no two operations
  // overlapped.
  EXPECT_FALSE(service_.overlapped);
}

// Any value other than 1, such as 2, sends noWait as false.
TEST_F(SentrelsRpcServerTest, PauseAndResumePassTheirFlagAndTheServiceAnswer) {
  service_.vpnResult = -1;
  EXPECT_EQ((std::vector<std::string>{"connect " + kSuccess, "pause -1", "pause -1", "resume -1", "resume -1",
                                      "close " + kSuccess + " null"}),
            Run({"connect", "pause", "2", "pause", "1", "resume", "1", "resume", "0", "close"}));
  // noWait is true for 1 only; the close resumes once more.
  EXPECT_EQ((std::vector<std::u16string>{u"pauseVPN(false)", u"pauseVPN(true)", u"resumeVPN(true)",
                                         u"resumeVPN(false)", u"resumeVPN(false)"}),
            service_.Calls());
  // The service's -1 is logged as an unsigned 32-bit value, 2^32 − 1 = 4294967295.
  EXPECT_TRUE(log_.contains("Leave ret=4294967295"));
}

// "@255" makes the client send 255 'x' characters. The stored strings differ from the plain text
// and decrypt to what the client sent.
TEST_F(SentrelsRpcServerTest, CredentialsArriveProtectedAndTheStubsBoundTheirLength) {
  const std::string longest(255, 'x');
  EXPECT_EQ((std::vector<std::string>{"connect " + kSuccess, "setcred " + kSuccess, "close " + kSuccess + " null"}),
            Run({"connect", "setcred", "@255", "s3cret pass", "close"}));
  CString user, password;
  vemto::crypto::decryptPersistentString(service_.storedUser, user);
  vemto::crypto::decryptPersistentString(service_.storedPassword, password);
  EXPECT_EQ(CString(std::u16string(255, u'x').c_str()), user);
  EXPECT_EQ(CString(u"s3cret pass"), password);
  EXPECT_NE(service_.storedPassword, password);
  EXPECT_EQ(geteuid(), service_.callerUid);  // the operation ran as the caller

  // 256 characters: refused by the client's stub before sending, and by the service's stub when
  // a client sends them all the same (which also ends that client's connection); the operation
  // never runs.
  service_.ClearCalls();
  // Of the 256-character strings, the client's stub refuses the user and the password before
  // sending. The unsized variant sends anyway and the service's stub raises the same bound error,
  // which ends that connection.
  EXPECT_EQ((std::vector<std::string>{"connect " + kSuccess, "setcred raised " + std::to_string(RPC_S_INVALID_BOUND),
                                      "setcred raised " + std::to_string(RPC_S_INVALID_BOUND),
                                      "setcred-unsized raised " + std::to_string(RPC_S_INVALID_BOUND)}),
            Run({"connect", "setcred", "@256", "p", "setcred", "u", "@256", "setcred-unsized", "u", "@256"}));
  ASSERT_TRUE(service_.WaitForCall(u"resumeVPN(false)"));
  // The only call is the rundown's resume; no `setCredentials` ran.
  EXPECT_EQ((std::vector<std::u16string>{u"resumeVPN(false)"}), service_.Calls());  // the rundown's
}

TEST_F(SentrelsRpcServerTest, SetCredentialsRunsAsAnUnprivilegedCaller) {
  // Running the client under uid 65534 needs root, and the operation must see that uid.
  if (geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
  EXPECT_EQ((std::vector<std::string>{"connect " + kSuccess, "setcred " + kSuccess, "close " + kSuccess + " null"}),
            Run({"--uid", "65534", "connect", "setcred", "user", "pass", "close"}));
  EXPECT_EQ(65534u, service_.callerUid);
}

// Only the first gateway goes into both records. The configured interval of 4294967295000 comes
// out as 2147483647, the largest signed 32-bit value.
TEST_F(SentrelsRpcServerTest, RecordsCarryTheFirstGatewayAndAClampedInterval) {
  Sentrels::Configuration& c = service_.config;
  c.userName = u"alice";
  c.password = u"pa55";
  c.servers = {CString(u"gw1.example.com"), CString(u"gw2.example.com")};
  c.logonAttemptsInterval = 4294967295LL * 1000;  // the largest the registry's seconds give
  c.ignoreSSLErrors = true;
  c.clientCertStoreLocation = Sentrels::kStoreLocationLocalMachine;
  c.clientCertStoreName = u"VemtoSentrelService\\MY";
  EXPECT_EQ((std::vector<std::string>{"connect " + kSuccess,
                                      "config " + kSuccess + " alice|pa55|2147483647|1|gw1.example.com",
                                      "extconfig " + kSuccess +
                                          " alice|pa55|2147483647|1|1|131072|VemtoSentrelService\\MY|gw1.example.com",
                                      "close " + kSuccess + " null"}),
            Run({"connect", "config", "extconfig", "close"}));

  // With no servers the gateway field shows "-", an empty password leaves its field empty, and
  // 30000 passes unchanged.
  c.servers.clear();
  c.logonAttemptsInterval = 30000;
  c.ignoreSSLErrors = false;
  c.password = u"";
  EXPECT_EQ((std::vector<std::string>{"connect " + kSuccess, "config " + kSuccess + " alice||30000|0|-",
                                      "extconfig " + kSuccess + " alice||30000|0|0|131072|VemtoSentrelService\\MY|-",
                                      "close " + kSuccess + " null"}),
            Run({"connect", "config", "extconfig", "close"}));
}

// Connect and close still succeed without operations; version, pause and config answer failure.
// The last check shows the fixture's start enabled the debug privilege without a logged failure.
TEST_F(SentrelsRpcServerTest, WithoutServiceOperationsTheProceduresFail) {
  SentrelsRPCServer::SetService(nullptr);
  EXPECT_EQ((std::vector<std::string>{"connect " + kSuccess, "version " + kFailure + " <null>", "pause " + kFailure,
                                      "config " + kFailure, "close " + kSuccess + " null"}),
            Run({"connect", "version", "pause", "1", "config", "close"}));
  EXPECT_TRUE(log_.contains("pauseVPN failed for client 0x"));
  EXPECT_TRUE(log_.contains("with SENTRELS_SERVICE_FAILURE. Failed to get sentrels pointer."));
  EXPECT_TRUE(log_.contains("EXCEPTION caught: getVersion - EXCEPTION"));
  EXPECT_TRUE(log_.contains("EXCEPTION caught: getConfig - EXCEPTION"));
  EXPECT_FALSE(log_.contains("AdjustTokenPrivileges() failed"));
}

// ---- the forwarder -------------------------------------------------------------------------------
class ThrowingService : public ScriptedService {
 public:
  // Lets the forwarder test see an exception leave an operation.
  LONG getVersion(CString&) override { throw UException(); }
};

TEST(SentrelsServiceSynchronized, OneOperationAtATimeAndTheLockGoesWithAnException) {
  ScriptedService service;
  ISentrelsServiceSynchronized forwarder(&service);
  // Holding the pause keeps the forwarder busy while a second thread calls `getVersion`.
  service.Hold(u"pauseVPN(true)");
  std::thread pausing([&] { EXPECT_EQ(0, forwarder.pauseVPN(true)); });
  ASSERT_TRUE(service.WaitForCall(u"pauseVPN(true)"));
  std::thread reading([&] {
    CString v;
    EXPECT_EQ(SENTRELS_SERVICE_SUCCESS, forwarder.getVersion(v));
  });
  usleep(50000);
  // After 50 ms `getVersion` has still not reached the service: it waits in the forwarder, not in
  // the gate.
  EXPECT_EQ((std::vector<std::u16string>{u"pauseVPN(true)"}), service.Calls());  // getVersion waits
  service.Open();
  pausing.join();
  reading.join();
  EXPECT_FALSE(service.overlapped);

  ThrowingService throwing;
  ISentrelsServiceSynchronized guarded(&throwing);
  CString v;
  // The exception passes through the forwarder. A resume from another thread then completes, which
  // shows the lock was released; otherwise the join would never return.
  EXPECT_THROW(guarded.getVersion(v), UException);
  std::thread other([&] { EXPECT_EQ(0, guarded.resumeVPN(false)); });
  other.join();
}

}  // namespace
