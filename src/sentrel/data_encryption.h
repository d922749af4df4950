// Persistent protection of texts (stored credentials, passwords sent to the console tool): the
// platform's per-account data protection with an entropy block, carried as Base64 text.
#pragma once

#include <string>

#include "base/cstring.h"
#include "platform/windows.h"

// The entropy used when a caller passes none is a setting: the text value CredentialsEntropy
// under the service's Parameters key, whose UTF-8 bytes are the block; without it, the 12 bytes
// below. Texts protected under one entropy open only under the same one.
#define CREDENTIALS_ENTROPY_VALUE u"CredentialsEntropy"
#define DEFAULT_CREDENTIALS_ENTROPY "Kp7#wQm2&zRt"

namespace vemto {
namespace crypto {

// The entropy bytes used when the caller passes none.
std::string defaultEntropyBytes();

// The protected form of clearText: Base64 of the platform's protection block. Raises a
// UException when the platform refuses.
CString encryptStringPersistent(const CString& clearText, const DATA_BLOB* entropy = nullptr);

// Empties output, then fills it with the clear text of protectedText; returns output. Raises a
// UException ("Error decrypting data (CryptUnprotectData() failed)") when the block does not open
// for this account and entropy.
CString& decryptPersistentString(const CString& protectedText, CString& output, const DATA_BLOB* entropy = nullptr);

}  // namespace crypto
}  // namespace vemto
