// A gateway URL split into its parts.
#pragma once

#include <cstdint>

#include "base/cstring.h"

namespace vemto {

struct Uri {
  int32_t service = 2;  // 1 http, 2 https, 3 ftp, 4 file
  CString host;         // without brackets
  CString path;         // without the leading "/"
  uint16_t port = 0;
};

}  // namespace vemto
