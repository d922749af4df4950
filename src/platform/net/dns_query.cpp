// DnsQuery_W: the exchange with the name servers, through the layer's system-call seam and its
// blocking calls (the layer's clock, the thread's stop signal).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <net/if.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/blocking.h"
#include "platform/net/dns_message.h"
#include "platform/errors.h"
#include "platform/net/resolver_config.h"
#include "platform/syscalls.h"
#include "platform/utf.h"
#include "platform/windns.h"

namespace vemto_platform {

namespace {

// Any option bit outside this set makes DnsQuery_W return ERROR_INVALID_PARAMETER; the accepted
// bits are only checked, and the exchange below takes the same path whichever of them are set.
const DWORD kAcceptedOptions = DNS_QUERY_BYPASS_CACHE | DNS_QUERY_NO_LOCAL_NAME | DNS_QUERY_NO_HOSTS_FILE |
                               DNS_QUERY_NO_NETBT | DNS_QUERY_WIRE_ONLY;
// The time-out of each round over the servers.
const DWORD kRoundTimeoutsMs[] = {1000, 2000, 2000};
// One deadline for the whole TCP exchange: the connect, the send and both reads in AskTcp share
// it.
const DWORD kTcpTimeoutMs = 5000;
// Size of the receive buffer, at least the length of any UDP datagram, so recv never cuts short an
// answer longer than 512 bytes.
const size_t kMaxUdpAnswer = 65535;

// A server in a form connect takes: sockaddr_storage holds either an IPv4 or an IPv6 address, and
// length is the size of the one actually filled in.
struct DnsServer {
  struct sockaddr_storage address;
  socklen_t length = 0;
};

// A "nameserver" of the resolver configuration: an address, IPv6 with an optional zone.
bool ParseNameserver(const std::string& text, DnsServer* out) {
  // Zeroed first so fields the parse does not set (flow info, padding, scope) are zero for
  // connect.
  memset(&out->address, 0, sizeof out->address);
  auto* in = reinterpret_cast<struct sockaddr_in*>(&out->address);
  if (inet_pton(AF_INET, text.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(53);
    out->length = sizeof *in;
    return true;
  }
  auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&out->address);
  std::string host = text, zone;
  // A zone follows '%': "fe80::1%eth0" gives the host "fe80::1" and the zone "eth0".
  size_t percent = host.find('%');
  if (percent != std::string::npos) {
    zone = host.substr(percent + 1);
    host.erase(percent);
  }
  if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1) return false;
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(53);
  if (!zone.empty()) {
    // The zone is taken as an interface name first; only when no interface has that name is a
    // decimal zone of at most nine digits used as the index itself, so "fe80::1%3" gives scope 3,
    // and the digit limit keeps stoul within unsigned range.
    unsigned index = if_nametoindex(zone.c_str());
    if (index == 0 && zone.size() < 10 && zone.find_first_not_of("0123456789") == std::string::npos)
      index = static_cast<unsigned>(std::stoul(zone));
    // An unknown interface name, or a zone of "0", drops the whole nameserver.
    if (index == 0) return false;
    in6->sin6_scope_id = index;
  }
  out->length = sizeof *in6;
  return true;
}

// Converts an address set with SetDnsQueryServers; unlike ParseNameserver it keeps the set port
// and scope, and for IPv4 takes only the first 4 bytes of address.
DnsServer FromSetting(const DnsServerAddress& a) {
  DnsServer server;
  memset(&server.address, 0, sizeof server.address);
  if (a.ipv6) {
    auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&server.address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(a.port);
    memcpy(&in6->sin6_addr, a.address, 16);
    in6->sin6_scope_id = a.scope;
    server.length = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<struct sockaddr_in*>(&server.address);
    in->sin_family = AF_INET;
    in->sin_port = htons(a.port);
    memcpy(&in->sin_addr, a.address, 4);
    server.length = sizeof *in;
  }
  return server;
}

// Servers set with SetDnsQueryServers, when there are any, replace the resolver configuration
// entirely; otherwise the configuration's nameservers that parse are used in their order, and the
// others are skipped without notice.
std::vector<DnsServer> Servers() {
  std::vector<DnsServer> servers;
  for (const DnsServerAddress& a : DnsQueryServerSetting()) servers.push_back(FromSetting(a));
  if (!servers.empty()) return servers;
  for (const std::string& text : HostResolverConfig().nameservers) {
    DnsServer server;
    if (ParseNameserver(text, &server)) servers.push_back(server);
  }
  return servers;
}

// The id that DecodeDnsAnswer matches against each reply; when getrandom fails or fills fewer than
// 2 bytes, the low 16 bits of the clock in units of 1024 ns are used instead.
WORD RandomId() {
  WORD id = 0;
  if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) id = static_cast<WORD>(ClockNowNs() >> 10);
  return id;
}

