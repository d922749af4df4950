// The syntax checks of the text elements a received message may carry. The rules themselves
// (addresses, port ranges, address-and-port rules) are the network primitives'.
#include "base/message_format.h"
#include "base/string_list.h"
#include "base/wscan.h"
#include "lithweave/messages.h"
#include "net/expression_match.h"
#include "net/ip_address.h"
#include "net/match_rules.h"

namespace {

// One port or port range within 1..65535.
bool portAccepted(LPCWSTR piece) {
  UDWORDMatch rule;
  rule.setLowerBound(1);
  rule.setUpperBound(65535);
  return rule.setPattern(piece) == 0;
}

// Every piece of a ","-separated list is a port or range; a list of no pieces passes.
bool portListAccepted(LPCWSTR list) {
  UStrings pieces(list, u',', UStrings::TRIM_BLANKS);
  for (int i = 0; i < pieces.getCount(); ++i)
    if (!portAccepted(pieces.getItem(i))) return false;
  return true;
}

bool refuse(LPCWSTR function, const CString& text) {
  U_LOG(U_LOG_ERROR, function, formatMessage(u"%1, %2", u"invalid pattern", text));
  return false;
}

}  // namespace

bool UDataIPAddress::verify() const {
  switch (HostAddressType::Parse(m_value)) {
    case HostAddressType::HOST_ADDRESS_IPV4:
      return true;
    case HostAddressType::HOST_ADDRESS_IPV6: {
      if (m_value.GetLength() > 65) return false;
      // Only the full form of eight groups: "::" and brackets are refused, and nothing but
      // white space may follow the eighth group.
      unsigned int g[8];
      WCHAR rest[72];
      return vemto::WScan(m_value, u"%4x:%4x:%4x:%4x:%4x:%4x:%4x:%4x%70s", &g[0], &g[1], &g[2], &g[3], &g[4], &g[5],
                          &g[6], &g[7], rest) == 8;
    }
    default:
      return false;
  }
}

bool UDataPortRange::verify() const {
  if (m_value.GetLength() == 0) return true;
  return portListAccepted(m_value) || refuse(u"UDataPortRange::verify()", m_value);
}

bool UDataDNSIncludeFilter::verify() const {
  if (m_value.GetLength() == 0) return true;
  UStrings entries(m_value, u';', UStrings::TRIM_BLANKS);
  for (int i = 0; i < entries.getCount(); ++i) {
    // "name-pattern:ports"; the name pattern itself is not examined.
    UStrings parts(entries.getItem(i), u':', UStrings::TRIM_BLANKS);
    if (parts.getCount() != 2 || parts.getItem(1)[0] == 0 || !portListAccepted(parts.getItem(1)))
      return refuse(u"UDataDNSIncludeFilter::verify()", m_value);
  }
  return true;
}

bool UDataLayer4IncludeFilter::verify() const {
  if (m_value.GetLength() == 0) return true;
  const int type = m_value.Find(u'[') >= 0 ? TCP6_EXPRESSION_TYPE : TCP_EXPRESSION_TYPE;
  UExpressionMatch rules;
  return rules.setExpression(m_value, type, u';') == 0;
}
