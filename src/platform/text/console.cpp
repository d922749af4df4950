/*
 * Turns POSIX signals into console control events for handler routines, and maps console titles,
 * standard handles and console modes onto the terminal. SetConsoleCtrlHandler keeps a list of
 * routines in a shared Handlers block under its mutex. It installs a signal listener only while a
 * routine or the Ctrl-C ignore exists, and removes it when neither is left. The listener calls
 * Deliver, which asks the routines newest first, outside the lock. Standard handles are the
 * negative Windows ids, which the mode calls map to descriptors 0 to 2 and to the ISIG, ICANON and
 * ECHO terminal flags.
 */
#include "platform/console.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/scoped_fd.h"
#include "platform/kernel/signal_router.h"
#include "platform/utf.h"

namespace {

// Shared state of the control handlers; Deliver and SetConsoleCtrlHandler read and write every
// field only while holding mu.
struct Handlers {
  std::mutex mu;
  // A routine may appear more than once: each add is its own entry, and each remove takes out one.
  std::vector<PHANDLER_ROUTINE> routines;  // in the order added
  // Only ever 0 or 1. A null routine sets it, and while it is 1 Ctrl-C is swallowed before any
  // routine is asked.
  int ignoreCtrlC = 0;
  // Id returned by AddSignalListener, or 0 when no listener is installed; SetConsoleCtrlHandler
  // installs and removes it.
  int listener = 0;
};

// Allocated on first use and never deleted, so it outlives every static destructor.
Handlers& TheHandlers() {
  static auto* h = new Handlers;
  return *h;
}

// SIGTERM, the only other signal the listener is given, falls to the default case and becomes
// CTRL_SHUTDOWN_EVENT.
DWORD EventOf(int signo) {
  switch (signo) {
    case SIGINT: return CTRL_C_EVENT;
    case SIGQUIT: return CTRL_BREAK_EVENT;
    case SIGHUP: return CTRL_CLOSE_EVENT;
    default: return CTRL_SHUTDOWN_EVENT;
  }
}

// Runs on the listener's thread, and returns true when the event counts as handled.
bool Deliver(int signo) {
  const DWORD event = EventOf(signo);
  std::vector<PHANDLER_ROUTINE> routines;
  {
    Handlers& h = TheHandlers();
    std::lock_guard<std::mutex> lock(h.mu);
    // Ignoring Ctrl-C counts as handled, so no routine is asked. CTRL_BREAK, CTRL_CLOSE and
    // CTRL_SHUTDOWN still reach the routines.
    if (event == CTRL_C_EVENT && h.ignoreCtrlC > 0) return true;
    // Copies newest first, so with First and then Second added, Second is asked first. Because the
    // copy is taken, the routines run without the lock, and one of them may itself call
    // SetConsoleCtrlHandler.
    routines.assign(h.routines.rbegin(), h.routines.rend());
  }
  // The first routine that returns TRUE ends the walk, and the routines after it are not asked.
  for (PHANDLER_ROUTINE r : routines)
    if (r(event)) return true;
  // No routine took the event. The death test shows that SIGINT then ends the process.
  return false;
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add) {
  Handlers& h = TheHandlers();
  int listener = 0;
  {
    std::lock_guard<std::mutex> lock(h.mu);
    if (!HandlerRoutine) {
      // A null routine only toggles the ignore: repeated adds keep it at 1, and one remove clears
      // it.
      h.ignoreCtrlC = Add ? 1 : 0;
    } else if (Add) {
      h.routines.push_back(HandlerRoutine);
    } else {
      // Searches from the back, so when a routine was added twice, its latest entry is the one
      // removed.
      auto it = std::find(h.routines.rbegin(), h.routines.rend(), HandlerRoutine);
      if (it == h.routines.rend()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      // std::next(it).base() is the forward iterator to the same element. For example, with {A, B,
      // A}, removing A erases the element at index 2 and leaves {A, B}.
      h.routines.erase(std::next(it).base());
    }
    const bool wanted = !h.routines.empty() || h.ignoreCtrlC > 0;
    if (wanted && !h.listener) {
      // Registers all four signals that EventOf maps, with Deliver as the callback.
      h.listener = vemto_platform::AddSignalListener({SIGINT, SIGQUIT, SIGHUP, SIGTERM}, Deliver);
      if (!h.listener) {
        // Undoes only this call's push, so a failed add leaves the list as it was. An ignore flag
        // set by a null routine stays set.
        if (HandlerRoutine && Add) h.routines.pop_back();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
      }
    } else if (!wanted && h.listener) {
      // Cleared under the lock, so a concurrent call sees no listener and installs a fresh one if
      // it needs one.
      listener = h.listener;
      h.listener = 0;
    }
  }
  // Outside the lock: removal waits for a delivery under way, which takes the lock.
  if (listener) vemto_platform::RemoveSignalListener(listener);
  return TRUE;
}

// Never creates a console. The error is ERROR_ACCESS_DENIED when a controlling terminal can be
// opened, and ERROR_NOT_SUPPORTED otherwise; ScopedFd closes the probe.
BOOL AllocConsole() {
  vemto_platform::ScopedFd tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  SetLastError(tty ? ERROR_ACCESS_DENIED : ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL SetConsoleTitleW(LPCWSTR lpConsoleTitle) {
  if (!lpConsoleTitle) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The title is sent as an escape sequence, so standard output must be a terminal. Redirected
  // output fails rather than receiving the raw bytes.
  if (!isatty(STDOUT_FILENO)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::string title = vemto_platform::Utf16ToUtf8(lpConsoleTitle);
  // Control characters would end the title sequence or start another one.
  for (char& c : title)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  // OSC 0 sets the window and icon title. For example, the title "build" becomes ESC ] 0 ; build
  // BEL.
  const std::string sequence = "\033]0;" + title + "\007";
  size_t done = 0;
  // write may take only part of the sequence, so the loop resumes at done. EINTR retries, and a
  // zero-byte write counts as a failure so the loop cannot spin.
  while (done < sequence.size()) {
    ssize_t n = write(STDOUT_FILENO, sequence.data() + done, sequence.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      SetLastError(ERROR_WRITE_FAULT);
      return FALSE;
    }
    done += static_cast<size_t>(n);
  }
  return TRUE;
}

// ---- standard handles and the terminal's modes ------------------------------------------------

namespace {

// Standard handles are the numbers Windows gives them to ask for them: fd = -10 - value.
int FdOfStdHandle(HANDLE h) {
  const intptr_t v = reinterpret_cast<intptr_t>(h);
  // -10 gives fd 0, -11 gives fd 1 and -12 gives fd 2. Anything else, INVALID_HANDLE_VALUE (-1)
  // included, gives -1.
  if (v <= -10 && v >= -12) return static_cast<int>(-10 - v);
  return -1;
}

}  // namespace

HANDLE GetStdHandle(DWORD nStdHandle) {
  if (nStdHandle != STD_INPUT_HANDLE && nStdHandle != STD_OUTPUT_HANDLE && nStdHandle != STD_ERROR_HANDLE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // The constants are DWORDs such as (DWORD)-10. The int32_t cast recovers -10 and the intptr_t
  // cast sign-extends it, which gives the value FdOfStdHandle expects. Whether the descriptor is
  // open is not checked here.
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(static_cast<int32_t>(nStdHandle)));
}

// Reports only three flags: ISIG as processed input, ICANON as line input and ECHO as echo input.
BOOL GetConsoleMode(HANDLE hConsoleHandle, LPDWORD lpMode) {
  const int fd = FdOfStdHandle(hConsoleHandle);
  struct termios t;
  // tcgetattr fails on a pipe or a file, so a redirected handle reads as no console.
  if (fd < 0 || !lpMode || tcgetattr(fd, &t) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DWORD mode = 0;
  if (t.c_lflag & ISIG) mode |= ENABLE_PROCESSED_INPUT;
  if (t.c_lflag & ICANON) mode |= ENABLE_LINE_INPUT;
  if (t.c_lflag & ECHO) mode |= ENABLE_ECHO_INPUT;
  *lpMode = mode;
  return TRUE;
}

BOOL SetConsoleMode(HANDLE hConsoleHandle, DWORD dwMode) {
  const int fd = FdOfStdHandle(hConsoleHandle);
  struct termios t;
  if (fd < 0 || tcgetattr(fd, &t) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Changes only ISIG, ICANON and ECHO and keeps every other local flag; bits of dwMode beyond the
  // three are ignored.
  const auto set = [&t](tcflag_t flag, bool on) { t.c_lflag = on ? (t.c_lflag | flag) : (t.c_lflag & ~flag); };
  set(ISIG, dwMode & ENABLE_PROCESSED_INPUT);
  set(ICANON, dwMode & ENABLE_LINE_INPUT);
  set(ECHO, dwMode & ENABLE_ECHO_INPUT);
  // TCSANOW applies the change at once, without waiting for pending output.
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
