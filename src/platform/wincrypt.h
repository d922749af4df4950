// CryptoAPI: certificate contexts over OpenSSL X509, system certificate stores, signed
// messages (PKCS #7 / CMS SignedData) and the decoders of their parts.
//
// Certificate stores. A system store is a folder of PEM certificates (<sha1>.pem) named after
// its location and name below VEMTO_ROOT/etc/vemto/certstores:
//   machine/<name>        CERT_SYSTEM_STORE_LOCAL_MACHINE (written by root only)
//   users/<sid>/<name>    CERT_SYSTEM_STORE_CURRENT_USER of the calling thread's account
// Store names are letters, digits, ' ', '-', '_' and '.', at most 64 characters, not beginning
// with '.'; they are case-insensitive (the folder carries the lower-case form). Any other name
// fails with ERROR_INVALID_NAME and is never used as a path. An open store holds the
// certificates the folder had when it was opened; adding writes through to the folder.
//
// Contexts are reference-counted: every context a function returns must be released with
// CertFreeCertificateContext (or passed back as the previous context of an enumeration or
// search, which releases it). A context stays valid after its store is closed.
//
// Results follow the Windows contracts: FALSE or null with the reason in GetLastError (a
// Windows error or one of the CRYPT_E_ results of platform/errors.h). A size query (null
// buffer) reports the bytes needed; a buffer too small fails with ERROR_MORE_DATA and the size.
//
// Not part of platform/windows.h (as on Windows with WIN32_LEAN_AND_MEAN): include this header
// where the CryptoAPI is used. OpenSSL names a type PKCS7_SIGNER_INFO, which is also the name of
// a decoder structure here, and declares a global struct hostent, which platform/winsock.h names
// too; a source that uses OpenSSL as well includes platform/windows.h, then OpenSSL's headers,
// then this one.
#pragma once

#include "platform/dpapi.h"
#include "platform/types.h"

typedef void* HCERTSTORE;
typedef void* HCRYPTMSG;
typedef ULONG_PTR HCRYPTPROV_LEGACY;

typedef struct _CRYPT_ALGORITHM_IDENTIFIER {
  LPSTR pszObjId;
  CRYPT_OBJID_BLOB Parameters;
} CRYPT_ALGORITHM_IDENTIFIER, *PCRYPT_ALGORITHM_IDENTIFIER;

typedef struct _CRYPT_BIT_BLOB {
  DWORD cbData;
  BYTE* pbData;
  DWORD cUnusedBits;
} CRYPT_BIT_BLOB, *PCRYPT_BIT_BLOB;

typedef struct _CERT_PUBLIC_KEY_INFO {
  CRYPT_ALGORITHM_IDENTIFIER Algorithm;
  CRYPT_BIT_BLOB PublicKey;
} CERT_PUBLIC_KEY_INFO, *PCERT_PUBLIC_KEY_INFO;

typedef struct _CERT_EXTENSION {
  LPSTR pszObjId;
  BOOL fCritical;
  CRYPT_OBJID_BLOB Value;
} CERT_EXTENSION, *PCERT_EXTENSION;

// SerialNumber holds the serial's bytes least significant first; the names are DER encodings.
typedef struct _CERT_INFO {
  DWORD dwVersion;
  CRYPT_INTEGER_BLOB SerialNumber;
  CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
  CERT_NAME_BLOB Issuer;
  FILETIME NotBefore;
  FILETIME NotAfter;
  CERT_NAME_BLOB Subject;
  CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
  CRYPT_BIT_BLOB IssuerUniqueId;
  CRYPT_BIT_BLOB SubjectUniqueId;
  DWORD cExtension;
  PCERT_EXTENSION rgExtension;
} CERT_INFO, *PCERT_INFO;

typedef struct _CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  PCERT_INFO pCertInfo;
  HCERTSTORE hCertStore;
} CERT_CONTEXT, *PCERT_CONTEXT;
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

typedef struct _CRYPT_ATTRIBUTE {
  LPSTR pszObjId;
  DWORD cValue;
  PCRYPT_ATTR_BLOB rgValue;
} CRYPT_ATTRIBUTE, *PCRYPT_ATTRIBUTE;

typedef struct _CRYPT_ATTRIBUTES {
  DWORD cAttr;
  PCRYPT_ATTRIBUTE rgAttr;
} CRYPT_ATTRIBUTES, *PCRYPT_ATTRIBUTES;

// A signer of a signed message. EncryptedHash holds the signature bytes as encoded; the
// attribute values are their DER encodings.
typedef struct _CMSG_SIGNER_INFO {
  DWORD dwVersion;
  CERT_NAME_BLOB Issuer;
  CRYPT_INTEGER_BLOB SerialNumber;
  CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
  CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
  CRYPT_DATA_BLOB EncryptedHash;
  CRYPT_ATTRIBUTES AuthAttrs;
  CRYPT_ATTRIBUTES UnauthAttrs;
} CMSG_SIGNER_INFO, *PCMSG_SIGNER_INFO;

