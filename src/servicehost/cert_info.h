// CCertInfo: the certificate library. It binds the certificate functions by name when it is
// built, and offers store access that logs its failures, certificate names and hashes, the
// client-authentication test and the code-signature checks of a file. One object per task.
#pragma once

#include "base/array.h"
#include "base/cstring.h"
#include "base/hash_table.h"
#include "base/list.h"
#include "base/named_list.h"
#include "base/object.h"
#include "platform/windows.h"
#include "platform/wincrypt.h"
#include "platform/wintrust.h"

// Who signed: names, serial number (least significant byte first) and certificate. The texts,
// serial bytes and sIssuer.pbData are local memory owned by the record; pCertContext is owned
// and released with CertFreeCertificateContext.
struct SignerCertInfo {
  LPWSTR pwszIssuerName;
  LPWSTR pwszSubjectName;
  BYTE* pbSerialNumber;
  DWORD cbSerialNumber;
  PCCERT_CONTEXT pCertContext;
  CERT_NAME_BLOB sIssuer;
};

// Program name and links of a signature; each an owned local-memory text or null.
struct ProgPubInfo {
  LPWSTR pwszProgramName;
  LPWSTR pwszPublisherLink;
  LPWSTR pwszMoreInfoLink;
};

class CCertInfo {
 public:
  CCertInfo();
  virtual ~CCertInfo();
  CCertInfo(const CCertInfo&) = delete;
  CCertInfo& operator=(const CCertInfo&) = delete;

  // Empties the signature state.
  void Cleanup();

