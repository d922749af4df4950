// The certificate library's binding, store access, names, hashes and usage test.
#include "servicehost/cert_info.h"

#include <cstring>

#include "base/auto_memory.h"
#include "base/exception.h"
#include "base/m_strings.h"
#include "base/message_format.h"
#include "base/sync.h"
#include "base/system_texts.h"

namespace {

// Logged by a wrapper whose crypt32 entry point did not bind, in place of calling it.
const WCHAR kNotAvailable[] = u"Crypt32 functions not available";

// Stores the module's export under the given name in the typed pointer, converting through void*.
// A missing export leaves the pointer null, and the wrappers test for that before each call.
template <class F>
void Bind(HMODULE module, const char* name, F* entry) {
  *entry = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

// Every entry pointer and library handle starts null and the four records start zeroed, so Cleanup
// and the destructor can run even when binding fails partway. BindEntryPoints then fills in
// whatever the loaded libraries export.
CCertInfo::CCertInfo() {
  m_pfnCryptMsgGetParam = nullptr;
  m_pfnCryptMsgClose = nullptr;
  m_pfnCertOpenStore = nullptr;
  m_pfnCertCloseStore = nullptr;
  m_pfnCertFreeCertificateContext = nullptr;
  m_pfnCryptQueryObject = nullptr;
  m_pfnCryptDecodeObject = nullptr;
  m_pfnCertFindCertificateInStore = nullptr;
  m_pfnCertGetNameStringW = nullptr;
  m_pfnCertStrToNameW = nullptr;
  m_pfnCertGetCertificateChain = nullptr;
  m_pfnCertFreeCertificateChain = nullptr;
  m_pfnCertVerifyCertificateChainPolicy = nullptr;
  m_pfnCryptAcquireCertificatePrivateKey = nullptr;
  m_pfnCertSerializeCertificateStoreElement = nullptr;
  m_pfnCertAddSerializedElementToStore = nullptr;
  m_pfnCryptSignMessage = nullptr;
  m_pfnCertCompareIntegerBlob = nullptr;
  m_pfnCertSaveStore = nullptr;
  m_pfnCertAddCertificateContextToStore = nullptr;
  m_pfnCertNameToStrW = nullptr;
  m_pfnCertEnumCertificatesInStore = nullptr;
  m_pfnCryptVerifyMessageSignature = nullptr;
  m_pfnCryptVerifyDetachedMessageSignature = nullptr;
  m_pfnCertGetSubjectCertificateFromStore = nullptr;
  m_pfnCertFindExtension = nullptr;
  m_pfnCryptFormatObject = nullptr;
  m_pfnCertCreateCertificateContext = nullptr;
  m_pfnCertGetCertificateContextProperty = nullptr;
  m_pfnCertGetEnhancedKeyUsage = nullptr;
  m_pfnBCryptOpenAlgorithmProvider = nullptr;
  m_pfnBCryptCreateHash = nullptr;
  m_pfnBCryptGetProperty = nullptr;
  m_pfnBCryptHashData = nullptr;
  m_pfnBCryptFinishHash = nullptr;
  m_pfnBCryptCloseAlgorithmProvider = nullptr;
  m_pfnBCryptDestroyHash = nullptr;
  m_pfnNCryptSignHash = nullptr;
  m_pfnNCryptFreeObject = nullptr;
  m_hCrypt32 = nullptr;
  m_hBcrypt = nullptr;
  m_hNcrypt = nullptr;
  memset(&m_sSignerInfo, 0, sizeof m_sSignerInfo);
  memset(&m_sTimeStampSignerInfo, 0, sizeof m_sTimeStampSignerInfo);
  memset(&m_sTimeStampDate, 0, sizeof m_sTimeStampDate);
  memset(&m_sProgPubInfo, 0, sizeof m_sProgPubInfo);
  BindEntryPoints();
}

void CCertInfo::BindEntryPoints() {
  // Each of the three libraries is loaded and bound on its own: if one fails to load, its entries
  // stay null while the others still bind.
  m_hCrypt32 = LoadLibraryW(u"crypt32.dll");
  if (m_hCrypt32) {
    Bind(m_hCrypt32, "CryptMsgGetParam", &m_pfnCryptMsgGetParam);
    Bind(m_hCrypt32, "CryptMsgClose", &m_pfnCryptMsgClose);
    Bind(m_hCrypt32, "CertOpenStore", &m_pfnCertOpenStore);
    Bind(m_hCrypt32, "CertCloseStore", &m_pfnCertCloseStore);
    Bind(m_hCrypt32, "CertFreeCertificateContext", &m_pfnCertFreeCertificateContext);
    Bind(m_hCrypt32, "CryptQueryObject", &m_pfnCryptQueryObject);
    Bind(m_hCrypt32, "CryptDecodeObject", &m_pfnCryptDecodeObject);
    Bind(m_hCrypt32, "CertFindCertificateInStore", &m_pfnCertFindCertificateInStore);
    Bind(m_hCrypt32, "CertGetNameStringW", &m_pfnCertGetNameStringW);
    Bind(m_hCrypt32, "CertStrToNameW", &m_pfnCertStrToNameW);
    Bind(m_hCrypt32, "CertGetCertificateChain", &m_pfnCertGetCertificateChain);
    Bind(m_hCrypt32, "CertFreeCertificateChain", &m_pfnCertFreeCertificateChain);
    Bind(m_hCrypt32, "CertVerifyCertificateChainPolicy", &m_pfnCertVerifyCertificateChainPolicy);
    Bind(m_hCrypt32, "CryptAcquireCertificatePrivateKey", &m_pfnCryptAcquireCertificatePrivateKey);
    Bind(m_hCrypt32, "CertSerializeCertificateStoreElement", &m_pfnCertSerializeCertificateStoreElement);
    Bind(m_hCrypt32, "CertAddSerializedElementToStore", &m_pfnCertAddSerializedElementToStore);
    Bind(m_hCrypt32, "CryptSignMessage", &m_pfnCryptSignMessage);
    Bind(m_hCrypt32, "CertCompareIntegerBlob", &m_pfnCertCompareIntegerBlob);
    Bind(m_hCrypt32, "CertSaveStore", &m_pfnCertSaveStore);
    Bind(m_hCrypt32, "CertAddCertificateContextToStore", &m_pfnCertAddCertificateContextToStore);
    Bind(m_hCrypt32, "CertNameToStrW", &m_pfnCertNameToStrW);
    Bind(m_hCrypt32, "CertEnumCertificatesInStore", &m_pfnCertEnumCertificatesInStore);
    Bind(m_hCrypt32, "CryptVerifyMessageSignature", &m_pfnCryptVerifyMessageSignature);
    Bind(m_hCrypt32, "CryptVerifyDetachedMessageSignature", &m_pfnCryptVerifyDetachedMessageSignature);
    Bind(m_hCrypt32, "CertGetSubjectCertificateFromStore", &m_pfnCertGetSubjectCertificateFromStore);
    Bind(m_hCrypt32, "CertFindExtension", &m_pfnCertFindExtension);
    Bind(m_hCrypt32, "CryptFormatObject", &m_pfnCryptFormatObject);
    Bind(m_hCrypt32, "CertCreateCertificateContext", &m_pfnCertCreateCertificateContext);
    Bind(m_hCrypt32, "CertGetCertificateContextProperty", &m_pfnCertGetCertificateContextProperty);
    Bind(m_hCrypt32, "CertGetEnhancedKeyUsage", &m_pfnCertGetEnhancedKeyUsage);
  }
  m_hBcrypt = LoadLibraryW(u"Bcrypt.dll");
  if (m_hBcrypt) {
    Bind(m_hBcrypt, "BCryptOpenAlgorithmProvider", &m_pfnBCryptOpenAlgorithmProvider);
    Bind(m_hBcrypt, "BCryptCreateHash", &m_pfnBCryptCreateHash);
    Bind(m_hBcrypt, "BCryptGetProperty", &m_pfnBCryptGetProperty);
    Bind(m_hBcrypt, "BCryptHashData", &m_pfnBCryptHashData);
    Bind(m_hBcrypt, "BCryptFinishHash", &m_pfnBCryptFinishHash);
    Bind(m_hBcrypt, "BCryptCloseAlgorithmProvider", &m_pfnBCryptCloseAlgorithmProvider);
    Bind(m_hBcrypt, "BCryptDestroyHash", &m_pfnBCryptDestroyHash);
  }
  m_hNcrypt = LoadLibraryW(u"Ncrypt.dll");
  if (m_hNcrypt) {
    Bind(m_hNcrypt, "NCryptSignHash", &m_pfnNCryptSignHash);
    Bind(m_hNcrypt, "NCryptFreeObject", &m_pfnNCryptFreeObject);
  }
}

CCertInfo::~CCertInfo() {
  // Cleanup runs first, while crypt32 is still loaded, because it may release the signer's
  // certificate through m_pfnCertFreeCertificateContext. The libraries are freed afterwards, in
  // the reverse of their load order.
  Cleanup();
  m_strFileName.Empty();
  if (m_hNcrypt) FreeLibrary(m_hNcrypt);
  if (m_hBcrypt) FreeLibrary(m_hBcrypt);
  if (m_hCrypt32) FreeLibrary(m_hCrypt32);
}

// Frees the record's four LocalAlloc buffers, then nulls the pointers and zeroes their sizes, so a
// repeated call passes only nulls.
void CCertInfo::FreeSignerCertInfo(SignerCertInfo& info) {
  LocalFree(info.pwszIssuerName);
  LocalFree(info.pwszSubjectName);
  LocalFree(info.pbSerialNumber);
  LocalFree(info.sIssuer.pbData);
  info.pwszIssuerName = nullptr;
  info.pwszSubjectName = nullptr;
  info.pbSerialNumber = nullptr;
  info.cbSerialNumber = 0;
  info.sIssuer.pbData = nullptr;
  info.sIssuer.cbData = 0;
}

// Returns the signer, timestamp-signer and publisher records, the timestamp date and the file name
// to their state after construction. The signer's certificate context is released through crypt32
// only when that entry point bound.
void CCertInfo::Cleanup() {
  FreeSignerCertInfo(m_sSignerInfo);
  if (m_sSignerInfo.pCertContext) {
    // The context came from crypt32; without its release function it could not have been had.
    if (m_pfnCertFreeCertificateContext) m_pfnCertFreeCertificateContext(m_sSignerInfo.pCertContext);
    m_sSignerInfo.pCertContext = nullptr;
  }
  FreeSignerCertInfo(m_sTimeStampSignerInfo);
  // The publisher record's three strings must be freed before the memset below clears their
  // pointers; reversing the order would lose them.
  LocalFree(m_sProgPubInfo.pwszProgramName);
  LocalFree(m_sProgPubInfo.pwszPublisherLink);
  LocalFree(m_sProgPubInfo.pwszMoreInfoLink);
  memset(&m_sProgPubInfo, 0, sizeof m_sProgPubInfo);
  memset(&m_sTimeStampDate, 0, sizeof m_sTimeStampDate);
  m_strFileName = u"";
}

// With no bound entry point this logs and returns null, just as a failed open does (that case is
// logged with the last error). Callers therefore need to test only for null.
HCERTSTORE CCertInfo::CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV_LEGACY hCryptProv,
                                    DWORD dwFlags, const void* pvPara) {
  if (!m_pfnCertOpenStore) {
    U_LOG(U_LOG_WARNING, u"CCertInfo::CertOpenStore", kNotAvailable);
    return nullptr;
  }
  HCERTSTORE store = m_pfnCertOpenStore(lpszStoreProvider, dwEncodingType, hCryptProv, dwFlags, pvPara);
  if (!store)
    U_LOG(U_LOG_WARNING, u"CCertInfo::CertOpenStore",
          formatMessage(u"Failed to open certificate store (error: %1)", static_cast<unsigned int>(GetLastError())));
  return store;
}

// FALSE comes back both for an unbound entry point and for a failed close, so FALSE alone does not
// tell the two apart.
BOOL CCertInfo::CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags) {
  if (!m_pfnCertCloseStore) {
    U_LOG(U_LOG_WARNING, u"CCertInfo::CertCloseStore", kNotAvailable);
    return FALSE;
  }
  return m_pfnCertCloseStore(hCertStore, dwFlags);
}

