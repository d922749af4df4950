// The C run time's streams opened by Windows path. The stream is the C library's FILE, so fwrite,
// fputs, fflush, fclose and the rest work on it as usual.
//
// Modes as the run time takes them: "r", "w", "a", each with "+"; "b" for binary, "t" or nothing
// for text. A text stream stores each "\n" written as CR LF and reads CR LF back as "\n".
// A stream opened for writing never follows a link at the file's own name (the open fails with
// ERROR_ACCESS_DENIED), so a planted link cannot redirect it to another file.
#pragma once

#include <cstdio>

#include "platform/types.h"

// Null on failure, with errno and the Windows last error set.
FILE* _wfopen(const WCHAR* filename, const WCHAR* mode);

// Writes the text and a line break to standard output (in UTF-8, the console's code page); 0, or
// -1 (WEOF) when the write fails.
int _putws(const WCHAR* str);