  // Store operations: the bound functions with the caller's arguments; null (false) and a
  // level-2 record when the function is not available.
  HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV_LEGACY hCryptProv,
                           DWORD dwFlags, const void* pvPara);
  BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);
  PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext);

  // Fills the names and the serial number of a certificate; true when both names were read.
  BOOL GetCertificateInfo(PCCERT_CONTEXT pCertContext, SignerCertInfo* info);
  CString GetIssuerName();
  CString GetSubjectName();

  // Bytes as upper-case hexadecimal, in order or from the last byte to the first.
  BOOL BinToHex(DWORD cbData, const BYTE* pbData, CString& out, BOOL reverse);
  BOOL BitBLOBToHexStr(const CRYPT_BIT_BLOB& blob, CString& out);
  // A zero-initialised local-memory copy, null when the allocation fails.
  LPWSTR AllocWideString(LPCWSTR text);

  // The SHA-1 hash of the certificate in upper-case hexadecimal; empty on failure.
  CString GetClientCertHash(PCCERT_CONTEXT pCertContext);
  // True when the certificate may authenticate a client.
  BOOL IsClientCertificate(PCCERT_CONTEXT pCertContext);

  // The code-signature checks, in the order a caller check runs them (see cert_info_signature.cpp).
  BOOL ProcessFile(LPCWSTR fileName);
  BOOL IsSignerTrusted(BOOL bForInstService);
  BOOL IsSignatureValid();
  BOOL IsOurSigner();
  BOOL IsOurSerialNumberAndPubKey(const SignerCertInfo& info);
  BOOL IsCertForInstService();
  BOOL GetTimeStampSignerInfo(PCMSG_SIGNER_INFO signerInfo, PCMSG_SIGNER_INFO* counterSigner);
  BOOL GetDateOfTimeStamp(PCMSG_SIGNER_INFO counterSigner, SYSTEMTIME* date);
  BOOL GetProgAndPublisherInfo(PCMSG_SIGNER_INFO signerInfo, ProgPubInfo* info);

  // ---- Lookup, matching and signing of machine certificates (the certificate service) ----
  // Every operation logs its failures and reports them by its result; none throws, except
  // GetPrivateKey, whose callers catch.

  // Find types of FindCertificateInStore beside the platform's own.
  static const DWORD kFindByIssuerAndSerial = 3;  // findPara: a CERT_INFO with Issuer and SerialNumber
  static const DWORD kFindBySubjectText = 4;      // findPara: text found in the subject, ignoring case
  // Store flags of every search: the caller's location, unprotected, read-only, existing only.
  static const DWORD kStoreOpenFlags = 0x4000C000u;

  // The first certificate of a system store (storeName, location CERT_SYSTEM_STORE_*) of that
  // kind; null when none. The caller frees it (FreeCertificateContext).
  PCCERT_CONTEXT FindCertificateInStore(const void* findPara, DWORD findType, LPCWSTR storeName, DWORD location);
  // By issuer (an X.500 text) and serial (hexadecimal, most significant byte first).
  PCCERT_CONTEXT FindCertificateByIssuerAndSerial(const CString& issuer, const CString& serial, LPCWSTR storeName,
                                                  DWORD location, DWORD nameType = CERT_X500_NAME_STR);
  // The first certificate that MatchCertificate accepts and that has not expired, else the last
  // expired one that it accepts. Rules: "FQDN", "SerialNumber", "Issuer", "SubjAltName".
  PCCERT_CONTEXT FindCertificateInStoreExt(const UPropertyList& rules, LPCWSTR storeName, DWORD location,
                                           DWORD nameType = CERT_X500_NAME_STR,
                                           DWORD encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING);
  // True when every non-empty rule holds (see cert_info_lookup.cpp).
  BOOL MatchCertificate(const CERT_INFO* info, const CString& fqdn, const CString& serial, const CString& issuerPattern,
                        const CString& sanPattern, DWORD nameType, DWORD encoding);
  // True when the whole text matches the pattern (Perl syntax, ignoring case); extracted gets
  // the first group's text (empty without one). An invalid pattern gives false.
  static BOOL RegexExtract(const CString& text, const CString& pattern, CString& extracted);
  // A name as text; empty on failure.
  CString CertNameToStrW(DWORD encoding, const CERT_NAME_BLOB* name, DWORD strType);
  // Text as a name; the caller frees name.pbData with LocalFree. errorPosition: the text from
  // where parsing stopped.
  BOOL CertStrToNameW(DWORD encoding, LPCWSTR text, DWORD strType, CERT_NAME_BLOB& name, CString& errorPosition);
  // Hexadecimal text, most significant byte first, as an integer blob (least significant byte
  // first); a trailing odd digit is ignored. The caller frees blob.pbData with LocalFree.
  static BOOL ConvertSerialNumber(const CString& text, CRYPT_INTEGER_BLOB& blob);
  // True (also for a null context or without the bound function).
  BOOL FreeCertificateContext(PCCERT_CONTEXT context);
  // The computer's fully qualified DNS name.
  CString GetComputerDnsName();

  // A certificate's private key for one signature or one presence check.
  class PrivateKey {
   public:
    PrivateKey() = default;
    ~PrivateKey() { Release(); }
    PrivateKey(PrivateKey&& other) noexcept;
    PrivateKey& operator=(PrivateKey&&) = delete;
    PrivateKey(const PrivateKey&) = delete;
    bool IsCng() const { return m_dwKeySpec == CERT_NCRYPT_KEY_SPEC; }
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE Handle() const { return m_hKey; }
    DWORD KeySpec() const { return m_dwKeySpec; }
    void Release();

   private:
    friend class CCertInfo;
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE m_hKey = 0;
    DWORD m_dwKeySpec = 0;
    BOOL m_fCallerFree = FALSE;
    FARPROC m_pfnNCryptFreeObject = nullptr;
  };
  // Acquires without user interface, CNG keys allowed, compared with the certificate's public
  // key. Throws UException on failure.
  PrivateKey GetPrivateKey(PCCERT_CONTEXT context);
  BOOL IsPrivateKeyPresent(PCCERT_CONTEXT context);
  // Signs data with the certificate's key: hash identifier 0 only (MD5, RSA PKCS #1 v1.5), the
  // signature most significant byte first.
  BOOL SignHash(PCCERT_CONTEXT context, DWORD hashId, const UByteArray& data, UByteArray& signature);
  BOOL CryptSignHash(HCRYPTPROV provider, DWORD keySpec, ALG_ID algorithm, const UByteArray& data,
                     UByteArray& signature);
  BOOL NCryptSignHash(NCRYPT_KEY_HANDLE key, LPCWSTR algorithmName, const UByteArray& data, UByteArray& signature);
  BOOL NHash(const UByteArray& data, UByteArray& digest, LPCWSTR algorithmName);
  // True when every CNG entry point is bound.
  bool IsCngUsable() const;

  // What ProcessFile recorded, for callers and tests.
  const SignerCertInfo& SignerInfo() const { return m_sSignerInfo; }
  const SignerCertInfo& TimeStampSignerInfo() const { return m_sTimeStampSignerInfo; }
  const SYSTEMTIME& TimeStampDate() const { return m_sTimeStampDate; }
  const ProgPubInfo& ProgramAndPublisher() const { return m_sProgPubInfo; }

 private:
  typedef BOOL(WINAPI* PFN_CryptMsgGetParam)(HCRYPTMSG, DWORD, DWORD, void*, DWORD*);
  typedef BOOL(WINAPI* PFN_CryptMsgClose)(HCRYPTMSG);
  typedef HCERTSTORE(WINAPI* PFN_CertOpenStore)(LPCSTR, DWORD, HCRYPTPROV_LEGACY, DWORD, const void*);
  typedef BOOL(WINAPI* PFN_CertCloseStore)(HCERTSTORE, DWORD);
  typedef BOOL(WINAPI* PFN_CertFreeCertificateContext)(PCCERT_CONTEXT);
  typedef BOOL(WINAPI* PFN_CryptQueryObject)(DWORD, const void*, DWORD, DWORD, DWORD, DWORD*, DWORD*, DWORD*,
                                             HCERTSTORE*, HCRYPTMSG*, const void**);
  typedef BOOL(WINAPI* PFN_CryptDecodeObject)(DWORD, LPCSTR, const BYTE*, DWORD, DWORD, void*, DWORD*);
  typedef PCCERT_CONTEXT(WINAPI* PFN_CertFindCertificateInStore)(HCERTSTORE, DWORD, DWORD, DWORD, const void*,
                                                                 PCCERT_CONTEXT);
  typedef DWORD(WINAPI* PFN_CertGetNameStringW)(PCCERT_CONTEXT, DWORD, DWORD, void*, LPWSTR, DWORD);
  typedef PCCERT_CONTEXT(WINAPI* PFN_CertEnumCertificatesInStore)(HCERTSTORE, PCCERT_CONTEXT);
  typedef BOOL(WINAPI* PFN_CertGetCertificateContextProperty)(PCCERT_CONTEXT, DWORD, void*, DWORD*);
  typedef BOOL(WINAPI* PFN_CertGetEnhancedKeyUsage)(PCCERT_CONTEXT, DWORD, PCERT_ENHKEY_USAGE, DWORD*);

  void BindEntryPoints();
  // Finds a certificate of the signature's store by issuer and serial number; null when absent.
  PCCERT_CONTEXT FindSubjectCertificate(HCERTSTORE store, const CERT_NAME_BLOB& issuer,
                                        const CRYPT_INTEGER_BLOB& serial);
  static void FreeSignerCertInfo(SignerCertInfo& info);

  // crypt32, in the order they are bound. Entry points that only the certificate service's
  // operations use are kept untyped: those operations type them where they call them.
  PFN_CryptMsgGetParam m_pfnCryptMsgGetParam;
  PFN_CryptMsgClose m_pfnCryptMsgClose;
  PFN_CertOpenStore m_pfnCertOpenStore;
  PFN_CertCloseStore m_pfnCertCloseStore;
  PFN_CertFreeCertificateContext m_pfnCertFreeCertificateContext;
  PFN_CryptQueryObject m_pfnCryptQueryObject;
  PFN_CryptDecodeObject m_pfnCryptDecodeObject;
  PFN_CertFindCertificateInStore m_pfnCertFindCertificateInStore;
  PFN_CertGetNameStringW m_pfnCertGetNameStringW;
  FARPROC m_pfnCertStrToNameW;
  FARPROC m_pfnCertGetCertificateChain;
  FARPROC m_pfnCertFreeCertificateChain;
  FARPROC m_pfnCertVerifyCertificateChainPolicy;
  FARPROC m_pfnCryptAcquireCertificatePrivateKey;
  FARPROC m_pfnCertSerializeCertificateStoreElement;
  FARPROC m_pfnCertAddSerializedElementToStore;
  FARPROC m_pfnCryptSignMessage;
  FARPROC m_pfnCertCompareIntegerBlob;
  FARPROC m_pfnCertSaveStore;
  FARPROC m_pfnCertAddCertificateContextToStore;
  FARPROC m_pfnCertNameToStrW;
  PFN_CertEnumCertificatesInStore m_pfnCertEnumCertificatesInStore;
  FARPROC m_pfnCryptVerifyMessageSignature;
  FARPROC m_pfnCryptVerifyDetachedMessageSignature;
  FARPROC m_pfnCertGetSubjectCertificateFromStore;
  FARPROC m_pfnCertFindExtension;
  FARPROC m_pfnCryptFormatObject;
  FARPROC m_pfnCertCreateCertificateContext;
  PFN_CertGetCertificateContextProperty m_pfnCertGetCertificateContextProperty;
  PFN_CertGetEnhancedKeyUsage m_pfnCertGetEnhancedKeyUsage;
  // The CNG primitives and key storage libraries.
  FARPROC m_pfnBCryptOpenAlgorithmProvider;
  FARPROC m_pfnBCryptCreateHash;
  FARPROC m_pfnBCryptGetProperty;
  FARPROC m_pfnBCryptHashData;
  FARPROC m_pfnBCryptFinishHash;
  FARPROC m_pfnBCryptCloseAlgorithmProvider;
  FARPROC m_pfnBCryptDestroyHash;
  FARPROC m_pfnNCryptSignHash;
  FARPROC m_pfnNCryptFreeObject;

  HMODULE m_hCrypt32;
  HMODULE m_hBcrypt;
  HMODULE m_hNcrypt;

  SignerCertInfo m_sSignerInfo;
  SignerCertInfo m_sTimeStampSignerInfo;
  SYSTEMTIME m_sTimeStampDate;
  ProgPubInfo m_sProgPubInfo;
  CString m_strFileName;
};

// True when the calling thread runs as Local System.
bool IsProcessLocalSystem();

// A named certificate context held by the tunnel stack's event handler; the item owns a
// duplicate of the context (null records "no certificate" for the name).
class UCertContextListItem : public UNamedListItem {
 public:
  UCertContextListItem(const CString& name, PCCERT_CONTEXT context);
  ~UCertContextListItem() override;
  UCertContextListItem(const UCertContextListItem&) = delete;
  UCertContextListItem& operator=(const UCertContextListItem&) = delete;

  PCCERT_CONTEXT m_context;
};

// Finding, removing and emptying are those of UNamedList.
class UCertContextList : public UNamedList {
 public:
  UCertContextList() = default;

  // Appends an entry holding a copy of the name and a duplicate of the context (none for
  // null), without looking for an existing one; 1.
  int addItem(const CString& name, PCCERT_CONTEXT context);
  UCertContextListItem* getItem(int index) const { return static_cast<UCertContextListItem*>(getNamedItem(index)); }
  // A duplicate of the item's context for the caller to free, or null for an index out of
  // range or an item without one.
  PCCERT_CONTEXT getCertContext(int index) const;
};
