// The certificate library's searches of system stores: by issuer and serial, by subject text
// and by match rules (FQDN, serial, issuer pattern, alternative-name pattern); names as text and
// back, serial numbers, regular expressions.
#include <boost/regex.hpp>

#include <exception>
#include <string>

#include "base/exception.h"
#include "base/message_format.h"
#include "base/system_info.h"
#include "base/system_texts.h"
#include "platform/utf.h"
#include "servicehost/cert_info.h"

namespace {

// These entry points are kept untyped in the class; they are typed here where this file calls
// them.
typedef DWORD(WINAPI* PFN_CertNameToStrW)(DWORD, PCERT_NAME_BLOB, DWORD, LPWSTR, DWORD);
typedef BOOL(WINAPI* PFN_CertStrToNameW)(DWORD, LPCWSTR, DWORD, void*, BYTE*, DWORD*, LPCWSTR*);
typedef BOOL(WINAPI* PFN_CertCompareIntegerBlob)(PCRYPT_INTEGER_BLOB, PCRYPT_INTEGER_BLOB);
typedef PCERT_EXTENSION(WINAPI* PFN_CertFindExtension)(LPCSTR, DWORD, CERT_EXTENSION*);
typedef BOOL(WINAPI* PFN_CryptFormatObject)(DWORD, DWORD, DWORD, void*, LPCSTR, const BYTE*, DWORD, void*, DWORD*);

// Same conversion as in the keys file: a FARPROC to the given function type, by way of void*.
template <class F>
F As(FARPROC p) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(p));
}

// Gives 0 to 15 for a hexadecimal digit in either case, and -1 otherwise; ConvertSerialNumber
// rejects the text on -1.
int HexDigit(WCHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// UTF-8 for boost::regex, which matches on narrow strings; the pattern and the text are both
// converted this way.
std::string Narrow(const CString& s) { return vemto_platform::Utf16ToUtf8(s, static_cast<size_t>(s.GetLength())); }

// Now as a FILETIME, to compare with a certificate's NotAfter.
ULONGLONG NowTicks() {
  // Both halves are joined into the same 64-bit count of 100-nanosecond intervals that Ticks
  // makes, so the expiry test is a plain numeric comparison.
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// A certificate's NotAfter as the same 64-bit count that NowTicks returns.
ULONGLONG Ticks(const FILETIME& ft) { return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

// A rule of MatchCertificate: the whole text against the pattern, logged either way.
bool PatternHolds(const CString& text, const CString& pattern, LPCWSTR matchedFormat) {
  // Logs under MatchCertificate's name because MatchCertificate is its only user.
  static const WCHAR kFunction[] = u"CCertInfo::MatchCertificate";
  CString extracted;
  if (!CCertInfo::RegexExtract(text, pattern, extracted)) {
    U_LOG(U_LOG_INFO, kFunction, formatMessage(u"%1 doesn't match pattern \"%2\"", text, pattern));
    return false;
  }
  // matchedFormat receives the text as %1, the pattern as %2 and the extracted group as %3.
  U_LOG(U_LOG_INFO, kFunction, formatMessage(matchedFormat, text, pattern, extracted));
  return true;
}

}  // namespace

// Opens the system store with kStoreOpenFlags added to the caller's location and makes a single
// search from the start, so only the first match comes back. Every failure, including finding
// nothing, is thrown, caught, logged and returned as null.
PCCERT_CONTEXT CCertInfo::FindCertificateInStore(const void* findPara, DWORD findType, LPCWSTR storeName,
                                                 DWORD location) {
  static const WCHAR kName[] = u"CCertInfo::FindCertificateInStore:";
  static const WCHAR kFunction[] = u"CCertInfo::FindCertificateInStore";
  PCCERT_CONTEXT found = nullptr;
  HCERTSTORE store = nullptr;
  try {
    if (!m_pfnCertOpenStore || !m_pfnCertCloseStore || !m_pfnCertFindCertificateInStore)
      U_THROW(kFunction, u"%s crypt32 functions not loaded", kName);
    store = m_pfnCertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location | kStoreOpenFlags, storeName);
    if (!store) U_THROW(kFunction, u"%s CertOpenStore failed with error code: %x.\n", kName, GetLastError());
    // kFindByIssuerAndSerial becomes CERT_FIND_SUBJECT_CERT, whose parameter is a CERT_INFO
    // compared on Issuer and SerialNumber. kFindBySubjectText becomes CERT_FIND_SUBJECT_STR_W. Any
    // other value is passed to the platform unchanged as its own find type.
    const DWORD type = findType == kFindByIssuerAndSerial ? CERT_FIND_SUBJECT_CERT
                       : findType == kFindBySubjectText   ? CERT_FIND_SUBJECT_STR_W
                                                          : findType;
    found = m_pfnCertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, type, findPara, nullptr);
    if (!found) U_THROW(kFunction, u"%s CertFindCertificateInStore failed with error code: %x", kName, GetLastError());
    U_LOG(U_LOG_INFO, kFunction, SFormat(u"%s CertFindCertificateInStore found matched certificate.\n", kName));
  } catch (...) {
    ULogCaught(__FILE__, __LINE__, kFunction, u"CCertInfo::FindCertificateInStore() - EXCEPTION");
    found = nullptr;
  }
  // The context found keeps what it needs of the store; the last error stays the search's.
  const DWORD error = GetLastError();
  if (store) m_pfnCertCloseStore(store, 0);
  SetLastError(error);
  return found;
}

