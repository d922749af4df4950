// The Windows error for a failed Linux call's errno.
#pragma once

#include <string>

#include "platform/types.h"

namespace vemto_platform {

DWORD Win32ErrorFromErrno(int err);
// The same for a call on a file path: Windows tells a missing file (2) from a missing folder on
// the way (3).
DWORD Win32ErrorForPath(int err, const std::string& linuxPath);

}  // namespace vemto_platform
