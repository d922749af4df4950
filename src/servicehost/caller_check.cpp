/*
 * Decides whether a local calling process runs a program whose signature comes from a trusted
 * signer and still matches the file, and looks up that program's path for log lines.
 * getProcessNameByID turns a process ID into its image path. IsProcessBinarySignedByVemto uses
 * that path only in messages and runs its checks on the image that ProcessImage holds open. A
 * fresh CCertInfo processes that file, then signer trust and signature integrity are tested in
 * turn, and the first failure logs and returns false.
 */
#include "servicehost/caller_check.h"

#include "base/exception.h"
#include "base/message_format.h"
#include "base/system_texts.h"
#include "platform/processes.h"
#include "servicehost/cert_info.h"

namespace vemto {
namespace system {

CString getProcessNameByID(DWORD processId) {
  static const WCHAR kFunction[] = u"vemto::system::getProcessNameByID";
  static const DWORD kChars = 520;
  // The buffer starts out holding "<unknown>", so when OpenProcess fails that text is returned
  // unchanged.
  WCHAR name[kChars] = u"<unknown>";
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE,
                               processId);
  if (!process) {
    const DWORD error = GetLastError();
    U_LOG(U_LOG_WARNING, kFunction,
          formatMessage(u"OpenProcess() failed (PID, error)", processId, SGetErrorMessage(error)));
    return CString(name);
  }
  // size goes in as the buffer's capacity in characters and comes back as the number of characters
  // written.
  DWORD size = kChars;
  if (!QueryFullProcessImageNameW(process, 0, name, &size)) {
    const DWORD error = GetLastError();
    // The handle is closed before either of the early exits below, so neither the fallback return
    // nor the throw leaks it.
    CloseHandle(process);
    if (error == ERROR_ACCESS_DENIED || error == ERROR_GEN_FAILURE) return CString(u"<unknown>");
    CString pid = formatMessage(u"%1", static_cast<unsigned long>(processId)).str();
    U_THROW(kFunction, u"EXCEPTION - %s, %s, %s", u"QueryFullProcessImageName() failed (PID, error)",
            static_cast<LPCWSTR>(pid), static_cast<LPCWSTR>(SGetErrorMessage(error)));
  }
  CloseHandle(process);
  return CString(name);
}

}  // namespace system

namespace security {
namespace windows {

bool IsProcessBinarySignedByVemto(DWORD processId) {
  static const WCHAR kFunction[] = u"vemto::security::windows::IsProcessBinarySignedByVemto";
  U_LOG(U_LOG_DEBUG, kFunction, formatMessage(u"Client Process ID (%1)", processId));
  const CString path = vemto::system::getProcessNameByID(processId);
  // The checks read the program file the process runs, held open, not the file at its path
  // now: that name can be given to another file at any moment.
  vemto_platform::ProcessImage image;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  // The process handle is needed only while the image is opened and is closed whatever happens, so
  // opened carries the outcome forward.
  const bool opened = process && image.Open(process);
  if (process) CloseHandle(process);
  CCertInfo info;
  if (!opened || !info.ProcessFile(image.path().c_str())) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"Failed to process file (%1)", path));
    return false;
  }
  if (!info.IsSignerTrusted(FALSE)) {
    U_LOG(U_LOG_ERROR, kFunction, u"File signed by untrusted certificate");
    return false;
  }
  if (!info.IsSignatureValid()) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"File integrity check failed (%1)", path));
    return false;
  }
  return true;
}

}  // namespace windows
}  // namespace security
}  // namespace vemto
