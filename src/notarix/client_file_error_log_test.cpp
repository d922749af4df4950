// The certificate service's shared log file: the mutex named after the integrity level, the
// move of an oversized file to ".bak", the reopen on a settings change, and two processes
// writing one file at once with a size rotation in between.
#include "notarix/client_file_error_log.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "platform/testing/test_root.h"
#include "platform/utf.h"

extern char** environ;

namespace {

const char kChildLines[] = "VEMTO_NX_LOG_CHILD_LINES";
const char kChildId[] = "VEMTO_NX_LOG_CHILD_ID";

void SetDword(LPCWSTR name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, LOGGING_KEY, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                                           nullptr));
  EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                          sizeof value));
  RegCloseKey(key);
}

class ClientLogTest : public ::testing::Test {
 protected:
  // The log file's Linux path (the temporary folder of this account on the test root's drive).
  std::string LogPath() {
    UClientFileErrorLog log;
    std::string path;
    EXPECT_TRUE(vemto_platform::LinuxPathFromWindows(log.GetFileName(), &path, nullptr));
    return path;
  }

  vemto_platform::TestRoot root{vemto_platform::TestRoot::WithDrive()};
};

TEST_F(ClientLogTest, MutexIsNamedAfterTheIntegrityLevel) {
  const DWORD level = uGetProcessIntegrityLevel(GetCurrentProcess());
  EXPECT_EQ(geteuid() == 0 ? SECURITY_MANDATORY_SYSTEM_RID : SECURITY_MANDATORY_MEDIUM_RID, level);
  UClientFileErrorLog log;
  EXPECT_EQ(CString(u"Vemto_Networks_Log_File_Mutex_") + CString(geteuid() == 0 ? u"16384" : u"8192"),
            log.MutexName());
}

TEST_F(ClientLogTest, OversizedFileIsMovedToBakAtOpen) {
  const std::string path = LogPath();
  const std::string old(6000000, 'o');
  {
    std::ofstream(path, std::ios::binary) << old;
  }
  UClientFileErrorLog log;
  ASSERT_EQ(0, log.Open(u"NXTEST", u"w"));
  EXPECT_EQ(0, log.Open(u"OTHER", u"w"));  // already open: nothing changes
  EXPECT_EQ(6, log.WriteLogLine(u"hello\n"));
  log.Close();
  EXPECT_TRUE(old == vemto_test::ReadWholeFile(path + ".bak"));
  const std::string now = vemto_test::ReadWholeFile(path);
  EXPECT_EQ(0u, now.find("OS Name: "));
  EXPECT_NE(std::string::npos, now.find(",NXTEST, hello\r\n"));
  EXPECT_EQ(std::string::npos, now.find('o' + std::string(10, 'o')));
}

TEST_F(ClientLogTest, ALinkAtTheLogsNameIsNotFollowed) {
  const std::string path = LogPath(), target = root.path() + "/elsewhere";
  {
    std::ofstream(target) << "kept\n";
  }
  ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
  UClientFileErrorLog log;
  EXPECT_NE(0, log.Open(u"NXTEST", u"w"));
  EXPECT_EQ(-1, log.WriteLogLine(u"lost\n"));
  EXPECT_EQ("kept\n", vemto_test::ReadWholeFile(target));
}

TEST_F(ClientLogTest, SettingsChangeReopensTheLogWithANewBanner) {
  SetDword(u"LogLevel", 63);
  UClientFileErrorLog log;
  ASSERT_EQ(0, log.Open(u"NXTEST", u"w"));
  log.WriteLogLine(u"before\n");
  SetDword(u"LogLevel", 80);
  // The change reaches the logger from the registry's watcher thread.
  for (int i = 0; i < 500 && log.GetLevel() != 80; ++i) {
    Sleep(10);
    log.WriteLogLine(u"after\n");
  }
  EXPECT_EQ(80, log.GetLevel());
  log.Close();
  const std::string text = vemto_test::ReadWholeFile(LogPath());
  const size_t before = text.find("before"), banner = text.find("current log level = 80"),
               after = text.rfind("after");  // the line that saw the change
  ASSERT_NE(std::string::npos, banner) << text;
  EXPECT_LT(before, banner);
  EXPECT_LT(banner, after);
  EXPECT_EQ(-1, log.WriteLogLine(u"closed\n"));
}

// The other process of the test below: writes its lines through its own logger and ends.
TEST(ClientLogChild, WriteLines) {
  const char* lines = getenv(kChildLines);
  const char* id = getenv(kChildId);
  if (!lines || !id) GTEST_SKIP() << "runs only as a writer process of the shared-log test";
  int failures = 0;
  {
    UClientFileErrorLog log;
    // The logger gives up on the mutex after a second (the open fails, a line is dropped); on a
    // loaded machine the other writer may hold it that long, so this writer tries again.
    int open = -1;
    for (int tries = 0; tries < 30 && open != 0; ++tries) open = log.Open(u"NXTEST", u"w");
    if (open != 0) _exit(2);
    const int n = atoi(lines);
    for (int i = 0; i < n; ++i) {
      const std::string text = std::string("child ") + id + " line " + std::to_string(i) + " " + std::string(40, 'x') +
                               "\n";
      const std::u16string line = vemto_platform::Utf8ToUtf16(text.c_str());
      int written = 0;
      for (int tries = 0; tries < 30 && written == 0; ++tries) written = log.WriteLogLine(line.c_str());
      if (written != static_cast<int>(line.size())) ++failures;
    }
  }
  _exit(failures == 0 ? 0 : 1);
}

pid_t SpawnWriter(const std::string& id, int lines) {
  std::string filter = "--gtest_filter=ClientLogChild.WriteLines";
  char* argv[] = {const_cast<char*>("nx_log_child"), filter.data(), nullptr};
  setenv(kChildLines, std::to_string(lines).c_str(), 1);
  setenv(kChildId, id.c_str(), 1);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ);
  unsetenv(kChildLines);
  unsetenv(kChildId);
  return rc == 0 ? pid : -1;
}

TEST_F(ClientLogTest, TwoProcessesInterleaveWholeLinesAndRotationKeepsEveryLine) {
  // About 90 kB in all: the file passes the limit once, and what follows stays below it.
  const int kLines = 400;
  SetDword(u"MaxLogFileSize", 60000);
  const pid_t a = SpawnWriter("1", kLines), b = SpawnWriter("2", kLines);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  for (pid_t pid : {a, b}) {
    int status = -1;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  }
  const std::string path = LogPath();
  const std::string bak = vemto_test::ReadWholeFile(path + ".bak");
  ASSERT_FALSE(bak.empty()) << "no rotation happened";
  const std::string all = bak + vemto_test::ReadWholeFile(path);
  const std::regex line(
      R"(\d{4}-\d\d-\d\d,[ \d]\d:\d\d:\d\d:\d{3}, \d+,\d+,NXTEST, child ([12]) line (\d+) x{40}\r)");
  std::map<std::pair<int, int>, int> seen;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    const std::string l = all.substr(start, end - start);
    start = end + 1;
    if (l.find("child") == std::string::npos) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << "torn line: " << l;
    ++seen[{std::stoi(m[1]), std::stoi(m[2])}];
  }
  for (int id : {1, 2})
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(1, (seen[{id, i}])) << "child " << id << " line " << i;
}

}  // namespace