PCCERT_CONTEXT CCertInfo::FindCertificateByIssuerAndSerial(const CString& issuer, const CString& serial,
                                                           LPCWSTR storeName, DWORD location, DWORD nameType) {
  static const WCHAR kFunction[] = u"CCertInfo::FindCertificateByIssuerAndSerial";
  CERT_NAME_BLOB name{0, nullptr};
  CString errorAt;
  if (!CertStrToNameW(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, issuer, nameType, name, errorAt)) {
    U_LOG(U_LOG_ERROR, kFunction,
          formatMessage(u"CertStrToName failed with error: %1 (%2)", static_cast<unsigned int>(GetLastError()), errorAt));
    return nullptr;
  }
  CRYPT_INTEGER_BLOB serialBlob{0, nullptr};
  if (!ConvertSerialNumber(serial, serialBlob)) {
    U_LOG(U_LOG_ERROR, kFunction, u"ConvertSerialNumber() for certificate failed");
    LocalFree(name.pbData);
    return nullptr;
  }
  // Zero-initialised so that every field besides the two set below is empty.
  CERT_INFO info{};
  info.Issuer = name;
  info.SerialNumber = serialBlob;
  PCCERT_CONTEXT found = FindCertificateInStore(&info, kFindByIssuerAndSerial, storeName, location);
  // The two blobs are only read during the search, so they are freed here. The search's last error
  // is kept across LocalFree.
  const DWORD error = GetLastError();
  LocalFree(serialBlob.pbData);
  LocalFree(name.pbData);
  SetLastError(error);
  return found;
}

