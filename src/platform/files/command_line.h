// Inside the layer only: Windows command lines, split and joined by the rules of the Windows C
// run time (blanks separate arguments; double quotes group; backslashes are literal unless they
// precede a double quote, where each pair gives one backslash and an odd one escapes the quote).
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace vemto_platform {

// The first argument, the program, ends at the first blank outside quotes and keeps its
// backslashes as they stand.
std::vector<std::u16string> SplitCommandLine(const WCHAR* commandLine);
// The argument as it must be written for SplitCommandLine to give it back.
std::u16string QuoteArgument(const std::u16string& argument);

}  // namespace vemto_platform
