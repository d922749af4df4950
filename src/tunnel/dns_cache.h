// UDNSCacheEx: the tunnel stack's host-name resolution, with the answers kept for 1800 seconds
// and one preferred address per host that wins over them.
//
// The socket channels ask for a host's addresses one index at a time (0 first) and try the
// next index when a connection fails; after a connection works they make its address the
// host's preferred one. Both reach the cache only through the host's event handler (events
// 22, 23 and 42), which owns one cache for its whole life.
//
// Any thread: one lock guards both tables. A name lookup holds it across the resolver call,
// so lookups of names are serialised; literal addresses and empty names never take it.
#pragma once

#include <vector>

#include "base/cstring.h"
#include "base/hash_table.h"
#include "base/object.h"
#include "base/sync.h"
#include "platform/windows.h"

class UDNSCacheEx : public UObject {
 public:
  static constexpr DWORD kTimeToLiveSeconds = 1800;
  // Answers of ResolveHostName.
  static constexpr int kResolved = 0;
  static constexpr int kNotResolved = 5;

  UDNSCacheEx() {}
  ~UDNSCacheEx() override;
  UDNSCacheEx(const UDNSCacheEx&) = delete;
  UDNSCacheEx& operator=(const UDNSCacheEx&) = delete;

  // The index-th address of the host (IPv4 addresses first, then IPv6, each in the resolver's
  // order): 0 with *address set, or 5 with *address holding the host itself. A literal address
  // answers itself at index 0 only, an empty name 0 at index 0 only; 5 without an output.
  virtual int ResolveHostName(LPCWSTR host, DWORD index, CString* address);
  // Sets (also to empty text) or, with a null address, removes the host's preferred address.
  // Nothing without a host. 0.
  virtual int SetPreferredIPForHostName(LPCWSTR host, LPCWSTR address);
  // The host's preferred address, or empty text. Without a host the output is left. 0.
  virtual int GetPreferredIPForHostName(LPCWSTR host, CString* address);
  // Forgets every preferred address and every cached answer.
  virtual void ClearCache();

 private:
  struct HostEntry {
    CString host;
    LONGLONG resolvedAt = 0;  // seconds since 1970
    DWORD timeToLive = kTimeToLiveSeconds;
    std::vector<CString> addresses;
  };

  // Under the lock: an entry made by the resolver, or false when the name does not resolve.
  static bool Resolve(LPCWSTR host, HostEntry& entry);

  UPropertyList m_preferred;        // host -> preferred address
  std::vector<HostEntry> m_cache;  // oldest first
  UCriticalSection m_lock;
};
