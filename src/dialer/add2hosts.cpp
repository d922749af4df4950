/*
 * Turns '|'-separated text into host/address pairs, marking each pair usable or not.
 */
#include "dialer/add2hosts.h"

#include "net/ip_address.h"

bool SplitHostPairs(LPCWSTR text, std::vector<HostPair>& pairs) {
  pairs.clear();
  // A null text gives no pairs and succeeds.
  if (text == nullptr) return true;
  CString pending;
  bool havePending = false;
  for (LPCWSTR p = text; *p != 0;) {
    LPCWSTR start = p;
    while (*p != 0 && *p != u'|') ++p;
    // Empty items are skipped, so "a||b" pairs a with b.
    if (p > start) {
      CString item(start, static_cast<int>(p - start));
      if (!havePending) {
        pending = item;
        havePending = true;
      } else {
        const int addressType = HostAddressType::Parse(item);
        // Usable only when the first item is a host name and the second is an IPv4 or IPv6
        // address.
        const bool usable = HostAddressType::Parse(pending) == HostAddressType::HOST_ADDRESS_HOSTNAME &&
                            (addressType == HostAddressType::HOST_ADDRESS_IPV4 ||
                             addressType == HostAddressType::HOST_ADDRESS_IPV6);
        pairs.push_back(HostPair{pending, item, usable});
        havePending = false;
      }
    }
    if (*p == u'|') ++p;
  }
  return !havePending;
}
