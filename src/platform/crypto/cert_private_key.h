// Layer-wide internal, for the TLS provider: the private key of a certificate context of a system
// store (the PKCS #8 key file beside it) for client certificates, and the server certificate's
// context made from what OpenSSL already decoded.
#pragma once

#include "platform/code_signing.h"
#include "platform/types.h"
#include "platform/wincrypt.h"

namespace vemto_platform {

// The key, or null with the NTE_ / CRYPT_E_ result in *error (CRYPT_E_NO_KEY_PROPERTY: the
// certificate has no key in its store).
KeyRef CertContextPrivateKey(PCCERT_CONTEXT cert, DWORD* error);

// A context in a writable store of its own, as CertCreateCertificateContext makes, over the DER
// certificate; `parsed` (may be null) is that certificate already decoded, which the context
// then shares instead of decoding it again. Null with the CRYPT_E_ result in *error.
PCCERT_CONTEXT CertContextOfOwnStore(const uint8_t* der, size_t size, X509* parsed, DWORD* error);

}  // namespace vemto_platform
