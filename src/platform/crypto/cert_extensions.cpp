// Certificate extensions and integers: finding an extension, comparing serial numbers and the
// text form of the alternative names (CryptFormatObject).
#include <arpa/inet.h>

#include <cstring>

#include "platform/crypto/crypt_internal.h"
#include "platform/errors.h"
#include "platform/utf.h"

namespace vemto_platform {

namespace {

const char kUpnOid[] = "1.3.6.1.4.1.311.20.2.3";

std::u16string Latin1(const der::Element& e) {
  std::u16string s;
  for (size_t i = 0; i < e.length; ++i) s.push_back(static_cast<char16_t>(e.value[i]));
  return s;
}

std::u16string Hex(const uint8_t* p, size_t n) {
  static const char16_t kDigits[] = u"0123456789abcdef";
  std::u16string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += u' ';
    s += {kDigits[p[i] >> 4], kDigits[p[i] & 15]};
  }
  return s;
}

std::u16string IpText(const der::Element& e) {
  char text[INET6_ADDRSTRLEN] = {};
  if (e.length == 4 && inet_ntop(AF_INET, e.value, text, sizeof text)) return Utf8ToUtf16(text);
  if (e.length == 16 && inet_ntop(AF_INET6, e.value, text, sizeof text)) return Utf8ToUtf16(text);
  return Hex(e.value, e.length);
}

// One GeneralName as text.
std::u16string GeneralNameText(const der::Element& g) {
  switch (g.tag) {
    case der::ContextCons(0): {
      der::Cursor other(g);
      const std::string oid = der::OidOf(other.Expect(der::kOid));
      der::Cursor wrapped(other.Expect(der::ContextCons(0)));
      const der::Element value = wrapped.Any();
      if (oid == kUpnOid && value.tag == der::kUtf8String)
        return u"Other Name:Principal Name=" + Utf8ToUtf16(reinterpret_cast<const char*>(value.value), value.length);
      return u"Other Name:" + Utf8ToUtf16(oid.c_str()) + u"=" + Hex(value.tlv, value.tlvLength);
    }
    case der::ContextPrim(1):
      return u"RFC822 Name=" + Latin1(g);
    case der::ContextPrim(2):
      return u"DNS Name=" + Latin1(g);
    case der::ContextCons(3):
      return u"X400Address=" + Hex(g.value, g.length);
    case der::ContextCons(4): {
      der::Cursor wrapped(g);
      const der::Element name = wrapped.Expect(der::kSequence);
      bool ok = false;
      std::u16string text = NameToText(name.tlv, name.tlvLength, CERT_X500_NAME_STR, &ok);
      if (!ok) throw der::DecodeError{der::Error::kBadValue};
      return u"Directory Address:" + text;
    }
    case der::ContextCons(5):
      return u"EdiPartyName=" + Hex(g.value, g.length);
    case der::ContextPrim(6):
      return u"URL=" + Latin1(g);
    case der::ContextPrim(7):
      return u"IP Address=" + IpText(g);
    case der::ContextPrim(8): {
      std::string oid;
      if (!der::OidToText(g.value, g.length, &oid)) throw der::DecodeError{der::Error::kBadValue};
      return u"Registered ID=" + Utf8ToUtf16(oid.c_str());
    }
  }
  throw der::DecodeError{der::Error::kBadTag};
}

}  // namespace

}  // namespace vemto_platform

BOOL CertCompareIntegerBlob(PCRYPT_INTEGER_BLOB pInt1, PCRYPT_INTEGER_BLOB pInt2) {
  if (!pInt1 || !pInt2) return FALSE;
  return vemto_platform::SameSerial(*pInt1, *pInt2) ? TRUE : FALSE;
}

PCERT_EXTENSION CertFindExtension(LPCSTR pszObjId, DWORD cExtensions, CERT_EXTENSION rgExtensions[]) {
  if (pszObjId && rgExtensions)
    for (DWORD i = 0; i < cExtensions; ++i)
      if (rgExtensions[i].pszObjId && strcmp(rgExtensions[i].pszObjId, pszObjId) == 0) return &rgExtensions[i];
  SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
  return nullptr;
}

BOOL CryptFormatObject(DWORD, DWORD, DWORD dwFormatStrType, void*, LPCSTR lpszStructType, const BYTE* pbEncoded,
                       DWORD cbEncoded, void* pbFormat, DWORD* pcbFormat) {
  using namespace vemto_platform;
  if (!pcbFormat || !lpszStructType || (!pbEncoded && cbEncoded)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Small numbers in the pointer name structures by number; none of them is formatted here.
  if (reinterpret_cast<uintptr_t>(lpszStructType) <= 0xFFFF ||
      (strcmp(lpszStructType, szOID_SUBJECT_ALT_NAME2) != 0 && strcmp(lpszStructType, szOID_ISSUER_ALT_NAME2) != 0)) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  const bool multiLine = (dwFormatStrType & CRYPT_FORMAT_STR_MULTI_LINE) != 0;
  std::u16string text;
  try {
    der::Cursor top(pbEncoded, cbEncoded);
    der::Cursor names(top.Expect(der::kSequence));
    if (!top.AtEnd()) throw der::DecodeError{der::Error::kBadLength};
    for (bool first = true; !names.AtEnd(); first = false) {
      std::u16string one = GeneralNameText(names.Any());
      if (!first && !multiLine) text += u", ";
      text += one;
      if (multiLine) text += u"\r\n";
    }
  } catch (const der::DecodeError& e) {
    SetLastError(Asn1Error(e.error));
    return FALSE;
  }
  const DWORD size = static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR));
  if (!pbFormat) {
    *pcbFormat = size;
    return TRUE;
  }
  if (*pcbFormat < size) {
    *pcbFormat = size;
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  memcpy(pbFormat, text.c_str(), size);
  *pcbFormat = size;
  return TRUE;
}
