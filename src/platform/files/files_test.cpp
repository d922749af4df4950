/*
 * Tests the Win32 file calls against a temporary root that provides a C: drive. Each test uses
 * Windows paths and checks both the results and the last error. Where the API itself is not under
 * test, the fixture writes or reads drive files directly with plain C++ streams.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "platform/paths.h"
#include "platform/testing/test_root.h"
#include "platform/windows.h"

namespace {

// Each test gets its own root with a drive. C turns a drive-relative name like "d/src.txt" into
// its Linux path, and Contents returns what a drive file holds.
class FilesTest : public ::testing::Test {
 protected:
  std::string C(const std::string& rel) const { return drive_.C(rel); }
  std::string Contents(const std::string& rel) const { return drive_.Contents(rel); }
  vemto_platform::TestRoot drive_{vemto_platform::TestRoot::WithDrive{}};
};

}  // namespace

TEST_F(FilesTest, DispositionsAndTheirLastError) {
  // OPEN_ALWAYS on a new file creates it and clears the last error. The second call finds the file
  // and reports ERROR_ALREADY_EXISTS while still succeeding.
  HANDLE h = CreateFileW(u"C:\\f.txt", GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  EXPECT_EQ(0u, GetLastError());  // created
  CloseHandle(h);
  h = CreateFileW(u"C:\\f.txt", GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());  // opened
  CloseHandle(h);

  EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileW(u"C:\\f.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_EXISTS), GetLastError());
  EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileW(u"C:\\none.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  // The folder is what is missing, so OPEN_ALWAYS reports ERROR_PATH_NOT_FOUND rather than file
  // not found.
  EXPECT_EQ(INVALID_HANDLE_VALUE,
            CreateFileW(u"C:\\nodir\\f.txt", GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
  // Climbing above the drive's root is refused by the path mapping before anything is opened.
  EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileW(u"C:\\..\\..\\x", GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_PATHNAME), GetLastError());
  EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileW(u"C:\\", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());  // a folder
}

TEST_F(FilesTest, WriteThenReadBack) {
  HANDLE h = CreateFileW(u"C:\\data.bin", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  DWORD n = 0;
  // The file was opened with GENERIC_WRITE only, so the read below is refused on access rights
  // even though writing worked.
  EXPECT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
  EXPECT_EQ(11u, n);
  char buf[32];
  EXPECT_FALSE(ReadFile(h, buf, sizeof(buf), &n, nullptr));  // opened for writing only
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  EXPECT_TRUE(CloseHandle(h));
  // After CloseHandle the handle no longer resolves, so even a well-formed write reports
  // ERROR_INVALID_HANDLE.
  EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());

  // CREATE_ALWAYS over an existing file empties it and says it existed.
  h = CreateFileW(u"C:\\data.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  EXPECT_TRUE(WriteFile(h, "abc", 3, &n, nullptr));
  CloseHandle(h);
  // Three bytes over the eleven written earlier leave exactly "abc", which shows that the file was
  // truncated.
  EXPECT_EQ("abc", Contents("data.bin"));

  h = CreateFileW(u"C:\\data.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &n, nullptr));
  EXPECT_EQ("abc", std::string(buf, n));
  ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &n, nullptr));  // the end: success with 0 bytes
  EXPECT_EQ(0u, n);
  OVERLAPPED ov = {};
  // Overlapped requests are rejected as a parameter error even on a readable handle.
  EXPECT_FALSE(ReadFile(h, buf, sizeof(buf), &n, &ov));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  CloseHandle(h);
}

TEST_F(FilesTest, FileSize) {
  HANDLE h = CreateFileW(u"C:\\size.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  // The high word is preset to a nonzero value to show that GetFileSize overwrites it.
  DWORD high = 7;
  EXPECT_EQ(0u, GetFileSize(h, &high));
  EXPECT_EQ(0u, high);
  const std::string bytes(70000, 'z');
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
  // 70000 bytes fit in the low word, so passing nullptr for the high word loses nothing.
  EXPECT_EQ(70000u, GetFileSize(h, nullptr));
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(INVALID_FILE_SIZE, GetFileSize(h, &high));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

TEST_F(FilesTest, FoldersAttributesDeleteAndCopy) {
  // Before the folder exists, both calls fail: attributes with FILE_NOT_FOUND, and the nested
  // create with PATH_NOT_FOUND because its parent is missing.
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(u"C:\\d"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_FALSE(CreateDirectoryW(u"C:\\d\\e", nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
  EXPECT_TRUE(CreateDirectoryW(u"C:\\d", nullptr));
  EXPECT_FALSE(CreateDirectoryW(u"C:\\d", nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, GetFileAttributesW(u"C:\\d"));

  // The source is written straight to the drive's Linux path, so the copy checks do not depend on
  // CreateFileW.
  std::ofstream(C("d/src.txt")) << "payload";
  EXPECT_EQ(FILE_ATTRIBUTE_ARCHIVE, GetFileAttributesW(u"C:\\d\\src.txt"));
  EXPECT_TRUE(CopyFileW(u"C:\\d\\src.txt", u"C:\\copy.txt", TRUE));
  EXPECT_EQ("payload", Contents("copy.txt"));
  // With bFailIfExists set, the existing copy is kept and the call reports ERROR_FILE_EXISTS.
  EXPECT_FALSE(CopyFileW(u"C:\\d\\src.txt", u"C:\\copy.txt", TRUE));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_EXISTS), GetLastError());
  // The longer old content checks that the overwrite truncates instead of leaving trailing bytes.
  std::ofstream(C("copy.txt")) << "older and longer";
  EXPECT_TRUE(CopyFileW(u"C:\\d\\src.txt", u"C:\\copy.txt", FALSE));
  EXPECT_EQ("payload", Contents("copy.txt"));
  // Onto itself: refused, and the source keeps its bytes.
  EXPECT_FALSE(CopyFileW(u"C:\\d\\src.txt", u"C:\\d\\..\\d\\src.txt", FALSE));
  EXPECT_EQ("payload", Contents("d/src.txt"));
  EXPECT_FALSE(CopyFileW(u"C:\\missing.txt", u"C:\\x.txt", FALSE));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());

  EXPECT_TRUE(DeleteFileW(u"C:\\copy.txt"));
  EXPECT_FALSE(DeleteFileW(u"C:\\copy.txt"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  // A folder cannot be deleted as a file.
  EXPECT_FALSE(DeleteFileW(u"C:\\d"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
}

TEST_F(FilesTest, TempFileNames) {
  WCHAR name[MAX_PATH];
  UINT n = GetTempFileNameW(u"C:\\", u"vemtopac", 0, name);
  ASSERT_NE(0u, n);
  const std::u16string made(name);
  // Only the first three prefix characters are used, and the name ends in ".tmp".
  EXPECT_EQ(0u, made.find(u"C:\\vem"));
  EXPECT_EQ(made.size() - 4, made.find(u".tmp"));
  // With a zero number the file is actually created.
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(name));  // created, empty
  UINT second = GetTempFileNameW(u"C:\\", u"vemtopac", 0, name);
  // The first file now exists, so the second call cannot end on the same number.
  EXPECT_NE(n, second);

  // A given number names a file without creating it.
  ASSERT_EQ(0xABCDu, GetTempFileNameW(u"C:", u"ab", 0x1ABCD, name));
  EXPECT_EQ(u"C:\\abABCD.tmp", std::u16string(name));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(name));

  // A missing folder fails before any name is tried.
  EXPECT_EQ(0u, GetTempFileNameW(u"C:\\nowhere", u"x", 0, name));
  EXPECT_EQ(static_cast<DWORD>(ERROR_DIRECTORY), GetLastError());
}