typedef struct _CTL_USAGE {
  DWORD cUsageIdentifier;
  LPSTR* rgpszUsageIdentifier;
} CTL_USAGE, *PCTL_USAGE, CERT_ENHKEY_USAGE, *PCERT_ENHKEY_USAGE;

// Encoding types.
#define X509_ASN_ENCODING 0x00000001u
#define PKCS_7_ASN_ENCODING 0x00010000u

// Structure types of CryptDecodeObject: a small number in the pointer, or an object identifier.
#define PKCS_UTC_TIME (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(17)))
#define PKCS7_SIGNER_INFO (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(500)))

#define szOID_RSA_signingTime "1.2.840.113549.1.9.5"
#define szOID_RSA_counterSign "1.2.840.113549.1.9.6"
#define szOID_RSA_contentType "1.2.840.113549.1.9.3"
#define szOID_RSA_messageDigest "1.2.840.113549.1.9.4"
#define szOID_PKIX_KP_SERVER_AUTH "1.3.6.1.5.5.7.3.1"
#define szOID_PKIX_KP_CLIENT_AUTH "1.3.6.1.5.5.7.3.2"
#define szOID_PKIX_KP_CODE_SIGNING "1.3.6.1.5.5.7.3.3"
#define szOID_PKIX_KP_TIMESTAMP_SIGNING "1.3.6.1.5.5.7.3.8"
#define szOID_ENHANCED_KEY_USAGE "2.5.29.37"

// Store providers and flags.
#define CERT_STORE_PROV_SYSTEM_W (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(10)))
#define CERT_STORE_PROV_SYSTEM CERT_STORE_PROV_SYSTEM_W

#define CERT_STORE_NO_CRYPT_RELEASE_FLAG 0x00000001u
#define CERT_STORE_CREATE_NEW_FLAG 0x00002000u
#define CERT_STORE_OPEN_EXISTING_FLAG 0x00004000u
#define CERT_STORE_READONLY_FLAG 0x00008000u
#define CERT_SYSTEM_STORE_LOCATION_MASK 0x00FF0000u
#define CERT_SYSTEM_STORE_LOCATION_SHIFT 16
#define CERT_SYSTEM_STORE_CURRENT_USER_ID 1u
#define CERT_SYSTEM_STORE_LOCAL_MACHINE_ID 2u
#define CERT_SYSTEM_STORE_CURRENT_USER (CERT_SYSTEM_STORE_CURRENT_USER_ID << CERT_SYSTEM_STORE_LOCATION_SHIFT)
#define CERT_SYSTEM_STORE_LOCAL_MACHINE (CERT_SYSTEM_STORE_LOCAL_MACHINE_ID << CERT_SYSTEM_STORE_LOCATION_SHIFT)

#define CERT_CLOSE_STORE_FORCE_FLAG 0x00000001u
#define CERT_CLOSE_STORE_CHECK_FLAG 0x00000002u

#define CERT_STORE_ADD_NEW 1u
#define CERT_STORE_ADD_USE_EXISTING 2u
#define CERT_STORE_ADD_REPLACE_EXISTING 3u
#define CERT_STORE_ADD_ALWAYS 4u

// Search kinds of CertFindCertificateInStore.
#define CERT_COMPARE_SHIFT 16
#define CERT_COMPARE_ANY 0u
#define CERT_COMPARE_SUBJECT_CERT 11u
#define CERT_COMPARE_EXISTING 13u
#define CERT_FIND_ANY (CERT_COMPARE_ANY << CERT_COMPARE_SHIFT)
#define CERT_FIND_SUBJECT_CERT (CERT_COMPARE_SUBJECT_CERT << CERT_COMPARE_SHIFT)
#define CERT_FIND_EXISTING (CERT_COMPARE_EXISTING << CERT_COMPARE_SHIFT)
#define CERT_COMPARE_NAME_STR_W 8u
#define CERT_INFO_SUBJECT_FLAG 7u
#define CERT_FIND_SUBJECT_STR_W ((CERT_COMPARE_NAME_STR_W << CERT_COMPARE_SHIFT) | CERT_INFO_SUBJECT_FLAG)
#define CERT_FIND_SUBJECT_STR CERT_FIND_SUBJECT_STR_W

// Names.
#define CERT_NAME_SIMPLE_DISPLAY_TYPE 4u
#define CERT_NAME_ISSUER_FLAG 0x00000001u

