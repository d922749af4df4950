/*
 * Drives GetPrivateProfileStringW and WritePrivateProfileStringW against a small profile file that
 * the fixture writes afresh into a test drive before each test. The file is reached as C:\p.ini
 * and checked through the drive by its plain name. One table covers reads, including cut buffers,
 * defaults and name lists. The other tests check the exact text left after writes, refusals, new
 * files, line endings, permissions, UTF-8 text and a byte-order mark.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/testing/test_root.h"
#include "platform/windows.h"

namespace {

// Each line exercises one case: a comment, a padded value, a quoted value, an empty value, a key
// repeated in another case, a blank line before the second section, and a second main block.
const char kFile[] =
    "; the user's settings\r\n"
    "[Main]\r\n"
    "Name = Alice  \r\n"
    "Quoted=\"  spaced  \"\r\n"
    "Empty=\r\n"
    "Long=0123456789\r\n"
    "name=second of the same key\r\n"
    "\r\n"
    "[Other Section]\r\n"
    "Key=other\r\n"
    "[main]\r\n"
    "Extra=from the repeated section\r\n";

class ProfileStringTest : public ::testing::Test {
 protected:
  // The file is rewritten before each test, so no test sees another's changes.
  void SetUp() override { drive_.Write("p.ini", kFile); }
  vemto_platform::TestRoot drive_{vemto_platform::TestRoot::WithDrive{}};
};

struct ReadCase {
  const char* what;
  const char16_t* file;
  const char16_t* section;  // null: the section names
  const char16_t* key;      // null: the key names
  const char16_t* deflt;
  DWORD size;
  // Compared with the buffer's first characters, including the zeros the function wrote.
  std::u16string written;  // the buffer's start after the call, with every zero written
  DWORD result;
  // 0 is ERROR_SUCCESS.
  DWORD error;
};

TEST_F(ProfileStringTest, ReadsAsTheTableSays) {
  using namespace std::string_literals;
  const DWORD kNotFound = ERROR_FILE_NOT_FOUND;
  // Results count characters without the final zero. The key names Name, Quoted, Empty, Long and
  // Extra with their zeros make 29, because the second name line repeats Name and is left out.
  const ReadCase cases[] = {
      {"value trimmed, key in other case", u"C:\\p.ini", u"MAIN", u"NAME", u"d", 64, u"Alice\0"s, 5, 0},
      {"quotes go, the blanks inside stay", u"C:\\p.ini", u"main", u"Quoted", u"d", 64, u"  spaced  \0"s, 10, 0},
      {"an empty value is found", u"C:\\p.ini", u"Main", u"Empty", u"d", 64, u"\0"s, 0, 0},
      {"a repeated section adds its keys", u"C:\\p.ini", u"Main", u"Extra", u"d", 64,
       u"from the repeated section\0"s, 25, 0},
      {"a value cut to the buffer", u"C:\\p.ini", u"Main", u"Long", u"d", 5, u"0123\0"s, 4, 0},
      {"a value that just fits", u"C:\\p.ini", u"Main", u"Long", u"d", 11, u"0123456789\0"s, 10, 0},
      {"a missing key: the default without its trailing blanks", u"C:\\p.ini", u"Main", u"None", u"def  ", 64,
       u"def\0"s, 3, kNotFound},
      {"a missing section: the default", u"C:\\p.ini", u"Absent", u"Name", u"0", 64, u"0\0"s, 1, kNotFound},
      {"a null default is empty", u"C:\\p.ini", u"Absent", u"Name", nullptr, 64, u"\0"s, 0, kNotFound},
      {"a default cut to the buffer", u"C:\\p.ini", u"Absent", u"Name", u"default", 4, u"def\0"s, 3, kNotFound},
      {"a missing file: the default", u"C:\\none.ini", u"Main", u"Name", u"x", 64, u"x\0"s, 1, kNotFound},
      {"a missing folder: the default", u"C:\\no\\p.ini", u"Main", u"Name", u"x", 64, u"x\0"s, 1,
       ERROR_PATH_NOT_FOUND},
      {"the section names", u"C:\\p.ini", nullptr, nullptr, u"d", 64, u"Main\0Other Section\0\0"s, 19, 0},
      {"the section names cut, two zeros at the end", u"C:\\p.ini", nullptr, nullptr, u"d", 8, u"Main\0O\0\0"s, 6,
       0},
      {"the key names, a repeated key once", u"C:\\p.ini", u"Main", nullptr, u"d", 64,
       u"Name\0Quoted\0Empty\0Long\0Extra\0\0"s, 29, 0},
      {"the key names of a missing section: the default", u"C:\\p.ini", u"Absent", nullptr, u"d", 64, u"d\0"s, 1,
       kNotFound},
      {"a buffer of one character", u"C:\\p.ini", u"Main", u"Name", u"d", 1, u"\0"s, 0, 0},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Four extra '#' characters past the buffer catch any write beyond nSize.
    std::u16string buffer(c.size + 4, u'#');
    // No call sets this value, so each case shows the error the call itself left.
    SetLastError(12345);
    EXPECT_EQ(c.result, GetPrivateProfileStringW(c.section, c.key, c.deflt, &buffer[0], c.size, c.file));
    EXPECT_EQ(c.error, GetLastError());
    EXPECT_EQ(c.written, buffer.substr(0, c.written.size()));
    EXPECT_EQ(u'#', buffer[c.size]) << "nothing written past the buffer";
  }
}

TEST_F(ProfileStringTest, WritesKeepEveryOtherLine) {
  // Long is rewritten in place in the first block, though named in another case. Added lands after
  // the last key and before the blank line. Removing Key leaves its header with no keys, and New
  // goes at the end.
  ASSERT_TRUE(WritePrivateProfileStringW(u"main", u"LONG", u"new", u"C:\\p.ini"));  // in place, first section
  ASSERT_TRUE(WritePrivateProfileStringW(u"Main", u"Added", u"1", u"C:\\p.ini"));   // after the last key
  ASSERT_TRUE(WritePrivateProfileStringW(u"Other Section", u"Key", nullptr, u"C:\\p.ini"));  // deleted
  ASSERT_TRUE(WritePrivateProfileStringW(u"New", u"K", u"v = w", u"C:\\p.ini"));  // a new section at the end
  EXPECT_EQ(
      "; the user's settings\r\n"
      "[Main]\r\n"
      "Name = Alice  \r\n"
      "Quoted=\"  spaced  \"\r\n"
      "Empty=\r\n"
      "Long=new\r\n"
      "name=second of the same key\r\n"
      "Added=1\r\n"
      "\r\n"
      "[Other Section]\r\n"
      "[main]\r\n"
      "Extra=from the repeated section\r\n"
      "[New]\r\n"
      "K=v = w\r\n",
      drive_.Contents("p.ini"));
  WCHAR value[16];
  // The value is split at the first '=', so "v = w" reads back whole.
  EXPECT_EQ(5u, GetPrivateProfileStringW(u"New", u"K", u"", value, 16, u"C:\\p.ini"));
  EXPECT_EQ(std::u16string(u"v = w"), value);

  // A null key takes the whole section, every part of it.
  ASSERT_TRUE(WritePrivateProfileStringW(u"MAIN", nullptr, nullptr, u"C:\\p.ini"));
  // Both Main and main go, with every line up to the next header and the blank line too, while the
  // comment before the first section stays.
  EXPECT_EQ(
      "; the user's settings\r\n"
      "[Other Section]\r\n"
      "[New]\r\n"
      "K=v = w\r\n",
      drive_.Contents("p.ini"));
}

TEST_F(ProfileStringTest, MakesTheFileButNotItsFolder) {
  ASSERT_TRUE(WritePrivateProfileStringW(u"S", u"k", u"v", u"C:\\fresh.ini"));
  // A new file takes CRLF line breaks.
  EXPECT_EQ("[S]\r\nk=v\r\n", drive_.Contents("fresh.ini"));
  // A file with LF line ends keeps them.
  drive_.Write("lf.ini", "[S]\nk=v\n");
  ASSERT_TRUE(WritePrivateProfileStringW(u"S", u"j", u"w", u"C:\\lf.ini"));
  // The new key goes after k and uses the file's LF.
  EXPECT_EQ("[S]\nk=v\nj=w\n", drive_.Contents("lf.ini"));

  // A missing folder fails with ERROR_PATH_NOT_FOUND and is not created.
  EXPECT_FALSE(WritePrivateProfileStringW(u"S", u"k", u"v", u"C:\\none\\p.ini"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
  struct stat st;
  EXPECT_NE(0, stat(drive_.C("none").c_str(), &st));
}

TEST_F(ProfileStringTest, RefusesWhatWouldChangeTheFilesStructure) {
  // Each case would otherwise write a header, comment or key the caller did not name: a null
  // section, a ']' or line break in the section, an '=', line break, '[' or ';' in the key, an
  // empty key, or a line break in the value.
  struct Case {
    const char16_t* section;
    const char16_t* key;
    const char16_t* value;
  } cases[] = {
      {nullptr, u"k", u"v"},           {u"S]x", u"k", u"v"}, {u"S\r\n[Evil]", u"k", u"v"}, {u"S", u"k=1", u"v"},
      {u"S", u"k\nx", u"v"},           {u"S", u"[k", u"v"},  {u"S", u";k", u"v"},          {u"S", u"", u"v"},
      {u"S", u"k", u"v\r\n[Evil]\r\nk=1"},
  };
  for (const Case& c : cases) {
    // The index into the table identifies a failing case.
    SCOPED_TRACE(&c - cases);
    EXPECT_FALSE(WritePrivateProfileStringW(c.section, c.key, c.value, u"C:\\p.ini"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    // The file is compared with kFile byte for byte, so nothing may have been written.
    EXPECT_EQ(kFile, drive_.Contents("p.ini"));
  }
}

TEST_F(ProfileStringTest, KeepsTheFilesPermissionsAndUtf8Text) {
  // 0600 differs from what the usual umask gives, so keeping it shows that the old mode was
  // copied.
  chmod(drive_.C("p.ini").c_str(), 0600);
  ASSERT_TRUE(WritePrivateProfileStringW(u"Main", u"Name", u"Zoë", u"C:\\p.ini"));
  struct stat st;
  ASSERT_EQ(0, stat(drive_.C("p.ini").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_NE(std::string::npos, drive_.Contents("p.ini").find("Name=Zo\xC3\xAB\r\n"));
  WCHAR value[8];
  // The file holds Zoë as UTF-8, and reading it back gives 3 UTF-16 characters.
  EXPECT_EQ(3u, GetPrivateProfileStringW(u"Main", u"Name", u"", value, 8, u"C:\\p.ini"));
  EXPECT_EQ(std::u16string(u"Zoë"), value);

  // A byte-order mark before the first section is no part of it, and stays.
  drive_.Write("bom.ini", "\xEF\xBB\xBF[S]\nk=v\n");
  // The mark is not part of the S header, so k is found.
  EXPECT_EQ(1u, GetPrivateProfileStringW(u"S", u"k", u"", value, 8, u"C:\\bom.ini"));
  ASSERT_TRUE(WritePrivateProfileStringW(u"S", u"j", u"w", u"C:\\bom.ini"));
  // The mark and the LF endings both survive the write.
  EXPECT_EQ("\xEF\xBB\xBF[S]\nk=v\nj=w\n", drive_.Contents("bom.ini"));
}

}  // namespace
