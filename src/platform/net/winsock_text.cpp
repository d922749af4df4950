// Address texts: inet_addr, inet_ntoa, inet_pton and the socket-address text forms with port
// and scope ("[addr%scope]:port"). The address part is converted by the C library (through the
// bridge); ports, scopes and brackets are read and written here.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/errors.h"
#include "platform/utf.h"
#include "platform/winsock.h"
#include "platform/net/winsock_linux.h"

namespace {

// Longest text taken as an address: "[" 45 characters "%" scope "]:" port, with room to spare.
const size_t kMaxAddressText = 128;

// Stores the WSA code as the thread's last error and returns SOCKET_ERROR, so a caller can write
// `return Fail(code)` in one step.
INT Fail(INT code) {
  SetLastError(static_cast<DWORD>(code));
  return SOCKET_ERROR;
}

// ASCII only: an address text has no other characters, and anything else must not be narrowed
// into one by accident.
bool NarrowAscii(const WCHAR* text, std::string* out) {
  // The output is cleared first, so a rejected text never leaves a partial narrowing behind.
  out->clear();
  for (; *text; ++text) {
    // Stops on the first character above 0x7F, and also once the text grows past kMaxAddressText,
    // so an overlong wide text is refused without being copied whole.
    if (*text > 0x7F || out->size() > kMaxAddressText) return false;
    out->push_back(static_cast<char>(*text));
  }
  return true;
}

// 1 to 5 decimal digits at most 65535 (leading zeros allowed, nothing else).
bool ReadNumber(const std::string& text, ULONG limit, ULONG* value) {
  // More than 10 characters is refused before any arithmetic, since no accepted value needs more
  // than ten digits even with the 0xFFFFFFFF limit used for scopes.
  if (text.empty() || text.size() > 10) return false;
  ULONG v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<ULONG>(c - '0');
    // The check runs after each digit, so "65536" fails at its last digit while "065535" is
    // accepted.
    if (v > limit) return false;
  }
  *value = v;
  return true;
}

// Builds the big-endian port byte by byte, which gives network order whatever the host's byte
// order; for example 8080 (0x1F90) becomes the bytes 0x1F, 0x90.
USHORT NetworkPort(ULONG port) {
  BYTE bytes[2] = {static_cast<BYTE>(port >> 8), static_cast<BYTE>(port)};
  USHORT value;
  memcpy(&value, bytes, 2);
  return value;
}

// The inverse of NetworkPort: the first stored byte is the high one, so the bytes 0x1F, 0x90 read
// back as 8080.
ULONG HostPort(USHORT networkPort) {
  BYTE bytes[2];
  memcpy(bytes, &networkPort, 2);
  return static_cast<ULONG>(bytes[0]) << 8 | bytes[1];
}

// The text form of a socket address, or the WSA error.
INT AddressText(const SOCKADDR* address, DWORD length, std::string* out) {
  // A null address is a fault, like a length too short to hold the family field.
  if (!address) return WSAEFAULT;
  char host[INET6_ADDRSTRLEN] = {};
  char text[INET6_ADDRSTRLEN + 32];
  if (length >= sizeof(ADDRESS_FAMILY) && address->sa_family == AF_INET) {
    if (length < sizeof(SOCKADDR_IN)) return WSAEFAULT;
    const auto* in = reinterpret_cast<const SOCKADDR_IN*>(address);
    if (!vemto_platform::LinuxInetNtop(AF_INET, reinterpret_cast<const BYTE*>(&in->sin_addr), host, sizeof host))
      return WSAEINVAL;
    ULONG port = HostPort(in->sin_port);
    // A zero port is left out of the text, so an IPv4 address with port 0 prints as the bare
    // address.
    if (port) snprintf(text, sizeof text, "%s:%lu", host, static_cast<unsigned long>(port));
    else snprintf(text, sizeof text, "%s", host);
  } else if (length >= sizeof(ADDRESS_FAMILY) && address->sa_family == AF_INET6) {
    if (length < sizeof(SOCKADDR_IN6)) return WSAEFAULT;
    const auto* in6 = reinterpret_cast<const SOCKADDR_IN6*>(address);
    if (!vemto_platform::LinuxInetNtop(AF_INET6, in6->sin6_addr.s6_addr, host, sizeof host)) return WSAEINVAL;
    std::string withScope = host;
    // A nonzero scope is appended in decimal after '%', for example "fe80::1%3".
    if (in6->sin6_scope_id) withScope += "%" + std::to_string(in6->sin6_scope_id);
    ULONG port = HostPort(in6->sin6_port);
    // Brackets are written only when a port follows, so "[fe80::1%3]:80" with port 80 but
    // "fe80::1%3" with port 0.
    if (port) snprintf(text, sizeof text, "[%s]:%lu", withScope.c_str(), static_cast<unsigned long>(port));
    else snprintf(text, sizeof text, "%s", withScope.c_str());
  } else {
    // An unknown family is WSAEINVAL, but a buffer too short even to read the family is WSAEFAULT.
    return length < sizeof(ADDRESS_FAMILY) ? WSAEFAULT : WSAEINVAL;
  }
  *out = text;
  return 0;
}

