/*
 * Exercises UFileErrorLog end to end: each test opens a log under a temporary C drive through a
 * Windows path, writes records, then reads the same file back through its Linux path and checks
 * the bytes. Lines splits the file on CR LF and uses kPrefix to pull the process id, thread id and
 * module out of each prefixed line. ExpectBanner then compares the text after each prefix with the
 * banner that Open writes. Level and size limit come from registry values that SetDword stores, so
 * each test sets them before calling Open. The cases cover the new-file header, level lookup,
 * rotation into one .bak copy, failed copies, threads, properties, links, folder modes and writes
 * made during process exit.
 */
#include "base/file_error_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/system_texts.h"
#include "platform/paths.h"
#include "platform/testing/test_root.h"
#include "platform/utf.h"

namespace {

// One line of the file, split into its prefix fields and what follows the prefix.
struct Line {
  // False when the text did not match kPrefix, as for description lines or the later lines of a
  // multi-line record; pid, tid and module then keep their defaults and rest holds the whole text.
  bool prefixed = false;
  unsigned pid = 0;
  unsigned tid = 0;
  std::string module;
  std::string rest;  // after the prefix, without the CR LF
};

// Groups 1 to 7 are the date, the hour (a blank may stand for its first digit), minutes, seconds
// and milliseconds; groups 8 and 9 are the process and thread ids; group 10 is the module, which
// may be empty. The ^ anchor makes regex_search accept a prefix only at the start of the text.
const std::regex kPrefix(
    "^(\\d{4})-(\\d{2})-(\\d{2}),([ 1-2]\\d):([0-5]\\d):([0-5]\\d):(\\d{3}), (\\d+),(\\d+),([^,]*), ");

class FileErrorLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The logger creates files but, going by this step, not the logs folder, so every test needs
    // it in the test root.
    ASSERT_TRUE(vemto_platform::EnsureDir(vemto_platform::CDriveDir() + "/logs", 0700));
  }

  // The Windows path the logger opens, and the file behind it.
  static CString WinPath(const char* name) {
    // The logger is given Windows paths; LinuxPath names the same file as seen through CDriveDir,
    // so tests write through one path and read through the other.
    std::u16string p = u"C:\\logs\\" + vemto_platform::Utf8ToUtf16(name);
    return CString(p.c_str());
  }
  static std::string LinuxPath(const char* name) { return vemto_platform::CDriveDir() + "/logs/" + name; }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Every line must end in CR LF; no bare LF or CR anywhere.
  static std::vector<Line> Lines(const std::string& bytes) {
    std::vector<Line> lines;
    size_t start = 0;
    while (start < bytes.size()) {
      // A final fragment with no CR LF fails the test and stops parsing; otherwise start moves 2
      // bytes past each terminator.
      size_t end = bytes.find("\r\n", start);
      EXPECT_NE(std::string::npos, end) << "unterminated line at " << start;
      if (end == std::string::npos) break;
      std::string text = bytes.substr(start, end - start);
      // Once the text is split on CR LF, any CR or LF left inside it is a bare line break.
      EXPECT_EQ(std::string::npos, text.find_first_of("\r\n")) << text;
      Line line;
      std::smatch m;
      if (std::regex_search(text, m, kPrefix)) {
        line.prefixed = true;
        line.pid = static_cast<unsigned>(std::stoul(m[8]));
        line.tid = static_cast<unsigned>(std::stoul(m[9]));
        line.module = m[10];
        // The text after the prefix match, for example "48,,,, current log level = 63".
        line.rest = m.suffix();
      } else {
        line.rest = text;
      }
      lines.push_back(line);
      start = end + 2;
    }
    return lines;
  }

  static void SetDword(HKEY hive, LPCWSTR key, LPCWSTR name, DWORD value) {
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(hive, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr));
    // 4 is the size of the DWORD being stored.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4));
    RegCloseKey(k);
  }

  // The banner's lines after the prefix, at a level that shows the level line.
  static std::vector<std::string> BannerAt63() {
    // Eight lines, each starting with a number and empty comma fields. The final level line
    // appears only at levels that allow it, which is why BannerAtLevel2HasNoLevelLine removes it.
    return {"0,,,,  ",
            "0,,,,  =====================================",
            "0,,,,  Location: ",
            "0,,,,  Version: ",
            "0,,,,  Locale: ",
            "0,,,,  =====================================",
            "0,,,,  ",
            "48,,,, current log level = 63"};
  }

  static void ExpectBanner(const std::vector<Line>& lines, size_t first, const std::vector<std::string>& banner) {
    ASSERT_GE(lines.size(), first + banner.size());
    for (size_t i = 0; i < banner.size(); ++i) {
      const Line& l = lines[first + i];
      EXPECT_TRUE(l.prefixed) << i;
      // The banner is written by the thread that called Open, in this process.
      EXPECT_EQ(static_cast<unsigned>(getpid()), l.pid);
      EXPECT_EQ(GetCurrentThreadId(), l.tid);
      // Entries that contain ": " and end in a blank only have to start the line; all other
      // entries must match the whole text after the prefix.
      if (banner[i].find(": ") != std::string::npos && banner[i].back() == ' ') {
        EXPECT_EQ(0u, l.rest.find(banner[i])) << l.rest;  // Location, Version, Locale carry a value
      } else {
        EXPECT_EQ(banner[i], l.rest);
      }
    }
  }

  // Index of the first prefixed line: the description lines come before it.
  static size_t FirstPrefixed(const std::vector<Line>& lines) {
    // Returns lines.size() when no line has a prefix, so the size assertions in callers fail
    // instead of reading past the end.
    size_t i = 0;
    while (i < lines.size() && !lines[i].prefixed) ++i;
    return i;
  }

  // The test's own temporary tree; tests that need files outside C:\logs use its path() directly.
  vemto_platform::TestRoot root_;
};

}  // namespace

