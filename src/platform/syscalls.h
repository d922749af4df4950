// The system-call seam of the layer's I/O families (sockets, the reactor, netlink, TUN).
//
// Those families never call these functions of the C library directly: they call sys::recv,
// sys::send, ... which go through one table of function pointers. Real-OS tests stay the
// default; the table lets a test produce the faults the kernel will not produce on demand:
//
//   SysCallFaults faults;                                  // installed for this scope
//   faults.FailNth(SysCall::kRecv, 1, EINTR)               // the next recv is interrupted,
//         .FailNth(SysCall::kRecv, 3, ECONNRESET, sock)    // the 3rd on `sock` is reset,
//         .ShortNth(SysCall::kSend, 2, 5);                 // the 2nd send moves 5 bytes at most.
//   ... run the code under test ...
//   EXPECT_EQ(4, faults.Calls(SysCall::kRecv));
//
// A failed call is not made; it returns -1 with the errno given. A short call is made with its
// length (or its iovecs) cut to the count given. A test may also put a function of its own in
// an entry of SysCallTable() (a fake peer); SysCallFaults wraps whatever the table holds.
//
// A family adds a call here (entry, SysCall value, sys:: function) before its first use. Only
// the layer's Linux-side files include this header: it names Linux's socket types. Tests of the
// platform's own calls arm faults through platform/syscall_faults.h, which names none.
#pragma once

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>

#include "platform/syscall_faults.h"

namespace vemto_platform {

struct SysCallTable {
  std::atomic<ssize_t (*)(int, void*, size_t)> read;
  std::atomic<ssize_t (*)(int, const void*, size_t)> write;
  std::atomic<ssize_t (*)(int, void*, size_t, int)> recv;
  std::atomic<ssize_t (*)(int, const void*, size_t, int)> send;
  std::atomic<ssize_t (*)(int, void*, size_t, int, struct sockaddr*, socklen_t*)> recvfrom;
  std::atomic<ssize_t (*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t)> sendto;
  std::atomic<ssize_t (*)(int, struct msghdr*, int)> recvmsg;
  std::atomic<ssize_t (*)(int, const struct msghdr*, int)> sendmsg;
  std::atomic<int (*)(int, const struct sockaddr*, socklen_t)> connect;
  std::atomic<int (*)(int, struct sockaddr*, socklen_t*, int)> accept4;
  std::atomic<int (*)(struct pollfd*, nfds_t, int)> poll;
  std::atomic<int (*)(int, struct epoll_event*, int, int)> epoll_wait;
};

// The live table (the C library's functions unless a test changed an entry).
SysCallTable& SysCalls();

namespace sys {
inline ssize_t read(int fd, void* buf, size_t n) { return SysCalls().read.load(std::memory_order_acquire)(fd, buf, n); }
inline ssize_t write(int fd, const void* buf, size_t n) {
  return SysCalls().write.load(std::memory_order_acquire)(fd, buf, n);
}
inline ssize_t recv(int fd, void* buf, size_t n, int flags) {
  return SysCalls().recv.load(std::memory_order_acquire)(fd, buf, n, flags);
}
inline ssize_t send(int fd, const void* buf, size_t n, int flags) {
  return SysCalls().send.load(std::memory_order_acquire)(fd, buf, n, flags);
}
inline ssize_t recvfrom(int fd, void* buf, size_t n, int flags, struct sockaddr* from, socklen_t* fromLen) {
  return SysCalls().recvfrom.load(std::memory_order_acquire)(fd, buf, n, flags, from, fromLen);
}
inline ssize_t sendto(int fd, const void* buf, size_t n, int flags, const struct sockaddr* to, socklen_t toLen) {
  return SysCalls().sendto.load(std::memory_order_acquire)(fd, buf, n, flags, to, toLen);
}
inline ssize_t recvmsg(int fd, struct msghdr* msg, int flags) {
  return SysCalls().recvmsg.load(std::memory_order_acquire)(fd, msg, flags);
}
inline ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
  return SysCalls().sendmsg.load(std::memory_order_acquire)(fd, msg, flags);
}
inline int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  return SysCalls().connect.load(std::memory_order_acquire)(fd, addr, len);
}
inline int accept4(int fd, struct sockaddr* addr, socklen_t* len, int flags) {
  return SysCalls().accept4.load(std::memory_order_acquire)(fd, addr, len, flags);
}
inline int poll(struct pollfd* fds, nfds_t n, int timeoutMs) {
  return SysCalls().poll.load(std::memory_order_acquire)(fds, n, timeoutMs);
}
inline int epoll_wait(int epfd, struct epoll_event* events, int max, int timeoutMs) {
  return SysCalls().epoll_wait.load(std::memory_order_acquire)(epfd, events, max, timeoutMs);
}
}  // namespace sys

}  // namespace vemto_platform
