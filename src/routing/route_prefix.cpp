// Address-and-prefix helpers of the routing patcher and the route row text.
#include "routing/route_prefix.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/message_format.h"
#include "base/m_strings.h"
#include "base/wscan.h"
#include "net/m_inet.h"

namespace {

// Function field of the records below, so most refusals carry this name rather than the helper's
// own; HostAddressPrefix alone logs under its own name.
const WCHAR kFunction[] = u"RoutingTablePatcher";

// Records "text, value", for example "Wrong prefix length, 33", which is the form the tests look
// for in the log.
void LogValue(int level, LPCWSTR function, LPCWSTR text, ULONG value) {
  U_LOG(level, function, formatMessage(u"%1, %2", text, static_cast<unsigned int>(value)));
}

void LogText(int level, LPCWSTR function, LPCWSTR text, const CString& value) {
  U_LOG(level, function, formatMessage(u"%1, %2", text, value));
}

// The address bytes of an IPv4 or IPv6 socket address, with their count; null for others.
BYTE* AddressBytes(SOCKADDR_STORAGE* address, size_t* count) {
  if (address->ss_family == AF_INET) {
    *count = 4;
    return reinterpret_cast<BYTE*>(&reinterpret_cast<SOCKADDR_IN*>(address)->sin_addr);
  }
  if (address->ss_family == AF_INET6) {
    *count = 16;
    return reinterpret_cast<BYTE*>(&reinterpret_cast<SOCKADDR_IN6*>(address)->sin6_addr);
  }
  *count = 0;
  return nullptr;
}

const BYTE* AddressBytes(const SOCKADDR_STORAGE* address, size_t* count) {
  return AddressBytes(const_cast<SOCKADDR_STORAGE*>(address), count);
}

// The r most significant bits of a byte.
BYTE HighBits(ULONG r) { return static_cast<BYTE>(0xFF00u >> r); }

}  // namespace

UINT8 HostAddressPrefix(ADDRESS_FAMILY family) {
  if (family == AF_INET) return 32;
  if (family == AF_INET6) return 128;
  LogValue(U_LOG_ERROR, u"HostAddressPrefix", u"Wrong address family", family);
  return 0;
}

// The family is checked first, so a zeroed address (family 0) is refused even at length 0; lengths
// from 0 up to 32 or 128 inclusive pass.
DWORD PrefixCheck(const SOCKADDR_STORAGE* address, ULONG prefixLength) {
  const ADDRESS_FAMILY family = address->ss_family;
  if (family != AF_INET && family != AF_INET6) {
    LogValue(U_LOG_ERROR, kFunction, u"Unknown family of destination", family);
    return ERROR_BAD_ARGUMENTS;
  }
  if (prefixLength > HostAddressPrefix(family)) {
    LogValue(U_LOG_ERROR, kFunction, u"Wrong prefix length", prefixLength);
    return ERROR_BAD_ARGUMENTS;
  }
  return 0;
}

DWORD GetSubnetAddressFromPrefix(const SOCKADDR_STORAGE* address, ULONG prefixLength, SOCKADDR_STORAGE* result) {
  // Checked first, so result is untouched on refusal; the whole-structure copy that follows keeps
  // family, port and, for IPv6, flow and scope, and only the address bytes are rewritten below.
  if (DWORD rc = PrefixCheck(address, prefixLength)) return rc;
  *result = *address;
  size_t count = 0;
  const BYTE* from = AddressBytes(address, &count);
  BYTE* to = AddressBytes(result, &count);
  if (!from || !to) {
    LogValue(U_LOG_ERROR, kFunction, u"Unknown family of destination", address->ss_family);
    return ERROR_BAD_ARGUMENTS;
  }
  memset(to, 0, count);
  const size_t whole = prefixLength / 8;
  memcpy(to, from, whole);
  if (const ULONG r = prefixLength % 8) to[whole] = from[whole] & HighBits(r);
  return 0;
}

