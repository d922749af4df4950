// The class library's service module: the process-wide module record, the registration switches
// of the command line (with registry scripts and the AppID key), the service's main function and
// control-handler plumbing, status reports, the event report, and uninstalling.
//
// CAtlServiceModuleT is a base for the program's module class T (curiously recurring): it calls
// T's Run, Handler, Install, Uninstall, UpdateRegistryAppId and GetAppIdT, which T or a template
// between them provides.
#pragma once

#include <cstdarg>
#include <mutex>
#include <vector>

#include "base/cstring.h"
#include "base/system_texts.h"
#include "platform/windows.h"

namespace ATL {

// A text put in place of "%NAME%" in a registry script's values.
struct RegistryReplacement {
  LPCWSTR name;
  CString value;
};

// A registry script: keys it makes and values it sets in them. Undoing it removes its keys,
// deepest first, except those marked never to be removed.
struct RegistryScriptKey {
  HKEY root;
  LPCWSTR path;
  bool noRemove;
};
struct RegistryScriptValue {
  HKEY root;
  LPCWSTR keyPath;
  LPCWSTR name;
  DWORD type;    // REG_SZ, or REG_DWORD with the data as decimal text
  LPCWSTR data;  // with "%NAME%" replacements
};
struct RegistryScript {
  const RegistryScriptKey* keys;
  size_t keyCount;
  const RegistryScriptValue* values;
  size_t valueCount;
};

// The process-wide module record.
class CAtlModule {
 public:
  CAtlModule();
  virtual ~CAtlModule();
  CAtlModule(const CAtlModule&) = delete;
  CAtlModule& operator=(const CAtlModule&) = delete;

  virtual LONG Lock();
  virtual LONG Unlock();
  virtual LONG GetLockCount();
  // The replacements every registry script of the module gets: "MODULE", the program's path.
  virtual void AddCommonRGSReplacements(std::vector<RegistryReplacement>& replacements);

  // Runs the script, or undoes it; S_OK or the failure as an HRESULT.
  HRESULT UpdateRegistryFromScript(const RegistryScript& script, bool bRegister);
  // Registers (or removes) the program as the Application event log's source sourceName: its
  // messages come from the program's own file, with every event type.
  HRESULT UpdateEventSourceRegistry(LPCWSTR sourceName, bool bRegister);

  // Set when the module's critical section could not be made; the program must not go on.
  static bool m_bInitFailed;

 protected:
  CRITICAL_SECTION m_csStaticDataInitAndTypeInfo;
  bool m_csInitialized = false;
  LONG m_nLockCnt = 0;
};

// The module record of the process (the last one built).
extern CAtlModule* _pAtlModule;

namespace detail {
// The switches of a command line, in order: the words that follow a "-" or "/" at the start of an
// argument. The program's own path, the first argument, is not looked at.
std::vector<CString> SwitchWords(const WCHAR* commandLine);
// Letter case aside, the same word (ASCII letters).
bool SameWord(const CString& a, const WCHAR* b);
// The message box of the class library, captioned with the service name.
void ReportProblem(const WCHAR* serviceName, const WCHAR* text);
// Deletes a value of the AppID key (HKEY root\AppID\<appId>), creating the key when asked.
HRESULT DeleteAppIdValue(HKEY root, LPCWSTR appId, LPCWSTR valueName, bool create);
HRESULT SetAppIdValue(HKEY root, LPCWSTR appId, LPCWSTR valueName, LPCWSTR text);
// The user's classes (HKEY_CURRENT_USER\Software\Classes) for per-user registration; the caller
// closes the key.
HKEY OpenUserClasses();
}  // namespace detail

template <class T, UINT nServiceNameID>
class CAtlServiceModuleT : public CAtlModule {
 public:
  CAtlServiceModuleT() {
    m_szServiceName[0] = 0;
    const CString name = loadStringFromResources(nServiceNameID);
    const int n = name.GetLength() < 255 ? name.GetLength() : 255;
    for (int i = 0; i < n; ++i) m_szServiceName[i] = name[i];
    m_szServiceName[n] = 0;
    m_status = SERVICE_STATUS{};
    m_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    m_status.dwCurrentState = SERVICE_STOPPED;
    m_status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  }

