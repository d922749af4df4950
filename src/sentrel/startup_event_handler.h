// The host event handler the service starts with: a UEventHandlerImpl of the process that the
// process-wide handler pointer names from start-up until the client core puts its own handler
// there. Built among the program's process-wide objects, before anything takes the pointer.
#pragma once

#include "hostevents/event_handler_impl.h"

class UStartupEventHandler {
 public:
  // Points the process-wide handler pointer at the handler.
  UStartupEventHandler();
  // Clears the pointer when it still names this handler, so that nothing finds it destroyed.
  ~UStartupEventHandler();
  UStartupEventHandler(const UStartupEventHandler&) = delete;
  UStartupEventHandler& operator=(const UStartupEventHandler&) = delete;

  UEventHandlerImpl& handler() { return m_handler; }

 private:
  UEventHandlerImpl m_handler;
};
