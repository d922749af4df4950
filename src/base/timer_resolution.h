// Raises the system timer resolution while an object of this class exists.
#pragma once

#include "platform/windows.h"

class URTCTimerResolutionSetterWin {
 public:
  // Begins the larger of the requested period and the timer's minimum period.
  explicit URTCTimerResolutionSetterWin(UINT requestedMs);
  // Ends the period that was begun, if any.
  ~URTCTimerResolutionSetterWin();
  URTCTimerResolutionSetterWin(const URTCTimerResolutionSetterWin&) = delete;
  URTCTimerResolutionSetterWin& operator=(const URTCTimerResolutionSetterWin&) = delete;

  // The period begun, or 0.
  UINT selectedPeriod() const { return m_period; }

 private:
  UINT m_period = 0;
};
