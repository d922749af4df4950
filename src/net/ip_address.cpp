/*
 * Parses IPv4 and IPv6 addresses, netmasks and "address/mask" subnets from text, raising
 * UException with the offending text on any refusal. IPv6 text is first widened to eight groups by
 * UIPv6Address::Expand, since UIPv6AddressExpanded reads only that form. HostAddressType::Parse
 * chains these parsers to classify a host and swallows their exceptions. Netmasks take a prefix
 * length, turned into bits by fromCiscoValue, or a full mask, and both end in a contiguity check.
 */
#include "net/ip_address.h"

#include <cstring>

#include "base/exception.h"
#include "base/m_strings.h"
#include "base/string_list.h"
#include "base/wscan.h"
#include "net/m_inet.h"
#include "platform/windows.h"

namespace {

// Longest address text converted: the eight-group form is 39 characters, so a longer text is
// no address in any case and is refused before it is scanned.
const int kMaxAddressText = 519;

// The second format character picks the cast: "%u" formats as UINT, "%d" as INT.
CString Number(LPCWSTR format, LONGLONG value) {
  CString text;
  if (format[1] == u'u') text.Format(format, static_cast<UINT>(value));
  else text.Format(format, static_cast<INT>(value));
  return text;
}

// The two pieces of "address/mask" (empty pieces dropped); raises "invalid subnet".
void SplitSubnet(const CString& text, CString& address, CString& mask) {
  UStrings pieces(text, u'/', 0);
  if (pieces.getCount() != 2) U_THROW(u"UIPvXSubnet::parse()", u"EXCEPTION - %s, %s", u"invalid subnet", (LPCWSTR)text);
  address = pieces.getItem(0);
  mask = pieces.getItem(1);
}

bool IsMaskByte(BYTE b) {
  return b == 0x00 || b == 0x80 || b == 0xC0 || b == 0xE0 || b == 0xF0 || b == 0xF8 || b == 0xFC || b == 0xFE ||
         b == 0xFF;
}

}  // namespace

int HostAddressType::Parse(const CString& host) {
  if (host.GetLength() == 0) return HOST_ADDRESS_INVALID;
  // Any colon sends the text down the IPv6 path, so "host:80" fails there and comes back 0, never
  // as a host name.
  if (host.Find(u':') >= 0) {
    UException saved;
    try {
      UIPv6AddressExpanded address;
      address.parse(UIPv6Address::Expand(TrimQuotes(host, u'[', u']')));
      return HOST_ADDRESS_IPV6;
    }
    U_CATCH_BOUNDARY(u"HostAddressType::Parse", u"HostAddressType::Parse() - EXCEPTION", saved)
    return HOST_ADDRESS_INVALID;
  }
  int success = 0;
  strIPtoDWORD(host, 0, &success);
  if (success) return HOST_ADDRESS_IPV4;
  // A text that is no address counts as a host name only without the listed characters and without
  // a leading '-'.
  if (checkCharacterSet(host, u"[^:!@$%&*()<>]", 512) && checkCharacterSet(host.Left(1), u"[^-]", 1))
    return HOST_ADDRESS_HOSTNAME;
  return HOST_ADDRESS_INVALID;
}

CString HostAddressType::toString(const CString& host) {
  switch (Parse(host)) {
    case HOST_ADDRESS_HOSTNAME:
    case HOST_ADDRESS_IPV4: return host;
    case HOST_ADDRESS_IPV6: return u"[" + host + u"]";
    default: U_THROW(u"HostAddressType::toString()", u"EXCEPTION - %s, %s", u"invalid host", (LPCWSTR)host);
  }
}

void UIPv4Address::parse(const CString& text) {
  int success = 0;
  DWORD value = strIPtoDWORD(text, 0, &success);
  if (!success) U_THROW(u"UIPv4Address::parse()", u"EXCEPTION - %s, %s", u"invalid value", (LPCWSTR)text);
  m_address = value;
}

