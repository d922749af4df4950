// Who is calling: the program file of a local process, and whether that file carries an intact
// signature of a trusted signer.
#pragma once

#include "base/cstring.h"
#include "platform/windows.h"

namespace vemto {
namespace system {

// The full path of the process's program file, or "<unknown>" when the process cannot be opened
// or its path cannot be read (another account's process, one that has ended). Any other
// failure of the path query raises a UException.
CString getProcessNameByID(DWORD processId);

}  // namespace system

namespace security {
namespace windows {

// True when the program file of the process has a signature whose signer is trusted and which
// still matches the file (CCertInfo's three checks, on a fresh object).
bool IsProcessBinarySignedByVemto(DWORD processId);

}  // namespace windows
}  // namespace security
}  // namespace vemto