// An empty rule is not tested. Example: A matches but expired, B does not match, C matches but
// expired, D matches and is valid; the result is D, and C's duplicate is freed. Without D the
// result is C.
PCCERT_CONTEXT CCertInfo::FindCertificateInStoreExt(const UPropertyList& rules, LPCWSTR storeName, DWORD location,
                                                    DWORD nameType, DWORD encoding) {
  static const WCHAR kName[] = u"CCertInfo::FindCertificateInStoreExt: ";
  static const WCHAR kFunction[] = u"CCertInfo::FindCertificateInStoreExt";
  PCCERT_CONTEXT match = nullptr;
  PCCERT_CONTEXT expired = nullptr;
  HCERTSTORE store = nullptr;
  try {
    const CString san = rules.getProperty(u"SubjAltName");
    const CString issuer = rules.getProperty(u"Issuer");
    const CString serial = rules.getProperty(u"SerialNumber");
    const CString fqdn = rules.getProperty(u"FQDN");
    // Includes the entry points that MatchCertificate and the expiry handling use, so a partly
    // bound library fails here rather than in the middle of the loop.
    if (!m_pfnCertOpenStore || !m_pfnCertCloseStore || !m_pfnCertEnumCertificatesInStore ||
        !m_pfnCertCompareIntegerBlob || !m_pfnCertFindExtension || !m_pfnCryptFormatObject ||
        !m_pfnCertFreeCertificateContext)
      U_THROW(kFunction, u"%s crypt32 functions not loaded", kName);
    store = m_pfnCertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location | kStoreOpenFlags, storeName);
    if (!store) U_THROW(kFunction, u"%s CertOpenStore failed with error code: %x.\n", kName, GetLastError());
    const ULONGLONG now = NowTicks();
    unsigned int tested = 0;
    for (PCCERT_CONTEXT c = m_pfnCertEnumCertificatesInStore(store, nullptr); c;
         c = m_pfnCertEnumCertificatesInStore(store, c)) {
      ++tested;
      if (!MatchCertificate(c->pCertInfo, fqdn, serial, issuer, san, nameType, encoding)) continue;
      // Expired means NotAfter lies before the moment the search started.
      if (Ticks(c->pCertInfo->NotAfter) < now) {
        if (expired) m_pfnCertFreeCertificateContext(expired);
        expired = CertDuplicateCertificateContext(c);
        continue;
      }
      match = c;  // the enumeration's reference becomes the caller's
      break;
    }
    U_LOG(U_LOG_INFO, kFunction, formatMessage(u"Total certs tested: %1", tested));
  } catch (...) {
    ULogCaught(__FILE__, __LINE__, kFunction, u"CCertInfo::FindCertificateInStoreExt() - EXCEPTION");
  }
  if (store) m_pfnCertCloseStore(store, 0);
  if (match) {
    U_LOG(U_LOG_INFO, kFunction, u"Found matched certificate");
    // A valid match wins, so the expired candidate that was held is released.
    if (expired) m_pfnCertFreeCertificateContext(expired);
    return match;
  }
  if (expired) {
    U_LOG(U_LOG_INFO, kFunction, u"Found expired certificate");
    return expired;
  }
  U_LOG(U_LOG_INFO, kFunction, u"Didn't find matched certificate");
  // Also reached after an exception thrown before any match, for example when the store fails to
  // open. The last error is then CRYPT_E_NOT_FOUND, not the original failure.
  SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
  return nullptr;
}

