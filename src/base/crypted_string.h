// Secrets kept in process memory in protected form: the text is replaced by the Base64 of its
// UTF-16 bytes (with terminator, zero-padded to 16-byte blocks) after in-memory protection
// with same-process scope, and turned back only for the moment it is needed.
#pragma once

#include "base/cstring.h"
#include "platform/windows.h"

class UCryptedString {
 public:
  // Binds the platform's memory protection by name; returns 1.
  static int Init();
  // Replaces the text by its protected form. False when the text could not be protected
  // (protection missing or failed): the text is then wiped and left empty, never stored unprotected.
  static bool EncryptString(CString& text);
  static bool EncryptString(CString& destination, LPCWSTR plain);
  // Replaces the protected form by the plain text. False when it could not be unprotected
  // (the text is then empty).
  static bool DecryptString(CString& text);
};

namespace ucrypted_string_detail {
typedef BOOL(WINAPI* MemoryProtectFn)(LPVOID, DWORD, DWORD);
// Replaces the operations Init bound (null: missing), as a platform without them would have it.
void BindProtection(MemoryProtectFn protect, MemoryProtectFn unprotect);
}  // namespace ucrypted_string_detail

// A decrypted copy of a protected text in a buffer of its own, wiped when destroyed.
class USecureString : public CString {
 public:
  explicit USecureString(const CString& protectedText);
  USecureString(const USecureString&) = delete;
  USecureString& operator=(const USecureString&) = delete;
  ~USecureString();
};
