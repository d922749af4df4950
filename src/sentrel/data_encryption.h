// Persistent protection of texts (stored credentials, passwords sent to the console tool): the
// platform's per-account data protection with a fixed entropy, carried as Base64 text.
#pragma once

#include "base/cstring.h"
#include "platform/windows.h"

namespace vemto {
namespace crypto {

// The entropy used when the caller passes none.
const DATA_BLOB* defaultEntropy();

// The protected form of clearText: Base64 of the platform's protection block. Raises a
// UException when the platform refuses.
CString encryptStringPersistent(const CString& clearText, const DATA_BLOB* entropy = nullptr);

// Empties output, then fills it with the clear text of protectedText; returns output. Raises a
// UException ("Error decrypting data (CryptUnprotectData() failed)") when the block does not open
// for this account and entropy.
CString& decryptPersistentString(const CString& protectedText, CString& output, const DATA_BLOB* entropy = nullptr);

}  // namespace crypto
}  // namespace vemto
