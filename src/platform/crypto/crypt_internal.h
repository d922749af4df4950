// Layer-internal: what the CryptoAPI sources share (contexts over OpenSSL certificates, stores
// made by the layer itself, result codes of decoding errors).
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypto/der.h"
#include "platform/scoped_fd.h"
#include "platform/types.h"
#include "platform/wincrypt.h"

namespace vemto_platform {

typedef std::vector<uint8_t> Bytes;

// The CRYPT_E_ASN1_ result of a DER reading error.
DWORD Asn1Error(der::Error error);

// A new context (one reference) over a DER certificate, or null with the CRYPT_E_ result in
// *error. `store` only fills the context's hCertStore.
// `parsed`, when given, is that certificate already decoded by OpenSSL: the context takes a
// reference to it instead of decoding the DER again.
PCCERT_CONTEXT NewCertContext(const uint8_t* der, size_t size, HCERTSTORE store, DWORD* error,
                              X509* parsed = nullptr);
// The OpenSSL certificate of a context made by this layer (owned by the context), else null.
X509* CertContextX509(PCCERT_CONTEXT context);
// The context's store is its own: closed when the context's last reference goes.
void SetCertContextOwnsStore(PCCERT_CONTEXT context);
// True for a context made by this layer and not yet released.
bool IsCertContext(PCCERT_CONTEXT context);
// Serial numbers compared as integers (leading zero or sign bytes do not count); both least
// significant byte first, as CERT_INFO keeps them.
bool SameSerial(const CRYPT_INTEGER_BLOB& a, const CRYPT_INTEGER_BLOB& b);

// The system store folder a context was read from or added to, and the store's location
// (CERT_SYSTEM_STORE_...); false for a context of no system store.
void SetCertContextStore(PCCERT_CONTEXT context, const std::string& dir, DWORD location);
bool CertContextStore(PCCERT_CONTEXT context, std::string* dir, DWORD* location);

// The text of a DER name in a CertNameToStrW form; false (and empty) when it does not decode.
std::u16string NameToText(const uint8_t* der, size_t size, DWORD strType, bool* ok);

// The SHA-1 of bytes in lower-case hexadecimal: the file name of a certificate in its store.
std::string Sha1Hex(const uint8_t* data, size_t n);

// True when a context is held by more than one reference.
bool CertContextShared(PCCERT_CONTEXT context);

// The certificates (DER) of a system store, as CertOpenStore would read them; empty when the
// store does not exist.
std::vector<Bytes> SystemStoreCertificates(DWORD location, const WCHAR* name);

// A writable store of no system store, empty, that the caller closes.
HCERTSTORE NewWritableMemoryStore();
// A read-only store holding the given certificates (DER), as a message's certificates are.
// Certificates that do not decode are left out.
HCERTSTORE NewMemoryStore(const std::vector<Bytes>& certificates);

// Opens a file named by a Windows path for reading; empty with the Windows error in *error.
ScopedFd OpenSignedFile(const WCHAR* windowsPath, DWORD* error);

// The folder of a system store, or false with ERROR_INVALID_NAME / ERROR_CALL_NOT_IMPLEMENTED.
bool SystemStoreDir(DWORD location, const WCHAR* name, std::string* dir, DWORD* error);

}  // namespace vemto_platform