  static void WINAPI _ServiceMain(DWORD dwArgc, LPWSTR* lpszArgv) {
    static_cast<T*>(_pAtlModule)->ServiceMain(dwArgc, lpszArgv);
  }
  static void WINAPI _Handler(DWORD dwOpcode) { static_cast<T*>(_pAtlModule)->Handler(dwOpcode); }

  // The service's life under the service manager: start pending, the program's run, stopped.
  void ServiceMain(DWORD, LPWSTR*) {
    T* pT = static_cast<T*>(this);
    InterlockedExchange(reinterpret_cast<LONG*>(&m_status.dwCurrentState), SERVICE_START_PENDING);
    m_dwThreadID = GetCurrentThreadId();
    m_hServiceStatus = RegisterServiceCtrlHandlerW(m_szServiceName, _Handler);
    if (!m_hServiceStatus) {
      LogEvent(u"Handler not installed");
      return;
    }
    SetServiceStatus(SERVICE_START_PENDING);
    m_status.dwWin32ExitCode = S_OK;
    m_status.dwCheckPoint = 0;
    m_status.dwWaitHint = 0;
    m_status.dwWin32ExitCode = pT->Run(0);
    // Reported only here, after the run has returned: stopped means nothing is running any more.
    SetServiceStatus(SERVICE_STOPPED);
    LogEvent(u"Service stopped");
  }

  // The controls a module passes to its handlers; a module may handle them itself instead.
  void Handler(DWORD dwOpcode) {
    T* pT = static_cast<T*>(this);
    switch (dwOpcode) {
      case SERVICE_CONTROL_STOP: pT->OnStop(); break;
      case SERVICE_CONTROL_PAUSE: pT->OnPause(); break;
      case SERVICE_CONTROL_CONTINUE: pT->OnContinue(); break;
      case SERVICE_CONTROL_INTERROGATE: pT->OnInterrogate(); break;
      case SERVICE_CONTROL_SHUTDOWN: pT->OnShutdown(); break;
      default: pT->OnUnknownRequest(dwOpcode);
    }
  }

  // Reports the state (and, for a pending state, how long it may take) to the service manager.
  // Outside a service run there is no status handle and nothing is reported.
  void SetServiceStatus(DWORD dwState, DWORD dwWaitHint = 0) {
    std::lock_guard<std::mutex> lock(m_statusLock);
    InterlockedExchange(reinterpret_cast<LONG*>(&m_status.dwCurrentState), static_cast<LONG>(dwState));
    const bool pending = dwState == SERVICE_START_PENDING || dwState == SERVICE_STOP_PENDING ||
                         dwState == SERVICE_PAUSE_PENDING || dwState == SERVICE_CONTINUE_PENDING;
    m_status.dwWaitHint = pending ? dwWaitHint : 0;
    m_status.dwCheckPoint = pending && dwWaitHint ? m_status.dwCheckPoint + 1 : 0;
    if (m_hServiceStatus) ::SetServiceStatus(m_hServiceStatus, &m_status);
  }

  // One information event under the service's event source; printed too outside a service run.
  void __cdecl LogEvent(LPCWSTR pszFormat, ...) {
    CString text;
    va_list args;
    va_start(args, pszFormat);
    text.FormatV(pszFormat, args);
    va_end(args);
    if (text.GetLength() > 255) text = text.Left(255);
    if (!m_bService) _putws(text);
    HANDLE source = RegisterEventSourceW(nullptr, m_szServiceName);
    if (!source) return;
    LPCWSTR strings[1] = {text};
    ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
  }

  // The registration switches; false (with the result in *pnRetCode) when one was handled and the
  // program is to end.
  bool ParseCommandLine(LPCWSTR lpCmdLine, HRESULT* pnRetCode) {
    T* pT = static_cast<T*>(this);
    *pnRetCode = S_OK;
    struct Switch {
      const WCHAR* word;
      bool unregister;
      bool perUser;
      bool service;
    } const switches[] = {
        {u"UnregServerPerUser", true, true, false},
        {u"RegServerPerUser", false, true, false},
        {u"UnregServer", true, false, false},
        {u"RegServer", false, false, false},
        {u"Service", false, false, true},
    };
    for (const CString& word : detail::SwitchWords(lpCmdLine)) {
      for (const Switch& s : switches) {
        if (!detail::SameWord(word, s.word)) continue;
        m_perUserRegistration = s.perUser;
        if (s.unregister) {
          *pnRetCode = pT->UnregisterServer(TRUE);
          if (SUCCEEDED(*pnRetCode)) *pnRetCode = pT->UnregisterAppId();
        } else {
          *pnRetCode = pT->RegisterAppId(s.service);
          if (SUCCEEDED(*pnRetCode)) *pnRetCode = pT->RegisterServer(TRUE);
        }
        m_perUserRegistration = false;
        return false;
      }
    }
    return true;
  }

