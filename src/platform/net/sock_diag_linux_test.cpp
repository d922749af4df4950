// The peer-owner lookup: its decoder on the kernel's answers as tables, and the real kernel's
// answer for a client run as another account.
#include "platform/net/sock_diag_linux.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using vemto_platform::DecodeInetDiagAnswer;
using vemto_platform::InetDiagKey;

// Compared by value with the *error that DecodeInetDiagAnswer sets; each table case below names
// which one it must give.
const DWORD kNotFound = 1168, kInvalidData = 13, kAccessDenied = 5;

InetDiagKey Key4() {
  InetDiagKey key;
  key.family = 4;
  const BYTE client[4] = {127, 0, 0, 1}, server[4] = {127, 0, 0, 2};
  memcpy(key.source, client, 4);
  memcpy(key.destination, server, 4);
  key.sourcePort = 40000;
  key.destinationPort = 8080;
  return key;
}

// One kernel answer. Its defaults make the matching, owned answer: sequence 7 (the number the test
// passes), the established state, uid 1000 and a nonzero inode. Each case overrides one or two
// fields.
struct Message {
  unsigned short type = SOCK_DIAG_BY_FAMILY;
  DWORD seq = 7;
  int family = AF_INET;
  bool mapped = false;  // IPv6 socket with the IPv4 addresses mapped
  unsigned char state = 1;  // established
  USHORT sport = 40000;
  uint32_t uid = 1000, inode = 4242;
  int error = 0;            // an NLMSG_ERROR with this errno instead
  size_t cut = 0;           // bytes taken off the payload
};

// Encodes a Message as one netlink datagram. It is either an NLMSG_ERROR carrying the negated
// errno, or an inet_diag_msg record for the key's endpoints, with the destination port fixed at
// 8080.
std::vector<BYTE> Datagram(const Message& m) {
  std::vector<BYTE> out;
  struct nlmsghdr h = {};
  h.nlmsg_seq = m.seq;
  if (m.error) {
    h.nlmsg_type = NLMSG_ERROR;
    struct nlmsgerr e = {};
    // Netlink carries the errno negated, so EPERM travels as -EPERM.
    e.error = -m.error;
    h.nlmsg_len = NLMSG_LENGTH(sizeof e);
    out.resize(NLMSG_SPACE(sizeof e));
    memcpy(out.data(), &h, sizeof h);
    memcpy(out.data() + NLMSG_HDRLEN, &e, sizeof e);
    return out;
  }
  struct inet_diag_msg d = {};
  d.idiag_family = static_cast<__u8>(m.family);
  d.idiag_state = m.state;
  d.id.idiag_sport = htons(m.sport);
  d.id.idiag_dport = htons(8080);
  const BYTE client[4] = {127, 0, 0, 1}, server[4] = {127, 0, 0, 2};
  // The IPv4-mapped form: bytes 10 and 11 of each 16-byte address are 0xff, and the IPv4 address
  // fills bytes 12 to 15. The rest stays zero from the initializer.
  if (m.mapped) {
    auto* src = reinterpret_cast<BYTE*>(d.id.idiag_src);
    auto* dst = reinterpret_cast<BYTE*>(d.id.idiag_dst);
    src[10] = src[11] = dst[10] = dst[11] = 0xff;
    memcpy(src + 12, client, 4);
    memcpy(dst + 12, server, 4);
  } else {
    memcpy(d.id.idiag_src, client, 4);
    memcpy(d.id.idiag_dst, server, 4);
  }
  d.idiag_uid = m.uid;
  d.idiag_inode = m.inode;
  h.nlmsg_type = m.type;
  // With cut = 4, the header claims 4 bytes fewer than a full inet_diag_msg. The buffer is then
  // trimmed to that length, so the decoder sees a short record.
  h.nlmsg_len = static_cast<__u32>(NLMSG_LENGTH(sizeof d - m.cut));
  out.resize(NLMSG_SPACE(sizeof d));
  memcpy(out.data(), &h, sizeof h);
  memcpy(out.data() + NLMSG_HDRLEN, &d, sizeof d);
  // Trimming to nlmsg_len drops the alignment padding from NLMSG_SPACE, together with any bytes
  // taken off by cut.
  out.resize(h.nlmsg_len);
  return out;
}

