// Storing the service's credentials: the protected user name and password, written as one pair
// into the hive that the service reads as its current user's.
#pragma once

#include "base/cstring.h"
#include "platform/windows.h"

namespace Sentrels {

// Writes text, with its terminator, as REG_SZ; the registry's status.
using RegistryTextWriter = LSTATUS (*)(HKEY key, LPCWSTR name, const CString& text);
LSTATUS WriteRegistryText(HKEY key, LPCWSTR name, const CString& text);

// Writes `password`, then `username`, under root\path (created when missing), with the access of
// the calling thread's account. The user name says that credentials are stored: the service,
// polling for them, reads the password once it has seen a user name, so the password is there
// first. When the user name cannot be written the password is put back as it was (removed when
// there was none), so that a new password never stands beside an old user name.
// ERROR_SUCCESS or the failure's status.
LSTATUS StoreCredentialPair(HKEY root, LPCWSTR path, const CString& protectedUserName,
                            const CString& protectedPassword, RegistryTextWriter write = WriteRegistryText);

// The path below HKEY_USERS of the credentials key in the hive of the service's own account:
// its SID and GetCredentialsKeyPath(). The same key as the service's HKEY_CURRENT_USER one, but
// named so that it stays that hive while a thread acts as a caller. Raises a UException when the
// process's account cannot be read.
CString GetServiceCredentialsKeyPath();

}  // namespace Sentrels
