// URL splitting and percent-coding of command values.
#pragma once

#include "base/cstring.h"

enum : int {
  URL_SCHEME_OTHER = -1,
  URL_SCHEME_HTTP = 1,
  URL_SCHEME_HTTPS = 2,
  URL_SCHEME_FTP = 3,
  URL_SCHEME_FILE = 4,
};

// Splits a URL into scheme code, host, path and port (the scheme's default unless the URL
// gives one). False, with the outputs unchanged, when the text has no known scheme and other
// schemes are not allowed, or has no "://" after its first character.
bool ParseURL(const CString& url, int& scheme, CString& host, CString& path, int& port, bool allowOtherSchemes);

// Letters and digits stay; every other character's low 8 bits become "%" and two upper-case
// hexadecimal digits.
CString URLEncode(const CString& text);
// "%" and two hexadecimal digits become the character of that byte value; all else is copied.
CString URLDecode(const CString& text);