// Name strings (CertNameToStrW, CertStrToNameW).
#define CERT_SIMPLE_NAME_STR 1u
#define CERT_OID_NAME_STR 2u
#define CERT_X500_NAME_STR 3u
#define CERT_NAME_STR_SEMICOLON_FLAG 0x40000000u
#define CERT_NAME_STR_NO_PLUS_FLAG 0x20000000u
#define CERT_NAME_STR_NO_QUOTING_FLAG 0x10000000u
#define CERT_NAME_STR_CRLF_FLAG 0x08000000u
#define CERT_NAME_STR_COMMA_FLAG 0x04000000u
#define CERT_NAME_STR_REVERSE_FLAG 0x02000000u

// Extensions and their text form.
#define szOID_SUBJECT_ALT_NAME2 "2.5.29.17"
#define szOID_ISSUER_ALT_NAME2 "2.5.29.18"
#define CRYPT_FORMAT_STR_MULTI_LINE 0x0001u
#define CRYPT_FORMAT_STR_NO_HEX 0x0010u

// Private keys (CryptAcquireCertificatePrivateKey).
typedef ULONG_PTR HCRYPTPROV;
typedef ULONG_PTR HCRYPTHASH;
typedef ULONG_PTR HCRYPTKEY;
typedef ULONG_PTR NCRYPT_KEY_HANDLE;
typedef ULONG_PTR HCRYPTPROV_OR_NCRYPT_KEY_HANDLE;
typedef unsigned int ALG_ID;

#define CRYPT_ACQUIRE_CACHE_FLAG 0x00000001u
#define CRYPT_ACQUIRE_USE_PROV_INFO_FLAG 0x00000002u
#define CRYPT_ACQUIRE_COMPARE_KEY_FLAG 0x00000004u
#define CRYPT_ACQUIRE_NO_HEALING 0x00000008u
#define CRYPT_ACQUIRE_SILENT_FLAG 0x00000040u
#define CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG 0x00010000u
#define CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG 0x00020000u
#define CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG 0x00040000u

#define AT_KEYEXCHANGE 1u
#define AT_SIGNATURE 2u
#define CERT_NCRYPT_KEY_SPEC 0xFFFFFFFFu

// Hash algorithms of the CryptoAPI providers.
#define CALG_MD5 0x00008003u
#define CALG_SHA1 0x00008004u
#define CALG_SHA_256 0x0000800cu
#define CALG_SHA_384 0x0000800du
#define CALG_SHA_512 0x0000800eu

// Properties.
#define CERT_SHA1_HASH_PROP_ID 3u
#define CERT_HASH_PROP_ID CERT_SHA1_HASH_PROP_ID
#define CERT_MD5_HASH_PROP_ID 4u

#define CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG 0x00000002u
#define CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG 0x00000004u

// Messages and queries.
#define CMSG_SIGNER_COUNT_PARAM 5u
#define CMSG_SIGNER_INFO_PARAM 6u

#define CERT_QUERY_OBJECT_FILE 0x00000001u
#define CERT_QUERY_OBJECT_BLOB 0x00000002u
#define CERT_QUERY_CONTENT_PKCS7_SIGNED_EMBED 10u
#define CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED (1u << CERT_QUERY_CONTENT_PKCS7_SIGNED_EMBED)
#define CERT_QUERY_FORMAT_BINARY 1u
#define CERT_QUERY_FORMAT_FLAG_BINARY (1u << CERT_QUERY_FORMAT_BINARY)

// Object identifier information. Only look-ups by ALG_ID (CRYPT_OID_INFO_ALGID_KEY) are
// provided, over a table of the algorithms the TLS provider reports (platform/sspi.h); any
// other key type finds nothing.
typedef struct _CRYPT_OID_INFO {
  DWORD cbSize;
  LPCSTR pszOID;
  LPCWSTR pwszName;
  DWORD dwGroupId;
  union {
    DWORD dwValue;
    ALG_ID Algid;
    DWORD dwLength;
  };
  CRYPT_DATA_BLOB ExtraInfo;
} CRYPT_OID_INFO, *PCRYPT_OID_INFO;
typedef const CRYPT_OID_INFO* PCCRYPT_OID_INFO;

#define CRYPT_OID_INFO_OID_KEY 1u
#define CRYPT_OID_INFO_NAME_KEY 2u
#define CRYPT_OID_INFO_ALGID_KEY 3u
#define CRYPT_HASH_ALG_OID_GROUP_ID 1u
#define CRYPT_ENCRYPT_ALG_OID_GROUP_ID 2u
#define CRYPT_PUBKEY_ALG_OID_GROUP_ID 3u

// Group 0 searches every group. Null when nothing matches.
PCCRYPT_OID_INFO CryptFindOIDInfo(DWORD dwKeyType, void* pvKey, DWORD dwGroupId);