TEST_F(FileErrorLogTest, NewFileHasDescriptionBannerAndExactPrefix) {
  const time_t before = time(nullptr);
  UFileErrorLog log;
  ASSERT_EQ(0, log.Open(WinPath("a.log"), u"a"));
  EXPECT_EQ(63, log.GetLevel());
  EXPECT_EQ(0, log.Open(WinPath("other.log"), u"a"));  // already open: nothing changes
  EXPECT_EQ(WinPath("a.log"), log.GetFileName());
  // Returns 4, the UTF-16 character count of the record passed in; after Close the same call
  // returns -1 and writes nothing.
  EXPECT_EQ(4, log.WriteLogLine(u"x\ny\n"));
  log.Close();
  EXPECT_EQ(-1, log.WriteLogLine(u"dropped\n"));
  const time_t after = time(nullptr);

  const std::string bytes = Read(LinuxPath("a.log"));
  const auto lines = Lines(bytes);
  const size_t first = FirstPrefixed(lines);
  ASSERT_GE(first, 2u);  // the description, then its extra empty line
  EXPECT_EQ(0u, lines[0].rest.find("OS Name: ")) << lines[0].rest;
  EXPECT_EQ("", lines[first - 1].rest);
  EXPECT_NE(std::string::npos, bytes.find("Type: Multiprocessor Free ("));
  ExpectBanner(lines, first, BannerAt63());
  // The record keeps its own line breaks; each "\n" is stored as CR LF.
  ASSERT_EQ(first + 10, lines.size());
  // first + 8 is the first line after the eight banner lines. The record "x\ny\n" becomes a
  // prefixed "x" and an unprefixed "y".
  EXPECT_EQ("x", lines[first + 8].rest);
  EXPECT_EQ("y", lines[first + 9].rest);
  EXPECT_FALSE(lines[first + 9].prefixed);
  EXPECT_EQ(std::string::npos, bytes.find("other"));

  // Prefix fields: UTC date and time, the hour padded with a blank, milliseconds, empty module.
  std::smatch m;
  // The first empty line closes the description, so the text that follows must begin with the
  // first banner prefix, at position 0.
  std::string prefixed = bytes.substr(bytes.find("\r\n\r\n") + 4);
  ASSERT_TRUE(std::regex_search(prefixed, m, kPrefix));
  EXPECT_EQ(0, m.position(0));
  EXPECT_EQ("", m[10].str());
  const std::string hour = m[4];
  // Hours 0 to 9 must start with a blank (" 7"), and hours 10 to 23 with a digit.
  EXPECT_EQ(std::stoi(hour) < 10, hour[0] == ' ') << hour;
  struct tm tm = {};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(hour);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  const time_t stamped = timegm(&tm);  // UTC: within the span of the test
  // Both bounds come from time(), which has one-second resolution, so a stamp taken within the
  // same second still falls between them.
  EXPECT_LE(before, stamped);
  EXPECT_GE(after, stamped);
}

