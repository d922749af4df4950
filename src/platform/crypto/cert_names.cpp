// Certificate names as text (CertNameToStrW) and text as names (CertStrToNameW).
#include <algorithm>
#include <cstring>

#include "platform/crypto/crypt_internal.h"
#include "platform/errors.h"
#include "platform/utf.h"

namespace vemto_platform {

namespace {

struct Attribute {
  const char16_t* key;  // the X.500 key written; later rows with the same OID are read-only aliases
  const char* oid;
  uint8_t stringTag;    // what CertStrToNameW encodes a value as when PrintableString cannot hold it
};

const Attribute kAttributes[] = {
    {u"CN", "2.5.4.3", der::kUtf8String},
    {u"L", "2.5.4.7", der::kUtf8String},
    {u"O", "2.5.4.10", der::kUtf8String},
    {u"OU", "2.5.4.11", der::kUtf8String},
    {u"E", "1.2.840.113549.1.9.1", der::kIa5String},
    {u"C", "2.5.4.6", der::kPrintableString},
    {u"S", "2.5.4.8", der::kUtf8String},
    {u"STREET", "2.5.4.9", der::kUtf8String},
    {u"T", "2.5.4.12", der::kUtf8String},
    {u"G", "2.5.4.42", der::kUtf8String},
    {u"I", "2.5.4.43", der::kUtf8String},
    {u"SN", "2.5.4.4", der::kUtf8String},
    {u"DC", "0.9.2342.19200300.100.1.25", der::kIa5String},
    {u"SERIALNUMBER", "2.5.4.5", der::kPrintableString},
    {u"PostalCode", "2.5.4.17", der::kUtf8String},
    {u"Description", "2.5.4.13", der::kUtf8String},
    {u"POBox", "2.5.4.18", der::kUtf8String},
    {u"Phone", "2.5.4.20", der::kPrintableString},
    {u"dnQualifier", "2.5.4.46", der::kPrintableString},
    // Aliases accepted when reading.
    {u"Email", "1.2.840.113549.1.9.1", der::kIa5String},
    {u"ST", "2.5.4.8", der::kUtf8String},
    {u"Title", "2.5.4.12", der::kUtf8String},
    {u"GivenName", "2.5.4.42", der::kUtf8String},
    {u"Initials", "2.5.4.43", der::kUtf8String},
};

const Attribute* ByOid(const std::string& oid) {
  for (const Attribute& a : kAttributes)
    if (oid == a.oid) return &a;
  return nullptr;
}

const Attribute* ByKey(const std::u16string& key) {
  const std::u16string folded = FoldCase(key);
  for (const Attribute& a : kAttributes)
    if (folded == FoldCase(std::u16string(a.key))) return &a;
  return nullptr;
}

// The text of a string value; false for a value that is no string.
bool StringText(const der::Element& e, std::u16string* text) {
  text->clear();
  switch (e.tag) {
    case der::kUtf8String:
      *text = Utf8ToUtf16(reinterpret_cast<const char*>(e.value), e.length);
      return true;
    case der::kBmpString:
      if (e.length % 2) return false;
      for (size_t i = 0; i < e.length; i += 2) text->push_back(static_cast<char16_t>(e.value[i] << 8 | e.value[i + 1]));
      return true;
    case 0x1C: {  // UniversalString: UCS-4
      if (e.length % 4) return false;
      std::string utf8;
      for (size_t i = 0; i < e.length; i += 4) {
        uint32_t c = static_cast<uint32_t>(e.value[i]) << 24 | e.value[i + 1] << 16 | e.value[i + 2] << 8 | e.value[i + 3];
        if (c > 0x10FFFF) return false;
        if (c < 0x10000) {
          text->push_back(static_cast<char16_t>(c));
        } else {
          c -= 0x10000;
          text->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
          text->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        }
      }
      return true;
    }
    case der::kPrintableString:
    case der::kIa5String:
    case 0x12:  // NumericString
    case 0x14:  // TeletexString, read as Latin-1
    case 0x1A:  // VisibleString
      for (size_t i = 0; i < e.length; ++i) text->push_back(static_cast<char16_t>(e.value[i]));
      return true;
  }
  return false;
}

bool NeedsQuotes(const std::u16string& v) {
  if (v.empty()) return true;
  if (v.front() == u' ' || v.back() == u' ') return true;
  return v.find_first_of(u",+=\"\n\r<>#;") != std::u16string::npos;
}

std::u16string Quoted(const std::u16string& v) {
  std::u16string out = u"\"";
  for (char16_t c : v) {
    if (c == u'"') out += u'"';
    out += c;
  }
  return out + u"\"";
}

std::u16string HexOf(const uint8_t* p, size_t n) {
  static const char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string s;
  for (size_t i = 0; i < n; ++i) s += {kDigits[p[i] >> 4], kDigits[p[i] & 15]};
  return s;
}

bool IsPrintable(const std::u16string& v) {
  for (char16_t c : v) {
    const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                    std::u16string(u" '()+,-./:=?").find(c) != std::u16string::npos;
    if (!ok) return false;
  }
  return true;
}

bool IsAscii(const std::u16string& v) {
  for (char16_t c : v)
    if (c > 0x7F) return false;
  return true;
}

// Reads an X.500 text. Throws the offset at which it stopped.
class NameParser {
 public:
  NameParser(const char16_t* text, DWORD strType) : p_(text), start_(text), type_(strType) {}

