// The runtime with a server and its clients in this process, over real sockets; the peers that
// must be other processes are in rpc_process_test.cpp.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/blocking.h"
#include "platform/registry.h"
#include "platform/rpc/rpc_runtime.h"
#include "platform/testing/rpc_test_interface.h"
#include "platform/sync.h"
#include "platform/testing/test_child.h"
#include "platform/testing/test_connection_flood.h"
#include "platform/testing/test_dgram_socket.h"
#include "platform/testing/test_root.h"

namespace ndr = vemto_platform::ndr;
namespace rpc = vemto_platform::rpc;
namespace t = vemto_platform::rpc_test;
using vemto_platform::RpcException;
using vemto_platform::TestRoot;

namespace {

// Casts away const so a UTF-16 literal can be passed where the API takes RPC_WSTR. A null argument
// stays null, which Bind relies on to leave the endpoint out.
RPC_WSTR W(const char16_t* s) { return const_cast<RPC_WSTR>(s); }

// ---- the server's routines -------------------------------------------------------------------------

struct Rundowns {
  std::mutex mu;
  std::condition_variable cv;
  // Holds every context value passed to RecordRundown, in arrival order and with duplicates kept.
  // It is only touched under mu, and each push notifies cv.
  std::vector<intptr_t> seen;
  // Waits until the value has run down; false after 10 s.
  bool WaitFor(intptr_t value) {
    std::unique_lock<std::mutex> lock(mu);
    // wait_for with a predicate checks before it sleeps, so a value that ran down before the wait
    // began is found at once.
    return cv.wait_for(lock, std::chrono::seconds(10),
                       [&] { return std::find(seen.begin(), seen.end(), value) != seen.end(); });
  }
  // Checks without waiting, so a false result holds only for that instant. Tests use it only to
  // show that a context has not run down yet.
  bool Seen(intptr_t value) {
    std::lock_guard<std::mutex> lock(mu);
    return std::find(seen.begin(), seen.end(), value) != seen.end();
  }
};
Rundowns& TheRundowns() {
  // Allocated once and never deleted, so the object is never destroyed and stays valid for any
  // call of RecordRundown, however late.
  static auto* r = new Rundowns;
  return *r;
}
// Installed as t::g_contextRundown in SetUp. The pointer it receives is the integer SOpen put into
// the context, so tests can match a rundown to the value Ping returned.
void RecordRundown(void* ctx) {
  Rundowns& r = TheRundowns();
  std::lock_guard<std::mutex> lock(r.mu);
  r.seen.push_back(reinterpret_cast<intptr_t>(ctx));
  r.cv.notify_all();
}

// Next value SOpen hands out. Starting at 100 keeps every context pointer non-null and lets tests
// check value >= 100. Being atomic, concurrent opens on several server threads get distinct
// values.
std::atomic<intptr_t> g_nextContext{100};
// Value of the context the last SClose received, read by tests after Close returns.
std::atomic<intptr_t> g_closed{0};

// Null blocks while the gate is shut (calls in progress for the listening and limit tests).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // While true, every Null call blocks in Pass. Tests set it directly, without the lock, before
  // starting the call that should be held.
  bool shut = false;
  // Number of calls currently held in Pass; tests wait on it to know that a call is in progress on
  // the server.
  int inside = 0;
  // Counts the call in and notifies first, so WaitInside sees the arrival before the call blocks.
  // It then waits until shut is false and counts the call out.
  void Pass() {
    std::unique_lock<std::mutex> lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait(lock, [&] { return !shut; });
    --inside;
  }
  // True once at least n calls are held. False if that does not happen within 10 s, so a test that
  // never reaches the server fails instead of hanging.
  bool WaitInside(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= n; });
  }
  // Releases every held call. TearDown also calls it, so a test that fails with the gate shut does
  // not leave a call blocked while listening stops and the wait for it runs.
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    shut = false;
    cv.notify_all();
  }
};
Gate& TheGate() {
  // Never destroyed, like TheRundowns, so server threads can still reach it late.
  static auto* g = new Gate;
  return *g;
}

// Each new context gets the next counter value as its pointer, e.g. 100, then 101. The client
// later reads the value back through Ping.
LONG SOpen(handle_t, void** ctx) {
  *ctx = reinterpret_cast<void*>(g_nextContext++);
  return 0;
}
// Records the closed value, then nulls *ctx. The Close test shows that the client side becomes
// null as a result and that this context does not run down when the connection ends.
LONG SClose(handle_t, void** ctx) {
  g_closed = reinterpret_cast<intptr_t>(*ctx);
  *ctx = nullptr;
  return 0;
}
// n counts the terminator: "hello" gives n = 6, so 12 bytes are copied into memory from
// midl_user_allocate. The client frees it with midl_user_free. The result is n - 1 = 5, the length
// the first test expects.
LONG SEcho(handle_t, WCHAR* text, WCHAR** copy) {
  const size_t n = std::char_traits<char16_t>::length(text) + 1;
  *copy = static_cast<WCHAR*>(midl_user_allocate(n * 2));
  memcpy(*copy, text, n * 2);
  return static_cast<LONG>(n - 1);
}
// The registry write is done while impersonating the caller, so it succeeds or fails with the
// caller's rights. A failed impersonation is returned as the procedure's result with nothing
// written.
LONG SWrite(handle_t h, WCHAR* name) {
  RPC_STATUS s = RpcImpersonateClient(h);
  if (s != RPC_S_OK) return s;
  HKEY key = nullptr;
  // Under impersonation of an unprivileged caller, this create or the following set is where
  // ERROR_ACCESS_DENIED arises. That is the code the child client prints as "write ok 5".
  LONG r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\RpcTest", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (r == ERROR_SUCCESS) {
    const DWORD one = 1;
    r = RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
    RegCloseKey(key);
  }
  // Reverts whatever r is, so the server thread does not keep the caller's identity after the
  // call.
  RpcRevertToSelf();
  return r;
}
LONG SNull(handle_t) {
  // Blocks here while the gate is shut, which keeps a call in progress for the listening, limit
  // and cancel tests.
  TheGate().Pass();
  return 0;
}
LONG SCaller(handle_t h, LONG* pid, LONG* level) {
  ULONG p = 0, lvl = 0;
  // A null binding asks about the call in progress on this thread; outside a call this fails, as
  // the last test shows.
  const RPC_STATUS ps = I_RpcBindingInqLocalClientPID(nullptr, &p);
  if (ps != RPC_S_OK) return ps;
  // Without authentication this fails. level is then reported as 0, and the status is returned, so
  // tests see RPC_S_BINDING_HAS_NO_AUTH as the result.
  const RPC_STATUS s = RpcBindingInqAuthClientW(h, nullptr, nullptr, &lvl, nullptr, nullptr);
  *pid = static_cast<LONG>(p);
  *level = s == RPC_S_OK ? static_cast<LONG>(lvl) : 0;
  return s;
}
// Returns the context's integer, so a test can tell which server-side context its client handle
// reaches.
LONG SPing(void* ctx) { return static_cast<LONG>(reinterpret_cast<intptr_t>(ctx)); }

// An entry's position is the procedure number a request carries. The order must match the client's
// table and the t::k indices tests send in raw requests.
const ndr::Procedure kServerProcs[] = {
    ndr::ServerProcedure<&SOpen>("Open", t::kOpenParams),
    ndr::ServerProcedure<&SClose>("Close", t::kCloseParams),
    ndr::ServerProcedure<&SEcho>("Echo", t::kEchoParams),
    ndr::ServerProcedure<&SWrite>("WriteMachineValue", t::kWriteParams),
    ndr::ServerProcedure<&SNull>("Null", t::kNullParams),
    ndr::ServerProcedure<&SCaller>("Caller", t::kCallerParams),
    ndr::ServerProcedure<&SPing>("Ping", t::kPingParams),
};
// The shared test interface id, served with this file's implementations.
const ndr::Interface kServerIf = {t::kInterfaceId, ndr::kNdrTransferSyntax, kServerProcs, t::kProcCount, nullptr};

