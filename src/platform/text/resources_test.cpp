/*
 * Tests the resource functions against a ProgramResources table defined here, which overrides the
 * weak default in resources.cpp. LoadStringW is checked for a full copy, a truncated copy, the
 * zero-size pointer form, and missing or empty ids. The version functions are checked on the test
 * executable itself, whose versions come from the table, and on an ordinary file and a missing
 * file under a test drive.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/testing/test_root.h"
#include "platform/windows.h"

namespace vemto_platform {
namespace {
const StringResource kStrings[] = {
    {101, u"Display name"},
    {20000, u"VemtoSentrelService"},
    {7, u""},
};
}  // namespace
extern const ProgramResources kProgramResources = {kStrings, 3, true, 0x00050002, 0x00070009, 0x00050002, 0};
}  // namespace vemto_platform

TEST(LoadStringW, ReadsTheProgramsTable) {
  vemto_platform::TestRoot root;
  WCHAR buf[64];
  // The return counts the 19 characters copied, without the terminator.
  ASSERT_EQ(19, LoadStringW(nullptr, 20000, buf, 64));
  EXPECT_EQ(u"VemtoSentrelService", std::u16string(buf));
  // Cut to the buffer, terminated.
  EXPECT_EQ(4, LoadStringW(nullptr, 101, buf, 5));
  EXPECT_EQ(u"Disp", std::u16string(buf));
  // A zero size asks for a pointer to the resource itself.
  const WCHAR* direct = nullptr;
  // With zero, the buffer receives a pointer to the table text and the result is its length of 12.
  EXPECT_EQ(12, LoadStringW(nullptr, 101, reinterpret_cast<LPWSTR>(&direct), 0));
  EXPECT_EQ(u"Display name", std::u16string(direct, 12));

  for (UINT missing : {5u, 7u}) {  // 7 is empty, which is no resource
    SetLastError(0);
    EXPECT_EQ(0, LoadStringW(nullptr, missing, buf, 64));
    EXPECT_EQ(static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND), GetLastError());
    EXPECT_EQ(u"", std::u16string(buf));
  }
}

TEST(FileVersion, OwnFileHasTheTablesVersion) {
  vemto_platform::TestRoot root;
  WCHAR self[4096];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, 4096), 0u);
  DWORD handle = 1;
  DWORD size = GetFileVersionInfoSizeW(self, &handle);
  ASSERT_GT(size, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(0u, handle);
  std::string block(size, '\0');
  // One byte less than the reported size is refused.
  EXPECT_FALSE(GetFileVersionInfoW(self, 0, size - 1, &block[0]));
  ASSERT_TRUE(GetFileVersionInfoW(self, 0, size, &block[0]));
  VS_FIXEDFILEINFO* info = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", reinterpret_cast<LPVOID*>(&info), &len));
  EXPECT_EQ(sizeof(VS_FIXEDFILEINFO), len);
  EXPECT_EQ(VS_FFI_SIGNATURE, info->dwSignature);
  EXPECT_EQ(0x00050002u, info->dwFileVersionMS);
  EXPECT_EQ(0x00070009u, info->dwFileVersionLS);
  EXPECT_FALSE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904b0\\FileVersion",
                              reinterpret_cast<LPVOID*>(&info), &len));
  std::string garbage(size, 'x');
  // The 'x' bytes give header lengths and a key that do not match, so validation fails.
  EXPECT_FALSE(VerQueryValueW(garbage.data(), u"\\", reinterpret_cast<LPVOID*>(&info), &len));
}

TEST(FileVersion, OtherFilesHaveNone) {
  vemto_platform::TestRoot drive{vemto_platform::TestRoot::WithDrive{}};
  drive.Write("plain.txt", "text");
  DWORD handle = 0;
  // The file exists but is not the executable, so the error is about the resource type rather than
  // the file.
  EXPECT_EQ(0u, GetFileVersionInfoSizeW(u"C:\\plain.txt", &handle));
  EXPECT_EQ(static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND), GetLastError());
  EXPECT_EQ(0u, GetFileVersionInfoSizeW(u"C:\\missing.exe", &handle));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}