// kAnswer also means "ready" or "done" for WaitFor, SendAll and ReceiveAll, not only a decoded DNS
// answer; kStopped makes DnsQuery_W return ERROR_OPERATION_ABORTED.
enum class Outcome { kAnswer, kNoAnswer, kStopped };

// Waits for the descriptor to become ready for `events` before the call's deadline.
Outcome WaitFor(BlockingCall& call, int fd, short events) {
  // The stop signal and the deadline are checked again before every poll, so a poll that returns 0
  // just goes round once more; a poll error ends the wait as kNoAnswer.
  for (;;) {
    if (call.Stopped()) return Outcome::kStopped;
    if (call.TimedOut()) return Outcome::kNoAnswer;
    struct pollfd p = {fd, events, 0};
    int rc = call.Poll(&p, 1);
    if (rc < 0) return Outcome::kNoAnswer;
    if (rc > 0) return Outcome::kAnswer;
  }
}

// One question over UDP to one server. kAnswer with *answer decoded from the first datagram
// that answers it.
Outcome AskUdp(const DnsServer& server, const std::vector<BYTE>& query, DWORD timeoutMs, DnsAnswer* answer) {
  // Non-blocking, so every read below returns at once and all waiting goes through WaitFor;
  // ScopedFd closes the socket on each return.
  ScopedFd s(socket(server.address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return Outcome::kNoAnswer;
  // Connected: only the server's own address and port reach this socket.
  if (sys::connect(s.get(), reinterpret_cast<const struct sockaddr*>(&server.address), server.length) != 0)
    return Outcome::kNoAnswer;
  // A datagram goes whole or not at all: a short count is treated like a failed send.
  if (RetryOnEintr([&] { return sys::send(s.get(), query.data(), query.size(), 0); }) !=
      static_cast<ssize_t>(query.size()))
    return Outcome::kNoAnswer;
  // The time-out starts after the send, so timeoutMs covers only the wait for the reply.
  BlockingCall call(Deadline::AfterMs(timeoutMs));
  std::vector<BYTE> buffer(kMaxUdpAnswer);
  for (;;) {
    // Queued datagrams are read before any poll; one that is not ours does not extend the
    // deadline.
    ssize_t n = sys::recv(s.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) {
      DnsAnswer got = DecodeDnsAnswer(buffer.data(), static_cast<size_t>(n), query);
      if (got.ours) {
        *answer = got;
        return Outcome::kAnswer;
      }
      continue;  // another query's datagram: keep waiting
    }
    if (errno == EINTR) continue;
    // A connected UDP socket reports an ICMP port unreachable as ECONNREFUSED here, so a dead port
    // ends this server's turn at once instead of waiting out the round.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Outcome::kNoAnswer;  // refused: nobody serves there
    Outcome waited = WaitFor(call, s.get(), POLLIN);
    if (waited != Outcome::kAnswer) return waited;
  }
}

// Moves all of [data, data + size) over the connected stream before the call's deadline.
Outcome SendAll(BlockingCall& call, int fd, const BYTE* data, size_t size) {
  // Partial sends move the pointer on; a send that returns 0 falls through to the wait like
  // EAGAIN. MSG_NOSIGNAL makes a closed peer show up as an error instead of SIGPIPE.
  while (size > 0) {
    ssize_t n = sys::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Outcome::kNoAnswer;
    Outcome waited = WaitFor(call, fd, POLLOUT);
    if (waited != Outcome::kAnswer) return waited;
  }
  return Outcome::kAnswer;
}

// Fills exactly size bytes, since a stream may deliver the length prefix or the message in several
// pieces; shares the caller's deadline.
Outcome ReceiveAll(BlockingCall& call, int fd, BYTE* data, size_t size) {
  while (size > 0) {
    ssize_t n = sys::recv(fd, data, size, MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return Outcome::kNoAnswer;  // the server closed before the whole answer
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Outcome::kNoAnswer;
    Outcome waited = WaitFor(call, fd, POLLIN);
    if (waited != Outcome::kAnswer) return waited;
  }
  return Outcome::kAnswer;
}

// The same question over TCP, for an answer that did not fit a datagram.
Outcome AskTcp(const DnsServer& server, const std::vector<BYTE>& query, DnsAnswer* answer) {
  ScopedFd s(socket(server.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return Outcome::kNoAnswer;
  BlockingCall call(Deadline::AfterMs(kTcpTimeoutMs));
  // A non-blocking connect usually fails with EINPROGRESS; writability then means it finished, and
  // SO_ERROR tells whether it succeeded, for example ECONNREFUSED when nobody listens.
  if (sys::connect(s.get(), reinterpret_cast<const struct sockaddr*>(&server.address), server.length) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return Outcome::kNoAnswer;
    Outcome waited = WaitFor(call, s.get(), POLLOUT);
    if (waited != Outcome::kAnswer) return waited;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return Outcome::kNoAnswer;
  }
  // DNS over TCP puts a two-byte big-endian length in front of the message: a 300-byte query is
  // sent as 0x01 0x2C and then the 300 bytes.
  std::vector<BYTE> framed = {static_cast<BYTE>(query.size() >> 8), static_cast<BYTE>(query.size())};
  framed.insert(framed.end(), query.begin(), query.end());
  Outcome o = SendAll(call, s.get(), framed.data(), framed.size());
  if (o != Outcome::kAnswer) return o;
  BYTE prefix[2];
  o = ReceiveAll(call, s.get(), prefix, 2);
  if (o != Outcome::kAnswer) return o;
  // The answer's length from its prefix, 0 to 65535; a prefix of zero gives an empty message,
  // which the decoder then judges.
  std::vector<BYTE> message(static_cast<size_t>(prefix[0] << 8 | prefix[1]));
  o = ReceiveAll(call, s.get(), message.data(), message.size());
  if (o != Outcome::kAnswer) return o;
  DnsAnswer got = DecodeDnsAnswer(message.data(), message.size(), query);
  // A reply to another query on the stream is not waited past: the server just gives no answer.
  if (!got.ours) return Outcome::kNoAnswer;
  got.truncated = false;  // a stream carries the whole answer: what came is all there is
  *answer = got;
  return Outcome::kAnswer;
}

// Whether an answer settles the question, or another server may know better.
bool Final(DNS_STATUS status) {
  // Only these three settle the question; any other status, such as refused, server failure or a
  // bad packet, passes the question to the next server.
  return status == ERROR_SUCCESS || status == DNS_INFO_NO_RECORDS || status == DNS_ERROR_RCODE_NAME_ERROR;
}

}  // namespace

}  // namespace vemto_platform

using namespace vemto_platform;

DNS_STATUS DnsQuery_W(PCWSTR pszName, WORD wType, DWORD Options, PVOID pExtra, PDNS_RECORD* ppQueryResults,
                      PVOID* pReserved) {
  // Checked before anything else so that every later failure can leave *ppQueryResults cleared.
  if (!ppQueryResults) return ERROR_INVALID_PARAMETER;
  *ppQueryResults = nullptr;
  if (!pszName || pExtra || pReserved || (Options & ~kAcceptedOptions)) return ERROR_INVALID_PARAMETER;
  std::vector<BYTE> query;
  // One query, with a single random id, is used for every server, every round and the TCP retry.
  if (!BuildDnsQuery(Utf16ToUtf8(pszName), wType, RandomId(), &query)) return DNS_ERROR_INVALID_NAME;
  std::vector<DnsServer> servers = Servers();
  if (servers.empty()) return DNS_ERROR_NO_DNS_SERVERS;

  // Replaced by the status of the last server that answered without settling, so a refusal from
  // one server outranks the silence of another.
  DNS_STATUS failure = ERROR_TIMEOUT;  // what is reported when no server settles the question
  // Marks servers that gave a non-final answer or failed over TCP; they are skipped in later
  // rounds, while silent servers are asked again with the next, longer time-out.
  std::vector<bool> done(servers.size(), false);
  // With one silent server the query waits 1000 + 2000 + 2000 = 5000 ms before returning
  // ERROR_TIMEOUT.
  for (DWORD timeoutMs : kRoundTimeoutsMs) {
    for (size_t i = 0; i < servers.size(); ++i) {
      if (done[i]) continue;
      DnsAnswer answer;
      Outcome o = AskUdp(servers[i], query, timeoutMs, &answer);
      if (o == Outcome::kStopped) return ERROR_OPERATION_ABORTED;
      if (o == Outcome::kNoAnswer) continue;
      // The truncated datagram's records are freed and the answer is reset, so a failed TCP retry
      // leaves no records behind.
      if (answer.truncated) {
        DnsFree(answer.records, DnsFreeRecordList);
        answer = DnsAnswer();
        o = AskTcp(servers[i], query, &answer);
        if (o == Outcome::kStopped) return ERROR_OPERATION_ABORTED;
        if (o == Outcome::kNoAnswer) {
          done[i] = true;
          failure = DNS_ERROR_BAD_PACKET;
          continue;
        }
      }
      // For a final status the list goes to the caller, who frees it with DnsFree.
      if (Final(answer.status)) {
        *ppQueryResults = answer.records;
        return answer.status;
      }
      DnsFree(answer.records, DnsFreeRecordList);
      done[i] = true;  // this server refused or failed; it would answer the same again
      failure = answer.status;
    }
  }
  return failure;
}
