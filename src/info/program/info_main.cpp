// VemtoSentrelInfo: the process-wide logger, built before the entry point and gone at exit, and
// the entry point.
#include "base/file_error_log.h"
#include "base/exception.h"
#include "base/m_strings.h"
#include "base/system_texts.h"
#include "info/sentrels_info.h"
#include "platform/windows.h"
#include "platform/winmain.h"

namespace {

// The process-wide logger from its construction until its destruction.
class GlobalFileLog : public UFileErrorLog {
 public:
  GlobalFileLog() {
    if (!g_errorLog) g_errorLog = this;
  }
  ~GlobalFileLog() override {
    if (g_errorLog == this) g_errorLog = nullptr;
  }
};

GlobalFileLog g_fileLog;

// The log file in this account's temporary folder; the tool runs on without one when there is
// no such folder.
void OpenLogFile() {
  CString folder;
  try {
    folder = SGetTempPath();
  } catch (const UException&) {
    return;
  }
  const int length = folder.GetLength();
  if (length == 0 || (folder[length - 1] != u'\\' && folder[length - 1] != u'/')) folder += u"\\";
  folder += u"VemtoSentrelInfo.log";
  g_errorLog->Open(folder, u"a");
}

}  // namespace

int wmain(int argc, WCHAR** argv) {
  if (g_errorLog) OpenLogFile();
  return SentrelsInfoMain(argc, argv);
}