// A second interface with the same procedures, for registrations with other flags.
constexpr RPC_SYNTAX_IDENTIFIER kOtherId = {
    {0x0b7e9a52u, 0x3c11u, 0x4e6du, {0x8fu, 0x20u, 0x5au, 0x91u, 0x0cu, 0x44u, 0xd2u, 0x17u}}, {1, 0}};
// Same procedures under a second id, so a test can register it with flags, call limits or a
// security callback that differ from ServerIf's.
const ndr::Interface kOtherServerIf = {kOtherId, ndr::kNdrTransferSyntax, kServerProcs, t::kProcCount, nullptr};
// Client view of kOtherId, used with ndr::ClientCall to reach whichever registration of
// kOtherServerIf a test made.
const ndr::Interface kOtherClientIf = {kOtherId, ndr::kNdrTransferSyntax, t::kClientProcedures, t::kProcCount,
                                       nullptr};

RPC_IF_HANDLE ServerIf() { return ndr::IfHandle(&kServerIf); }
RPC_IF_HANDLE OtherServerIf() { return ndr::IfHandle(&kOtherServerIf); }
RPC_IF_HANDLE OtherClientIf() { return ndr::IfHandle(&kOtherClientIf); }

// The status a call raised, or its result when it returned.
template <class Call>
LONG Outcome(Call call) {
  // Stubs report a failed call by throwing RpcException. Folding the code into the result lets one
  // EXPECT compare either outcome, though a result and a status with the same number cannot be
  // told apart.
  try {
    return call();
  } catch (const RpcException& e) {
    return e.code;
  }
}

// Registers ifSpec in the endpoint map for every endpoint the server has, with the annotation
// "test server" that the map test reads back. The vector is freed on success and on failure of the
// registration.
RPC_STATUS RegisterInMap(RPC_IF_HANDLE ifSpec) {
  RPC_BINDING_VECTOR* v = nullptr;
  RPC_STATUS s = RpcServerInqBindings(&v);
  if (s != RPC_S_OK) return s;
  s = RpcEpRegisterW(ifSpec, v, nullptr, W(u"test server"));
  RpcBindingVectorFree(&v);
  return s;
}

class RpcRuntimeTest : public ::testing::Test {
 protected:
  // The rundown hook is set before any connection exists. The null endpoint gives the server its
  // dynamic endpoint. The last argument of RpcServerListen asks it to return at once instead of
  // blocking the test thread.
  void SetUp() override {
    t::g_contextRundown = &RecordRundown;
    ASSERT_EQ(RPC_S_OK, RpcServerUseProtseqEpW(W(u"ncalrpc"), RPC_C_PROTSEQ_MAX_REQS_DEFAULT, nullptr, nullptr));
    ASSERT_EQ(RPC_S_OK, RpcServerRegisterIfEx(ServerIf(), nullptr, nullptr, RPC_IF_ALLOW_LOCAL_ONLY,
                                              RPC_C_LISTEN_MAX_CALLS_DEFAULT, nullptr));
    ASSERT_EQ(RPC_S_OK, RegisterInMap(ServerIf()));
    ASSERT_EQ(RPC_S_OK, RpcServerListen(1, RPC_C_LISTEN_MAX_CALLS_DEFAULT, 1));
  }
  void TearDown() override {
    // Opens the gate first so held calls can finish; otherwise RpcMgmtWaitServerListen below would
    // wait on them.
    TheGate().Open();
    // Frees every binding a test left. Tests that free one themselves erase it from bindings_
    // first, so it is not freed twice.
    for (RPC_BINDING_HANDLE& b : bindings_) RpcBindingFree(&b);
    // A test may already have stopped listening; stop then fails, and the wait is skipped.
    if (RpcMgmtStopServerListening(nullptr) == RPC_S_OK) RpcMgmtWaitServerListen();
    // Unregisters every interface, waiting for their calls, so the next test starts with none
    // registered.
    RpcServerUnregisterIf(nullptr, nullptr, 1);
  }

  // A binding through the endpoint map (or to `endpoint`), authenticated at `level` (0: none).
  RPC_BINDING_HANDLE Bind(ULONG level = RPC_C_AUTHN_LEVEL_PKT_PRIVACY, const char16_t* endpoint = nullptr) {
    RPC_WSTR text = nullptr;
    // With endpoint null this gives "ncalrpc:", a partial binding whose endpoint the runtime
    // resolves through the endpoint map.
    EXPECT_EQ(RPC_S_OK, RpcStringBindingComposeW(nullptr, W(u"ncalrpc"), nullptr, W(endpoint), nullptr, &text));
    RPC_BINDING_HANDLE b = nullptr;
    EXPECT_EQ(RPC_S_OK, RpcBindingFromStringBindingW(text, &b));
    RpcStringFreeW(&text);
    // Level 0 leaves the binding with no authentication at all, unlike RPC_C_AUTHN_LEVEL_NONE,
    // which sets it to none.
    if (level) {
      RPC_SECURITY_QOS qos = {RPC_C_SECURITY_QOS_VERSION_1, 0, RPC_C_QOS_IDENTITY_DYNAMIC, RPC_C_IMP_LEVEL_IMPERSONATE};
      EXPECT_EQ(RPC_S_OK, RpcBindingSetAuthInfoExW(b, nullptr, level, RPC_C_AUTHN_WINNT, nullptr, 0, &qos));
    }
    // Kept for TearDown to free.
    bindings_.push_back(b);
    return b;
  }

  std::u16string Endpoint() {
    RPC_BINDING_VECTOR* v = nullptr;
    EXPECT_EQ(RPC_S_OK, RpcServerInqBindings(&v));
    // BindingH[0] is the dynamic endpoint from SetUp. The cast holds because the server's inquiry
    // hands out EndpointBinding objects.
    auto b = rpc::Bindings().Find(v->BindingH[0]);
    std::u16string name = static_cast<rpc::EndpointBinding&>(*b).endpoint;
    RpcBindingVectorFree(&v);
    return name;
  }

  TestRoot root_{0755};
  std::vector<RPC_BINDING_HANDLE> bindings_;
};

TEST_F(RpcRuntimeTest, CallsReachTheServerThroughTheEndpointMap) {
  RPC_BINDING_HANDLE b = Bind();
  WCHAR* copy = nullptr;
  // 5 is SEcho's result, the length without the terminator; copy is the server's copy of the text.
  EXPECT_EQ(5, t::Echo(b, u"hello", &copy));
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(u"hello", std::u16string(copy));
  midl_user_free(copy);

  // The server sees this process and the level the binding asked for.
  LONG pid = 0, level = 0;
  EXPECT_EQ(RPC_S_OK, t::Caller(b, &pid, &level));
  EXPECT_EQ(getpid(), pid);
  EXPECT_EQ(static_cast<LONG>(RPC_C_AUTHN_LEVEL_PKT_PRIVACY), level);
}

