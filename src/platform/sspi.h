// The security package interface: one function table (InitSecurityInterfaceW, bound by name from
// "secur32.dll" or "security.dll") over two packages of the layer's own:
// - "Microsoft Unified Security Protocol Provider": TLS as a client over OpenSSL with memory BIOs
//   (security/schannel.cpp). Tokens and records are whole TLS records; a renegotiation or a
//   TLS 1.3 post-handshake message that needs an answer is reported by DecryptMessage as
//   SEC_I_RENEGOTIATE, and the next InitializeSecurityContextW hands out the answer.
// - "NTLM": the client side of NTLM with the NTLMv2 response only (security/ntlm.cpp).
//
// Functions return SECURITY_STATUS values and leave the last error alone. Buffers the package
// hands out (ISC_REQ_ALLOCATE_MEMORY tokens, package lists, issuer lists) are freed with
// FreeContextBuffer.
//
// Not part of platform/windows.h, as platform/wincrypt.h is not.
#pragma once

#include "platform/cng.h"
#include "platform/types.h"
#include "platform/wincrypt.h"

typedef WCHAR SEC_WCHAR;

typedef struct _SecHandle {
  ULONG_PTR dwLower;
  ULONG_PTR dwUpper;
} SecHandle, *PSecHandle;
typedef SecHandle CredHandle, *PCredHandle;
typedef SecHandle CtxtHandle, *PCtxtHandle;

typedef struct _SECURITY_INTEGER {
  DWORD LowPart;
  LONG HighPart;
} SECURITY_INTEGER, *PSECURITY_INTEGER, TimeStamp, *PTimeStamp;

typedef struct _SecBuffer {
  ULONG cbBuffer;
  ULONG BufferType;
  void* pvBuffer;
} SecBuffer, *PSecBuffer;

typedef struct _SecBufferDesc {
  ULONG ulVersion;
  ULONG cBuffers;
  PSecBuffer pBuffers;
} SecBufferDesc, *PSecBufferDesc;

typedef struct _SecPkgInfoW {
  ULONG fCapabilities;
  USHORT wVersion;
  USHORT wRPCID;
  ULONG cbMaxToken;
  SEC_WCHAR* Name;
  SEC_WCHAR* Comment;
} SecPkgInfoW, *PSecPkgInfoW;

typedef struct _SEC_WINNT_AUTH_IDENTITY_W {
  USHORT* User;
  ULONG UserLength;  // characters, without the terminator
  USHORT* Domain;
  ULONG DomainLength;
  USHORT* Password;
  ULONG PasswordLength;
  ULONG Flags;
} SEC_WINNT_AUTH_IDENTITY_W, *PSEC_WINNT_AUTH_IDENTITY_W;

#define SEC_WINNT_AUTH_IDENTITY_ANSI 0x1u
#define SEC_WINNT_AUTH_IDENTITY_UNICODE 0x2u

typedef void(WINAPI* SEC_GET_KEY_FN)(void* Arg, void* Principal, ULONG KeyVer, void** Key, SECURITY_STATUS* Status);

