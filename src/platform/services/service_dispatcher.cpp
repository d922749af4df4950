// This process as a service: the dispatcher, its control handler and status reports by the
// sd_notify protocol.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/handle_table.h"
#include "platform/scoped_fd.h"
#include "platform/services.h"
#include "platform/services/services_internal.h"
#include "platform/kernel/signal_router.h"
#include "platform/kernel/syserror.h"
#include "platform/utf.h"

namespace {

// State of one StartServiceCtrlDispatcherW run, kept on that call's stack. The signal listener and
// the service thread set flags and wake the dispatcher's loop, which delivers stops.
// SetServiceStatus records each state here and forwards it to the manager.
struct Dispatcher {
  std::mutex mu;  // everything below but the descriptors, which do not change while it runs
  std::u16string name;
  LPHANDLER_FUNCTION handler = nullptr;
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  SERVICE_STATUS status{};  // as last reported
  bool stopAsked = false;   // a stop control not delivered yet
  bool serviceEnded = false;
  vemto_platform::ScopedFd manager;  // datagram socket connected to the manager's
  vemto_platform::ScopedFd wake;     // eventfd: something for the dispatcher's loop to look at

  // Adds one to the eventfd counter. Several wakes before a read merge into one, which suffices
  // because the loop rechecks every flag after each wake.
  void Wake() {
    const uint64_t one = 1;
    ssize_t n = write(wake.get(), &one, sizeof one);
    (void)n;
  }
};

// The process's dispatcher while it runs; g_mu guards the pointer and is taken before its mu.
std::mutex g_mu;
// Non-null only while a dispatcher runs. RegisterServiceCtrlHandlerW and SetServiceStatus reach
// the run through it, and both fail once it is cleared.
Dispatcher* g_dispatcher = nullptr;

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Connects to the manager's socket that NOTIFY_SOCKET names (a path, or "@" for an abstract name).
bool ConnectToManager(vemto_platform::ScopedFd* socketOut) {
  // Accepts only an absolute path or an '@' name, at least two characters long and shorter than
  // sun_path; "relative", "/" and "@" alone are refused.
  const char* name = getenv("NOTIFY_SOCKET");
  if (!name || (name[0] != '/' && name[0] != '@')) return false;
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  const size_t length = strlen(name);
  if (length < 2 || length >= sizeof addr.sun_path) return false;
  memcpy(addr.sun_path, name, length);
  // A leading '@' becomes NUL for an abstract socket. The address length below excludes any
  // trailing NUL, which abstract names require because every byte within the length is part of the
  // name.
  if (name[0] == '@') addr.sun_path[0] = '\0';
  vemto_platform::ScopedFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  const socklen_t size = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + length);
  // Connecting fixes the peer so later sends need no address, and a path with no listener fails
  // here already.
  if (connect(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), size) != 0) return false;
  *socketOut = std::move(fd);
  return true;
}

const char* StateText(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "Stopped";
    case SERVICE_START_PENDING: return "Start pending";
    case SERVICE_STOP_PENDING: return "Stop pending";
    case SERVICE_RUNNING: return "Running";
    case SERVICE_CONTINUE_PENDING: return "Continue pending";
    case SERVICE_PAUSE_PENDING: return "Pause pending";
    default: return "Paused";
  }
}

// READY=1 is added only for running and STOPPING=1 only for stop pending. Every state gets a
// STATUS text, with the exit code added for a failed stop. Pending states turn the millisecond
// wait hint into microseconds: a 3000 hint gives EXTEND_TIMEOUT_USEC=3000000.
std::string NotifyMessage(const SERVICE_STATUS& s) {
  std::string m;
  if (s.dwCurrentState == SERVICE_RUNNING) m += "READY=1\n";
  if (s.dwCurrentState == SERVICE_STOP_PENDING) m += "STOPPING=1\n";
  m += "STATUS=";
  m += StateText(s.dwCurrentState);
  if (s.dwCurrentState == SERVICE_STOPPED && s.dwWin32ExitCode != 0)
    m += " (error " + std::to_string(s.dwWin32ExitCode) + ")";
  const bool pending = s.dwCurrentState == SERVICE_START_PENDING || s.dwCurrentState == SERVICE_STOP_PENDING ||
                       s.dwCurrentState == SERVICE_CONTINUE_PENDING || s.dwCurrentState == SERVICE_PAUSE_PENDING;
  if (pending && s.dwWaitHint > 0)
    m += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<unsigned long long>(s.dwWaitHint) * 1000);
  return m;
}

