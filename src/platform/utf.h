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

// The codec behind the helpers above, for callers with their own buffers: converts count
// units of s, writes at most cap units to out (out may be null to measure only) and returns
// the number of units the whole input converts to. Ill-formed input is replaced by U+FFFD
// and reported through *invalid (optional).
size_t Utf8ToUtf16(const char* s, size_t count, WCHAR* out, size_t cap, bool* invalid);
size_t Utf16ToUtf8(const WCHAR* s, size_t count, char* out, size_t cap, bool* invalid);

// Upper-case folding for names the platform compares without regard to case (registry keys and
// values, window classes, registered messages): ASCII, Latin-1, Latin Extended-A, Greek and
// Cyrillic.
char16_t FoldCase(char16_t c);
std::u16string FoldCase(const std::u16string& s);

}  // namespace vemto_platform