// The first log is destroyed without Close. Reopening the now non-empty file appends a second
// banner but no second description, giving 8 + 8 prefixed lines.
TEST_F(FileErrorLogTest, ReopeningANonEmptyFileWritesOnlyTheBanner) {
  {
    UFileErrorLog log;
    ASSERT_EQ(0, log.Open(WinPath("b.log"), u"a"));
  }
  UFileErrorLog log;
  ASSERT_EQ(0, log.Open(WinPath("b.log"), u"a"));
  log.Close();
  const auto lines = Lines(Read(LinuxPath("b.log")));
  const size_t first = FirstPrefixed(lines);
  ExpectBanner(lines, first, BannerAt63());
  ExpectBanner(lines, first + 8, BannerAt63());
  EXPECT_EQ(first + 16, lines.size());
}

TEST_F(FileErrorLogTest, BannerAtLevel2HasNoLevelLine) {
  // A user LogLevel of 2 is too low for the banner's "current log level" line.
  SetDword(HKEY_CURRENT_USER, LOGGING_KEY, u"LogLevel", 2);
  UFileErrorLog log;
  ASSERT_EQ(0, log.Open(WinPath("c.log"), u"a"));
  EXPECT_EQ(2, log.GetLevel());
  log.Close();
  const auto lines = Lines(Read(LinuxPath("c.log")));
  std::vector<std::string> banner = BannerAt63();
  // Removes the level line, leaving the seven banner lines that are still written at level 2.
  banner.pop_back();
  const size_t first = FirstPrefixed(lines);
  ExpectBanner(lines, first, banner);
  EXPECT_EQ(first + banner.size(), lines.size());
}

// The cases show the lookup order: user LogLevel, then machine LogLevel, then DebugLevel under
// PORTWICK_KEY, then under BREVANE_PORTWICK_KEY, with 63 when none is set. A value with all bits
// set is skipped. Any other value is read as a signed int, so 0xFFFFFFFE gives -2.
TEST_F(FileErrorLogTest, LevelComesFromTheRegistryPlacesInOrder) {
  struct Case {
    const char* what;
    std::vector<std::tuple<HKEY, LPCWSTR, LPCWSTR, DWORD>> values;
    int expected;
  } cases[] = {
      {"nothing set", {}, 63},
      {"Portwick DebugLevel only", {{HKEY_CURRENT_USER, PORTWICK_KEY, u"DebugLevel", 100}}, 100},
      {"Brevane DebugLevel last", {{HKEY_CURRENT_USER, BREVANE_PORTWICK_KEY, u"DebugLevel", 7}}, 7},
      {"user LogLevel first",
       {{HKEY_CURRENT_USER, LOGGING_KEY, u"LogLevel", 5}, {HKEY_LOCAL_MACHINE, LOGGING_KEY, u"LogLevel", 40}},
       5},
      {"all bits set counts as absent",
       {{HKEY_CURRENT_USER, LOGGING_KEY, u"LogLevel", 0xFFFFFFFFu}, {HKEY_LOCAL_MACHINE, LOGGING_KEY, u"LogLevel", 40}},
       40},
      {"machine before DebugLevel",
       {{HKEY_LOCAL_MACHINE, LOGGING_KEY, u"LogLevel", 41}, {HKEY_CURRENT_USER, PORTWICK_KEY, u"DebugLevel", 100}},
       41},
      {"negative level kept", {{HKEY_CURRENT_USER, LOGGING_KEY, u"LogLevel", 0xFFFFFFFEu}}, -2},
  };
  for (const auto& c : cases) {
    // Each case builds a new TestRoot before storing its values, so nothing is left over from
    // earlier cases; the "nothing set" case depends on this.
    vemto_platform::TestRoot fresh;
    for (const auto& v : c.values) SetDword(std::get<0>(v), std::get<1>(v), std::get<2>(v), std::get<3>(v));
    // readLogLevel is static and is called without opening a log.
    EXPECT_EQ(c.expected, UFileErrorLog::readLogLevel()) << c.what;
  }
}

