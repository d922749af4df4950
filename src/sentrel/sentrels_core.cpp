/*
 * Implements the Sentrel core's connection cycle and the control requests that steer it. run
 * builds the client parameters, holds the core paused until the location monitor's first result,
 * then repeats passes until request becomes stop; each pass waits while paused, connects the
 * session, runs the resource phase and disconnects. Control calls change request and interrupted
 * under m_controlLock and notify m_controlCondition, while the cycle reports its progress through
 * publishedState under m_stateLock, which waitForPublishedState watches. Starts and stops of the
 * monitor are serialized by m_monitorLock together with the m_monitorStarted flag.
 */
#include "sentrel/sentrels_core.h"

#include <chrono>
#include <thread>

#include "base/exception.h"
#include "base/message_format.h"
#include "base/restart_flag.h"
#include "base/scope_log.h"
#include "client/service_restart.h"
#include "client/session_state.h"
#include "client/zeph_resource.h"
#include "sentrel/client_core_factory.h"
#include "servicehost/service_module.h"

using vemto::clientAPI::client_params_t;
using vemto::clientAPI::state;
using vemto::clientAPI::ZephClientCoreBase;
using vemto::clientAPI::ZephResource;

void SentrelsOutput::Line(const char* sourcePath, int line, LPCWSTR function, const CString& text) {
  // Writes the line to the standard output and to the log in one call.
  PrintAndLog(sourcePath, line, function, text);
}

