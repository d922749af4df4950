// A rule expression: rules of one type written as one text with a separator between them
// ("10.0.0.0/8:80,443;192.168.0.0/16"). The expression owns its rules.
#pragma once

#include "base/cstring.h"
#include "base/list.h"
#include "base/string_list.h"
#include "net/match_rules.h"
#include "platform/types.h"

enum {
  PATTERN_EXPRESSION_TYPE = 0,       // UPatternMatch
  DWORD_RANGE_EXPRESSION_TYPE = 1,   // UDWORDMatch
  IPSUBNET_EXPRESSION_TYPE = 2,      // UIPSubnetMatch
  TCP_EXPRESSION_TYPE = 3,           // UTCPMatch
  DNSHOST_EXPRESSION_TYPE = 4,       // UDNSMatch
  TCP6_EXPRESSION_TYPE = 5,          // UTCP6Match
};

class UExpressionMatch {
 public:
  UExpressionMatch();
  ~UExpressionMatch();
  UExpressionMatch(const UExpressionMatch&) = delete;
  UExpressionMatch& operator=(const UExpressionMatch&) = delete;

  // A new rule of the type, set from the pattern (unset for a null one); the caller owns it.
  // Raises "invalid pattern" or "unknown type".
  static URootMatch* createMatchObject(int type, LPCWSTR pattern);

  // Rebuilds the expression: items between separators, trimmed of blanks, each normalised by
  // the type (port lists become one rule per port) and made a rule, in text order. 0, or the
  // failure's code (-1) with the type left at -1, the text as it was and the rules made
  // before the failing one.
  int setExpression(LPCWSTR text, int type, WCHAR separator);
  // True at the first rule that matches; a rule's exception passes through.
  bool match(LPCWSTR text);
  // Fills entries with the pattern of every matching rule, in order; true when any matched.
  bool matchEntries(LPCWSTR text, UStrings& entries);
  // Every rule's pattern followed by "\n".
  CString toString() const;

  int getType() const { return m_type; }
  const CString& getExpression() const { return m_expression; }
  int getCount() const { return m_rules.getCount(); }
  URootMatch* getRule(int index) const { return static_cast<URootMatch*>(m_rules.getObject(index)); }

 private:
  int m_type;
  UList m_rules;  // URootMatch objects, owned
  CString m_expression;
};
