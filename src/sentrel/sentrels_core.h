// The Sentrel core: the machine's VPN connection, run through the client core on the service
// thread (run), and the control surface through which the service's stop, the console tool's
// pause and resume and the network location monitor steer it.
//
// Control requests only change `request` (and `interrupted`) under the control lock and then
// wait a bounded time for the connection state the cycle publishes. A stop is final: once
// `request` is stop, no pause or resume changes it, so the cycle always ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/cstring.h"
#include "location/network_availability_monitor.h"
#include "location/network_location.h"
#include "platform/windows.h"
#include "sentrel/configuration.h"

namespace vemto {
namespace clientAPI {
class ZephClientCoreBase;
struct client_params_t;
}  // namespace clientAPI
}  // namespace vemto

// Level-0 messages of the core: a line on the standard output (the debug console shows it) and
// a log record.
class SentrelsOutput {
 public:
  static void Line(const char* sourcePath, int line, LPCWSTR function, const CString& text);
};

namespace Sentrels {

// Values of SentrelsCore::request.
enum : int32_t { kRequestStop = 1, kRequestPause = 2, kRequestResume = 3 };

// The core's periods; tests shorten them.
struct CoreTimings {
  DWORD controlWaitMs = 10000;         // a control request's wait for the published state
  DWORD controlFallbackWaitMs = 100;   // its second wait, for logged_out
  DWORD sleepStepMs = 100;             // the step of the cycle's waits for time
  DWORD resourceWatchMs = 200;         // the step of the watch over a connected resource
  NetworkMonitorTiming monitor;        // the location monitor's periods
};

template <class Output>
class SentrelsCore : public INetworkAvailabilityChangedHandler, public CNetworkLocationTestImplForSentrels {
 public:
  // parametersKeyPath: the service's Parameters key, where the location test's suffixes are.
  explicit SentrelsCore(const CoreTimings& timings = CoreTimings(),
                        const CString& parametersKeyPath = GetParametersKeyPath());
  // Stops the request for good, then the location monitor, before anything is destroyed.
  virtual ~SentrelsCore();
  SentrelsCore(const SentrelsCore&) = delete;
  SentrelsCore& operator=(const SentrelsCore&) = delete;

  // The connection cycle; returns only after a stop. Exceptions of its preparation and of its
  // exit sequence pass to the caller.
  void run();

  // Asks the cycle to end; unless noWait, waits for the logged-out state.
  void stop(bool noWait);
  // Pauses the connection (0, or -1 when the cycle did not disconnect in time). With stopMonitor
  // the location monitor is stopped too, so that no location result resumes the core.
  int32_t pauseVPN(bool noWait, bool stopMonitor);
  // Resumes the connection (0, or -1 when the cycle did not connect in time). With
  // viaLocationTest only the location detection is started again; its result decides.
  int32_t resumeVPN(bool noWait, bool viaLocationTest);
  // Subscribes the core to its monitor and starts it with an immediate location test; nothing
  // once stopped.
  void InitializeNLA();
  // Unsubscribes the core and stops its monitor when it was started; the cycle does so when it
  // ends, and the service before it leaves its message loop, so that nothing of it is left for
  // the process exit.
  void stopLocationDetection();
  // Throws UException "configuration is not valid" when `configuration` does not verify.
  void verifyConfiguration();

  // The monitor's results, on its thread.
  void On_NetworkLocation(int location) override;
  void On_LocationTestStarting() override {}
  void On_NetworkSettled() override {}

  // True when publishedState equals `wanted`, waiting up to ms for it.
  bool waitForPublishedState(int32_t wanted, DWORD ms);

  CNetworkAvailabilityMonitor& networkMonitor() { return m_monitor; }

  // 1 stop, 2 pause, 3 resume; written under the control lock.
  std::atomic<int32_t> request{kRequestResume};
  // The configuration the core runs with: assigned before run, copied by the configuration query.
  Configuration configuration;
  // Cancels the client-core operation the cycle waits for; set by stop and pause.
  std::atomic<bool> interrupted{false};
  // The connection state (a vemto::clientAPI::state value) the control requests wait for; only
  // the cycle writes it, under the state lock.
  std::atomic<int32_t> publishedState{7};

 private:
  void setRequest(int32_t value, bool interrupt);
  // InitializeNLA; true when it started the monitor (whose first test is then under way), false
  // when the monitor already ran or nothing was started.
  bool startLocationDetection();
  // Waits up to ms (cut to whole steps) unless a stop is asked for; a pause does not shorten it.
  void sleepUnlessStopped(LONGLONG ms);
  void setPublishedStateIf(int32_t value, int32_t expected);
  void publish(int32_t value);
  // One pass of the cycle; false when the pass loop is to end (a stop was found).
  bool pass(vemto::clientAPI::ZephClientCoreBase& client, const vemto::clientAPI::client_params_t& params);
  void resourcePhase(vemto::clientAPI::ZephClientCoreBase& client);
  void disconnectSequence(vemto::clientAPI::ZephClientCoreBase& client);
  void exitSequence(vemto::clientAPI::ZephClientCoreBase& client);
  CString stateName(int32_t value) const;

  const CoreTimings m_timings;
  std::mutex m_controlLock;
  std::condition_variable m_controlCondition;
  std::mutex m_stateLock;
  std::condition_variable m_stateCondition;
  CNetworkAvailabilityMonitor m_monitor;
  std::mutex m_monitorLock;  // starts and stops of the monitor
  bool m_monitorStarted = false;
};

}  // namespace Sentrels