// A socket address of the family from its text form, or the WSA error.
INT TextAddress(const std::string& text, INT family, LPSOCKADDR address, LPINT length) {
  if (!address || !length) return WSAEFAULT;
  std::string host = text, port, scope;
  if (family == AF_INET) {
    size_t colon = host.find(':');
    if (colon != std::string::npos) {
      port = host.substr(colon + 1);
      host.erase(colon);
      if (port.empty()) return WSAEINVAL;
    }
  } else if (family == AF_INET6) {
    // Only a bracketed IPv6 text can carry a port; without brackets every ':' belongs to the
    // address.
    if (!host.empty() && host[0] == '[') {
      size_t close = host.find(']');
      if (close == std::string::npos) return WSAEINVAL;
      std::string rest = host.substr(close + 1);
      host = host.substr(1, close - 1);
      if (!rest.empty()) {
        // After ']' only ":" followed by at least one character is allowed, so "[::1]" and
        // "[::1]:80" pass but "[::1]x" and "[::1]:" fail.
        if (rest[0] != ':' || rest.size() == 1) return WSAEINVAL;
        port = rest.substr(1);
      }
    }
    // The scope is taken from the first '%' in the host part, with or without brackets, and an
    // empty scope is refused.
    size_t percent = host.find('%');
    if (percent != std::string::npos) {
      scope = host.substr(percent + 1);
      host.erase(percent);
      if (scope.empty()) return WSAEINVAL;
    }
  } else {
    return WSAEINVAL;
  }
  ULONG portValue = 0, scopeValue = 0;
  if (!port.empty() && !ReadNumber(port, 65535, &portValue)) return WSAEINVAL;
  if (!scope.empty() && !ReadNumber(scope, 0xFFFFFFFFul, &scopeValue)) return WSAEINVAL;
  BYTE bytes[16];
  // The address is converted only after the port and scope are checked, and the bridge must return
  // exactly 1.
  if (vemto_platform::LinuxInetPton(family, host.c_str(), bytes) != 1) return WSAEINVAL;
  int needed = family == AF_INET ? static_cast<int>(sizeof(SOCKADDR_IN)) : static_cast<int>(sizeof(SOCKADDR_IN6));
  // When the caller's buffer is too small its length is set to the size needed, so it can retry
  // with that size.
  if (*length < needed) {
    *length = needed;
    return WSAEFAULT;
  }
  // The whole record is zeroed first, so any field not set below, such as the IPv6 flow info, is
  // zero.
  memset(address, 0, static_cast<size_t>(needed));
  if (family == AF_INET) {
    auto* in = reinterpret_cast<SOCKADDR_IN*>(address);
    in->sin_family = AF_INET;
    in->sin_port = NetworkPort(portValue);
    memcpy(&in->sin_addr, bytes, 4);
  } else {
    auto* in6 = reinterpret_cast<SOCKADDR_IN6*>(address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = NetworkPort(portValue);
    memcpy(in6->sin6_addr.s6_addr, bytes, 16);
    in6->sin6_scope_id = scopeValue;
  }
  *length = needed;
  return 0;
}

}  // namespace

ULONG inet_addr(const char* cp) {
  uint32_t address = 0;
  // The C library also takes "1.2.3.4 anything"; the platform does not read past the address.
  if (!cp || strpbrk(cp, " \t\n\v\f\r") || !vemto_platform::LinuxInetAton(cp, &address)) return INADDR_NONE;
  return address;
}