bool CompareAddresses(const SOCKADDR_STORAGE* first, const SOCKADDR_STORAGE* second, ULONG prefixLength) {
  if (first->ss_family != second->ss_family) {
    U_LOG(U_LOG_ERROR, kFunction, u"Cannot compare addresses with different family");
    return false;
  }
  // Once the families agree, zero bits always match, ahead of the family and scope checks: fe80::1
  // and fe80::2 with different scopes are equal at /0.
  if (prefixLength == 0) return true;
  const ADDRESS_FAMILY family = first->ss_family;
  if (family != AF_INET && family != AF_INET6) {
    U_LOG(U_LOG_ERROR, kFunction, u"Wrong arguments, unknown family");
    return false;
  }
  if (prefixLength > HostAddressPrefix(family)) {
    LogValue(U_LOG_ERROR, kFunction, u"Wrong prefix argument", prefixLength);
    return false;
  }
  if (family == AF_INET6 && reinterpret_cast<const SOCKADDR_IN6*>(first)->sin6_scope_id !=
                                reinterpret_cast<const SOCKADDR_IN6*>(second)->sin6_scope_id)
    return false;
  size_t count = 0;
  const BYTE* a = AddressBytes(first, &count);
  const BYTE* b = AddressBytes(second, &count);
  const size_t whole = prefixLength / 8;
  if (memcmp(a, b, whole) != 0) return false;
  const ULONG r = prefixLength % 8;
  return r == 0 || ((a[whole] ^ b[whole]) & HighBits(r)) == 0;
}

// The prefix is tested before the family, so a nonzero prefix returns false with no record; only a
// zero prefix on a non-IP family logs the warning.
bool IsDefaultRoute(const RouteEntry* route) {
  if (route->PrefixLength != 0) return false;
  size_t count = 0;
  const BYTE* bytes = AddressBytes(&route->Destination, &count);
  if (!bytes) {
    LogValue(U_LOG_WARNING, kFunction, u"Unexpected address family", route->Destination.ss_family);
    return false;
  }
  for (size_t i = 0; i < count; ++i)
    if (bytes[i]) return false;
  return true;
}

bool isMulticastRoute(const RouteEntry* route) {
  if (!route) {
    U_LOG(U_LOG_ERROR, kFunction, u"Wrong argument");
    return false;
  }
  size_t count = 0;
  const BYTE* bytes = AddressBytes(&route->Destination, &count);
  const UINT8 length = route->PrefixLength;
  // IPv6: exactly /8 needs only a first byte of ff; /16 or longer needs ff followed by 01 or 02,
  // so ff05::/16 fails; other lengths, such as /12, give false.
  if (route->Destination.ss_family == AF_INET6) {
    if (length == 8) return bytes[0] == 0xFF;
    if (length >= 16) return bytes[0] == 0xFF && (bytes[1] == 0x01 || bytes[1] == 0x02);
    return false;
  }
  if (route->Destination.ss_family == AF_INET) {
    if (length == 32) return bytes[0] == 255 && bytes[1] == 255 && bytes[2] == 255 && bytes[3] == 255;
    if (length == 4) return bytes[0] >= 224 && bytes[0] <= 239;
  }
  return false;
}

// Stops counting at kMaxAddressTextLength + 1, so a longer text reaches the counted form one
// character over the limit and is refused without the rest being read; a null text gives length 0.
DWORD AddressToSock(LPCWSTR text, SOCKADDR_STORAGE* address, UINT8* prefixLength) {
  size_t length = 0;
  if (text)
    while (length <= kMaxAddressTextLength && text[length]) ++length;
  return AddressToSock(text, length, address, prefixLength);
}

