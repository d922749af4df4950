#include "notarix/cert_check.h"

#include "notarix/private_key_helper.h"
#include "platform/oleauto.h"

LONG CertCheckCtrlWrapper::CheckCertificate(const CString& certInfo, const CString& rootCertInfo,
                                            const CString& nonce, CString& result) {
  CPrivateKeyHelperImpl helper;
  // _bstr_t raises _com_error when a string cannot be allocated; the procedure catches it.
  const _bstr_t nonceText(static_cast<LPCWSTR>(nonce));
  const _bstr_t rootText(static_cast<LPCWSTR>(rootCertInfo));
  const _bstr_t certText(static_cast<LPCWSTR>(certInfo));
  BSTR signedNonce = nullptr, message = nullptr;
  const HRESULT hr = helper.Verify(certText, rootText, nonceText, &signedNonce, &message);
  // Only the success message counts as a pass, whatever else Verify returned.
  const bool passed = hr == S_OK && message && CString(message) == CString(NX_MSG_INSTALLED);
  if (passed) result = CString(signedNonce, static_cast<int>(SysStringLen(signedNonce)));
  SysFreeString(signedNonce);
  SysFreeString(message);
  return passed ? NX_STATUS_SUCCESS : NX_STATUS_FAILURE;
}
