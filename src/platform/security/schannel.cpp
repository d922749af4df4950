#include "platform/security/security_internal.h"

namespace vemto_platform {
namespace security {

SECURITY_STATUS TlsAcquireCredentials(const SCH_CREDENTIALS*, PCredHandle) { return SEC_E_SECPKG_NOT_FOUND; }
SECURITY_STATUS TlsFreeCredentials(PCredHandle) { return SEC_E_INVALID_HANDLE; }
SECURITY_STATUS TlsInitializeContext(PCredHandle, PCtxtHandle, const SEC_WCHAR*, ULONG, PSecBufferDesc, PCtxtHandle,
                                     PSecBufferDesc, ULONG*) {
  return SEC_E_INVALID_HANDLE;
}
SECURITY_STATUS TlsDeleteContext(PCtxtHandle) { return SEC_E_INVALID_HANDLE; }
SECURITY_STATUS TlsApplyControlToken(PCtxtHandle, PSecBufferDesc) { return SEC_E_INVALID_HANDLE; }
SECURITY_STATUS TlsQueryContextAttributes(PCtxtHandle, ULONG, void*) { return SEC_E_INVALID_HANDLE; }
SECURITY_STATUS TlsEncryptMessage(PCtxtHandle, PSecBufferDesc) { return SEC_E_INVALID_HANDLE; }
SECURITY_STATUS TlsDecryptMessage(PCtxtHandle, PSecBufferDesc) { return SEC_E_INVALID_HANDLE; }

}  // namespace security
}  // namespace vemto_platform
