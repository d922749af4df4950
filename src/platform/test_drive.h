// Tests only: a fresh VEMTO_ROOT with its C: drive folder made, and short ways to look at
// the files the code under test wrote there.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/paths.h"
#include "platform/test_root.h"

namespace vemto_platform {

class TestDrive : public TestRoot {
 public:
  TestDrive() { EnsureDir(C(""), 0755); }

  // The Linux path of a file given relative to C:\ with "/" separators.
  std::string C(const std::string& rel) const { return path() + "/var/lib/vemto/c/" + rel; }
  bool IsDir(const std::string& rel) const {
    struct stat st;
    return stat(C(rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  std::string Contents(const std::string& rel) const {
    std::ifstream in(C(rel), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Write(const std::string& rel, const std::string& bytes) const {
    std::ofstream(C(rel), std::ios::binary) << bytes;
  }
};

}  // namespace vemto_platform