// A null result means the end of the enumeration, an empty store or an unbound entry point alike.
PCCERT_CONTEXT CCertInfo::CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext) {
  if (!m_pfnCertEnumCertificatesInStore) {
    U_LOG(U_LOG_WARNING, u"CCertInfo::CertEnumCertificatesInStore", kNotAvailable);
    return nullptr;
  }
  return m_pfnCertEnumCertificatesInStore(hCertStore, pPrevCertContext);
}

// Fills info with a copy of the certificate's serial number and with its issuer and subject simple
// display names, all in LocalAlloc memory that FreeSignerCertInfo releases. Returns TRUE only
// after both names have been read. A failure partway returns FALSE and leaves whatever was already
// allocated in info.
BOOL CCertInfo::GetCertificateInfo(PCCERT_CONTEXT pCertContext, SignerCertInfo* info) {
  static const WCHAR kFunction[] = u"CCertInfo::GetCertificateInfo";
  BOOL result = FALSE;
  UException saved;
  try {
    if (!m_hCrypt32 || !m_pfnCertGetNameStringW) {
      U_LOG(U_LOG_WARNING, kFunction, kNotAvailable);
      return FALSE;
    }
    // A null certificate or record is raised through U_THROW, which skips the assignment of TRUE,
    // so result is still FALSE when control leaves the try.
    if (!pCertContext || !info) U_THROW(kFunction, u"EXCEPTION - %s", u"no certificate or no record");
    const CRYPT_INTEGER_BLOB& serial = pCertContext->pCertInfo->SerialNumber;
    // An empty serial number allocates nothing. A failed allocation leaves cbSerialNumber as it
    // was and does not fail the call.
    if (serial.cbData) {
      info->pbSerialNumber = static_cast<BYTE*>(LocalAlloc(LPTR, serial.cbData));
      if (info->pbSerialNumber) {
        memcpy(info->pbSerialNumber, serial.pbData, serial.cbData);
        info->cbSerialNumber = serial.cbData;
      }
    }
    // The issuer pass sets CERT_NAME_ISSUER_FLAG and the subject pass uses 0; each follows the
    // same pattern of querying the size and then reading the name.
    struct Name {
      DWORD flags;
      LPWSTR* out;
      const WCHAR* sizeFailure;
      const WCHAR* readFailure;
    } const names[] = {
        {CERT_NAME_ISSUER_FLAG, &info->pwszIssuerName, u"Failed to get issuer name size", u"Failed to get issuer name"},
        {0, &info->pwszSubjectName, u"Failed to get subject name size", u"Failed to get subject name"},
    };
    for (const Name& n : names) {
      // Called with no buffer, this returns the length needed in characters, terminator included;
      // 0 means the size could not be obtained.
      DWORD chars = m_pfnCertGetNameStringW(pCertContext, CERT_NAME_SIMPLE_DISPLAY_TYPE, n.flags, nullptr, nullptr, 0);
      if (!chars) {
        U_LOG(U_LOG_WARNING, kFunction, n.sizeFailure);
        return FALSE;
      }
      // For example, a 12-character name gives chars 13 and 26 bytes. LPTR zero-fills the block.
      const DWORD bytes = chars * static_cast<DWORD>(sizeof(WCHAR));
      *n.out = static_cast<LPWSTR>(LocalAlloc(LPTR, bytes));
      if (!*n.out) {
        U_LOG(U_LOG_WARNING, kFunction, formatMessage(u"Failed to allocate memory (%1 bytes)", bytes));
        return FALSE;
      }
      if (!m_pfnCertGetNameStringW(pCertContext, CERT_NAME_SIMPLE_DISPLAY_TYPE, n.flags, nullptr, *n.out, chars)) {
        U_LOG(U_LOG_WARNING, kFunction, n.readFailure);
        return FALSE;
      }
    }
    result = TRUE;
  }
  U_CATCH_BOUNDARY(kFunction, u"CCertInfo::GetCertificateInfo::EXCEPTION!!!", saved)
  return result;
}

