// Inside the window family: the host's session manager behind the power and end-of-session
// calls of winuser.h. power.cpp keeps the windows' side; power_logind.cpp speaks to logind.
#pragma once

#include <string>

#include "platform/scoped_fd.h"
#include "platform/winuser.h"

namespace vemto_platform {

// A delay inhibitor the session manager granted: the sleep or shutdown waits (up to the
// manager's own limit) until the descriptor is closed, which the destructor does.
class Inhibitor {
 public:
  Inhibitor() = default;
  explicit Inhibitor(ScopedFd fd) : fd_(std::move(fd)) {}
  bool Held() const { return static_cast<bool>(fd_); }

 private:
  ScopedFd fd_;
};

// A "delay" inhibitor of `what` ("sleep" or "shutdown") with the reason text; none (not Held)
// when no session manager is on the system bus or it refused.
Inhibitor TakeDelayInhibitor(const char* what, const std::u16string& why);

// Once per process, on the first registration or block reason: listens for the session
// manager's sleep and shutdown signals, which then reach DeliverPowerEvent and
// DeliverEndSession on a thread of the layer. Without a session manager nothing arrives.
void StartSessionManagerWatch();

// The broadcasts (power.cpp); they return once every top-level window answered or its time ran
// out, and take the sleep inhibitor's steps around a suspend and a resume.
void DeliverPowerEvent(WPARAM event);
void DeliverEndSession(bool ending);

}  // namespace vemto_platform
