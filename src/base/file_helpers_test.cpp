/*
 * Tests the file helpers against a TestRoot that maps a C drive onto a temporary folder, checking
 * both the return values and the lines that URecordingLog captures. CountLines lets tests assert
 * on exact log text, including the level and source fields. The FileVersion and FlushDNS tests
 * build their own roots. The two FlushDNS tests differ in whether the root has an etc/resolv.conf:
 * without it the DNS client service cannot be opened, and with it the control succeeds.
 */
#include "base/file_helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/recording_log.h"
#include "base/system_texts.h"
#include "platform/paths.h"
#include "platform/testing/test_root.h"
#include "platform/utf.h"

namespace {

std::string Narrow(const CString& s) { return vemto_platform::Utf16ToUtf8(s); }

int CountLines(const URecordingLog& log, const std::string& part) {
  int n = 0;
  // A line counts once, however many times part appears in it.
  for (const auto& l : log.lines) n += l.find(part) != std::string::npos;
  return n;
}

class FileHelpers : public ::testing::Test {
 protected:
  std::string C(const std::string& rel) const { return drive_.C(rel); }
  bool IsDir(const std::string& rel) const { return drive_.IsDir(rel); }
  std::string Contents(const std::string& rel) const { return drive_.Contents(rel); }
  // WithDrive provides the C drive that C(rel), IsDir and Contents resolve against.
  vemto_platform::TestRoot drive_{vemto_platform::TestRoot::WithDrive{}};
};

}  // namespace

TEST_F(FileHelpers, CreateFileGentlyBuildsMissingFoldersAndKeepsExistingFiles) {
  // Captures log lines while it exists. The tests clear it between steps so that each count covers
  // one call.
  URecordingLog log(63);
  EXPECT_EQ(0, createFileGently(u"C:\\a\\b\\c.txt"));
  EXPECT_TRUE(IsDir("a"));
  EXPECT_TRUE(IsDir("a/b"));
  EXPECT_EQ("", Contents("a/b/c.txt"));
  // Each folder is created once and logged once, at the 48 level.
  EXPECT_EQ(1, CountLines(log, "48,,,, createSubFolder() - CreateDirectory(C:\\a) succeed"));
  EXPECT_EQ(1, CountLines(log, "48,,,, createSubFolder() - CreateDirectory(C:\\a\\b) succeed"));

  std::ofstream(C("a/b/c.txt")) << "kept";
  log.lines.clear();
  EXPECT_EQ(0, createFileGently(u"C:\\a\\b\\c.txt"));
  EXPECT_EQ("kept", Contents("a/b/c.txt"));
  // On the second run both folders exist; the check looks for the "already exists" line of the
  // deeper one.
  EXPECT_EQ(1, CountLines(log, "CreateDirectory(C:\\a\\b) already exists"));

  // Leading backslashes are dropped; a trailing one too.
  EXPECT_EQ(0, createFileGently(u"\\\\C:\\d\\e.txt\\"));
  EXPECT_TRUE(IsDir("d"));
  EXPECT_EQ("", Contents("d/e.txt"));
}

TEST_F(FileHelpers, CreateFileGentlyFailures) {
  URecordingLog log(63);
  EXPECT_EQ(-1, createFileGently(nullptr));
  // The warning is logged at level 2, with the source file field.
  EXPECT_EQ(1, CountLines(log, "2, \\file_helpers.cpp, "));
  EXPECT_EQ(1, CountLines(log, "::createFileGently, Invalid argument: a_name"));

  // A file where a folder should be: the folder fails, then the file does.
  std::ofstream(C("f")) << "x";
  log.lines.clear();
  // "C:\\f" is a file, so creating "C:\\f\\g" fails with error 3 and is logged. The file open then
  // fails with the same error.
  EXPECT_EQ(static_cast<int>(ERROR_PATH_NOT_FOUND), createFileGently(u"C:\\f\\g\\h.txt"));
  EXPECT_EQ(1, CountLines(log, "Failed to create folder C:\\f\\g (result: 3)"));
  EXPECT_EQ(-1, createSubFolder(u"C:", nullptr));

  // ".." may not leave the drive.
  EXPECT_EQ(static_cast<int>(ERROR_BAD_PATHNAME), createFileGently(u"C:\\..\\..\\..\\outside.txt"));
  struct stat st;
  EXPECT_NE(0, stat((drive_.path() + "/var/lib/outside.txt").c_str(), &st));
}

TEST_F(FileHelpers, CreateFileGentlyOfARelativePathMakesNoFolder) {
  char* old = getcwd(nullptr, 0);
  ASSERT_EQ(0, chdir(C("").c_str()));
  // "dir" has no backslash, so no folder is made and the open fails until "C:\\dir" exists.
  EXPECT_EQ(static_cast<int>(ERROR_PATH_NOT_FOUND), createFileGently(u"dir\\file.txt"));
  EXPECT_FALSE(IsDir("dir"));
  ASSERT_TRUE(CreateDirectoryW(u"C:\\dir", nullptr));
  EXPECT_EQ(0, createFileGently(u"dir\\file.txt"));
  EXPECT_EQ("", Contents("dir/file.txt"));
  EXPECT_EQ(0, chdir(old));
  free(old);
}