// Contexts.
// A context over a DER certificate in a writable memory store of its own (its hCertStore), to
// which CertAddEncodedCertificateToStore adds the certificates that came with it; the store
// holds those others, not the context itself, and goes with the context's last reference.
PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                            DWORD cbCertEncoded);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
// Always TRUE, as on Windows; a null context is allowed.
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);
// The simple display name: the first common name, else organisational unit, else organisation,
// else e-mail address attribute of the subject (with CERT_NAME_ISSUER_FLAG: the issuer), else
// the first e-mail address of the subject (issuer) alternative name. The characters written or
// needed, with the terminator; 1 (an empty text) when there is no such name. A buffer too small
// gets the name cut to fit. Other name types are not provided: 1 with ERROR_CALL_NOT_IMPLEMENTED.
DWORD CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void* pvTypePara,
                         LPWSTR pszNameString, DWORD cchNameString);
// The SHA-1 (CERT_SHA1_HASH_PROP_ID, 20 bytes) or MD5 (CERT_MD5_HASH_PROP_ID, 16 bytes) hash of
// the encoded certificate; any other property is absent (CRYPT_E_NOT_FOUND), as no other property
// is ever set on a context here.
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData, DWORD* pcbData);
// The usages of the enhanced-key-usage extension. Without the extension: TRUE with an empty list
// and CRYPT_E_NOT_FOUND as the last error (good for every usage).
BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT pCertContext, DWORD dwFlags, PCERT_ENHKEY_USAGE pUsage,
                             DWORD* pcbUsage);

// Stores. Providers: CERT_STORE_PROV_SYSTEM_W with the store's name and one of the two locations
// above; any other provider or location fails with ERROR_CALL_NOT_IMPLEMENTED. A store that does
// not exist is created, unless CERT_STORE_OPEN_EXISTING_FLAG or CERT_STORE_READONLY_FLAG is given
// (ERROR_FILE_NOT_FOUND).
HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV_LEGACY hCryptProv, DWORD dwFlags,
                         const void* pvPara);
// With CERT_CLOSE_STORE_CHECK_FLAG: FALSE with CRYPT_E_PENDING_CLOSE when contexts of the store
// are still held (the store is closed all the same).
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext);
// Search kinds: CERT_FIND_ANY, CERT_FIND_SUBJECT_CERT (issuer name and serial number of a
// CERT_INFO), CERT_FIND_EXISTING (the same encoded certificate), CERT_FIND_SUBJECT_STR_W (a text
// found in the subject's CERT_SIMPLE_NAME_STR form, without regard to case); others fail with
// ERROR_CALL_NOT_IMPLEMENTED. None found: null with CRYPT_E_NOT_FOUND.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, DWORD dwFindFlags,
                                          DWORD dwFindType, const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext);
// Adds a DER certificate; a system store opened writable keeps it in its folder.
BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                      DWORD cbCertEncoded, DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext);

// Signed messages. A query of a file finds the signature embedded in it: the PKCS #7 signature
// of an Authenticode-signed PE image, or the detached CMS signature in the trailer of a signed
// ELF program (see platform/code_signing.h). Only CERT_QUERY_OBJECT_FILE with the content flag
// CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED and the binary format is provided
// (ERROR_CALL_NOT_IMPLEMENTED for other kinds). A file without an embedded signature fails with
// CRYPT_E_NO_MATCH, one whose signature does not decode with a CRYPT_E_ASN1_ result. The store
// holds the message's certificates; the caller closes both handles.
BOOL CryptQueryObject(DWORD dwObjectType, const void* pvObject, DWORD dwExpectedContentTypeFlags,
                      DWORD dwExpectedFormatTypeFlags, DWORD dwFlags, DWORD* pdwMsgAndCertEncodingType,
                      DWORD* pdwContentType, DWORD* pdwFormatType, HCERTSTORE* phCertStore, HCRYPTMSG* phMsg,
                      const void** ppvContext);
// CMSG_SIGNER_COUNT_PARAM (a DWORD) and CMSG_SIGNER_INFO_PARAM (a CMSG_SIGNER_INFO followed by
// the data it points to); other parameters fail with ERROR_CALL_NOT_IMPLEMENTED, a signer index
// out of range with CRYPT_E_INVALID_INDEX.
BOOL CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData, DWORD* pcbData);
BOOL CryptMsgClose(HCRYPTMSG hCryptMsg);

// Decoders: PKCS7_SIGNER_INFO (a CMSG_SIGNER_INFO, as a counter-signature attribute holds it),
// PKCS_UTC_TIME and szOID_RSA_signingTime (a FILETIME, from UTCTime or GeneralizedTime),
// SPC_SP_OPUS_INFO_OBJID / SPC_SP_OPUS_INFO_STRUCT (platform/wintrust.h). Other structures fail
// with ERROR_FILE_NOT_FOUND, as an unknown structure does on Windows; bad input with a
// CRYPT_E_ASN1_ result.
BOOL CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded, DWORD cbEncoded,
                       DWORD dwFlags, void* pvStructInfo, DWORD* pcbStructInfo);

