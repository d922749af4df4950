// CCertInfo: the certificate library. It binds the certificate functions by name when it is
// built, and offers store access that logs its failures, certificate names and hashes, the
// client-authentication test and the code-signature checks of a file. One object per task.
#pragma once

#include "base/cstring.h"
#include "base/list.h"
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

// A named certificate context held by the tunnel stack's event handler.
class UCertContextListItem : public UObject {
 public:
  UCertContextListItem(const CString& name, PCCERT_CONTEXT context);
  ~UCertContextListItem() override;
  UCertContextListItem(const UCertContextListItem&) = delete;
  UCertContextListItem& operator=(const UCertContextListItem&) = delete;

  CString m_name;
  PCCERT_CONTEXT m_context;
};

class UCertContextList : public UObject {
 public:
  UCertContextList() = default;
  ~UCertContextList() override;
  UCertContextList(const UCertContextList&) = delete;
  UCertContextList& operator=(const UCertContextList&) = delete;

  // Adds an entry holding a copy of the name and a duplicate of the context; 1.
  int addItem(const CString& name, PCCERT_CONTEXT context);
  int getCount() const { return m_list.getCount(); }
  UCertContextListItem* getItem(int index) const { return static_cast<UCertContextListItem*>(m_list.getObject(index)); }

 private:
  UList m_list;
};
