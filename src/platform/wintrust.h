// The trust provider: WinVerifyTrust checks that a signed file still matches its signature and
// how far its signer's certificate can be trusted, and the Authenticode structures its
// signatures carry.
//
// A signature verifies when the file's digest equals the signed one (PE: the Authenticode image
// digest; ELF: the digest of the bytes before the signature trailer) and the signer's signature
// over it checks out with the signer certificate found in the message. The signer's chain is then
// built from the message's certificates to a root of the machine's "Root" store at the signing
// time of a valid time-stamp counter-signature, else at the present time.
//
// Results, the first that applies: ERROR_SUCCESS; TRUST_E_SUBJECT_FORM_UNKNOWN (neither a PE image
// nor an ELF file); TRUST_E_NOSIGNATURE (no signature, or the file cannot be read: the last error
// then says why); a CRYPT_E_ASN1_ result (a signature that does not decode); TRUST_E_NO_SIGNER_CERT;
// NTE_BAD_ALGID (a digest or signature algorithm not accepted: SHA-1 and SHA-2 with RSA or ECDSA
// are); TRUST_E_BAD_DIGEST (the file or the signed content changed, or bytes follow a PE
// signature); NTE_BAD_SIGNATURE; then from the chain TRUST_E_CERT_SIGNATURE, CERT_E_CHAINING,
// TRUST_E_BASIC_CONSTRAINTS, CERT_E_WRONG_USAGE (an enhanced key usage without code signing),
// TRUST_E_FAIL (any other chain fault), and only then CERT_E_UNTRUSTEDROOT and CERT_E_EXPIRED
// (also not yet valid): a caller that tolerates those two never gets them for a worse chain.
//
// Provided: the action WINTRUST_ACTION_GENERIC_VERIFY_V2 (others: TRUST_E_PROVIDER_UNKNOWN) on a
// file (WTD_CHOICE_FILE), without revocation checks and with WTD_STATEACTION_IGNORE; any other
// choice, revocation check or state action gives E_NOTIMPL. The UI is never shown.
#pragma once

#include "platform/types.h"
#include "platform/wincrypt.h"

typedef struct WINTRUST_FILE_INFO_ {
  DWORD cbStruct;
  LPCWSTR pcwszFilePath;
  HANDLE hFile;  // not used: the file is opened by its path
  GUID* pgKnownSubject;
} WINTRUST_FILE_INFO, *PWINTRUST_FILE_INFO;

typedef struct _WINTRUST_DATA {
  DWORD cbStruct;
  LPVOID pPolicyCallbackData;
  LPVOID pSIPClientData;
  DWORD dwUIChoice;
  DWORD fdwRevocationChecks;
  DWORD dwUnionChoice;
  union {
    struct WINTRUST_FILE_INFO_* pFile;
    void* pOther;  // catalog, blob, signer and certificate choices: not provided
  };
  DWORD dwStateAction;
  HANDLE hWVTStateData;
  WCHAR* pwszURLReference;
  DWORD dwProvFlags;
  DWORD dwUIContext;
  void* pSignatureSettings;
} WINTRUST_DATA, *PWINTRUST_DATA;

#define WTD_UI_ALL 1u
#define WTD_UI_NONE 2u
#define WTD_UI_NOBAD 3u
#define WTD_UI_NOGOOD 4u

#define WTD_REVOKE_NONE 0u
#define WTD_REVOKE_WHOLECHAIN 1u

#define WTD_CHOICE_FILE 1u
#define WTD_CHOICE_CATALOG 2u
#define WTD_CHOICE_BLOB 3u
#define WTD_CHOICE_SIGNER 4u
#define WTD_CHOICE_CERT 5u

#define WTD_STATEACTION_IGNORE 0u
#define WTD_STATEACTION_VERIFY 1u
#define WTD_STATEACTION_CLOSE 2u

#define WTD_SAFER_FLAG 0x00000100u
#define WTD_UICONTEXT_EXECUTE 0u

// {00AAC56B-CD44-11d0-8CC2-00C04FC295EE}
#define WINTRUST_ACTION_GENERIC_VERIFY_V2 \
  { 0xaac56b, 0xcd44, 0x11d0, { 0x8c, 0xc2, 0x00, 0xc0, 0x4f, 0xc2, 0x95, 0xee } }

LONG WinVerifyTrust(HWND hwnd, GUID* pgActionID, LPVOID pWVTData);

// The program name and links of a signature (its SpcSpOpusInfo authenticated attribute).
#define SPC_SP_OPUS_INFO_OBJID "1.3.6.1.4.1.311.2.1.12"
#define SPC_SP_OPUS_INFO_STRUCT (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(2007)))
#define SPC_INDIRECT_DATA_OBJID "1.3.6.1.4.1.311.2.1.4"
#define SPC_PE_IMAGE_DATA_OBJID "1.3.6.1.4.1.311.2.1.15"
#define SPC_STATEMENT_TYPE_OBJID "1.3.6.1.4.1.311.2.1.11"
#define SPC_INDIVIDUAL_SP_KEY_PURPOSE_OBJID "1.3.6.1.4.1.311.2.1.21"

#define SPC_URL_LINK_CHOICE 1u
#define SPC_MONIKER_LINK_CHOICE 2u
#define SPC_FILE_LINK_CHOICE 3u

typedef BYTE SPC_UUID[16];

typedef struct SPC_SERIALIZED_OBJECT_ {
  SPC_UUID ClassId;
  CRYPT_DATA_BLOB SerializedData;
} SPC_SERIALIZED_OBJECT, *PSPC_SERIALIZED_OBJECT;

typedef struct SPC_LINK_ {
  DWORD dwLinkChoice;
  union {
    LPWSTR pwszUrl;
    SPC_SERIALIZED_OBJECT Moniker;
    LPWSTR pwszFile;
  };
} SPC_LINK, *PSPC_LINK;

typedef struct _SPC_SP_OPUS_INFO {
  LPCWSTR pwszProgramName;
  struct SPC_LINK_* pMoreInfo;
  struct SPC_LINK_* pPublisherInfo;
} SPC_SP_OPUS_INFO, *PSPC_SP_OPUS_INFO;
