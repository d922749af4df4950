// The RPC server base in this process, its callers in processes of their own: the tests' client
// program as the build signs it, unsigned, signed by a signer that is not trusted, and signed
// but changed afterwards.
#include "servicehost/base_rpc_server.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "base/recording_log.h"
#include "platform/code_signing.h"
#include "platform/rpc/rpc_runtime.h"
#include "platform/testing/rpc_test_interface.h"
#include "platform/testing/test_child.h"
#include "platform/testing/test_pki.h"
#include "platform/testing/test_root.h"

namespace {

namespace ndr = vemto_platform::ndr;
namespace t = vemto_platform::rpc_test;
using vemto_platform::TestChild;
using vemto_platform::TestRoot;

BaseRPCServer* g_server = nullptr;

// Open is the connect procedure: it admits only callers that pass the caller check.
LONG SOpen(handle_t h, void** ctx) {
  if (!g_server->CheckClient(h)) return RPC_S_ACCESS_DENIED;
  *ctx = g_server;
  return 0;
}
LONG SClose(handle_t, void** ctx) {
  *ctx = nullptr;
  return 0;
}
LONG SEcho(handle_t, WCHAR* text, WCHAR** copy) {
  const size_t n = std::char_traits<char16_t>::length(text) + 1;
  *copy = static_cast<WCHAR*>(midl_user_allocate(n * 2));
  memcpy(*copy, text, n * 2);
  return static_cast<LONG>(n - 1);
}
LONG SWrite(handle_t, WCHAR*) { return ERROR_NOT_SUPPORTED; }
// Null waits while the gate is shut: a call in progress while the server stops.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool shut = false;
  bool inside = false;
  bool finished = false;
};
Gate g_gate;
LONG SNull(handle_t) {
  std::unique_lock<std::mutex> lock(g_gate.mu);
  g_gate.inside = true;
  g_gate.cv.notify_all();
  g_gate.cv.wait(lock, [] { return !g_gate.shut; });
  lock.unlock();
  // Still working on after it was let go: what it uses must outlive this.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  lock.lock();
  g_gate.finished = true;
  return 0;
}
void ShutGate() {
  std::lock_guard<std::mutex> lock(g_gate.mu);
  g_gate.shut = true;
  g_gate.inside = g_gate.finished = false;
}
bool WaitInside() {
  std::unique_lock<std::mutex> lock(g_gate.mu);
  return g_gate.cv.wait_for(lock, std::chrono::seconds(10), [] { return g_gate.inside; });
}
void OpenGate() {
  std::lock_guard<std::mutex> lock(g_gate.mu);
  g_gate.shut = false;
  g_gate.cv.notify_all();
}
bool Finished() {
  std::lock_guard<std::mutex> lock(g_gate.mu);
  return g_gate.finished;
}
LONG SCaller(handle_t h, LONG* pid, LONG* level) {
  ULONG p = 0, lvl = 0;
  const RPC_STATUS s = RpcBindingInqAuthClientW(h, nullptr, nullptr, &lvl, nullptr, nullptr);
  I_RpcBindingInqLocalClientPID(h, &p);
  *pid = static_cast<LONG>(p);
  *level = static_cast<LONG>(lvl);
  return s;
}
LONG SPing(void* ctx) { return ctx == g_server ? 1 : 0; }

const ndr::Procedure kServerProcs[] = {
    ndr::ServerProcedure<&SOpen>("Open", t::kOpenParams),
    ndr::ServerProcedure<&SClose>("Close", t::kCloseParams),
    ndr::ServerProcedure<&SEcho>("Echo", t::kEchoParams),
    ndr::ServerProcedure<&SWrite>("WriteMachineValue", t::kWriteParams),
    ndr::ServerProcedure<&SNull>("Null", t::kNullParams),
    ndr::ServerProcedure<&SCaller>("Caller", t::kCallerParams),
    ndr::ServerProcedure<&SPing>("Ping", t::kPingParams),
};
const ndr::Interface kServerIf = {t::kInterfaceId, ndr::kNdrTransferSyntax, kServerProcs, t::kProcCount, nullptr};

class TestRpcServer : public BaseRPCServer {};

