// Texts of the routing policy: subnets, {address, mask} pairs and the tunnel's DNS list.
#include "dialer/ipv4_subnet.h"

#include "base/message_format.h"
#include "net/m_inet.h"
#include "platform/winsock.h"

namespace {

constexpr DWORD kHostMask = 0xFFFFFFFFu;
constexpr DWORD kNoAddress = 0xFFFFFFFFu;  // INADDR_NONE

// The mask with the n highest bits set, in network byte order.
DWORD PrefixMask(long n) {
  if (n <= 0) return 0;
  if (n >= 32) return kHostMask;
  return htonl(static_cast<DWORD>(0xFFFFFFFFull << (32 - n)));
}

}  // namespace

int ParseIPv4Subnet(LPCWSTR text, DWORD* address, DWORD* mask) {
  if (text == nullptr || address == nullptr || mask == nullptr) return 0;
  CString item(text);
  const int slash = item.Find(u'/');
  const CString addressPart = slash >= 0 ? item.Left(slash) : item;
  const CString maskPart = slash >= 0 ? item.Mid(slash + 1) : CString();

  int dots = 0;
  for (int i = 0; i < addressPart.GetLength(); ++i)
    if (addressPart[i] == u'.') ++dots;
  // A lone first octet ("10") is a class-A-sized subnet, as the mask rule below has it.
  if (addressPart.GetLength() == 0 || dots > 3) return 0;

  CString full = addressPart.Left(15);
  int octets = 1;
  for (int i = 0; i < full.GetLength(); ++i)
    if (full[i] == u'.') ++octets;
  const int given = octets;
  while (octets < 4) {
    full += u".0";
    ++octets;
  }
  const DWORD parsed = UIpForwardTable::InetAddrFromWide(full);
  if (parsed == kNoAddress) return 0;

  if (slash < 0) {
    *mask = PrefixMask(8 * given);
  } else if (maskPart.Find(u'.') >= 0) {
    *mask = UIpForwardTable::InetAddrFromWide(maskPart);
  } else {
    // A decimal prefix length; digits past what a long holds clamp like any large length.
    long n = 0;
    int i = 0;
    bool negative = false;
    while (i < maskPart.GetLength() && (maskPart[i] == u' ' || maskPart[i] == u'\t')) ++i;
    if (i < maskPart.GetLength() && (maskPart[i] == u'-' || maskPart[i] == u'+')) negative = maskPart[i++] == u'-';
    for (; i < maskPart.GetLength() && maskPart[i] >= u'0' && maskPart[i] <= u'9'; ++i)
      if (n < 1000) n = n * 10 + (maskPart[i] - u'0');
    *mask = PrefixMask(negative ? -n : n);
  }
  *address = parsed;
  return 1;
}

CString FormatIPv4Subnet(const UIpSubnet& subnet) {
  return formatMessage(u"%1/%2", IPAddrToString(subnet.address), IPAddrToString(subnet.mask)).str();
}

int AddNADNSAddresses(const CString& list, std::map<DWORD, int>& map) {
  return AddNADNSAddresses(list, map, [](const CString&) {});
}

bool SubnetListContains(const CString& list, const CString& item) {
  bool found = false;
  ForEachBlankSeparatedItem(list, [&](const CString& candidate) { found = found || candidate == item; });
  return found;
}