// Tests the rules in order (FQDN, serial, issuer, alternative name) and returns FALSE at the first
// non-empty rule that fails. When all four rules are empty, the result is TRUE.
BOOL CCertInfo::MatchCertificate(const CERT_INFO* info, const CString& fqdn, const CString& serial,
                                 const CString& issuerPattern, const CString& sanPattern, DWORD nameType,
                                 DWORD encoding) {
  static const WCHAR kFunction[] = u"CCertInfo::MatchCertificate";
  if (!info) return FALSE;
  if (fqdn.GetLength() != 0) {
    U_LOG(U_LOG_INFO, kFunction, formatMessage(u"fqdn:%1", fqdn));
    CString subject = CertNameToStrW(encoding, &info->Subject, nameType);
    if (subject.GetLength() == 0) {
      U_LOG(U_LOG_INFO, kFunction, u"Subject doesn't match fqdn");
      return FALSE;
    }
    // Both sides are lower-cased so the comparison ignores case.
    subject.MakeLower();
    CString host = fqdn;
    host.MakeLower();
    // The compared part: from "cn=" to the first of CR, LF, comma, blank or "=" after it; without
    // "cn=", the start of the subject through the first such character from the third one on.
    CString part;
    // Example: subject "cn=host.example.com, o=org" stops at the comma at index 19, giving part
    // "cn=host.example.com". The fqdn "host.example.com" is found inside it at index 3, so the
    // rule holds.
    const int cn = subject.Find(u"cn=");
    if (cn >= 0) {
      const int end = subject.FindOneOf(u"\r\n, =", cn + 3);
      part = end < 0 ? subject.Mid(cn) : subject.Mid(cn, end - cn);
    } else {
      // Example: subject "host, o=x" has its first stop character, the comma, at index 4, so part
      // is "host,". The fqdn "host" is found at index 0 of part, so the rule holds.
      const int end = subject.FindOneOf(u"\r\n, =", 2);
      part = end < 0 ? subject : subject.Left(end + 1);
    }
    // The rule holds when either text contains the other.
    if (host.Find(part) < 0 && part.Find(host) < 0) {
      U_LOG(U_LOG_INFO, kFunction, u"Subject doesn't match fqdn");
      return FALSE;
    }
  }
  if (serial.GetLength() != 0) {
    CRYPT_INTEGER_BLOB blob{0, nullptr};
    bool same = false;
    // Invalid hexadecimal or an unbound compare function counts as a mismatch.
    // CertCompareIntegerBlob compares the two blobs as integers.
    if (ConvertSerialNumber(serial, blob) && m_pfnCertCompareIntegerBlob) {
      // Copied because the compare function takes non-const pointers.
      CRYPT_INTEGER_BLOB mine = info->SerialNumber;
      same = As<PFN_CertCompareIntegerBlob>(m_pfnCertCompareIntegerBlob)(&blob, &mine) != FALSE;
    }
    LocalFree(blob.pbData);
    if (!same) {
      U_LOG(U_LOG_INFO, kFunction, u"SN isn't matched");
      return FALSE;
    }
  }
  // The issuer is rendered as text and has to match the pattern as a whole, ignoring case.
  // Example: pattern "cn=(\w+),.*" against "CN=CA1, O=Org" holds and extracts "CA1".
  if (issuerPattern.GetLength() != 0) {
    const CString text = CertNameToStrW(encoding, &info->Issuer, nameType);
    if (!PatternHolds(text, issuerPattern, u"%1 matches pattern %2(extracted content=\"%3\")")) return FALSE;
  }
  if (sanPattern.GetLength() != 0) {
    static const WCHAR kName[] = u"CCertInfo::MatchCertificate";
    // Only the szOID_SUBJECT_ALT_NAME2 extension is looked for. A certificate without it fails the
    // rule.
    PCERT_EXTENSION ext =
        m_pfnCertFindExtension
            ? As<PFN_CertFindExtension>(m_pfnCertFindExtension)(szOID_SUBJECT_ALT_NAME2, info->cExtension,
                                                                info->rgExtension)
            : nullptr;
    if (!ext) {
      U_LOG(U_LOG_ERROR, kFunction,
            formatMessage(u"CertFindExtension failed. error: %1", static_cast<unsigned int>(GetLastError())));
      return FALSE;
    }
    CString text;
    try {
      auto format = As<PFN_CryptFormatObject>(m_pfnCryptFormatObject);
      // The size query gives bytes. The buffer gets one extra WCHAR, zeroed by LPTR, so the
      // formatted text is always terminated.
      DWORD size = 0;
      if (!format || !format(X509_ASN_ENCODING, 0, 0, nullptr, szOID_SUBJECT_ALT_NAME2, ext->Value.pbData,
                             ext->Value.cbData, nullptr, &size))
        U_THROW(kFunction, u"%s CryptFormatObject failed with error code: %x", kName, GetLastError());
      auto* buffer = static_cast<WCHAR*>(LocalAlloc(LPTR, size + sizeof(WCHAR)));
      if (!buffer) U_THROW(kFunction, u"%s LocalAlloc failed with error code: %x", kName, GetLastError());
      const BOOL ok = format(X509_ASN_ENCODING, 0, 0, nullptr, szOID_SUBJECT_ALT_NAME2, ext->Value.pbData,
                             ext->Value.cbData, buffer, &size);
      // The error is captured before LocalFree can change it.
      const DWORD error = GetLastError();
      if (ok) text = buffer;
      LocalFree(buffer);
      if (!ok) U_THROW(kFunction, u"%s CryptFormatObject failed with error code: %x", kName, error);
    } catch (const UException&) {
      // Only UException, the type U_THROW raises, is handled here. Any other exception leaves
      // MatchCertificate and reaches FindCertificateInStoreExt's catch-all.
      return FALSE;  // logged where it was raised
    }
    if (!PatternHolds(text, sanPattern, u"%1 matches pattern %2(extracted content =%3).\n")) return FALSE;
  }
  return TRUE;
}