CString CCertInfo::GetIssuerName() {
  // Empty until GetCertificateInfo has filled the signer record, and empty again after Cleanup.
  return m_sSignerInfo.pwszIssuerName ? CString(m_sSignerInfo.pwszIssuerName) : CString();
}

CString CCertInfo::GetSubjectName() {
  return m_sSignerInfo.pwszSubjectName ? CString(m_sSignerInfo.pwszSubjectName) : CString();
}

// Writes each byte as two uppercase hex digits, high nibble first. reverse walks the bytes from
// the last one, so 0x01 0xAB becomes "01AB" forward and "AB01" reversed. When cbData is 0 the
// result is an empty string.
BOOL CCertInfo::BinToHex(DWORD cbData, const BYTE* pbData, CString& out, BOOL reverse) {
  static const char kDigits[] = "0123456789ABCDEF";
  BOOL result = FALSE;
  UException saved;
  try {
    // The buffer holds two characters per byte plus one for the terminator that is written after
    // the loop.
    AutoMemory buffer(static_cast<LONG>(2 * cbData + 1));
    char* text = reinterpret_cast<char*>(buffer.getBlock());
    for (DWORD i = 0; i < cbData; ++i) {
      const BYTE b = pbData[reverse ? cbData - 1 - i : i];
      text[2 * i] = kDigits[b >> 4];
      text[2 * i + 1] = kDigits[b & 15];
    }
    text[2 * cbData] = 0;
    out = createString(text);
    result = TRUE;
  }
  U_CATCH_BOUNDARY(u"CCertInfo::BinToHex", u"BinToHex() - Exception\n", saved)
  return result;
}

