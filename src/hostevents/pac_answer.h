// The walk over a proxy script's answer: entries separated by ';', each "DIRECT", or "PROXY" or
// "SOCKS" followed by one space and host:port. The walk takes the first "PROXY" entry whose
// proxy answers a connection (or is the looked-up host's preferred address), passes over
// "SOCKS" entries and entries without a usable port, and ends direct at "DIRECT", at any other
// keyword (exact case) or at the end of the text.
#pragma once

#include "base/cstring.h"
#include "platform/windows.h"

// What the walk asks of its caller.
class IProxyAnswerProbe {
 public:
  virtual ~IProxyAnswerProbe() = default;
  // The preferred address recorded for the looked-up host, or empty text.
  virtual CString preferredAddress() = 0;
  // True when a connection to the proxy succeeds (it is closed again at once).
  virtual bool reachable(const CString& host, int port) = 0;
};

// Every connection test may take seconds while the proxy lookup holds the handler's lock, so a
// walk tests at most this many proxies and then answers direct.
constexpr int kMaxProxyAnswerTests = 32;

// True with the taken proxy in host and port; false for a direct answer (host and port are
// left alone).
bool WalkProxyAnswer(LPCWSTR answer, IProxyAnswerProbe& probe, CString& host, int& port);
