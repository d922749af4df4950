// The program's service-module templates over the class library's service module:
//
// - CAtlServiceModuleExT installs the service (automatic start, dependent on the RPC subsystem,
//   with its description) and refuses to start it unless the module's AppID names a local service.
// - VemtoAtlBasedRPCService logs every step, runs the service in a console when the command line
//   holds " -debug", starts and stops the RPC server class given as its second argument, and maps
//   service controls to its handlers.
//
// The module class T provides RunMessageLoop (the service's work, which returns when a stop was
// asked for), RequestStop (asks that work to stop without waiting for it), OnServiceStart,
// GetAppIdT and UpdateRegistryAppId. The RPC server class, a BaseRPCServer, provides a static
// GetInstance: the module starts and stops that single instance (StartListeningAsync, Stop), not
// its own RPC server base, which is given no interfaces.
#pragma once

#include <atomic>
#include <exception>

#include "base/exception.h"
#include "base/message_format.h"
#include "base/reg_access.h"
#include "base/system_texts.h"
#include "platform/windows.h"
#include "servicehost/atl_service_module.h"
#include "servicehost/base_rpc_server.h"

// How long a stop may take once asked for: the core's logout (up to 10 s) and the RPC server's stop.
const DWORD kServiceStopWaitHintMs = 15000;

// Prints the text and a line break on the standard output and logs it whatever the log level.
void PrintAndLog(const char* sourcePath, int line, LPCWSTR function, const CString& text);

template <class T, UINT nServiceNameID, UINT nDescriptionID, UINT nDisplayNameID>
class CAtlServiceModuleExT : public ATL::CAtlServiceModuleT<T, nServiceNameID> {
  using Base = ATL::CAtlServiceModuleT<T, nServiceNameID>;

 public:
  CAtlServiceModuleExT()
      : m_dwStartType(SERVICE_AUTO_START),
        m_description(loadStringFromResources(nDescriptionID)),
        m_displayName(loadStringFromResources(nDisplayNameID)) {}