char* inet_ntoa(in_addr in) {
  // One buffer per thread: each call overwrites the text returned by the previous call on the same
  // thread.
  static thread_local char text[16];
  const auto& b = in.S_un.S_un_b;
  snprintf(text, sizeof text, "%u.%u.%u.%u", b.s_b1, b.s_b2, b.s_b3, b.s_b4);
  return text;
}

INT inet_pton(INT Family, PCSTR pszAddrString, PVOID pAddrBuf) {
  if (!pszAddrString || !pAddrBuf) return Fail(WSAEFAULT);
  if (Family != AF_INET && Family != AF_INET6) return Fail(WSAEAFNOSUPPORT);
  BYTE bytes[16];
  // Text that does not parse returns 0 without setting a last error, unlike the null and family
  // failures above.
  if (vemto_platform::LinuxInetPton(Family, pszAddrString, bytes) != 1) return 0;
  memcpy(pAddrBuf, bytes, Family == AF_INET ? 4 : 16);
  return 1;
}

INT InetPtonW(INT Family, PCWSTR pszAddrString, PVOID pAddrBuf) {
  if (!pszAddrString || !pAddrBuf) return Fail(WSAEFAULT);
  if (Family != AF_INET && Family != AF_INET6) return Fail(WSAEAFNOSUPPORT);
  std::string narrow;
  // A non-ASCII or overlong wide text is treated like unparsable text: 0 is returned without an
  // error code.
  if (!NarrowAscii(pszAddrString, &narrow)) return 0;
  return inet_pton(Family, narrow.c_str(), pAddrBuf);
}

namespace {

// The text form into the caller's narrow or wide buffer (the text is ASCII).
template <class Char>
INT AddressToString(LPSOCKADDR address, DWORD length, Char* out, LPDWORD outLength) {
  if (!outLength) return Fail(WSAEFAULT);
  std::string text;
  INT rc = AddressText(address, length, &text);
  if (rc) return Fail(rc);
  DWORD needed = static_cast<DWORD>(text.size() + 1);
  // A null buffer is treated like a short one: the needed size, counting the terminating null, is
  // reported with WSAEFAULT.
  if (!out || *outLength < needed) {
    *outLength = needed;
    return Fail(WSAEFAULT);
  }
  for (DWORD i = 0; i < needed; ++i) out[i] = static_cast<Char>(text[i]);
  *outLength = needed;
  return 0;
}

}  // namespace

INT WSAAddressToStringA(LPSOCKADDR lpsaAddress, DWORD dwAddressLength, LPWSAPROTOCOL_INFOA,
                        LPSTR lpszAddressString, LPDWORD lpdwAddressStringLength) {
  return AddressToString(lpsaAddress, dwAddressLength, lpszAddressString, lpdwAddressStringLength);
}

INT WSAAddressToStringW(LPSOCKADDR lpsaAddress, DWORD dwAddressLength, LPWSAPROTOCOL_INFOW,
                        LPWSTR lpszAddressString, LPDWORD lpdwAddressStringLength) {
  return AddressToString(lpsaAddress, dwAddressLength, lpszAddressString, lpdwAddressStringLength);
}

INT WSAStringToAddressA(LPSTR AddressString, INT AddressFamily, LPWSAPROTOCOL_INFOA, LPSOCKADDR lpAddress,
                        LPINT lpAddressLength) {
  if (!AddressString) return Fail(WSAEINVAL);
  // Overlong narrow text is refused here, matching the limit NarrowAscii applies to the wide form.
  if (strlen(AddressString) > kMaxAddressText) return Fail(WSAEINVAL);
  INT rc = TextAddress(AddressString, AddressFamily, lpAddress, lpAddressLength);
  return rc ? Fail(rc) : 0;
}

INT WSAStringToAddressW(LPWSTR AddressString, INT AddressFamily, LPWSAPROTOCOL_INFOW, LPSOCKADDR lpAddress,
                        LPINT lpAddressLength) {
  std::string narrow;
  // A null text and a text that is not ASCII both fail with WSAEINVAL.
  if (!AddressString || !NarrowAscii(AddressString, &narrow)) return Fail(WSAEINVAL);
  INT rc = TextAddress(narrow, AddressFamily, lpAddress, lpAddressLength);
  return rc ? Fail(rc) : 0;
}
