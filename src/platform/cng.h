// CNG: the primitive provider (BCrypt hashes) and the key storage provider (NCrypt signatures)
// over OpenSSL. Keys come from CryptAcquireCertificatePrivateKey (platform/wincrypt.h).
//
// BCrypt functions return NTSTATUS values, NCrypt functions SECURITY_STATUS values (the NTE_
// results of platform/errors.h); neither sets the last error.
//
// Not part of platform/windows.h, as platform/wincrypt.h is not.
#pragma once

#include "platform/types.h"
#include "platform/wincrypt.h"

typedef LONG NTSTATUS;
typedef LONG SECURITY_STATUS;
typedef void* BCRYPT_HANDLE;
typedef void* BCRYPT_ALG_HANDLE;
typedef void* BCRYPT_HASH_HANDLE;
typedef ULONG_PTR NCRYPT_HANDLE;

#define STATUS_SUCCESS static_cast<NTSTATUS>(0x00000000L)
#define STATUS_INVALID_HANDLE static_cast<NTSTATUS>(0xC0000008L)
#define STATUS_INVALID_PARAMETER static_cast<NTSTATUS>(0xC000000DL)
#define STATUS_NO_MEMORY static_cast<NTSTATUS>(0xC0000017L)
#define STATUS_BUFFER_TOO_SMALL static_cast<NTSTATUS>(0xC0000023L)
#define STATUS_NOT_SUPPORTED static_cast<NTSTATUS>(0xC00000BBL)
#define STATUS_NOT_FOUND static_cast<NTSTATUS>(0xC0000225L)
#define BCRYPT_SUCCESS(status) (static_cast<NTSTATUS>(status) >= 0)

// Algorithm names and properties.
#define BCRYPT_MD5_ALGORITHM u"MD5"
#define BCRYPT_SHA1_ALGORITHM u"SHA1"
#define BCRYPT_SHA256_ALGORITHM u"SHA256"
#define BCRYPT_SHA384_ALGORITHM u"SHA384"
#define BCRYPT_SHA512_ALGORITHM u"SHA512"
#define BCRYPT_OBJECT_LENGTH u"ObjectLength"
#define BCRYPT_HASH_LENGTH u"HashDigestLength"

// Padding of NCryptSignHash.
#define BCRYPT_PAD_NONE 0x00000001u
#define BCRYPT_PAD_PKCS1 0x00000002u
#define BCRYPT_PAD_OAEP 0x00000004u
#define BCRYPT_PAD_PSS 0x00000008u

typedef struct _BCRYPT_PKCS1_PADDING_INFO {
  LPCWSTR pszAlgId;  // the hash named in the DigestInfo; null: the hash value is signed as given
} BCRYPT_PKCS1_PADDING_INFO;

// Hash providers: MD5, SHA1, SHA256, SHA384, SHA512 (no implementation name, no flags);
// others fail with STATUS_NOT_FOUND.
NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId, LPCWSTR pszImplementation,
                                     ULONG dwFlags);
NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG dwFlags);
// BCRYPT_OBJECT_LENGTH and BCRYPT_HASH_LENGTH (a DWORD each) of a provider or hash.
NTSTATUS BCryptGetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbOutput, ULONG cbOutput,
                           ULONG* pcbResult, ULONG dwFlags);
// pbHashObject may be null; when given it must hold BCRYPT_OBJECT_LENGTH bytes (the state is
// kept by the provider all the same). No secret: keyed hashes are not provided.
NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_HASH_HANDLE* phHash, PUCHAR pbHashObject,
                          ULONG cbHashObject, PUCHAR pbSecret, ULONG cbSecret, ULONG dwFlags);
NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hHash, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags);
// cbOutput must be the digest's length; the hash takes no more data afterwards.
NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hHash, PUCHAR pbOutput, ULONG cbOutput, ULONG dwFlags);
NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hHash);

// Signs a hash value: RSA keys with BCRYPT_PAD_PKCS1 (the DigestInfo of the named hash, whose
// length the value must have), EC keys without padding (r and s, each the curve's size, most
// significant byte first). Signatures are most significant byte first. pbSignature null: the
// size in *pcbResult; too small a buffer: NTE_BUFFER_TOO_SMALL.
SECURITY_STATUS NCryptSignHash(NCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, PBYTE pbHashValue, DWORD cbHashValue,
                               PBYTE pbSignature, DWORD cbSignature, DWORD* pcbResult, DWORD dwFlags);
SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE hObject);
