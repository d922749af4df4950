// Message boxes and the foreground window on a system without a desktop (platform/winuser.h).
#include <cstdio>
#include <string>

#include "platform/errors.h"
#include "platform/utf.h"
#include "platform/winuser.h"

int MessageBoxW(HWND, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
  if ((uType & MB_TYPEMASK) != MB_OK) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  const std::string line = vemto_platform::Utf16ToUtf8(lpCaption ? lpCaption : u"Error") + ": " +
                           vemto_platform::Utf16ToUtf8(lpText ? lpText : u"") + "\n";
  fflush(stdout);
  fwrite(line.data(), 1, line.size(), stderr);
  return IDOK;
}

HWND GetForegroundWindow() { return nullptr; }
