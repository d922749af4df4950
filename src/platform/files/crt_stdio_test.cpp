/*
 * Tests _wfopen against files on the test's C drive: CR LF translation in text mode and none in
 * binary mode, the last error set on failure, and refusal to write through a symbolic link. Raw
 * reads the bytes on disk with an ordinary stream, bypassing the layer, so each check sees exactly
 * what was stored.
 */
#include "platform/crt_stdio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/testing/test_root.h"

namespace {

class CrtStdioTest : public ::testing::Test {
 protected:
  // SetUp runs after root_ is constructed, so C:\d is made under that root.
  void SetUp() override { ASSERT_TRUE(vemto_platform::EnsureDir(vemto_platform::CDriveDir() + "/d", 0700)); }
  static std::string Linux(const char* name) { return vemto_platform::CDriveDir() + "/d/" + name; }
  static std::string Raw(const char* name) {
    std::ifstream in(Linux(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::string ReadAll(FILE* f) {
    std::string s;
    int c;
    while ((c = fgetc(f)) != EOF) s.push_back(static_cast<char>(c));
    return s;
  }
  vemto_platform::TestRoot root_;
};

}  // namespace

TEST_F(CrtStdioTest, TextModeStoresCrLfAndReadsItBack) {
  FILE* f = _wfopen(u"C:\\d\\t.txt", u"w");
  ASSERT_NE(nullptr, f);
  fputs("a\nb\n", f);
  fclose(f);
  EXPECT_EQ("a\r\nb\r\n", Raw("t.txt"));

  f = _wfopen(u"C:\\d\\t.txt", u"a");  // append, text
  ASSERT_NE(nullptr, f);
  // The lone CR is stored as it stands; only the LF gains a CR.
  fputs("c\rd\n", f);
  fclose(f);
  EXPECT_EQ("a\r\nb\r\nc\rd\r\n", Raw("t.txt"));

  // Forward slashes work as separators, and "rt" asks for text mode explicitly.
  f = _wfopen(u"C:/d/t.txt", u"rt");
  ASSERT_NE(nullptr, f);
  setvbuf(f, nullptr, _IOFBF, 3);  // tiny reads: CR LF pairs fall across read boundaries
  // The lone CR between c and d survives reading, while each CR LF becomes a single LF.
  EXPECT_EQ("a\nb\nc\rd\n", ReadAll(f));
  fclose(f);

  f = _wfopen(u"C:\\d\\t.txt", u"rb");
  ASSERT_NE(nullptr, f);
  EXPECT_EQ("a\r\nb\r\nc\rd\r\n", ReadAll(f));
  fclose(f);

  f = _wfopen(u"C:\\d\\bin", u"wb");
  ASSERT_NE(nullptr, f);
  fputs("x\ny", f);
  fclose(f);
  EXPECT_EQ("x\ny", Raw("bin"));
}

TEST_F(CrtStdioTest, FailuresSetTheLastError) {
  // ENOENT from open becomes ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(nullptr, _wfopen(u"C:\\d\\missing.txt", u"r"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_EQ(nullptr, _wfopen(u"C:\\d\\x.txt", u"q"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  // A path climbing above the drive is refused; only a nonzero error is required.
  EXPECT_EQ(nullptr, _wfopen(u"C:\\..\\..\\etc\\passwd", u"r"));
  EXPECT_NE(0u, GetLastError());
}

TEST_F(CrtStdioTest, WritingNeverFollowsALink) {
  const std::string target = root_.path() + "/target";
  { std::ofstream(target) << "keep"; }
  ASSERT_EQ(0, symlink(target.c_str(), Linux("link").c_str()));
  // Every writing mode, text and binary, must fail without touching the target.
  for (const char16_t* mode : {u"w", u"a", u"r+", u"ab"}) {
    EXPECT_EQ(nullptr, _wfopen(u"C:\\d\\link", mode));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  }
  std::ifstream in(target);
  std::string content;
  in >> content;
  EXPECT_EQ("keep", content);
  // Only the read-only mode leaves out O_NOFOLLOW, so it follows the link.
  FILE* f = _wfopen(u"C:\\d\\link", u"r");  // reading through a link is allowed
  ASSERT_NE(nullptr, f);
  fclose(f);
}
