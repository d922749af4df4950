// Inside the layer only: the process's stop signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) turned into
// calls on an ordinary thread, for the service dispatcher (stop control) and the console control
// handlers (Ctrl-C).
//
// While a listener wants a signal, the signal's handler only writes its number to a pipe; the
// router's thread reads it and offers it to the listeners, the last added first, until one takes
// it. When none takes it, the signal's default action runs (the process ends by the signal), as
// an unhandled console event ends a Windows process.
#pragma once

#include <functional>
#include <initializer_list>

namespace vemto_platform {

// Returns true when the listener took the signal.
using SignalListener = std::function<bool(int signo)>;

// Starts delivering the signals to the listener; returns its id (never 0), or 0 when the router
// cannot run (no pipe or thread), with errno set.
int AddSignalListener(std::initializer_list<int> signals, SignalListener listener);
// Stops delivering to the listener; when a delivery to it is under way on the router's thread,
// waits for it to return (unless called from that delivery). Signals no listener wants any more
// get their default action back.
void RemoveSignalListener(int id);

}  // namespace vemto_platform
