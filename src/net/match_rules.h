// Match rules: one pattern each, deciding whether a host name, an address, an address with a
// port or a number belongs to the set the pattern writes. A rule is unset (answers false to
// every match) until setPattern accepts a pattern, and again after a refused one.
#pragma once

#include "base/cstring.h"
#include "base/object.h"
#include "base/string_list.h"
#include "platform/types.h"

class URootMatch : public UObject {
 public:
  URootMatch() {}
  ~URootMatch() override {}
  URootMatch(const URootMatch&) = delete;
  URootMatch& operator=(const URootMatch&) = delete;

  // 0 when the pattern is accepted, else the refusal's code (-1).
  virtual int setPattern(LPCWSTR text) = 0;
  // The pattern accepted last; "" when unset.
  virtual LPCWSTR getPattern() const = 0;
  virtual bool match(LPCWSTR text) = 0;
  virtual bool match(DWORD value) = 0;
  // Rewrites one item of an expression into the text of one or more rules joined by separator;
  // here the item unchanged. 0, or -1 for an item that makes no rule.
  virtual int normalize(LPCWSTR item, CString& output, WCHAR separator);
  virtual CString toString() const = 0;

 protected:
  CString m_pattern;
};

// What every rule shares: setPattern catches at its boundary around the rule's _setPattern and
// unsets the rule on a refusal; getPattern and toString give the pattern text.
class UMatchRule : public URootMatch {
 public:
  int setPattern(LPCWSTR text) override;
  LPCWSTR getPattern() const override { return m_pattern; }
  CString toString() const override { return m_pattern; }

 protected:
  // Raises UException on a refusal.
  virtual void _setPattern(LPCWSTR text) = 0;
  // Back to unset: no pattern, state -1.
  virtual void reset() = 0;
  // The class name for the boundary's records.
  virtual LPCWSTR name() const = 0;
};

// Wildcard text: '*' stands for any run of characters (also none); compared with case.
class UPatternMatch : public UMatchRule {
 public:
  bool match(LPCWSTR text) override;
  bool match(DWORD value) override;  // the number printed "%u"

 protected:
  void _setPattern(LPCWSTR text) override;
  void reset() override;
  LPCWSTR name() const override { return u"UPatternMatch"; }

 private:
  UStrings m_pieces;  // the pattern split at '*', every '*' an item of its own
};

// One number "n" or a range "n-m", decimal, within the bounds the owner may set before
// setPattern (0 and 0xFFFFFFFF unless set).
class UDWORDMatch : public UMatchRule {
 public:
  bool match(LPCWSTR text) override;
  bool match(DWORD value) override;
  void setLowerBound(DWORD bound) { m_lowerBound = bound; }
  void setUpperBound(DWORD bound) { m_upperBound = bound; }

 protected:
  void _setPattern(LPCWSTR text) override;
  void reset() override;
  LPCWSTR name() const override { return u"UDWORDMatch"; }

 private:
  int m_state = -1;  // 1 one number, 2 a range
  DWORD m_low = 0;
  DWORD m_high = 0;
  DWORD m_upperBound = 0xFFFFFFFFu;
  DWORD m_lowerBound = 0;
};

// "address/mask" of IPv4 (mask dotted or a prefix length), stored as network and mask.
class UIPSubnetMatch : public UMatchRule {
 public:
  bool match(LPCWSTR text) override;  // a dotted address
  bool match(DWORD value) override;   // first octet in the top byte

 protected:
  void _setPattern(LPCWSTR text) override;
  void reset() override;
  LPCWSTR name() const override { return u"UIPSubnetMatch"; }

 private:
  int m_state = -1;
  DWORD m_network = 0;
  DWORD m_mask = 0;
};

// "address/mask" of IPv6 in the eight-group form, the address kept as written: an address with
// bits outside its mask matches nothing.
class UIP6SubnetMatch : public UMatchRule {
 public:
  bool match(LPCWSTR text) override;  // any IPv6 text inet_pton reads
  bool match(DWORD value) override;   // always false

 protected:
  void _setPattern(LPCWSTR text) override;
  void reset() override;
  LPCWSTR name() const override { return u"UIP6SubnetMatch"; }

 private:
  int m_state = -1;
  BYTE m_address[16] = {};
  BYTE m_mask[16] = {};
};

// "address/mask" of IPv4, optionally ":" and a port or port range (1 to 65535); the candidate
// is "address:port".
class UTCPMatch : public UMatchRule {
 public:
  bool match(LPCWSTR text) override;
  bool match(DWORD) override { return false; }
  // "a/m:ports" with a ports list "80,443" becomes one rule per port.
  int normalize(LPCWSTR item, CString& output, WCHAR separator) override;
  // Splits a pattern into the dotted address and mask and the ports text (empty when none);
  // raises on a bad pattern.
  static void parse(LPCWSTR text, CString& address, CString& mask, CString& ports);

 protected:
  void _setPattern(LPCWSTR text) override;
  void reset() override;
  LPCWSTR name() const override { return u"UTCPMatch"; }

 private:
  UDWORDMatch m_portRule;
  UIPSubnetMatch m_networkRule;
  int m_state = -1;  // 1 network only, 2 network and ports
};

// "[address/mask]:ports" of IPv6 in the eight-group form; the candidate is "[address]:port".
class UTCP6Match : public UMatchRule {
 public:
  // Raises "invalid network part format" for a candidate with ']' but without its '['.
  bool match(LPCWSTR text) override;
  bool match(DWORD) override { return false; }
  int normalize(LPCWSTR item, CString& output, WCHAR separator) override;
  // 0 with the three texts filled, or -1 when the text is not "[a/m]:ports".
  static int parse(LPCWSTR text, CString& address, CString& mask, CString& ports);

 protected:
  void _setPattern(LPCWSTR text) override;
  void reset() override;
  LPCWSTR name() const override { return u"UTCP6Match"; }

 private:
  UDWORDMatch m_portRule;
  UIP6SubnetMatch m_networkRule;
  int m_state = -1;
};

// A host-name wildcard, optionally followed by ":" and a port part that only the pattern text
// keeps. Candidates are compared in lower case; the pattern as written.
class UDNSMatch : public UMatchRule {
 public:
  bool match(LPCWSTR text) override;
  bool match(DWORD) override { return false; }
  int normalize(LPCWSTR item, CString& output, WCHAR separator) override;

 protected:
  void _setPattern(LPCWSTR text) override;
  void reset() override;
  LPCWSTR name() const override { return u"UDNSMatch"; }

 private:
  UPatternMatch m_hostRule;
  int m_state = -1;
};