TEST_F(RpcRuntimeTest, TheServerSeesTheAuthenticationTheClientSet) {
  struct Case {
    bool set;
    ULONG level;
    RPC_STATUS status;
    LONG seen;
  };
  // Not setting auth and setting level NONE both leave the server with no authentication. DEFAULT
  // is seen as CONNECT, and the other levels are seen as they were asked.
  const Case cases[] = {
      {false, 0, RPC_S_BINDING_HAS_NO_AUTH, 0},
      {true, RPC_C_AUTHN_LEVEL_NONE, RPC_S_BINDING_HAS_NO_AUTH, 0},
      {true, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_S_OK, RPC_C_AUTHN_LEVEL_CONNECT},
      {true, RPC_C_AUTHN_LEVEL_PKT_INTEGRITY, RPC_S_OK, RPC_C_AUTHN_LEVEL_PKT_INTEGRITY},
      {true, RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_S_OK, RPC_C_AUTHN_LEVEL_PKT_PRIVACY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    RPC_BINDING_HANDLE b = Bind(0);
    if (c.set) {
      ASSERT_EQ(RPC_S_OK, RpcBindingSetAuthInfoExW(b, nullptr, c.level, RPC_C_AUTHN_WINNT, nullptr, 0, nullptr));
    }
    // level starts at -1, so the expected 0 in the failing cases shows that SCaller wrote it.
    LONG pid = 0, level = -1;
    EXPECT_EQ(c.status, t::Caller(b, &pid, &level));
    EXPECT_EQ(c.seen, level);
  }
}

TEST_F(RpcRuntimeTest, ContextHandlesKeepTheirConnectionAndRunDownWhenItCloses) {
  RPC_BINDING_HANDLE b = Bind();
  void* ctx = nullptr;
  ASSERT_EQ(0, t::Open(b, &ctx));
  ASSERT_NE(nullptr, ctx);
  const LONG value = t::Ping(ctx);
  EXPECT_GE(value, 100);

  // The binding handle goes; the context keeps its connection, and the server its value.
  bindings_.erase(std::find(bindings_.begin(), bindings_.end(), b));
  ASSERT_EQ(RPC_S_OK, RpcBindingFree(&b));
  // Ping goes over the context's own reference to the connection, so it works with the binding
  // handle gone.
  EXPECT_EQ(value, t::Ping(ctx));
  EXPECT_FALSE(TheRundowns().Seen(value));

  // Forgetting the context closes the connection: the server runs the context down.
  RpcSsDestroyClientContext(&ctx);
  EXPECT_EQ(nullptr, ctx);
  EXPECT_TRUE(TheRundowns().WaitFor(value));
}

TEST_F(RpcRuntimeTest, ClosedContextsDoNotRunDownAndStaleOnesAreRefused) {
  RPC_BINDING_HANDLE b = Bind();
  void* ctx = nullptr;
  void* kept = nullptr;
  ASSERT_EQ(0, t::Open(b, &ctx));
  ASSERT_EQ(0, t::Open(b, &kept));
  const LONG value = t::Ping(ctx);
  const LONG keptValue = t::Ping(kept);
  // Copy of the pointer taken before Close nulls ctx, to show the server refuses it afterwards.
  void* stale = ctx;
  ASSERT_EQ(0, t::Close(b, &ctx));
  EXPECT_EQ(nullptr, ctx);
  EXPECT_EQ(value, g_closed.load());
  // The closed handle is no handle any more, on either side.
  EXPECT_EQ(RPC_X_SS_CONTEXT_MISMATCH, Outcome([&] { return t::Ping(stale); }));
  EXPECT_EQ(RPC_X_SS_IN_NULL_CONTEXT, Outcome([&] { return t::Ping(nullptr); }));
  // A handle opened over another binding is not this binding's.
  RPC_BINDING_HANDLE other = Bind();
  void* otherCtx = nullptr;
  ASSERT_EQ(0, t::Open(other, &otherCtx));
  // Closing another binding's context over b is refused and leaves otherCtx untouched, so it
  // remains open.
  EXPECT_EQ(RPC_X_SS_CONTEXT_MISMATCH, Outcome([&] { return t::Close(b, &otherCtx); }));
  EXPECT_NE(nullptr, otherCtx);
  // The connection closes: the handle still open runs down, the closed one does not.
  bindings_.erase(std::find(bindings_.begin(), bindings_.end(), b));
  ASSERT_EQ(RPC_S_OK, RpcBindingFree(&b));
  // The kept context held the last reference to the connection; destroying it closes the
  // connection, and only kept runs down.
  RpcSsDestroyClientContext(&kept);
  EXPECT_TRUE(TheRundowns().WaitFor(keptValue));
  EXPECT_FALSE(TheRundowns().Seen(value));
}

TEST_F(RpcRuntimeTest, SecureOnlyInterfacesRefuseUnauthenticatedCallsAndCallbacksDecide) {
  // Static, so the lambda below has no captures and converts to the function pointer
  // RpcServerRegisterIfEx takes.
  static std::atomic<int> callbacks{0};
  static std::atomic<bool> admit{true};
  // ctx is the call's binding. The callback refuses any caller other than this process, and
  // everyone once admit is false.
  auto callback = [](RPC_IF_HANDLE, void* ctx) -> RPC_STATUS {
    ++callbacks;
    ULONG pid = 0;
    // The callback runs inside the call: the caller is known.
    if (I_RpcBindingInqLocalClientPID(ctx, &pid) != RPC_S_OK || pid != static_cast<ULONG>(getpid()))
      return RPC_S_ACCESS_DENIED;
    return admit ? RPC_S_OK : RPC_S_ACCESS_DENIED;
  };
  // 1234 is the call limit passed for this registration; the same value appears in the listening
  // tests.
  ASSERT_EQ(RPC_S_OK, RpcServerRegisterIfEx(OtherServerIf(), nullptr, nullptr,
                                            RPC_IF_ALLOW_LOCAL_ONLY | RPC_IF_ALLOW_SECURE_ONLY, 1234, callback));
  ASSERT_EQ(RPC_S_OK, RegisterInMap(OtherServerIf()));
  auto nullCall = [&](RPC_BINDING_HANDLE b) {
    return Outcome([&] { return ndr::ClientCall(OtherClientIf(), t::kNull, b); });
  };
  // An unauthenticated call to a secure-only interface is refused by the runtime before the
  // callback runs.
  EXPECT_EQ(RPC_S_ACCESS_DENIED, nullCall(Bind(0)));
  EXPECT_EQ(0, callbacks.load());  // refused before the callback
  EXPECT_EQ(0, nullCall(Bind(RPC_C_AUTHN_LEVEL_CONNECT)));
  EXPECT_EQ(1, callbacks.load());
  admit = false;
  EXPECT_EQ(RPC_S_ACCESS_DENIED, nullCall(Bind(RPC_C_AUTHN_LEVEL_PKT_PRIVACY)));
}

TEST_F(RpcRuntimeTest, StoppedListeningRefusesCallsButAutoListenInterfacesGoOn) {
  // Autolisten makes the interface serve calls whether or not the server is listening.
  ASSERT_EQ(RPC_S_OK, RpcServerRegisterIfEx(OtherServerIf(), nullptr, nullptr, RPC_IF_AUTOLISTEN, 1234, nullptr));
  ASSERT_EQ(RPC_S_OK, RegisterInMap(OtherServerIf()));
  RPC_BINDING_HANDLE b = Bind();
  ASSERT_EQ(0, t::Null(b));

  ASSERT_EQ(RPC_S_OK, RpcMgmtStopServerListening(nullptr));
  // A second stop, and a second wait, find nothing listening.
  EXPECT_EQ(RPC_S_NOT_LISTENING, RpcMgmtStopServerListening(nullptr));
  EXPECT_EQ(RPC_S_OK, RpcMgmtWaitServerListen());
  EXPECT_EQ(RPC_S_NOT_LISTENING, RpcMgmtWaitServerListen());
  // The same binding is refused for the listening-bound interface but served for the autolisten
  // one.
  EXPECT_EQ(RPC_S_NOT_LISTENING, Outcome([&] { return t::Null(b); }));
  EXPECT_EQ(0, Outcome([&] { return ndr::ClientCall(OtherClientIf(), t::kNull, b); }));

  // Listening again: the same connection is served again.
  ASSERT_EQ(RPC_S_OK, RpcServerListen(1, 1234, 1));
  // Listening twice is refused; the existing listening goes on.
  EXPECT_EQ(RPC_S_ALREADY_LISTENING, RpcServerListen(1, 1234, 1));
  EXPECT_EQ(0, t::Null(b));
}

TEST_F(RpcRuntimeTest, WaitingForTheEndOfListeningWaitsForTheCallsInProgress) {
  RPC_BINDING_HANDLE b = Bind();
  TheGate().shut = true;
  // Runs the call on its own thread, since it blocks at the gate until Open.
  auto call = std::async(std::launch::async, [&] { return t::Null(b); });
  // Listening is stopped only once the call is on the server, so the wait below has a call to wait
  // for.
  ASSERT_TRUE(TheGate().WaitInside(1));
  ASSERT_EQ(RPC_S_OK, RpcMgmtStopServerListening(nullptr));
  auto wait = std::async(std::launch::async, [] { return RpcMgmtWaitServerListen(); });
  // After 200 ms the wait must still be pending, because the held call has not ended.
  EXPECT_EQ(std::future_status::timeout, wait.wait_for(std::chrono::milliseconds(200)));
  TheGate().Open();
  EXPECT_EQ(0, call.get());
  EXPECT_EQ(RPC_S_OK, wait.get());
}

TEST_F(RpcRuntimeTest, AutoListenCallLimitRefusesTheCallBeyondIt) {
  // A call limit of 1: a second concurrent call to this interface is turned away.
  ASSERT_EQ(RPC_S_OK, RpcServerRegisterIfEx(OtherServerIf(), nullptr, nullptr, RPC_IF_AUTOLISTEN, 1, nullptr));
  ASSERT_EQ(RPC_S_OK, RegisterInMap(OtherServerIf()));
  RPC_BINDING_HANDLE first = Bind(), second = Bind();
  TheGate().shut = true;
  auto call = std::async(std::launch::async,
                         [&] { return ndr::ClientCall(OtherClientIf(), t::kNull, first); });
  ASSERT_TRUE(TheGate().WaitInside(1));
  // The second call is refused while the first is held. Once the gate opens, the same binding is
  // served.
  EXPECT_EQ(RPC_S_SERVER_TOO_BUSY, Outcome([&] { return ndr::ClientCall(OtherClientIf(), t::kNull, second); }));
  TheGate().Open();
  EXPECT_EQ(0, call.get());
  EXPECT_EQ(0, ndr::ClientCall(OtherClientIf(), t::kNull, second));
  // Unregistering with a wait returns once the interface's calls have ended.
  EXPECT_EQ(RPC_S_OK, RpcServerUnregisterIf(OtherServerIf(), nullptr, 1));
  // After the unregister above, the interface is no longer known.
  EXPECT_EQ(RPC_S_UNKNOWN_IF, RpcServerUnregisterIf(OtherServerIf(), nullptr, 0));
}

TEST_F(RpcRuntimeTest, UnknownInterfacesAndProceduresAreRefused) {
  // Binding to the endpoint itself skips the endpoint map, so the call for the unregistered
  // kOtherId reaches the server, and the server refuses it.
  RPC_BINDING_HANDLE b = Bind(RPC_C_AUTHN_LEVEL_CONNECT, Endpoint().c_str());
  EXPECT_EQ(RPC_S_UNKNOWN_IF, Outcome([&] { return ndr::ClientCall(OtherClientIf(), t::kNull, b); }));
  // A client whose description knows more procedures than the server's.
  ndr::Procedure more[t::kProcCount + 1];
  std::copy(std::begin(t::kClientProcedures), std::end(t::kClientProcedures), more);
  more[t::kProcCount] = ndr::ClientProcedure("Extra", t::kNullParams);
  const ndr::Interface bigger = {t::kInterfaceId, ndr::kNdrTransferSyntax, more, t::kProcCount + 1, nullptr};
  // Procedure number kProcCount is one past the server's last.
  EXPECT_EQ(RPC_S_PROCNUM_OUT_OF_RANGE, Outcome([&] { return ndr::ClientCall(ndr::IfHandle(&bigger), t::kProcCount, b); }));
  // A newer minor version than the server's is not served; an older one is.
  ndr::Interface newer = t::kClientInterface;
  // Minor 1 against the server's 1.0 is refused; t::Null with minor 0 is served.
  newer.id.SyntaxVersion.MinorVersion = 1;
  EXPECT_EQ(RPC_S_UNKNOWN_IF, Outcome([&] { return ndr::ClientCall(ndr::IfHandle(&newer), t::kNull, b); }));
  EXPECT_EQ(0, t::Null(b));
}

TEST_F(RpcRuntimeTest, EndpointsAreOneNamePerServerAndTheDynamicOneIsKept) {
  const std::u16string dynamic = Endpoint();
  // A second use with no endpoint keeps the dynamic name instead of adding another.
  EXPECT_EQ(RPC_S_OK, RpcServerUseProtseqEpW(W(u"ncalrpc"), 10, nullptr, nullptr));
  EXPECT_EQ(dynamic, Endpoint());
  EXPECT_EQ(RPC_S_OK, RpcServerUseProtseqEpW(W(u"ncalrpc"), 10, W(u"TestNamedEndpoint"), nullptr));
  EXPECT_EQ(RPC_S_DUPLICATE_ENDPOINT, RpcServerUseProtseqEpW(W(u"ncalrpc"), 10, W(u"TestNamedEndpoint"), nullptr));
  RPC_BINDING_VECTOR* v = nullptr;
  ASSERT_EQ(RPC_S_OK, RpcServerInqBindings(&v));
  // Two endpoints: the dynamic one and TestNamedEndpoint; the duplicate was not added.
  EXPECT_EQ(2u, v->Count);
  RpcBindingVectorFree(&v);
  EXPECT_EQ(nullptr, v);
  // Every interface is reachable on every endpoint.
  EXPECT_EQ(0, t::Null(Bind(RPC_C_AUTHN_LEVEL_CONNECT, u"TestNamedEndpoint")));

  struct Case {
    const char16_t* protseq;
    const char16_t* endpoint;
    RPC_STATUS status;
  };
  const Case cases[] = {
      {u"ncacn_ip_tcp", u"80", RPC_S_PROTSEQ_NOT_SUPPORTED},
      {u"", nullptr, RPC_S_INVALID_RPC_PROTSEQ},
      {u"ncalrpc", u"../escape", RPC_S_INVALID_ENDPOINT_FORMAT},
      {u"ncalrpc", u".hidden", RPC_S_INVALID_ENDPOINT_FORMAT},
      {u"ncalrpc", u"with space", RPC_S_INVALID_ENDPOINT_FORMAT},
  };
  // Only ncalrpc is supported, and the endpoint names follow EndpointSocketPath's rule: no "/",
  // space or leading ".".
  for (const Case& c : cases) EXPECT_EQ(c.status, RpcServerUseProtseqEpW(W(c.protseq), 10, W(c.endpoint), nullptr));

  // The socket file of a server that is gone is taken over.
  std::string path;
  ASSERT_TRUE(rpc::EndpointSocketPath(u"LeftBehind", &path));
  {
    // Binding a socket and closing it without listening leaves its file behind, as a server that
    // is gone would.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    close(fd);  // the file stays, nobody listens
  }
  // The listener replaces that file instead of reporting a duplicate endpoint.
  EXPECT_EQ(RPC_S_OK, RpcServerUseProtseqEpW(W(u"ncalrpc"), 10, W(u"LeftBehind"), nullptr));
  EXPECT_EQ(0, t::Null(Bind(RPC_C_AUTHN_LEVEL_CONNECT, u"LeftBehind")));
}

TEST_F(RpcRuntimeTest, TheEndpointMapSkipsAndDropsEntriesOfServersThatAreGone) {
  // An entry of a process that has ended, entered after this server's own.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  // Read before waitpid reaps the child, while its /proc entry is still there. If it reads 0, the
  // entry gets 1 instead, so startTime is nonzero.
  const uint64_t start = rpc::ProcessStartTime(gone);
  waitpid(gone, nullptr, 0);
  rpc::EpEntry dead;
  dead.iface = t::kInterfaceId.SyntaxGUID;
  dead.major = 1;
  dead.minor = 0;
  dead.endpoint = u"DeadServer";
  dead.pid = gone;
  dead.startTime = start ? start : 1;
  // Registered after SetUp's own entry, so it is the newer one for the same interface and version.
  ASSERT_EQ(RPC_S_OK, rpc::EpMapRegister({dead}));
  // The newer entry is skipped: calls reach the live server.
  EXPECT_EQ(0, t::Null(Bind()));
  std::u16string found;
  ASSERT_EQ(RPC_S_OK, rpc::EpMapResolve(t::kInterfaceId.SyntaxGUID, 1, 0, &found));
  EXPECT_EQ(Endpoint(), found);
  // Minor 1 finds nothing: no entry has at least that minor.
  EXPECT_EQ(EPT_S_NOT_REGISTERED, rpc::EpMapResolve(t::kInterfaceId.SyntaxGUID, 1, 1, &found));
  EXPECT_EQ(EPT_S_NOT_REGISTERED, rpc::EpMapResolve(kOtherId.SyntaxGUID, 1, 0, &found));

  // Registering again drops the dead entry and replaces this server's own.
  ASSERT_EQ(RPC_S_OK, RegisterInMap(ServerIf()));
  const std::vector<rpc::EpEntry> entries = rpc::EpMapEntries();
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ(getpid(), entries[0].pid);
  EXPECT_EQ(u"test server", entries[0].annotation);

  // A line that is not an entry is dropped, never believed.
  std::ofstream(rpc::EndpointDirectory() + "/epmap", std::ios::app) << "garbage ../../etc 1 2\n";
  EXPECT_EQ(1u, rpc::EpMapEntries().size());

  RPC_BINDING_HANDLE partial = Bind();
  // Resolves a partial binding's endpoint in place, visible in the ClientBinding's endpoint field.
  EXPECT_EQ(RPC_S_OK, RpcEpResolveBinding(partial, t::ClientIf()));
  auto obj = rpc::Bindings().Find(partial);
  EXPECT_EQ(Endpoint(), static_cast<rpc::ClientBinding&>(*obj).endpoint);
}

TEST_F(RpcRuntimeTest, MutualAuthenticationChecksTheServersAccount) {
  RPC_BINDING_HANDLE b = Bind(0);
  RPC_SECURITY_QOS qos = {RPC_C_SECURITY_QOS_VERSION_1, RPC_C_QOS_CAPABILITIES_MUTUAL_AUTH, RPC_C_QOS_IDENTITY_DYNAMIC,
                          RPC_C_IMP_LEVEL_IMPERSONATE};
  // The server runs in this process, so its account is root's when the test runs as root. The name
  // that should match depends on that, and the other name must not match.
  const bool root = geteuid() == 0;
  ASSERT_EQ(RPC_S_OK, RpcBindingSetAuthInfoExW(b, W(root ? u"NT AUTHORITY\\SYSTEM" : u"nobody"),
                                               RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_AUTHN_WINNT, nullptr, 0, &qos));
  EXPECT_EQ(root ? 0 : static_cast<LONG>(SEC_E_WRONG_PRINCIPAL), Outcome([&] { return t::Null(b); }));
  ASSERT_EQ(RPC_S_OK, RpcBindingSetAuthInfoExW(b, W(root ? u"nobody" : u"NT AUTHORITY\\SYSTEM"),
                                               RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_AUTHN_WINNT, nullptr, 0, &qos));
  // In the non-root run, neither name is the test account, so both calls are refused.
  EXPECT_EQ(SEC_E_WRONG_PRINCIPAL, Outcome([&] { return t::Null(b); }));
}

TEST_F(RpcRuntimeTest, AStoppedThreadsCallIsCancelled) {
  RPC_BINDING_HANDLE b = Bind();
  TheGate().shut = true;
  struct Arg {
    RPC_BINDING_HANDLE b;
    LONG result;
  } arg{b, 0};
  // A captureless lambda serves as the thread routine. arg outlives the thread because the test
  // waits for it before reading result.
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* a = static_cast<Arg*>(p);
        a->result = Outcome([&] { return t::Null(a->b); });
        return 0;
      },
      &arg, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  // The thread is stopped only after its call reached the server, so the stop cancels a call in
  // progress.
  ASSERT_TRUE(TheGate().WaitInside(1));
  ASSERT_TRUE(vemto_platform::RaiseThreadStop(thread));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 10000));
  CloseHandle(thread);
  // The gate opens only after the cancelled call returned, so the cancel did not depend on the
  // server finishing.
  EXPECT_EQ(RPC_S_CALL_CANCELLED, arg.result);
  TheGate().Open();
  // The binding connects anew for its next call.
  EXPECT_EQ(0, t::Null(b));
}

