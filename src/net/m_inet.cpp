/*
 * Converts between netmask bytes and prefix lengths, compares socket addresses, and turns
 * addresses into text and back. Refusals are logged and answered with -1, false, null or an empty
 * string rather than raised. mask2plen serves sock_mask2plen, and plen2mask writes its inverse
 * into a socket address. Output text comes from a plain Format, getnameinfo or
 * WSAAddressToStringA; input text goes through getaddrinfoT with AI_NUMERICHOST, or through
 * InetPtonW after an ASCII check.
 */
#include "net/m_inet.h"

#include <cstring>

#include "base/exception.h"
#include "base/m_strings.h"
#include "base/message_format.h"
#include "base/system_texts.h"
#include "net/resolve.h"

// Each byte is judged on its own, so contiguity across bytes is not checked: FF 00 FF 00 gives 16.
// A count of 0 gives 0, and on any refusal *prefixLength is left untouched.
int mask2plen(const BYTE* bytes, int count, BYTE* prefixLength) {
  if (!bytes || !prefixLength) {
    U_LOG(U_LOG_ERROR, u"mask2plen", u"Invalid parameter");
    return -1;
  }
  // Counts above 16 are refused before any byte is read.
  if (count > 16) {
    U_LOG(U_LOG_ERROR, u"mask2plen", formatMessage(u"%1, %2", u"Incorrect byte count", count));
    return -1;
  }
  int sum = 0;
  for (int i = 0; i < count; ++i) {
    switch (bytes[i]) {
      case 0x00: break;
      case 0x80: sum += 1; break;
      case 0xC0: sum += 2; break;
      case 0xE0: sum += 3; break;
      case 0xF0: sum += 4; break;
      case 0xF8: sum += 5; break;
      case 0xFC: sum += 6; break;
      case 0xFE: sum += 7; break;
      case 0xFF: sum += 8; break;
      default:
        U_LOG(U_LOG_ERROR, u"mask2plen",
              formatMessage(u"%1, %2", u"Invalid byte", static_cast<unsigned int>(bytes[i])));
        return -1;
    }
  }
  *prefixLength = static_cast<BYTE>(sum);
  return 0;
}

// The address bytes are found at the family's own struct offset, so the storage must be at least
// that struct's size.
int sock_mask2plen(const SOCKADDR* mask, BYTE* prefixLength) {
  if (!mask) {
    U_LOG(U_LOG_ERROR, u"sock_mask2plen", u"Invalid parameter");
    return -1;
  }
  const auto* raw = reinterpret_cast<const BYTE*>(mask);
  if (mask->sa_family == AF_INET) return mask2plen(raw + offsetof(SOCKADDR_IN, sin_addr), 4, prefixLength);
  if (mask->sa_family == AF_INET6) return mask2plen(raw + offsetof(SOCKADDR_IN6, sin6_addr), 16, prefixLength);
  U_LOG(U_LOG_ERROR, u"sock_mask2plen",
        formatMessage(u"%1, %2", u"Unexpected Family", static_cast<unsigned int>(mask->sa_family)));
  return -1;  // a mask of another family has no prefix length to give
}