// Names as text and back. CertNameToStrW writes an encoded name (DER) in one of the three string
// forms (with the separator and quoting flags above): RDNs in their encoded order, "+" between
// the values of one RDN, values quoted ("") when they hold a separator, a quote, leading or
// trailing blanks. The characters written or needed, with the terminator; 1 (an empty text) when
// the name does not decode. CertStrToNameW reads such a text (keys without regard to case, or
// "OID.1.2.3" / "1.2.3"; "," ";" and "+" as separators) into a DER name: PrintableString where
// the value allows it, else UTF8String (IA5String for e-mail addresses and domain components).
// A text that does not parse fails with CRYPT_E_INVALID_X500_STRING and *ppszError at the place.
DWORD CertNameToStrW(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName, DWORD dwStrType, LPWSTR psz, DWORD csz);
BOOL CertStrToNameW(DWORD dwCertEncodingType, LPCWSTR pszX500, DWORD dwStrType, void* pvReserved, BYTE* pbEncoded,
                    DWORD* pcbEncoded, LPCWSTR* ppszError);
// Two integers (least significant byte first) equal regardless of leading zero or sign bytes.
BOOL CertCompareIntegerBlob(PCRYPT_INTEGER_BLOB pInt1, PCRYPT_INTEGER_BLOB pInt2);
// The extension with the object identifier, or null.
PCERT_EXTENSION CertFindExtension(LPCSTR pszObjId, DWORD cExtensions, CERT_EXTENSION rgExtensions[]);
// The text of an alternative-name extension (szOID_SUBJECT_ALT_NAME2, szOID_ISSUER_ALT_NAME2):
// "DNS Name=", "RFC822 Name=", "URL=", "IP Address=", "Registered ID=", "Directory Address:" and
// "Other Name:" entries, joined by ", " on one line (CRYPT_FORMAT_STR_MULTI_LINE: one a line).
// *pcbFormat is in bytes, the terminator included. Other structures fail with
// ERROR_CALL_NOT_IMPLEMENTED; bad input with a CRYPT_E_ASN1_ result.
BOOL CryptFormatObject(DWORD dwCertEncodingType, DWORD dwFormatType, DWORD dwFormatStrType, void* pFormatStruct,
                       LPCSTR lpszStructType, const BYTE* pbEncoded, DWORD cbEncoded, void* pbFormat,
                       DWORD* pcbFormat);

// Private keys. A certificate of a system store may have its private key beside it in the
// store's folder: <sha1 of the certificate>.key, PKCS #8 (PEM or DER), held in the key storage
// provider (a CNG key), or <sha1>.legacy.key, held in a CryptoAPI provider (RSA only, kind
// AT_KEYEXCHANGE). A key file must be a regular file (links are not followed) of
// the store's owner (root for machine stores) that no one else may read or write; any other is
// refused with NTE_PERM. Without a key: CRYPT_E_NO_KEY_PROPERTY. A CNG key is handed out as an
// NCRYPT_KEY_HANDLE (kind CERT_NCRYPT_KEY_SPEC) when the flags allow or prefer
// one, else it fails with NTE_BAD_KEYSET; a legacy key as an HCRYPTPROV unless CNG is preferred.
// CRYPT_ACQUIRE_COMPARE_KEY_FLAG: a key that is not the certificate's fails with
// NTE_BAD_PUBLIC_KEY. CRYPT_ACQUIRE_CACHE_FLAG is not provided (the caller always frees).
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void* pvParameters,
                                       HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* phCryptProvOrNCryptKey, DWORD* pdwKeySpec,
                                       BOOL* pfCallerFreeProvOrNCryptKey);

// CryptoAPI providers of those keys: hashing with CALG_MD5 / SHA1 / SHA_256 / 384 / 512 and
// PKCS #1 v1.5 signatures of the hash, least significant byte first, as the providers give them.
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash);
BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags);
// dwKeySpec must be the key's own kind (NTE_NO_KEY otherwise); a size query (null buffer)
// gives the signature's size; after a signature the hash takes no more data (NTE_BAD_HASH_STATE).
BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags, BYTE* pbSignature,
                    DWORD* pdwSigLen);
BOOL CryptDestroyHash(HCRYPTHASH hHash);

