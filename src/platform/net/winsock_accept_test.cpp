// WSAAccept's condition over real loopback connections, the accept and timeout options, and the
// account of a loopback connection's other end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/testing/test_sockets.h"
#include "platform/windows.h"

using vemto_test::ConnectedPair;
using vemto_test::Listen;
using vemto_test::LoopbackAddress;

namespace {

// What the condition was given and what it answers.
struct ConditionCall {
  // The value Condition returns; it starts at CF_ACCEPT, so a fresh ConditionCall admits the
  // connection.
  int answer = CF_ACCEPT;
  // Counts invocations, so a test can show the condition ran once, or not at all when WSAAccept
  // failed before taking a connection.
  int calls = 0;
  // Raw bytes of the caller and callee WSABUFs, compared byte for byte with what AddressOf reads
  // through getsockname.
  std::string callerId, calleeId;
  // Set when any of the caller data, either QOS or the callee data pointer is non-null; the tests
  // expect WSAAccept to pass none of them.
  bool dataGiven = false;
  DWORD_PTR callbackData = 0;
};

// Records its inputs in the ConditionCall whose address arrives as the callback data, then returns
// that record's preset answer.
int CALLBACK Condition(LPWSABUF callerId, LPWSABUF callerData, LPQOS sqos, LPQOS gqos, LPWSABUF calleeId,
                       LPWSABUF calleeData, GROUP*, DWORD_PTR data) {
  // The DWORD_PTR is the test's own pointer passed through WSAAccept unchanged; callbackData keeps
  // it so the test can compare it.
  auto* call = reinterpret_cast<ConditionCall*>(data);
  ++call->calls;
  call->callbackData = data;
  // Reads both id buffers without a null check; the WSAAccept shown passes both of them on every
  // call.
  call->callerId.assign(callerId->buf, callerId->len);
  call->calleeId.assign(calleeId->buf, calleeId->len);
  call->dataGiven = callerData || sqos || gqos || calleeData;
  return call->answer;
}

// A sockaddr_in6 buffer has room for either family, and the length getsockname returns trims the
// string to the family's size.
std::string AddressOf(SOCKET s) {
  sockaddr_in6 address;
  int length = sizeof address;
  EXPECT_EQ(0, getsockname(s, reinterpret_cast<sockaddr*>(&address), &length)) << WSAGetLastError();
  return std::string(reinterpret_cast<const char*>(&address), static_cast<size_t>(length));
}

// Opens a blocking TCP client and connects it to the loopback listener, so the connection waits in
// the listener's queue before any WSAAccept.
SOCKET Connect(int family, USHORT port) {
  SOCKET client = socket(family, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in6 address;
  const int length = LoopbackAddress(family, port, &address);
  EXPECT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&address), length)) << WSAGetLastError();
  return client;
}

struct AcceptCase {
  const char* name;
  int answer;
  int error;  // 0: accepted
};

// The parameter pairs an address family with an AcceptCase; the instantiation below makes eight
// cases, two families by four answers.
class WsaAcceptCondition : public ::testing::TestWithParam<std::tuple<int, AcceptCase>> {};

// The client has sent its bytes before the condition runs; a refused connection reads none of
// them and the client sees its connection reset, while the listener goes on accepting.
TEST_P(WsaAcceptCondition, AnswersDecideTheConnection) {
  const int family = std::get<0>(GetParam());
  const AcceptCase c = std::get<1>(GetParam());
  USHORT port = 0;
  SOCKET listener = Listen(family, &port);
  SOCKET client = Connect(family, port);
  // Queued before WSAAccept, so an accepted socket can read it back, which shows that the socket
  // given out is the connection this client opened.
  ASSERT_EQ(5, send(client, "hello", 5, 0));

  ConditionCall call;
  call.answer = c.answer;
  sockaddr_in6 from;
  int fromLength = sizeof from;
  SOCKET accepted = WSAAccept(listener, reinterpret_cast<sockaddr*>(&from), &fromLength, Condition,
                              reinterpret_cast<DWORD_PTR>(&call));
  EXPECT_EQ(1, call.calls);
  EXPECT_EQ(reinterpret_cast<DWORD_PTR>(&call), call.callbackData);
  EXPECT_FALSE(call.dataGiven);
  EXPECT_EQ(AddressOf(client), call.callerId);  // the caller is the client's end
  // The callee id is the accepted connection's local address, which on this loopback connection
  // matches the listener's own address byte for byte.
  EXPECT_EQ(AddressOf(listener), call.calleeId);
  char buffer[16] = {};
  if (c.error == 0) {
    ASSERT_NE(INVALID_SOCKET, accepted) << WSAGetLastError();
    // On acceptance, addr and its length receive exactly the bytes the condition saw as the caller
    // id.
    EXPECT_EQ(call.callerId, std::string(reinterpret_cast<const char*>(&from), static_cast<size_t>(fromLength)));
    ASSERT_TRUE(vemto_test::ReadAll(accepted, buffer, 5));
    EXPECT_STREQ("hello", buffer);
    closesocket(accepted);
  } else {
    EXPECT_EQ(INVALID_SOCKET, accepted);
    EXPECT_EQ(c.error, WSAGetLastError());
    // Either an orderly 0 or WSAECONNRESET is accepted here; what matters is that the client gets
    // no data back.
    const int n = recv(client, buffer, sizeof buffer, 0);
    EXPECT_TRUE(n == 0 || (n == SOCKET_ERROR && WSAGetLastError() == WSAECONNRESET))
        << n << " " << WSAGetLastError();
    EXPECT_NE(5, n);
  }
  closesocket(client);

  // The listener is still there for the next connection.
  SOCKET next = Connect(family, port);
  // A fresh ConditionCall answers CF_ACCEPT, so the second connection is admitted whatever the
  // case's answer was.
  ConditionCall accept;
  // Null addr and addrlen skip the room check in WSAAccept.
  SOCKET second = WSAAccept(listener, nullptr, nullptr, Condition, reinterpret_cast<DWORD_PTR>(&accept));
  EXPECT_NE(INVALID_SOCKET, second) << WSAGetLastError();
  EXPECT_EQ(AddressOf(next), accept.callerId);
  closesocket(second);
  closesocket(next);
  closesocket(listener);
}