TEST_F(FileHelpers, CreateSubFolderResults) {
  // Leading and trailing backslashes of the relative part are dropped. The result is the non-zero
  // value from creating "y".
  EXPECT_NE(0, createSubFolder(u"C:\\", u"\\x\\y\\"));
  EXPECT_TRUE(IsDir("x/y"));
  EXPECT_EQ(0, createSubFolder(u"C:", u"x\\y"));  // existed
  EXPECT_EQ(0, createSubFolder(u"C:", u""));      // nothing to do
}

TEST_F(FileHelpers, ReadFromFile) {
  URecordingLog log(63);
  std::ofstream(C("script.js"), std::ios::binary) << "line1\r\nline2 \xC3\xA9\n";
  // CR LF becomes LF, a lone LF is kept, and these UTF-8 bytes come back unchanged.
  EXPECT_EQ("line1\nline2 \xC3\xA9\n", Narrow(readFromFile(u"C:\\script.js", u"default")));

  EXPECT_EQ("default", Narrow(readFromFile(u"C:\\missing.js", u"default")));
  // A missing file is logged at 48, then the default is returned.
  EXPECT_EQ(1, CountLines(log, "48, \\file_helpers.cpp, "));
  EXPECT_EQ(1, CountLines(log, "file was not found, C:\\missing.js"));

  // An empty path goes through the exception boundary and still returns the default.
  EXPECT_EQ("default", Narrow(readFromFile(u"", u"default")));
  EXPECT_EQ(1, CountLines(log, "EXCEPTION caught: readFromFile() - EXCEPTION"));
}

TEST(FileVersion, OfTheProgramAndOfAFileWithoutOne) {
  vemto_platform::TestRoot drive{vemto_platform::TestRoot::WithDrive{}};
  URecordingLog log(63);
  EXPECT_EQ("5.2.7.9", Narrow(GetFileVersionString(SGetModuleFileName())));
  DWORD ms = 0, ls = 0;
  EXPECT_EQ(0, GetFileVersion(SGetModuleFileName(), &ms, &ls));
  // 0x00050002 is 5.2 and 0x00070009 is 7.9, the same as the string form above.
  EXPECT_EQ(0x00050002u, ms);
  EXPECT_EQ(0x00070009u, ls);
  EXPECT_TRUE(log.lines.empty());

  ASSERT_EQ(0, createFileGently(u"C:\\plain.txt"));
  EXPECT_EQ("", Narrow(GetFileVersionString(u"C:\\plain.txt")));
  EXPECT_EQ(-1, GetFileVersion(u"C:\\plain.txt", &ms, &ls));
  // Two lines each, one from the call inside GetFileVersionString and one from the direct call;
  // the null-path call comes after these counts.
  EXPECT_EQ(2, CountLines(log, "EXCEPTION caught: GetFileVersion() - EXCEPTION"));
  EXPECT_EQ(2, CountLines(log, "GetFileVersion() - GetFileVersionInfoSize() error = 1813"));
  EXPECT_EQ(-1, GetFileVersion(nullptr, &ms, &ls));
}

TEST(FlushDNS, WithoutResolvedTheServiceCannotBeOpened) {
  vemto_platform::TestRoot root;  // no systemd in this root
  URecordingLog log(63);
  EXPECT_EQ(0, FlushDNS(false));
  // Only the service-open failure is logged, so connecting to the manager succeeded.
  ASSERT_EQ(1u, log.lines.size());
  EXPECT_EQ(1, CountLines(log, "2, \\file_helpers.cpp, "));
  EXPECT_EQ(1, CountLines(log, "Failed to open 'DNS Client' service (error: 1060 (0x424) The specified service does "
                               "not exist as an installed service.)"));
}

TEST(FlushDNS, NotifiesTheDnsClient) {
  vemto_platform::TestRoot root;
  vemto_platform::EnsureDir(root.path() + "/etc", 0755);
  std::ofstream(root.path() + "/etc/resolv.conf") << "nameserver 192.0.2.1\n";
  URecordingLog log(63);
  EXPECT_NE(0, FlushDNS(false));
  EXPECT_EQ(1, CountLines(log, "'DNS Client' service notified on configuration change. (state, exit code), "
                               "SERVICE_RUNNING, 0 (0x0) The operation completed successfully."));
  log.lines.clear();
  EXPECT_NE(0, FlushDNS(true));  // quiet and running: no line
  EXPECT_TRUE(log.lines.empty());
}
