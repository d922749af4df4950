// File helpers: a file's version, a text file's contents, making sure a file and its folders
// exist, and telling the DNS client to reread its configuration.
#pragma once

#include "base/cstring.h"
#include "platform/windows.h"

// 0 with the file version's high and low words, or -1 (logged) when the file has none.
int GetFileVersion(LPCWSTR path, DWORD* versionMS, DWORD* versionLS);
// "%u.%u.%u.%u" of the file version, or an empty text.
CString GetFileVersionString(LPCWSTR path);

// The whole text of a file read in text mode (CR LF becomes LF; bytes in the ANSI code page),
// or the default when it cannot be read.
CString readFromFile(LPCWSTR path, LPCWSTR defaultText = u"");

// Makes sure the file exists, creating the missing folders of its path below its first
// component (the drive); an existing file is left as it is. 0, the Windows error, or -1 for a
// missing path.
int createFileGently(LPCWSTR path);
// Creates each folder of relative below folder, in order. The result of the last folder
// creation (non-zero when it was created, 0 when it existed, failed or there was none), or -1
// for a missing relative path.
int createSubFolder(LPCWSTR folder, LPCWSTR relative);

// Sends the parameter-change control to the DNS client service ("Dnscache"); the control's
// result, non-zero on success, 0 when the service could not be reached.
BOOL FlushDNS(bool quiet = false);
