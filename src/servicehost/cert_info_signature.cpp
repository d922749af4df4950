// The certificate library's code-signature checks. A caller check admits a program only when,
// on one fresh CCertInfo, its file's signature can be read (ProcessFile), its signer is trusted
// (IsSignerTrusted: one of the maker's pinned certificates, or a certificate of the machine's
// "VemtoLumBrixRoot" store) and the signature still matches the file (IsSignatureValid).
#include <cstring>

#include "base/exception.h"
#include "base/m_strings.h"
#include "base/message_format.h"
#include "base/system_texts.h"
#include "servicehost/cert_info.h"
#include "vemto_signing_identity.h"

namespace {

// Warning text logged by the decoding helpers when the library module or a decode function pointer
// is missing; they then return FALSE instead of throwing.
const WCHAR kNotAvailable[] = u"Crypt32 functions not available";
// Both encodings are passed to every find and decode call here, since signed files carry
// certificate (X.509) data inside message (PKCS #7) data.
const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// System store under the local machine holding the certificates accepted for third-party signers;
// IsSignerTrusted opens it read-only by this name.
const WCHAR kTrustedStore[] = u"VemtoLumBrixRoot";
// Characters copied from the caller's path; the buffer holds one more for the terminating zero.
const DWORD kMaxPath = 1040;

// Linear scan for the first attribute whose object identifier equals oid exactly; entries with a
// null identifier are skipped, and nullptr comes back when none match, e.g. for an empty list with
// cAttr 0.
const CRYPT_ATTRIBUTE* FindAttribute(const CRYPT_ATTRIBUTES& attrs, const char* oid) {
  for (DWORD i = 0; i < attrs.cAttr; ++i)
    if (attrs.rgAttr[i].pszObjId && strcmp(attrs.rgAttr[i].pszObjId, oid) == 0) return &attrs.rgAttr[i];
  return nullptr;
}

// A null signer name counts as empty text, so a missing subject or issuer equals only an empty
// table entry.
bool SameText(LPCWSTR a, const char16_t* b) { return CString(a ? a : u"") == b; }

}  // namespace

// Looks up, in the store that came with the signed message, the certificate named by a signer
// record's issuer and serial pair; the zeroed CERT_INFO leaves every other field unused by
// CERT_FIND_SUBJECT_CERT. The caller owns the returned context.
PCCERT_CONTEXT CCertInfo::FindSubjectCertificate(HCERTSTORE store, const CERT_NAME_BLOB& issuer,
                                                 const CRYPT_INTEGER_BLOB& serial) {
  CERT_INFO wanted;
  memset(&wanted, 0, sizeof wanted);
  wanted.Issuer = issuer;
  wanted.SerialNumber = serial;
  return m_pfnCertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
}