int plen2mask(UINT prefixLength, SOCKADDR* address) {
  if (!address) {
    U_LOG(U_LOG_ERROR, u"plen2mask", u"Invalid parameter");
    return -1;
  }
  BYTE* bytes = nullptr;
  UINT width = 0;
  if (address->sa_family == AF_INET) {
    bytes = reinterpret_cast<BYTE*>(address) + offsetof(SOCKADDR_IN, sin_addr);
    width = 4;
  } else if (address->sa_family == AF_INET6) {
    bytes = reinterpret_cast<BYTE*>(address) + offsetof(SOCKADDR_IN6, sin6_addr);
    width = 16;
  } else {
    U_LOG(U_LOG_WARNING, u"plen2mask",
          formatMessage(u"%1, %2", u"Unexpected Family", static_cast<unsigned int>(address->sa_family)));
    return -1;
  }
  // An IPv4 address has room for 32 bits only; a longer prefix would write past it.
  if (prefixLength > width * 8) {
    U_LOG(U_LOG_ERROR, u"plen2mask", formatMessage(u"%1, %2", u"Incorrect prefix length", prefixLength));
    return -1;
  }
  // kPartial[n] is a byte with its top n bits set. For example, 20 gives two 0xFF bytes and then
  // kPartial[4] = 0xF0 at index 2: 255.255.240.0.
  static const BYTE kPartial[8] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
  // Zeroing the whole width first clears the old address bytes past the prefix; port, flowinfo and
  // scope are outside these bytes.
  memset(bytes, 0, width);
  memset(bytes, 0xFF, prefixLength / 8);
  // At the full width (32 or 128) index prefixLength / 8 would lie past the address, so no partial
  // byte is written.
  if (prefixLength / 8 < width) bytes[prefixLength / 8] = kPartial[prefixLength % 8];
  return 0;
}

bool SIN_ADDR_EQUAL(const SOCKADDR* a, const SOCKADDR* b) {
  if (!a || !b) {
    U_LOG(U_LOG_ERROR, u"SIN_ADDR_EQUAL", u"Invalid parameter");
    return false;
  }
  // Ports are not compared, nor is IPv6 flowinfo, but IPv6 scope ids must match.
  if (a->sa_family == AF_INET && b->sa_family == AF_INET) {
    const auto* x = reinterpret_cast<const SOCKADDR_IN*>(a);
    const auto* y = reinterpret_cast<const SOCKADDR_IN*>(b);
    return memcmp(&x->sin_addr, &y->sin_addr, 4) == 0;
  }
  if (a->sa_family == AF_INET6 && b->sa_family == AF_INET6) {
    const auto* x = reinterpret_cast<const SOCKADDR_IN6*>(a);
    const auto* y = reinterpret_cast<const SOCKADDR_IN6*>(b);
    return x->sin6_scope_id == y->sin6_scope_id && memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
  }
  // Two AF_UNSPEC addresses are equal whatever their other bytes.
  if (a->sa_family == AF_UNSPEC && b->sa_family == AF_UNSPEC) return true;
  U_LOG(U_LOG_WARNING, u"SIN_ADDR_EQUAL",
        formatMessage(u"%1, %2, %3", u"Comparing different address families", static_cast<unsigned int>(a->sa_family),
                      static_cast<unsigned int>(b->sa_family)));
  return false;
}

CString IPAddrToString(DWORD address) {
  BYTE b[4];
  memcpy(b, &address, 4);
  CString text;
  text.Format(u"%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return text;
}

CString IP6AddrToString(IN6_ADDR address) {
  const BYTE* b = address.s6_addr;
  static const BYTE kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  CString text;
  // A mapped address prints as bare dotted IPv4 without the ::ffff: prefix, so an IPv6 reader
  // cannot read the text back.
  if (memcmp(b, kMappedPrefix, 12) == 0) {
    text.Format(u"%d.%d.%d.%d", b[12], b[13], b[14], b[15]);
    return text;
  }
  for (int i = 0; i < 16; i += 2) {
    CString group;
    // "%x" of the high byte then "%02x" of the low byte gives three or four digits: 0x0001 prints
    // as 001, 0x0db8 as db8 and 0x2001 as 2001.
    group.Format(u"%x%02x", b[i], b[i + 1]);
    if (i) text += u":";
    text += group;
  }
  return text;
}

CString sock_ntop(const SOCKADDR* address) {
  if (!address) return CString();
  // The length given to getnameinfo is the family's struct size.
  if (address->sa_family == AF_INET) return sock_ntop(address, sizeof(SOCKADDR_IN));
  if (address->sa_family == AF_INET6) return sock_ntop(address, sizeof(SOCKADDR_IN6));
  return CString();
}

CString sock_ntop(const SOCKADDR* address, int length) {
  char host[NI_MAXHOST] = {};
  getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST);  // a failure leaves it empty
  return createString(CP_ACP, host, -1, u"");
}

