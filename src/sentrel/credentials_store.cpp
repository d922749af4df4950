/*
 * Writes the protected user name and password as a pair, so that a reader who finds a user name
 * also finds its password, and builds the credentials key path under HKEY_USERS.
 * StoreCredentialPair keeps the old password with Save, writes the new password and then the user
 * name through the given writer, and calls Restore to put the old password back when the user name
 * fails. GetServiceCredentialsKeyPath reads the process token, not the thread's, so impersonation
 * does not change the hive it names.
 */
#include "sentrel/credentials_store.h"

#include <vector>

#include "base/exception.h"
#include "base/system_texts.h"
#include "sentrel/configuration.h"

namespace Sentrels {

namespace {

const WCHAR kUserNameValue[] = u"username";
const WCHAR kPasswordValue[] = u"password";

// A value as it stood before the pair was written.
struct SavedValue {
  bool present = false;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// The first query only learns the type and size. When the value is absent, present stays false and
// Restore later deletes the value instead of rewriting it. A failure on the second read is also
// treated as absent.
SavedValue Save(HKEY key, LPCWSTR name) {
  SavedValue saved;
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, &saved.type, nullptr, &size) != ERROR_SUCCESS) return saved;
  saved.data.resize(size);
  if (RegQueryValueExW(key, name, nullptr, &saved.type, saved.data.empty() ? nullptr : saved.data.data(), &size) !=
      ERROR_SUCCESS)
    return SavedValue();
  // The second query may report fewer bytes than the first, so the buffer is trimmed to what was
  // actually read.
  saved.data.resize(size);
  saved.present = true;
  return saved;
}

// Puts back the original type and bytes unchanged, whatever type the value had before.
LSTATUS Restore(HKEY key, LPCWSTR name, const SavedValue& saved) {
  if (!saved.present) return RegDeleteValueW(key, name);
  return RegSetValueExW(key, name, 0, saved.type, saved.data.empty() ? nullptr : saved.data.data(),
                        static_cast<DWORD>(saved.data.size()));
}

}  // namespace

LSTATUS WriteRegistryText(HKEY key, LPCWSTR name, const CString& text) {
  // The size includes the terminator: "pass1" is (5 + 1) * 2 = 12 bytes.
  const DWORD bytes = static_cast<DWORD>((text.GetLength() + 1) * sizeof(WCHAR));
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(static_cast<LPCWSTR>(text)), bytes);
}

LSTATUS StoreCredentialPair(HKEY root, LPCWSTR path, const CString& protectedUserName,
                            const CString& protectedPassword, RegistryTextWriter write) {
  HKEY key = nullptr;
  // Read access is requested as well as write, because Save must query the old password before
  // anything is written.
  LSTATUS status = RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr,
                                   &key, nullptr);
  if (status != ERROR_SUCCESS) return status;
  const SavedValue previousPassword = Save(key, kPasswordValue);
  // When the password write fails, nothing has changed yet, so its status is returned with no
  // rollback.
  status = write(key, kPasswordValue, protectedPassword);
  if (status == ERROR_SUCCESS) {
    status = write(key, kUserNameValue, protectedUserName);
    // Without the user name the stored credentials count as absent, which is the pair's state
    // when even putting the old password back fails.
    if (status != ERROR_SUCCESS && Restore(key, kPasswordValue, previousPassword) != ERROR_SUCCESS)
      RegDeleteValueW(key, kUserNameValue);
  }
  RegCloseKey(key);
  return status;
}

CString GetServiceCredentialsKeyPath() {
  static const WCHAR kFunction[] = u"Sentrels::GetServiceCredentialsKeyPath";
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    U_THROW(kFunction, u"EXCEPTION - %s, %s", u"OpenProcessToken() failed", static_cast<LPCWSTR>(SGetLastErrorMessage()));
  std::vector<BYTE> buffer(256);
  DWORD size = static_cast<DWORD>(buffer.size());
  // A 256-byte buffer is tried first. If it is too small, the call reports the needed size and is
  // made once more with that size.
  BOOL ok = GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    buffer.resize(size);
    ok = GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  }
  LPWSTR sid = nullptr;
  if (ok) ok = ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid);
  // The error is captured before CloseHandle, which could replace the thread's last-error value.
  const DWORD error = GetLastError();
  CloseHandle(token);
  if (!ok)
    U_THROW(kFunction, u"EXCEPTION - %s, %s", u"the service's account is unknown",
            static_cast<LPCWSTR>(SGetErrorMessage(error)));
  // The SID text starts the path, for example "S-1-5-18" followed by a backslash and the
  // credentials key path.
  CString path(sid);
  LocalFree(sid);
  path += u"\\";
  path += GetCredentialsKeyPath();
  return path;
}

}  // namespace Sentrels
