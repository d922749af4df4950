// Layer-internal: what the two packages of the security interface share. A handle's dwUpper names
// its package, dwLower is a value of that package's handle table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/sspi.h"

namespace vemto_platform {
namespace security {

enum PackageId : ULONG_PTR { kTlsPackage = 1, kNtlmPackage = 2 };

// A block the caller frees with FreeContextBuffer; null when memory is short.
void* AllocContextBuffer(size_t size);

// The first buffer of a type in a descriptor, or null.
PSecBuffer FindBuffer(PSecBufferDesc desc, ULONG type);

// Hands a token out through the first SECBUFFER_TOKEN of `output`: a new block with
// ISC_REQ_ALLOCATE_MEMORY (ISC_RET_ALLOCATED_MEMORY joins *attrs), else the caller's buffer,
// which must be large enough (SEC_E_BUFFER_TOO_SMALL). No token buffer: SEC_E_INVALID_TOKEN.
SECURITY_STATUS PutToken(PSecBufferDesc output, ULONG contextReq, const uint8_t* data, size_t size, ULONG* attrs);

// The TLS provider (schannel.cpp).
SECURITY_STATUS TlsAcquireCredentials(const SCH_CREDENTIALS* cred, PCredHandle handle);
SECURITY_STATUS TlsFreeCredentials(PCredHandle handle);
SECURITY_STATUS TlsInitializeContext(PCredHandle cred, PCtxtHandle context, const SEC_WCHAR* target, ULONG req,
                                     PSecBufferDesc input, PCtxtHandle newContext, PSecBufferDesc output,
                                     ULONG* attrs);
SECURITY_STATUS TlsDeleteContext(PCtxtHandle context);
SECURITY_STATUS TlsApplyControlToken(PCtxtHandle context, PSecBufferDesc input);
SECURITY_STATUS TlsQueryContextAttributes(PCtxtHandle context, ULONG attribute, void* buffer);
SECURITY_STATUS TlsEncryptMessage(PCtxtHandle context, PSecBufferDesc message);
SECURITY_STATUS TlsDecryptMessage(PCtxtHandle context, PSecBufferDesc message);

// The NTLM package (ntlm.cpp).
SECURITY_STATUS NtlmAcquireCredentials(const SEC_WINNT_AUTH_IDENTITY_W* identity, PCredHandle handle);
SECURITY_STATUS NtlmFreeCredentials(PCredHandle handle);
SECURITY_STATUS NtlmInitializeContext(PCredHandle cred, PCtxtHandle context, ULONG req, PSecBufferDesc input,
                                      PCtxtHandle newContext, PSecBufferDesc output, ULONG* attrs);
SECURITY_STATUS NtlmDeleteContext(PCtxtHandle context);
SECURITY_STATUS NtlmCompleteAuthToken(PCtxtHandle context);
SECURITY_STATUS NtlmQueryContextAttributes(PCtxtHandle context, ULONG attribute, void* buffer);

constexpr ULONG kNtlmMaxToken = 2888;
constexpr ULONG kTlsMaxToken = 24576;

}  // namespace security
}  // namespace vemto_platform