// Certificate chains.
//
// The one chain engine (HCCE_CURRENT_USER or null; HCCE_LOCAL_MACHINE leaves the user's anchors
// out) builds with OpenSSL from the end certificate through the certificates of the additional
// store (and of the certificate's own store) to a trust anchor. Anchors: the system store "Root"
// of CERT_SYSTEM_STORE_LOCAL_MACHINE; on a thread that acts as a user (any account but
// LocalSystem, impersonated or the process's own) also that user's "Root" of
// CERT_SYSTEM_STORE_CURRENT_USER; and the distribution's CA folder etc/ssl/certs under VEMTO_ROOT,
// read only and looked up by subject hash (the <hash>.N names `openssl rehash` makes). They are
// read once and shared until one of those folders changes.
//
// No revocation data is fetched: without a CERT_CHAIN_REVOCATION_CHECK_ flag (dwFlags 0)
// revocation is not looked at; with one, the certificates to check get
// CERT_TRUST_REVOCATION_STATUS_UNKNOWN and CERT_TRUST_IS_OFFLINE_REVOCATION, never a good status.
//
// A chain is built even when it is not trusted: the call succeeds and the trust status carries
// the error bits (untrusted root, partial chain, not time valid, not valid for the requested
// usage, bad signature, broken basic constraints, any other refusal as an invalid extension); it
// fails only for bad arguments (E_INVALIDARG) or memory. Every record's cbSize must be at least
// this build's sizeof of it (E_INVALIDARG otherwise): a record too short is refused, never read
// as if its later fields were absent.
typedef HANDLE HCERTCHAINENGINE;
#define HCCE_CURRENT_USER (static_cast<HCERTCHAINENGINE>(nullptr))
#define HCCE_LOCAL_MACHINE (reinterpret_cast<HCERTCHAINENGINE>(static_cast<uintptr_t>(1)))

typedef struct _CERT_TRUST_STATUS {
  DWORD dwErrorStatus;
  DWORD dwInfoStatus;
} CERT_TRUST_STATUS, *PCERT_TRUST_STATUS;

// Error status bits.
#define CERT_TRUST_NO_ERROR 0x00000000u
#define CERT_TRUST_IS_NOT_TIME_VALID 0x00000001u
#define CERT_TRUST_IS_REVOKED 0x00000004u
#define CERT_TRUST_IS_NOT_SIGNATURE_VALID 0x00000008u
#define CERT_TRUST_IS_NOT_VALID_FOR_USAGE 0x00000010u
#define CERT_TRUST_IS_UNTRUSTED_ROOT 0x00000020u
#define CERT_TRUST_REVOCATION_STATUS_UNKNOWN 0x00000040u
#define CERT_TRUST_IS_CYCLIC 0x00000080u
#define CERT_TRUST_INVALID_EXTENSION 0x00000100u
#define CERT_TRUST_INVALID_BASIC_CONSTRAINTS 0x00000400u
#define CERT_TRUST_IS_PARTIAL_CHAIN 0x00010000u
#define CERT_TRUST_IS_OFFLINE_REVOCATION 0x01000000u
// Info status bits.
#define CERT_TRUST_HAS_EXACT_MATCH_ISSUER 0x00000001u
#define CERT_TRUST_HAS_NAME_MATCH_ISSUER 0x00000004u
#define CERT_TRUST_IS_SELF_SIGNED 0x00000008u

typedef struct _CERT_CHAIN_ELEMENT {
  DWORD cbSize;
  PCCERT_CONTEXT pCertContext;
  CERT_TRUST_STATUS TrustStatus;
  void* pRevocationInfo;      // always null: no revocation data
  PCERT_ENHKEY_USAGE pIssuanceUsage;     // always null
  PCERT_ENHKEY_USAGE pApplicationUsage;  // always null
  LPCWSTR pwszExtendedErrorInfo;         // always null
} CERT_CHAIN_ELEMENT, *PCERT_CHAIN_ELEMENT;
typedef const CERT_CHAIN_ELEMENT* PCCERT_CHAIN_ELEMENT;

typedef struct _CERT_SIMPLE_CHAIN {
  DWORD cbSize;
  CERT_TRUST_STATUS TrustStatus;
  DWORD cElement;
  PCERT_CHAIN_ELEMENT* rgpElement;  // [0] is the end certificate, the last the root (or the
                                    // last certificate found, for a partial chain)
  void* pTrustListInfo;             // always null
  BOOL fHasRevocationFreshnessTime;
  DWORD dwRevocationFreshnessTime;
} CERT_SIMPLE_CHAIN, *PCERT_SIMPLE_CHAIN;
typedef const CERT_SIMPLE_CHAIN* PCCERT_SIMPLE_CHAIN;