DWORD AddressToSock(LPCWSTR text, size_t length, SOCKADDR_STORAGE* address, UINT8* prefixLength) {
  // The text ends at its terminator or after length characters, whichever comes first.
  size_t used = 0;
  if (text)
    while (used < length && text[used]) ++used;
  if (used > kMaxAddressTextLength) {
    U_LOG(U_LOG_ERROR, kFunction, u"Wrong 'address' argument. Text too long");
    return ERROR_BAD_ARGUMENTS;
  }
  CString addressPart, prefixPart;
  // A null text becomes an empty string, so it is refused below as an empty destination.
  SplitString(CString(text ? text : u"", static_cast<int>(used)), addressPart, prefixPart, u'/', false, false);
  if (addressPart.GetLength() == 0) {
    U_LOG(U_LOG_WARNING, kFunction, u"Destination address is empty");
    return ERROR_BAD_ARGUMENTS;
  }
  int size = sizeof(SOCKADDR_STORAGE);
  if (sock_pton(addressPart, reinterpret_cast<SOCKADDR*>(address), &size) != 0) {
    LogText(U_LOG_ERROR, kFunction, u"Wrong 'address' argument", addressPart);
    return ERROR_BAD_ARGUMENTS;
  }
  const ADDRESS_FAMILY family = address->ss_family;
  if (family != AF_INET && family != AF_INET6) {
    LogText(U_LOG_ERROR, kFunction, u"Wrong 'address' argument. Unknown family", addressPart);
    return ERROR_BAD_ARGUMENTS;
  }
  // Three forms of prefix part: empty gives the host prefix; one without '.' or ':' is decimal,
  // where per the tests "abc" yields 0 and "-1" is refused; anything else is a netmask.
  long long value = 0;
  if (prefixPart.GetLength() == 0) {
    value = HostAddressPrefix(family);
  } else if (prefixPart.Find(u'.') < 0 && prefixPart.Find(u':') < 0) {
    value = vemto::WToI(prefixPart);
    // This bound ignores the family; an IPv4 /40 passes here and is refused by the family check at
    // the end.
    if (value < 0 || value > 128) {
      LogText(U_LOG_ERROR, kFunction, u"Wrong prefix argument. Cannot get plen value", prefixPart);
      return ERROR_BAD_ARGUMENTS;
    }
  } else {
    SOCKADDR_STORAGE mask{};
    int maskSize = sizeof(mask);
    if (sock_pton(prefixPart, reinterpret_cast<SOCKADDR*>(&mask), &maskSize) != 0) {
      LogText(U_LOG_ERROR, kFunction, u"Wrong prefix argument", prefixPart);
      return ERROR_BAD_ARGUMENTS;
    }
    BYTE plen = 0;
    if (sock_mask2plen(reinterpret_cast<const SOCKADDR*>(&mask), &plen) != 0) {
      LogText(U_LOG_ERROR, kFunction, u"Wrong prefix argument. Cannot get plen value", prefixPart);
      return ERROR_BAD_ARGUMENTS;
    }
    value = plen;
  }
  *prefixLength = static_cast<UINT8>(value);
  if (value > HostAddressPrefix(family)) {
    LogValue(U_LOG_ERROR, kFunction, u"Wrong prefix length", static_cast<ULONG>(value));
    return ERROR_BAD_ARGUMENTS;
  }
  return 0;
}

CString FormatRouteRow(const RouteEntry* route) {
  CString text;
  if (!route) {
    text.Format(u"%-39s   %-31s   %-8s   %-12s   %-10s   %-20s   %-35s", u"Destination", u"Gateway", u"Flags",
                u"Netif", u"Expire", u"Proto", u"Preferred Source Address");
    return text;
  }
  CString destination;
  destination.Format(u"%s/%u", (LPCWSTR)sock_ntop(reinterpret_cast<const SOCKADDR*>(&route->Destination)),
                     static_cast<unsigned>(route->PrefixLength));
  CString gateway;
  if (route->NextHop.ss_family != AF_UNSPEC)
    gateway = sock_ntop(reinterpret_cast<const SOCKADDR*>(&route->NextHop));
  else
    gateway.Format(u"link#%lu", static_cast<unsigned long>(route->InterfaceIndex));
  CString netif;
  netif.Format(u"(%u)", static_cast<unsigned>(route->InterfaceIndex));
  // The row fills five of the header's seven columns: the flags column is an empty padded string,
  // and the text ends with three blanks after the age.
  text.Format(u"%-39s   %-31s   %-8s   %-12s   %-10lu   ", (LPCWSTR)destination, (LPCWSTR)gateway, u"",
              (LPCWSTR)netif, static_cast<unsigned long>(route->Age));
  return text;
}

void WriteTableDumpLine(const CString& line) {
  std::string narrow;
  // Units below 0x80 are kept and any other becomes '?', one byte each on standard output; the log
  // receives the unconverted line.
  for (LPCWSTR p = line; *p; ++p) narrow += static_cast<char>(*p < 0x80 ? *p : '?');
  printf("%s\n", narrow.c_str());
  if (g_errorLog) ULogWrite(U_LOG_ALWAYS, __FILE__, __LINE__, u"", line);
}
