/*
 * Tests RestartSNService against the test root: a recording systemctl placed below it captures the
 * arguments, and a root without one must produce the logged start failure.
 */
#include "client/service_restart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/recording_log.h"
#include "platform/paths.h"
#include "platform/testing/test_root.h"

namespace {

// A systemctl below the test's root that writes down the arguments it was given.
void InstallRecordingSystemctl(const vemto_platform::TestRoot& root) {
  ASSERT_TRUE(vemto_platform::EnsureDir(root.path() + "/usr/bin", 0755));
  const std::string path = root.path() + "/usr/bin/systemctl";
  std::ofstream script(path);
  // The script writes args.tmp and then renames it to args, so the polling test never reads a
  // half-written file.
  script << "#!/bin/sh\necho \"$@\" > \"" << root.path() << "/args.tmp\"\nmv \"" << root.path() << "/args.tmp\" \""
         << root.path() << "/args\"\n";
  script.close();
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

TEST(RestartSNServiceTest, AsksSystemdToRestartTheServiceWithoutWaiting) {
  vemto_platform::TestRoot root;
  InstallRecordingSystemctl(root);
  URecordingLog log(63);
  RestartSNService();
  EXPECT_TRUE(log.contains("RunDll commandline path : " + root.path() +
                           "/usr/bin/systemctl --no-block restart VemtoSentrelService.service "));
  const std::string args = root.path() + "/args";
  // The restart does not wait for the program, so this polls up to 500 times 10 ms, about 5 s, for
  // the args file.
  for (int i = 0; i < 500 && access(args.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(args);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "--no-block restart VemtoSentrelService.service");
  EXPECT_FALSE(log.contains("Failed to start"));
}

TEST(RestartSNServiceTest, AMissingSystemctlIsLogged) {
  vemto_platform::TestRoot root;
  URecordingLog log(63);
  RestartSNService();
  // No systemctl exists below this root, so the error line carries the command that could not
  // start.
  EXPECT_TRUE(log.contains(" Failed to start RunDll process " + root.path() + "/usr/bin/systemctl --no-block"));
}

}  // namespace
