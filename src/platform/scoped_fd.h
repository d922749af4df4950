// The one owner of a Linux file descriptor inside the layer, and the one EINTR helper.
//
// Every descriptor the layer opens is held by a ScopedFd from the call that made it until it is
// closed, so no exit path closes by hand or leaks one:
//
//   ScopedFd fd(open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd) return FailWith(errno);
//   ssize_t n = RetryOnEintr([&] { return read(fd.get(), buf, size); });
//   return std::make_shared<FileObject>(std::move(fd));   // ownership moves on
//
// close() is never retried on EINTR: on Linux the descriptor is gone whatever close reports.
#pragma once

#include <cerrno>
#include <utility>

namespace vemto_platform {

class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() { reset(); }
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives the descriptor up without closing it; the object is then empty.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (errno is kept) and holds `fd` instead.
  void reset(int fd = -1);
  // Closes the held descriptor and reports close's result: 0, or -1 with errno (a delayed write
  // error of a file). The object is empty afterwards either way.
  int Close();

 private:
  int fd_ = -1;
};

// Repeats a system call while it fails with EINTR; returns its last result (errno as it left it).
//   ssize_t n = RetryOnEintr([&] { return write(fd, p, size); });
template <class Call>
auto RetryOnEintr(Call&& call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace vemto_platform
