/*
 * Builds a list of match rules of one type from a separated expression text and tests candidates
 * against them. createMatchObject is the factory for every rule. setExpression uses one unset rule
 * of the type to normalise each item, then creates one rule per normalised piece. match,
 * matchEntries and toString walk those rules in list order. m_rules holds the rules and deletes
 * them on reset and destruction.
 */
#include "net/expression_match.h"

#include <memory>

#include "base/exception.h"

UExpressionMatch::UExpressionMatch() : m_type(-1) {}

UExpressionMatch::~UExpressionMatch() { m_rules.deleteAll(); }

URootMatch* UExpressionMatch::createMatchObject(int type, LPCWSTR pattern) {
  std::unique_ptr<URootMatch> rule;
  switch (type) {
    case PATTERN_EXPRESSION_TYPE: rule.reset(new UPatternMatch); break;
    case DWORD_RANGE_EXPRESSION_TYPE: rule.reset(new UDWORDMatch); break;
    case IPSUBNET_EXPRESSION_TYPE: rule.reset(new UIPSubnetMatch); break;
    case TCP_EXPRESSION_TYPE: rule.reset(new UTCPMatch); break;
    case DNSHOST_EXPRESSION_TYPE: rule.reset(new UDNSMatch); break;
    case TCP6_EXPRESSION_TYPE: rule.reset(new UTCP6Match); break;
    default: {
      CString number;
      // A negative type is printed as its unsigned int value, so -1 appears as 4294967295, while
      // type 9 appears as 9.
      number.Format(u"%lu", static_cast<unsigned long>(static_cast<unsigned int>(type)));
      U_THROW(u"UExpressionMatch::createMatchObject()", u"EXCEPTION - %s, %s", u"unknown type",
              static_cast<LPCWSTR>(number));
    }
  }
  // The unique_ptr frees the rule when setPattern refuses the pattern; a null pattern returns the
  // rule unset.
  if (pattern && rule->setPattern(pattern) != 0)
    U_THROW(u"UExpressionMatch::createMatchObject()", u"EXCEPTION - %s, %s", u"invalid pattern", pattern);
  return rule.release();
}

int UExpressionMatch::setExpression(LPCWSTR text, int type, WCHAR separator) {
  // Type and rules are cleared before anything can fail, so a failure leaves type -1 and only the
  // rules added before it; m_expression is written only after every rule was made.
  m_type = -1;
  m_rules.deleteAll();
  int result = 0;
  UException saved;
  try {
    std::unique_ptr<URootMatch> prototype(createMatchObject(type, nullptr));
    UStrings items(text, separator, UStrings::TRIM_BLANKS);
    CString normalized;
    for (int i = 0; i < items.getCount(); ++i) {
      CString output;
      if (prototype->normalize(items.getItem(i), output, separator) != 0)
        U_THROW(u"UExpressionMatch::setExpression()", u"EXCEPTION - %s", u"normalize() failed");
      if (output.GetLength() == 0) continue;  // a blank item makes no rule
      if (normalized.GetLength() > 0) normalized += separator;
      normalized += output;
    }
    UStrings pieces(normalized, separator, UStrings::TRIM_BLANKS);
    for (int i = 0; i < pieces.getCount(); ++i) {
      if (!pieces.getItem(i)[0]) continue;
      m_rules.addObject(createMatchObject(type, pieces.getItem(i)));
    }
    m_expression = normalized;
    m_type = type;
  }
  U_CATCH_BOUNDARY_RESULT(u"UExpressionMatch::setExpression", u"UExpressionMatch::setExpression - EXCEPTION", saved,
                          result)
  return result;
}

bool UExpressionMatch::match(LPCWSTR text) {
  for (int i = 0; i < m_rules.getCount(); ++i)
    if (getRule(i)->match(text)) return true;
  return false;
}

bool UExpressionMatch::matchEntries(LPCWSTR text, UStrings& entries) {
  // Emptied first, keeping its own separator, so earlier items never survive.
  entries.fromString(u"", entries.m_separator, 0);
  bool any = false;
  for (int i = 0; i < m_rules.getCount(); ++i) {
    URootMatch* rule = getRule(i);
    if (rule->match(text)) {
      entries.addItem(rule->getPattern());
      any = true;
    }
  }
  return any;
}

CString UExpressionMatch::toString() const {
  CString text;
  for (int i = 0; i < m_rules.getCount(); ++i) {
    text += getRule(i)->toString();
    text += u"\n";
  }
  return text;
}