// Converts the blob's cbData whole bytes in stored order, ignoring its unused-bit count. out is
// replaced only when BinToHex succeeds.
BOOL CCertInfo::BitBLOBToHexStr(const CRYPT_BIT_BLOB& blob, CString& out) {
  BOOL result = FALSE;
  UException saved;
  try {
    CString text;
    result = BinToHex(blob.cbData, blob.pbData, text, FALSE);
    if (result) out = text;
    result = TRUE;
  }
  U_CATCH_BOUNDARY(u"CCertInfo::BitBLOBToHexStr", u"BitBLOBToHexStr() - Exception\n", saved)
  return result;
}

// Copies text, which must not be null, into LPTR memory of n+1 characters. The zero-filled block
// supplies the terminator that memcpy leaves out. Returns null if the allocation fails, and the
// caller frees the copy with LocalFree.
LPWSTR CCertInfo::AllocWideString(LPCWSTR text) {
  size_t n = 0;
  while (text[n]) ++n;
  auto* copy = static_cast<LPWSTR>(LocalAlloc(LPTR, (n + 1) * sizeof(WCHAR)));
  if (copy) memcpy(copy, text, n * sizeof(WCHAR));
  return copy;
}

// Returns the certificate's SHA-1 thumbprint as uppercase hex, two digits per byte, so 20 bytes
// give 40 characters. Every failure is logged and yields an empty string.
CString CCertInfo::GetClientCertHash(PCCERT_CONTEXT pCertContext) {
  static const WCHAR kFunction[] = u"CCertInfo::GetClientCertHash";
  CString hash;
  UException saved;
  try {
    if (!m_hCrypt32 || !m_pfnCertGetCertificateContextProperty)
      U_THROW(kFunction, u"%s crypt32 functions not loaded", u"CCertInfo::GetClientCertHash:");
    DWORD size = 0;
    // The first call only asks for the size, and a size of 0 is treated as failure.
    m_pfnCertGetCertificateContextProperty(pCertContext, CERT_SHA1_HASH_PROP_ID, nullptr, &size);
    if (!size) {
      U_LOG(U_LOG_ERROR, kFunction,
            SFormat(u"CertGetCertificateContextProperty returns 0 byte. LastError: %d", GetLastError()));
      return hash;
    }
    // This heap block is freed on the read-failure path and also after formatting, so it is
    // released on every path that allocated it.
    auto* buffer = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, size));
    if (!buffer) {
      U_LOG(U_LOG_ERROR, kFunction, u"Failed to allocate memory for client certificate context property");
      return hash;
    }
    if (!m_pfnCertGetCertificateContextProperty(pCertContext, CERT_SHA1_HASH_PROP_ID, buffer, &size)) {
      U_LOG(U_LOG_ERROR, kFunction, SFormat(u"CertGetCertificateContextProperty fails. LastError: %d", GetLastError()));
      HeapFree(GetProcessHeap(), 0, buffer);
      return hash;
    }
    for (DWORD i = 0; i < size; ++i) hash += SFormat(u"%02X", buffer[i]);
    HeapFree(GetProcessHeap(), 0, buffer);
  }
  U_CATCH_BOUNDARY(kFunction, u"CCertInfo::GetClientCertHash - EXCEPTION", saved)
  return hash;
}