// Reads a file's embedded signature and fills the signer, program and time-stamp records that
// IsSignerTrusted and IsSignatureValid use afterwards, so it has to run first on the object.
BOOL CCertInfo::ProcessFile(LPCWSTR fileName) {
  static const WCHAR kFunction[] = u"CCertInfo::ProcessFile";
  // Earlier results are dropped first, so a failed call leaves no signer record from a previous
  // file and the later checks refuse.
  Cleanup();
  if (!fileName) {
    U_LOG(U_LOG_ERROR, kFunction, u"Filename missing");
    return FALSE;
  }
  if (!m_hCrypt32) {
    U_LOG(U_LOG_ERROR, kFunction, u"Crypt32 DLL not loaded");
    return FALSE;
  }
  // All six pointers are used below; the decode function is checked by the helpers instead, which
  // only log when it is absent.
  if (!m_pfnCryptQueryObject || !m_pfnCryptMsgGetParam || !m_pfnCertFindCertificateInStore || !m_pfnCryptMsgClose ||
      !m_pfnCertCloseStore || !m_pfnCertFreeCertificateContext) {
    U_LOG(U_LOG_ERROR, kFunction, u"Crypt32 functions not loaded");
    return FALSE;
  }
  WCHAR path[kMaxPath + 1];
  memset(path, 0, sizeof path);
  StringToWideChar(fileName, path, kMaxPath + 1);  // a longer path is left out: the query then fails
  m_strFileName = fileName;

  // Declared outside the try so that the cleanup after the catch boundary can release whatever was
  // obtained before a throw.
  HCERTSTORE store = nullptr;
  HCRYPTMSG msg = nullptr;
  PCMSG_SIGNER_INFO signer = nullptr;
  PCMSG_SIGNER_INFO counterSigner = nullptr;
  PCCERT_CONTEXT signerCert = nullptr;
  PCCERT_CONTEXT timeStampCert = nullptr;
  BOOL result = FALSE;
  UException saved;
  try {
    DWORD encoding = 0, contentType = 0, formatType = 0;
    if (!m_pfnCryptQueryObject(CERT_QUERY_OBJECT_FILE, path, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                               CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &contentType, &formatType, &store, &msg,
                               nullptr)) {
      const DWORD error = GetLastError();
      // A file with no embedded signature gets its own message naming the path; any other query
      // failure reports the system error text.
      if (error == static_cast<DWORD>(CRYPT_E_NO_MATCH)) {
        CString text = formatMessage(u"Failed to get signature of \"%1\", error 0x80092009", path).str();
        U_THROW(kFunction, u"EXCEPTION - %s", static_cast<LPCWSTR>(text));
      }
      U_THROW(kFunction, u"EXCEPTION - %s, %s", u"CryptQueryObject() failed",
              static_cast<LPCWSTR>(SGetErrorMessage(error)));
    }
    // Two-call pattern: the first call with a null buffer returns the needed size, the second
    // fills the zero-initialised buffer of that size.
    DWORD size = 0;
    if (!m_pfnCryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size))
      U_THROW(kFunction, u"EXCEPTION - %s, %s", u"CryptMsgGetParam() failed",
              static_cast<LPCWSTR>(SGetErrorMessage(GetLastError())));
    signer = static_cast<PCMSG_SIGNER_INFO>(LocalAlloc(LPTR, size));
    if (!signer) U_THROW(kFunction, u"EXCEPTION - %s", u"failed to allocate memory for Signer Info");
    if (!m_pfnCryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, signer, &size))
      U_THROW(kFunction, u"EXCEPTION - %s, %s", u"CryptMsgGetParam() failed",
              static_cast<LPCWSTR>(SGetErrorMessage(GetLastError())));

    // Publisher details are optional: the result is ignored, so a signature without them still
    // succeeds.
    GetProgAndPublisherInfo(signer, &m_sProgPubInfo);

    signerCert = FindSubjectCertificate(store, signer->Issuer, signer->SerialNumber);
    if (!signerCert)
      U_THROW(kFunction, u"EXCEPTION - %s, %s", u"CertFindCertificateInStore() failed",
              static_cast<LPCWSTR>(SGetErrorMessage(GetLastError())));
    if (!GetCertificateInfo(signerCert, &m_sSignerInfo))
      U_THROW(kFunction, u"EXCEPTION - %s, %s", u"GetCertificateInfo() failed",
              static_cast<LPCWSTR>(SGetErrorMessage(GetLastError())));
    // Ownership of the signer certificate moves to the member record; clearing the local keeps the
    // cleanup below from freeing it.
    m_sSignerInfo.pCertContext = signerCert;
    signerCert = nullptr;

    // The encoded issuer name is copied into its own allocation because signer, which holds the
    // original bytes, is freed before returning.
    if (signer->Issuer.cbData) {
      m_sSignerInfo.sIssuer.pbData = static_cast<BYTE*>(LocalAlloc(LPTR, signer->Issuer.cbData));
      if (!m_sSignerInfo.sIssuer.pbData)
        U_THROW(kFunction, u"EXCEPTION - %s, %s", u"m_sSignerInfo.sIssuer.pbData is NULL",
                static_cast<LPCWSTR>(SGetErrorMessage(GetLastError())));
      memcpy(m_sSignerInfo.sIssuer.pbData, signer->Issuer.pbData, signer->Issuer.cbData);
      m_sSignerInfo.sIssuer.cbData = signer->Issuer.cbData;
    }

    // A time stamp is optional: without the counter-signature attribute the file still succeeds
    // with no time-stamp record.
    if (GetTimeStampSignerInfo(signer, &counterSigner)) {
      timeStampCert = FindSubjectCertificate(store, counterSigner->Issuer, counterSigner->SerialNumber);
      if (!timeStampCert)
        U_THROW(kFunction, u"EXCEPTION - %s, %s", u"CertFindCertificateInStore() failed",
                static_cast<LPCWSTR>(SGetErrorMessage(GetLastError())));
      // The results of these two calls are ignored and do not change the returned value.
      GetCertificateInfo(timeStampCert, &m_sTimeStampSignerInfo);
      GetDateOfTimeStamp(counterSigner, &m_sTimeStampDate);
    }
    // Reached only when nothing above threw; any throw lands at the catch boundary with result
    // still FALSE.
    result = TRUE;
  }
  U_CATCH_BOUNDARY(kFunction, u"CCertInfo::ProcessFile() - EXCEPTION", saved)
  LocalFree(signer);
  LocalFree(counterSigner);
  if (timeStampCert) m_pfnCertFreeCertificateContext(timeStampCert);
  // signerCert is non-null here only when a throw came between finding it and handing it to
  // m_sSignerInfo.
  if (signerCert) m_pfnCertFreeCertificateContext(signerCert);
  if (store) m_pfnCertCloseStore(store, 0);
  if (msg) m_pfnCryptMsgClose(msg);
  return result;
}