  // Uninstalls the service, runs the registry script and resets the AppID key; for "Service" the
  // key then names the service as a local service and the service is installed.
  HRESULT RegisterAppId(bool bService = false) {
    T* pT = static_cast<T*>(this);
    if (!pT->Uninstall()) return E_FAIL;
    HRESULT hr = pT->UpdateRegistryAppId(TRUE);
    if (FAILED(hr)) return hr;
    HKEY classes = ClassesRoot();
    hr = detail::DeleteAppIdValue(classes, T::GetAppIdT(), u"LocalService", true);
    if (SUCCEEDED(hr) && bService) {
      hr = detail::SetAppIdValue(classes, T::GetAppIdT(), u"LocalService", m_szServiceName);
      if (SUCCEEDED(hr) && !pT->Install()) hr = E_FAIL;
    }
    if (classes != HKEY_CLASSES_ROOT) RegCloseKey(classes);
    return hr;
  }

  HRESULT UnregisterAppId() {
    T* pT = static_cast<T*>(this);
    if (!pT->Uninstall()) return E_FAIL;
    HKEY classes = ClassesRoot();
    HRESULT hr = detail::DeleteAppIdValue(classes, T::GetAppIdT(), u"LocalService", false);
    if (classes != HKEY_CLASSES_ROOT) RegCloseKey(classes);
    if (FAILED(hr)) return hr;
    return pT->UpdateRegistryAppId(FALSE);
  }

  // The program serves no class objects: there is nothing more to register.
  HRESULT RegisterServer(BOOL) { return S_OK; }
  HRESULT UnregisterServer(BOOL) { return S_OK; }

  BOOL IsInstalled() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return FALSE;
    SC_HANDLE service = OpenServiceW(manager, m_szServiceName, SERVICE_QUERY_CONFIG);
    const BOOL installed = service != nullptr;
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return installed;
  }

  // Stops and deletes the service; succeeds at once when it is not installed.
  BOOL Uninstall() {
    if (!IsInstalled()) return TRUE;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) {
      detail::ReportProblem(m_szServiceName, u"Couldn't open service manager");
      return FALSE;
    }
    SC_HANDLE service = OpenServiceW(manager, m_szServiceName, SERVICE_STOP | DELETE);
    if (!service) {
      const DWORD error = GetLastError();
      CloseServiceHandle(manager);
      detail::ReportProblem(m_szServiceName, u"Couldn't open service");
      SetLastError(error);
      return FALSE;
    }
    SERVICE_STATUS status = {};
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) {
      const DWORD error = GetLastError();
      const bool stopping =
          error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL && status.dwCurrentState == SERVICE_STOP_PENDING;
      if (error != ERROR_SERVICE_NOT_ACTIVE && !stopping)
        detail::ReportProblem(m_szServiceName, u"Couldn't stop service");
    }
    const BOOL deleted = DeleteService(service);
    const DWORD error = GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    if (deleted) return TRUE;
    detail::ReportProblem(m_szServiceName, u"Service could not be deleted");
    SetLastError(error);
    return FALSE;
  }

  WCHAR m_szServiceName[256];
  SERVICE_STATUS_HANDLE m_hServiceStatus = nullptr;
  SERVICE_STATUS m_status;
  BOOL m_bService = TRUE;
  DWORD m_dwThreadID = 0;

 private:
  HKEY ClassesRoot() {
    if (!m_perUserRegistration) return HKEY_CLASSES_ROOT;
    HKEY user = detail::OpenUserClasses();
    return user ? user : HKEY_CLASSES_ROOT;
  }

  std::mutex m_statusLock;
  bool m_perUserRegistration = false;
};

}  // namespace ATL