// The size is checked on every 50th write, and the 8 banner lines count as writes. 8 + 41 = 49
// writes leave a file of several thousand bytes in place; write 50 finds it over 1000 bytes,
// copies it to .bak and starts a new file with a description and banner. The counter carries on:
// the new banner is writes 51 to 58, and 42 more records reach write 100.
TEST_F(FileErrorLogTest, RotationKeepsOneBakGeneration) {
  SetDword(HKEY_CURRENT_USER, LOGGING_KEY, u"MaxLogFileSize", 1000);
  UFileErrorLog log;
  ASSERT_EQ(0, log.Open(WinPath("r.log"), u"a"));  // 8 banner writes
  const std::string filler(60, 'f');
  int serial = 0;
  auto write = [&](const char* tag, int count) {
    for (int i = 0; i < count; ++i) {
      std::u16string rec =
          vemto_platform::Utf8ToUtf16((std::string(tag) + std::to_string(serial++) + filler + "\n").c_str());
      log.WriteLogLine(rec.c_str());
    }
  };
  write("first", 41);  // 49 writes: no check yet, though the file is far above 1000 bytes
  struct stat st;
  EXPECT_NE(0, stat(LinuxPath("r.log.bak").c_str(), &st));
  write("first", 1);  // the 50th write rotates
  const std::string bak1 = Read(LinuxPath("r.log.bak"));
  // "first41" is the 50th write. It lands in the old file before the copy, which is why the new
  // file holds only the description and the banner.
  EXPECT_NE(std::string::npos, bak1.find("first40" + filler));
  EXPECT_NE(std::string::npos, bak1.find("first41" + filler));
  auto fresh = Lines(Read(LinuxPath("r.log")));
  const size_t first = FirstPrefixed(fresh);
  EXPECT_GE(first, 2u);
  EXPECT_EQ(0u, fresh[0].rest.find("OS Name: "));
  ExpectBanner(fresh, first, BannerAt63());
  EXPECT_EQ(first + 8, fresh.size());

  // Banner of the new file: writes 51 to 58; 42 more reach the 100th write and rotate again.
  write("second", 42);
  const std::string bak2 = Read(LinuxPath("r.log.bak"));
  // The second group's serials run from 42 to 83, so 83 is the record that caused the second
  // rotation.
  EXPECT_NE(std::string::npos, bak2.find("second83" + filler));
  // The second rotation replaces the .bak file, so no line from the first group survives anywhere.
  EXPECT_EQ(std::string::npos, bak2.find("first"));
  log.Close();
}

TEST_F(FileErrorLogTest, RotationAppliesTheConfiguredLevelAgain) {
  SetDword(HKEY_CURRENT_USER, LOGGING_KEY, u"MaxLogFileSize", 1000);
  // A LogLevel of 50 puts 50 in the banner.
  SetDword(HKEY_CURRENT_USER, LOGGING_KEY, u"LogLevel", 50);
  UFileErrorLog log;
  ASSERT_EQ(0, log.Open(WinPath("v.log"), u"a"));  // 8 banner writes at level 50
  EXPECT_EQ(50, log.GetLevel());
  log.SetLevel(63);  // as the service does after opening: the 9th write
  for (int i = 0; i < 41; ++i) log.WriteLogLine(u"a line long enough to pass the size limit soon..........\n");
  // SetLevel is not carried across rotation: the reopen reads the registry again and returns to
  // 50.
  EXPECT_EQ(50, log.GetLevel());  // the 50th write rotated and reopened
  log.Close();
  const auto lines = Lines(Read(LinuxPath("v.log")));
  ASSERT_FALSE(lines.empty());
  // Nothing is written after the rotation, so the last line of the new file is its banner's level
  // line.
  EXPECT_EQ("48,,,, current log level = 50", lines.back().rest);
  EXPECT_NE(std::string::npos, Read(LinuxPath("v.log.bak")).find("log level has been changed to 63"));
}

