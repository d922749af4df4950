// NotarixService: the process-wide objects, built before the entry point in this order and
// destroyed in reverse order at exit, and the entry point.
#include "base/file_error_log.h"
#include "notarix/cert_check.h"
#include "notarix/client_file_error_log.h"
#include "notarix/notarix_service_module.h"
#include "platform/windows.h"
#include "platform/winmain.h"

namespace {

// The shared log file: the process-wide logger from its construction until its destruction.
class GlobalClientLog : public UClientFileErrorLog {
 public:
  GlobalClientLog() {
    if (!g_errorLog) g_errorLog = this;
  }
  ~GlobalClientLog() override {
    if (g_errorLog == this) g_errorLog = nullptr;  // later objects find no logger
  }
};

GlobalClientLog g_clientLog;
CNotarixServiceModule _AtlModule;
CertCheckCtrlWrapper g_certCheck;
const bool g_serviceSet = (NXRPCServer::SetService(&g_certCheck), true);

// The log file lies in the temporary folder, which must be this account's alone; the file itself is
// never opened through a link.
void OpenLogFile() {
  CString folder;
  if (PrivateLogFolder("logterminal.txt", folder)) g_errorLog->Open(u"NXSERVICE", u"w");
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int nShowCmd) {
  if (g_errorLog == &g_clientLog) OpenLogFile();
  if (ATL::CAtlModule::m_bInitFailed) return -1;
  HRESULT result = S_OK;
  if (!_AtlModule.ParseCommandLine(GetCommandLineW(), &result)) return result;
  return _AtlModule.Start(nShowCmd);
}