LPSTR FormatInetAddress(int family, const void* address, LPSTR buffer, DWORD size) {
  if (!address || !buffer || size == 0) {
    U_LOG(U_LOG_ERROR, u"FormatInetAddress", u"Invalid parameter");
    return nullptr;
  }
  // Zero-filled storage keeps port, flowinfo and scope at 0, so the text has neither port nor
  // scope.
  SOCKADDR_STORAGE storage{};
  DWORD length = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<SOCKADDR_IN*>(&storage);
    in->sin_family = AF_INET;
    memcpy(&in->sin_addr, address, sizeof in->sin_addr);
    length = sizeof(SOCKADDR_IN);
  } else if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<SOCKADDR_IN6*>(&storage);
    in6->sin6_family = AF_INET6;
    memcpy(&in6->sin6_addr, address, sizeof in6->sin6_addr);
    length = sizeof(SOCKADDR_IN6);
  } else {
    U_LOG(U_LOG_ERROR, u"FormatInetAddress", formatMessage(u"%1, %2", u"Unsupported address family", family));
    return nullptr;
  }
  // chars goes in as the buffer size, terminator included; a text that does not fit makes the call
  // fail.
  DWORD chars = size;
  if (WSAAddressToStringA(reinterpret_cast<SOCKADDR*>(&storage), length, nullptr, buffer, &chars) != 0) {
    U_LOG(U_LOG_ERROR, u"FormatInetAddress",
          formatMessage(u"%1, %2", u"WSAAddressToStringA failed", SGetErrorMessage(WSAGetLastError())));
    return nullptr;
  }
  return buffer;
}

int sock_pton(LPCWSTR text, SOCKADDR* address, int* length) {
  if (ULogEnabled(U_LOG_DEBUG)) ULogWrite(U_LOG_DEBUG, __FILE__, __LINE__, u"sock_pton()", u"enter");
  int rc = 0;
  PADDRINFOA list = nullptr;
  UException saved;
  try {
    if (!address || !length) U_THROW(u"sock_pton()", u"EXCEPTION - %s", u"Invalid parameter");
    ADDRINFOA hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST;  // names are never looked up
    rc = getaddrinfoT(text, nullptr, &hints, &list);
    if (rc != 0) {
      CString code;
      code.Format(u"%d", rc);
      throw UException(rc, UCutSourcePath(__FILE__), u"sock_pton()", __LINE__, u"EXCEPTION - %s, %s, %s",
                       u"getaddrinfo failed", text ? text : u"", (LPCWSTR)code);
    }
    // Only the first entry of the list is used.
    if (!list) {
      rc = WSANO_DATA;
    } else if (list->ai_addrlen > static_cast<size_t>(*length)) {
      rc = ERROR_INSUFFICIENT_BUFFER;
    } else {
      memcpy(address, list->ai_addr, list->ai_addrlen);
      address->sa_family = static_cast<ADDRESS_FAMILY>(list->ai_family);
      *length = static_cast<int>(list->ai_addrlen);
    }
  }
  U_CATCH_BOUNDARY_RESULT(u"sock_pton", u"sock_pton() - EXCEPTION", saved, rc)
  if (list) freeaddrinfo(list);
  if (ULogEnabled(U_LOG_DEBUG)) ULogWrite(U_LOG_DEBUG, __FILE__, __LINE__, u"sock_pton()", u"exit");
  return rc;
}

// Each character is checked before it is copied, up to 519 characters or the terminator, whichever
// comes first; any character above 0x7F ends the call with 0.
INT WideInetPton(INT family, LPCWSTR text, void* address) {
  constexpr int kMaxCharacters = 519;
  WCHAR narrowed[kMaxCharacters + 1];
  int n = 0;
  if (text)
    for (; n < kMaxCharacters && text[n]; ++n) {
      if (text[n] > 0x7F) return 0;
      narrowed[n] = text[n];
    }
  narrowed[n] = 0;
  return InetPtonW(family, narrowed, address);
}