// regex_match needs the whole text to match. Example: against "CN=CA1, O=Org", the pattern "CA1"
// fails. A malformed pattern throws a std::exception, which is logged and gives FALSE.
BOOL CCertInfo::RegexExtract(const CString& text, const CString& pattern, CString& extracted) {
  try {
    const boost::regex re(Narrow(pattern), boost::regex::perl | boost::regex::icase);
    boost::smatch m;
    const std::string subject = Narrow(text);
    if (!boost::regex_match(subject, m, re)) return FALSE;
    // Only group 1 is returned. With no group, or with an optional group that did not take part in
    // the match, extracted is empty.
    extracted = m.size() > 1 && m[1].matched ? CString(m[1].str().c_str()) : CString();
    return TRUE;
  } catch (const std::exception& e) {
    ULogCaughtStandard(__FILE__, __LINE__, u"RegexExtract() - ", e.what());
  } catch (...) {
    ULogCaught(__FILE__, __LINE__, u"RegexExtract", u"RegexExtract() - ");
  }
  return FALSE;
}

// A size query in characters, including the terminator, followed by a fill. A count below 2 means
// at most a terminator, so an empty name is treated as a failure too. Every failure gives an empty
// text.
CString CCertInfo::CertNameToStrW(DWORD encoding, const CERT_NAME_BLOB* name, DWORD strType) {
  static const WCHAR kName[] = u"CCertInfo::CertNameToStr:";
  static const WCHAR kFunction[] = u"CCertInfo::CertNameToStrW";
  CString text;
  try {
    auto toStr = As<PFN_CertNameToStrW>(m_pfnCertNameToStrW);
    if (!toStr) U_THROW(kFunction, u"%s crypt32 functions not loaded", kName);
    // Copied because the platform function takes a non-const blob.
    CERT_NAME_BLOB copy = *name;
    const DWORD n = toStr(encoding, &copy, strType, nullptr, 0);
    if (n < 2) U_THROW(kFunction, u"%s CertNameToStr failed with error %d\n", kName, GetLastError());
    LPWSTR buffer = text.GetBuffer(static_cast<int>(n));
    if (!buffer) U_THROW(kFunction, u"%s could not allocate memory\n", kName);
    if (toStr(encoding, &copy, strType, buffer, n) < 2) {
      text.ReleaseBuffer(0);
      U_THROW(kFunction, u"%s CertNameToStr failed with error %d\n", kName, GetLastError());
    }
    // -1 lets the length come from the terminator the platform wrote.
    text.ReleaseBuffer(-1);
  } catch (...) {
    text.Empty();
  }
  return text;
}

