// The certificate service's check as its RPC procedure calls it: INXService and its one
// implementation, which runs the private-key check of one call and hands back the signature.
#pragma once

#include "base/cstring.h"
#include "platform/windows.h"

// Status values of the check (and of the RPC procedure).
const LONG NX_STATUS_SUCCESS = 0x20000000;
const LONG NX_STATUS_FAILURE = 0x20000001;

class INXService {
 public:
  virtual ~INXService() = default;
  // The Base64 signature of the nonce in result and NX_STATUS_SUCCESS; else NX_STATUS_FAILURE
  // and result left empty (the reason is only logged).
  virtual LONG CheckCertificate(const CString& certInfo, const CString& rootCertInfo, const CString& nonce,
                                CString& result) = 0;
};

// Stateless: one CPrivateKeyHelperImpl per call, so calls on several threads need no lock.
class CertCheckCtrlWrapper : public INXService {
 public:
  LONG CheckCertificate(const CString& certInfo, const CString& rootCertInfo, const CString& nonce,
                        CString& result) override;
};