// Results.
#define SEC_E_OK static_cast<SECURITY_STATUS>(0x00000000L)
#define SEC_E_INSUFFICIENT_MEMORY static_cast<SECURITY_STATUS>(0x80090300L)
#define SEC_E_INVALID_HANDLE static_cast<SECURITY_STATUS>(0x80090301L)
#define SEC_E_UNSUPPORTED_FUNCTION static_cast<SECURITY_STATUS>(0x80090302L)
#define SEC_E_TARGET_UNKNOWN static_cast<SECURITY_STATUS>(0x80090303L)
#define SEC_E_INTERNAL_ERROR static_cast<SECURITY_STATUS>(0x80090304L)
#define SEC_E_SECPKG_NOT_FOUND static_cast<SECURITY_STATUS>(0x80090305L)
#define SEC_E_INVALID_TOKEN static_cast<SECURITY_STATUS>(0x80090308L)
#define SEC_E_OUT_OF_SEQUENCE static_cast<SECURITY_STATUS>(0x80090310L)
#define SEC_E_MESSAGE_ALTERED static_cast<SECURITY_STATUS>(0x8009030FL)
#define SEC_E_NO_CREDENTIALS static_cast<SECURITY_STATUS>(0x8009030EL)
#define SEC_E_UNKNOWN_CREDENTIALS static_cast<SECURITY_STATUS>(0x8009030DL)
#define SEC_E_INCOMPLETE_MESSAGE static_cast<SECURITY_STATUS>(0x80090318L)
#define SEC_E_BUFFER_TOO_SMALL static_cast<SECURITY_STATUS>(0x80090321L)
// SEC_E_WRONG_PRINCIPAL is in platform/rpc.h.
#define SEC_E_ILLEGAL_MESSAGE static_cast<SECURITY_STATUS>(0x80090326L)
#define SEC_E_CERT_UNKNOWN static_cast<SECURITY_STATUS>(0x80090327L)
#define SEC_E_CERT_EXPIRED static_cast<SECURITY_STATUS>(0x80090328L)
#define SEC_E_ENCRYPT_FAILURE static_cast<SECURITY_STATUS>(0x80090329L)
#define SEC_E_DECRYPT_FAILURE static_cast<SECURITY_STATUS>(0x80090330L)
#define SEC_E_ALGORITHM_MISMATCH static_cast<SECURITY_STATUS>(0x80090331L)
#define SEC_E_CONTEXT_EXPIRED static_cast<SECURITY_STATUS>(0x80090317L)
#define SEC_E_UNTRUSTED_ROOT static_cast<SECURITY_STATUS>(0x80090325L)
#define SEC_I_CONTINUE_NEEDED static_cast<SECURITY_STATUS>(0x00090312L)
#define SEC_I_COMPLETE_NEEDED static_cast<SECURITY_STATUS>(0x00090313L)
#define SEC_I_CONTEXT_EXPIRED static_cast<SECURITY_STATUS>(0x00090317L)
#define SEC_I_INCOMPLETE_CREDENTIALS static_cast<SECURITY_STATUS>(0x00090320L)
#define SEC_I_RENEGOTIATE static_cast<SECURITY_STATUS>(0x00090321L)

// Buffer types.
#define SECBUFFER_VERSION 0u
#define SECBUFFER_EMPTY 0u
#define SECBUFFER_DATA 1u
#define SECBUFFER_TOKEN 2u
#define SECBUFFER_MISSING 4u
#define SECBUFFER_EXTRA 5u
#define SECBUFFER_STREAM_TRAILER 6u
#define SECBUFFER_STREAM_HEADER 7u
#define SECBUFFER_ALERT 17u

// Credential use, data representation.
#define SECPKG_CRED_INBOUND 0x1u
#define SECPKG_CRED_OUTBOUND 0x2u
#define SECURITY_NATIVE_DREP 0x10u
#define SECURITY_NETWORK_DREP 0x0u

// Context requests and attributes (the ISC_RET_ values mirror the requests).
#define ISC_REQ_DELEGATE 0x00000001u
#define ISC_REQ_MUTUAL_AUTH 0x00000002u
#define ISC_REQ_REPLAY_DETECT 0x00000004u
#define ISC_REQ_SEQUENCE_DETECT 0x00000008u
#define ISC_REQ_CONFIDENTIALITY 0x00000010u
#define ISC_REQ_ALLOCATE_MEMORY 0x00000100u
#define ISC_REQ_CONNECTION 0x00000800u
#define ISC_REQ_EXTENDED_ERROR 0x00004000u
#define ISC_REQ_STREAM 0x00008000u
#define ISC_REQ_MANUAL_CRED_VALIDATION 0x00080000u
#define ISC_RET_REPLAY_DETECT 0x00000004u
#define ISC_RET_SEQUENCE_DETECT 0x00000008u
#define ISC_RET_CONFIDENTIALITY 0x00000010u
#define ISC_RET_ALLOCATED_MEMORY 0x00000100u
#define ISC_RET_CONNECTION 0x00000800u
#define ISC_RET_EXTENDED_ERROR 0x00004000u
#define ISC_RET_STREAM 0x00008000u

