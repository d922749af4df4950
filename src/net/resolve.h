// Name resolution with wide texts, and the scope object of one socket-library start-up.
#pragma once

#include "base/array.h"
#include "base/cstring.h"
#include "platform/windows.h"

// Converts host and port (null: none) to UTF-8 and calls getaddrinfo with the caller's hints.
// 0 with the list in *result (freed by the caller with freeaddrinfo), the resolver's error
// code, or -1 when a text cannot be converted (logged, never raised).
int getaddrinfoT(LPCWSTR host, LPCWSTR port, const ADDRINFOA* hints, PADDRINFOA* result);

namespace vemto {

// Holds one WSAStartup for its life; raises "WSAStartup failed" with the error when the
// library does not start.
class WSAStartuper {
 public:
  WSAStartuper(BYTE major, BYTE minor);
  ~WSAStartuper();
  WSAStartuper(const WSAStartuper&) = delete;
  WSAStartuper& operator=(const WSAStartuper&) = delete;
};

// Every address of the host as text, in the resolver's order (repeats kept). True, with the
// array replaced, when the resolver answered; false, with the array untouched and a record,
// when it did not. Raises only when the socket library does not start.
bool ResolveHostName(const CString& host, UArray<CString>& addresses);

}  // namespace vemto
