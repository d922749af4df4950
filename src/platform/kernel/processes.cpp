#include "platform/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/sync.h"

namespace {

// An opened process: its id and a pidfd, which keeps naming that process after its id is reused.
class ProcessObject : public vemto_platform::KernelObject {
 public:
  ProcessObject(pid_t pid, int pidfd, bool synchronize) : pid_(pid), pidfd_(pidfd), synchronize_(synchronize) {}
  bool Waitable() const override { return synchronize_; }
  // A pidfd turns readable when its process exits, whether or not it has been reaped yet.
  bool IsSignalled(DWORD) override {
    pollfd p{pidfd_.get(), POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP)) != 0;
  }
  int WaitFd() const override { return synchronize_ ? pidfd_.get() : -1; }
  pid_t pid() const { return pid_; }
  // False once the process has ended (a zombie still runs as far as this goes).
  bool Alive() const {
    return syscall(SYS_pidfd_send_signal, pidfd_.get(), 0, nullptr, 0) == 0 || errno == EPERM;
  }

 private:
  pid_t pid_;
  vemto_platform::ScopedFd pidfd_;
  bool synchronize_;
};

}  // namespace

HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL, DWORD dwProcessId) {
  if (dwProcessId == 0 || dwProcessId > static_cast<DWORD>(INT_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const pid_t pid = static_cast<pid_t>(dwProcessId);
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    SetLastError(errno == ESRCH ? ERROR_INVALID_PARAMETER : vemto_platform::ResourceErrorFromErrno(errno));
    return nullptr;
  }
  // pidfd_open makes its descriptors close-on-exec.
  return vemto_platform::NewHandle(std::make_shared<ProcessObject>(pid, fd, (dwDesiredAccess & SYNCHRONIZE) != 0));
}

BOOL QueryFullProcessImageNameW(HANDLE hProcess, DWORD dwFlags, LPWSTR lpExeName, PDWORD lpdwSize) {
  if (dwFlags != 0 || !lpExeName || !lpdwSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  pid_t pid = getpid();
  std::shared_ptr<ProcessObject> process;
  if (hProcess != GetCurrentProcess()) {
    process = vemto_platform::LookupHandleForCall<ProcessObject>(hProcess);
    if (!process) return FALSE;
    pid = process->pid();
  }
  char link[64];
  snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  std::string target(PATH_MAX, '\0');
  const ssize_t n = readlink(link, &target[0], target.size());
  const int err = errno;
  // Read first, then make sure it was still that process: an id taken over in between is
  // not answered for.
  if (process && !process->Alive()) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  if (n < 0 || static_cast<size_t>(n) >= target.size()) {
    SetLastError(err == EACCES || err == EPERM ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE);
    return FALSE;
  }
  target.resize(static_cast<size_t>(n));
  const std::u16string path = vemto_platform::WindowsPathFromLinux(target);
  if (path.size() + 1 > *lpdwSize) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(lpExeName, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
  *lpdwSize = static_cast<DWORD>(path.size());
  return TRUE;
}

namespace vemto_platform {

bool ProcessImage::Open(HANDLE hProcess) {
  auto process = LookupHandleForCall<ProcessObject>(hProcess);
  if (!process) return false;
  char link[64];
  snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(process->pid()));
  ScopedFd fd(RetryOnEintr([&] { return open(link, O_RDONLY | O_CLOEXEC); }));
  const int err = errno;
  // Opened first, then checked: while the pidfd says the process still runs, the id was not
  // taken over, so the file is that process's own.
  if (!process->Alive()) {
    SetLastError(ERROR_GEN_FAILURE);
    return false;
  }
  if (!fd) {
    SetLastError(err == EACCES || err == EPERM ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE);
    return false;
  }
  // Opening this name opens the held file again, whatever has since taken the program's path.
  path_ = WindowsPathFromLinux("/proc/self/fd/" + std::to_string(fd.get()));
  fd_ = std::move(fd);
  return true;
}

}  // namespace vemto_platform