typedef struct _CERT_CHAIN_CONTEXT CERT_CHAIN_CONTEXT, *PCERT_CHAIN_CONTEXT;
typedef const CERT_CHAIN_CONTEXT* PCCERT_CHAIN_CONTEXT;
// One simple chain always (cChain 1); no lower-quality chains.
struct _CERT_CHAIN_CONTEXT {
  DWORD cbSize;
  CERT_TRUST_STATUS TrustStatus;
  DWORD cChain;
  PCERT_SIMPLE_CHAIN* rgpChain;
  DWORD cLowerQualityChainContext;
  PCCERT_CHAIN_CONTEXT* rgpLowerQualityChainContext;
  BOOL fHasRevocationFreshnessTime;
  DWORD dwRevocationFreshnessTime;
  DWORD dwCreateFlags;
  GUID ChainId;
};

#define USAGE_MATCH_TYPE_AND 0x00000000u
#define USAGE_MATCH_TYPE_OR 0x00000001u

typedef struct _CERT_USAGE_MATCH {
  DWORD dwType;
  CERT_ENHKEY_USAGE Usage;
} CERT_USAGE_MATCH, *PCERT_USAGE_MATCH;

// Only RequestedUsage is read.
typedef struct _CERT_CHAIN_PARA {
  DWORD cbSize;
  CERT_USAGE_MATCH RequestedUsage;
} CERT_CHAIN_PARA, *PCERT_CHAIN_PARA;

// pTime null: the current time. hAdditionalStore (may be null): certificates that may serve as
// intermediates, never as anchors. The requested usages (object identifiers of enhanced key
// usages; none: any) are checked against each certificate's extension, a certificate without the
// extension being good for every usage: AND needs every usage, OR one. Of dwFlags only the
// CERT_CHAIN_REVOCATION_CHECK_ flags below count; pvReserved is not used. The chain is freed with
// CertFreeCertificateChain; its elements hold references to their contexts.
BOOL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext, LPFILETIME pTime,
                             HCERTSTORE hAdditionalStore, PCERT_CHAIN_PARA pChainPara, DWORD dwFlags,
                             void* pvReserved, PCCERT_CHAIN_CONTEXT* ppChainContext);
// A null chain is allowed.
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext);
// A new reference to a chain (freed by CertFreeCertificateChain as well).
PCCERT_CHAIN_CONTEXT CertDuplicateCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext);

#define CERT_CHAIN_REVOCATION_CHECK_END_CERT 0x10000000u
#define CERT_CHAIN_REVOCATION_CHECK_CHAIN 0x20000000u
#define CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT 0x40000000u

// Chain policies.
#define CERT_CHAIN_POLICY_BASE (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(1)))
#define CERT_CHAIN_POLICY_SSL (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(4)))

typedef struct _CERT_CHAIN_POLICY_PARA {
  DWORD cbSize;
  DWORD dwFlags;
  void* pvExtraPolicyPara;
} CERT_CHAIN_POLICY_PARA, *PCERT_CHAIN_POLICY_PARA;

typedef struct _CERT_CHAIN_POLICY_STATUS {
  DWORD cbSize;
  DWORD dwError;
  LONG lChainIndex;
  LONG lElementIndex;
  void* pvExtraPolicyStatus;
} CERT_CHAIN_POLICY_STATUS, *PCERT_CHAIN_POLICY_STATUS;

#define AUTHTYPE_CLIENT 1u
#define AUTHTYPE_SERVER 2u

// Problems the SSL policy is told to ignore (fdwChecks).
#define SECURITY_FLAG_IGNORE_REVOCATION 0x00000080u
#define SECURITY_FLAG_IGNORE_UNKNOWN_CA 0x00000100u
#define SECURITY_FLAG_IGNORE_WRONG_USAGE 0x00000200u
#define SECURITY_FLAG_IGNORE_CERT_CN_INVALID 0x00001000u
#define SECURITY_FLAG_IGNORE_CERT_DATE_INVALID 0x00002000u

typedef struct _HTTPSPolicyCallbackData {
  DWORD cbSize;
  DWORD dwAuthType;
  DWORD fdwChecks;
  WCHAR* pwszServerName;
} HTTPSPolicyCallbackData, *PHTTPSPolicyCallbackData, SSL_EXTRA_CERT_CHAIN_POLICY_PARA,
    *PSSL_EXTRA_CERT_CHAIN_POLICY_PARA;