namespace Sentrels {

namespace {

// Function names for log records; the two failure labels tag exceptions caught from a pass and
// from a resource connect.
const WCHAR kRun[] = u"Sentrels::SentrelsCore::run";
const WCHAR kRunFailure[] = u"Sentrels::SentrelsCore::run - EXCEPTION";
const WCHAR kResourceFailure[] = u"Sentrels::SentrelsCore::run - resource connect EXCEPTION";

}  // namespace

// The location test base reads its suffixes from parametersKeyPath; the monitor gets its periods
// here, but the core subscribes to it only in startLocationDetection.
template <class Output>
SentrelsCore<Output>::SentrelsCore(const CoreTimings& timings, const CString& parametersKeyPath)
    : CNetworkLocationTestImplForSentrels(parametersKeyPath),
      m_timings(timings),
      m_monitor(nullptr, timings.monitor) {}

template <class Output>
SentrelsCore<Output>::~SentrelsCore() {
  // Setting stop first makes startLocationDetection refuse from then on, so no monitor can be
  // started again after the stop below.
  setRequest(kRequestStop, true);
  // The monitor's thread calls into this object: it must have ended before anything goes.
  stopLocationDetection();
}

template <class Output>
void SentrelsCore<Output>::stopLocationDetection() {
  std::lock_guard<std::mutex> guard(m_monitorLock);
  // Unsubscribed even when the monitor never started, so a subscription left without a started
  // monitor is removed as well.
  m_monitor.Unsubscribe(this);
  if (!m_monitorStarted) return;
  m_monitor.Stop();
  m_monitorStarted = false;
}

template <class Output>
void SentrelsCore<Output>::setRequest(int32_t value, bool interrupt) {
  {
    std::lock_guard<std::mutex> guard(m_controlLock);
    request = value;
    // Changed with the request, so the cycle never sees the new request with the old flag.
    interrupted.exchange(interrupt);
  }
  // Notified after the lock is released; this wakes the wait of pass for the end of a pause and
  // the wait of sleepUnlessStopped.
  m_controlCondition.notify_all();
}

template <class Output>
void SentrelsCore<Output>::verifyConfiguration() {
  if (!configuration.verify())
    throw UException(-1, UCutSourcePath(__FILE__), u"Sentrels::SentrelsCore::verifyConfiguration", __LINE__,
                     u"EXCEPTION - %s", u"configuration is not valid");
}

template <class Output>
CString SentrelsCore<Output>::stateName(int32_t value) const {
  try {
    // valueToString throws for a value it does not know; the fallback is the decimal number, so 42
    // gives "42".
    return state::valueToString(value);
  } catch (const UException&) {
    CString number;
    number.Format(u"%d", value);
    return number;
  }
}

template <class Output>
bool SentrelsCore<Output>::waitForPublishedState(int32_t wanted, DWORD ms) {
  std::unique_lock<std::mutex> lock(m_stateLock);
  // The predicate is checked before any sleep, so a state that is already reached returns true at
  // once; false means ms passed without it.
  return m_stateCondition.wait_for(lock, std::chrono::milliseconds(ms),
                                   [this, wanted] { return publishedState.load() == wanted; });
}

template <class Output>
void SentrelsCore<Output>::publish(int32_t value) {
  {
    // Written under the state lock so a waiter cannot miss the notification between its predicate
    // check and its sleep.
    std::lock_guard<std::mutex> guard(m_stateLock);
    publishedState = value;
  }
  m_stateCondition.notify_all();
}

template <class Output>
void SentrelsCore<Output>::setPublishedStateIf(int32_t value, int32_t expected) {
  // Used by exitSequence: logged_out is published only when the session actually reached it.
  if (value == expected) publish(value);
}

template <class Output>
void SentrelsCore<Output>::stop(bool noWait) {
  // The interrupt cancels the client-core operation the cycle is waiting for, so the stop is not
  // held up by a connect in progress.
  setRequest(kRequestStop, true);
  if (noWait) return;
  // Only a warning on timeout; stop returns nothing, so the caller cannot tell.
  if (!waitForPublishedState(state::logged_out, m_timings.controlWaitMs) && ULogEnabled(U_LOG_WARNING))
    ULogWrite(U_LOG_WARNING, __FILE__, __LINE__, u"Sentrels::SentrelsCore::stop",
              formatMessage(u"%1 ms wait for stop state timed out. Current state: %2", m_timings.controlWaitMs,
                            stateName(publishedState)));
}

template <class Output>
int32_t SentrelsCore<Output>::pauseVPN(bool noWait, bool stopMonitor) {
  static const WCHAR kFunction[] = u"Sentrels::SentrelsCore::pauseVPN";
  U_LOG(U_LOG_INFO, kFunction, u"Received request to pause VPN");
  // Stopped before the request changes, so a location result cannot resume the core right after
  // the pause.
  if (stopMonitor) stopLocationDetection();
  bool changed = false;
  {
    std::lock_guard<std::mutex> guard(m_controlLock);
    // A stop stays a stop; a second pause changes nothing.
    if (request != kRequestPause && request != kRequestStop) {
      request = kRequestPause;
      interrupted.exchange(true);
      changed = true;
    }
  }
  if (changed) m_controlCondition.notify_all();
  // When already logged out the cycle will publish neither disconnected nor logged_out again, so
  // waiting would only time out.
  if (publishedState == state::logged_out || noWait) return 0;
  // With the default timings it waits up to 10000 ms for disconnected, then 100 ms more for
  // logged_out, which a stop taking over the pause would reach instead.
  if (waitForPublishedState(state::disconnected, m_timings.controlWaitMs) ||
      waitForPublishedState(state::logged_out, m_timings.controlFallbackWaitMs))
    return 0;
  if (ULogEnabled(U_LOG_WARNING))
    ULogWrite(U_LOG_WARNING, __FILE__, __LINE__, kFunction,
              formatMessage(u"%1 ms wait for disconnected or logging_out state timed out. Current state: %2",
                            m_timings.controlWaitMs, stateName(publishedState)));
  return -1;
}

template <class Output>
int32_t SentrelsCore<Output>::resumeVPN(bool noWait, bool viaLocationTest) {
  static const WCHAR kFunction[] = u"Sentrels::SentrelsCore::resumeVPN";
  U_LOG(U_LOG_INFO, kFunction, u"Received request to Resume VPN");
  if (viaLocationTest) {
    // The request is left as it is; the location result, through On_NetworkLocation, decides
    // between pause and resume.
    InitializeNLA();
    U_LOG(U_LOG_INFO, kFunction, u"NLA to initiate connect based on location");
    return 0;
  }
  bool changed = false;
  {
    std::lock_guard<std::mutex> guard(m_controlLock);
    if (request != kRequestResume && request != kRequestStop) {
      request = kRequestResume;
      // A resume clears the interrupt, since it must not cancel the operation it asks the cycle to
      // start.
      interrupted.exchange(false);
      changed = true;
    }
  }
  if (changed) m_controlCondition.notify_all();
  if (publishedState == state::logged_out || noWait) return 0;
  // Same two-step wait as pauseVPN, but for connected first.
  if (waitForPublishedState(state::connected, m_timings.controlWaitMs) ||
      waitForPublishedState(state::logged_out, m_timings.controlFallbackWaitMs))
    return 0;
  if (ULogEnabled(U_LOG_WARNING))
    ULogWrite(U_LOG_WARNING, __FILE__, __LINE__, kFunction,
              formatMessage(u"%1 ms wait for connected or logging_out state timed out. Current state: %2",
                            m_timings.controlWaitMs, stateName(publishedState)));
  return -1;
}

template <class Output>
void SentrelsCore<Output>::InitializeNLA() {
  startLocationDetection();
}

template <class Output>
bool SentrelsCore<Output>::startLocationDetection() {
  // Logged under the InitializeNLA name, since that and the cycle's start are the only callers.
  U_LOG(U_LOG_INFO, u"Sentrels::SentrelsCore::InitializeNLA", u"NLA initialized");
  std::lock_guard<std::mutex> guard(m_monitorLock);
  // Checked under the monitor lock, so it cannot interleave with stopLocationDetection after the
  // destructor has set stop.
  if (request == kRequestStop) return false;  // no result could change anything any more
  // Subscribing is idempotent: every resume over RPC comes through here.
  m_monitor.Subscribe(this);
  m_monitor.SetLocationTest(static_cast<CNetworkLocationTestImplForSentrels*>(this));
  const bool wasRunning = m_monitorStarted;
  // A failed Start keeps the earlier flag; the result is true only when the monitor goes from not
  // started to started, so it is false when it was already running.
  m_monitorStarted = m_monitor.Start(TRUE) || m_monitorStarted;
  return m_monitorStarted && !wasRunning;
}

template <class Output>
void SentrelsCore<Output>::On_NetworkLocation(int location) {
  static const WCHAR kFunction[] = u"Sentrels::SentrelsCore::On_NetworkLocation";
  // A local network pauses the VPN but keeps the monitor running, so a later non-local result can
  // resume it.
  if (location == kLocationLocal) {
    U_LOG(U_LOG_INFO, kFunction, u"Corporate Network detected");
    pauseVPN(false, false);
    return;
  }
  U_LOG(U_LOG_INFO, kFunction, u"Non Corporate Network detected");
  // Resumes only a paused core that is not connected; a resumed or stopped request falls through
  // to the restart check.
  if (request == kRequestPause && !IsVPNConnected()) {
    resumeVPN(false, false);
    return;
  }
  if (!bCanRestartSNService.load() || IsVPNConnected()) return;
  // Taken with an exchange: the client core's worker may take it at the same time, and one
  // request must start one restart.
  if (!bCanRestartSNService.exchange(false)) return;
  U_LOG(U_LOG_DEBUG, kFunction,
        u"SN service restart flag is enabled and the VPN is NOT connected now SN service will be restarted.");
  RestartSNService();
}

template <class Output>
void SentrelsCore<Output>::sleepUnlessStopped(LONGLONG ms) {
  // A zero or negative period returns at once without taking the lock.
  if (ms <= 0) return;
  // Cut to whole steps: with a step of 100 ms, 250 ms becomes 200 ms, and 50 ms becomes 0, which
  // ends the wait at once.
  const LONGLONG steps = ms / m_timings.sleepStepMs;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(steps * m_timings.sleepStepMs);
  std::unique_lock<std::mutex> lock(m_controlLock);
  // Only a stop ends the wait early; the predicate also absorbs spurious wakeups.
  m_controlCondition.wait_until(lock, until, [this] { return request == kRequestStop; });
}

// ---- the connection cycle --------------------------------------------------------------------

template <class Output>
void SentrelsCore<Output>::run() {
  U_SCOPE_LOG(U_LOG_INFO, kRun);
  // An invalid configuration throws before any client core is acquired; the exception passes to
  // run's caller.
  verifyConfiguration();

  client_params_t params;
  params.ignoreSSLErrors = configuration.ignoreSSLErrors;
  // Only the first configured gateway is used.
  params.server = vemto::CreateUri(configuration.servers.at(0));
  params.server.host = FormatUrlHost(params.server.host);
  params.userName = configuration.userName;
  params.password = configuration.password;
  params.clientType = u"sentrel";
  params.clientVersion = u"7261.2025.1009.1418";
  params.resourcePropertyNames = GetNAResourcePropertyNames();
  params.clientCertStoreLocation = configuration.clientCertStoreLocation;
  params.clientCertStoreName = static_cast<LPCWSTR>(configuration.clientCertStoreName);

  // The core is held by reference count for the whole cycle and released explicitly at the end.
  UAutoRefPtr<ZephClientCoreBase> client = AcquireClientCore(params);

  // Paused until the first location result says where the machine is; a stop asked meanwhile
  // stays a stop.
  {
    std::lock_guard<std::mutex> guard(m_controlLock);
    if (request != kRequestStop) request = kRequestPause;
  }
  // A monitor started now tests at once. One a resume over RPC started before the cycle began
  // (the tool storing the credentials and closing) tested before this pause: the cycle asks it
  // for a test of its own.
  if (!startLocationDetection()) m_monitor.RequestLocationTest();

  while (request != kRequestStop) {
    int32_t passError = 0;
    bool leave = false;
    {
      std::lock_guard<std::mutex> guard(m_controlLock);
      // Cleared under the control lock so a stop's interrupt set meanwhile is never lost; a
      // pause's interrupt has already done its work by ending the previous pass.
      if (request != kRequestStop) interrupted.exchange(false);
    }
    UException saved;
    try {
      leave = !pass(*client, params);
    }
    // Any exception of the pass is caught here and turned into a nonzero passError, so the loop
    // goes on instead of ending run.
    U_CATCH_BOUNDARY_RESULT(kRun, kRunFailure, saved, passError)
    if (leave) break;
    // Only a failed pass waits logonAttemptsInterval before the next attempt; a stop cuts the wait
    // short.
    if (passError != 0) sleepUnlessStopped(configuration.logonAttemptsInterval);
  }

  // The monitor is stopped after the loop and before the exit sequence, so its thread no longer
  // calls pauseVPN or resumeVPN while the session logs out.
  stopLocationDetection();
  exitSequence(*client);
  U_LOG(U_LOG_INFO, kRun, u"Sentrels main processing function exit");
  // Released only after the exit sequence and the final log line, which still use the session.
  client.reset();
}

template <class Output>
bool SentrelsCore<Output>::pass(ZephClientCoreBase& client, const client_params_t& params) {
  {
    std::unique_lock<std::mutex> lock(m_controlLock);
    // Blocks for as long as the request is pause; a resume or a stop, notified through setRequest
    // or the control calls, wakes it.
    m_controlCondition.wait(lock, [this] { return request != kRequestPause; });
  }
  // A stop ends the cycle; an interrupt by a pause only ends this pass, and the next one waits.
  if (request == kRequestStop) return false;
  if (interrupted) return true;

  ZephClientCoreBase::session_t& session = client.session();
  if (session.getState() != state::connected) {
    if (session.getState() == state::error) {
      // A session in the error state is reset before it connects again; the checks after it are
      // needed because processEvents can return early when interrupted is set.
      client.processEvents(session.resetAsync(), interrupted, false);
      if (request == kRequestStop) return false;
      if (interrupted) return true;
    }
    // The handlers are assigned again on every connect attempt, while the session is not
    // connected.
    session.m_onConnected = [] { Output::Line(__FILE__, __LINE__, kRun, u"connected to server"); };
    session.m_onDisconnected = [] { Output::Line(__FILE__, __LINE__, kRun, u"disconnected from server"); };
    session.m_onError = [] { Output::Line(__FILE__, __LINE__, kRun, u"error event received"); };
    Output::Line(__FILE__, __LINE__, kRun,
                 formatMessage(u"connecting to server '%1'", FormatServerUrl(params.server)).str());
    client.processEvents(session.connectAsync(), interrupted, false);
  }
  // connected is published only when the session reached it; otherwise resourcePhase returns at
  // once and the pass goes straight to disconnecting.
  if (session.getState() == state::connected) publish(state::connected);
  resourcePhase(client);
  // Runs after every pass that got past the pause, even one whose connect failed, so each pass
  // ends disconnected and logged out.
  disconnectSequence(client);
  return true;
}

template <class Output>
void SentrelsCore<Output>::resourcePhase(ZephClientCoreBase& client) {
  ZephClientCoreBase::session_t& session = client.session();
  for (;;) {
    // The phase ends when the session drops, when the request is no longer resume (a pause or a
    // stop), or when an interrupt is set.
    if (session.getState() != state::connected || request != kRequestResume || interrupted) return;
    if (client.fullReconnectRequested()) {
      U_LOG(U_LOG_INFO, kRun, u"Perform full reconnect");
      return;
    }
    // The id of the default resource is asked for on every round, so a resource that went down is
    // looked up anew.
    const CString id = client.processEvents(session.getDefaultNAResourceIdAsync(), interrupted, false);
    if (interrupted) return;
    Output::Line(__FILE__, __LINE__, kRun, formatMessage(u"connecting NA resource '%1'", id).str());
    int32_t resourceError = 0;
    UAutoRefPtr<ZephResource> resource;
    UException saved;
    try {
      resource = client.resource(id);
      // The worker calls these while the resource is up: they are set once, on a resource
      // that has not connected yet, never replaced under a running call.
      if (!resource->m_onConnected) {
        resource->m_onConnected = [](ZephResource& r) {
          Output::Line(__FILE__, __LINE__, kRun, formatMessage(u"NA resource '%1' connected", r.resourceId()).str());
        };
        resource->m_onDisconnected = [](ZephResource& r) {
          Output::Line(__FILE__, __LINE__, kRun,
                       formatMessage(u"NA resource '%1' disconnected", r.resourceId()).str());
        };
        resource->m_onReconnecting = [](ZephResource& r) {
          Output::Line(__FILE__, __LINE__, kRun,
                       formatMessage(u"NA resource '%1' reconnecting", r.resourceId()).str());
        };
      }
      client.processEvents(resource->connectAsync(), interrupted, false);
    }
    // A failed resource connect is caught into resourceError; the phase then waits retryInterval,
    // cut short only by a stop, before it tries again.
    U_CATCH_BOUNDARY_RESULT(kRun, kResourceFailure, saved, resourceError)
    if (resourceError != 0) sleepUnlessStopped(configuration.retryInterval);
    // Watch the connected resource; when it, the session or the request goes, decide again.
    while (resource && !interrupted && session.getState() == state::connected && !client.fullReconnectRequested()) {
      // The state is read every resourceWatchMs; any state other than connected or reconnecting
      // breaks the watch, and the outer loop connects the resource again.
      const ZephResource::state_t::value now = resource->state();
      if (now != ZephResource::state_t::connected && now != ZephResource::state_t::reconnecting) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(m_timings.resourceWatchMs));
    }
  }
}