// The outputs are reset first, so any failure leaves an empty blob. The stop pointer points into
// text, so errorPosition gets the rest of the input from where parsing stopped.
BOOL CCertInfo::CertStrToNameW(DWORD encoding, LPCWSTR text, DWORD strType, CERT_NAME_BLOB& name,
                               CString& errorPosition) {
  static const WCHAR kName[] = u"CCertInfo::CertStrToName:";
  static const WCHAR kFunction[] = u"CCertInfo::CertStrToNameW";
  name.cbData = 0;
  name.pbData = nullptr;
  errorPosition.Empty();
  try {
    auto toName = As<PFN_CertStrToNameW>(m_pfnCertStrToNameW);
    if (!toName) U_THROW(kFunction, u"%s crypt32 functions not loaded", kName);
    DWORD size = 0;
    LPCWSTR stop = nullptr;
    if (!toName(encoding, text, strType, nullptr, nullptr, &size, &stop)) {
      const DWORD error = GetLastError();
      if (stop) errorPosition = stop;
      U_THROW(kFunction, u"%s could not get the length of the BLOB, error %d\n", kName, error);
    }
    // At least one byte is allocated, so a zero size still gives a pointer the caller can free.
    name.pbData = static_cast<BYTE*>(LocalAlloc(LPTR, size ? size : 1));
    if (!name.pbData) U_THROW(kFunction, u"%s could not allocate memory for the BLOB, error %d\n", kName, GetLastError());
    if (!toName(encoding, text, strType, nullptr, name.pbData, &size, &stop)) {
      const DWORD error = GetLastError();
      if (stop) errorPosition = stop;
      U_THROW(kFunction, u"%s could not create the BLOB, error %d\n", kName, error);
    }
    name.cbData = size;
    return TRUE;
  } catch (...) {
    // Frees the partial blob and restores the failing call's last error, which LocalFree could
    // otherwise overwrite.
    const DWORD error = GetLastError();
    LocalFree(name.pbData);
    name.pbData = nullptr;
    name.cbData = 0;
    SetLastError(error);
  }
  return FALSE;
}

// Example: "0A1B2C" gives 3 bytes, stored as {0x2C, 0x1B, 0x0A}. "ABC" gives {0xAB}, ignoring the
// final C. Empty text gives TRUE with cbData 0 and a one-byte allocation for the caller to free.
BOOL CCertInfo::ConvertSerialNumber(const CString& text, CRYPT_INTEGER_BLOB& blob) {
  blob.cbData = 0;
  blob.pbData = nullptr;
  const int bytes = text.GetLength() / 2;
  auto* data = static_cast<BYTE*>(LocalAlloc(LPTR, bytes ? static_cast<SIZE_T>(bytes) : 1));
  if (!data) {
    U_LOG(U_LOG_ERROR, u"ConvertSerialNumber", u"ConvertSerialNumber() - failed to allocate memory.\n");
    return FALSE;
  }
  const LPCWSTR p = text;
  for (int i = 0; i < bytes; ++i) {
    const int high = HexDigit(p[2 * i]), low = HexDigit(p[2 * i + 1]);
    if (high < 0 || low < 0) {
      U_LOG(U_LOG_ERROR, u"ConvertSerialNumber", u"ConvertSerialNumber() - HexToBinReverse() failed.\n");
      LocalFree(data);
      return FALSE;
    }
    // Byte i counted from the front of the text is stored counting from the back, which turns
    // most-significant-first text into a least-significant-first blob.
    data[bytes - 1 - i] = static_cast<BYTE>(high << 4 | low);
  }
  blob.cbData = static_cast<DWORD>(bytes);
  blob.pbData = data;
  return TRUE;
}

// Always reports TRUE, whether or not anything was freed.
BOOL CCertInfo::FreeCertificateContext(PCCERT_CONTEXT context) {
  if (context && m_pfnCertFreeCertificateContext) m_pfnCertFreeCertificateContext(context);
  return TRUE;
}

// Asks for the physical computer's fully qualified DNS name
// (ComputerNamePhysicalDnsFullyQualified).
CString CCertInfo::GetComputerDnsName() { return UGetComputerNameEx(ComputerNamePhysicalDnsFullyQualified); }