// Asks the platform trust provider whether the file named by the last ProcessFile call still
// matches its signature, with no user interface and no revocation checks.
BOOL CCertInfo::IsSignatureValid() {
  static const WCHAR kFunction[] = u"CCertInfo::IsSignatureValid";
  typedef LONG(WINAPI * PFN_WinVerifyTrust)(HWND, GUID*, LPVOID);
  bool accepted = false;
  HMODULE trust = nullptr;
  UException saved;
  try {
    // The trust library is loaded on each call and freed after the catch boundary, so no module
    // handle outlives the check.
    trust = LoadLibraryW(u"Wintrust.dll");
    if (!trust)
      U_THROW(kFunction, u"EXCEPTION - %s, %s", u"LoadLibrary() failed",
              static_cast<LPCWSTR>(SFormat(u"%lu", static_cast<unsigned long>(GetLastError()))));
    auto verify = reinterpret_cast<PFN_WinVerifyTrust>(reinterpret_cast<void*>(GetProcAddress(trust, "WinVerifyTrust")));
    if (!verify)
      U_THROW(kFunction, u"EXCEPTION - %s, %s", u"GetProcAddress() failed",
              static_cast<LPCWSTR>(SGetErrorMessage(GetLastError())));
    CString path = m_strFileName;
    WINTRUST_FILE_INFO file;
    memset(&file, 0, sizeof file);
    file.cbStruct = sizeof file;
    // An empty stored name, as when ProcessFile never ran, passes a null path rather than an empty
    // string.
    file.pcwszFilePath = path.GetLength() ? static_cast<LPCWSTR>(path) : nullptr;
    WINTRUST_DATA data;
    memset(&data, 0, sizeof data);
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_IGNORE;
    data.dwProvFlags = WTD_SAFER_FLAG;
    data.dwUIContext = 0;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG result = verify(nullptr, &action, &data);
    // Expired and untrusted-root signers are let through here: who signed is decided by
    // IsSignerTrusted, this step only asks whether the file still matches its signature.
    accepted = result == ERROR_SUCCESS || result == CERT_E_EXPIRED || result == CERT_E_UNTRUSTEDROOT ||
               result == CERT_E_UNTRUSTEDTESTROOT;
    if (!accepted)
      U_THROW(kFunction, u"EXCEPTION - %s, %s", u"valid signature was not found",
              static_cast<LPCWSTR>(SGetErrorMessage(static_cast<DWORD>(result))));
  }
  U_CATCH_BOUNDARY(kFunction, u"CheckSignature() - EXCEPTION", saved)
  if (trust) FreeLibrary(trust);
  // Logs 0 for an accepted file and -1 otherwise, with the stored file name.
  U_LOG(U_LOG_INFO, kFunction, formatMessage(u"%1, %2, %3", u"filename, res", m_strFileName, accepted ? 0 : -1));
  return accepted ? TRUE : FALSE;
}

