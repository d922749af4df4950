// Layer-wide internal: the private key of a certificate context of a system store (the PKCS #8 key
// file beside it), for the TLS provider's client certificates.
#pragma once

#include "platform/code_signing.h"
#include "platform/types.h"
#include "platform/wincrypt.h"

namespace vemto_platform {

// The key, or null with the NTE_ / CRYPT_E_ result in *error (CRYPT_E_NO_KEY_PROPERTY: the
// certificate has no key in its store).
KeyRef CertContextPrivateKey(PCCERT_CONTEXT cert, DWORD* error);

}  // namespace vemto_platform
