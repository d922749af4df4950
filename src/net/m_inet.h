// Socket addresses to and from numeric text, netmasks to prefix lengths.
#pragma once

#include "base/cstring.h"
#include "platform/windows.h"

// Sums the set bits of count (at most 16) mask bytes, each of which must be one of 0, 128,
// 192 ... 255; 0 with *prefixLength set, or -1 after a level-1 record.
int mask2plen(const BYTE* bytes, int count, BYTE* prefixLength);
// mask2plen of an IPv4 or IPv6 netmask's address bytes; -1 for any other family.
int sock_mask2plen(const SOCKADDR* mask, BYTE* prefixLength);
// The numeric host text of an IPv4 or IPv6 address; empty for anything else.
CString sock_ntop(const SOCKADDR* address);
CString sock_ntop(const SOCKADDR* address, int length);
// A numeric host text (never a name to look up) into address. 0 with *length set to the
// address's size; ERROR_INSUFFICIENT_BUFFER when *length is too small; else the resolver's error.
int sock_pton(LPCWSTR text, SOCKADDR* address, int* length);
