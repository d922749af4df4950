/*
 * Wrappers around Win32 file, version-resource and service-control calls that log failures instead
 * of passing them up. GetFileVersion and readFromFile run inside try blocks, where U_THROW errors
 * are caught by the U_CATCH_BOUNDARY macros and turned into a logged message and a fallback
 * result. GetFileVersionString formats the result of GetFileVersion. createFileGently cleans up
 * the path, asks createSubFolder to build its folders one level at a time, then opens the file
 * with OPEN_ALWAYS so an existing file keeps its contents. FlushDNS opens the service manager and
 * the "Dnscache" service through ServiceHandle, which closes each handle on every return path.
 */
#include "base/file_helpers.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "base/exception.h"
#include "base/m_strings.h"
#include "base/message_format.h"
#include "base/system_texts.h"

namespace {

// Lets unique_ptr release the malloc'd version block with free, including when a later step
// throws.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// The tests show "\\x\\y" becoming "x\\y" through this call, so the splitting loop does not start
// with an empty part.
CString WithoutLeadingBackslashes(const CString& text) { return TrimLeadingChar(text, u'\\', -1); }

// Built from the result of an open call. A null handle is skipped in the destructor, so a failed
// open is released without error.
struct ServiceHandle {
  SC_HANDLE handle;
  ~ServiceHandle() {
    if (handle) CloseServiceHandle(handle);
  }
};

// For an unknown state the returned pointer points into the caller's unknown string, so that
// string must outlive the use of the result; state 9, for example, gives
// "SERVICE_STATE_UNKNOWN(9)".
LPCWSTR ServiceStateName(DWORD state, CString& unknown) {
  switch (state) {
    case SERVICE_STOPPED:
      return u"SERVICE_STOPPED";
    case SERVICE_START_PENDING:
      return u"SERVICE_START_PENDING";
    case SERVICE_STOP_PENDING:
      return u"SERVICE_STOP_PENDING";
    case SERVICE_RUNNING:
      return u"SERVICE_RUNNING";
    case SERVICE_CONTINUE_PENDING:
      return u"SERVICE_CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING:
      return u"SERVICE_PAUSE_PENDING";
    case SERVICE_PAUSED:
      return u"SERVICE_PAUSED";
    default:
      unknown = SFormat(u"SERVICE_STATE_UNKNOWN(%d)", state);
      return unknown;
  }
}

}  // namespace

int GetFileVersion(LPCWSTR path, DWORD* versionMS, DWORD* versionLS) {
  int result = 0;
  UException saved;
  try {
    if (!path) U_THROW(u"::GetFileVersion", u"GetFileVersion() - wrong parameter");
    DWORD handle = 0;
    // The size call fills handle, which GetFileVersionInfoW then takes. A size of 0 is the case of
    // a file with no version resource, such as the plain text file in the tests.
    const DWORD size = GetFileVersionInfoSizeW(path, &handle);
    if (size == 0) {
      const DWORD error = GetLastError();
      U_THROW(u"::GetFileVersion", u"GetFileVersion() - GetFileVersionInfoSize() error = %d", error);
    }
    std::unique_ptr<BYTE, FreeDeleter> block(static_cast<BYTE*>(std::malloc(size)));
    if (!block) U_THROW(u"::GetFileVersion", u"GetFileVersion() - memory allocation of %d bytes failed", size);
    if (!GetFileVersionInfoW(path, handle, size, block.get())) {
      const DWORD error = GetLastError();
      U_THROW(u"::GetFileVersion", u"GetFileVersion() - GetFileVersionInfo() error = %d", error);
    }
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    // The "\\" query returns the fixed root block; the length check makes sure the block is long
    // enough before its fields are read.
    if (!VerQueryValueW(block.get(), u"\\", reinterpret_cast<LPVOID*>(&info), &length) || !info ||
        length < sizeof(VS_FIXEDFILEINFO)) {
      const DWORD error = GetLastError();
      U_THROW(u"::GetFileVersion", u"GetFileVersion() - VerQueryValue() error = %d", error);
    }
    // Either output pointer may be null, in which case that half is not written.
    if (versionMS) *versionMS = info->dwFileVersionMS;
    if (versionLS) *versionLS = info->dwFileVersionLS;
  }
  U_CATCH_BOUNDARY_RESULT(u"::GetFileVersion", u"GetFileVersion() - EXCEPTION", saved, result)
  return result;
}

CString GetFileVersionString(LPCWSTR path) {
  DWORD ms = 0, ls = 0;
  if (GetFileVersion(path, &ms, &ls) != 0) return CString();
  return SFormat(u"%u.%u.%u.%u", HIWORD(ms), LOWORD(ms), HIWORD(ls), LOWORD(ls));
}

CString readFromFile(LPCWSTR path, LPCWSTR defaultText) {
  UException saved;
  try {
    // A null or empty path throws. The boundary below logs it and returns defaultText.
    if (!path || !*path) U_THROW(u"readFromFile()", u"EXCEPTION - %s", u"invalid filename");
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      U_LOG(U_LOG_INFO, u"::readFromFile", CString(u"file was not found, ") + path);
      return CString(defaultText);
    }
    std::string bytes;
    char chunk[4096];
    DWORD n = 0;
    BOOL ok;
    while ((ok = ReadFile(file, chunk, sizeof(chunk), &n, nullptr)) && n > 0) bytes.append(chunk, n);
    CloseHandle(file);
    if (!ok) {
      U_LOG(U_LOG_INFO, u"::readFromFile", CString(u"file was not found, ") + path);
      return CString(defaultText);
    }
    // Text mode: CR LF is read as LF.
    std::string text;
    text.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i)
      if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) text += bytes[i];
    return CString(text.c_str());
  }
  U_CATCH_BOUNDARY(u"::readFromFile", u"readFromFile() - EXCEPTION", saved)
  return CString(defaultText);
}

