/*
 * Checks the system-text functions inside a platform test root that serves a fixed program version
 * and string table. The string table is declared below and given to the library through
 * kProgramResources. Each test builds its own TestRoot first, and several tests record the log to
 * count what was written. The tests cover error and message texts, wide formatting, unique ids,
 * folders, module and temp-file names, environment expansion, and resource strings that need
 * larger buffers.
 */
#include "base/system_texts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "base/recording_log.h"
#include "platform/testing/test_root.h"
#include "platform/utf.h"

namespace {

// Static, so zero-filled and read as empty until the resource test fills it with 1500 letters,
// leaving the last element as the terminator.
WCHAR g_longText[1501];    // needs one growth of the first block
WCHAR g_hugeText[60001];   // more than the last block holds

// Resource id and text pairs. Ids 30 and 31 point at the buffers above, so they load whatever
// those buffers hold at the time of the call.
const vemto_platform::StringResource kStrings[] = {
    {101, u"Display name"},
    {20000, u"VemtoSentrelService"},
    {30, g_longText},
    {31, g_hugeText},
};

// Converts to UTF-8 so that the expectations compare std::string values with narrow literals.
std::string Narrow(const CString& s) { return vemto_platform::Utf16ToUtf8(s); }

// Counts matching lines, not matches: a line that holds part twice adds one.
int CountLines(const URecordingLog& log, const std::string& part) {
  int n = 0;
  for (const auto& l : log.lines) n += l.find(part) != std::string::npos;
  return n;
}

}  // namespace

// The base library's tests run as a program with this version and these strings.
namespace vemto_platform {
// The 4 is the number of entries in kStrings.
extern const ProgramResources kProgramResources = {kStrings, 4, true, 0x00050002, 0x00070009, 0x00050002, 0};
}

TEST(SGetErrorMessage, NumberPartThenTheSystemTextWithoutLineEnd) {
  vemto_platform::TestRoot root;
  struct Case {
    DWORD code;
    const char* text;
  } cases[] = {
      {5, "5 (0x5) Access is denied."},
      {2, "2 (0x2) The system cannot find the file specified."},
      {1060, "1060 (0x424) The specified service does not exist as an installed service."},
      {0x800B0100u, "-2146762496 (0x800b0100) No signature was present in the subject."},
      {0x20000006u, "536870918 (0x20000006) "},  // no system text: the number part alone
      {ERROR_MR_MID_NOT_FOUND, "317 (0x13d) "},   // its text has inserts, which are not ignored here
  };
  for (const auto& k : cases) EXPECT_EQ(k.text, Narrow(SGetErrorMessage(k.code)));
  // SGetLastErrorMessage reads the calling thread's last error, so it is set just before the call.
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ("5 (0x5) Access is denied.", Narrow(SGetLastErrorMessage()));
}

TEST(SFormatMessage, TextWithLineEndOrEmpty) {
  vemto_platform::TestRoot root;
  EXPECT_EQ("Access is denied.\r\n", Narrow(SFormatMessage(5)));
  // A module without its own table: the system's text.
  EXPECT_EQ("Access is denied.\r\n", Narrow(SFormatMessage(5, u"crypt32.dll")));
  // A path that does not load falls back to the system's text rather than giving an empty result.
  EXPECT_EQ("Access is denied.\r\n", Narrow(SFormatMessage(5, u"C:\\no\\such.dll")));
  EXPECT_EQ("", Narrow(SFormatMessage(0x20000006u)));
  // Inserts are ignored: the text keeps its placeholders.
  EXPECT_NE(std::string::npos, Narrow(SFormatMessage(ERROR_MR_MID_NOT_FOUND)).find("0x%1"));
}

TEST(SFormat, UsesTheWideFormatter) {
  vemto_platform::TestRoot root;
  // In the wide formatter, %s takes the wide CString and %S the narrow "narrow", and 255u under %x
  // gives "ff".
  EXPECT_EQ("ab-5-ff-narrow", Narrow(SFormat(u"%s-%d-%x-%S", CString(u"ab"), 5, 255u, "narrow")));
}

TEST(SGenerateUniqueID, ProcessPartsStayAndTheCounterMoves) {
  vemto_platform::TestRoot root;
  const std::string a = Narrow(SGenerateUniqueID());
  const std::string b = Narrow(SGenerateUniqueID());
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{8}-[0-9a-f]{8}");
  ASSERT_TRUE(std::regex_match(a, shape)) << a;
  ASSERT_TRUE(std::regex_match(b, shape)) << b;
  // The first 18 characters are eight hex digits of the pid, a dash, eight of the tick count and a
  // dash, so the counter starts at index 18.
  EXPECT_EQ(a.substr(0, 18), b.substr(0, 18));
  EXPECT_NE(a.substr(18), b.substr(18));
  // Least significant byte first.
  const DWORD pid = GetCurrentProcessId();
  char expected[9];
  // For example, pid 0x1234 is expected as "34120000".
  snprintf(expected, sizeof(expected), "%02x%02x%02x%02x", pid & 0xFF, (pid >> 8) & 0xFF, (pid >> 16) & 0xFF,
           (pid >> 24) & 0xFF);
  EXPECT_EQ(expected, a.substr(0, 8));
  // Consecutive counters: the next value's low byte comes first.
  const unsigned long counterA = std::stoul(a.substr(18, 2), nullptr, 16);
  const unsigned long counterB = std::stoul(b.substr(18, 2), nullptr, 16);
  EXPECT_EQ((counterA + 1) & 0xFF, counterB);
}

