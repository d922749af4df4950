/*
 * Answers host-name lookups for the tunnel stack one address index at a time. ResolveHostName
 * settles empty names, invalid names and literal addresses before taking m_lock. Under the lock it
 * consults the preferred table, drops expired cache entries, reuses an entry whose host matches
 * without regard to case or has Resolve build a new one, then returns the requested index from it.
 * Resolve fills an entry from getaddrinfo with the IPv4 addresses placed ahead of the IPv6 ones.
 * The set, get and clear methods edit the same two tables under the same lock.
 */
#include "tunnel/dns_cache.h"

#include <ctime>
#include <utility>

#include "base/m_strings.h"
#include "base/message_format.h"
#include "base/system_texts.h"
#include "net/ip_address.h"
#include "net/m_inet.h"
#include "net/resolve.h"

namespace {

constexpr LPCWSTR kResolveName = u"UDNSCacheEx::ResolveHostName()";


}  // namespace

UDNSCacheEx::~UDNSCacheEx() {
  m_cache.clear();
  m_preferred.deleteAll();
}

bool UDNSCacheEx::Resolve(LPCWSTR host, HostEntry& entry) {
  U_LOG(U_LOG_TRACE, kResolveName, formatMessage(u"%1, %2", u"attempt to resolve", host));
  entry.host = host;
  // The entry's age counts from the start of the attempt; ResolveHostName later compares
  // resolvedAt and timeToLive with time(nullptr) to expire it.
  entry.resolvedAt = static_cast<LONGLONG>(time(nullptr));
  entry.timeToLive = kTimeToLiveSeconds;

  // Asking only for TCP stream answers keeps an address from being listed again for other socket
  // types.
  ADDRINFOA hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  PADDRINFOA answers = nullptr;
  const int rc = getaddrinfoT(host, nullptr, &hints, &answers);
  // A failed lookup returns false, and ResolveHostName stores only entries that resolved, so
  // failures are never cached.
  if (rc != 0 || !answers) {
    U_LOG(U_LOG_ERROR, kResolveName,
          formatMessage(u"%1, %2, %3", u"Unable to resolve", host, SGetErrorMessage(static_cast<DWORD>(rc))));
    if (answers) freeaddrinfo(answers);
    return false;
  }
  std::vector<CString> v4, v6;
  for (const ADDRINFOA* a = answers; a; a = a->ai_next) {
    if (!a->ai_addr || (a->ai_family != AF_INET && a->ai_family != AF_INET6)) continue;
    // 65 characters hold the longest IPv6 text form with its terminator.
    char text[65] = {};
    const void* bytes = a->ai_family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<const SOCKADDR_IN*>(a->ai_addr)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<const SOCKADDR_IN6*>(a->ai_addr)->sin6_addr);
    // An address that cannot be formatted is skipped, so the entry can end up with fewer addresses
    // than answers; when none remain, Resolve returns false.
    if (!FormatInetAddress(a->ai_family, bytes, text, sizeof text)) {
      U_LOG(U_LOG_ERROR, kResolveName, u"inet_ntop failed for one of ip address of the host");
      continue;
    }
    (a->ai_family == AF_INET ? v4 : v6).push_back(createString(CP_ACP, text, -1, u""));
  }
  freeaddrinfo(answers);
  for (const CString& address : v4) {
    U_LOG(U_LOG_TRACE, kResolveName, formatMessage(u"%1, %2, %3", u"add IPv4 entry", host, address));
    entry.addresses.push_back(address);
  }
  for (const CString& address : v6) {
    U_LOG(U_LOG_TRACE, kResolveName, formatMessage(u"%1, %2, %3", u"add IPv6 entry", host, address));
    entry.addresses.push_back(address);
  }
  return !entry.addresses.empty();
}

