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

// Low-level files of the run time: descriptors opened by Windows path. Writing never follows a
// link at the file's own name. _S_IREAD / _S_IWRITE give the owner (only) read and write access
// to a file the open creates. The sharing mode is accepted as given: Linux files are shared.
typedef int errno_t;

#define _O_RDONLY 0x0000
#define _O_WRONLY 0x0001
#define _O_RDWR 0x0002
#define _O_APPEND 0x0008
#define _O_CREAT 0x0100
#define _O_TRUNC 0x0200
#define _O_EXCL 0x0400
#define _O_TEXT 0x4000
#define _O_BINARY 0x8000
#define _SH_DENYRW 0x10
#define _SH_DENYWR 0x20
#define _SH_DENYRD 0x30
#define _SH_DENYNO 0x40
#define _S_IREAD 0x0100
#define _S_IWRITE 0x0080

// 0 and the descriptor in *pfh, or the errno value (*pfh -1) with the Windows last error set.
errno_t _wsopen_s(int* pfh, const WCHAR* filename, int oflag, int shflag, int pmode);
// A stream over a descriptor, which it then owns; modes as _wfopen's ("n", no commit to disk, is
// accepted). Null with errno set.
FILE* _wfdopen(int fd, const WCHAR* mode);
// The file's length, or -1 with errno set.
__int64 _filelengthi64(int fd);
// Sets the file's length; 0 or the errno value.
errno_t _chsize_s(int fd, __int64 size);
int _close(int fd);

// Writes the text and a line break to standard output (in UTF-8, the console's code page); 0, or
// -1 (WEOF) when the write fails.
int _putws(const WCHAR* str);