TEST(InetDiagDecoder, AnswersTable) {
  struct Case {
    const char* name;
    Message message;
    int result;
    DWORD error;
  };
  // The time-wait and handshake messages pair a non-established state with uid 0, and orphan keeps
  // the uid but has inode 0. All three must come back as not found.
  Message owned;
  Message mapped;
  mapped.family = AF_INET6;
  mapped.mapped = true;
  Message timeWait;
  timeWait.state = 6;
  timeWait.uid = 0;
  Message synRecv;
  synRecv.state = 12;
  synRecv.uid = 0;
  Message orphan;
  orphan.inode = 0;
  Message otherPort;
  otherPort.sport = 40001;
  Message otherSeq;
  otherSeq.seq = 8;
  Message gone;
  gone.error = ENOENT;
  Message refused;
  refused.error = EPERM;
  Message cut;
  cut.cut = 4;
  Message otherFamily;
  otherFamily.family = AF_UNIX;
  const Case cases[] = {
      {"owned", owned, 1, 0},
      {"mapped into IPv6", mapped, 1, 0},
      {"time-wait has no owner", timeWait, -1, kNotFound},
      {"handshake has no owner", synRecv, -1, kNotFound},
      {"orphaned", orphan, -1, kNotFound},
      {"another socket", otherPort, -1, kNotFound},
      {"another request", otherSeq, 0, 0},
      {"no such socket", gone, -1, kNotFound},
      {"refused", refused, -1, kAccessDenied},
      {"short record", cut, -1, kInvalidData},
      {"unknown family", otherFamily, -1, kInvalidData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BYTE> bytes = Datagram(c.message);
    // Starting at 99 shows that any answer other than 1 leaves *uid untouched, as checked below.
    uint32_t uid = 99;
    DWORD error = 0;
    // Sequence 7 is always requested. The otherSeq case answers with 8 and must give 0, meaning
    // the answer is still to come.
    EXPECT_EQ(c.result, DecodeInetDiagAnswer(bytes.data(), bytes.size(), 7, Key4(), &uid, &error));
    if (c.result == 1) {
      EXPECT_EQ(1000u, uid);
    }
    if (c.result == -1) {
      EXPECT_EQ(c.error, error);
    }
    if (c.result != 1) {
      EXPECT_EQ(99u, uid);
    }
  }
}

// Checks the request's wire layout. It is a header plus inet_diag_req_v2 with plain NLM_F_REQUEST,
// for TCP over AF_INET, carrying the key's ports and addresses in network order and no cookie.
TEST(InetDiagDecoder, RequestNamesThePeerSocketExactly) {
  BYTE request[128];
  size_t size = 0;
  vemto_platform::InetDiagRequest(Key4(), request, &size);
  ASSERT_EQ(sizeof(struct nlmsghdr) + sizeof(struct inet_diag_req_v2), size);
  struct nlmsghdr h;
  struct inet_diag_req_v2 r;
  memcpy(&h, request, sizeof h);
  memcpy(&r, request + sizeof h, sizeof r);
  EXPECT_EQ(SOCK_DIAG_BY_FAMILY, h.nlmsg_type);
  EXPECT_EQ(NLM_F_REQUEST, h.nlmsg_flags);  // one lookup, no dump
  EXPECT_EQ(AF_INET, r.sdiag_family);
  EXPECT_EQ(IPPROTO_TCP, r.sdiag_protocol);
  EXPECT_EQ(40000, ntohs(r.id.idiag_sport));
  EXPECT_EQ(8080, ntohs(r.id.idiag_dport));
  EXPECT_EQ(htonl(0x7f000001), r.id.idiag_src[0]);
  EXPECT_EQ(htonl(0x7f000002), r.id.idiag_dst[0]);
  EXPECT_EQ(INET_DIAG_NOCOOKIE, r.id.idiag_cookie[0]);
}

// ---- the real kernel, a client of another account

const uid_t kNobody = 65534;

class OtherAccountPeer : public ::testing::TestWithParam<int> {};

TEST_P(OtherAccountPeer, KernelNamesTheClientsUid) {
  // Switching the child to another account needs root. Without root the test skips, except when CI
  // is "true": then it fails.
  if (geteuid() != 0) {
    const char* ci = getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "a client of another account needs root";
    GTEST_SKIP() << "a client of another account needs root";
  }
  const int family = GetParam();
  int listener = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  struct sockaddr_storage address = {};
  socklen_t length;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<struct sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    length = sizeof *in6;
  }
  ASSERT_EQ(0, bind(listener, reinterpret_cast<struct sockaddr*>(&address), length));
  ASSERT_EQ(0, listen(listener, 4));
  // The bind asked for port 0, so getsockname reads back the port the kernel chose. The child
  // connects to that address.
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<struct sockaddr*>(&address), &length));
  // The child reads this pipe until the parent closes the write end. Its connection therefore
  // stays open until the lookup is done; a gone peer would give not found.
  int hold[2];
  ASSERT_EQ(0, pipe(hold));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls here: the child of a threaded program.
    close(hold[1]);
    // Groups, gid and uid are dropped in this order, because after setuid the gid can no longer
    // change. Exit codes 2 and 3 tell the parent, through WEXITSTATUS, which step failed.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    int s = socket(family, SOCK_STREAM, 0);
    if (s < 0 || connect(s, reinterpret_cast<struct sockaddr*>(&address), length) != 0) _exit(3);
    char c;
    while (read(hold[0], &c, 1) > 0) {
    }  // keeps the connection until the parent has looked
    _exit(0);
  }
  close(hold[0]);
  // The peer of this accepted socket is the child's socket, owned by kNobody.
  int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  uint32_t uid = 0;
  EXPECT_EQ(0u, vemto_platform::LoopbackPeerUidOfFd(accepted, &uid));
  EXPECT_EQ(kNobody, uid);
  close(hold[1]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(accepted);
  close(listener);
}

// Runs the kernel test once per family, named IPv4 and IPv6.
INSTANTIATE_TEST_SUITE_P(Families, OtherAccountPeer, ::testing::Values(AF_INET, AF_INET6),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == AF_INET ? "IPv4" : "IPv6");
                         });

}  // namespace
