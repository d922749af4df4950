#include "servicehost/service_module.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "base/recording_log.h"
#include "base/reg_access.h"
#include "platform/testing/rpc_test_interface.h"
#include "platform/testing/test_child.h"
#include "platform/testing/test_dgram_socket.h"
#include "platform/testing/test_root.h"

namespace vemto_platform {
namespace {
const StringResource kStrings[] = {
    {20000, u"TestService"},
    {101, u"Test Service Display"},
    {102, u"Test service description"},
};
}  // namespace
extern const ProgramResources kProgramResources = {kStrings, 3, false, 0, 0, 0, 0};
}  // namespace vemto_platform

namespace {

// An RPC server whose start and stop succeed or fail as the test says.
struct FakeRPCServer {
  static FakeRPCServer* GetInstance() {
    static FakeRPCServer server;
    return &server;
  }
  bool StartListeningAsync() {
    ++starts;
    return startResult;
  }
  bool Stop() {
    ++stops;
    return stopResult;
  }
  void SetLimits(const BaseRPCServer::Limits& l) { limits = l; }
  BaseRPCServer::Limits limits;
  int starts = 0, stops = 0;
  bool startResult = true, stopResult = true;
};

#define TEST_EVENT_SOURCES u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application"
const ATL::RegistryScriptKey kKeys[] = {
    {HKEY_LOCAL_MACHINE, u"SYSTEM", true},
    {HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet", true},
    {HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services", true},
    {HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\EventLog", true},
    {HKEY_LOCAL_MACHINE, TEST_EVENT_SOURCES, true},
    {HKEY_LOCAL_MACHINE, TEST_EVENT_SOURCES u"\\TestService", false},
};
const ATL::RegistryScriptValue kValues[] = {
    {HKEY_LOCAL_MACHINE, TEST_EVENT_SOURCES u"\\TestService", u"EventMessageFile", REG_SZ, u"%MODULE%"},
    {HKEY_LOCAL_MACHINE, TEST_EVENT_SOURCES u"\\TestService", u"TypesSupported", REG_DWORD, u"7"},
    {HKEY_LOCAL_MACHINE, TEST_EVENT_SOURCES u"\\TestService", u"AppId", REG_SZ, u"%APPID%"},
};
const ATL::RegistryScript kScript = {kKeys, 6, kValues, 3};
const WCHAR kAppId[] = u"{0A1B2C3D-1111-2222-3333-444455556666}";

class TestModule : public VemtoAtlBasedRPCService<TestModule, FakeRPCServer, 20000, 102, 101> {
 public:
  TestModule() { server().starts = server().stops = 0; server().startResult = server().stopResult = true; }
  static LPCWSTR GetAppIdT() { return kAppId; }
  HRESULT UpdateRegistryAppId(BOOL bRegister) { return UpdateRegistryFromScript(kScript, bRegister != FALSE); }
  void AddCommonRGSReplacements(std::vector<ATL::RegistryReplacement>& r) override {
    CAtlModule::AddCommonRGSReplacements(r);
    r.push_back(ATL::RegistryReplacement{u"APPID", CString(kAppId)});
  }
  DWORD OnServiceStart() {
    ++serviceStarts;
    return ERROR_CALL_NOT_IMPLEMENTED;
  }
  void RunMessageLoop() { loopRan = true; }
  void RequestStop() { ++stopRequests; }
  static FakeRPCServer& server() { return *FakeRPCServer::GetInstance(); }

  int serviceStarts = 0, stopRequests = 0;
  bool loopRan = false;
};

CString Text(HKEY root, LPCWSTR key, LPCWSTR value) { return SGetRegistryAsString(root, key, value, u"<none>"); }

bool KeyExists(HKEY root, LPCWSTR key) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

const WCHAR kAppIdKey[] = u"AppID\\{0A1B2C3D-1111-2222-3333-444455556666}";
const WCHAR kSourceKey[] = TEST_EVENT_SOURCES u"\\TestService";

}  // namespace

TEST(ServiceModuleCommandLine, RegistrationSwitchesAreHandledAndEndTheProgram) {
  vemto_platform::TestRoot root(vemto_platform::TestRoot::WithDrive{});
  URecordingLog log;
  TestModule module;
  HRESULT hr = E_FAIL;

  // No switch (or only others): go on.
  for (const WCHAR* line : {u"prog", u"prog -debug", u"\"C:\\dir-RegServer\\prog\" x-Service"}) {
    EXPECT_TRUE(module.ParseCommandLine(line, &hr)) << vemto_platform::Utf16ToUtf8(line);
    EXPECT_EQ(S_OK, hr);
  }

  // RegServer: the event source and the AppID key without LocalService; nothing installed.
  EXPECT_FALSE(module.ParseCommandLine(u"prog /regserver -debug", &hr));
  EXPECT_EQ(S_OK, hr);
  WCHAR self[1024];
  GetModuleFileNameW(nullptr, self, 1024);
  EXPECT_EQ(CString(self), Text(HKEY_LOCAL_MACHINE, kSourceKey, u"EventMessageFile"));
  EXPECT_EQ(CString(u"7"), Text(HKEY_LOCAL_MACHINE, kSourceKey, u"TypesSupported"));
  EXPECT_EQ(CString(kAppId), Text(HKEY_LOCAL_MACHINE, kSourceKey, u"AppId"));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, kAppIdKey));
  EXPECT_EQ(CString(u"<none>"), Text(HKEY_CLASSES_ROOT, kAppIdKey, u"LocalService"));
  EXPECT_FALSE(module.IsInstalled());

  // Service: also LocalService and the service itself.
  EXPECT_FALSE(module.ParseCommandLine(u"prog -SERVICE", &hr));
  EXPECT_EQ(S_OK, hr);
  EXPECT_EQ(CString(u"TestService"), Text(HKEY_CLASSES_ROOT, kAppIdKey, u"LocalService"));
  EXPECT_TRUE(module.IsInstalled());
  EXPECT_EQ(CString(u"Test service description"),
            Text(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\TestService", u"Description"));
  EXPECT_EQ(CString(u"Test Service Display"),
            Text(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\TestService", u"DisplayName"));
  EXPECT_EQ(CString(u"RPCSS"),
            Text(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\TestService", u"DependOnService"));
  EXPECT_TRUE(log.contains("Service TestService succesfully installed"));

  // Service again: the installed service is deleted and made again with the current path.
  HKEY key = openKeyForWriteW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\TestService");
  const WCHAR old[] = u"\"Z:\\old\\prog\"";
  RegSetValueExW(key, u"ImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(old), sizeof old);
  RegCloseKey(key);
  EXPECT_FALSE(module.ParseCommandLine(u"prog -Service", &hr));
  EXPECT_EQ(S_OK, hr);
  EXPECT_EQ(CString(u"\"") + self + u"\"",
            Text(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\TestService", u"ImagePath"));
  EXPECT_TRUE(log.contains("Service TestService succesfully uninstalled"));

  // RegServer on an installed service uninstalls it and takes LocalService away.
  EXPECT_FALSE(module.ParseCommandLine(u"prog -RegServer", &hr));
  EXPECT_FALSE(module.IsInstalled());
  EXPECT_EQ(CString(u"<none>"), Text(HKEY_CLASSES_ROOT, kAppIdKey, u"LocalService"));

  // UnregServer: the event source goes, the keys above it stay.
  module.ParseCommandLine(u"prog -Service", &hr);
  EXPECT_FALSE(module.ParseCommandLine(u"prog -UnregServer", &hr));
  EXPECT_EQ(S_OK, hr);
  EXPECT_FALSE(module.IsInstalled());
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kSourceKey));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, TEST_EVENT_SOURCES));
  EXPECT_EQ(CString(u"<none>"), Text(HKEY_CLASSES_ROOT, kAppIdKey, u"LocalService"));
}

TEST(ServiceModuleStart, AppIdDecidesAndTheDispatcherNeedsAManager) {
  vemto_platform::TestRoot root(vemto_platform::TestRoot::WithDrive{});
  URecordingLog log;
  TestModule module;
  const int kNoManager = static_cast<int>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  {
    // Under a service manager, not registered: the service is reported stopped with the error, and
    // the exit code says which registration is missing.
    vemto_platform::TestDatagramSocket manager("notify");
    setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
    EXPECT_EQ(-1, module.Start(0));  // never registered: the AppID key cannot be opened
    std::string message, all;
    while (manager.Receive(&message, 0)) all += message + "\n";
    EXPECT_NE(std::string::npos, all.find("STATUS=Stopped")) << all;
    HRESULT hr;
    module.ParseCommandLine(u"prog -RegServer", &hr);  // the AppID without its LocalService value
    EXPECT_EQ(static_cast<int>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)), module.Start(0));
    module.ParseCommandLine(u"prog -UnregServer", &hr);
    unsetenv("NOTIFY_SOCKET");
  }
  EXPECT_FALSE(log.contains("was started by no service manager"));
  EXPECT_EQ(0, module.serviceStarts);

  // Started from a terminal: error 1063 and a line that says what to do, registered or not.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(kNoManager, module.Start(0));
  EXPECT_TRUE(log.contains("GetRegistryAsStringW(HKEY_CLASSES_ROOT, AppID, AppID\\{0A1B2C3D"));
  HRESULT hr;
  module.ParseCommandLine(u"prog -RegServer", &hr);
  EXPECT_EQ(kNoManager, module.Start(0));
  module.ParseCommandLine(u"prog -Service", &hr);
  EXPECT_EQ(kNoManager, module.Start(0));
  EXPECT_TRUE(log.contains("::StartServiceCtrlDispatcher() failed: 1063 error"));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos,
            printed.find("was started by no service manager (error 1063, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT). It "
                         "is not installed either: install it with -Service (as root), or run it in this terminal "
                         "with -debug.\n"))
      << printed;
  EXPECT_NE(std::string::npos, printed.find("(error 1063, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT). Start it with: "
                                            "systemctl start "))
      << printed;
  EXPECT_EQ(0, module.serviceStarts);
  module.ParseCommandLine(u"prog -UnregServer", &hr);
}

TEST(ServiceModuleControl, HandlersAndTheRpcServer) {
  URecordingLog log;
  vemto_platform::TestDatagramSocket syslog("syslog");
  setenv("VEMTO_SYSLOG_SOCKET", syslog.path().c_str(), 1);
  TestModule module;
  FakeRPCServer& server = TestModule::server();

  // The run: running, start hook, RPC server, the work, stop.
  EXPECT_EQ(0, module.Run());
  EXPECT_EQ(1, module.serviceStarts);
  EXPECT_TRUE(module.loopRan);
  EXPECT_EQ(1, server.starts);
  EXPECT_EQ(1, server.stops);
  EXPECT_FALSE(module.rpcServerStarted);
  EXPECT_EQ(SERVICE_STOP_PENDING, module.m_status.dwCurrentState) << "stopped is reported after the run";
  EXPECT_EQ(kServiceStopWaitHintMs, module.m_status.dwWaitHint);

  // Stop only asks and reports stop pending with a wait hint.
  module.Handler(SERVICE_CONTROL_STOP);
  EXPECT_EQ(1, module.stopRequests);
  EXPECT_EQ(SERVICE_STOP_PENDING, module.m_status.dwCurrentState);
  EXPECT_EQ(1, server.stops) << "a stopped RPC server is not stopped again";

  // Pause and continue move only the RPC server; interrogate changes nothing.
  module.Handler(SERVICE_CONTROL_CONTINUE);
  EXPECT_EQ(SERVICE_RUNNING, module.m_status.dwCurrentState);
  EXPECT_TRUE(module.rpcServerStarted);
  module.Handler(SERVICE_CONTROL_INTERROGATE);
  EXPECT_EQ(SERVICE_RUNNING, module.m_status.dwCurrentState);
  EXPECT_TRUE(log.contains("Interrogate TestService service"));
  module.Handler(SERVICE_CONTROL_PAUSE);
  EXPECT_EQ(SERVICE_PAUSED, module.m_status.dwCurrentState);
  EXPECT_FALSE(module.rpcServerStarted);
  EXPECT_EQ(1, module.stopRequests);

  // Shutdown stops the RPC server only; a failed stop is tried again next time.
  module.Handler(SERVICE_CONTROL_CONTINUE);
  server.stopResult = false;
  module.Handler(SERVICE_CONTROL_SHUTDOWN);
  EXPECT_TRUE(module.rpcServerStarted);
  EXPECT_EQ(SERVICE_RUNNING, module.m_status.dwCurrentState);
  EXPECT_TRUE(log.contains("Failed to stop service TestService"));
  server.stopResult = true;
  EXPECT_TRUE(module.StopRPCServer());
  EXPECT_FALSE(module.rpcServerStarted);

  // A server that does not start leaves the service running without it.
  server.startResult = false;
  EXPECT_FALSE(module.StartRPCServer());
  EXPECT_TRUE(log.contains("Failed to start service TestService"));

  // An unknown control: "Bad service request" in the event log, under the service's name.
  module.Handler(200);
  std::string event;
  ASSERT_TRUE(syslog.Receive(&event, 2000));
  EXPECT_NE(std::string::npos, event.find("TestService[")) << event;
  EXPECT_NE(std::string::npos, event.find("]: Bad service request")) << event;
  unsetenv("VEMTO_SYSLOG_SOCKET");
}

namespace {

namespace ndr = vemto_platform::ndr;
namespace rpct = vemto_platform::rpc_test;

// The tests' RPC interface, of which the server answers only the null call.
LONG NotServed(handle_t, void**) { return ERROR_NOT_SUPPORTED; }
LONG NotServedEcho(handle_t, WCHAR*, WCHAR**) { return ERROR_NOT_SUPPORTED; }
LONG NotServedWrite(handle_t, WCHAR*) { return ERROR_NOT_SUPPORTED; }
LONG Null(handle_t) { return 0; }
const ndr::Procedure kServedProcs[] = {
    ndr::ServerProcedure<&NotServed>("Open", rpct::kOpenParams),
    ndr::ServerProcedure<&NotServed>("Close", rpct::kCloseParams),
    ndr::ServerProcedure<&NotServedEcho>("Echo", rpct::kEchoParams),
    ndr::ServerProcedure<&NotServedWrite>("WriteMachineValue", rpct::kWriteParams),
    ndr::ServerProcedure<&Null>("Null", rpct::kNullParams),
};
const ndr::Interface kServedIf = {rpct::kInterfaceId, ndr::kNdrTransferSyntax, kServedProcs, 5, nullptr};

class ServedRPCServer : public BaseRPCServer {
 public:
  static ServedRPCServer* GetInstance() {
    static ServedRPCServer server(true);
    return &server;
  }

 protected:
  // The single instance serves the interface; the module's own server base is given none.
  explicit ServedRPCServer(bool serving = false) {
    RPC_IF_HANDLE interfaces[] = {ndr::IfHandle(&kServedIf)};
    if (serving) SetInterfaces(interfaces, 1, 101);
  }
};

class ServedModule : public VemtoAtlBasedRPCService<ServedModule, ServedRPCServer, 20000, 102, 101> {
 public:
  static LPCWSTR GetAppIdT() { return kAppId; }
  DWORD OnServiceStart() { return ERROR_CALL_NOT_IMPLEMENTED; }
  void RunMessageLoop() {}
  void RequestStop() {}
};

// The null call from a process of its own, as the build signs it, at packet privacy.
std::string NullCall() {
  vemto_platform::TestChild child;
  if (!child.Start({VEMTO_RPC_SIGNED_CLIENT, "--level", "6", "null"})) return "not started";
  const std::string line = child.ReadLine();
  child.Wait();
  return line;
}

}  // namespace

TEST(ServiceModuleRpcServer, TheModuleStartsStopsAndRestartsTheServersInstance) {
  vemto_platform::TestRoot root;
  URecordingLog log;
  ServedModule module;
  ASSERT_TRUE(module.StartRPCServer());
  EXPECT_TRUE(module.rpcServerStarted);
  EXPECT_EQ("null ok 0", NullCall());

  // Paused: the interfaces are gone; continued: served again.
  module.Handler(SERVICE_CONTROL_PAUSE);
  EXPECT_FALSE(module.rpcServerStarted);
  EXPECT_NE("null ok 0", NullCall());
  module.Handler(SERVICE_CONTROL_CONTINUE);
  EXPECT_TRUE(module.rpcServerStarted);
  EXPECT_EQ("null ok 0", NullCall());

  module.OnStop();
  EXPECT_FALSE(module.rpcServerStarted);
  EXPECT_TRUE(log.contains("Service TestService successfully stopped"));
}

