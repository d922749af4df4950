/*
 * Verify bounds and logs its inputs and parses certInfo into key/value pairs. It finds the
 * certificate either by issuer and serial (an exact search, then a search by match rules) or by
 * the computer's DNS name. It then checks that the certificate's private key is present and signs
 * the decoded nonce with it. Every failure is thrown and caught in one place, which frees the
 * certificate context and writes m_RetMsg to szErrMsg. m_RetMsg starts as the not-installed
 * message and is overwritten only by specific failures or by success.
 */
#include "notarix/private_key_helper.h"

#include <memory>

#include "base/array.h"
#include "base/base64.h"
#include "base/exception.h"
#include "base/message_format.h"
#include "servicehost/cert_info.h"

namespace {

const WCHAR kMethod[] = u"CPrivateKeyHelperImpl::Verify";

// Replaces the string *out holds (if any) with a new one of text.
void StoreBstr(BSTR* out, const CString& text) {
  // A null out-pointer means no string is wanted. Any string already there is freed before being
  // replaced, so callers pass either null or a string they own.
  if (!out) return;
  if (*out) SysFreeString(*out);
  *out = SysAllocStringLen(text, static_cast<UINT>(text.GetLength()));
}

}  // namespace

CPrivateKeyHelperImpl::CPrivateKeyHelperImpl() : m_RetCode(ERROR_NOT_FOUND) {}

