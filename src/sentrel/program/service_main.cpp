// VemtoSentrelService: the process-wide objects, built before the entry point in this order and
// destroyed in reverse order at exit, and the entry point.
#include "base/file_error_log.h"
#include "base/m_strings.h"
#include "base/system_texts.h"
#include "channel/openssl.h"
#include "platform/windows.h"
#include "platform/winmain.h"
#include "sentrel/client_core_factory.h"
#include "sentrel/service_module.h"
#include "sentrel/startup_event_handler.h"

namespace {

UGlobalFileErrorLog g_fileLog;
UOpenSSL g_openSSLUser;
// The host event handler until the client core brings its own.
UStartupEventHandler g_startupEventHandler;
CSentrelsServiceModule _AtlModule;

// Opens the log file in the program's temporary folder, which must be this account's alone; the
// file itself is never opened through a link.
void OpenLogFile() {
  CString folder;
  if (!PrivateLogFolder("VemtoSentrelService.log", folder)) return;
  g_errorLog->Open(addTrailingSlash(folder) + u"VemtoSentrelService.log", u"a");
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
