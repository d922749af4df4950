// WinVerifyTrust: the generic verify action on a file, against the machine's "Root" store.
#include <cstring>
#include <ctime>

#include "platform/crypto/crypt_internal.h"
#include "platform/errors.h"
#include "platform/crypto/signed_file.h"
#include "platform/wintrust.h"

// Verifies a file's signature through the generic verify action only. Any other action GUID gives
// TRUST_E_PROVIDER_UNKNOWN. The data must be large enough to reach dwProvFlags, and it must name a
// file with a path, or the call gives E_INVALIDARG. A catalog, any revocation check or a state
// action other than ignore gives E_NOTIMPL. If the file cannot be opened as a signed file, the
// call returns TRUST_E_NOSIGNATURE and leaves the open error as the last error. Otherwise the
// signature is checked against the local machine's "Root" store at the current time, and the
// result is also set as the last error.
LONG WinVerifyTrust(HWND, GUID* pgActionID, LPVOID pWVTData) {
  using namespace vemto_platform;
  static const GUID kGenericVerifyV2 = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  auto fail = [](LONG result) {
    SetLastError(static_cast<DWORD>(result));
    return result;
  };
  if (!pgActionID || memcmp(pgActionID, &kGenericVerifyV2, sizeof(GUID)) != 0) return fail(TRUST_E_PROVIDER_UNKNOWN);
  auto* data = static_cast<WINTRUST_DATA*>(pWVTData);
  if (!data || data->cbStruct < offsetof(WINTRUST_DATA, dwProvFlags) + sizeof(DWORD)) return fail(E_INVALIDARG);
  if (data->dwUnionChoice != WTD_CHOICE_FILE || data->fdwRevocationChecks != WTD_REVOKE_NONE ||
      data->dwStateAction != WTD_STATEACTION_IGNORE)
    return fail(E_NOTIMPL);
  const WINTRUST_FILE_INFO* file = data->pFile;
  if (!file || file->cbStruct < offsetof(WINTRUST_FILE_INFO, hFile) + sizeof(HANDLE) || !file->pcwszFilePath)
    return fail(E_INVALIDARG);

  DWORD error = 0;
  ScopedFd fd = OpenSignedFile(file->pcwszFilePath, &error);
  if (!fd) {
    // As on Windows: no signature could be found, and the last error says why.
    SetLastError(error);
    return TRUST_E_NOSIGNATURE;
  }
  FdSource source(fd.get());
  const LONG result = VerifyFileSignature(source, SystemStoreCertificates(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"Root"),
                                          static_cast<int64_t>(time(nullptr)));
  SetLastError(static_cast<DWORD>(result));
  return result;
}
