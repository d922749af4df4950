// Opening one side of a tunnel: a fixed series of attempts with the host deciding afterwards,
// or, for a tunnel that reconnects, the reconnect loop with its growing delay.
#include <cstdio>

#include "base/exception.h"
#include "base/message_format.h"
#include "base/scope_log.h"
#include "platform/utf.h"
#include "tunnel/tunnel_core.h"

namespace {

// Compared with a failed Open's last error. In the reconnect loop it turns the result into -1, so
// the tie is told that the connect was aborted.
const DWORD kSessionRefused = 0xC0000520;  // the gateway no longer accepts the session
// Each series in OpenChannel makes up to this many rounds over the companion chain before the
// event handler is asked what to do.
const int kAttemptsPerSeries = 7;
// This is the pause between two rounds of a series, and also the pause before a new series that
// the handler asked for.
const DWORD kRetrySleepMs = 3000;
// The reconnect delay is slept in steps of this size, so a stop is seen within one step. For
// example, a delay of 3000 gives six sleeps of 500.
const DWORD kReconnectStepMs = 500;

// A refusal no further attempt can change: an Open that failed with its own code, an HTTP
// status of a refused tunnel-open request, or the session refused.
bool definitiveRefusal(int code, int error) {
  // Open code 0 is handled before this is called, so only -1 counts as a plain failure worth
  // retrying. For example, code -1 with error 404 is a refusal; code -1 with error 200 is not;
  // code 3 is always a refusal.
  return code != -1 || (error >= 300 && error <= 510) || static_cast<DWORD>(error) == kSessionRefused;
}

// Gives the host for the log lines and for the connect-failed query to the handler. It reads only
// the given channel, never a companion.
CString hostOf(IUChannel* channel) {
  UPropertyList properties;
  channel->getProperties(&properties);
  return properties.getProperty(u"TunnelHost", u"");
}

}  // namespace

// The line is converted to UTF-8 and flushed at once, so a watcher sees it even when stdout is
// buffered.
void UTunnelCore::consoleLine(const CString& text) {
  const std::string line = vemto_platform::Utf16ToUtf8(static_cast<LPCWSTR>(text)) + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  U_LOG(0, u"", text);
}

// The prefix reads RECONNECT while m_bReconnecting is set. That flag is set by reconnectDecision
// and cleared once a pass opens the tunnel side, so one loop gets both labels.
void UTunnelCore::logAttempt(const CString& host, int attempt, const CString& text) {
  CString line;
  line.Format(u"[Tunnel %s (Server: %s, Attempt #%d)] - ", m_bReconnecting ? u"RECONNECT" : u"CONNECT",
              static_cast<LPCWSTR>(host), attempt);
  line += text;
  consoleLine(line);
}

