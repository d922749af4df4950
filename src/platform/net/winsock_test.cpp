/*
 * Checks the layer's resolver, address-text, start-up and select calls against the platform's
 * layouts and WSA error codes. Numeric getaddrinfo answers are inspected byte by byte as platform
 * socket addresses, and getnameinfo, the wide calls, WSAStringToAddress/WSAAddressToString,
 * inet_addr and inet_pton are checked to give the platform's text both ways. The start-up tests
 * share one process-wide count with every other test here. They drain it with WSACleanup until
 * that fails, run their own cases, then call WSAStartup as many times as they drained, so the
 * other tests find the count as they left it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/testing/test_sockets.h"
#include "platform/windows.h"

TEST(Winsock, NumericAnswersInPlatformLayout) {
  struct Case {
    const char* host;
    int family;
    size_t addrlen;
    BYTE firstBytes[4];  // of the address field
  } cases[] = {
      {"10.1.2.3", AF_INET, 16, {10, 1, 2, 3}},
      {"::1", AF_INET6, 28, {0, 0, 0, 0}},
      {"2001:db8::1", AF_INET6, 28, {0x20, 0x01, 0x0d, 0xb8}},
  };
  // AF_UNSPEC lets each text pick its own family, and the SOCK_DGRAM hint must come back unchanged
  // in the answer.
  for (const auto& c : cases) {
    ADDRINFOA hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST;
    PADDRINFOA list = nullptr;
    ASSERT_EQ(0, getaddrinfo(c.host, "443", &hints, &list)) << c.host;
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(c.family, list->ai_family);
    EXPECT_EQ(SOCK_DGRAM, list->ai_socktype);
    EXPECT_EQ(c.addrlen, list->ai_addrlen);
    EXPECT_EQ(c.family, list->ai_addr->sa_family);
    const BYTE* raw = reinterpret_cast<const BYTE*>(list->ai_addr);
    EXPECT_EQ(0x01, raw[2]);  // port 443 in network order
    EXPECT_EQ(0xBB, raw[3]);
    // In sockaddr_in the address follows the 2-byte family and 2-byte port, at byte 4;
    // sockaddr_in6 has a 4-byte flow label after the port, so its address starts at byte 8. For
    // "2001:db8::1", raw[8..11] must be 20 01 0d b8.
    size_t at = c.family == AF_INET ? 4 : 8;
    EXPECT_EQ(0, memcmp(c.firstBytes, raw + at, 4)) << c.host;
    // Reads the same bytes through the typed structure, so the raw offset and the declared field
    // layout must agree.
    if (c.family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(list->ai_addr);
      EXPECT_EQ(c.firstBytes[0], in6->sin6_addr.s6_addr[0]);
    } else {
      const auto* in = reinterpret_cast<const struct sockaddr_in*>(list->ai_addr);
      // s_b1 is the first byte of the IPv4 address, which is 10 for the only IPv4 case.
      EXPECT_EQ(10, in->sin_addr.S_un.S_un_b.s_b1);
    }
    freeaddrinfo(list);
  }
}

TEST(Winsock, ResolverErrorsAreWsaCodes) {
  ADDRINFOA hints{};
  hints.ai_flags = AI_NUMERICHOST;
  // A non-null value that is not a real list, so the test can see that a failed call writes null
  // into *list.
  PADDRINFOA list = reinterpret_cast<PADDRINFOA>(1);
  // Cleared first, so the GetLastError check shows that getaddrinfo set the last error itself.
  SetLastError(0);
  // AI_NUMERICHOST allows no lookup, so a name that is not an address text fails with
  // WSAHOST_NOT_FOUND.
  EXPECT_EQ(WSAHOST_NOT_FOUND, getaddrinfo("host.invalid", nullptr, &hints, &list));
  EXPECT_EQ(static_cast<DWORD>(WSAHOST_NOT_FOUND), GetLastError());
  EXPECT_EQ(nullptr, list);
  hints.ai_family = 10;  // the Linux number for IPv6 is no family here
  EXPECT_EQ(WSAEAFNOSUPPORT, getaddrinfo("::1", nullptr, &hints, &list));
  hints.ai_family = AF_INET;
  // A valid numeric host with a flags value the resolver refuses, so the failure comes from the
  // flags alone.
  hints.ai_flags = 0x40000000;
  EXPECT_EQ(WSAEINVAL, getaddrinfo("10.0.0.1", nullptr, &hints, &list));
  // With no host, no service and no hints there is nothing to resolve, and the answer is
  // host-not-found.
  EXPECT_EQ(WSAHOST_NOT_FOUND, getaddrinfo(nullptr, nullptr, nullptr, &list));
}

TEST(Winsock, NameInfoNumericHost) {
  struct Case {
    const char* text;
  } cases[] = {{"192.168.1.20"}, {"fe80::1"}, {"::ffff:10.0.0.1"}, {"2001:db8::abcd"}};
  for (const auto& c : cases) {
    ADDRINFOA hints{};
    hints.ai_flags = AI_NUMERICHOST;
    PADDRINFOA list = nullptr;
    ASSERT_EQ(0, getaddrinfo(c.text, nullptr, &hints, &list));
    char host[NI_MAXHOST] = {};
    EXPECT_EQ(0, getnameinfo(list->ai_addr, static_cast<socklen_t>(list->ai_addrlen), host, sizeof host, nullptr,
                             0, NI_NUMERICHOST));
    EXPECT_EQ(std::string(c.text), host);
    freeaddrinfo(list);
  }
  // A scope id is printed as a decimal number after '%', so fe80::1 with scope 5 prints as
  // "fe80::1%5".
  sockaddr_in6 scoped{};
  scoped.sin6_family = AF_INET6;
  scoped.sin6_addr.s6_addr[0] = 0xfe;
  scoped.sin6_addr.s6_addr[1] = 0x80;
  scoped.sin6_addr.s6_addr[15] = 1;
  scoped.sin6_scope_id = 5;
  char host[NI_MAXHOST] = {};
  EXPECT_EQ(0, getnameinfo(reinterpret_cast<sockaddr*>(&scoped), sizeof scoped, host, sizeof host, nullptr, 0,
                           NI_NUMERICHOST));
  EXPECT_EQ(std::string("fe80::1%5"), host);
}

TEST(Winsock, NameInfoRefusals) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  char host[NI_MAXHOST];
  // A length of 8 is shorter than a sockaddr_in, so the call refuses the address with WSAEFAULT
  // before reading it.
  EXPECT_EQ(WSAEFAULT, getnameinfo(reinterpret_cast<sockaddr*>(&in), 8, host, sizeof host, nullptr, 0, NI_NUMERICHOST));
  struct sockaddr_storage other{};
  other.ss_family = 10;
  EXPECT_EQ(WSAEAFNOSUPPORT,
            getnameinfo(reinterpret_cast<sockaddr*>(&other), sizeof other, host, sizeof host, nullptr, 0, NI_NUMERICHOST));
  // getnameinfo returns the code and also leaves it as the last error.
  EXPECT_EQ(static_cast<DWORD>(WSAEAFNOSUPPORT), GetLastError());
  char tiny[4];
  in.sin_addr.s_addr = 0x0101A8C0;  // 192.168.1.1
  EXPECT_EQ(WSAEFAULT, getnameinfo(reinterpret_cast<sockaddr*>(&in), sizeof in, tiny, sizeof tiny, nullptr, 0,
                                   NI_NUMERICHOST));
}

TEST(Winsock, StartupIsCountedAndVersioned) {
  // Whatever other tests of this process left started is drained first, and restored after.
  int leftover = 0;
  while (WSACleanup() == 0) ++leftover;
  // The drain stopped at the first cleanup that failed, so the count is now zero and that failure
  // set WSANOTINITIALISED.
  EXPECT_EQ(WSANOTINITIALISED, WSAGetLastError());

  // Per WSAStartup's code: MAKEWORD(2, 9) has minor 9 above 2 and gets 2.2. MAKEWORD(3, 0) has
  // major 3 and gets 2.2. MAKEWORD(0, 9) has major 0, fails, and still reports the version it
  // asked for, because it is not above 2.2.
  struct Case {
    WORD requested;
    int result;
    WORD version;
  } cases[] = {
      {MAKEWORD(2, 2), 0, MAKEWORD(2, 2)}, {MAKEWORD(1, 1), 0, MAKEWORD(1, 1)},
      {MAKEWORD(3, 0), 0, MAKEWORD(2, 2)}, {MAKEWORD(2, 9), 0, MAKEWORD(2, 2)},
      {MAKEWORD(0, 9), WSAVERNOTSUPPORTED, MAKEWORD(0, 9)},
  };
  int started = 0;
  for (const auto& c : cases) {
    WSADATA data;
    // A non-zero fill, so the memchr check finds a terminator only if the description was really
    // written.
    memset(&data, 0x5A, sizeof data);
    EXPECT_EQ(c.result, WSAStartup(c.requested, &data)) << c.requested;
    EXPECT_EQ(c.version, data.wVersion) << c.requested;
    EXPECT_EQ(MAKEWORD(2, 2), data.wHighVersion);
    EXPECT_NE(nullptr, memchr(data.szDescription, 0, sizeof data.szDescription));
    // Only successful start-ups add to the count; the 0.9 case must not be undone.
    if (c.result == 0) ++started;
  }
  // A null WSADATA is refused with WSAEFAULT and adds nothing to the count.
  EXPECT_EQ(WSAEFAULT, WSAStartup(MAKEWORD(2, 2), nullptr));
  for (int i = 0; i < started; ++i) EXPECT_EQ(0, WSACleanup()) << i;  // a failed start-up is not counted
  // One cleanup beyond those started must fail, which shows the count was exact.
  EXPECT_EQ(SOCKET_ERROR, WSACleanup());
  EXPECT_EQ(WSANOTINITIALISED, WSAGetLastError());
  WSADATA data;
  // Puts back what other tests had left started.
  for (int i = 0; i < leftover; ++i) WSAStartup(MAKEWORD(2, 2), &data);
}

// Without a start-up left, the socket calls, select and the resolver fail as the platform's do;
// what needs no socket library (address texts, byte orders) works on. A socket made while
// started refuses calls once the last start-up is undone.
TEST(Winsock, CallsWithoutAStartupFailWithNotInitialised) {
  WSADATA data;
  // The socket is made while the library is started, so the table below shows that a live socket
  // is also refused once the count drops to zero.
  ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
  const SOCKET made = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_NE(INVALID_SOCKET, made);
  int leftover = 0;
  while (WSACleanup() == 0) ++leftover;

  sockaddr_in any{};
  any.sin_family = AF_INET;
  int length = sizeof any;
  char byte = 0;
  ULONG nonBlocking = 1;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(made, &set);
  timeval zero = {0, 0};
  ADDRINFOA* answer = nullptr;
  ADDRINFOW* wideAnswer = nullptr;
  char host[NI_MAXHOST];
  WSABUF buffer = {1, &byte};
  DWORD count = 0, flags = 0;
  struct Case {
    const char* call;
    std::function<bool()> fails;  // true when the call reports a failure
  } cases[] = {
      {"socket", [&] { return socket(AF_INET, SOCK_STREAM, 0) == INVALID_SOCKET; }},
      {"WSASocketW", [&] { return WSASocketW(AF_INET, SOCK_DGRAM, 0, nullptr, 0, 0) == INVALID_SOCKET; }},
      {"bind", [&] { return bind(made, reinterpret_cast<sockaddr*>(&any), sizeof any) == SOCKET_ERROR; }},
      {"getsockname", [&] { return getsockname(made, reinterpret_cast<sockaddr*>(&any), &length) == SOCKET_ERROR; }},
      {"ioctlsocket", [&] { return ioctlsocket(made, FIONBIO, &nonBlocking) == SOCKET_ERROR; }},
      {"sendto", [&] { return sendto(made, &byte, 1, 0, reinterpret_cast<sockaddr*>(&any), sizeof any) == SOCKET_ERROR; }},
      {"recv", [&] { return recv(made, &byte, 1, 0) == SOCKET_ERROR; }},
      {"WSARecv", [&] { return WSARecv(made, &buffer, 1, &count, &flags, nullptr, nullptr) == SOCKET_ERROR; }},
      {"select", [&] { return select(0, &set, nullptr, nullptr, &zero) == SOCKET_ERROR; }},
      {"getaddrinfo", [&] { return getaddrinfo("127.0.0.1", nullptr, nullptr, &answer) == WSANOTINITIALISED; }},
      {"GetAddrInfoW", [&] { return GetAddrInfoW(u"127.0.0.1", nullptr, nullptr, &wideAnswer) == WSANOTINITIALISED; }},
      {"getnameinfo", [&] {
         return getnameinfo(reinterpret_cast<sockaddr*>(&any), sizeof any, host, sizeof host, nullptr, 0,
                            NI_NUMERICHOST) == WSANOTINITIALISED;
       }},
      {"gethostbyname", [&] { return gethostbyname("127.0.0.1") == nullptr; }},
      {"closesocket", [&] { return closesocket(made) == SOCKET_ERROR; }},
  };
  // The last error is cleared before each call, so a WSANOTINITIALISED afterwards must come from
  // that call. The resolver cases test their return value, and the socket cases test for
  // SOCKET_ERROR or INVALID_SOCKET.
  for (const Case& c : cases) {
    WSASetLastError(0);
    EXPECT_TRUE(c.fails()) << c.call;
    EXPECT_EQ(WSANOTINITIALISED, WSAGetLastError()) << c.call;
  }
  in_addr address{};
  // inet_pton needs no start-up and still converts text.
  EXPECT_EQ(1, inet_pton(AF_INET, "10.0.0.1", &address));
  EXPECT_EQ(htonl(0x0A000001), address.s_addr);

  // closesocket was refused in the table, so the socket still exists and must be closed once the
  // library is started again.
  ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
  EXPECT_EQ(0, closesocket(made));
  // Restores the drained start-ups; the cleanup after it undoes only the one from the line above,
  // leaving the count as other tests had it.
  for (int i = 0; i < leftover; ++i) WSAStartup(MAKEWORD(2, 2), &data);
  EXPECT_EQ(0, WSACleanup());
}

TEST(Select, AllThreeSetsEmptyIsRefusedAtOnce) {
  fd_set empty;
  FD_ZERO(&empty);
  // No time limit: the call must not wait for sockets that are not there.
  EXPECT_EQ(SOCKET_ERROR, select(0, &empty, &empty, &empty, nullptr));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
  fd_set* none = nullptr;
  // Null pointers for all three sets count as empty as well.
  EXPECT_EQ(SOCKET_ERROR, select(0, none, none, none, nullptr));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
}

// The platform's u_long is 32 bits, as ioctlsocket takes it.
TEST(Winsock, ULongIsThePlatforms) {
  static_assert(sizeof(u_long) == 4, "u_long is 32 bits");
  // All bits set, so the test sees that the call wrote a full 32-bit zero.
  u_long pending = 0xFFFFFFFFu;
  const SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_NE(INVALID_SOCKET, s);
  EXPECT_EQ(0, ioctlsocket(s, FIONREAD, &pending));
  // A fresh, unbound datagram socket has nothing queued.
  EXPECT_EQ(0u, pending);
  closesocket(s);
}

namespace {

// The text form of the socket address that text converts to in family, both ways through the
// narrow and the wide calls; "!" and the error when a call fails.
std::string RoundTrip(const char* text, INT family) {
  // The narrow and wide results start from different fill bytes, so matching bytes up to length
  // show that both calls wrote them.
  SOCKADDR_STORAGE s;
  memset(&s, 0x5A, sizeof s);
  INT length = sizeof s;
  // A mutable copy, because WSAStringToAddressA takes a non-const pointer.
  std::string narrow = text;
  if (WSAStringToAddressA(&narrow[0], family, nullptr, reinterpret_cast<LPSOCKADDR>(&s), &length) != 0)
    return "!" + std::to_string(WSAGetLastError());
  SOCKADDR_STORAGE w;
  memset(&w, 0xA5, sizeof w);
  INT wideLength = sizeof w;
  // Widened one char at a time; this holds because every text in the table is ASCII.
  std::u16string wide(narrow.begin(), narrow.end());
  EXPECT_EQ(0, WSAStringToAddressW(&wide[0], family, nullptr, reinterpret_cast<LPSOCKADDR>(&w), &wideLength));
  EXPECT_EQ(length, wideLength);
  EXPECT_EQ(0, memcmp(&s, &w, static_cast<size_t>(length))) << text;  // every byte written, rest zero
  char out[INET6_ADDRSTRLEN + 16];
  DWORD outLength = sizeof out;
  EXPECT_EQ(0, WSAAddressToStringA(reinterpret_cast<LPSOCKADDR>(&s), static_cast<DWORD>(length), nullptr, out,
                                   &outLength));
  // The length written back counts the terminator.
  EXPECT_EQ(strlen(out) + 1, outLength);
  WCHAR wideOut[INET6_ADDRSTRLEN + 16];
  DWORD wideOutLength = INET6_ADDRSTRLEN + 16;
  EXPECT_EQ(0, WSAAddressToStringW(reinterpret_cast<LPSOCKADDR>(&s), static_cast<DWORD>(length), nullptr, wideOut,
                                   &wideOutLength));
  EXPECT_EQ(std::u16string(out, out + strlen(out)), std::u16string(wideOut));
  return out;
}

}  // namespace

TEST(Winsock, AddressTextForms) {
  struct Case {
    const char* text;
    INT family;
    const char* back;  // the printed form, or "!" and the error
  } cases[] = {
      {"10.1.2.3", AF_INET, "10.1.2.3"},
      {"10.1.2.3:443", AF_INET, "10.1.2.3:443"},
      {"10.1.2.3:0", AF_INET, "10.1.2.3"},  // port 0 is not printed
      {"10.1.2.3:65536", AF_INET, "!10022"},
      {"10.1.2.3:", AF_INET, "!10022"},
      {"10.1.2", AF_INET, "!10022"},
      {"::1", AF_INET6, "::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", AF_INET6, "2001:db8::1"},
      {"fe80::1%5", AF_INET6, "fe80::1%5"},
      {"[fe80::1%5]:8443", AF_INET6, "[fe80::1%5]:8443"},
      {"[2001:db8::1]", AF_INET6, "2001:db8::1"},
      {"[::ffff:10.0.0.1]:80", AF_INET6, "[::ffff:10.0.0.1]:80"},
      {"[2001:db8::1]:", AF_INET6, "!10022"},
      {"[2001:db8::1]x", AF_INET6, "!10022"},
      {"[2001:db8::1", AF_INET6, "!10022"},
      {"fe80::1%", AF_INET6, "!10022"},
      {"fe80::1%eth0", AF_INET6, "!10022"},  // scopes are numbers
      {"2001:db8::1:80", AF_INET6, "2001:db8::1:80"},  // no brackets, no port: an address
      {"10.1.2.3", AF_INET6, "!10022"},
      {"::1", AF_INET, "!10022"},
      {"10.1.2.3", AF_UNSPEC, "!10022"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.back, RoundTrip(c.text, c.family)) << c.text;

  SOCKADDR_IN6 in6{};
  INT length = sizeof(SOCKADDR_IN);  // too small for IPv6
  char text[] = "::1";
  // The buffer length given is that of an IPv4 address, so the call fails with WSAEFAULT and
  // writes back the IPv6 size it needs.
  EXPECT_EQ(SOCKET_ERROR, WSAStringToAddressA(text, AF_INET6, nullptr, reinterpret_cast<LPSOCKADDR>(&in6), &length));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
  EXPECT_EQ(static_cast<INT>(sizeof(SOCKADDR_IN6)), length);
  std::string longText(300, '1');
  length = sizeof in6;
  // A 300-character text is refused as invalid, not as a short buffer.
  EXPECT_EQ(SOCKET_ERROR,
            WSAStringToAddressA(&longText[0], AF_INET6, nullptr, reinterpret_cast<LPSOCKADDR>(&in6), &length));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
}

TEST(Winsock, AddressToStringRefusals) {
  SOCKADDR_IN6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = 0xBB01;  // 443
  char small[8];
  DWORD size = sizeof small;
  // "[::]:443" is 8 characters, so 8 bytes leave no room for the terminator; size is set to 9.
  EXPECT_EQ(SOCKET_ERROR, WSAAddressToStringA(reinterpret_cast<LPSOCKADDR>(&in6), sizeof in6, nullptr, small, &size));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
  EXPECT_EQ(strlen("[::]:443") + 1, size);  // what it needs, terminator included
  char big[64];
  // size still holds the 9 written back by the failed call, which is just enough.
  EXPECT_EQ(0, WSAAddressToStringA(reinterpret_cast<LPSOCKADDR>(&in6), sizeof in6, nullptr, big, &size));
  EXPECT_STREQ("[::]:443", big);
  size = sizeof big;
  EXPECT_EQ(SOCKET_ERROR,
            WSAAddressToStringA(reinterpret_cast<LPSOCKADDR>(&in6), sizeof(SOCKADDR_IN), nullptr, big, &size));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());  // the length does not cover an IPv6 address
  SOCKADDR_STORAGE other{};
  // A family that WSAAddressToStringA does not serve, so it fails with WSAEINVAL rather than
  // WSAEFAULT.
  other.ss_family = 17;
  EXPECT_EQ(SOCKET_ERROR, WSAAddressToStringA(reinterpret_cast<LPSOCKADDR>(&other), sizeof other, nullptr, big, &size));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
  EXPECT_EQ(SOCKET_ERROR, WSAAddressToStringA(nullptr, sizeof other, nullptr, big, &size));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
}

TEST(Winsock, InetAddrPtonNtoa) {
  struct Case {
    const char* text;
    ULONG address;  // as it lies in memory: bytes in text order
    BYTE bytes[4];
  } cases[] = {
      {"10.1.2.3", 0, {10, 1, 2, 3}},
      {"127.1", 0, {127, 0, 0, 1}},     // the short forms the platform's inet_addr takes
      {"0x7f.0.0.010", 0, {127, 0, 0, 8}},  // hexadecimal and octal parts
      {"255.255.255.255", INADDR_NONE, {}},
      {"10.0.0.256", INADDR_NONE, {}},
      {"10.0.0.1 ", INADDR_NONE, {}},  // nothing after the address
      {"10.0.0.1 x", INADDR_NONE, {}},
      {"", INADDR_NONE, {}},
      {"host.example", INADDR_NONE, {}},
  };
  for (const auto& c : cases) {
    ULONG expected = c.address;
    if (expected == 0) memcpy(&expected, c.bytes, 4);
    EXPECT_EQ(expected, inet_addr(c.text)) << c.text;
  }
  EXPECT_EQ(INADDR_NONE, inet_addr(nullptr));

  in_addr a;
  // inet_ntoa prints back the dotted form of what inet_addr parsed.
  a.s_addr = inet_addr("192.168.10.1");
  EXPECT_STREQ("192.168.10.1", inet_ntoa(a));

  BYTE out[16] = {};
  EXPECT_EQ(1, inet_pton(AF_INET, "10.1.2.3", out));
  EXPECT_EQ(10, out[0]);
  EXPECT_EQ(0, inet_pton(AF_INET, "127.1", out));  // inet_pton wants all four parts
  EXPECT_EQ(1, InetPtonW(AF_INET6, u"::ffff:10.0.0.1", out));
  // In an IPv4-mapped address bytes 10 and 11 are 0xFF and bytes 12 to 15 hold 10.0.0.1.
  EXPECT_EQ(0xFF, out[11]);
  EXPECT_EQ(1, out[15]);
  EXPECT_EQ(0, InetPtonW(AF_INET6, u"fe80::1%5", out));  // no scopes here
  EXPECT_EQ(0, InetPtonW(AF_INET6, u"::\u0131", out));    // never narrowed into "::1"
  // An unserved family gives -1 with WSAEAFNOSUPPORT as the last error, where a text that does not
  // parse gives 0.
  EXPECT_EQ(-1, InetPtonW(AF_UNSPEC, u"::1", out));
  EXPECT_EQ(WSAEAFNOSUPPORT, WSAGetLastError());
  EXPECT_EQ(-1, inet_pton(AF_INET6, nullptr, out));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
}

TEST(Winsock, WideResolver) {
  ADDRINFOW hints{};
  // With AI_NUMERICHOST, AI_CANONNAME answers the address text itself as the canonical name.
  hints.ai_flags = AI_NUMERICHOST | AI_CANONNAME;
  hints.ai_socktype = SOCK_STREAM;
  PADDRINFOW list = nullptr;
  ASSERT_EQ(0, GetAddrInfoW(u"2001:db8::7", u"8443", &hints, &list));
  ASSERT_NE(nullptr, list);
  EXPECT_EQ(AF_INET6, list->ai_family);
  EXPECT_EQ(28u, list->ai_addrlen);
  ASSERT_NE(nullptr, list->ai_canonname);
  EXPECT_EQ(std::u16string(u"2001:db8::7"), std::u16string(list->ai_canonname));
  WCHAR host[NI_MAXHOST], service[NI_MAXSERV];
  EXPECT_EQ(0, GetNameInfoW(list->ai_addr, static_cast<int>(list->ai_addrlen), host, NI_MAXHOST, service, NI_MAXSERV,
                            NI_NUMERICHOST | NI_NUMERICSERV));
  EXPECT_EQ(std::u16string(u"2001:db8::7"), std::u16string(host));
  EXPECT_EQ(std::u16string(u"8443"), std::u16string(service));
  WCHAR tiny[4];
  // Four WCHARs cannot hold "2001:db8::7", so the wide call gives the same WSAEFAULT as the narrow
  // one.
  EXPECT_EQ(WSAEFAULT, GetNameInfoW(list->ai_addr, static_cast<int>(list->ai_addrlen), tiny, 4, nullptr, 0,
                                    NI_NUMERICHOST));
  FreeAddrInfoW(list);

  list = reinterpret_cast<PADDRINFOW>(1);
  EXPECT_EQ(WSAHOST_NOT_FOUND, GetAddrInfoW(u"name.invalid", nullptr, &hints, &list));
  EXPECT_EQ(nullptr, list);
  const WCHAR lone[] = {0xD800, 0};  // an unpaired surrogate has no UTF-8 form
  // A host that cannot be converted to a narrow name is reported as not found.
  EXPECT_EQ(WSAHOST_NOT_FOUND, GetAddrInfoW(lone, nullptr, nullptr, &list));
}

TEST(Winsock, HostByName) {
  hostent* entry = gethostbyname("127.0.0.1");
  ASSERT_NE(nullptr, entry);
  EXPECT_EQ(AF_INET, entry->h_addrtype);
  EXPECT_EQ(4, entry->h_length);
  ASSERT_NE(nullptr, entry->h_addr_list[0]);
  EXPECT_EQ(0, memcmp("\x7f\x00\x00\x01", entry->h_addr_list[0], 4));
  EXPECT_EQ(nullptr, entry->h_addr_list[1]);  // one address, not one per socket type
  EXPECT_EQ(nullptr, entry->h_aliases[0]);
  entry = gethostbyname("localhost");
  ASSERT_NE(nullptr, entry);
  EXPECT_EQ(0, memcmp("\x7f\x00\x00\x01", entry->h_addr_list[0], 4));
  EXPECT_EQ(nullptr, gethostbyname("name.invalid"));
  EXPECT_EQ(WSAHOST_NOT_FOUND, WSAGetLastError());
  // A null name gives no entry.
  EXPECT_EQ(nullptr, gethostbyname(nullptr));
}

TEST(Winsock, AnyTypeAnswersEachAddressOnce) {
  PADDRINFOA list = nullptr;
  // With null hints the entry's socket type and protocol are both 0.
  ASSERT_EQ(0, getaddrinfo("127.0.0.1", "80", nullptr, &list));
  int count = 0;
  for (PADDRINFOA a = list; a; a = a->ai_next, ++count) {
    EXPECT_EQ(0, a->ai_socktype);
    EXPECT_EQ(0, a->ai_protocol);
  }
  EXPECT_EQ(1, count);  // not once per stream, datagram and raw socket type
  freeaddrinfo(list);
  ADDRINFOA hints{};
  hints.ai_socktype = SOCK_STREAM;
  ASSERT_EQ(0, getaddrinfo("127.0.0.1", "80", &hints, &list));
  EXPECT_EQ(SOCK_STREAM, list->ai_socktype);
  // A SOCK_STREAM hint fills in IPPROTO_TCP as the protocol.
  EXPECT_EQ(IPPROTO_TCP, list->ai_protocol);
  EXPECT_EQ(nullptr, list->ai_next);
  freeaddrinfo(list);
}