// Decides whether the signer found by ProcessFile is trusted. With bForInstService only the
// installer-service pinned table counts; otherwise the maker's names plus a pinned serial and key,
// or else an exact copy of the signer certificate in the trusted machine store.
BOOL CCertInfo::IsSignerTrusted(BOOL bForInstService) {
  static const WCHAR kFunction[] = u"CCertInfo::IsSignerTrusted";
  BOOL result = FALSE;
  HCERTSTORE store = nullptr;
  PCCERT_CONTEXT found = nullptr;
  UException saved;
  try {
    // Without a successful ProcessFile there is no signer context, and every branch is refused.
    if (!m_sSignerInfo.pCertContext)
      U_THROW(kFunction, u"EXCEPTION - %s", u"no info about certificate, m_sSignerInfo.pCertContext is NULL");
    // The service branch never falls back to the name rules or the store: a third-party signer is
    // refused even when the store holds its certificate.
    if (bForInstService) {
      if (!IsCertForInstService()) U_THROW(kFunction, u"EXCEPTION - %s", u"the component needs to be signed by Vemto");
      result = TRUE;
    } else if (IsOurSigner()) {
      U_LOG(U_LOG_INFO, kFunction, u"the file is signed by Vemto Networks certificate");
      result = TRUE;
    } else {
      U_LOG(U_LOG_INFO, kFunction, u"the file is signed by 3rd party certificate");
      if (!m_hCrypt32 || !m_pfnCertOpenStore || !m_pfnCertCloseStore || !m_pfnCertFindCertificateInStore)
        U_THROW(kFunction, u"EXCEPTION - %s", u"crypt32 functions not loaded");
      store = m_pfnCertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                 CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, kTrustedStore);
      if (!store)
        U_THROW(kFunction, u"EXCEPTION - %s, %s", u"CertOpenStore() failed",
                static_cast<LPCWSTR>(SGetErrorMessage(GetLastError())));
      // CERT_FIND_EXISTING matches only a certificate with the same encoded content as the
      // signer's, so another certificate from the same issuer or with the same subject is not
      // enough.
      found = m_pfnCertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_EXISTING, m_sSignerInfo.pCertContext,
                                              nullptr);
      if (!found)
        U_THROW(kFunction, u"EXCEPTION - %s, %s", u"CertFindCertificateInStore() failed",
                static_cast<LPCWSTR>(SGetErrorMessage(GetLastError())));
      U_LOG(U_LOG_INFO, kFunction, u"The signer certificate matches exactly one of the trusted certificates");
      result = TRUE;
    }
  }
  U_CATCH_BOUNDARY(kFunction, u"CCertInfo::IsSignerTrusted - EXCEPTION", saved)
  if (found && m_pfnCertFreeCertificateContext) m_pfnCertFreeCertificateContext(found);
  if (store) m_pfnCertCloseStore(store, 0);
  return result;
}

// Two name rules pair subject and issuer entries of the signing-identity tables: subject 0 or 1
// with issuer 0 or 1, or subject 2 with issuer 2 or 3. A name match alone never suffices; serial
// and public key must also match a pinned entry.
BOOL CCertInfo::IsOurSigner() {
  using namespace vemto_build_signing;
  const LPCWSTR subject = m_sSignerInfo.pwszSubjectName;
  const LPCWSTR issuer = m_sSignerInfo.pwszIssuerName;
  const bool rule1 = (SameText(subject, kCompanyNames[0]) || SameText(subject, kCompanyNames[1])) &&
                     (SameText(issuer, kCaNames[0]) || SameText(issuer, kCaNames[1]));
  const bool rule2 = SameText(subject, kCompanyNames[2]) && (SameText(issuer, kCaNames[2]) || SameText(issuer, kCaNames[3]));
  if (!rule1 && !rule2) return FALSE;
  return IsOurSerialNumberAndPubKey(m_sSignerInfo);
}