// The answer 7 is none of the CF_ values, so WSAAccept reports WSAEINVAL for it.
const AcceptCase kAcceptCases[] = {
    {"Accept", CF_ACCEPT, 0},
    {"Reject", CF_REJECT, WSAECONNREFUSED},
    {"Defer", CF_DEFER, WSAEOPNOTSUPP},
    {"Unknown", 7, WSAEINVAL},
};

INSTANTIATE_TEST_SUITE_P(Families, WsaAcceptCondition,
                         ::testing::Combine(::testing::Values(AF_INET, AF_INET6), ::testing::ValuesIn(kAcceptCases)),
                         [](const ::testing::TestParamInfo<std::tuple<int, AcceptCase>>& info) {
                           // Builds names such as IPv4Accept and IPv6Unknown; each instantiated
                           // case needs its own name.
                           return std::string(std::get<0>(info.param) == AF_INET ? "IPv4" : "IPv6") +
                                  std::get<1>(info.param).name;
                         });

TEST(WsaAccept, ShortAddressRoomTakesNoConnection) {
  USHORT port = 0;
  SOCKET listener = Listen(AF_INET6, &port);
  SOCKET client = Connect(AF_INET6, port);
  ConditionCall call;
  sockaddr_in6 from;
  // The IPv6 listener needs room for a sockaddr_in6, so this length fails the check before any
  // connection is dequeued.
  int fromLength = sizeof(sockaddr_in);  // room for IPv4 only
  EXPECT_EQ(INVALID_SOCKET, WSAAccept(listener, reinterpret_cast<sockaddr*>(&from), &fromLength, Condition,
                                      reinterpret_cast<DWORD_PTR>(&call)));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
  // The condition never ran, which shows the failure came before Accept took the queued
  // connection.
  EXPECT_EQ(0, call.calls);
  // Still queued: the next call takes it.
  SOCKET accepted = WSAAccept(listener, nullptr, nullptr, Condition, reinterpret_cast<DWORD_PTR>(&call));
  EXPECT_NE(INVALID_SOCKET, accepted);
  EXPECT_EQ(AddressOf(client), call.callerId);
  closesocket(accepted);
  closesocket(client);
  closesocket(listener);
}