// Threads of this process as the kernel counts them: a thread leaves the count only once it has
// wholly ended, its thread-local clean-ups included.
size_t ThreadsOfThisProcess() {
  size_t n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(dir))
      if (e->d_name[0] != '.') ++n;
    closedir(dir);
  }
  return n;
}

class BaseRpcServerTest : public ::testing::Test {
 protected:
  BaseRpcServerTest() {
    g_server = &server_;
    RPC_IF_HANDLE ifs[] = {ndr::IfHandle(&kServerIf)};
    server_.SetInterfaces(ifs, 1, 101);
    // The runtime's accepting thread lives as long as the process once the first endpoint is
    // made: made here, it is in the count taken before the test.
    static WCHAR protseq[] = u"ncalrpc";
    EXPECT_EQ(RPC_S_OK, RpcServerUseProtseqEpW(protseq, 10, nullptr, nullptr));
    threadsBefore_ = ThreadsOfThisProcess();
  }
  // A connection's thread ends on its own some time after its caller went. The test ends only
  // after it: one still ending when the process exits would find the crypto library's clean-up
  // at exit already done and its per-thread state (the error queue the caller check used)
  // never freed.
  ~BaseRpcServerTest() override {
    EXPECT_TRUE(server_.Stop());
    for (int i = 0; i < 10000 && ThreadsOfThisProcess() > threadsBefore_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_LE(ThreadsOfThisProcess(), threadsBefore_) << "a thread of the server outlived the test";
    g_server = nullptr;
  }

  // The client's output lines for the arguments.
  std::vector<std::string> Run(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    TestChild child;
    EXPECT_TRUE(child.Start(args));
    std::vector<std::string> lines;
    for (std::string l = child.ReadLine(); !l.empty(); l = child.ReadLine()) lines.push_back(l);
    EXPECT_EQ(0, child.Wait());
    return lines;
  }
  // A copy of a program in the test's root, to sign or change.
  std::string Copy(const std::string& program, const std::string& name) {
    const std::string path = root_.path() + "/" + name;
    vemto_platform::WriteTestFile(path, vemto_platform::ReadTestFile(program));
    chmod(path.c_str(), 0755);
    return path;
  }
  std::string WindowsName(const std::string& path) {
    return vemto_platform::Utf16ToUtf8(vemto_platform::WindowsPathFromLinux(path).c_str());
  }

  URecordingLog log_{112};
  TestRoot root_;
  TestRpcServer server_;
  size_t threadsBefore_ = 0;
};

TEST_F(BaseRpcServerTest, SignedCallersAtPacketPrivacyAreAdmitted) {
  ASSERT_TRUE(server_.StartListeningAsync());
  EXPECT_TRUE(log_.WaitForLine("RPC Service started successfully... waiting for command"));
  const std::vector<std::string> out = Run(VEMTO_RPC_SIGNED_CLIENT, {"--level", "6", "open", "ping", "close"});
  EXPECT_EQ((std::vector<std::string>{"open ok 0", "ping ok 1", "close ok 0"}), out);
  EXPECT_TRUE(log_.contains("Performing client checks..."));
  EXPECT_TRUE(log_.contains("Client " + WindowsName(VEMTO_RPC_SIGNED_CLIENT) + " (PID:"));
  EXPECT_TRUE(log_.contains(") has been authorized to use the service"));
  EXPECT_TRUE(server_.Stop());
}

TEST_F(BaseRpcServerTest, CallersBelowPacketPrivacyAreRefused) {
  ASSERT_TRUE(server_.StartListeningAsync());
  EXPECT_EQ((std::vector<std::string>{"open ok 5"}), Run(VEMTO_RPC_SIGNED_CLIENT, {"--level", "5", "open"}));
  EXPECT_TRUE(log_.contains("Client does not have adequate security measures (level: 5)"));
  EXPECT_TRUE(log_.contains("Client uses not secure transport - acces denied"));
  EXPECT_FALSE(log_.contains("has been authorized"));
  // Unauthenticated callers do not reach the procedure at all: the interface is secure-only.
  EXPECT_EQ((std::vector<std::string>{"open raised 5"}), Run(VEMTO_RPC_SIGNED_CLIENT, {"open"}));
}

TEST_F(BaseRpcServerTest, CallersWhoseProgramIsNotTrustedAreRefused) {
  ASSERT_TRUE(server_.StartListeningAsync());
  const vemto_platform::TestPki& pki = vemto_platform::TestPki::Get();

  // Unsigned.
  EXPECT_EQ((std::vector<std::string>{"open ok 5"}), Run(VEMTO_RPC_UNSIGNED_CLIENT, {"--level", "6", "open"}));
  EXPECT_TRUE(log_.contains("Failed to process file (" + WindowsName(VEMTO_RPC_UNSIGNED_CLIENT) + ")"));
  EXPECT_TRUE(log_.contains("Client isn't trusted"));

  // Signed by a signer that is neither the maker's nor in the machine's trusted store; trusted
  // once its certificate is there.
  const std::string foreign = Copy(VEMTO_RPC_UNSIGNED_CLIENT, "foreign-client");
  ASSERT_EQ("", vemto_platform::SignFile(foreign, pki.signer, {}));
  EXPECT_EQ((std::vector<std::string>{"open ok 5"}), Run(foreign, {"--level", "6", "open"}));
  EXPECT_TRUE(log_.contains("File signed by untrusted certificate"));
  vemto_platform::AddToMachineStore(u"VemtoLumBrixRoot", pki.signer.cert.get(), root_.path());
  EXPECT_EQ((std::vector<std::string>{"open ok 0"}), Run(foreign, {"--level", "6", "open"}));

  // Signed by the build, then changed: a byte of the section header table, which the program
  // does not need to run.
  const std::string changed = Copy(VEMTO_RPC_SIGNED_CLIENT, "changed-client");
  std::string bytes = vemto_platform::ReadTestFile(changed);
  uint64_t sectionHeaders = 0;
  memcpy(&sectionHeaders, bytes.data() + 0x28, sizeof sectionHeaders);
  ASSERT_LT(sectionHeaders + 1, bytes.size());
  bytes[sectionHeaders + 1] = static_cast<char>(bytes[sectionHeaders + 1] ^ 0x01);
  vemto_platform::WriteTestFile(changed, bytes);
  EXPECT_EQ((std::vector<std::string>{"open ok 5"}), Run(changed, {"--level", "6", "open"}));
  EXPECT_TRUE(log_.contains("File integrity check failed (" + WindowsName(changed) + ")"));
}

TEST_F(BaseRpcServerTest, TheCheckReadsTheProgramTheCallerRunsNotTheFileNowAtItsPath) {
  ASSERT_TRUE(server_.StartListeningAsync());
  // An unsigned program started from a path that, before it calls, names a signed one.
  const std::string path = Copy(VEMTO_RPC_UNSIGNED_CLIENT, "swapped-client");
  const std::string signedCopy = Copy(VEMTO_RPC_SIGNED_CLIENT, "signed-client");
  TestChild child;
  ASSERT_TRUE(child.Start({path, "--level", "6", "wait", "open"}));
  ASSERT_EQ("waiting", child.ReadLine());
  ASSERT_EQ(0, rename(signedCopy.c_str(), path.c_str()));
  child.CloseStdin();
  EXPECT_EQ("open ok 5", child.ReadLine());
  EXPECT_EQ(0, child.Wait());
  EXPECT_TRUE(log_.contains("Client isn't trusted"));
  EXPECT_FALSE(log_.contains("has been authorized"));
  // The signed program itself, from that same path, is admitted.
  EXPECT_EQ((std::vector<std::string>{"open ok 0"}), Run(path, {"--level", "6", "open"}));
}

TEST_F(BaseRpcServerTest, StartingWithoutInterfacesFailsAtOnceAndStoppingAnIdleServerSucceeds) {
  TestRpcServer empty;
  EXPECT_TRUE(empty.Stop());
  EXPECT_FALSE(empty.StartListeningAsync());
  EXPECT_TRUE(log_.contains("Improper usage, SetInterfaces() must be called before starting listening"));
  EXPECT_FALSE(log_.contains("RPCServer start timed out"));
}

TEST_F(BaseRpcServerTest, AFailedStartIsReportedWithoutWaitingOutTheTimeOut) {
  // A description the runtime refuses to register.
  static const ndr::Param kOutString[] = {ndr::In(&ndr::kBindingType), ndr::Out(&t::kText)};
  static const ndr::Procedure kBad[] = {ndr::ServerProcedure<&SWrite>("Bad", kOutString)};
  static const ndr::Interface kBadIf = {t::kInterfaceId, ndr::kNdrTransferSyntax, kBad, 1, nullptr};
  RPC_IF_HANDLE ifs[] = {ndr::IfHandle(&kBadIf)};
  TestRpcServer bad;
  bad.SetInterfaces(ifs, 1, 101);
  EXPECT_FALSE(bad.StartListeningAsync());
  EXPECT_TRUE(log_.contains("EXCEPTION - Failure registering interface with RPC run-time:1732"));
  EXPECT_TRUE(log_.contains("EXCEPTION caught: "));
  EXPECT_TRUE(log_.contains("RPCServer failed to start"));
  EXPECT_FALSE(log_.contains("RPCServer start timed out"));
}

TEST_F(BaseRpcServerTest, StoppingAndStartingAgainRegistersAnew) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The endpoint map lost its entries meanwhile: a new start enters them again.
    unlink((vemto_platform::rpc::EndpointDirectory() + "/epmap").c_str());
    ASSERT_TRUE(server_.StartListeningAsync());
    EXPECT_FALSE(vemto_platform::rpc::EpMapEntries().empty());
    EXPECT_EQ((std::vector<std::string>{"null ok 0"}), Run(VEMTO_RPC_UNSIGNED_CLIENT, {"--level", "6", "null"}));
    ASSERT_TRUE(server_.Stop());
    EXPECT_TRUE(server_.Stop());  // not listening any more
  }
  // Stopped: the interface is not served.
  const std::vector<std::string> out = Run(VEMTO_RPC_UNSIGNED_CLIENT, {"--level", "6", "null"});
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ("null raised " + std::to_string(RPC_S_UNKNOWN_IF), out[0]);
}