void UIPv4Netmask::parse(const CString& text) {
  CString t = Trimmed(text);
  int prefix = 0;
  WCHAR rest[10] = {};
  DWORD mask = 0;
  if (vemto::WScan(t, u"%2d%9s", &prefix, rest) == 1) {
    if (prefix < 0)
      U_THROW(u"UIPv4Netmask::parse()", u"EXCEPTION - %s, %s", u"input value is negative", (LPCWSTR)Number(u"%d", prefix));
    UIPv4Netmask m;
    m.fromCiscoValue(static_cast<UINT>(prefix));
    mask = m.m_mask;
  } else {
    int success = 0;
    mask = strIPtoDWORD(t, 0, &success);
    if (!success) U_THROW(u"UIPv4Netmask::parse()", u"EXCEPTION - %s, %s", u"invalid value", (LPCWSTR)t);
  }
  // With c the inverted mask, c & (c + 1) is zero only for a run of low one bits: 0xFFFFFF00 gives
  // 0xFF & 0x100 = 0, while 0xFF00FF00 gives 0x00FF0000 and is refused.
  DWORD c = ~mask;
  if ((c & (c + 1)) != 0) U_THROW(u"UIPv4Netmask::parse()", u"EXCEPTION - %s, %s", u"invalid value", (LPCWSTR)text);
  m_mask = mask;
}

void UIPv4Netmask::fromCiscoValue(UINT prefixLength) {
  if (prefixLength > 32)
    U_THROW(u"UIPv4Netmask::fromCiscoValue()", u"EXCEPTION - %s, %s", u"invalid value", (LPCWSTR)Number(u"%u", prefixLength));
  // Prefix 0 is set apart because shifting by 32 is undefined; 20 gives 0xFFFFFFFF << 12 =
  // 0xFFFFF000.
  m_mask = prefixLength == 0 ? 0 : 0xFFFFFFFFu << (32 - prefixLength);
}

int UIPv4Netmask::asCiscoValue() const {
  int count = 0;
  while (count < 32 && (m_mask & (0x80000000u >> count))) ++count;
  // For 0xFFFFF000 count stops at 20 and the bits below must be zero; the 32 case avoids a shift
  // by 32.
  DWORD below = count == 32 ? 0 : (m_mask & (0xFFFFFFFFu >> count));
  if (below != 0)
    U_THROW(u"UIPv4Netmask::asCiscoValue()", u"EXCEPTION - %s, %s", u"invalid value", (LPCWSTR)Number(u"%u", m_mask));
  return count;
}

CString UIPv6Address::Expand(const CString& text) {
  if (text.Find(u"::") < 0) return text;
  int colons = 0, doubles = 0;
  for (int i = 0; i < text.GetLength(); ++i) {
    if (text[i] == u':') ++colons;
    if (text[i] == u':' && text[i + 1] == u':') ++doubles;
  }
  // Two "::" (or ":::") would each be filled, and "1:2:3::4::" would come out as eight groups
  // although no one address is meant: only one run may be left out. A single colon at either
  // end ("::1:2:3:4:5:6:") would be completed by the end fix-ups below: it is no address either.
  int n = text.GetLength();
  bool strayEnd = (text[0] == u':' && text[1] != u':') || (text[n - 1] == u':' && text[n - 2] != u':');
  if (colons > 7 || doubles > 1 || strayEnd)
    U_THROW(u"UIPv6Address::Expand()", u"EXCEPTION - %s, %s", u"invalid value", (LPCWSTR)text);
  // One "0000:" per missing colon: "2001:db8::1" has 3 colons, gets five groups and becomes
  // "2001:db8:0000:0000:0000:0000:0000:1".
  CString filler(u":");
  for (int i = 0; i < 8 - colons; ++i) filler += u"0000:";
  CString expanded(text);
  expanded.Replace(u"::", filler);
  // A "::" at either end leaves a colon there after Replace, closed here with a "0000" group, so
  // "::1" gets seven "0000" groups before "1".
  if (expanded.GetLength() > 0 && expanded[expanded.GetLength() - 1] == u':') expanded += u"0000";
  if (expanded.GetLength() > 0 && expanded[0] == u':') expanded = u"0000" + expanded;
  return expanded;
}

UIPv6AddressExpanded::UIPv6AddressExpanded() { memset(m_address, 0, sizeof m_address); }

void UIPv6AddressExpanded::parse(const CString& text) {
  UINT groups[8];
  WCHAR rest[10] = {};
  // Exactly eight fields are required; text after the eighth group fills rest and makes the count
  // 9. InetPtonW then yields the bytes in network order.
  if (text.GetLength() > kMaxAddressText ||
      vemto::WScan(text, u"%4x:%4x:%4x:%4x:%4x:%4x:%4x:%4x%9s", &groups[0], &groups[1], &groups[2], &groups[3],
                   &groups[4], &groups[5], &groups[6], &groups[7], rest) != 8)
    U_THROW(u"UIPv6AddressExpanded::parse()", u"EXCEPTION - %s, %s", u"invalid value", (LPCWSTR)text);
  BYTE bytes[16];
  if (InetPtonW(AF_INET6, text, bytes) <= 0)
    U_THROW(u"UIPv6AddressExpanded::parse()", u"EXCEPTION - %s, %s", u"invalid value", (LPCWSTR)text);
  memcpy(m_address, bytes, sizeof m_address);
}

