// The Windows error for a failed Linux call's errno.
#pragma once

#include "platform/types.h"

namespace vemto_platform {

DWORD Win32ErrorFromErrno(int err);

}  // namespace vemto_platform