int UDNSCacheEx::ResolveHostName(LPCWSTR host, DWORD index, CString* address) {
  // A null host is treated as an empty name.
  const CString name = host ? host : u"";
  U_LOG(U_LOG_DEBUG, kResolveName, formatMessage(u"%1, %2", name, index));
  if (!address) {
    U_LOG(U_LOG_WARNING, kResolveName, u"Invalid IP Address parameter");
    return kNotResolved;
  }
  *address = name;
  // The output already holds the name, so every later kNotResolved return leaves the host text in
  // it. An empty name answers kResolved at index 0 only, with empty output.
  if (name.GetLength() == 0) {
    U_LOG(U_LOG_DEBUG, kResolveName, u"empty input. Do not resolve");
    return index == 0 ? kResolved : kNotResolved;
  }
  switch (HostAddressType::Parse(name)) {
    case HostAddressType::HOST_ADDRESS_INVALID:
      U_LOG(U_LOG_ERROR, kResolveName, formatMessage(u"%1, %2", u"invalid hostname", name));
      return kNotResolved;
    case HostAddressType::HOST_ADDRESS_IPV4:
    case HostAddressType::HOST_ADDRESS_IPV6:
      if (index == 0) {
        U_LOG(U_LOG_DEBUG, kResolveName, formatMessage(u"%1, %2", name, u"is an IP address. Do not resolve"));
        return kResolved;
      }
      U_LOG(U_LOG_DEBUG, kResolveName, formatMessage(u"%1, %2", u"no more IP addresses for host", name));
      return kNotResolved;
    default:
      break;
  }

  // The lock is held for the rest of the call, including the resolver call inside Resolve, so
  // concurrent name lookups run one at a time.
  UAutoSync locked(&m_lock, INFINITE);
  // A preferred entry with empty text counts as none, and the cache answers instead. A non-empty
  // one is the host's only address, so index 1 and above get kNotResolved with the output still
  // holding the host name.
  if (UHashTableItem* preferred = m_preferred.findItem(name); preferred && preferred->m_value.GetLength() > 0) {
    if (index == 0) {
      *address = preferred->m_value;
      U_LOG(U_LOG_DEBUG, kResolveName, formatMessage(u"%1, %2, %3", u"resolved to preferred address", name, *address));
      return kResolved;
    }
    U_LOG(U_LOG_DEBUG, kResolveName, formatMessage(u"%1, %2", u"no more entries in preferred table for this host", name));
    return kNotResolved;
  }

  // Expired entries are purged on every name lookup. An entry stays while its age is at most
  // timeToLive, so with 1800 an entry resolved at t is reused at t+1800 and dropped at t+1801.
  const LONGLONG now = static_cast<LONGLONG>(time(nullptr));
  for (auto it = m_cache.begin(); it != m_cache.end();) {
    if (static_cast<double>(now - it->resolvedAt) > static_cast<double>(it->timeToLive)) {
      U_LOG(U_LOG_DEBUG, kResolveName, formatMessage(u"%1, %2", u"remove expired entry for host", it->host));
      it = m_cache.erase(it);
    } else {
      ++it;
    }
  }

  const HostEntry* entry = nullptr;
  // Host names match without regard to case, so GW.Test reuses the entry made for gw.test.
  for (const HostEntry& cached : m_cache)
    if (cached.host.CompareNoCase(name) == 0) {
      U_LOG(U_LOG_TRACE, kResolveName, formatMessage(u"%1, %2", u"found cached resolved entry for host", name));
      entry = &cached;
      break;
    }
  // Only successful lookups are stored; a name that fails is looked up again on every call.
  if (!entry) {
    HostEntry fresh;
    if (!Resolve(name, fresh)) {
      U_LOG(U_LOG_ERROR, kResolveName, formatMessage(u"%1, %2", u"host not resolved", name));
      return kNotResolved;
    }
    m_cache.push_back(std::move(fresh));
    // entry points into m_cache. It is read below while the lock is still held, and nothing
    // changes the vector before the address is copied out.
    entry = &m_cache.back();
  }

  int result = kNotResolved;
  // An index past the end gives kNotResolved with the output still holding the host name, for
  // example index 3 for a host with three addresses.
  if (index < entry->addresses.size()) {
    *address = entry->addresses[index];
    result = kResolved;
  }
  U_LOG(U_LOG_DEBUG, kResolveName, formatMessage(u"%1, %2, %3, %4", u"host resolved", name, *address, result));
  return result;
}

int UDNSCacheEx::SetPreferredIPForHostName(LPCWSTR host, LPCWSTR address) {
  // A null host is ignored and 0 is returned. A null address removes the preferred entry, while
  // empty text is stored and later treated by ResolveHostName as no preference.
  if (!host) return 0;
  UAutoSync locked(&m_lock, INFINITE);
  if (address) {
    m_preferred.setValue(host, address);
  } else {
    m_preferred.deleteItem(host);
  }
  return 0;
}

int UDNSCacheEx::GetPreferredIPForHostName(LPCWSTR host, CString* address) {
  // Without a host or an output nothing is written; a host with no entry yields empty text.
  if (!host || !address) return 0;
  UAutoSync locked(&m_lock, INFINITE);
  UHashTableItem* item = m_preferred.findItem(host);
  *address = item ? item->m_value : CString();
  return 0;
}

void UDNSCacheEx::ClearCache() {
  UAutoSync locked(&m_lock, INFINITE);
  // Both tables are emptied under one lock hold, so no lookup sees one cleared without the other.
  m_preferred.deleteAll();
  m_cache.clear();
}