// Context attributes.
#define SECPKG_ATTR_SIZES 0u
#define SECPKG_ATTR_STREAM_SIZES 4u
#define SECPKG_ATTR_REMOTE_CERT_CONTEXT 0x53u
#define SECPKG_ATTR_ISSUER_LIST_EX 0x59u
#define SECPKG_ATTR_CONNECTION_INFO 0x5Au
#define SECPKG_ATTR_CIPHER_INFO 0x64u

typedef struct _SecPkgContext_Sizes {
  ULONG cbMaxToken;
  ULONG cbMaxSignature;
  ULONG cbBlockSize;
  ULONG cbSecurityTrailer;
} SecPkgContext_Sizes;

typedef struct _SecPkgContext_StreamSizes {
  ULONG cbHeader;
  ULONG cbTrailer;
  ULONG cbMaximumMessage;
  ULONG cBuffers;
  ULONG cbBlockSize;
} SecPkgContext_StreamSizes, *PSecPkgContext_StreamSizes;

typedef struct _SecPkgContext_IssuerListInfoEx {
  PCERT_NAME_BLOB aIssuers;
  DWORD cIssuers;
} SecPkgContext_IssuerListInfoEx, *PSecPkgContext_IssuerListInfoEx;

typedef struct _SecPkgContext_ConnectionInfo {
  DWORD dwProtocol;
  ALG_ID aiCipher;
  DWORD dwCipherStrength;
  ALG_ID aiHash;
  DWORD dwHashStrength;
  ALG_ID aiExch;
  DWORD dwExchStrength;
} SecPkgContext_ConnectionInfo, *PSecPkgContext_ConnectionInfo;

#define SZ_ALG_MAX_SIZE 64
#define SECPKGCONTEXT_CIPHERINFO_V1 1u

typedef struct _SecPkgContext_CipherInfo {
  DWORD dwVersion;
  DWORD dwProtocol;
  DWORD dwCipherSuite;
  DWORD dwBaseCipherSuite;
  WCHAR szCipherSuite[SZ_ALG_MAX_SIZE];
  WCHAR szCipher[SZ_ALG_MAX_SIZE];
  DWORD dwCipherLen;
  DWORD dwCipherBlockLen;
  WCHAR szHash[SZ_ALG_MAX_SIZE];
  DWORD dwHashLen;
  WCHAR szExchange[SZ_ALG_MAX_SIZE];
  DWORD dwMinExchangeLen;
  DWORD dwMaxExchangeLen;
  WCHAR szCertificate[SZ_ALG_MAX_SIZE];
  DWORD dwKeyType;
} SecPkgContext_CipherInfo, *PSecPkgContext_CipherInfo;

// ---- the TLS provider ---------------------------------------------------------------------------
#define UNISP_NAME_W u"Microsoft Unified Security Protocol Provider"
#define NTLMSP_NAME_W u"NTLM"

#define SCH_CREDENTIALS_VERSION 5u
#define SCHANNEL_SHUTDOWN 1u

// Credential flags honoured: manual validation (no verification in the package: the caller
// judges the server certificate), no default credentials (no client certificate unless one is
// given). Without manual validation the server certificate is verified against the system's
// trusted roots and the target name.
#define SCH_CRED_MANUAL_CRED_VALIDATION 0x00000008u
#define SCH_CRED_NO_DEFAULT_CREDS 0x00000010u

// Protocols of SecPkgContext_ConnectionInfo (client side).
#define SP_PROT_TLS1_CLIENT 0x00000080u
#define SP_PROT_TLS1_1_CLIENT 0x00000200u
#define SP_PROT_TLS1_2_CLIENT 0x00000800u
#define SP_PROT_TLS1_3_CLIENT 0x00002000u

