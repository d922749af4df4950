// VemtoSentrelInfo: the process-wide logger, built before the entry point and gone at exit, and
// the entry point.
#include "base/exception.h"
#include "base/file_error_log.h"
#include "base/m_strings.h"
#include "base/system_texts.h"
#include "info/sentrels_info.h"
#include "platform/windows.h"
#include "platform/winmain.h"

namespace {

UGlobalFileErrorLog g_fileLog;

// The log file in this account's temporary folder; the tool runs on without one when there is
// no such folder.
void OpenLogFile() {
  CString folder;
  try {
    folder = SGetTempPath();
  } catch (const UException&) {
    return;
  }
  g_errorLog->Open(addTrailingSlash(folder) + u"VemtoSentrelInfo.log", u"a");
}

}  // namespace

int wmain(int argc, WCHAR** argv) {
  if (g_errorLog) OpenLogFile();
  return SentrelsInfoMain(argc, argv);
}
