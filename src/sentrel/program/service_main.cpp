// VemtoSentrelService: the process-wide objects, built before the entry point in this order and
// destroyed in reverse order at exit, and the entry point.
#include <cstdio>

#include "base/exception.h"
#include "base/file_error_log.h"
#include "base/system_texts.h"
#include "channel/openssl.h"
#include "platform/paths.h"
#include "platform/windows.h"
#include "platform/winmain.h"
#include "platform/utf.h"
#include "sentrel/client_core_factory.h"
#include "sentrel/service_module.h"

namespace {

// The global file logger: the process-wide logger from its construction until its destruction.
class GlobalFileLog : public UFileErrorLog {
 public:
  GlobalFileLog() {
    if (!g_errorLog) g_errorLog = this;
  }
  ~GlobalFileLog() override {
    if (g_errorLog == this) g_errorLog = nullptr;  // later objects find no logger
  }
};

GlobalFileLog g_fileLog;
UOpenSSL g_openSSLUser;
CSentrelsServiceModule _AtlModule;

// Opens the log file in the program's temporary folder, which must be this account's alone: a
// file there cannot have been planted by another account, and the file itself is never opened
// through a link.
void OpenLogFile() {
  CString folder;
  try {
    folder = SGetTempPath();
  } catch (const UException&) {
    return;  // no folder, no log file: the service runs on without one
  }
  if (!vemto_platform::IsPrivateFolder(static_cast<LPCWSTR>(folder))) {
    fprintf(stderr, "VemtoSentrelService.log is not opened: %s is not a folder of this account alone\n",
            vemto_platform::Utf16ToUtf8(folder).c_str());
    return;
  }
  CString path = folder;
  const int length = path.GetLength();
  if (length == 0 || (path[length - 1] != u'\\' && path[length - 1] != u'/')) path += u"\\";
  path += u"VemtoSentrelService.log";
  g_errorLog->Open(path, u"a");
  g_errorLog->SetLevel(63);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int nShowCmd) {
  if (g_errorLog) OpenLogFile();
  if (ATL::CAtlModule::m_bInitFailed) return -1;
  HRESULT result = S_OK;
  if (!_AtlModule.ParseCommandLine(GetCommandLineW(), &result)) return result;
  _AtlModule.stopRequested = false;
  const int code = _AtlModule.Start(nShowCmd);
  // The client core's threads end here, while the logger and the module still exist.
  ReleaseClientCore();
  return code;
}