template <class Output>
void SentrelsCore<Output>::disconnectSequence(ZephClientCoreBase& client) {
  ZephClientCoreBase::session_t& session = client.session();
  Output::Line(__FILE__, __LINE__, kRun, u"Disconnecting ....");
  // Each step waits for its operation; only states actually reached are published, so pauseVPN
  // sees disconnected before a stop's waiter sees logged_out.
  session.disconnectAsync()->get();
  if (session.getState() == state::disconnected) publish(state::disconnected);
  Output::Line(__FILE__, __LINE__, kRun, u"logging out ....");
  session.logoutAsync()->get();
  if (session.getState() == state::logged_out) publish(state::logged_out);
}

template <class Output>
void SentrelsCore<Output>::exitSequence(ZephClientCoreBase& client) {
  ZephClientCoreBase::session_t& session = client.session();
  Output::Line(__FILE__, __LINE__, kRun, u"logging out ....");
  // Unlike disconnectSequence, disconnected is not published here; only a reached logged_out is.
  session.disconnectAsync()->get();
  session.logoutAsync()->get();
  setPublishedStateIf(session.getState(), state::logged_out);
}

// Explicit instantiation: the member definitions stay in this file, so only SentrelsOutput can
// serve as Output unless another type is instantiated here.
template class SentrelsCore<SentrelsOutput>;

}  // namespace Sentrels
