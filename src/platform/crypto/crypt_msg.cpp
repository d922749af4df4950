// Signed messages behind HCRYPTMSG handles, and CryptQueryObject, which finds the message
// embedded in a signed file.
#include <fcntl.h>


#include "platform/crypto/crypt_flat.h"
#include "platform/crypto/crypt_internal.h"
#include "platform/errors.h"
#include "platform/handle_table.h"
#include "platform/paths.h"
#include "platform/crypto/signed_file.h"
#include "platform/crypto/signed_message.h"
#include "platform/kernel/syserror.h"

namespace vemto_platform {

namespace {

// One parsed message per HCRYPTMSG handle.
struct CryptMsg {
  CmsSignedMessage message;
};

// Allocated once and never freed, so no destructor runs on the table at exit. The table hands back
// shared pointers, so a message found by one call stays alive even if its handle is closed
// meanwhile.
HandleTable<CryptMsg, HCRYPTMSG>& Messages() {
  static auto* table = new HandleTable<CryptMsg, HCRYPTMSG>;
  return *table;
}

}  // namespace

// Converts the Windows path, then opens read-only, retrying while interrupted. On failure it
// returns an empty descriptor and sets *error to the Win32 error for errno on that path.
ScopedFd OpenSignedFile(const WCHAR* windowsPath, DWORD* error) {
  std::string path;
  if (!LinuxPathFromWindows(windowsPath, &path, error)) return ScopedFd();
  ScopedFd fd(RetryOnEintr([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) *error = Win32ErrorForPath(errno, path);
  return fd;
}

}  // namespace vemto_platform

// Only embedded PKCS #7 signatures in binary form, read from a file, are supported.
BOOL CryptQueryObject(DWORD dwObjectType, const void* pvObject, DWORD dwExpectedContentTypeFlags,
                      DWORD dwExpectedFormatTypeFlags, DWORD, DWORD* pdwMsgAndCertEncodingType, DWORD* pdwContentType,
                      DWORD* pdwFormatType, HCERTSTORE* phCertStore, HCRYPTMSG* phMsg, const void** ppvContext) {
  using namespace vemto_platform;
  // The outputs are cleared first, so every failure leaves them null.
  if (phCertStore) *phCertStore = nullptr;
  if (phMsg) *phMsg = nullptr;
  if (ppvContext) *ppvContext = nullptr;
  if (dwObjectType != CERT_QUERY_OBJECT_FILE || !(dwExpectedContentTypeFlags & CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED) ||
      !(dwExpectedFormatTypeFlags & CERT_QUERY_FORMAT_FLAG_BINARY)) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  DWORD error = 0;
  SignedFileLayout layout;
  {
    ScopedFd fd = OpenSignedFile(static_cast<const WCHAR*>(pvObject), &error);
    if (!fd) {
      SetLastError(error);
      return FALSE;
    }
    FdSource source(fd.get());
    error = ReadSignedFileLayout(source, &layout);
  }
  // A file of unknown form, or a known form without a signature, is reported as CRYPT_E_NO_MATCH.
  // Other layout errors pass through unchanged.
  if (error == static_cast<DWORD>(TRUST_E_SUBJECT_FORM_UNKNOWN) || (!error && !layout.signedFile)) {
    SetLastError(static_cast<DWORD>(CRYPT_E_NO_MATCH));
    return FALSE;
  }
  // Errors from parsing the signature bytes are returned as they are, for example an ASN.1 tag
  // error.
  auto msg = std::make_shared<CryptMsg>();
  if (!error) error = ParseSignedMessage(layout.signature.data(), layout.signature.size(), &msg->message);
  if (error) {
    SetLastError(error);
    return FALSE;
  }
  if (pdwMsgAndCertEncodingType) *pdwMsgAndCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  if (pdwContentType) *pdwContentType = CERT_QUERY_CONTENT_PKCS7_SIGNED_EMBED;
  if (pdwFormatType) *pdwFormatType = CERT_QUERY_FORMAT_BINARY;
  // The store holds the certificates carried inside the message.
  if (phCertStore) *phCertStore = NewMemoryStore(msg->message.certificates);
  // The handle is added only after every check has passed, so a failed query leaves no handle
  // behind.
  if (phMsg) *phMsg = Messages().Add(msg);
  return TRUE;
}

// Answers the signer count and signer info through the Flat size protocol: a null buffer reports
// the size, and a short one fails with ERROR_MORE_DATA.
BOOL CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData, DWORD* pcbData) {
  using namespace vemto_platform;
  std::shared_ptr<CryptMsg> msg = Messages().Find(hCryptMsg);
  if (!msg) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const auto& signers = msg->message.signers;
  switch (dwParamType) {
    case CMSG_SIGNER_COUNT_PARAM:
      return FlatResult(
          [&](Flat& f) { *f.Struct<DWORD>() = static_cast<DWORD>(signers.size()); }, pvData, pcbData);
    case CMSG_SIGNER_INFO_PARAM:
      // dwIndex must name an existing signer: with one signer, index 1 gives
      // CRYPT_E_INVALID_INDEX.
      if (dwIndex >= signers.size()) {
        SetLastError(static_cast<DWORD>(CRYPT_E_INVALID_INDEX));
        return FALSE;
      }
      return WriteSignerInfo(signers[dwIndex], pvData, pcbData);
    default:
      SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
      return FALSE;
  }
}

// Closing a null handle succeeds. An unknown or already closed handle fails with
// ERROR_INVALID_HANDLE.
BOOL CryptMsgClose(HCRYPTMSG hCryptMsg) {
  if (!hCryptMsg) return TRUE;
  if (!vemto_platform::Messages().Remove(hCryptMsg)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