  std::string Parse() {
    const char16_t rdnSep = (type_ & CERT_NAME_STR_SEMICOLON_FLAG) ? u';' : 0;
    const bool crlfOnly = (type_ & CERT_NAME_STR_CRLF_FLAG) != 0;
    const bool commaOnly = (type_ & CERT_NAME_STR_COMMA_FLAG) != 0;
    const bool noPlus = (type_ & CERT_NAME_STR_NO_PLUS_FLAG) != 0;
    auto isRdnSep = [&](char16_t c) {
      if (rdnSep) return c == rdnSep;
      if (crlfOnly) return c == u'\r' || c == u'\n';
      if (commaOnly) return c == u',';
      return c == u',' || c == u';';
    };
    std::vector<std::vector<std::string>> rdns(1);
    SkipBlanks();
    if (!*p_) return der::Sequence({});
    for (;;) {
      rdns.back().push_back(AttributeValue(isRdnSep, noPlus));
      SkipBlanks();
      if (!*p_) break;
      if (*p_ == u'+' && !noPlus) {
        ++p_;
      } else if (isRdnSep(*p_)) {
        ++p_;
        rdns.emplace_back();
      } else {
        throw Offset();
      }
      SkipBlanks();
      if (!*p_) throw Offset();
    }
    if (type_ & CERT_NAME_STR_REVERSE_FLAG) std::reverse(rdns.begin(), rdns.end());
    std::vector<std::string> sets;
    for (auto& r : rdns) sets.push_back(der::SetOf(r));
    return der::Sequence(sets);
  }

  size_t Offset() const { return static_cast<size_t>(p_ - start_); }

 private:
  void SkipBlanks() {
    while (*p_ == u' ' || *p_ == u'\t' || ((type_ & CERT_NAME_STR_CRLF_FLAG) == 0 && (*p_ == u'\r' || *p_ == u'\n')))
      ++p_;
  }

  template <class IsSep>
  std::string AttributeValue(IsSep isRdnSep, bool noPlus) {
    const char16_t* keyStart = p_;
    while (*p_ && *p_ != u'=' && !isRdnSep(*p_) && *p_ != u'+') ++p_;
    if (*p_ != u'=') {
      p_ = keyStart;
      throw Offset();
    }
    std::u16string key(keyStart, p_);
    while (!key.empty() && (key.back() == u' ' || key.back() == u'\t')) key.pop_back();
    std::string oid;
    uint8_t stringTag = der::kUtf8String;
    if (const Attribute* a = ByKey(key)) {
      oid = a->oid;
      stringTag = a->stringTag;
    } else {
      std::u16string dotted = key;
      if (dotted.size() > 4 && FoldCase(dotted.substr(0, 4)) == FoldCase(std::u16string(u"OID."))) dotted = dotted.substr(4);
      oid = Utf16ToUtf8(dotted.data(), dotted.size());
      if (oid.empty() || der::OidFromText(oid).empty()) {
        p_ = keyStart;
        throw Offset();
      }
    }
    ++p_;  // '='
    SkipBlanks();
    const char16_t* valueStart = p_;
    std::u16string value;
    if (*p_ == u'"') {
      ++p_;
      for (;;) {
        if (!*p_) throw Offset();
        if (*p_ == u'"') {
          if (p_[1] == u'"') {
            value += u'"';
            p_ += 2;
            continue;
          }
          ++p_;
          break;
        }
        value += *p_++;
      }
    } else {
      const char16_t* v = p_;
      while (*p_ && !isRdnSep(*p_) && (noPlus || *p_ != u'+')) ++p_;
      value.assign(v, p_);
      while (!value.empty() && (value.back() == u' ' || value.back() == u'\t')) value.pop_back();
    }
    std::string encoded;
    std::string utf8 = Utf16ToUtf8(value.data(), value.size());
    if (IsPrintable(value) && stringTag != der::kIa5String)
      encoded = der::Tlv(der::kPrintableString, utf8);
    else if (stringTag == der::kIa5String && IsAscii(value))
      encoded = der::Tlv(der::kIa5String, utf8);
    else if (stringTag == der::kPrintableString) {
      p_ = valueStart;
      throw Offset();
    }
    else
      encoded = der::Tlv(der::kUtf8String, utf8);
    return der::Sequence({der::Oid(oid), encoded});
  }