int createSubFolder(LPCWSTR folder, LPCWSTR relative) {
  if (!relative) {
    U_LOG(U_LOG_WARNING, u"::createSubFolder", u"Invalid argument: a_name");
    return -1;
  }
  CString current = stripTrailingSlash(folder);
  CString rest = WithoutLeadingBackslashes(stripTrailingSlash(relative));
  int result = 0;
  // Each pass adds the text up to the next backslash: "C:" with "a\\b" creates "C:\\a", then
  // "C:\\a\\b". result keeps the last CreateDirectoryW value, so an existing final folder leaves
  // 0. An error other than an existing folder logs a warning and stops, and deeper parts are not
  // attempted.
  while (rest.GetLength() > 0) {
    const int cut = rest.Find(u'\\');
    const CString part = cut < 0 ? rest : rest.Left(cut);
    rest = cut < 0 ? CString() : rest.Mid(cut + 1);
    current += u"\\";
    current += part;
    ERRORLOGLEVEL48(u"createSubFolder() - CreateDirectory(%s)\n", static_cast<LPCWSTR>(current));
    result = CreateDirectoryW(current, nullptr);
    if (result) {
      ERRORLOGLEVEL48(u"createSubFolder() - CreateDirectory(%s) succeed\n", static_cast<LPCWSTR>(current));
      continue;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS) {
      ERRORLOGLEVEL48(u"createSubFolder() - CreateDirectory(%s) already exists\n", static_cast<LPCWSTR>(current));
      continue;
    }
    // When CreateDirectoryW reports some other error but a directory is found at that path, it is
    // treated as already existing.
    const DWORD attributes = GetFileAttributesW(current);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      ERRORLOGLEVEL48(u"createSubFolder() - CreateDirectory(%s) failed with error %d, but ignoring error since it "
                      u"already exists\n",
                      static_cast<LPCWSTR>(current), error);
      continue;
    }
    U_LOG(U_LOG_WARNING, u"::createSubFolder",
          formatMessage(u"Failed to create folder %1 (result: %2)", current, static_cast<unsigned long>(error)));
    break;
  }
  return result;
}

int createFileGently(LPCWSTR path) {
  if (!path) {
    U_LOG(U_LOG_WARNING, u"::createFileGently", u"Invalid argument: a_name");
    return -1;
  }
  // "\\\\C:\\d\\e.txt\\" becomes "C:\\d\\e.txt".
  const CString copy = WithoutLeadingBackslashes(stripTrailingSlash(path));
  CString folder, name;
  SplitPath(copy, folder, name);
  // The folder is split at its first backslash so the drive is never created: "C:\\a\\b" gives
  // "C:" and "a\\b". A folder with no backslash, such as "dir", gets an empty relative part and so
  // nothing is created. The result of createSubFolder is ignored; the open below reports any
  // failure.
  const int firstBackslash = folder.Find(u'\\');
  if (firstBackslash >= 0)
    createSubFolder(folder.Left(firstBackslash), folder.Mid(firstBackslash + 1));
  else
    createSubFolder(folder, u"");
  // OPEN_ALWAYS creates a missing file and opens an existing one without truncating it. The handle
  // is closed straight away.
  HANDLE file = CreateFileW(copy, GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // If GetLastError gives 0, ERROR_ACCESS_DENIED is returned instead, so a failed open never
    // returns 0.
    return error ? static_cast<int>(error) : static_cast<int>(ERROR_ACCESS_DENIED);
  }
  CloseHandle(file);
  return 0;
}

BOOL FlushDNS(bool quiet) {
  BOOL result = 0;
  UException saved;
  try {
    ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    if (!manager.handle) {
      const CString error = SGetLastErrorMessage();
      U_LOG(U_LOG_WARNING, u"::FlushDNS", formatMessage(u"Failed to connect to service manager (error: %1)", error));
      // These early returns give 0, the same as a failed control.
      return 0;
    }
    // SERVICE_CONTROL_PARAMCHANGE needs SERVICE_PAUSE_CONTINUE access to the service.
    ServiceHandle service{OpenServiceW(manager.handle, u"Dnscache", SERVICE_PAUSE_CONTINUE)};
    if (!service.handle) {
      const CString error = SGetLastErrorMessage();
      U_LOG(U_LOG_WARNING, u"::FlushDNS", formatMessage(u"Failed to open 'DNS Client' service (error: %1)", error));
      return 0;
    }
    SERVICE_STATUS status = {};
    result = ControlService(service.handle, SERVICE_CONTROL_PARAMCHANGE, &status);
    if (result) {
      // quiet hides only the normal case, a running service with exit code 0. Any other state or
      // exit code is still logged.
      if (!(quiet && status.dwCurrentState == SERVICE_RUNNING && status.dwWin32ExitCode == 0)) {
        CString unknown;
        U_LOG(U_LOG_INFO, u"::FlushDNS",
              formatMessage(u"%1, %2, %3", u"'DNS Client' service notified on configuration change. (state, exit code)",
                            ServiceStateName(status.dwCurrentState, unknown), SGetErrorMessage(status.dwWin32ExitCode)));
      }
    } else {
      const CString error = SGetLastErrorMessage();
      U_LOG(U_LOG_ERROR, u"::FlushDNS",
            formatMessage(u"%1, %2", u"ControlService('DNS Client', SERVICE_CONTROL_PARAMCHANGE) failed (error)", error));
    }
  }
  U_CATCH_BOUNDARY(u"::FlushDNS", u"FlushDNS() - EXCEPTION", saved)
  return result;
}
