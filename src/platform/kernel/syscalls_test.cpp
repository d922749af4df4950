/*
 * Tests the fault table behind the sys:: wrappers. A SysCallFaults object, while it lives, makes
 * chosen calls fail with a given errno or move fewer bytes. Faults are counted per call kind, and
 * optionally per descriptor, and the object records how often each call ran. The tests drive real
 * sockets through the wrappers and check which numbered call each fault hits. They also check that
 * several faults on one call take effect in turn, and that short counts split across
 * scatter/gather buffers. Once the object is destroyed, the wrapper table points at the C library
 * again.
 */
#include "platform/syscalls.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/scoped_fd.h"

namespace {

using vemto_platform::ScopedFd;
using vemto_platform::SysCall;
using vemto_platform::SysCallFaults;
namespace sys = vemto_platform::sys;

// Two connected local stream sockets; if socketpair fails both stay empty, which the tests check
// before use.
struct Pair {
  ScopedFd a, b;
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      a.reset(fds[0]);
      b.reset(fds[1]);
    }
  }
};

// recv's result as text: the bytes, or the errno's name for the cases here.
std::string Recv(int fd, size_t max = 64) {
  char buf[64];
  // MSG_DONTWAIT makes an empty socket report EAGAIN instead of blocking, so a test never hangs;
  // reads are capped at the 64-byte buffer.
  ssize_t n = sys::recv(fd, buf, std::min(max, sizeof buf), MSG_DONTWAIT);
  if (n >= 0) return std::string(buf, static_cast<size_t>(n));
  switch (errno) {
    case EINTR: return "EINTR";
    case EAGAIN: return "EAGAIN";
    case ECONNRESET: return "ECONNRESET";
    default: return "errno " + std::to_string(errno);
  }
}

TEST(SysCallFaults, NthCallsFailOrMoveLessOnTheDescriptorsAsked) {
  Pair p, q;
  ASSERT_TRUE(p.a && q.a);
  {
    SysCallFaults faults;
    // A fault without a descriptor counts calls of that kind on any descriptor; one with a
    // descriptor counts only calls on it. Here recv call 1 anywhere fails with EINTR, p.b's third
    // recv fails with ECONNRESET, q.b's first recv fails with EAGAIN, and the second send moves
    // only 5 bytes.
    faults.FailNth(SysCall::kRecv, 1, EINTR)
        .FailNth(SysCall::kRecv, 3, ECONNRESET, p.b.get())
        .ShortNth(SysCall::kSend, 2, 5)
        .FailNth(SysCall::kRecv, 1, EAGAIN, q.b.get());
    EXPECT_EQ(11, sys::send(p.a.get(), "hello world", 11, 0));
    EXPECT_EQ(5, sys::send(p.a.get(), "HELLO WORLD", 11, 0)) << "the second send is cut";
    EXPECT_EQ(3, sys::send(q.a.get(), "abc", 3, 0));

    // This EINTR is also p.b's first recv, so the ECONNRESET below falls on p.b's third call,
    // after only one successful read.
    EXPECT_EQ("EINTR", Recv(p.b.get())) << "the first recv on any descriptor";
    EXPECT_EQ("hello", Recv(p.b.get(), 5));
    EXPECT_EQ("EAGAIN", Recv(q.b.get())) << "the first recv on q";
    EXPECT_EQ("ECONNRESET", Recv(p.b.get())) << "the third recv on p";
    // Left on p are the 6 bytes after "hello" from the first send plus the 5 kept of the second.
    EXPECT_EQ(" worldHELLO", Recv(p.b.get()));
    EXPECT_EQ("abc", Recv(q.b.get()));
    EXPECT_EQ("EAGAIN", Recv(p.b.get())) << "a real EAGAIN: nothing left";

    // Failed calls are counted: seven recv calls ran, five of them on p.b (EINTR, "hello",
    // ECONNRESET, the data and the real EAGAIN).
    EXPECT_EQ(7, faults.Calls(SysCall::kRecv));
    EXPECT_EQ(5, faults.Calls(SysCall::kRecv, p.b.get()));
    EXPECT_EQ(3, faults.Calls(SysCall::kSend));
    EXPECT_EQ(0, faults.Calls(SysCall::kRead));
  }
  // The table is the C library's again.
  EXPECT_EQ(&::recv, vemto_platform::SysCalls().recv.load());
  // With the faults gone, send and recv reach the socket unchanged.
  EXPECT_EQ(3, sys::send(p.a.get(), "xyz", 3, 0));
  EXPECT_EQ("xyz", Recv(p.b.get()));
}

TEST(SysCallFaults, FaultsOnOneCallApplyInTurnAndMessagesAreCut) {
  Pair p;
  SysCallFaults faults;
  // Two faults on the first write apply one after the other: the first write fails with EINTR, the
  // next with EAGAIN, and the third goes through.
  faults.FailNth(SysCall::kWrite, 1, EINTR).FailNth(SysCall::kWrite, 1, EAGAIN).FailNth(SysCall::kPoll, 1, EINTR);
  EXPECT_EQ(-1, sys::write(p.a.get(), "x", 1));
  EXPECT_EQ(EINTR, errno);
  EXPECT_EQ(-1, sys::write(p.a.get(), "x", 1));
  EXPECT_EQ(EAGAIN, errno);
  EXPECT_EQ(1, sys::write(p.a.get(), "x", 1));
  // The byte written above makes p.b readable, so the second, unfaulted poll reports one ready
  // descriptor.
  struct pollfd pfd = {p.b.get(), POLLIN, 0};
  EXPECT_EQ(-1, sys::poll(&pfd, 1, 0));
  EXPECT_EQ(EINTR, errno);
  EXPECT_EQ(1, sys::poll(&pfd, 1, 0));
  char one;
  // Drains that byte so the message below starts on an empty socket.
  EXPECT_EQ(1, sys::read(p.b.get(), &one, 1));

  // A message cut across its buffers: 3 bytes of the first, 2 of the second.
  faults.ShortNth(SysCall::kSendMsg, 1, 5);
  char h[] = "abc", t[] = "defgh";
  struct iovec iov[2] = {{h, 3}, {t, 5}};
  struct msghdr msg = {};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  // Of the 8 bytes offered, 5 are sent: all of "abc" and "de" from the second buffer.
  EXPECT_EQ(5, sys::sendmsg(p.a.get(), &msg, 0));
  faults.ShortNth(SysCall::kRecvMsg, 1, 4);
  char in1[2], in2[8];
  struct iovec rv[2] = {{in1, 2}, {in2, 8}};
  struct msghdr rmsg = {};
  rmsg.msg_iov = rv;
  rmsg.msg_iovlen = 2;
  // The four bytes fill the 2-byte buffer and then 2 of the 8-byte one, leaving "e" queued.
  EXPECT_EQ(4, sys::recvmsg(p.b.get(), &rmsg, 0));
  EXPECT_EQ("ab", std::string(in1, 2));
  EXPECT_EQ("cd", std::string(in2, 2));
  EXPECT_EQ("e", Recv(p.b.get()));

  // Short counts are refused for connect, which moves no data, and a call number of 0 is refused
  // because counting starts at 1.
  EXPECT_THROW(faults.ShortNth(SysCall::kConnect, 1, 1), std::invalid_argument);
  EXPECT_THROW(faults.FailNth(SysCall::kRecv, 0, EINTR), std::invalid_argument);
}

}  // namespace