// Algorithms the provider reports.
#define CALG_3DES 0x00006603u
#define CALG_AES_128 0x0000660Eu
#define CALG_AES_192 0x0000660Fu
#define CALG_AES_256 0x00006610u
#define CALG_RSA_KEYX 0x0000A400u
#define CALG_DH_EPHEM 0x0000AA02u
#define CALG_ECDH_EPHEM 0x0000AE06u

typedef struct _TLS_PARAMETERS TLS_PARAMETERS, *PTLS_PARAMETERS;
struct _HMAPPER;

typedef struct _SCH_CREDENTIALS {
  DWORD dwVersion;  // SCH_CREDENTIALS_VERSION
  DWORD dwCredFormat;
  DWORD cCreds;
  PCCERT_CONTEXT* paCred;  // a client certificate whose key lies in its store (one at most)
  HCERTSTORE hRootStore;
  DWORD cMappers;
  struct _HMAPPER** aphMappers;
  DWORD dwSessionLifespan;
  DWORD dwFlags;
  DWORD cTlsParameters;
  PTLS_PARAMETERS pTlsParameters;
} SCH_CREDENTIALS, *PSCH_CREDENTIALS;

// ---- the function table -------------------------------------------------------------------------
typedef SECURITY_STATUS(WINAPI* ENUMERATE_SECURITY_PACKAGES_FN_W)(ULONG*, PSecPkgInfoW*);
typedef SECURITY_STATUS(WINAPI* ACQUIRE_CREDENTIALS_HANDLE_FN_W)(SEC_WCHAR*, SEC_WCHAR*, ULONG, void*, void*,
                                                                 SEC_GET_KEY_FN, void*, PCredHandle, PTimeStamp);
typedef SECURITY_STATUS(WINAPI* FREE_CREDENTIALS_HANDLE_FN)(PCredHandle);
typedef SECURITY_STATUS(WINAPI* INITIALIZE_SECURITY_CONTEXT_FN_W)(PCredHandle, PCtxtHandle, SEC_WCHAR*, ULONG, ULONG,
                                                                  ULONG, PSecBufferDesc, ULONG, PCtxtHandle,
                                                                  PSecBufferDesc, ULONG*, PTimeStamp);
typedef SECURITY_STATUS(WINAPI* COMPLETE_AUTH_TOKEN_FN)(PCtxtHandle, PSecBufferDesc);
typedef SECURITY_STATUS(WINAPI* DELETE_SECURITY_CONTEXT_FN)(PCtxtHandle);
typedef SECURITY_STATUS(WINAPI* APPLY_CONTROL_TOKEN_FN)(PCtxtHandle, PSecBufferDesc);
typedef SECURITY_STATUS(WINAPI* QUERY_CONTEXT_ATTRIBUTES_FN_W)(PCtxtHandle, ULONG, void*);
typedef SECURITY_STATUS(WINAPI* FREE_CONTEXT_BUFFER_FN)(PVOID);
typedef SECURITY_STATUS(WINAPI* QUERY_SECURITY_PACKAGE_INFO_FN_W)(SEC_WCHAR*, PSecPkgInfoW*);
typedef SECURITY_STATUS(WINAPI* ENCRYPT_MESSAGE_FN)(PCtxtHandle, ULONG, PSecBufferDesc, ULONG);
typedef SECURITY_STATUS(WINAPI* DECRYPT_MESSAGE_FN)(PCtxtHandle, PSecBufferDesc, ULONG, ULONG*);

