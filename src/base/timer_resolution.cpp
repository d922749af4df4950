#include "base/timer_resolution.h"

#include <algorithm>

#include "base/system_texts.h"
#include "base/message_format.h"

URTCTimerResolutionSetterWin::URTCTimerResolutionSetterWin(UINT requestedMs) {
  TIMECAPS caps;
  if (timeGetDevCaps(&caps, sizeof caps) != TIMERR_NOERROR) {
    U_LOG(U_LOG_WARNING, u"URTCTimerResolutionSetterWin::URTCTimerResolutionSetterWin()",
          formatMessage(u"%1, %2", u"timeGetDevCaps() failed (error)", SGetErrorMessage(GetLastError())));
    return;
  }
  // The maximum is not applied: a request above it fails in timeBeginPeriod and is logged.
  UINT period = std::max(caps.wPeriodMin, requestedMs);
  U_LOG(U_LOG_INFO, u"URTCTimerResolutionSetterWin::URTCTimerResolutionSetterWin()",
        formatMessage(u"%1, %2, %3, %4", u"selected value, timeCaps.wPeriodMin, timeCaps.wPeriodMax", period,
                      caps.wPeriodMin, caps.wPeriodMax));
  if (timeBeginPeriod(period) != TIMERR_NOERROR) {
    U_LOG(U_LOG_WARNING, u"URTCTimerResolutionSetterWin::URTCTimerResolutionSetterWin()",
          formatMessage(u"%1, %2, %3", u"timeBeginPeriod() failed (value, error)", period,
                        SGetErrorMessage(GetLastError())));
    return;
  }
  m_period = period;
}

URTCTimerResolutionSetterWin::~URTCTimerResolutionSetterWin() {
  if (m_period == 0) return;
  try {
    if (timeEndPeriod(m_period) != TIMERR_NOERROR)
      U_LOG(U_LOG_WARNING, u"URTCTimerResolutionSetterWin::URTCTimerResolutionSetterWin()",
            formatMessage(u"%1, %2, %3", u"timeEndPeriod() failed (value, error)", m_period,
                          SGetErrorMessage(GetLastError())));
  } catch (...) {
    // A destructor raises nothing; logging is all that could have failed.
  }
}