// Returns the channel that opened, which may be a companion of the given one, or nullptr.
// UBreakException leaves all the nested loops at once, both on success and on a stop.
IUChannel* UTunnelCore::OpenChannel(IUChannel* channel, IUChannel* otherSide, USHORT sConnectType) {
  static const WCHAR kName[] = u"UTunnel::OpenChannel()";
  if (ULogEnabled(48)) {
    CString text;
    text.Format(u"enter m_bTryToReconnect=%d, sConnectType=%u", m_bTryToReconnect.load(),
                static_cast<unsigned>(sConnectType));
    ULogWrite(48, __FILE__, __LINE__, kName, text);
  }
  IUChannel* result = nullptr;
  UException saved;
  try {
    if (!channel) U_THROW(kName, u"%s", u"channel is NULL");
    // Only a tunnel that reconnects, opening with connect type 5, goes through the timed reconnect
    // loop. Every other case uses fixed series of attempts.
    if (m_bTryToReconnect && sConnectType == 5) {
      result = OpenChannelTimeout(channel, otherSide, sConnectType);
    } else {
      // Only one series runs, unless the handler answers 4 after it.
      for (bool series = true; series;) {
        series = false;
        for (int attempt = 0; attempt < kAttemptsPerSeries; ++attempt) {
          if (stopRequested()) {
            U_LOG(48, kName, u"Request to stop");
            throw UBreakException();
          }
          // A closed other side ends all retrying by exception, so result stays nullptr.
          if (otherSide && otherSide->isOpened() == 0) U_THROW(kName, u"%s", u"other side channel closed. Dont retry");
          // The last attempt of a series does not sleep. A definitive refusal also sets this,
          // which ends the series early; the handler is still asked afterwards.
          bool last = attempt == kAttemptsPerSeries - 1;
          int companions = 0;
          // At most 16 channels of the companion chain are tried in one attempt, first the given
          // channel and then each companion in turn.
          for (IUChannel* c = channel; c && companions < 16; c = c->getCompanionChannel(), ++companions) {
            const int code = c->Open();
            if (ULogEnabled(48)) ULogWrite(48, __FILE__, __LINE__, kName, formatMessage(u"Open() finished with code", code));
            // On success, result holds the companion that opened, which is what runPass then pumps
            // through.
            if (code == 0) {
              result = c;
              throw UBreakException();
            }
            const int error = c->getLastError();
            if (ULogEnabled(2))
              ULogWrite(2, __FILE__, __LINE__, kName, formatMessage(u"Open failure. Code, Error", code, error));
            // A refusal stops the chain walk and this series. Later companions are not tried.
            if (definitiveRefusal(code, error)) {
              last = true;
              break;
            }
            if (c->getCompanionChannel()) U_LOG(2, kName, u"try alternative channel");
          }
          if (otherSide && otherSide->isOpened() == 0) U_THROW(kName, u"%s", u"other side channel closed. Dont retry");
          // A stop or the last attempt leaves before the sleep, so no time is wasted after the
          // final try.
          if (stopRequested() || last) break;
          if (ULogEnabled(48))
            ULogWrite(48, __FILE__, __LINE__, kName,
                      formatMessage(u"Sleep before retry", kRetrySleepMs, m_bRequestToStop.load()));
          // The sleep returns early on a stop. The next attempt then sees the stop and throws.
          sleepUnlessStopped(kRetrySleepMs);
        }
        if (stopRequested()) {
          U_LOG(48, kName, u"Requested to stop (II)");
          break;
        }
        const CString host = hostOf(channel);
        // The handler gets the error of the given channel, even when a companion failed last.
        // Answer 4 starts a new series of seven after a pause. Answer 5 tells the tie that the
        // connect was aborted. Any other answer returns nullptr without telling the tie.
        const int answer = uEventHandlerConnectFailed(handler(), host, sConnectType,
                                                      static_cast<DWORD>(channel->getLastError()),
                                                      channel->getLastErrorText());
        if (answer == 4) {
          sleepUnlessStopped(kRetrySleepMs);
          U_LOG(1, kName, u"Retry");
          series = true;
        } else if (answer == 5) {
          tieOnConnectAborted();
        }
      }
    }
  }
  U_CATCH_BOUNDARY(kName, u"UTunnel::OpenChannel() - EXCEPTION", saved)
  U_LOG(48, kName, u"exit");
  return result;
}

