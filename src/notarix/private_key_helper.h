// CPrivateKeyHelperImpl: is the machine certificate a caller describes installed here with a
// private key this service can use? It answers by signing the caller's nonce with that key.
#pragma once

#include "base/cstring.h"
#include "base/hash_table.h"
#include "platform/oleauto.h"
#include "platform/windows.h"

// The result messages handed back through szErrMsg.
#define NX_MSG_NOT_INSTALLED u"The specified certificate is NOT installed on the client computer.\n"
#define NX_MSG_INSTALLED u"The specified certificate is installed on the client computer.\n"
#define NX_MSG_MATCH_RULE u"The specified match rule is not supported.\n"
#define NX_MSG_NO_PRIVATE_KEY                                                        \
  u"The private key of the certificate is not present on the client computer \n OR " \
  u"not accessible to current user account.\n"
#define NX_MSG_SIGN_FAILED u"Failed to sign the message.\n"

// Longest certificate description, root-certificate description and nonce, in UTF-16 units.
const UINT kMaxVerifyInput = 10240;

class CPrivateKeyHelperImpl {
 public:
  CPrivateKeyHelperImpl();
  CPrivateKeyHelperImpl(const CPrivateKeyHelperImpl&) = delete;
  CPrivateKeyHelperImpl& operator=(const CPrivateKeyHelperImpl&) = delete;

  // certInfo: "&"-separated "key:value" entries (STORE_NAME, STORE_LOCATION, Matched_Issuer,
  // Matched_SerialNumber, MATCH_RULE); rootCertInfo (may be null) is only parsed; nonce: the
  // Base64 text of the bytes to sign. *szSignedMsg receives the Base64 signature on success,
  // *szErrMsg always the result message; earlier strings in either are freed. 0 on success,
  // else CRYPT_E_NOT_FOUND whatever the failure.
  HRESULT Verify(BSTR certInfo, BSTR rootCertInfo, BSTR nonce, BSTR* szSignedMsg, BSTR* szErrMsg);

 private:
  UPropertyList m_CertInfo;
  UPropertyList m_RootCertInfo;
  LONG m_RetCode;
  CString m_RetMsg;
  CString m_SignedNonce;
};