  // Starts the service dispatcher when the AppID names a local service; the exit code.
  int Start(int) {
    CString key(u"AppID\\");
    key += T::GetAppIdT();
    WCHAR buffer[130];  // 260 bytes
    const LONG status = GetRegistryAsStringW(HKEY_CLASSES_ROOT, key, u"LocalService", buffer, sizeof buffer);
    if (status != ERROR_SUCCESS) {
      if (ULogEnabled(U_LOG_ERROR))
        ULogWrite(U_LOG_ERROR, __FILE__, __LINE__, u"CAtlServiceModuleExT::Start",
                  formatMessage(u"GetRegistryAsStringW(HKEY_CLASSES_ROOT, AppID, %1) failed: %2 error", key,
                                SGetErrorMessage(static_cast<DWORD>(status))));
      // Not registered. Started from a terminal rather than by a service manager, the program says
      // so as it does when registered (error 1063): a bare -1 would tell a newcomer nothing.
      // Under a service manager it reports the service stopped with the error and returns it.
      s_notRegisteredError = status == -1 ? static_cast<DWORD>(ERROR_FILE_NOT_FOUND) : static_cast<DWORD>(status);
      SERVICE_TABLE_ENTRYW table[] = {{this->m_szServiceName, NotRegisteredServiceMain}, {nullptr, nullptr}};
      if (!StartServiceCtrlDispatcherW(table) && GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
        return NoServiceManager(true);
      return status == -1 ? -1 : static_cast<int>(HRESULT_FROM_WIN32(status));
    }
    this->m_bService = TRUE;
    SERVICE_TABLE_ENTRYW table[] = {{this->m_szServiceName, Base::_ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
      this->m_status.dwWin32ExitCode = GetLastError();
      if (ULogEnabled(U_LOG_ERROR))
        ULogWrite(U_LOG_ERROR, __FILE__, __LINE__, u"CAtlServiceModuleExT::Start",
                  formatMessage(u"::StartServiceCtrlDispatcher() failed: %1 error", this->m_status.dwWin32ExitCode));
      if (this->m_status.dwWin32ExitCode == static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT))
        return NoServiceManager(false);
    }
    return static_cast<int>(this->m_status.dwWin32ExitCode);
  }

  // Creates the service unless it is installed already; true on success.
  bool Install() {
    if (IsInstalledForUpdate()) return true;
    CString imagePath;
    try {
      imagePath = u"\"";
      imagePath += SGetModuleFileName();
      imagePath += u"\"";
    } catch (const UException&) {
      ULogCaught(__FILE__, __LINE__, u"CAtlServiceModuleExT::Install", u"SGetModuleFileName() - exception");
      return false;
    } catch (const std::exception& e) {
      ULogCaughtStandard(__FILE__, __LINE__, u"SGetModuleFileName() - exception", e.what());
      return false;
    }
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) {
      const DWORD error = GetLastError();
      if (ULogEnabled(U_LOG_ERROR))
        ULogWrite(U_LOG_ERROR, __FILE__, __LINE__, u"CAtlServiceModuleExT::Install",
                  formatMessage(u"Could not open Service Manager: error %1", error));
      SetLastError(error);
      return false;
    }
    SC_HANDLE service = CreateServiceW(manager, this->m_szServiceName, m_displayName, SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, m_dwStartType, SERVICE_ERROR_NORMAL, imagePath,
                                       nullptr, nullptr, u"RPCSS\0", nullptr, nullptr);
    if (!service) {
      const DWORD error = GetLastError();
      if (ULogEnabled(U_LOG_ERROR))
        ULogWrite(U_LOG_ERROR, __FILE__, __LINE__, u"CAtlServiceModuleExT::Install",
                  formatMessage(u"Could not start service: error %1", error));
      CloseServiceHandle(manager);
      SetLastError(error);
      return false;
    }
    if (m_description.GetLength() > 0) {
      SERVICE_DESCRIPTIONW description = {const_cast<LPWSTR>(static_cast<LPCWSTR>(m_description))};
      ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description);
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return true;
  }

  DWORD m_dwStartType;
  CString m_description;
  CString m_displayName;

 private:
  // The error the service reports stopped with when it is not registered.
  static inline DWORD s_notRegisteredError = 0;

  static void WINAPI NotRegisteredServiceMain(DWORD, LPWSTR*) {
    SERVICE_STATUS_HANDLE handle =
        RegisterServiceCtrlHandlerW(static_cast<T*>(ATL::_pAtlModule)->m_szServiceName, [](DWORD) {});
    if (!handle) return;
    SERVICE_STATUS stopped = {};
    stopped.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    stopped.dwCurrentState = SERVICE_STOPPED;
    stopped.dwWin32ExitCode = s_notRegisteredError;
    ::SetServiceStatus(handle, &stopped);
  }

  // Started by no service manager: one line that says what to do instead, and error 1063.
  int NoServiceManager(bool notInstalled) {
    const CString name(this->m_szServiceName);
    CString text = name + u" was started by no service manager (error 1063, "
                          u"ERROR_FAILED_SERVICE_CONTROLLER_CONNECT). ";
    text += notInstalled ? u"It is not installed either: install it with -Service (as root), or run it in this "
                         u"terminal with -debug."
                       : CString(u"Start it with: systemctl start ") + name + u", or run it in this terminal with -debug.";
    PrintAndLog(__FILE__, __LINE__, u"CAtlServiceModuleExT::Start", text);
    return static_cast<int>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  }

  bool IsInstalledForUpdate() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return false;
    SC_HANDLE service = OpenServiceW(manager, this->m_szServiceName, SERVICE_QUERY_CONFIG);
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return service != nullptr;
  }
};

