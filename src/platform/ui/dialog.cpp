// Dialogs on a system without a desktop (platform/winuser.h): no module carries templates, so
// none is ever created.
#include "platform/errors.h"
#include "platform/commctrl.h"
#include "platform/handle_table.h"
#include "platform/ui/message_queue.h"
#include "platform/winuser.h"

namespace {

BOOL noDialog() {
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return FALSE;
}

}  // namespace

namespace vemto_platform {

HWND DesktopWindow() {
  // A handle value of its own, which no window record can ever get.
  static HWND const desktop = reinterpret_cast<HWND>(NewHandleValue());
  return desktop;
}

}  // namespace vemto_platform

INT_PTR DialogBoxParamW(HINSTANCE, LPCWSTR, HWND, DLGPROC, LPARAM) {
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return -1;
}

BOOL EndDialog(HWND, INT_PTR) { return noDialog(); }

HWND GetDlgItem(HWND, int) {
  noDialog();
  return nullptr;
}

BOOL SetDlgItemTextW(HWND, int, LPCWSTR) { return noDialog(); }

HWND GetDesktopWindow() { return vemto_platform::DesktopWindow(); }

void InitCommonControls() {}
