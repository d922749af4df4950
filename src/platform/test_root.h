// Tests only: a fresh VEMTO_ROOT for the life of the object, removed with everything in it.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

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

 private:
  std::string path_;
  std::string old_;
  bool hadOld_ = false;
};

}  // namespace vemto_platform