template <class T, class RPCServer, UINT nServiceNameID, UINT nDescriptionID, UINT nDisplayNameID>
class VemtoAtlBasedRPCService : public CAtlServiceModuleExT<T, nServiceNameID, nDescriptionID, nDisplayNameID>,
                                public RPCServer {
  using ExT = CAtlServiceModuleExT<T, nServiceNameID, nDescriptionID, nDisplayNameID>;
  using Library = ATL::CAtlServiceModuleT<T, nServiceNameID>;

 public:
  // The service run, or the console run when the command line holds " -debug"; the exit code.
  int Start(int nShowCmd) {
    PrintAndLog(__FILE__, __LINE__, u"VemtoAtlBasedRPCService::Start", u"Service is starting");
    if (CString(GetCommandLineW()).Find(u" -debug") >= 0) {
      this->m_bService = FALSE;
      CreateDebugConsole();
      this->m_status.dwWin32ExitCode = static_cast<DWORD>(static_cast<T*>(this)->Run(nShowCmd));
      SetConsoleCtrlHandler(ConsoleHandler, FALSE);
      if (ULogEnabled(U_LOG_INFO))
        ULogWrite(U_LOG_INFO, __FILE__, __LINE__, u"VemtoAtlBasedRPCService::Start",
                  formatMessage(u"Start() exited, return code = %1", this->m_status.dwWin32ExitCode));
      return static_cast<int>(this->m_status.dwWin32ExitCode);
    }
    this->m_bService = TRUE;
    return ExT::Start(nShowCmd);
  }

  // Shared by the service and the console run: running, start hook, RPC server, the work, stop.
  int Run(int = 0) {
    T* pT = static_cast<T*>(this);
    this->SetServiceStatus(SERVICE_RUNNING);
    pT->OnServiceStart();
    StartRPCServer();
    pT->RunMessageLoop();
    OnStop();
    return 0;
  }

  void Handler(DWORD dwOpcode) {
    switch (dwOpcode) {
      case SERVICE_CONTROL_STOP:
        // Only asks: the service thread stops the work, and reports stopped once it has ended.
        static_cast<T*>(this)->RequestStop();
        this->SetServiceStatus(SERVICE_STOP_PENDING, kServiceStopWaitHintMs);
        break;
      case SERVICE_CONTROL_PAUSE: OnPause(); break;
      case SERVICE_CONTROL_CONTINUE: OnContinue(); break;
      case SERVICE_CONTROL_INTERROGATE: OnInterrogate(); break;
      case SERVICE_CONTROL_SHUTDOWN: OnShutdown(); break;
      default: OnUnknownRequest(dwOpcode);
    }
  }

  // After the work has returned, on the service thread.
  void OnStop() {
    LogService(__LINE__, u"VemtoAtlBasedRPCService::OnStop", u"Stop %1 service");
    this->SetServiceStatus(SERVICE_STOP_PENDING, kServiceStopWaitHintMs);
    StopRPCServer();
  }

  void OnPause() {
    LogService(__LINE__, u"VemtoAtlBasedRPCService::OnPause", u"Pause %1 service");
    this->SetServiceStatus(SERVICE_PAUSE_PENDING, kServiceStopWaitHintMs);
    StopRPCServer();
    this->SetServiceStatus(SERVICE_PAUSED);
  }

  void OnContinue() {
    LogService(__LINE__, u"VemtoAtlBasedRPCService::OnContinue", u"Continue %1 service");
    this->SetServiceStatus(SERVICE_CONTINUE_PENDING, kServiceStopWaitHintMs);
    StartRPCServer();
    this->SetServiceStatus(SERVICE_RUNNING);
  }

  void OnInterrogate() { LogService(__LINE__, u"VemtoAtlBasedRPCService::OnInterrogate", u"Interrogate %1 service"); }

  void OnShutdown() {
    U_LOG(U_LOG_INFO, u"VemtoAtlBasedRPCService::OnShutdown", u"Shutdown service");
    StopRPCServer();
  }

  void OnUnknownRequest(DWORD) {
    U_LOG(U_LOG_INFO, u"VemtoAtlBasedRPCService::OnUnknownRequest", u"OnUnknownRequest");
    this->LogEvent(u"Bad service request");
  }

  bool StartRPCServer() {
    U_LOG(U_LOG_INFO, u"VemtoAtlBasedRPCService::StartRPCServer", u"Worker thread is starting");
    RPCServer* server = RPCServer::GetInstance();
    if (server) server->SetLimits(BaseRPCServer::ReadLimits(this->m_szServiceName));
    if (server && server->StartListeningAsync()) {
      rpcServerStarted = true;
      PrintAndLog(__FILE__, __LINE__, u"VemtoAtlBasedRPCService::StartRPCServer",
                  formatMessage(u"Service %1 successfully started", this->m_szServiceName).str());
      return true;
    }
    if (ULogEnabled(U_LOG_ERROR))
      ULogWrite(U_LOG_ERROR, __FILE__, __LINE__, u"VemtoAtlBasedRPCService::StartRPCServer",
                formatMessage(u"Failed to start service %1", this->m_szServiceName));
    return false;
  }

  bool StopRPCServer() {
    if (!rpcServerStarted) return true;
    RPCServer* server = RPCServer::GetInstance();
    if (server && server->Stop()) {
      rpcServerStarted = false;
      PrintAndLog(__FILE__, __LINE__, u"VemtoAtlBasedRPCService::StopRPCServer",
                  formatMessage(u"Service %1 successfully stopped", this->m_szServiceName).str());
      return true;
    }
    if (ULogEnabled(U_LOG_ERROR))
      ULogWrite(U_LOG_ERROR, __FILE__, __LINE__, u"VemtoAtlBasedRPCService::StopRPCServer",
                formatMessage(u"Failed to stop service %1", this->m_szServiceName));
    return false;
  }

  bool Install() {
    LogService(__LINE__, u"VemtoAtlBasedRPCService::Install", u"Installing service %1...");
    if (ExT::Install()) {
      LogService(__LINE__, u"VemtoAtlBasedRPCService::Install", u"Service %1 succesfully installed");
      return true;
    }
    const DWORD error = GetLastError();
    if (ULogEnabled(U_LOG_ERROR))
      ULogWrite(U_LOG_ERROR, __FILE__, __LINE__, u"VemtoAtlBasedRPCService::Install",
                formatMessage(u"Service %1 isn't isntalled(error:%2)", this->m_szServiceName, error));
    return false;
  }

  bool Uninstall() {
    LogService(__LINE__, u"VemtoAtlBasedRPCService::Uninstall", u"Uninstalling service %1...");
    if (Library::Uninstall()) {
      LogService(__LINE__, u"VemtoAtlBasedRPCService::Uninstall", u"Service %1 succesfully uninstalled");
      return true;
    }
    const DWORD error = GetLastError();
    if (ULogEnabled(U_LOG_INFO))
      ULogWrite(U_LOG_INFO, __FILE__, __LINE__, u"VemtoAtlBasedRPCService::Uninstall",
                formatMessage(u"Service %1 isn't unisntalled(error:%2)", this->m_szServiceName, error));
    return false;
  }

  // The console of the console run. On this system it is the terminal the program runs in: its
  // window cannot be greyed, but closing it, Ctrl-C and SIGTERM each stop the run as the stop
  // control would, so the run ends cleanly instead of being cut off.
  void CreateDebugConsole() {
    AllocConsole();
    SetConsoleTitleW(u"Dev Console");
    SetConsoleCtrlHandler(ConsoleHandler, TRUE);
    setvbuf(stdin, nullptr, _IONBF, 0);
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
  }

  std::atomic<bool> rpcServerStarted{false};

 private:
  static BOOL WINAPI ConsoleHandler(DWORD) {
    static_cast<T*>(ATL::_pAtlModule)->Handler(SERVICE_CONTROL_STOP);
    return TRUE;
  }

  void LogService(int line, LPCWSTR function, LPCWSTR format) {
    if (ULogEnabled(U_LOG_INFO))
      ULogWrite(U_LOG_INFO, __FILE__, line, function, formatMessage(format, this->m_szServiceName));
  }
};
