/*
 * Checks the dialog functions of a system without a desktop: each dialog call fails at once with
 * its error set and never runs its procedure, the desktop is one handle shared by all threads that
 * takes no posts and cannot be destroyed, and the certificate viewer library does not load.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/commctrl.h"
#include "platform/module.h"
#include "platform/windows.h"

namespace {

// Counts calls to CountingProc; it must still be 0 after the dialogs, proving no procedure ran.
std::atomic<int> g_procCalls{0};

INT_PTR CALLBACK CountingProc(HWND, UINT, WPARAM, LPARAM) {
  ++g_procCalls;
  return TRUE;
}

TEST(DialogTest, EveryDialogFailsAtOnceWithoutCallingItsProcedure) {
  InitCommonControls();
  const HINSTANCE modules[] = {nullptr, reinterpret_cast<HINSTANCE>(0x1234)};
  const HWND parents[] = {nullptr, GetDesktopWindow()};
  for (HINSTANCE module : modules) {
    for (HWND parent : parents) {
      // Cleared first, so the check below shows DialogBoxParamW set the error itself.
      SetLastError(0);
      EXPECT_EQ(-1, DialogBoxParamW(module, MAKEINTRESOURCEW(5009), parent, CountingProc, 42));
      EXPECT_EQ(static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND), GetLastError());
    }
  }
  EXPECT_EQ(0, g_procCalls.load());
}

TEST(DialogTest, NoHandleIsADialog) {
  const HWND handles[] = {nullptr, GetDesktopWindow(), reinterpret_cast<HWND>(0x4444)};
  for (HWND h : handles) {
    SetLastError(0);
    EXPECT_FALSE(EndDialog(h, 4));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE), GetLastError());
    EXPECT_EQ(nullptr, GetDlgItem(h, 6009));
    EXPECT_FALSE(SetDlgItemTextW(h, 6011, u"text"));
  }
}

TEST(DialogTest, TheDesktopIsOneWindowThatNobodyOwns) {
  const HWND desktop = GetDesktopWindow();
  ASSERT_NE(nullptr, desktop);
  EXPECT_TRUE(IsWindow(desktop));
  HWND fromOtherThread = nullptr;
  // DesktopWindow keeps its handle in a function-local static, so another thread gets the same
  // value.
  std::thread([&] { fromOtherThread = GetDesktopWindow(); }).join();
  EXPECT_EQ(desktop, fromOtherThread);
  // Nothing can be queued to it, and no thread can take it down.
  SetLastError(0);
  EXPECT_FALSE(PostMessageW(desktop, WM_USER + 25, 7, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE), GetLastError());
  EXPECT_FALSE(DestroyWindow(desktop));
  EXPECT_TRUE(IsWindow(desktop));
}

TEST(DialogTest, TheCertificateViewerLibraryIsAbsent) {
  for (LPCWSTR name : {u"Cryptui.dll", u"cryptui.dll", u"CRYPTUI"}) {
    SetLastError(0);
    EXPECT_EQ(nullptr, LoadLibraryW(name));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
  }
}

}  // namespace
