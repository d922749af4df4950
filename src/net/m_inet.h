// Socket addresses to and from numeric text, netmasks to and from prefix lengths, address
// comparison. These log their refusals and answer -1 or false; none raises.
#pragma once

#include "base/cstring.h"
#include "platform/windows.h"

// Sums the set bits of count (at most 16) mask bytes, each of which must be one of 0, 128,
// 192 ... 255; 0 with *prefixLength set, or -1 after a level-1 record.
int mask2plen(const BYTE* bytes, int count, BYTE* prefixLength);
// mask2plen of an IPv4 or IPv6 netmask's address bytes; -1 for any other family.
int sock_mask2plen(const SOCKADDR* mask, BYTE* prefixLength);
// Writes the netmask of a prefix length into the address bytes of an AF_INET (at most 32) or
// AF_INET6 (at most 128) socket address, leaving its other fields; 0, or -1 after a record.
int plen2mask(UINT prefixLength, SOCKADDR* address);
// Same family and address bytes (and, for IPv6, scope); ports are not compared. Two AF_UNSPEC
// addresses are equal; any other mix is not, with a level-2 record.
bool SIN_ADDR_EQUAL(const SOCKADDR* a, const SOCKADDR* b);
// "%d.%d.%d.%d" of an IPv4 address as it lies in a socket address (network byte order).
CString IPAddrToString(DWORD address);
// Eight groups "%x%02x" joined by ':' without zero compression, or the dotted form of an
// IPv4-mapped address.
CString IP6AddrToString(IN6_ADDR address);
// The numeric host text of an IPv4 or IPv6 address; empty for anything else.
CString sock_ntop(const SOCKADDR* address);
CString sock_ntop(const SOCKADDR* address, int length);
// The text of an AF_INET (4 bytes) or AF_INET6 (16 bytes) address, in network order, as
// WSAAddressToStringA writes it without a port: the buffer, or null for another family, a null
// argument or a buffer too small for the text and its terminator (logged).
LPSTR FormatInetAddress(int family, const void* address, LPSTR buffer, DWORD size);
// A numeric host text (never a name to look up) into address. 0 with *length set to the
// address's size; ERROR_INSUFFICIENT_BUFFER when *length is too small; else the resolver's error.
int sock_pton(LPCWSTR text, SOCKADDR* address, int* length);

// A numeric address text of the family (AF_INET: 4 bytes, AF_INET6: 16 bytes into address).
// Only the first 519 characters are read, one byte each. A character outside ASCII makes the
// text no address (0): cut to its low byte it could spell another, valid address. 1 for an
// address of the family, 0 for a text that is none, -1 as InetPtonW answers a family it does
// not know.
INT WideInetPton(INT family, LPCWSTR text, void* address);
