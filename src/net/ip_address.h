// IPv4 and IPv6 address, netmask and subnet values read from their texts, and the host-text
// classification. Parsers raise UException (code -1, "EXCEPTION - %s, %s" with the message and
// the offending text); HostAddressType::Parse never raises.
#pragma once

#include "base/cstring.h"
#include "platform/types.h"

class HostAddressType {
 public:
  enum {
    HOST_ADDRESS_INVALID = 0,
    HOST_ADDRESS_HOSTNAME = 1,
    HOST_ADDRESS_IPV4 = 2,
    HOST_ADDRESS_IPV6 = 3,
  };

  // 3 for an IPv6 address (brackets allowed, compressed forms expanded; no scope, no dotted
  // tail), 2 for a dotted IPv4 address, 1 for a text that may be a host name, 0 for the rest.
  static int Parse(const CString& host);
  // The host ready to be followed by ":" and a port: IPv6 addresses between brackets.
  // Raises "invalid host" for a text of class 0.
  static CString toString(const CString& host);
};

// An IPv4 address, the first dotted octet in the most significant byte.
class UIPv4Address {
 public:
  UIPv4Address() : m_address(0) {}
  explicit UIPv4Address(DWORD address) : m_address(address) {}

  // Four dotted decimal parts; raises "invalid value".
  void parse(const CString& text);

  DWORD m_address;
};

// An IPv4 netmask, contiguous ones from the most significant bit down.
class UIPv4Netmask {
 public:
  UIPv4Netmask() : m_mask(0) {}

  // A prefix length of at most two digits, or a dotted mask; raises "invalid value" or
  // "input value is negative".
  void parse(const CString& text);
  // That many one bits from the top; raises "invalid value" above 32.
  void fromCiscoValue(UINT prefixLength);
  // The prefix length; raises "invalid value" for a mask that is not contiguous.
  int asCiscoValue() const;

  DWORD m_mask;
};

class UIPv6Address {
 public:
  // The text with "::" replaced by the missing "0000" groups (existing groups are not padded);
  // a text without "::" comes back untested. Raises "invalid value" for more than 7 colons.
  static CString Expand(const CString& text);
};

// 16 address bytes in network order, read from the eight-group form only.
class UIPv6AddressExpanded {
 public:
  UIPv6AddressExpanded();

  // Exactly eight groups of one to four hexadecimal digits; raises "invalid value".
  void parse(const CString& text);

  BYTE m_address[16];
};

// 16 mask bytes: 0xFF bytes, at most one partial byte, then zero bytes.
class UIPv6NetmaskExpanded {
 public:
  UIPv6NetmaskExpanded();

  // A prefix length of at most three digits, or an eight-group mask; raises "invalid value",
  // "input value is negative" or "input value is greater then BYTE_MAX".
  void parse(const CString& text);
  // Raises "invalid value" above 128.
  void fromCiscoValue(UINT prefixLength);
  // Raises "mask2plen() failed" for bytes that are no mask.
  int asCiscoValue() const;

  BYTE m_mask[16];
};

// An address and a netmask written "address/mask"; the address is kept as written, not masked.
template <class Address, class Netmask>
class UIPvXSubnet {
 public:
  // Exactly two non-empty pieces around '/' (repeated or trailing slashes are dropped); raises
  // "invalid subnet", or what the address and mask parsers raise.
  void parse(const CString& text);

  Address m_address;
  Netmask m_mask;
};

typedef UIPvXSubnet<UIPv4Address, UIPv4Netmask> UIPv4Subnet;
typedef UIPvXSubnet<UIPv6AddressExpanded, UIPv6NetmaskExpanded> UIPv6Subnet;

// Validates a space-separated list of IPv6 subnets, each address and mask expanded first (so
// "2001:db8::/32" and "fd00::/ffff:ffff::" pass); returns the text unchanged, or raises at the
// first bad item.
CString ParseIPv6SubnetList(const CString& text);