// ---- clients in processes of their own ---------------------------------------------------------------

using vemto_platform::TestChild;

TEST_F(RpcRuntimeTest, AClientKilledWithSigkillHasItsContextRunDown) {
  TestChild child;
  // A client process opens a context at level 6, prints its Ping value, then waits to be killed.
  ASSERT_TRUE(child.Start({VEMTO_RPC_TEST_CLIENT, "--level", "6", "open", "ping", "wait"}));
  EXPECT_EQ("open ok 0", child.ReadLine());
  const std::string ping = child.ReadLine();
  ASSERT_EQ(0u, ping.rfind("ping ok ", 0)) << ping;
  // Skips the 8 characters of "ping ok " to parse the context value.
  const intptr_t value = std::stol(ping.substr(8));
  ASSERT_EQ("waiting", child.ReadLine());
  // The context stays live while the client holds the connection.
  EXPECT_FALSE(TheRundowns().Seen(value));
  child.Kill(SIGKILL);
  // 128 + signal is how Wait reports a child ended by that signal.
  EXPECT_EQ(128 + SIGKILL, child.Wait());
  EXPECT_TRUE(TheRundowns().WaitFor(value));
}

TEST_F(RpcRuntimeTest, ImpersonatedWritesToTheMachineHiveHaveTheCallersRights) {
  if (geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
  TestChild admin, user;
  ASSERT_TRUE(admin.Start({VEMTO_RPC_TEST_CLIENT, "--level", "6", "write", "FromRoot"}));
  EXPECT_EQ("write ok 0", admin.ReadLine());
  // The second child runs as uid 65534 and afterwards asks who its caller is.
  ASSERT_TRUE(user.Start({VEMTO_RPC_TEST_CLIENT, "--uid", "65534", "--level", "6", "write", "FromNobody", "caller"}));
  // The server's impersonated write is refused with that account's rights.
  EXPECT_EQ("write ok " + std::to_string(ERROR_ACCESS_DENIED), user.ReadLine());
  // The caller is the child process, as the kernel names it.
  EXPECT_EQ("caller ok 0 " + std::to_string(user.pid()) + " 6", user.ReadLine());
  EXPECT_EQ(0, user.Wait());
  EXPECT_EQ(0, admin.Wait());

  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\RpcTest", 0, KEY_READ, &key));
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, u"FromRoot", nullptr, nullptr, nullptr, nullptr));
  // Only root's value exists; the other account's write left nothing.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(key, u"FromNobody", nullptr, nullptr, nullptr, nullptr));
  RegCloseKey(key);
}