// CERT_CHAIN_POLICY_SSL: TRUE with the chain's first problem in pPolicyStatus->dwError (0 when it
// passes), element indexes -1 (0 and the element for a problem of one certificate). Problems
// are reported one at a time, in this order, each unless its fdwChecks flag ignores it:
//   1. revocation CRYPT_E_REVOCATION_OFFLINE (SECURITY_FLAG_IGNORE_REVOCATION): only for a chain
//      built with a revocation-check flag, as no revocation data is fetched;
//   2. untrusted root CERT_E_UNTRUSTEDROOT or partial chain CERT_E_CHAINING
//      (SECURITY_FLAG_IGNORE_UNKNOWN_CA);
//   3. wrong usage CERT_E_WRONG_USAGE (SECURITY_FLAG_IGNORE_WRONG_USAGE);
//   4. name CERT_E_CN_NO_MATCH (SECURITY_FLAG_IGNORE_CERT_CN_INVALID): pwszServerName, when given,
//      is matched as an IP address against the certificate's address names when it is one, else
//      as a host name against its DNS names (wildcards in the left-most label), or against the
//      common name when it has no DNS name;
//   5. time CERT_E_EXPIRED (SECURITY_FLAG_IGNORE_CERT_DATE_INVALID).
// A bad signature (TRUST_E_CERT_SIGNATURE), a broken basic constraint (TRUST_E_BASIC_CONSTRAINTS)
// and any other refusal of the engine (CERT_TRUST_INVALID_EXTENSION: TRUST_E_FAIL) are never
// ignored and come first, in that order. Without extra parameters the
// server side is assumed and no name is checked. CERT_CHAIN_POLICY_BASE: the same without usage
// and name. Other policies fail with ERROR_CALL_NOT_IMPLEMENTED (FALSE); bad arguments with
// E_INVALIDARG.
BOOL CertVerifyCertificateChainPolicy(LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                      PCERT_CHAIN_POLICY_PARA pPolicyPara, PCERT_CHAIN_POLICY_STATUS pPolicyStatus);

// Chains found in a store.
#define CERT_CHAIN_FIND_BY_ISSUER 1u
#define CERT_CHAIN_FIND_BY_ISSUER_COMPARE_KEY_FLAG 0x0001u
#define CERT_CHAIN_FIND_BY_ISSUER_COMPLEX_CHAIN_FLAG 0x0002u
#define CERT_CHAIN_FIND_BY_ISSUER_CACHE_ONLY_URL_FLAG 0x0004u
#define CERT_CHAIN_FIND_BY_ISSUER_LOCAL_MACHINE_FLAG 0x0008u
#define CERT_CHAIN_FIND_BY_ISSUER_NO_KEY_FLAG 0x4000u
#define CERT_CHAIN_FIND_BY_ISSUER_CACHE_ONLY_FLAG 0x8000u

typedef BOOL (*PFN_CERT_CHAIN_FIND_BY_ISSUER_CALLBACK)(PCCERT_CONTEXT pCert, void* pvFindArg);

typedef struct _CERT_CHAIN_FIND_BY_ISSUER_PARA {
  DWORD cbSize;
  LPCSTR pszUsageIdentifier;  // null: any usage
  DWORD dwKeySpec;            // 0: any kind of key
  DWORD dwAcquirePrivateKeyFlags;
  DWORD cIssuer;
  CERT_NAME_BLOB* rgIssuer;  // cIssuer 0: any issuer
  PFN_CERT_CHAIN_FIND_BY_ISSUER_CALLBACK pfnFindCallback;
  void* pvFindArg;
} CERT_CHAIN_FIND_BY_ISSUER_PARA, *PCERT_CHAIN_FIND_BY_ISSUER_PARA, CERT_CHAIN_FIND_ISSUER_PARA,
    *PCERT_CHAIN_FIND_ISSUER_PARA;

// CERT_CHAIN_FIND_BY_ISSUER: the next certificate of the store, in the store's order, that has a
// private key beside it (unless CERT_CHAIN_FIND_BY_ISSUER_NO_KEY_FLAG; with
// CERT_CHAIN_FIND_BY_ISSUER_COMPARE_KEY_FLAG the key must be the certificate's), whose chain
// (built by the engine above with the store as additional store; the machine's engine with
// CERT_CHAIN_FIND_BY_ISSUER_LOCAL_MACHINE_FLAG) is good for the usage and has an
// element whose issuer name equals one of the issuers, compared as DER bytes; the callback, when
// given, must accept it too. The chain need not be trusted nor be valid now: the server judges
// it. Its end certificate is the store's own context. pPrevChainContext is the chain found before
// (null to start) and is freed by the call. None left: null with CRYPT_E_NOT_FOUND. dwKeySpec
// must be 0 (any key); other find types fail with ERROR_CALL_NOT_IMPLEMENTED, bad arguments with
// E_INVALIDARG.
PCCERT_CHAIN_CONTEXT CertFindChainInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, DWORD dwFindFlags,
                                          DWORD dwFindType, const void* pvFindPara,
                                          PCCERT_CHAIN_CONTEXT pPrevChainContext);

namespace vemto_platform {

// How many chains CertGetCertificateChain and CertFindChainInStore have built in this process,
// for tests that show a chain was (or was not) built.
uint64_t CertChainBuildCount();

}  // namespace vemto_platform
