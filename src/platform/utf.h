// UTF-16 <-> UTF-8 at the edges where text leaves the program for Linux (paths,
// environment, host names, syslog). Invalid sequences become U+FFFD.
#pragma once

#include <string>

#include "platform/types.h"

namespace vemto_platform {

size_t WStrLen(const WCHAR* s);
std::string Utf16ToUtf8(const WCHAR* s, size_t count);
std::string Utf16ToUtf8(const WCHAR* s);  // up to the terminator; null gives ""
std::u16string Utf8ToUtf16(const char* s, size_t count);
std::u16string Utf8ToUtf16(const char* s);

}  // namespace vemto_platform