// While the ".bak" copy fails, the file is kept and written on without a reopen or a new
// banner; the copy is tried again after longer and longer waits, lines past twice the size limit
// are dropped and counted, and the first copy that works starts a new file that says so.
TEST_F(FileErrorLogTest, FailedCopyKeepsTheLogBacksOffAndCapsIt) {
  SetDword(HKEY_CURRENT_USER, LOGGING_KEY, u"MaxLogFileSize", 4000);
  ASSERT_EQ(0, mkdir(LinuxPath("k.log.bak").c_str(), 0700));  // the copy cannot replace a folder
  UFileErrorLog log;
  ASSERT_EQ(0, log.Open(WinPath("k.log"), u"a"));  // writes 1 to 8: the banner
  auto write = [&](const char* tag, int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::u16string rec = vemto_platform::Utf8ToUtf16(
          (std::string(tag) + std::to_string(i) + " a line that must survive a failed copy....\n").c_str());
      log.WriteLogLine(rec.c_str());
    }
  };
  auto count = [](const std::string& bytes, const std::string& what) {
    size_t n = 0;
    for (size_t p = bytes.find(what); p != std::string::npos; p = bytes.find(what, p + 1)) ++n;
    return n;
  };
  // Write 50 fails to copy (the file is above 4000 bytes); at write 100 it is above 8000.
  write("keep", 0, 92);
  const std::string kept = Read(LinuxPath("k.log"));
  // Each banner has two rules of 37 '=' characters, so a count of 2 shows that no reopen or second
  // banner happened after the failed copy.
  EXPECT_EQ(2u, count(kept, std::string(37, '=')));  // one banner
  EXPECT_EQ(92u, count(kept, "must survive"));
  // Each notice appears once, even though later checks also find the file too large.
  EXPECT_EQ(1u, count(kept, "could not copy the log to C:\\logs\\k.log.bak"));
  EXPECT_EQ(1u, count(kept, "the log is full"));

  write("drop", 0, 1050);  // writes 101 to 1150: dropped, the file stays as it is
  EXPECT_EQ(kept, Read(LinuxPath("k.log")));
  // A dropped line returns -1 to the caller.
  EXPECT_EQ(-1, log.WriteLogLine(u"dropped too\n"));  // write 1151

  // Tries at writes 350 and 750 failed; the next waits 16 checks, until write 1550.
  ASSERT_EQ(0, rmdir(LinuxPath("k.log.bak").c_str()));
  write("late", 0, 398);  // to write 1549
  struct stat st;
  EXPECT_NE(0, stat(LinuxPath("k.log.bak").c_str(), &st));
  write("late", 398, 399);  // write 1550 copies
  const std::string bak = Read(LinuxPath("k.log.bak"));
  // Dropped lines never reached the file, so the copy matches, byte for byte, the file as it was
  // after write 100.
  EXPECT_EQ(kept, bak);
  const auto fresh = Lines(Read(LinuxPath("k.log")));
  const size_t first = FirstPrefixed(fresh);
  ExpectBanner(fresh, first, BannerAt63());
  ASSERT_EQ(first + 9, fresh.size());
  // 1050 dropped writes, plus write 1151, plus the 398 writes from 1152 to 1549, plus write 1550
  // itself, make 1450. Write 1550 is counted as dropped: its "late398" record appears in neither
  // file.
  EXPECT_EQ("1,,,, 1450 log lines were dropped while the log could not be copied to C:\\logs\\k.log.bak",
            fresh.back().rest);
  log.WriteLogLine(u"written again\n");
  log.Close();
  EXPECT_NE(std::string::npos, Read(LinuxPath("k.log")).find("written again"));
}