namespace {

// The pinned entries that the record's serial number and public key text match.
template <size_t N>
int CountPinnedMatches(const vemto_build_signing::PinnedSigner (&table)[N], const SignerCertInfo& info,
                       const CString& key, bool stopAtFirst, const CString& fileName) {
  // The key text is lowered before comparing, so an entry matches only when its key text equals
  // the lower-case form; serial bytes compare exactly.
  CString lowerKey = key;
  lowerKey.MakeLower();
  int matches = 0;
  for (const auto& entry : table) {
    // An entry counts only when serial length, serial bytes and key text all agree; a record with
    // no serial bytes matches nothing.
    if (entry.serialLength != info.cbSerialNumber || !info.pbSerialNumber ||
        memcmp(entry.serial, info.pbSerialNumber, entry.serialLength) != 0 || !(lowerKey == CString(entry.publicKey)))
      continue;
    ++matches;
    // With stopAtFirst the count is at most 1; otherwise every matching entry is counted and
    // logged.
    if (stopAtFirst) {
      U_LOG(U_LOG_INFO, u"CCertInfo::IsOurSerialNumberAndPubKey",
            formatMessage(u"%1, %2", u"package is signed by the trusted certificate", fileName));
      break;
    }
    U_LOG(U_LOG_INFO, u"CCertInfo::IsCertForInstService", u"package is signed by the trusted certificate");
  }
  return matches;
}

}  // namespace

// Turns the signer certificate's public key bits into hex text and checks it, with the serial,
// against the general pinned table; a failed conversion counts as no match.
BOOL CCertInfo::IsOurSerialNumberAndPubKey(const SignerCertInfo& info) {
  if (!info.pCertContext) return FALSE;
  CString key;
  if (!BitBLOBToHexStr(info.pCertContext->pCertInfo->SubjectPublicKeyInfo.PublicKey, key)) return FALSE;
  return CountPinnedMatches(vemto_build_signing::kPinnedSigners, info, key, true, m_strFileName) > 0;
}

// The same check against the installer-service table, on the signer record filled by ProcessFile;
// every match is logged, though only a count above zero matters.
BOOL CCertInfo::IsCertForInstService() {
  if (!m_sSignerInfo.pCertContext) return FALSE;
  CString key;
  if (!BitBLOBToHexStr(m_sSignerInfo.pCertContext->pCertInfo->SubjectPublicKeyInfo.PublicKey, key)) return FALSE;
  return CountPinnedMatches(vemto_build_signing::kInstallerServiceSigners, m_sSignerInfo, key, false, m_strFileName) >
         0;
}

// Decodes the first value of the unauthenticated counter-signature attribute into a newly
// allocated signer record, which the caller frees with LocalFree.
BOOL CCertInfo::GetTimeStampSignerInfo(PCMSG_SIGNER_INFO signerInfo, PCMSG_SIGNER_INFO* counterSigner) {
  static const WCHAR kFunction[] = u"CCertInfo::GetTimeStampSignerInfo";
  BOOL result = FALSE;
  UException saved;
  try {
    if (!m_hCrypt32 || !m_pfnCryptDecodeObject) {
      U_LOG(U_LOG_WARNING, kFunction, kNotAvailable);
      return FALSE;
    }
    *counterSigner = nullptr;
    const CRYPT_ATTRIBUTE* attr = FindAttribute(signerInfo->UnauthAttrs, szOID_RSA_counterSign);
    if (!attr || !attr->cValue) return FALSE;
    const CRYPT_ATTR_BLOB& value = attr->rgValue[0];
    DWORD size = 0;
    if (!m_pfnCryptDecodeObject(kEncoding, PKCS7_SIGNER_INFO, value.pbData, value.cbData, 0, nullptr, &size)) {
      U_LOG(U_LOG_WARNING, kFunction,
            formatMessage(u"Failed to get size for signer information (error: %1)", static_cast<unsigned int>(GetLastError())));
      return FALSE;
    }
    *counterSigner = static_cast<PCMSG_SIGNER_INFO>(LocalAlloc(LPTR, size));
    if (!*counterSigner) {
      U_LOG(U_LOG_WARNING, kFunction, u"Failed to allocate memory for signer information");
      return FALSE;
    }
    if (!m_pfnCryptDecodeObject(kEncoding, PKCS7_SIGNER_INFO, value.pbData, value.cbData, 0, *counterSigner, &size)) {
      U_LOG(U_LOG_WARNING, kFunction,
            formatMessage(u"Failed to get signer information for timestamp certificate (error: %1)",
                          static_cast<unsigned int>(GetLastError())));
      return FALSE;
    }
    result = TRUE;
  }
  U_CATCH_BOUNDARY(kFunction, u"CCertInfo::GetTimeStampSignerInfo", saved)
  return result;
}