// Tests whether the certificate's enhanced key usage admits client authentication, reading both
// the extension and the property (flags 0). A size query that yields 0 bytes, and a list with no
// identifiers, both give TRUE. Otherwise the result is TRUE only if the client-authentication OID
// appears among the identifiers.
BOOL CCertInfo::IsClientCertificate(PCCERT_CONTEXT pCertContext) {
  static const WCHAR kFunction[] = u"CCertInfo::IsClientCertificate";
  BOOL result = FALSE;
  UException saved;
  try {
    if (!m_hCrypt32 || !m_pfnCertGetEnhancedKeyUsage)
      U_THROW(kFunction, u"%s crypt32 functions not loaded", u"CCertInfo::IsClientCertificate:");
    DWORD size = 0;
    m_pfnCertGetEnhancedKeyUsage(pCertContext, 0, nullptr, &size);
    if (!size) return TRUE;
    AutoMemory buffer(static_cast<LONG>(size));
    auto* usage = reinterpret_cast<PCERT_ENHKEY_USAGE>(buffer.getBlock());
    // A list that cannot be read grants nothing.
    if (!m_pfnCertGetEnhancedKeyUsage(pCertContext, 0, usage, &size)) return FALSE;
    if (usage->cUsageIdentifier == 0) return TRUE;
    // The loop does not stop at the first match, so a repeated OID changes nothing.
    for (DWORD i = 0; i < usage->cUsageIdentifier; ++i)
      if (strcmp(usage->rgpszUsageIdentifier[i], szOID_PKIX_KP_CLIENT_AUTH) == 0) result = TRUE;
  }
  U_CATCH_BOUNDARY(kFunction, u"CCertInfo::IsClientCertificate - EXCEPTION", saved)
  return result;
}