UIPv6NetmaskExpanded::UIPv6NetmaskExpanded() { memset(m_mask, 0, sizeof m_mask); }

void UIPv6NetmaskExpanded::parse(const CString& text) {
  int prefix = 0;
  WCHAR rest[10] = {};
  UIPv6NetmaskExpanded candidate;
  // A lone number of up to three characters is a prefix length: "999" fails as above BYTE_MAX,
  // while "200" passes here and fromCiscoValue refuses it.
  if (vemto::WScan(text, u"%3d%9s", &prefix, rest) == 1) {
    if (prefix < 0)
      U_THROW(u"UIPv6NetmaskExpanded::parse()", u"EXCEPTION - %s, %s", u"input value is negative",
              (LPCWSTR)Number(u"%d", prefix));
    if (prefix > 255)
      U_THROW(u"UIPv6NetmaskExpanded::parse()", u"EXCEPTION - %s, %s", u"input value is greater then BYTE_MAX",
              (LPCWSTR)Number(u"%d", prefix));
    candidate.fromCiscoValue(static_cast<UINT>(prefix));
  } else {
    UIPv6AddressExpanded address;
    address.parse(text);
    memcpy(candidate.m_mask, address.m_address, sizeof candidate.m_mask);
  }
  // Up to the first byte other than 0xFF each byte must be a mask byte, then only zeros;
  // ffff:00ff:… fails at its fourth byte.
  bool ended = false;  // a byte other than 0xFF was seen
  for (BYTE b : candidate.m_mask) {
    bool valid = ended ? b == 0x00 : IsMaskByte(b);
    if (!valid) U_THROW(u"UIPv6NetmaskExpanded::parse()", u"EXCEPTION - %s, %s", u"invalid value", (LPCWSTR)text);
    if (b != 0xFF) ended = true;
  }
  // Copied only after the check, so a refused text leaves m_mask as it was.
  memcpy(m_mask, candidate.m_mask, sizeof m_mask);
}

void UIPv6NetmaskExpanded::fromCiscoValue(UINT prefixLength) {
  if (prefixLength > 128)
    U_THROW(u"UIPv6NetmaskExpanded::fromCiscoValue()", u"EXCEPTION - %s, %s", u"invalid value",
            (LPCWSTR)Number(u"%u", prefixLength));
  static const BYTE kPartial[8] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
  memset(m_mask, 0, sizeof m_mask);
  // Whole 0xFF bytes, then one partial byte chosen by the remainder: 36 gives four 0xFF bytes and
  // kPartial[4].
  UINT full = prefixLength / 8;
  memset(m_mask, 0xFF, full);
  // At 128 all 16 bytes are full and index 16 would be past the array.
  if (full < 16) m_mask[full] = kPartial[prefixLength % 8];
}

int UIPv6NetmaskExpanded::asCiscoValue() const {
  BYTE length = 0;
  if (mask2plen(m_mask, 16, &length) == -1)
    U_THROW(u"UIPv6NetmaskExpanded::asCiscoValue()", u"EXCEPTION - %s", u"mask2plen() failed");
  return length;
}

template <class Address, class Netmask>
void UIPvXSubnet<Address, Netmask>::parse(const CString& text) {
  CString address, mask;
  SplitSubnet(text, address, mask);
  // The address is stored before the mask is parsed, so a refused mask leaves the new address in
  // place.
  m_address.parse(address);
  m_mask.parse(mask);
}

template class UIPvXSubnet<UIPv4Address, UIPv4Netmask>;
template class UIPvXSubnet<UIPv6AddressExpanded, UIPv6NetmaskExpanded>;

CString ParseIPv6SubnetList(const CString& text) {
  // Each address and mask is expanded and parsed only to validate it; the values are discarded and
  // the text comes back untrimmed.
  UStrings items(Trimmed(text), u' ', 0);
  for (int i = 0; i < items.getCount(); ++i) {
    CString address, mask;
    SplitSubnet(items.getItem(i), address, mask);
    UIPv6AddressExpanded a;
    a.parse(UIPv6Address::Expand(address));
    UIPv6NetmaskExpanded m;
    m.parse(UIPv6Address::Expand(mask));
  }
  return text;
}
