// Tests only: a fresh VEMTO_ROOT for the life of the object, removed with everything in it,
// and short ways to look at the files the code under test wrote on its C: drive.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/paths.h"

namespace vemto_test {

// The whole content of a file; empty when it cannot be read.
inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace vemto_test

namespace vemto_platform {

class TestRoot {
 public:
  // mode: the root folder's permissions (a test whose child drops to another uid needs 0755).
  explicit TestRoot(mode_t mode = 0700) {
    char tmpl[] = "/tmp/vemto-root-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    chmod(path_.c_str(), mode);
    const char* old = getenv("VEMTO_ROOT");
    hadOld_ = old != nullptr;
    if (old) old_ = old;
    setenv("VEMTO_ROOT", path_.c_str(), 1);
  }
  // The same with the C: drive's folder made.
  struct WithDrive {};
  explicit TestRoot(WithDrive, mode_t mode = 0700) : TestRoot(mode) { EnsureDir(CDriveDir(), 0755); }
  ~TestRoot() {
    if (hadOld_)
      setenv("VEMTO_ROOT", old_.c_str(), 1);
    else
      unsetenv("VEMTO_ROOT");
    nftw(path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
  }
  TestRoot(const TestRoot&) = delete;
  TestRoot& operator=(const TestRoot&) = delete;

  const std::string& path() const { return path_; }

  // The Linux path of a file given relative to C:\ with "/" separators.
  std::string C(const std::string& rel) const { return path_ + "/var/lib/vemto/c/" + rel; }
  bool IsDir(const std::string& rel) const {
    struct stat st;
    return stat(C(rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  std::string Contents(const std::string& rel) const { return vemto_test::ReadWholeFile(C(rel)); }
  void Write(const std::string& rel, const std::string& bytes) const {
    std::ofstream(C(rel), std::ios::binary) << bytes;
  }

 private:
  std::string path_;
  std::string old_;
  bool hadOld_ = false;
};

}  // namespace vemto_platform