// Slots the layer does not provide are null.
typedef struct _SECURITY_FUNCTION_TABLE_W {
  ULONG dwVersion;
  ENUMERATE_SECURITY_PACKAGES_FN_W EnumerateSecurityPackagesW;
  void* QueryCredentialsAttributesW;
  ACQUIRE_CREDENTIALS_HANDLE_FN_W AcquireCredentialsHandleW;
  FREE_CREDENTIALS_HANDLE_FN FreeCredentialsHandle;
  void* Reserved2;
  INITIALIZE_SECURITY_CONTEXT_FN_W InitializeSecurityContextW;
  void* AcceptSecurityContext;
  COMPLETE_AUTH_TOKEN_FN CompleteAuthToken;
  DELETE_SECURITY_CONTEXT_FN DeleteSecurityContext;
  APPLY_CONTROL_TOKEN_FN ApplyControlToken;
  QUERY_CONTEXT_ATTRIBUTES_FN_W QueryContextAttributesW;
  void* ImpersonateSecurityContext;
  void* RevertSecurityContext;
  void* MakeSignature;
  void* VerifySignature;
  FREE_CONTEXT_BUFFER_FN FreeContextBuffer;
  QUERY_SECURITY_PACKAGE_INFO_FN_W QuerySecurityPackageInfoW;
  void* Reserved3;
  void* Reserved4;
  void* ExportSecurityContext;
  void* ImportSecurityContextW;
  void* AddCredentialsW;
  void* Reserved8;
  void* QuerySecurityContextToken;
  ENCRYPT_MESSAGE_FN EncryptMessage;
  DECRYPT_MESSAGE_FN DecryptMessage;
} SecurityFunctionTableW, *PSecurityFunctionTableW;

#define SECURITY_SUPPORT_PROVIDER_INTERFACE_VERSION 1u

typedef PSecurityFunctionTableW(WINAPI* INIT_SECURITY_INTERFACE_W)();

PSecurityFunctionTableW WINAPI InitSecurityInterfaceW();

SECURITY_STATUS WINAPI EnumerateSecurityPackagesW(ULONG* pcPackages, PSecPkgInfoW* ppPackageInfo);
SECURITY_STATUS WINAPI QuerySecurityPackageInfoW(SEC_WCHAR* pszPackageName, PSecPkgInfoW* ppPackageInfo);
// pAuthData: SCH_CREDENTIALS for the TLS provider, SEC_WINNT_AUTH_IDENTITY_W (Unicode) for NTLM.
// Only outbound credentials are provided (SEC_E_UNSUPPORTED_FUNCTION otherwise). NTLM without an
// identity has no logged-on account's secret to use here: SEC_E_NO_CREDENTIALS.
SECURITY_STATUS WINAPI AcquireCredentialsHandleW(SEC_WCHAR* pszPrincipal, SEC_WCHAR* pszPackage,
                                                 ULONG fCredentialUse, void* pvLogonId, void* pAuthData,
                                                 SEC_GET_KEY_FN pGetKeyFn, void* pvGetKeyArgument,
                                                 PCredHandle phCredential, PTimeStamp ptsExpiry);
SECURITY_STATUS WINAPI FreeCredentialsHandle(PCredHandle phCredential);
SECURITY_STATUS WINAPI InitializeSecurityContextW(PCredHandle phCredential, PCtxtHandle phContext,
                                                  SEC_WCHAR* pszTargetName, ULONG fContextReq, ULONG Reserved1,
                                                  ULONG TargetDataRep, PSecBufferDesc pInput, ULONG Reserved2,
                                                  PCtxtHandle phNewContext, PSecBufferDesc pOutput,
                                                  ULONG* pfContextAttr, PTimeStamp ptsExpiry);
// NTLM: nothing is left to complete (SEC_E_OK on a context of the package).
SECURITY_STATUS WINAPI CompleteAuthToken(PCtxtHandle phContext, PSecBufferDesc pToken);
SECURITY_STATUS WINAPI DeleteSecurityContext(PCtxtHandle phContext);
SECURITY_STATUS WINAPI ApplyControlToken(PCtxtHandle phContext, PSecBufferDesc pInput);
SECURITY_STATUS WINAPI QueryContextAttributesW(PCtxtHandle phContext, ULONG ulAttribute, void* pBuffer);
SECURITY_STATUS WINAPI FreeContextBuffer(PVOID pvContextBuffer);
SECURITY_STATUS WINAPI EncryptMessage(PCtxtHandle phContext, ULONG fQOP, PSecBufferDesc pMessage, ULONG MessageSeqNo);
SECURITY_STATUS WINAPI DecryptMessage(PCtxtHandle phContext, PSecBufferDesc pMessage, ULONG MessageSeqNo,
                                      ULONG* pfQOP);