// Eight threads share one log. Every line must come back whole, carry its writer's thread id and
// keep that thread's order.
TEST_F(FileErrorLogTest, EightThreadsWriteWholeLines) {
  UFileErrorLog log;
  ASSERT_EQ(0, log.Open(WinPath("t.log"), u"a"));
  const int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  std::vector<DWORD> ids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Stored inside the thread, because the prefix must carry the id of the thread that wrote
      // the line.
      ids[static_cast<size_t>(t)] = GetCurrentThreadId();
      for (int i = 0; i < kLines; ++i) {
        std::u16string rec =
            vemto_platform::Utf8ToUtf16(("48, thread " + std::to_string(t) + " line " + std::to_string(i) + "\n").c_str());
        log.WriteLogLine(rec.c_str());
      }
    });
  }
  for (auto& th : threads) th.join();
  log.Close();
  const auto lines = Lines(Read(LinuxPath("t.log")));
  const std::regex body("^48, thread (\\d+) line (\\d+)$");
  std::vector<int> next(kThreads, 0);
  int seen = 0;
  for (const auto& l : lines) {
    std::smatch m;
    // Banner lines do not match the body pattern and are skipped.
    if (!std::regex_match(l.rest, m, body)) continue;
    ASSERT_TRUE(l.prefixed);
    const int t = std::stoi(m[1]);
    EXPECT_EQ(ids[static_cast<size_t>(t)], l.tid);
    EXPECT_EQ(next[static_cast<size_t>(t)]++, std::stoi(m[2]));  // each thread's lines in order, none lost
    ++seen;
  }
  EXPECT_EQ(kThreads * kLines, seen);
}

// Setting "Module_Name" leaves the module empty, while "module_name" sets it, so the property name
// must match exactly as written.
TEST_F(FileErrorLogTest, ModuleNamePropertyAndDataLines) {
  UFileErrorLog log;
  ASSERT_EQ(0, log.Open(WinPath("m.log"), u"a"));
  log.SetProperty(u"Module_Name", u"ignored");
  log.WriteLogLine(u"one\n");
  log.SetProperty(u"module_name", u"mod");
  log.WriteLogLine(u"two\n");
  const BYTE raw[] = {'r', 'a', 'w'};
  EXPECT_EQ(3, log.WriteLogData(u"data: ", raw, 3));
  EXPECT_EQ(3, log.WriteLogByte(raw, 3));
  log.Close();
  const std::string bytes = Read(LinuxPath("m.log"));
  const auto lines = Lines(bytes);
  ASSERT_GE(lines.size(), 4u);
  // The file ends with "one", "two", the data line, the "raw" line and an empty line, so "one" is
  // fifth from the end.
  const Line& one = lines[lines.size() - 5];
  EXPECT_EQ("one", one.rest);
  EXPECT_EQ("", one.module);
  EXPECT_EQ("two", lines[lines.size() - 4].rest);
  EXPECT_EQ("mod", lines[lines.size() - 4].module);
  EXPECT_EQ("4,,,, data: raw", lines[lines.size() - 3].rest);
  // WriteLogByte writes the bytes with no prefix, followed by two CR LF pairs, so the last two
  // parsed lines are "raw" and an empty line.
  EXPECT_EQ("raw\r\n\r\n", bytes.substr(bytes.size() - 7));
}

// A symbolic link at the log path makes Open fail. Later writes then return -1, and the link's
// target keeps its contents.
TEST_F(FileErrorLogTest, LinkedLogFileIsNotFollowed) {
  const std::string target = root_.path() + "/target";
  { std::ofstream(target) << "keep"; }
  ASSERT_EQ(0, symlink(target.c_str(), LinuxPath("l.log").c_str()));
  UFileErrorLog log;
  EXPECT_NE(0, log.Open(WinPath("l.log"), u"a"));
  EXPECT_EQ(-1, log.WriteLogLine(u"x\n"));
  EXPECT_EQ("keep", Read(target));
}