// Retries until an Open succeeds, a refusal comes, a stop, the other side closes, or
// m_reconnectTimeout has passed since the first attempt. Any nonzero result makes it return
// nullptr.
IUChannel* UTunnelCore::OpenChannelTimeout(IUChannel* channel, IUChannel* otherSide, USHORT sConnectType) {
  static const WCHAR kName[] = u"UTunnel::OpenChannelTimeout()";
  (void)sConnectType;
  U_LOG(80, kName, u"ENTER");
  IUChannel* opened = nullptr;
  int result = 0;
  // Set only by a refusal or by the time-out. The tie is told only when the result is also -1.
  bool report = false;
  UException saved;
  try {
    if (!channel) U_THROW(kName, u"%s", u"channel is NULL");
    const CString host = hostOf(channel);
    // The elapsed time is an unsigned difference of tick counts, so it stays right across a wrap
    // of GetTickCount.
    const DWORD start = GetTickCount();
    for (int attempt = 0;; ++attempt) {
      logAttempt(host, attempt, u"BEGINS");
      if (stopRequested()) {
        U_LOG(48, kName, u"Requested to stop");
        logAttempt(host, attempt, u"Exit request received...abort reconnect");
        result = -1;
        break;
      }
      if (otherSide && otherSide->isOpened() == 0) {
        U_LOG(48, kName, u"Loopback side channel closed. Dont retry");
        logAttempt(host, attempt, u"PPP disconnected...abort reconnect");
        result = -1;
        break;
      }
      bool done = false;
      int companions = 0;
      for (IUChannel* c = channel; c && companions < 16 && !stopRequested();
           c = c->getCompanionChannel(), ++companions) {
        const int code = c->Open();
        const int error = c->getLastError();
        // Keeps the last Open code, so an attempt that ends without success returns nullptr. A
        // plain failure leaves -1 here, so a later time-out reports to the tie.
        result = code;
        if (code == 0) {
          logAttempt(host, attempt, u"ENDS (SUCCESS)");
          opened = c;
          done = true;
          break;
        }
        CString text;
        text.Format(u"ENDS (FAILED - Code: %d. Error: %d. Desc: %s)", code, error,
                    static_cast<LPCWSTR>(c->getLastErrorText()));
        logAttempt(host, attempt, text);
        if (definitiveRefusal(code, error)) {
          text.Format(u"Received HTTP %d response - Session Invalid - Abort", error);
          logAttempt(host, attempt, text);
          report = true;
          // Code -1 with error 404 keeps -1, so the tie is told. Code 3 keeps 3, so nullptr is
          // returned silently.
          result = static_cast<DWORD>(error) == kSessionRefused ? -1 : code;
          done = true;
          break;
        }
        if (c->getCompanionChannel()) consoleLine(u"try alternative channel");
      }
      if (done) break;
      // A closed other side gives -1 with report unset, so the tie is not told.
      if (otherSide && otherSide->isOpened() == 0) {
        U_LOG(48, kName, u"Loopback side channel closed. Dont retry");
        logAttempt(host, attempt, u"PPP disconnected...Restart reconnection");
        result = -1;
        break;
      }
      if (stopRequested()) break;
      const DWORD timeout = static_cast<DWORD>(m_reconnectTimeout.load());
      const DWORD elapsed = GetTickCount() - start;
      // With the default timeout of 900000, an elapsed 900200 ms gives up. The result is still the
      // last plain failure, -1, so the tie is told.
      if (timeout <= elapsed) {
        CString text;
        text.Format(u"Maximum Reconnection Timeout reached (%d ms) - Giving up retry...", m_reconnectTimeout.load());
        logAttempt(host, attempt, text);
        report = true;
        break;
      }
      // The delay gets a floor as time passes. With the default of 500 and 150000 ms elapsed, it
      // waits 3000. After 600000 ms it waits at least 10000.
      int delay = m_reconnectDelay;
      if (GetTickCount() - start > 600000 && delay < 10000)
        delay = 10000;
      else if (GetTickCount() - start > 120000 && delay < 3000)
        delay = 3000;
      CString text;
      text.Format(u"Waiting for %d ms before next reconnect attempt", delay);
      logAttempt(host, attempt, text);
      // Sleeps in 500 ms steps until the delay is used up. A delay of 700 sleeps twice, 1000 ms in
      // total.
      for (; delay > 0 && !stopRequested(); delay -= static_cast<int>(kReconnectStepMs)) sleepUnlessStopped(kReconnectStepMs);
    }
  } catch (const vemto_platform::ThreadExitUnwind&) {
    // The unwinding of a thread exit must pass through untouched.
    throw;
  } catch (const UBreakException&) {
  } catch (const UException& e) {
    saved = e;
    ULogCaught(__FILE__, __LINE__, kName, u"UTunnel::OpenChannelTimeout() - EXCEPTION");
    // Only an exception coded -1 forces a nullptr. Other codes keep whatever result the attempts
    // left.
    if (e.getErrorCode() == -1) result = -1;
  } catch (...) {
    ULogCaught(__FILE__, __LINE__, kName, u"UTunnel::OpenChannelTimeout() - EXCEPTION");
    result = -1;
  }
  // A stop wins over everything else. The tie is not told, and nullptr is returned.
  if (stopRequested()) {
    U_LOG(48, kName, u"Requested to stop (II)");
    report = false;
    result = -1;
  }
  if (result == -1 && report) {
    U_LOG(48, kName, u"Notify Host about Tunnel Closed");
    tieOnConnectAborted();
  }
  U_LOG(80, kName, u"exit");
  if (result != 0) return nullptr;
  // An exception before any Open leaves the result 0: the given channel counts as opened.
  return opened ? opened : channel;
}
