/*
 * Checks the system message texts that FormatMessageW returns. A helper asks the function to
 * allocate the buffer and frees it with LocalFree. The first test expects exact texts ending in CR
 * LF for plain codes, for an HRESULT that wraps a Win32 code and for a bare numeric code, under
 * the user default and under an explicit English language. The second test checks that each
 * failure returns empty or zero and leaves a specific last error. Each test creates a TestRoot
 * before calling.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/windows.h"
#include "platform/testing/test_root.h"

namespace {

// FormatMessageW into a buffer it allocates; "" with the last error when it fails.
std::u16string SystemText(DWORD code, DWORD flags = 0, DWORD lang = LANG_USER_DEFAULT) {
  LPWSTR text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | flags, nullptr, code, lang,
                           reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  // On failure the caller reads GetLastError. On success n excludes the terminator, so the string
  // holds exactly n units.
  if (n == 0) return u"";
  std::u16string s(text, n);
  LocalFree(text);
  return s;
}

}  // namespace

TEST(FormatMessageW, SystemTextsEndInCrLf) {
  vemto_platform::TestRoot root;
  struct Case {
    DWORD code;
    const char16_t* text;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, u"The system cannot find the file specified.\r\n"},
      {ERROR_ACCESS_DENIED, u"Access is denied.\r\n"},
      {ERROR_SERVICE_DOES_NOT_EXIST, u"The specified service does not exist as an installed service.\r\n"},
      {static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)), u"Access is denied.\r\n"},
      {static_cast<DWORD>(E_FAIL), u"Unspecified error\r\n"},
      {10054, u"An existing connection was forcibly closed by the remote host.\r\n"},
  };
  for (const auto& k : cases) EXPECT_EQ(std::u16string(k.text), SystemText(k.code)) << k.code;
  EXPECT_EQ(u"Access is denied.\r\n", SystemText(ERROR_ACCESS_DENIED, 0, MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT)));
}

TEST(FormatMessageW, FailuresSayWhy) {
  vemto_platform::TestRoot root;
  SetLastError(0);
  EXPECT_EQ(u"", SystemText(0x20000006u));
  // A code with no system text fails with ERROR_MR_MID_NOT_FOUND.
  EXPECT_EQ(static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND), GetLastError());

  // A text with inserts needs IGNORE_INSERTS when no arguments come with it.
  EXPECT_EQ(u"", SystemText(ERROR_MR_MID_NOT_FOUND));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  // With IGNORE_INSERTS the insert stays in the text unexpanded, so the literal "0x%1" can be
  // found.
  EXPECT_NE(std::u16string::npos, SystemText(ERROR_MR_MID_NOT_FOUND, FORMAT_MESSAGE_IGNORE_INSERTS).find(u"0x%1"));

  // A language with no installed texts fails instead of falling back to another language.
  EXPECT_EQ(u"", SystemText(ERROR_ACCESS_DENIED, 0, 0x0407 /* German */));
  EXPECT_EQ(static_cast<DWORD>(ERROR_RESOURCE_LANG_NOT_FOUND), GetLastError());

  WCHAR small[8];
  // Without ALLOCATE_BUFFER the caller's buffer is used, and 8 units cannot hold the 19 characters
  // plus the terminator.
  EXPECT_EQ(0u, FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, small, 8, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  WCHAR fits[32];
  // 19 is the count written without the terminator: 17 for the sentence plus CR and LF.
  EXPECT_EQ(19u, FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, fits, 32, nullptr));
  EXPECT_EQ(u"Access is denied.\r\n", std::u16string(fits));
}