// Reads the time-stamp signer's signing-time attribute, a UTC FILETIME, and converts it to local
// calendar time; date is written only when every step succeeds.
BOOL CCertInfo::GetDateOfTimeStamp(PCMSG_SIGNER_INFO counterSigner, SYSTEMTIME* date) {
  static const WCHAR kFunction[] = u"CCertInfo::GetDateOfTimeStamp";
  if (!m_hCrypt32 || !m_pfnCryptDecodeObject || !m_pfnCertFreeCertificateContext) {
    U_LOG(U_LOG_WARNING, kFunction, kNotAvailable);
    return FALSE;
  }
  const CRYPT_ATTRIBUTE* attr = FindAttribute(counterSigner->AuthAttrs, szOID_RSA_signingTime);
  if (!attr || !attr->cValue) return FALSE;
  FILETIME utc, local;
  // The decoded time has a fixed size, so one call into a stack FILETIME is enough, unlike the
  // sized two-call decodes elsewhere.
  DWORD size = sizeof utc;
  if (!m_pfnCryptDecodeObject(kEncoding, szOID_RSA_signingTime, attr->rgValue[0].pbData, attr->rgValue[0].cbData, 0,
                              &utc, &size))
    return FALSE;
  SYSTEMTIME st;
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st)) return FALSE;
  *date = st;
  return TRUE;
}

// Copies the program name and the URL or file links from the signer's authenticated opus attribute
// into info as newly allocated strings. TRUE only when the attribute was found and decoded; a
// missing attribute or failed decode only logs.
BOOL CCertInfo::GetProgAndPublisherInfo(PCMSG_SIGNER_INFO signerInfo, ProgPubInfo* info) {
  static const WCHAR kFunction[] = u"CCertInfo::GetProgAndPublisherInfo";
  BOOL result = FALSE;
  PSPC_SP_OPUS_INFO opus = nullptr;
  UException saved;
  try {
    if (!m_hCrypt32 || !m_pfnCryptDecodeObject) {
      U_LOG(U_LOG_WARNING, kFunction, kNotAvailable);
      return FALSE;
    }
    const CRYPT_ATTRIBUTE* attr = FindAttribute(signerInfo->AuthAttrs, SPC_SP_OPUS_INFO_OBJID);
    if (attr && attr->cValue) {
      const CRYPT_ATTR_BLOB& value = attr->rgValue[0];
      DWORD size = 0;
      if (!m_pfnCryptDecodeObject(kEncoding, SPC_SP_OPUS_INFO_OBJID, value.pbData, value.cbData, 0, nullptr, &size)) {
        U_LOG(U_LOG_WARNING, kFunction, u"Failed to get size of publisher information");
      } else if (!(opus = static_cast<PSPC_SP_OPUS_INFO>(LocalAlloc(LPTR, size)))) {
        U_LOG(U_LOG_WARNING, kFunction, u"Failed to allocate memory for publisher information");
      } else if (!m_pfnCryptDecodeObject(kEncoding, SPC_SP_OPUS_INFO_OBJID, value.pbData, value.cbData, 0, opus,
                                         &size)) {
        U_LOG(U_LOG_WARNING, kFunction,
              formatMessage(u"Failed to get publisher information (error: %1)", static_cast<unsigned int>(GetLastError())));
      } else {
        // Only URL and file link choices are read through pwszUrl here; any other choice, or a
        // missing link, gives nullptr.
        auto link = [this](const SPC_LINK* l) -> LPWSTR {
          if (!l || (l->dwLinkChoice != SPC_URL_LINK_CHOICE && l->dwLinkChoice != SPC_FILE_LINK_CHOICE) || !l->pwszUrl)
            return nullptr;
          return AllocWideString(l->pwszUrl);
        };
        info->pwszProgramName = opus->pwszProgramName ? AllocWideString(opus->pwszProgramName) : nullptr;
        info->pwszPublisherLink = link(opus->pPublisherInfo);
        info->pwszMoreInfoLink = link(opus->pMoreInfo);
        result = TRUE;
      }
    }
  }
  U_CATCH_BOUNDARY(kFunction, u"CCertInfo::GetProgAndPublisherInfo::EXCEPTION!!!", saved)
  LocalFree(opus);
  return result;
}
