// The entry point of a Windows program. The program defines wWinMain; the layer's start-up
// library (platform_winmain, which provides main) calls it with the program's own module (null
// here), the command line after the program's name and SW_SHOWDEFAULT, and ends the process with
// its result.
//
// A Linux exit status holds 8 bits: the process exits with the result's low byte, or with 1 when
// a non-zero result has a low byte of 0, so that a failure never reads as success. Programs log
// the full result where it matters.
#pragma once

#include "platform/types.h"

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd);

namespace vemto_platform {

int ExitStatusOf(int result);

}  // namespace vemto_platform