  const char16_t* p_;
  const char16_t* start_;
  DWORD type_;
};

}  // namespace

std::u16string NameToText(const uint8_t* der, size_t size, DWORD strType, bool* ok) {
  *ok = false;
  const DWORD form = strType & 0xFFFF;
  if (form != CERT_SIMPLE_NAME_STR && form != CERT_OID_NAME_STR && form != CERT_X500_NAME_STR) return std::u16string();
  std::vector<std::vector<std::u16string>> rdns;
  try {
    der::Cursor top(der, size);
    der::Cursor name(top.Expect(der::kSequence));
    if (!top.AtEnd()) return std::u16string();
    while (!name.AtEnd()) {
      der::Cursor set(name.Expect(der::kSet));
      rdns.emplace_back();
      while (!set.AtEnd()) {
        der::Cursor atv(set.Expect(der::kSequence));
        const std::string oid = der::OidOf(atv.Expect(der::kOid));
        const der::Element value = atv.Any();
        std::u16string text;
        if (!StringText(value, &text)) {
          text = u"#" + HexOf(value.tlv, value.tlvLength);
        } else if (!(strType & CERT_NAME_STR_NO_QUOTING_FLAG) && NeedsQuotes(text)) {
          text = Quoted(text);
        }
        std::u16string key;
        if (form == CERT_X500_NAME_STR) {
          const Attribute* a = ByOid(oid);
          key = a ? std::u16string(a->key) : u"OID." + Utf8ToUtf16(oid.c_str());
        } else if (form == CERT_OID_NAME_STR) {
          key = Utf8ToUtf16(oid.c_str());
        }
        rdns.back().push_back(key.empty() ? text : key + u"=" + text);
      }
    }
  } catch (const der::DecodeError&) {
    return std::u16string();
  }
  if (strType & CERT_NAME_STR_REVERSE_FLAG) std::reverse(rdns.begin(), rdns.end());
  const char16_t* sep = (strType & CERT_NAME_STR_SEMICOLON_FLAG) ? u"; "
                        : (strType & CERT_NAME_STR_CRLF_FLAG)    ? u"\r\n"
                                                                 : u", ";
  std::u16string out;
  for (size_t i = 0; i < rdns.size(); ++i) {
    if (i) out += sep;
    for (size_t j = 0; j < rdns[i].size(); ++j) {
      if (j) out += u" + ";
      out += rdns[i][j];
    }
  }
  *ok = true;
  return out;
}

}  // namespace vemto_platform

DWORD CertNameToStrW(DWORD, PCERT_NAME_BLOB pName, DWORD dwStrType, LPWSTR psz, DWORD csz) {
  bool ok = false;
  std::u16string text;
  if (pName && (pName->pbData || !pName->cbData))
    text = vemto_platform::NameToText(pName->pbData, pName->cbData, dwStrType, &ok);
  if (!ok) SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT));
  const DWORD needed = static_cast<DWORD>(text.size() + 1);
  if (!psz || csz == 0) return needed;
  const DWORD n = needed < csz ? needed : csz;
  memcpy(psz, text.data(), (n - 1) * sizeof(WCHAR));
  psz[n - 1] = 0;
  return n;
}

BOOL CertStrToNameW(DWORD, LPCWSTR pszX500, DWORD dwStrType, void*, BYTE* pbEncoded, DWORD* pcbEncoded,
                    LPCWSTR* ppszError) {
  using namespace vemto_platform;
  if (ppszError) *ppszError = nullptr;
  const DWORD form = dwStrType & 0xFFFF;
  if (!pszX500 || !pcbEncoded || (form != CERT_SIMPLE_NAME_STR && form != CERT_OID_NAME_STR &&
                                  form != CERT_X500_NAME_STR && form != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string encoded;
  NameParser parser(pszX500, dwStrType);
  try {
    encoded = parser.Parse();
  } catch (size_t offset) {
    if (ppszError) *ppszError = pszX500 + offset;
    SetLastError(static_cast<DWORD>(CRYPT_E_INVALID_X500_STRING));
    return FALSE;
  }
  const DWORD size = static_cast<DWORD>(encoded.size());
  if (!pbEncoded) {
    *pcbEncoded = size;
    return TRUE;
  }
  if (*pcbEncoded < size) {
    *pcbEncoded = size;
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  memcpy(pbEncoded, encoded.data(), size);
  *pcbEncoded = size;
  return TRUE;
}