// ---- bytes that are not requests -------------------------------------------------------------------

class RawClient {
 public:
  // Speaks the wire protocol directly over the endpoint socket, without the runtime's client side.
  explicit RawClient(const std::u16string& endpoint) {
    std::string path;
    // The result is ignored; for a bad name the path stays empty, connect fails and connected() is
    // false.
    rpc::EndpointSocketPath(endpoint, &path);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path.c_str());
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv = {10, 0};
    // A 10 s receive timeout makes a read that would block return -1, so Read and Closed give
    // false instead of hanging a test.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void Send(const std::vector<uint8_t>& bytes) { ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fd_, bytes.data(), bytes.size())); }
  static std::vector<uint8_t> Frame(rpc::Frame type, uint32_t callId, const std::vector<uint8_t>& body,
                                    uint32_t announced = UINT32_MAX) {
    std::vector<uint8_t> f(rpc::kHeaderSize);
    // announced lets the header claim a length other than the body's. UINT32_MAX means the body's
    // own size, so that exact value cannot be announced.
    rpc::PutHeader(f.data(), type, callId, announced == UINT32_MAX ? static_cast<uint32_t>(body.size()) : announced);
    f.insert(f.end(), body.begin(), body.end());
    return f;
  }
  static std::vector<uint8_t> BindBody(uint32_t level) {
    // Fixed part only, zero-filled: level at offset 0, service at 4, impersonation at 8. The field
    // at 16 holds the principal's length in UTF-16 units, as the longest-bind case sets it.
    std::vector<uint8_t> b(rpc::kBindFixedSize, 0);
    rpc::PutU32(b.data(), level);
    rpc::PutU32(b.data() + 4, RPC_C_AUTHN_WINNT);
    rpc::PutU32(b.data() + 8, RPC_C_IMP_LEVEL_IMPERSONATE);
    return b;
  }
  static std::vector<uint8_t> Request(unsigned proc, const std::vector<uint8_t>& stub) {
    std::vector<uint8_t> b(rpc::kRequestHeaderSize);
    // Shared interface id at version 1.0, so only the procedure number and stub vary.
    rpc::RequestHeader rh{t::kInterfaceId.SyntaxGUID, 1, 0, static_cast<uint16_t>(proc)};
    rpc::PutRequestHeader(b.data(), rh);
    b.insert(b.end(), stub.begin(), stub.end());
    return b;
  }
  // The next frame's type and status (faults, naks), or false when the connection ended.
  bool Read(rpc::Frame* type, RPC_STATUS* status) {
    uint8_t h[rpc::kHeaderSize];
    if (!ReadN(h, sizeof h)) return false;
    rpc::FrameHeader fh;
    // A header the parser refuses ends the read as if the connection had ended.
    if (rpc::ParseHeader(h, &fh) != RPC_S_OK) return false;
    std::vector<uint8_t> body(fh.length);
    if (!ReadN(body.data(), body.size())) return false;
    *type = fh.type;
    *status = body.size() >= 4 ? static_cast<RPC_STATUS>(rpc::GetU32(body.data())) : 0;
    return true;
  }
  bool Closed() {
    char c;
    // True only on end of stream; a byte that arrives or a timeout gives false.
    return read(fd_, &c, 1) == 0;
  }