TEST(WsaAccept, WithoutConditionIsAccept) {
  USHORT port = 0;
  SOCKET listener = Listen(AF_INET, &port);
  SOCKET client = Connect(AF_INET, port);
  // A null condition makes WSAAccept a plain accept.
  SOCKET accepted = WSAAccept(listener, nullptr, nullptr, nullptr, 0);
  ASSERT_NE(INVALID_SOCKET, accepted) << WSAGetLastError();
  ASSERT_EQ(2, send(client, "ok", 2, 0));
  char buffer[2];
  EXPECT_TRUE(vemto_test::ReadAll(accepted, buffer, 2));
  closesocket(accepted);
  closesocket(client);
  closesocket(listener);
  // The listener is closed, so its handle is no longer in the socket table and Find sets
  // WSAENOTSOCK.
  EXPECT_EQ(INVALID_SOCKET, WSAAccept(listener, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
}

// ---- options

DWORD GetDword(SOCKET s, int name) {
  // Prefilled with a value none of the cases expect, so a getsockopt that writes nothing fails the
  // comparison.
  DWORD value = 0xdeadbeef;
  int length = sizeof value;
  EXPECT_EQ(0, getsockopt(s, SOL_SOCKET, name, reinterpret_cast<char*>(&value), &length)) << WSAGetLastError();
  // Every option read here must report exactly the size of a DWORD.
  EXPECT_EQ(static_cast<int>(sizeof value), length);
  return value;
}

TEST(SocketOptions, ValuesReadBackAsSet) {
  struct Case {
    int name;
    DWORD initial;
    DWORD set[2];
  } cases[] = {
      {SO_SNDTIMEO, 0, {5000, 0}},
      {SO_RCVTIMEO, 0, {250, 0xFFFFFFFFu}},
      {SO_CONDITIONAL_ACCEPT, 0, {1, 0}},
  };
  // Each case checks the default on a fresh socket, then sets each value in turn and reads it
  // back; 0xFFFFFFFF covers the top of the unsigned range.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(c.initial, GetDword(s, c.name));
    for (DWORD v : c.set) {
      ASSERT_EQ(0, setsockopt(s, SOL_SOCKET, c.name, reinterpret_cast<const char*>(&v), sizeof v));
      // SO_CONDITIONAL_ACCEPT reads back as a boolean (setting 1 reads 1), while the timeouts read
      // back unchanged.
      EXPECT_EQ(c.name == SO_CONDITIONAL_ACCEPT ? (v != 0) : v, GetDword(s, c.name));
    }
    closesocket(s);
  }
}

TEST(SocketOptions, AcceptConnTellsWhetherTheSocketListens) {
  SOCKET s = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
  // A fresh socket reads 0 here; after bind and listen it reads 1.
  EXPECT_EQ(0u, GetDword(s, SO_ACCEPTCONN));
  sockaddr_in6 address;
  const int length = LoopbackAddress(AF_INET6, 0, &address);
  ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&address), length));
  ASSERT_EQ(0, listen(s, 4));
  EXPECT_EQ(1u, GetDword(s, SO_ACCEPTCONN));
  const DWORD on = 1;
  // SO_ACCEPTCONN can only be read: setting it fails with WSAENOPROTOOPT.
  EXPECT_EQ(SOCKET_ERROR, setsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<const char*>(&on), sizeof on));
  EXPECT_EQ(WSAENOPROTOOPT, WSAGetLastError());
  closesocket(s);
}

TEST(SocketOptions, LingerRecordRoundTrips) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // Covers on with a time, off, and on with zero, the reset form that Refuse uses.
  const linger cases[] = {{1, 7}, {0, 0}, {1, 0}};
  for (const linger& l : cases) {
    ASSERT_EQ(0, setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l));
    // Prefilled with 9s, so any field left unwritten fails the comparison.
    linger read = {9, 9};
    int length = sizeof read;
    ASSERT_EQ(0, getsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&read), &length));
    EXPECT_EQ(static_cast<int>(sizeof(linger)), length);
    EXPECT_EQ(l.l_onoff, read.l_onoff);
    EXPECT_EQ(l.l_linger, read.l_linger);
  }
  closesocket(s);
}

// ---- the peer's account

class LoopbackPeer : public ::testing::TestWithParam<int> {};

TEST_P(LoopbackPeer, BothEndsBelongToThisProcess) {
  SOCKET client = INVALID_SOCKET, server = INVALID_SOCKET;
  // Gives both ends of one loopback TCP connection, each owned by this process.
  ConnectedPair(GetParam(), &client, &server);
  // Preset to a value other than the result, so the test sees that the call wrote uid.
  uid_t uid = 12345;
  ASSERT_TRUE(vemto_platform::LoopbackPeerUid(server, &uid)) << GetLastError();
  EXPECT_EQ(geteuid(), uid);
  uid = 12345;
  // Works from either end, since each socket's peer is the other one, owned by the same effective
  // uid.
  ASSERT_TRUE(vemto_platform::LoopbackPeerUid(client, &uid)) << GetLastError();
  EXPECT_EQ(geteuid(), uid);
  // Once the client has closed its end, nobody owns it: no account, not uid 0.
  closesocket(client);
  EXPECT_FALSE(vemto_platform::LoopbackPeerUid(server, &uid));
  // A platform error code rather than a socket one; LoopbackPeerUid hands LoopbackPeerUidOfFd's
  // code to SetLastError unchanged.
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), GetLastError());
  closesocket(server);
}

INSTANTIATE_TEST_SUITE_P(Families, LoopbackPeer, ::testing::Values(AF_INET, AF_INET6),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == AF_INET ? "IPv4" : "IPv6");
                         });

TEST(LoopbackPeerErrors, OnlyConnectedTcpSockets) {
  uid_t uid = 0;
  SOCKET unconnected = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // An unconnected stream socket has no peer: WSAENOTCONN.
  EXPECT_FALSE(vemto_platform::LoopbackPeerUid(unconnected, &uid));
  EXPECT_EQ(static_cast<DWORD>(WSAENOTCONN), GetLastError());
  SOCKET datagram = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  // Datagram sockets are refused with WSAEOPNOTSUPP.
  EXPECT_FALSE(vemto_platform::LoopbackPeerUid(datagram, &uid));
  EXPECT_EQ(static_cast<DWORD>(WSAEOPNOTSUPP), GetLastError());
  closesocket(unconnected);
  closesocket(datagram);
  // Once closed, the handle no longer resolves, so Find reports WSAENOTSOCK before any uid lookup.
  EXPECT_FALSE(vemto_platform::LoopbackPeerUid(datagram, &uid));
  EXPECT_EQ(static_cast<DWORD>(WSAENOTSOCK), GetLastError());
}

}  // namespace