// The log under the temp path is opened as usual. Its parent folder must belong to the effective
// user and must not be writable by group or others (mode & 022 equal to 0).
TEST_F(FileErrorLogTest, ServiceLogFolderIsWritableByItsAccountOnly) {
  const CString path = SGetTempPath() + u"\\VemtoSentrelService.log";
  UFileErrorLog log;
  ASSERT_EQ(0, log.Open(path, u"a"));
  log.Close();
  std::string file;
  ASSERT_TRUE(vemto_platform::LinuxPathFromWindows(path, &file, nullptr));
  struct stat st;
  ASSERT_EQ(0, stat(file.c_str(), &st));
  // The parent folder is taken by cutting the path at its last '/', and its stat result replaces
  // the file's.
  ASSERT_EQ(0, stat(file.substr(0, file.find_last_of('/')).c_str(), &st));
  EXPECT_EQ(geteuid(), st.st_uid);
  EXPECT_EQ(0u, st.st_mode & 022);
}

// A null or empty name falls back to "log.txt" in the current folder. The test moves into the root
// so the file lands there, then moves back.
TEST_F(FileErrorLogTest, NoNameOpensLogTxtInTheCurrentFolder) {
  char previous[4096];
  ASSERT_NE(nullptr, getcwd(previous, sizeof(previous)));
  ASSERT_EQ(0, chdir(root_.path().c_str()));
  {
    UFileErrorLog log;
    EXPECT_EQ(0, log.Open(nullptr, u"a"));
    EXPECT_EQ(CString(u"log.txt"), log.GetFileName());
    log.Close();
    UFileErrorLog empty;
    EXPECT_EQ(0, empty.Open(u"", u"a"));
    EXPECT_EQ(CString(u"log.txt"), empty.GetFileName());
  }
  struct stat st;
  EXPECT_EQ(0, stat((root_.path() + "/log.txt").c_str(), &st));
  EXPECT_EQ(0, chdir(previous));
}

// A missing folder gives the Windows error code from Open. All three write calls then return -1.
TEST_F(FileErrorLogTest, FileThatCannotBeOpenedGivesTheWindowsError) {
  UFileErrorLog log;
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, log.Open(u"C:\\no\\such\\folder\\x.log", u"a"));
  EXPECT_EQ(-1, log.WriteLogLine(u"dropped\n"));
  EXPECT_EQ(-1, log.WriteLogData(u"t", reinterpret_cast<const BYTE*>("b"), 1));
  EXPECT_EQ(-1, log.WriteLogByte(reinterpret_cast<const BYTE*>("b"), 1));
}

// At exit the main thread's thread-local objects are gone before the static objects, whose
// destructors may still write lines (a service module stopping its monitors).
TEST_F(FileErrorLogTest, LinesWrittenByStaticDestructorsAtExitArriveWhole) {
  // A child process runs exit(), which calls the atexit handlers and the static destructors
  // without ending the test process. The child exits with 3 if Open fails, which the exit-status
  // check catches.
  const pid_t child = fork();
  if (child == 0) {
    // A heap object behind a static pointer outlives the thread-local objects, and the
    // capture-less atexit lambda can reach it.
    static UFileErrorLog* log = new UFileErrorLog;
    if (log->Open(WinPath("exit.log"), u"a") != 0) _exit(3);
    log->WriteLogLine(u"before exit\n");
    std::atexit([] {
      log->WriteLogLine(u"during exit\n");
      log->WriteLogData(u"data during exit", reinterpret_cast<const BYTE*>("xy"), 2);
      log->Close();
      delete log;
    });
    exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  const std::string bytes = Read(LinuxPath("exit.log"));
  EXPECT_NE(std::string::npos, bytes.find("before exit\r\n"));
  EXPECT_NE(std::string::npos, bytes.find("during exit\r\n"));
  EXPECT_NE(std::string::npos, bytes.find("data during exit"));
}