 private:
  bool ReadN(uint8_t* p, size_t n) {
    while (n) {
      // Loops over short reads; 0 (end) or -1 (timeout, error) fails the whole read.
      const ssize_t k = read(fd_, p, n);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  int fd_;
  bool connected_ = false;
};

// Each case gets its own connection and a good bind first. The bad frame must draw a fault and
// close that connection, while other clients are still served.
TEST_F(RpcRuntimeTest, MalformedTruncatedAndOversizedRequestsGetAFaultAndLoseTheirConnection) {
  const std::u16string ep = Endpoint();
  // A good Echo request's stub data: the text "hi".
  std::vector<uint8_t> echo = {3, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 'h', 0, 'i', 0, 0, 0};
  struct Case {
    const char* what;
    std::vector<uint8_t> after;  // sent after a good bind
    RPC_STATUS fault;
  };
  std::vector<uint8_t> badVersion = RawClient::Frame(rpc::Frame::kRequest, 1, RawClient::Request(t::kEcho, echo));
  // The first header byte is altered so the frame is not one the server recognises.
  badVersion[0] = 9;
  std::vector<uint8_t> truncatedStub = echo;
  // 18 stub bytes cut to 14, inside the text.
  truncatedStub.resize(14);
  std::vector<uint8_t> hugeCount = echo;
  // Two four-byte fields of the stub are set to FF FF FF 7F, a count far beyond the 18 bytes sent.
  hugeCount[8] = 0xFF;
  hugeCount[9] = 0xFF;
  hugeCount[10] = 0xFF;
  hugeCount[11] = 0x7F;
  hugeCount[0] = 0xFF;
  hugeCount[1] = 0xFF;
  hugeCount[2] = 0xFF;
  hugeCount[3] = 0x7F;
  // The oversized case announces kMaxMessageSize + 1 with no body; it is refused on its header
  // alone.
  const Case cases[] = {
      {"not our frame", badVersion, RPC_S_PROTOCOL_ERROR},
      {"longer than the maximum message",
       RawClient::Frame(rpc::Frame::kRequest, 1, {}, rpc::kMaxMessageSize + 1), RPC_S_PROTOCOL_ERROR},
      {"shorter than a request header", RawClient::Frame(rpc::Frame::kRequest, 1, {1, 2, 3}), RPC_S_PROTOCOL_ERROR},
      {"stub data cut short", RawClient::Frame(rpc::Frame::kRequest, 1, RawClient::Request(t::kEcho, truncatedStub)),
       RPC_X_BAD_STUB_DATA},
      {"a count larger than the message",
       RawClient::Frame(rpc::Frame::kRequest, 1, RawClient::Request(t::kEcho, hugeCount)), RPC_X_BAD_STUB_DATA},
      {"a second bind", RawClient::Frame(rpc::Frame::kBind, 1, RawClient::BindBody(2)), RPC_S_PROTOCOL_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient raw(ep);
    ASSERT_TRUE(raw.connected());
    raw.Send(RawClient::Frame(rpc::Frame::kBind, 0, RawClient::BindBody(RPC_C_AUTHN_LEVEL_PKT_PRIVACY)));
    rpc::Frame type;
    RPC_STATUS status;
    ASSERT_TRUE(raw.Read(&type, &status));
    ASSERT_EQ(rpc::Frame::kBindAck, type);
    raw.Send(c.after);
    ASSERT_TRUE(raw.Read(&type, &status));
    EXPECT_EQ(rpc::Frame::kFault, type);
    EXPECT_EQ(c.fault, status);
    EXPECT_TRUE(raw.Closed());
    // Everyone else is still served.
    EXPECT_EQ(0, t::Null(Bind()));
  }

  // Before the bind: a request, a bind that is not one, a frame longer than the longest bind
  // (turned away on its header, with no buffer for what it announces) and a level above packet
  // privacy are turned away at once; the longest bind is taken.
  std::vector<uint8_t> longest = RawClient::BindBody(RPC_C_AUTHN_LEVEL_PKT_PRIVACY);
  // Sets the principal length to the maximum and appends that many 2-byte units, so this bind is
  // the longest the server accepts.
  rpc::PutU32(longest.data() + 16, rpc::kMaxPrincipalUnits);
  for (uint32_t i = 0; i < rpc::kMaxPrincipalUnits; ++i) longest.insert(longest.end(), {'a', 0});
  const struct {
    const char* what;
    std::vector<uint8_t> first;
    rpc::Frame answer;
    RPC_STATUS status;
  } firsts[] = {
      {"a request", RawClient::Frame(rpc::Frame::kRequest, 1, RawClient::Request(t::kNull, {})), rpc::Frame::kBindNak,
       RPC_S_PROTOCOL_ERROR},
      {"a bind too short", RawClient::Frame(rpc::Frame::kBind, 0, {1, 2}), rpc::Frame::kBindNak, RPC_S_PROTOCOL_ERROR},
      {"a frame one byte longer than the longest bind",
       RawClient::Frame(rpc::Frame::kBind, 0, {}, static_cast<uint32_t>(longest.size() + 1)), rpc::Frame::kBindNak,
       RPC_S_PROTOCOL_ERROR},
      {"a request of the largest message size", RawClient::Frame(rpc::Frame::kRequest, 0, {}, rpc::kMaxMessageSize),
       rpc::Frame::kBindNak, RPC_S_PROTOCOL_ERROR},
      {"a level above packet privacy", RawClient::Frame(rpc::Frame::kBind, 0, RawClient::BindBody(7)),
       rpc::Frame::kBindNak, RPC_S_UNKNOWN_AUTHN_LEVEL},
      {"the longest bind", RawClient::Frame(rpc::Frame::kBind, 0, longest), rpc::Frame::kBindAck, RPC_S_OK},
  };
  // Fresh connections with nothing sent before. Each must be refused with a nak and closed, except
  // the longest bind, which is acked and not checked further.
  for (const auto& c : firsts) {
    SCOPED_TRACE(c.what);
    RawClient raw(ep);
    raw.Send(c.first);
    rpc::Frame type;
    RPC_STATUS status;
    ASSERT_TRUE(raw.Read(&type, &status));
    EXPECT_EQ(c.answer, type);
    if (c.answer == rpc::Frame::kBindAck) continue;
    EXPECT_EQ(c.status, status);
    EXPECT_TRUE(raw.Closed());
  }
  // A good request over the raw connection is answered (the cases above are not false alarms).
  RawClient raw(ep);
  raw.Send(RawClient::Frame(rpc::Frame::kBind, 0, RawClient::BindBody(RPC_C_AUTHN_LEVEL_PKT_PRIVACY)));
  rpc::Frame type;
  RPC_STATUS status;
  ASSERT_TRUE(raw.Read(&type, &status));
  raw.Send(RawClient::Frame(rpc::Frame::kRequest, 7, RawClient::Request(t::kEcho, echo)));
  ASSERT_TRUE(raw.Read(&type, &status));
  EXPECT_EQ(rpc::Frame::kResponse, type);
}

TEST_F(RpcRuntimeTest, RequestsFromAnotherProcessOnAnInheritedSocketAreRefused) {
  RawClient raw(Endpoint());
  raw.Send(RawClient::Frame(rpc::Frame::kBind, 0, RawClient::BindBody(RPC_C_AUTHN_LEVEL_PKT_PRIVACY)));
  rpc::Frame type;
  RPC_STATUS status;
  ASSERT_TRUE(raw.Read(&type, &status));
  ASSERT_EQ(rpc::Frame::kBindAck, type);
  // A child sends over the connection this process made: the server must not take it for us.
  const std::vector<uint8_t> request = RawClient::Frame(rpc::Frame::kRequest, 1, RawClient::Request(t::kNull, {}));
  // The child writes on the parent's connection and exits without reading. The parent then reads
  // the fault the server sent for it.
  const pid_t child = fork();
  if (child == 0) {
    const ssize_t n = write(raw.fd(), request.data(), request.size());
    _exit(n == static_cast<ssize_t>(request.size()) ? 0 : 1);
  }
  int st = 0;
  waitpid(child, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  ASSERT_TRUE(raw.Read(&type, &status));
  EXPECT_EQ(rpc::Frame::kFault, type);
  // The server refuses the request as ACCESS_DENIED and closes the connection the parent still
  // holds.
  EXPECT_EQ(RPC_S_ACCESS_DENIED, status);
  EXPECT_TRUE(raw.Closed());
}

// ---- who is behind a connection, and how many --------------------------------------------------------

// The runtime's refusals as the system log receives them.
class RefusalLog {
 public:
  // Points the runtime's log output at a test datagram socket for as long as this object lives.
  RefusalLog() { setenv("VEMTO_SYSLOG_SOCKET", socket_.path().c_str(), 1); }
  ~RefusalLog() { unsetenv("VEMTO_SYSLOG_SOCKET"); }
  // The next line that holds `text` within 10 s; empty when none came.
  std::string Next(const std::string& text) {
    std::string line;
    // Each receive waits up to 10 s and skips lines without the text; unrelated lines keep the
    // search going past 10 s.
    while (socket_.Receive(&line, 10000))
      if (line.find(text) != std::string::npos) return line;
    return "";
  }
  // How many lines holding `text` came within `ms`.
  int Count(const std::string& text, int ms) {
    int n = 0;
    std::string line;
    while (socket_.Receive(&line, ms)) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  vemto_platform::TestDatagramSocket socket_{"rpc-refusals"};
};

bool MachineValueExists(const char16_t* name) {
  HKEY key = nullptr;
  // A missing key also reads as the value being absent.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\RpcTest", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  const bool found = RegQueryValueExW(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  RegCloseKey(key);
  return found;
}

TEST_F(RpcRuntimeTest, ARequestSentByAnotherProgramInTheConnectingProcessIsRefused) {
  RefusalLog log;
  std::string path;
  ASSERT_TRUE(rpc::EndpointSocketPath(Endpoint(), &path));
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, path.c_str());
  const std::vector<uint8_t> bind =
      RawClient::Frame(rpc::Frame::kBind, 0, RawClient::BindBody(RPC_C_AUTHN_LEVEL_PKT_PRIVACY));
  // WriteMachineValue("ex"): written only if the server runs it.
  const std::vector<uint8_t> stub = {3, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 'e', 0, 'x', 0, 0, 0};
  const std::vector<uint8_t> request = RawClient::Frame(rpc::Frame::kRequest, 1, RawClient::Request(t::kWrite, stub));
  // The framed request goes into a file, so another program can send it without any RPC code.
  const std::string requestFile = root_.path() + "/request.bin";
  {
    std::ofstream out(requestFile, std::ios::binary);
    out.write(reinterpret_cast<const char*>(request.data()), static_cast<std::streamsize>(request.size()));
  }
  // A process connects and binds as this program, then runs another (cat) which sends the
  // request over the connection: same process id, same account, another program.
  const pid_t child = fork();
  // Exit 3 marks a failed connect, bind or ack read, or a failed redirect to stdout; exit 4 marks
  // a failed exec. Either fails the assertion below.
  if (child == 0) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    uint8_t ack[20];
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        write(fd, bind.data(), bind.size()) != static_cast<ssize_t>(bind.size()) ||
        read(fd, ack, sizeof ack) != static_cast<ssize_t>(sizeof ack) || dup2(fd, 1) != 1)
      _exit(3);
    // cat writes the request file to stdout, which is now the bound socket.
    execl("/bin/cat", "cat", requestFile.c_str(), static_cast<char*>(nullptr));
    _exit(4);
  }
  int st = 0;
  waitpid(child, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_NE("", log.Next("no longer runs the program it connected with"));
  // The refused request's procedure never ran, so the value is absent.
  EXPECT_FALSE(MachineValueExists(u"ex"));
  // The same request from the process that bound is served.
  EXPECT_EQ(0, t::WriteMachineValue(Bind(), u"ex"));
  EXPECT_TRUE(MachineValueExists(u"ex"));
}

TEST_F(RpcRuntimeTest, AConnectionThatDoesNotBindInTimeIsClosed) {
  RefusalLog log;
  vemto_platform::ManualClock clock;
  // The first limit is the bind deadline in clock milliseconds, as the 2999 + 1 steps below show;
  // the second is the per-account connection count.
  vemto_platform::RpcServerSetConnectionLimits({3000, 16});
  RawClient idle(Endpoint());
  ASSERT_TRUE(idle.connected());
  // Waits until the server has armed its deadline on the manual clock, so the advances below count
  // toward it.
  ASSERT_TRUE(clock.WaitForTimedWaiters(1));
  clock.AdvanceMs(2999);
  pollfd p = {idle.fd(), POLLIN, 0};
  // At 2999 ms the socket is still silent and open: poll reports nothing within 100 ms.
  EXPECT_EQ(0, poll(&p, 1, 100)) << "closed before its time";
  clock.AdvanceMs(1);
  EXPECT_TRUE(idle.Closed());
  EXPECT_NE("", log.Next("did not bind in time"));
  // Empty limits restore the defaults for the rest of the test and the next one.
  vemto_platform::RpcServerSetConnectionLimits({});
  // A client that binds is served with no hurry.
  EXPECT_EQ(0, t::Null(Bind()));
}

TEST_F(RpcRuntimeTest, AnAccountBeyondItsConnectionLimitIsClosedAtOnceAndRootIsStillServed) {
  RefusalLog log;
  vemto_platform::RpcServerSetConnectionLimits({5000, 3});
  std::string path;
  ASSERT_TRUE(rpc::EndpointSocketPath(Endpoint(), &path));
  // An unprivileged account opens 6 connections and holds them.
  vemto_platform::ConnectionFlood flood(65534, path, 6);
  EXPECT_EQ(3, flood.ClosedAtOnce());
  // Root is served while that account holds its connections.
  EXPECT_EQ(0, t::Null(Bind()));
  // The three refusals are expected to give exactly one log line.
  EXPECT_EQ(1, log.Count("connections, the most one account may", 300));
  EXPECT_TRUE(flood.End());
  vemto_platform::RpcServerSetConnectionLimits({});
}

// ---- string bindings and binding settings ------------------------------------------------------------

TEST(RpcBinding, StringBindingsComposeAndParse) {
  TestRoot root;
  RPC_WSTR text = nullptr;
  ASSERT_EQ(RPC_S_OK, RpcStringBindingComposeW(nullptr, W(u"ncalrpc"), nullptr, W(u"VemtoFltRedirSrv"), nullptr, &text));
  // An endpoint is written in brackets after the protseq.
  EXPECT_EQ(u"ncalrpc:[VemtoFltRedirSrv]", std::u16string(text));
  RpcStringFreeW(&text);
  EXPECT_EQ(nullptr, text);
  ASSERT_EQ(RPC_S_OK, RpcStringBindingComposeW(nullptr, W(u"ncalrpc"), nullptr, nullptr, nullptr, &text));
  EXPECT_EQ(u"ncalrpc:", std::u16string(text));
  RpcStringFreeW(&text);
  ASSERT_EQ(RPC_S_OK, RpcStringBindingComposeW(nullptr, W(u"ncalrpc"), nullptr, W(u"a[b]"), nullptr, &text));
  // Brackets inside an endpoint are escaped with a backslash.
  EXPECT_EQ(u"ncalrpc:[a\\[b\\]]", std::u16string(text));
  RpcStringFreeW(&text);

  struct Case {
    const char16_t* text;
    RPC_STATUS status;
    const char16_t* endpoint;
  };
  // Each text with the status and endpoint expected. Only the nil object UUID is accepted, and
  // only a local, empty network address.
  const Case cases[] = {
      {u"ncalrpc:", RPC_S_OK, u""},
      {u"ncalrpc:[SNVemtoDialerRpcEndPoint]", RPC_S_OK, u"SNVemtoDialerRpcEndPoint"},
      {u"ncalrpc:[endpoint=Named]", RPC_S_OK, u"Named"},
      {u"00000000-0000-0000-0000-000000000000@ncalrpc:", RPC_S_OK, u""},
      {u"ncalrpc", RPC_S_INVALID_STRING_BINDING, nullptr},
      {u"ncalrpc:[open", RPC_S_INVALID_STRING_BINDING, nullptr},
      {u"ncalrpc:[a]b]", RPC_S_INVALID_STRING_BINDING, nullptr},
      {u"not-a-uuid@ncalrpc:", RPC_S_INVALID_STRING_UUID, nullptr},
      {u"12345678-1234-1234-1234-123456789abc@ncalrpc:", RPC_S_CANNOT_SUPPORT, nullptr},
      {u":", RPC_S_INVALID_RPC_PROTSEQ, nullptr},
      {u"ncacn_ip_tcp:host[80]", RPC_S_PROTSEQ_NOT_SUPPORTED, nullptr},
      {u"ncalrpc:otherhost.example", RPC_S_INVALID_NET_ADDR, nullptr},
      {u"ncalrpc:[../../etc/passwd]", RPC_S_INVALID_ENDPOINT_FORMAT, nullptr},
      {u"ncalrpc:[ep,Security=x]", RPC_S_INVALID_NETWORK_OPTIONS, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
    // Preset to a nonzero value, so the check that failure sets it to null means something.
    RPC_BINDING_HANDLE b = reinterpret_cast<RPC_BINDING_HANDLE>(1);
    EXPECT_EQ(c.status, RpcBindingFromStringBindingW(W(c.text), &b));
    if (c.status != RPC_S_OK) {
      EXPECT_EQ(nullptr, b);
      continue;
    }
    auto obj = rpc::Bindings().Find(b);
    ASSERT_TRUE(obj);
    EXPECT_EQ(c.endpoint, static_cast<rpc::ClientBinding&>(*obj).endpoint);
    // The handle value is kept after the free nulls b, to show a second free of it is refused.
    RPC_BINDING_HANDLE copy = b;
    EXPECT_EQ(RPC_S_OK, RpcBindingFree(&b));
    EXPECT_EQ(nullptr, b);
    EXPECT_EQ(RPC_S_INVALID_BINDING, RpcBindingFree(&copy));
  }
}

TEST(RpcBinding, AuthenticationSettingsOutsideWhatTheRuntimeDoesAreRefused) {
  TestRoot root;
  RPC_BINDING_HANDLE b = nullptr;
  ASSERT_EQ(RPC_S_OK, RpcBindingFromStringBindingW(W(u"ncalrpc:"), &b));
  RPC_SECURITY_QOS good = {RPC_C_SECURITY_QOS_VERSION_1, 0, 0, RPC_C_IMP_LEVEL_IMPERSONATE};
  RPC_SECURITY_QOS badVersion = {7, 0, 0, 0};
  RPC_SECURITY_QOS badCaps = {RPC_C_SECURITY_QOS_VERSION_1, 0x20, 0, 0};
  // Any non-null identity is refused, whatever it points to.
  int identity = 0;
  struct Case {
    ULONG level, service;
    void* identity;
    RPC_SECURITY_QOS* qos;
    RPC_STATUS status;
  };
  // Level 7, service 16, a bad QOS version and unsupported capability bits are refused; level
  // DEFAULT with service DEFAULT is accepted.
  const Case cases[] = {
      {RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_AUTHN_WINNT, nullptr, &good, RPC_S_OK},
      {RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_AUTHN_DEFAULT, nullptr, nullptr, RPC_S_OK},
      {7, RPC_C_AUTHN_WINNT, nullptr, nullptr, RPC_S_UNKNOWN_AUTHN_LEVEL},
      {RPC_C_AUTHN_LEVEL_PKT_PRIVACY, 16, nullptr, nullptr, RPC_S_UNKNOWN_AUTHN_SERVICE},
      {RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_AUTHN_WINNT, &identity, nullptr, RPC_S_CANNOT_SUPPORT},
      {RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_AUTHN_WINNT, nullptr, &badVersion, RPC_S_INVALID_ARG},
      {RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_AUTHN_WINNT, nullptr, &badCaps, RPC_S_CANNOT_SUPPORT},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.status, RpcBindingSetAuthInfoExW(b, nullptr, c.level, c.service, c.identity, 0, c.qos));
  EXPECT_EQ(RPC_S_OK, RpcBindingFree(&b));
  // b is null after the free, so the call is refused as an invalid binding.
  EXPECT_EQ(RPC_S_INVALID_BINDING, RpcBindingSetAuthInfoExW(b, nullptr, 6, 10, nullptr, 0, nullptr));
  // Outside a call there is no current caller.
  ULONG pid = 0;
  // These are checked on a thread that is in no call, so each reports that none is active.
  EXPECT_EQ(RPC_S_NO_CALL_ACTIVE, I_RpcBindingInqLocalClientPID(nullptr, &pid));
  EXPECT_EQ(RPC_S_NO_CALL_ACTIVE, RpcImpersonateClient(nullptr));
  EXPECT_EQ(RPC_S_NO_CALL_ACTIVE, RpcRevertToSelf());
}

}  // namespace