TEST(SGenerateUniqueID, NeverTwiceAcrossThreads) {
  vemto_platform::TestRoot root;
  // Each thread pushes only to its own list, so no lock is needed. 4 threads times 200 calls must
  // give 800 distinct ids.
  std::vector<std::vector<std::string>> seen(4);
  std::vector<std::thread> threads;
  for (auto& list : seen)
    threads.emplace_back([&list] {
      for (int i = 0; i < 200; ++i) list.push_back(Narrow(SGenerateUniqueID()));
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& list : seen) all.insert(list.begin(), list.end());
  EXPECT_EQ(800u, all.size());
}

TEST(SystemFolders, WithoutTrailingBackslash) {
  vemto_platform::TestRoot root;
  EXPECT_EQ("C:\\Windows", Narrow(SGetWindowsDirectory()));
  EXPECT_EQ("C:\\Windows", Narrow(SGetSystemWindowsDirectory()));
  if (geteuid() == 0) {
    EXPECT_EQ("C:\\Windows\\Temp", Narrow(SGetTempPath()));
  }
  const CString appData = SSHGetSpecialFolderPath(nullptr, CSIDL_APPDATA, TRUE);
  EXPECT_TRUE(appData.GetLength() > 0 && static_cast<LPCWSTR>(appData)[appData.GetLength() - 1] != u'\\');
  EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, GetFileAttributesW(appData));
  EXPECT_EQ("", Narrow(SSHGetSpecialFolderPath(nullptr, 0x0005, FALSE)));
}

TEST(SGetModuleFileName, NamesTheProgram) {
  vemto_platform::TestRoot root;
  WCHAR path[4096];
  DWORD n = GetModuleFileNameW(nullptr, path, 4096);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(Narrow(CString(path)), Narrow(SGetModuleFileName()));
  try {
    SGetModuleFileName(LoadLibraryW(u"crypt32.dll"));
    ADD_FAILURE() << "a layer library has no file";
  } catch (const UException& e) {
    EXPECT_EQ("EXCEPTION - GetModuleFileName() error , 126", std::string(e.what()));
  }
}

TEST(SGetTempFileName, MakesAFileOrRaises) {
  // The skip comes before the TestRoot is built.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  vemto_platform::TestRoot root;
  const CString folder = SGetTempPath();
  const CString name = SGetTempFileName(folder, u"vemtopac", 0);
  // Find returns 0 only when the name begins with the folder, a backslash and the first three
  // letters of the prefix.
  EXPECT_EQ(0, name.Find(folder + u"\\vem"));
  // A unique value of 0 makes SGetTempFileName create the file, so its attributes exist.
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(name));
  try {
    SGetTempFileName(u"C:\\does\\not\\exist", u"x", 0);
    ADD_FAILURE() << "no folder, no file";
  } catch (const UException& e) {
    EXPECT_EQ("SGetTempFileName() - GetTempFileName()", std::string(e.what()));
  }
}

TEST(SExpandEnvironmentStrings, GrowsOnceForALongExpansion) {
  vemto_platform::TestRoot root;
  URecordingLog log(63);
  const std::string value(700, 'v');
  setenv("VEMTO_LONG_VALUE", value.c_str(), 1);
  EXPECT_EQ("<" + value + ">", Narrow(SExpandEnvironmentStrings(u"<%VEMTO_LONG_VALUE%>")));
  unsetenv("VEMTO_LONG_VALUE");
  // With the variable unset, the reference is left as written.
  EXPECT_EQ("%VEMTO_LONG_VALUE%", Narrow(SExpandEnvironmentStrings(u"%VEMTO_LONG_VALUE%")));
  EXPECT_EQ("C:\\Windows\\x", Narrow(SExpandEnvironmentStrings(u"%SystemRoot%\\x")));
  // No call above, the unset variable included, logged an expansion failure.
  EXPECT_EQ(0, CountLines(log, "Failed expand"));
}

TEST(LoadStringFromResources, GrowsUntilItFitsOrGivesUp) {
  vemto_platform::TestRoot root;
  // The letters cycle from a to z.
  for (int i = 0; i < 1500; ++i) g_longText[i] = static_cast<WCHAR>(u'a' + i % 26);
  for (int i = 0; i < 60000; ++i) g_hugeText[i] = u'h';
  URecordingLog log(63);
  EXPECT_EQ("VemtoSentrelService", Narrow(loadStringFromResources(20000)));
  EXPECT_EQ(1500, loadStringFromResources(30).GetLength());
  // 60000 characters exceed the largest block, so the result is empty and one line is logged.
  EXPECT_EQ("", Narrow(loadStringFromResources(31)));
  EXPECT_EQ(1, CountLines(log, "Resource is too big (allocated memory size: 112000)"));
  EXPECT_EQ("", Narrow(loadStringFromResources(12345)));  // missing: empty, no line
  // The only line in the log is the too-big one: the missing id logs nothing.
  EXPECT_EQ(1u, log.lines.size());
}
