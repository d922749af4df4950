// The text rules of the proxy settings: the system's proxy server text, the bypass list, and
// the reading of the system's per-connection settings through the two WinInet calls the
// handler binds by name (passed in, so that a connection of any kind can be shown to it).
#pragma once

#include "base/cstring.h"
#include "base/exception.h"
#include "channel/event_handler.h"
#include "platform/wininet.h"

// The host and port the system's proxy server text names for the tunnel: one proxy for all
// schemes ("host:port", optionally behind "http://"), or the HTTPS entry of a per-scheme list
// ("http=p1:80;https=p2:8443", upper-cased). False, with host and port untouched, when a
// per-scheme list has no HTTPS entry. A port that is no number or does not fit 16 bits is 0.
bool ParseProxyServerText(const CString& text, CString& host, int& port);

// True when the URL's host is to be reached without the fixed proxy: an entry "<local>" takes
// hosts without a dot, any other entry is a wildcard pattern compared ignoring case. Entries are
// separated by blanks, ';', CR or LF.
bool ProxyBypassMatches(LPCWSTR bypass, LPCWSTR host);

// The host part of a URL, or the whole text when it has no known scheme.
CString ProxyUrlHost(LPCWSTR url);

using ProxyQueryOptionFn = decltype(&InternetQueryOptionW);
using ProxyConnectedStateFn = decltype(&InternetGetConnectedStateExW);

// Fills settings from the system: the connection's own settings when it is a modem connection
// with a name other than "LAN Connection", else the LAN settings. A failed query raises a
// UException with the last error as code; what was read before stays in settings.
void ReadSystemProxySettings(ProxyQueryOptionFn queryOption, ProxyConnectedStateFn connectedState,
                             UProxyInfo& settings);

// The catch clauses of the proxy operations: "EXCEPTION caught: " with the exception's text, the
// answer its code (-1 for other exceptions). `function` names the operation.
#define PROXY_CATCH_RESULT(function, result)                                       \
  U_CATCH_FORCED_UNWIND                                                            \
  catch (const UException& proxy_caught_) {                                        \
    ULogCaught(__FILE__, __LINE__, (function), proxy_caught_.getMessage());         \
    (result) = proxy_caught_.getErrorCode();                                       \
  }                                                                                \
  catch (const std::exception& proxy_caught_) {                                    \
    ULogCaughtStandard(__FILE__, __LINE__, (function), proxy_caught_.what());       \
    (result) = -1;                                                                 \
  }                                                                                \
  catch (...) {                                                                    \
    ULogCaught(__FILE__, __LINE__, (function), u"EXCEPTION");                      \
    (result) = -1;                                                                 \
  }
