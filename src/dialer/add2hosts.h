// The static host entries of the "Add2Hosts" setting: host names and addresses alternating,
// every item separated from the next by '|'.
#pragma once

#include <vector>

#include "base/cstring.h"

struct HostPair {
  CString host;
  CString address;
  // The host is a host name and the address a numeric IPv4 or IPv6 address.
  bool usable;
};

// Splits the text at '|' (empty items skipped) and takes the items two at a time. False when
// the last host has no address after it; the pairs before it are in `pairs` all the same.
bool SplitHostPairs(LPCWSTR text, std::vector<HostPair>& pairs);
