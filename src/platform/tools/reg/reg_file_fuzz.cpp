// The .reg reader on any bytes: it refuses or reads; what it reads, the writer writes, and that
// reads back to the same values.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/tools/reg/reg_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vemto_reg::RegFile file;
  std::string error;
  if (!vemto_reg::ParseRegFile(data, size, &file, &error)) {
    if (error.compare(0, 5, "line ") != 0) abort();
    return 0;
  }
  std::vector<uint8_t> written;
  if (!vemto_reg::WriteRegFile(file, &written, &error)) abort();  // a name read from a line has no line break
  vemto_reg::RegFile back;
  if (!vemto_reg::ParseRegFile(written.data(), written.size(), &back, &error)) abort();
  if (!(back == file)) abort();
  return 0;
}