// True when the token CheckTokenMembership checks for a null handle (the calling thread's
// impersonation token, or else the process's primary token) contains the LocalSystem SID. Any
// failure gives false, and an allocated SID is freed either way.
bool IsProcessLocalSystem() {
  SID_IDENTIFIER_AUTHORITY authority = SECURITY_NT_AUTHORITY;
  PSID system = nullptr;
  if (!AllocateAndInitializeSid(&authority, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system)) return false;
  BOOL member = FALSE;
  if (!CheckTokenMembership(nullptr, system, &member)) member = FALSE;
  FreeSid(system);
  return member != FALSE;
}

// The item holds its own reference: a non-null context is duplicated, so the caller keeps and
// frees its own. The destructor releases the duplicate.
UCertContextListItem::UCertContextListItem(const CString& name, PCCERT_CONTEXT context)
    : UNamedListItem(name), m_context(context ? CertDuplicateCertificateContext(context) : nullptr) {}

UCertContextListItem::~UCertContextListItem() {
  if (m_context) CertFreeCertificateContext(m_context);
}

// The list takes the new item; the return value is 1 in every case.
int UCertContextList::addItem(const CString& name, PCCERT_CONTEXT context) {
  addNamedItem(new UCertContextListItem(name, context));
  return 1;
}

// Looks up the item under the list's lock with no time limit and returns a fresh duplicate, which
// the caller must free with CertFreeCertificateContext. Returns null when getItem yields no item
// or the item holds no context.
PCCERT_CONTEXT UCertContextList::getCertContext(int index) const {
  UAutoSync lock(&m_list, INFINITE, u"");
  const UCertContextListItem* item = getItem(index);
  return item && item->m_context ? CertDuplicateCertificateContext(item->m_context) : nullptr;
}
