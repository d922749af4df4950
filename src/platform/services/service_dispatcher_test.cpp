/*
 * Runs StartServiceCtrlDispatcherW with a test service against a datagram socket that
 * NOTIFY_SOCKET names. The tests then check the notify messages received, how many stop controls
 * reached the handler, and that the dispatcher returned only after the service function did.
 * Service and handler functions get no context argument, so they reach their state through
 * g_service, which the fixture points at its own TestService. Stops are asked for by sending
 * SIGTERM to this very process.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/test_dgram_socket.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/services.h"
#include "platform/sync.h"

namespace {

// The service the dispatcher runs in these tests: it starts, runs until its handler is asked to
// stop, and ends a little after reporting stopped, so that the dispatcher's join shows.
struct TestService {
  // Filled by ServiceMain from RegisterServiceCtrlHandlerW and used by every Report.
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status{};
  HANDLE stopEvent = nullptr;
  // Counts stop controls the handler saw; the tests expect exactly one even though two signals are
  // sent.
  std::atomic<int> stops{0};
  // Set last in ServiceMain, after a delay, so reading it true once the dispatcher returns proves
  // the dispatcher waited for the thread.
  std::atomic<bool> mainReturned{false};
  std::atomic<bool> running{false};
  DWORD registerError = 0;
  // Makes ServiceMain signal a stop while it still reports start pending.
  bool signalDuringStart = false;
};
TestService* g_service = nullptr;

// Stop is accepted only in the running state, so a stop asked earlier must wait until
// SERVICE_RUNNING is reported.
void Report(DWORD state, DWORD waitHint) {
  g_service->status.dwCurrentState = state;
  g_service->status.dwWaitHint = waitHint;
  g_service->status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  SetServiceStatus(g_service->handle, &g_service->status);
}

void WINAPI Handler(DWORD control) {
  if (control != SERVICE_CONTROL_STOP) return;
  ++g_service->stops;
  // Reports stop pending with a 5000 hint before waking ServiceMain, so STOPPING comes before
  // Stopped in the messages.
  Report(SERVICE_STOP_PENDING, 5000);
  SetEvent(g_service->stopEvent);
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  EXPECT_EQ(1u, argc);
  EXPECT_EQ(std::u16string(u"TestService"), std::u16string(argv[0]));
  // Lowercase spelling of the table's "TestService": the tests pass only if the name match ignores
  // case.
  g_service->handle = RegisterServiceCtrlHandlerW(u"testservice", Handler);
  if (!g_service->handle) {
    g_service->registerError = GetLastError();
    return;
  }
  g_service->status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  Report(SERVICE_START_PENDING, 3000);
  if (g_service->signalDuringStart) {
    kill(getpid(), SIGTERM);
    Sleep(100);  // the stop must wait for the running state
    EXPECT_EQ(0, g_service->stops.load());
  }
  Report(SERVICE_RUNNING, 0);
  g_service->running = true;
  WaitForSingleObject(g_service->stopEvent, INFINITE);
  // This signal arrives while stop is pending, so the dispatcher drops it and stops stays at 1.
  kill(getpid(), SIGTERM);  // a second stop while stopping is dropped
  Sleep(50);
  Report(SERVICE_STOPPED, 0);
  // Delay between reporting stopped and returning, so a dispatcher that did not wait for the
  // thread would see mainReturned still false.
  Sleep(100);
  g_service->mainReturned = true;
}

class ServiceDispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_service = &service_;
    setenv("NOTIFY_SOCKET", manager_.path().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("NOTIFY_SOCKET");
    CloseHandle(service_.stopEvent);
    g_service = nullptr;
  }
  // Collects every message already received, without waiting, so each test can compare the whole
  // sequence.
  std::vector<std::string> Messages() {
    std::vector<std::string> all;
    std::string m;
    while (manager_.Receive(&m, 0)) all.push_back(m);
    return all;
  }

  vemto_platform::TestDatagramSocket manager_{"notify"};
  TestService service_;
};

WCHAR kName[] = u"TestService";
const SERVICE_TABLE_ENTRYW kTable[] = {{kName, ServiceMain}, {nullptr, nullptr}};

}  // namespace

TEST_F(ServiceDispatcher, NeedsTheServiceManagersSocket) {
  // Unset, empty, relative and a path with no socket behind it all fail to connect, and the
  // service function never runs.
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative", "/tmp/vemto-no-such-manager"}) {
    if (value)
      setenv("NOTIFY_SOCKET", value, 1);
    else
      unsetenv("NOTIFY_SOCKET");
    SetLastError(0);
    EXPECT_FALSE(StartServiceCtrlDispatcherW(kTable)) << (value ? value : "unset");
    EXPECT_EQ(static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT), GetLastError());
  }
  EXPECT_FALSE(service_.mainReturned);
}

TEST_F(ServiceDispatcher, StopSignalRunsTheHandlerOnceAndReturnsAfterTheServiceThread) {
  std::thread stopper([&] {
    while (!service_.running) Sleep(5);
    kill(getpid(), SIGTERM);
  });
  ASSERT_TRUE(StartServiceCtrlDispatcherW(kTable));
  stopper.join();
  EXPECT_TRUE(service_.mainReturned) << "the dispatcher returned before the service's main function";
  EXPECT_EQ(1, service_.stops.load());
  // Start pending carries its 3000 hint as 3000000 microseconds and stop pending its 5000 as
  // 5000000. Stopped with exit code 0 adds no error text.
  const std::vector<std::string> expected = {
      "STATUS=Start pending\nEXTEND_TIMEOUT_USEC=3000000",
      "READY=1\nSTATUS=Running",
      "STOPPING=1\nSTATUS=Stop pending\nEXTEND_TIMEOUT_USEC=5000000",
      "STATUS=Stopped",
  };
  EXPECT_EQ(expected, Messages());
}

TEST_F(ServiceDispatcher, StopAskedDuringStartWaitsForRunning) {
  service_.signalDuringStart = true;
  ASSERT_TRUE(StartServiceCtrlDispatcherW(kTable));
  EXPECT_EQ(1, service_.stops.load());
  EXPECT_TRUE(service_.mainReturned);
  const std::vector<std::string> messages = Messages();
  // Start pending, Running, Stop pending, Stopped: the stop asked during start was held back,
  // neither sent early nor lost.
  ASSERT_EQ(4u, messages.size());
  EXPECT_EQ("READY=1\nSTATUS=Running", messages[1]);
}

TEST_F(ServiceDispatcher, HandlesAndStatusesAreChecked) {
  EXPECT_EQ(nullptr, RegisterServiceCtrlHandlerW(u"TestService", Handler));  // no dispatcher runs
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST), GetLastError());
  SERVICE_STATUS status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
  EXPECT_FALSE(SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(0x1234), &status));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());

  // Inside a run: another service's name, a second dispatcher, a state out of range.
  static DWORD otherName, secondDispatcher, badState;
  static SERVICE_STATUS_HANDLE handle;
  struct Checks {
    static void WINAPI Main(DWORD, LPWSTR*) {
      SetLastError(0);
      EXPECT_EQ(nullptr, RegisterServiceCtrlHandlerW(u"OtherService", Handler));
      otherName = GetLastError();
      EXPECT_FALSE(StartServiceCtrlDispatcherW(kTable));
      secondDispatcher = GetLastError();
      handle = RegisterServiceCtrlHandlerW(u"TestService", Handler);
      // State 9 is above SERVICE_PAUSED (7), so it is refused before any message goes out, which
      // leaves Messages() empty.
      SERVICE_STATUS s = {SERVICE_WIN32_OWN_PROCESS, 9, 0, 0, 0, 0, 0};
      EXPECT_FALSE(SetServiceStatus(handle, &s));
      badState = GetLastError();
    }
  };
  WCHAR name[] = u"TestService";
  const SERVICE_TABLE_ENTRYW table[] = {{name, Checks::Main}, {nullptr, nullptr}};
  ASSERT_TRUE(StartServiceCtrlDispatcherW(table));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST), otherName);
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING), secondDispatcher);
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), badState);
  EXPECT_TRUE(Messages().empty());
  // The handle of a finished run names nothing.
  EXPECT_FALSE(SetServiceStatus(handle, &status));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}