// Delivers a stop asked for by a signal once the service can take it: it has a handler and
// reports a state that accepts stop. A stop that arrives while it stops already is dropped.
void DeliverPendingStop(Dispatcher& d) {
  LPHANDLER_FUNCTION handler = nullptr;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    if (!d.stopAsked) return;
    const DWORD state = d.status.dwCurrentState;
    if (state == SERVICE_STOP_PENDING || state == SERVICE_STOPPED) {
      d.stopAsked = false;
      return;
    }
    // State 0 means nothing has been reported yet. The stop stays pending until a handler exists
    // and a reported state accepts stop; each SetServiceStatus wakes the loop to check again.
    if (!d.handler || state == 0 || state == SERVICE_START_PENDING || !(d.status.dwControlsAccepted & SERVICE_ACCEPT_STOP))
      return;
    d.stopAsked = false;
    handler = d.handler;
  }
  // The handler is called after the lock is released, since it normally calls SetServiceStatus,
  // which takes d.mu again.
  handler(SERVICE_CONTROL_STOP);
}

}  // namespace

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable) {
  if (!lpServiceStartTable || !lpServiceStartTable->lpServiceName || !lpServiceStartTable->lpServiceProc)
    return Fail(ERROR_INVALID_PARAMETER);
  // Lives on this stack frame; g_dispatcher is cleared before return, so nothing reaches it
  // afterwards.
  Dispatcher d;
  d.name = lpServiceStartTable->lpServiceName;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // Only one dispatcher per process, so a second call while one runs fails, even from the
    // service's own thread.
    if (g_dispatcher) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    if (!ConnectToManager(&d.manager)) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    // Non-blocking, so the read after an interrupted poll returns at once when the counter is zero
    // instead of hanging.
    d.wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!d.wake) return Fail(vemto_platform::Win32ErrorFromErrno(errno));
    g_dispatcher = &d;
  }
  // SIGTERM and SIGINT only mark a stop and wake the loop. The handler itself runs later on this
  // thread, through DeliverPendingStop.
  const int listener = vemto_platform::AddSignalListener({SIGTERM, SIGINT}, [&d](int) {
    {
      std::lock_guard<std::mutex> lock(d.mu);
      d.stopAsked = true;
    }
    d.Wake();
    return true;
  });
  const LPSERVICE_MAIN_FUNCTIONW serviceMain = lpServiceStartTable->lpServiceProc;
  std::thread serviceThread;
  // A zero listener id is taken as failure to add the listener, and then no service thread starts.
  DWORD error = listener ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
  if (error == ERROR_SUCCESS) {
    try {
      serviceThread = std::thread([&d, serviceMain] {
        std::u16string name = d.name;
        // argv[0] points into the thread's own writable copy of the service name and is followed
        // by a null; argc is 1.
        LPWSTR argv[] = {&name[0], nullptr};
        serviceMain(1, argv);
        {
          std::lock_guard<std::mutex> lock(d.mu);
          // Set only after serviceMain returns, so the loop's exit, and with it the dispatcher's
          // return, comes after the service function's end.
          d.serviceEnded = true;
        }
        d.Wake();
      });
    } catch (const std::system_error&) {
      // std::thread throws std::system_error when it cannot start a thread. In that case the loop
      // is skipped and the call fails.
      error = ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  if (serviceThread.joinable()) {
    for (;;) {
      struct pollfd p = {d.wake.get(), POLLIN, 0};
      // An interrupted poll goes on to read and recheck. Any other poll error leaves the loop and
      // goes straight to the join.
      if (poll(&p, 1, -1) < 0 && errno != EINTR) break;
      uint64_t count;
      // Reading resets the eventfd counter to zero, so the next poll waits for a new wake.
      ssize_t n = read(d.wake.get(), &count, sizeof count);
      (void)n;
      DeliverPendingStop(d);
      std::lock_guard<std::mutex> lock(d.mu);
      if (d.serviceEnded) break;
    }
    serviceThread.join();
  }
  if (listener) vemto_platform::RemoveSignalListener(listener);
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_dispatcher = nullptr;
  }
  return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR lpServiceName, LPHANDLER_FUNCTION lpHandlerProc) {
  if (!lpServiceName || !lpHandlerProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_mu);
  // Only the running dispatcher's own service name is accepted, compared through SameName.
  if (!g_dispatcher || !vemto_platform::services::SameName(lpServiceName, g_dispatcher->name.c_str())) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  Dispatcher& d = *g_dispatcher;
  std::lock_guard<std::mutex> own(d.mu);
  d.handler = lpHandlerProc;
  // The status handle is made once per run and returned again on later calls; a repeated call only
  // replaces the handler.
  if (!d.statusHandle) d.statusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(vemto_platform::NewHandleValue());
  return d.statusHandle;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus) {
  std::lock_guard<std::mutex> lock(g_mu);
  Dispatcher* d = g_dispatcher;
  if (!d || !hServiceStatus || hServiceStatus != d->statusHandle) return Fail(ERROR_INVALID_HANDLE);
  // States outside SERVICE_STOPPED through SERVICE_PAUSED are refused before anything is stored or
  // sent.
  if (!lpServiceStatus || lpServiceStatus->dwCurrentState < SERVICE_STOPPED ||
      lpServiceStatus->dwCurrentState > SERVICE_PAUSED)
    return Fail(ERROR_INVALID_DATA);
  const std::string message = NotifyMessage(*lpServiceStatus);
  ssize_t sent;
  {
    // The manager hears the states in the order they are taken.
    std::lock_guard<std::mutex> own(d->mu);
    // Stored before sending, so a DeliverPendingStop woken below judges by this state.
    d->status = *lpServiceStatus;
    sent = vemto_platform::RetryOnEintr(
        [&] { return send(d->manager.get(), message.data(), message.size(), MSG_NOSIGNAL); });
  }
  d->Wake();  // a stop waiting for this state goes out now
  // A datagram sent only in part counts as a write fault.
  if (sent != static_cast<ssize_t>(message.size()))
    return Fail(sent < 0 ? vemto_platform::Win32ErrorFromErrno(errno) : ERROR_WRITE_FAULT);
  return TRUE;
}