TEST_F(BaseRpcServerTest, StoppingWaitsForTheCallsInProgressWithinItsBound) {
  ASSERT_TRUE(server_.StartListeningAsync());
  ShutGate();
  TestChild held;
  ASSERT_TRUE(held.Start({VEMTO_RPC_UNSIGNED_CLIENT, "--level", "6", "null"}));
  ASSERT_TRUE(WaitInside());
  std::thread stopping([&] {
    EXPECT_TRUE(server_.Stop());
    // Stop returns only after the call has ended.
    EXPECT_TRUE(Finished());
  });
  // A call that starts once the stop has begun is turned away by the runtime.
  std::vector<std::string> late;
  for (int i = 0; i < 500; ++i) {
    late = Run(VEMTO_RPC_UNSIGNED_CLIENT, {"--level", "6", "echo", "x"});
    if (late != std::vector<std::string>{"echo ok 1 x"}) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ((std::vector<std::string>{"echo raised " + std::to_string(RPC_S_SERVER_TOO_BUSY)}), late);
  OpenGate();
  stopping.join();
  EXPECT_EQ("null ok 0", held.ReadLine());
  EXPECT_EQ(0, held.Wait());
  EXPECT_FALSE(log_.contains("did not end within"));

  // A call that outlasts the bound: Stop says so and returns.
  BaseRPCServer::Limits limits;
  limits.stopWaitMs = 100;
  server_.SetLimits(limits);
  ASSERT_TRUE(server_.StartListeningAsync());
  ShutGate();
  TestChild stuck;
  ASSERT_TRUE(stuck.Start({VEMTO_RPC_UNSIGNED_CLIENT, "--level", "6", "null"}));
  ASSERT_TRUE(WaitInside());
  EXPECT_TRUE(server_.Stop());
  EXPECT_TRUE(log_.contains("RPC calls in progress did not end within 100 ms of the stop"));
  OpenGate();
  EXPECT_EQ("null ok 0", stuck.ReadLine());
  server_.SetLimits(BaseRPCServer::Limits());
}

TEST_F(BaseRpcServerTest, AServerGoingAwayWhileListeningStopsFirst) {
  auto* doomed = new TestRpcServer;
  RPC_IF_HANDLE ifs[] = {ndr::IfHandle(&kServerIf)};
  doomed->SetInterfaces(ifs, 1, 101);
  ASSERT_TRUE(doomed->StartListeningAsync());
  delete doomed;  // its listening thread must not outlive it (ASan would see it)
  EXPECT_EQ(RPC_S_NOT_LISTENING, RpcMgmtStopServerListening(nullptr));
}

}  // namespace
