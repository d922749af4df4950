#include "platform/scoped_fd.h"

#include <unistd.h>

namespace vemto_platform {

void ScopedFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) {
    const int saved = errno;  // a destructor on an error path must not change the error it reports
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

int ScopedFd::Close() {
  if (fd_ < 0) return 0;
  return ::close(release());
}

}  // namespace vemto_platform
