// Texts from the system: folders, the program's path, environment expansion, message and
// resource texts, formatted texts and process-unique names. Functions named S... return a
// CString; the folder and path functions raise UException on failure, the others return an
// empty text and log.
#pragma once

#include <utility>

#include "base/cstring.h"
#include "platform/windows.h"

// The text with its environment references expanded; the text unchanged when expansion fails.
CString SExpandEnvironmentStrings(const CString& text);

// printf-style formatting into a new text (the formatter of CString::Format).
template <class... Args>
CString SFormat(LPCWSTR format, Args&&... args) {
  CString text;
  text.Format(format, std::forward<Args>(args)...);
  return text;
}

// The system's text for a message number (line end included), from the module at modulePath
// when it loads, else from the system; empty when there is none.
CString SFormatMessage(DWORD messageId, LPCWSTR modulePath = nullptr);

// "%1-%2-%3": the process id and the tick count of the first call and a process-wide counter,
// each as its four bytes in memory order in lower-case hexadecimal. Never the same twice in a
// process.
CString SGenerateUniqueID();

// "%d (0x%x) " of the code followed by the system's text for it without its line end.
CString SGetErrorMessage(DWORD code);
CString SGetLastErrorMessage();

// The module's full path (the program's own for null); raises UException on failure.
CString SGetModuleFileName(HMODULE module = nullptr);

// Folders without a trailing backslash; raise UException on failure.
CString SGetSystemWindowsDirectory();
CString SGetWindowsDirectory();
CString SGetTempPath();

// A new unique temporary file name in folder (unique 0 also creates the file); raises on failure.
CString SGetTempFileName(LPCWSTR folder, LPCWSTR prefix, UINT unique);

// A shell special folder without a trailing backslash; empty when it cannot be had.
CString SSHGetSpecialFolderPath(HWND hwnd, int csidl, BOOL create);

// A string resource of the module (the program's own for null); empty when there is none.
CString loadStringFromResources(UINT id, HMODULE module = nullptr);