HRESULT CPrivateKeyHelperImpl::Verify(BSTR certInfo, BSTR rootCertInfo, BSTR nonce, BSTR* szSignedMsg,
                                      BSTR* szErrMsg) {
  // Reset on each call, so a helper reused after a success reports not-installed until this call
  // succeeds.
  m_RetCode = ERROR_NOT_FOUND;
  m_RetMsg = NX_MSG_NOT_INSTALLED;
  bool failed = false;
  std::unique_ptr<CCertInfo> certs;
  PCCERT_CONTEXT cert = nullptr;
  try {
    certs.reset(new CCertInfo());
    // Bounded before anything reads them.
    const UINT certLength = SysStringLen(certInfo), nonceLength = SysStringLen(nonce);
    // SysStringLen gives 0 for a null BSTR, so a null certInfo or nonce falls through to the
    // missing-parameters check below. A null root description is allowed.
    if (certLength > kMaxVerifyInput || (rootCertInfo && SysStringLen(rootCertInfo) > kMaxVerifyInput) ||
        nonceLength > kMaxVerifyInput)
      throw UException(E_INVALIDARG, UCutSourcePath(__FILE__), kMethod, __LINE__, u"%s invalid input parameters\n",
                       kMethod);
    // For example, a valid certInfo with an empty nonce ends here with CRYPT_E_NOT_FOUND and the
    // default not-installed message.
    if (certLength == 0 || nonceLength == 0)
      throw UException(E_INVALIDARG, UCutSourcePath(__FILE__), kMethod, __LINE__,
                       u"%s missing required input parameters\n", kMethod);

    U_LOG(U_LOG_INFO, kMethod,
          formatMessage(u"certInfo:%1, RootCertInfo:%2, Nonce: %3", static_cast<LPCWSTR>(certInfo),
                        rootCertInfo ? static_cast<LPCWSTR>(rootCertInfo) : u"", static_cast<LPCWSTR>(nonce)));
    m_CertInfo.ParsePairs(certInfo, u'&', u':');
    // A null root description parses as empty. The pairs are stored, but nothing below reads
    // m_RootCertInfo.
    m_RootCertInfo.ParsePairs(rootCertInfo ? static_cast<LPCWSTR>(rootCertInfo) : u"", u'&', u':');

    // The tests expect the default only when the key is absent: "STORE_NAME:" with an empty value
    // is not replaced by MY.
    const CString storeName = m_CertInfo.getProperty(u"STORE_NAME", u"MY");
    const CString locationText = m_CertInfo.getProperty(u"STORE_LOCATION", u"LocalMachine");
    // Exact case, anywhere in the value.
    const DWORD location =
        locationText.Find(u"CurrentUser") >= 0 ? CERT_SYSTEM_STORE_CURRENT_USER : CERT_SYSTEM_STORE_LOCAL_MACHINE;

    const CString issuer = m_CertInfo.getProperty(u"Matched_Issuer");
    // When an issuer is given, the exact search by issuer and serial runs first. If it fails, the
    // second search takes the issuer, and the serial only if non-empty, as match rules. ext
    // records which search succeeded, for the log.
    if (issuer.GetLength() != 0) {
      const CString serial = m_CertInfo.getProperty(u"Matched_SerialNumber");
      bool ext = false;
      cert = certs->FindCertificateByIssuerAndSerial(issuer, serial, storeName, location, CERT_X500_NAME_STR);
      if (!cert) {
        UPropertyList rules;
        if (serial.GetLength() != 0) rules.setProperty(u"SerialNumber", serial);
        rules.setProperty(u"Issuer", issuer);
        cert = certs->FindCertificateInStoreExt(rules, storeName, location, CERT_X500_NAME_STR,
                                                X509_ASN_ENCODING | PKCS_7_ASN_ENCODING);
        if (!cert)
          U_THROW(kMethod, u"%s FindCertificateInStore failed with error code: %x\n", kMethod, GetLastError());
        ext = true;
      }
      U_LOG(U_LOG_INFO, kMethod,
            formatMessage(u"Found a certificate with Issuer=%1 and Serial=%2 in store: %3 and location:%4%5", issuer,
                          serial, storeName, locationText, ext ? u" (ext)" : u""));
    } else {
      // Without an issuer, a MATCH_RULE other than 1 is refused. An absent rule, or one read as 1,
      // leads to the search by the computer's DNS name.
      if (m_CertInfo.findItem(u"MATCH_RULE") && m_CertInfo.getProperty(u"MATCH_RULE", 1) != 1) {
        m_RetMsg = NX_MSG_MATCH_RULE;
        U_THROW(kMethod, u"%s %s\n", kMethod, static_cast<LPCWSTR>(m_RetMsg));
      }
      const CString dnsName = certs->GetComputerDnsName();
      cert = certs->FindCertificateInStore(static_cast<LPCWSTR>(dnsName), CCertInfo::kFindBySubjectText, storeName,
                                           location);
      if (!cert) U_THROW(kMethod, u"%s FindCertificateInStore failed with error code: %x\n", kMethod, GetLastError());
      U_LOG(U_LOG_INFO, kMethod,
            formatMessage(u"Found a certificate with DNS name %1 in store: %2 and location:%3", dnsName, storeName,
                          locationText));
    }

    // The specific message is set before the throw so szErrMsg names the missing key instead of
    // the default text.
    if (!certs->IsPrivateKeyPresent(cert)) {
      m_RetMsg = NX_MSG_NO_PRIVATE_KEY;
      U_THROW(kMethod, u"%s %s", kMethod, static_cast<LPCWSTR>(m_RetMsg));
    }
    U_LOG(U_LOG_INFO, kMethod, u"The machine certificate has private key on this machine");

    UByteArray data, signature;
    // Text with no Base64 characters decodes to no bytes, and the empty message is signed; the
    // tests verify this.
    DecodeBase64(nonce, data);
    if (!certs->SignHash(cert, 0, data, signature)) {
      m_RetMsg = NX_MSG_SIGN_FAILED;
      U_THROW(kMethod, u"%s %s\n", kMethod, static_cast<LPCWSTR>(m_RetMsg));
    }
    U_LOG(U_LOG_INFO, kMethod, u"Signing message succeeded");
    // Emptied first so a signature from an earlier call cannot remain in front of the new one.
    m_SignedNonce.Empty();
    EncodeBase64(signature.GetData(), signature.GetSize(), m_SignedNonce);
    // szSignedMsg is written only here, on success. After a failure it keeps whatever string the
    // caller passed in.
    StoreBstr(szSignedMsg, m_SignedNonce);

    m_RetCode = 0;
    m_RetMsg = NX_MSG_INSTALLED;
    U_LOG(U_LOG_INFO, kMethod, u"Private key verification succeed, set return code and message");
  }
  U_CATCH_FORCED_UNWIND
  catch (const UBreakException&) {
    failed = true;
  } catch (...) {
    failed = true;
    ULogCaught(__FILE__, __LINE__, kMethod, kMethod);
  }
  // The context is freed while certs still exists, which is why this comes before the reset below.
  if (cert && certs) certs->FreeCertificateContext(cert);
  StoreBstr(szErrMsg, m_RetMsg);
  certs.reset();
  // Every failure maps to the same HRESULT, so the text in szErrMsg is what tells them apart.
  return failed ? CRYPT_E_NOT_FOUND : S_OK;
}
