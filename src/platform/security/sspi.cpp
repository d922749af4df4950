// The function table and the calls that pick a package: by name for credentials and package
// information, by the handle's package for everything else.
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/security/security_internal.h"
#include "platform/sspi.h"

namespace vemto_platform {
namespace security {

namespace {

// The fixed description from which each SecPkgInfoW handed out is built.
struct PackageInfo {
  const char16_t* name;
  const char16_t* comment;
  ULONG capabilities;
  USHORT rpcId;
  ULONG maxToken;
};

// SECPKG_FLAG_ values: integrity, privacy, connection, multiple legs, client only ... as the
// packages offer them here.
const PackageInfo kPackages[] = {
    {NTLMSP_NAME_W, u"NTLM Security Package", 0x00082B37u, 10, kNtlmMaxToken},
    {UNISP_NAME_W, u"Schannel Security Package", 0x107B3u, 14, kTlsMaxToken},
};

// Compares case-insensitively for ASCII letters only, so u"ntlm" matches u"NTLM". A null name
// never matches, and `b` must be null-terminated.
bool SameName(const SEC_WCHAR* a, const char16_t* b) {
  if (!a) return false;
  for (;; ++a, ++b) {
    char16_t x = *a, y = *b;
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
    if (!x) return true;
  }
}

size_t Length(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// Package records and their texts in one block.
PSecPkgInfoW NewPackageList(const PackageInfo* packages, size_t count) {
  // The records come first, then each name and comment with their terminators. For example, a
  // 4-unit name and a 21-unit comment add 27 WCHARs.
  size_t size = count * sizeof(SecPkgInfoW);
  for (size_t i = 0; i < count; ++i)
    size += (Length(packages[i].name) + Length(packages[i].comment) + 2) * sizeof(WCHAR);
  auto* block = static_cast<uint8_t*>(AllocContextBuffer(size));
  if (!block) return nullptr;
  auto* infos = reinterpret_cast<SecPkgInfoW*>(block);
  // The text lives in the same block as the records, so one FreeContextBuffer releases names and
  // comments together.
  auto* text = reinterpret_cast<WCHAR*>(block + count * sizeof(SecPkgInfoW));
  for (size_t i = 0; i < count; ++i) {
    const PackageInfo& p = packages[i];
    infos[i].fCapabilities = p.capabilities;
    infos[i].wVersion = 1;
    infos[i].wRPCID = p.rpcId;
    infos[i].cbMaxToken = p.maxToken;
    for (const char16_t* s : {p.name, p.comment}) {
      size_t n = Length(s) + 1;
      memcpy(text, s, n * sizeof(WCHAR));
      (s == p.name ? infos[i].Name : infos[i].Comment) = text;
      text += n;
    }
  }
  return infos;
}

// A null handle, or one tagged for the other package, does not match.
bool IsHandle(PSecHandle h, PackageId id) { return h && h->dwUpper == id; }

}  // namespace

// A zero-byte request becomes one byte, so success always gives a non-null block that
// FreeContextBuffer can free.
void* AllocContextBuffer(size_t size) { return malloc(size ? size : 1); }

PSecBuffer FindBuffer(PSecBufferDesc desc, ULONG type) {
  if (!desc || !desc->pBuffers) return nullptr;
  for (ULONG i = 0; i < desc->cBuffers; ++i)
    if (desc->pBuffers[i].BufferType == type) return &desc->pBuffers[i];
  return nullptr;
}

SECURITY_STATUS PutToken(PSecBufferDesc output, ULONG contextReq, const uint8_t* data, size_t size, ULONG* attrs) {
  PSecBuffer token = FindBuffer(output, SECBUFFER_TOKEN);
  if (!token) return SEC_E_INVALID_TOKEN;
  if (contextReq & ISC_REQ_ALLOCATE_MEMORY) {
    token->pvBuffer = nullptr;
    token->cbBuffer = 0;
    // An empty token with ISC_REQ_ALLOCATE_MEMORY leaves a null buffer of 0 bytes and does not set
    // ISC_RET_ALLOCATED_MEMORY.
    if (size == 0) return SEC_E_OK;
    token->pvBuffer = AllocContextBuffer(size);
    if (!token->pvBuffer) return SEC_E_INSUFFICIENT_MEMORY;
    if (attrs) *attrs |= ISC_RET_ALLOCATED_MEMORY;
  } else if (!token->pvBuffer || token->cbBuffer < size) {
    return SEC_E_BUFFER_TOO_SMALL;
  }
  if (size) memcpy(token->pvBuffer, data, size);
  // In the caller's own buffer, cbBuffer drops from its capacity to the token's actual length.
  token->cbBuffer = static_cast<ULONG>(size);
  return SEC_E_OK;
}

}  // namespace security
}  // namespace vemto_platform

using namespace vemto_platform::security;

SECURITY_STATUS WINAPI EnumerateSecurityPackagesW(ULONG* pcPackages, PSecPkgInfoW* ppPackageInfo) {
  if (!pcPackages || !ppPackageInfo) return SEC_E_INTERNAL_ERROR;
  *ppPackageInfo = NewPackageList(kPackages, sizeof(kPackages) / sizeof(kPackages[0]));
  if (!*ppPackageInfo) return SEC_E_INSUFFICIENT_MEMORY;
  *pcPackages = sizeof(kPackages) / sizeof(kPackages[0]);
  return SEC_E_OK;
}

SECURITY_STATUS WINAPI QuerySecurityPackageInfoW(SEC_WCHAR* pszPackageName, PSecPkgInfoW* ppPackageInfo) {
  if (!ppPackageInfo) return SEC_E_INTERNAL_ERROR;
  *ppPackageInfo = nullptr;
  // Package names are matched case-insensitively, and the first match is returned as a one-record
  // block.
  for (const PackageInfo& p : kPackages) {
    if (!SameName(pszPackageName, p.name)) continue;
    *ppPackageInfo = NewPackageList(&p, 1);
    return *ppPackageInfo ? SEC_E_OK : SEC_E_INSUFFICIENT_MEMORY;
  }
  return SEC_E_SECPKG_NOT_FOUND;
}

SECURITY_STATUS WINAPI AcquireCredentialsHandleW(SEC_WCHAR*, SEC_WCHAR* pszPackage, ULONG fCredentialUse, void*,
                                                 void* pAuthData, SEC_GET_KEY_FN, void*, PCredHandle phCredential,
                                                 PTimeStamp ptsExpiry) {
  if (!phCredential) return SEC_E_INTERNAL_ERROR;
  // The expiry is written even when the call fails.
  if (ptsExpiry) {
    // Credentials here never expire: the largest time, as Windows reports for such.
    ptsExpiry->LowPart = 0xFFFFFFFFu;
    ptsExpiry->HighPart = 0x7FFFFFFF;
  }
  const bool tls = SameName(pszPackage, UNISP_NAME_W);
  const bool ntlm = SameName(pszPackage, NTLMSP_NAME_W);
  if (!tls && !ntlm) return SEC_E_SECPKG_NOT_FOUND;
  // Only client-side credentials exist. Inbound or combined use is refused for both packages.
  if (fCredentialUse != SECPKG_CRED_OUTBOUND) return SEC_E_UNSUPPORTED_FUNCTION;
  // pAuthData is read as the chosen package's credential type, and null is passed on unchanged.
  if (tls) return TlsAcquireCredentials(static_cast<const SCH_CREDENTIALS*>(pAuthData), phCredential);
  return NtlmAcquireCredentials(static_cast<const SEC_WINNT_AUTH_IDENTITY_W*>(pAuthData), phCredential);
}

SECURITY_STATUS WINAPI FreeCredentialsHandle(PCredHandle phCredential) {
  if (IsHandle(phCredential, kTlsPackage)) return TlsFreeCredentials(phCredential);
  if (IsHandle(phCredential, kNtlmPackage)) return NtlmFreeCredentials(phCredential);
  return SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS WINAPI InitializeSecurityContextW(PCredHandle phCredential, PCtxtHandle phContext,
                                                  SEC_WCHAR* pszTargetName, ULONG fContextReq, ULONG, ULONG,
                                                  PSecBufferDesc pInput, ULONG, PCtxtHandle phNewContext,
                                                  PSecBufferDesc pOutput, ULONG* pfContextAttr, PTimeStamp ptsExpiry) {
  // Zeroed first, because the packages only OR flags into the attributes.
  if (pfContextAttr) *pfContextAttr = 0;
  if (ptsExpiry) {
    ptsExpiry->LowPart = 0xFFFFFFFFu;
    ptsExpiry->HighPart = 0x7FFFFFFF;
  }
  // The package is the context's when there is one, else the credentials'.
  PSecHandle which = phContext ? phContext : phCredential;
  // On the first call phContext is null and the credentials' tag picks the package. Later calls
  // follow the context's own tag.
  if (IsHandle(which, kTlsPackage))
    return TlsInitializeContext(phCredential, phContext, pszTargetName, fContextReq, pInput, phNewContext, pOutput,
                                pfContextAttr);
  if (IsHandle(which, kNtlmPackage))
    return NtlmInitializeContext(phCredential, phContext, fContextReq, pInput, phNewContext, pOutput, pfContextAttr);
  return SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS WINAPI CompleteAuthToken(PCtxtHandle phContext, PSecBufferDesc) {
  if (IsHandle(phContext, kNtlmPackage)) return NtlmCompleteAuthToken(phContext);
  // TLS tokens need no completion step, so a TLS context gets "unsupported" rather than "invalid
  // handle".
  if (IsHandle(phContext, kTlsPackage)) return SEC_E_UNSUPPORTED_FUNCTION;
  return SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS WINAPI DeleteSecurityContext(PCtxtHandle phContext) {
  if (IsHandle(phContext, kTlsPackage)) return TlsDeleteContext(phContext);
  if (IsHandle(phContext, kNtlmPackage)) return NtlmDeleteContext(phContext);
  return SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS WINAPI ApplyControlToken(PCtxtHandle phContext, PSecBufferDesc pInput) {
  if (IsHandle(phContext, kTlsPackage)) return TlsApplyControlToken(phContext, pInput);
  if (IsHandle(phContext, kNtlmPackage)) return SEC_E_UNSUPPORTED_FUNCTION;
  return SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS WINAPI QueryContextAttributesW(PCtxtHandle phContext, ULONG ulAttribute, void* pBuffer) {
  if (!pBuffer) return SEC_E_INTERNAL_ERROR;
  if (IsHandle(phContext, kTlsPackage)) return TlsQueryContextAttributes(phContext, ulAttribute, pBuffer);
  if (IsHandle(phContext, kNtlmPackage)) return NtlmQueryContextAttributes(phContext, ulAttribute, pBuffer);
  return SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS WINAPI FreeContextBuffer(PVOID pvContextBuffer) {
  // The only release for blocks from AllocContextBuffer, which come from malloc. A null pointer is
  // harmless.
  free(pvContextBuffer);
  return SEC_E_OK;
}

SECURITY_STATUS WINAPI EncryptMessage(PCtxtHandle phContext, ULONG, PSecBufferDesc pMessage, ULONG) {
  // QOP and sequence number are ignored. TLS keeps its own record sequence.
  if (IsHandle(phContext, kTlsPackage)) return TlsEncryptMessage(phContext, pMessage);
  if (IsHandle(phContext, kNtlmPackage)) return SEC_E_UNSUPPORTED_FUNCTION;
  return SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS WINAPI DecryptMessage(PCtxtHandle phContext, PSecBufferDesc pMessage, ULONG, ULONG* pfQOP) {
  // No quality-of-protection flags are ever reported.
  if (pfQOP) *pfQOP = 0;
  if (IsHandle(phContext, kTlsPackage)) return TlsDecryptMessage(phContext, pMessage);
  if (IsHandle(phContext, kNtlmPackage)) return SEC_E_UNSUPPORTED_FUNCTION;
  return SEC_E_INVALID_HANDLE;
}

PSecurityFunctionTableW WINAPI InitSecurityInterfaceW() {
  // Built once on first call. Members not set here remain null from the value initialisation.
  static SecurityFunctionTableW table = [] {
    SecurityFunctionTableW t{};
    t.dwVersion = SECURITY_SUPPORT_PROVIDER_INTERFACE_VERSION;
    t.EnumerateSecurityPackagesW = &EnumerateSecurityPackagesW;
    t.AcquireCredentialsHandleW = &AcquireCredentialsHandleW;
    t.FreeCredentialsHandle = &FreeCredentialsHandle;
    t.InitializeSecurityContextW = &InitializeSecurityContextW;
    t.CompleteAuthToken = &CompleteAuthToken;
    t.DeleteSecurityContext = &DeleteSecurityContext;
    t.ApplyControlToken = &ApplyControlToken;
    t.QueryContextAttributesW = &QueryContextAttributesW;
    t.FreeContextBuffer = &FreeContextBuffer;
    t.QuerySecurityPackageInfoW = &QuerySecurityPackageInfoW;
    t.EncryptMessage = &EncryptMessage;
    t.DecryptMessage = &DecryptMessage;
    return t;
  }();
  return &table;
}
