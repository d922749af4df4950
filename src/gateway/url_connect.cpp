/*
 * Runs one HTTP request at a time on a worker thread that the caller drives through shared members
 * and two events. Connect and Read store their parameters, start the worker through checkThread,
 * set m_nCommand and signal the command event. The worker's virtual ThreadObjectProc runs
 * BeginConnection or a read step and then signals the done event. Meanwhile the caller waits with
 * a time budget and dispatches its window messages. BeginConnection loops over sending, platform
 * dialogs and callbacks until it gets a 200 answer or an error, and any error closes every handle.
 * A named UI mutex marks a dialog in progress and pauses the connect budget; URLConnectEx routes
 * non-URL paths to local files.
 */
#include "gateway/url_connect.h"

#include <algorithm>
#include <cstring>

#include "base/exception.h"
#include "base/m_strings.h"
#include "base/message_format.h"
#include "base/reg_access.h"
#include "base/remote_access_settings.h"
#include "base/url.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/winuser.h"

namespace {

// Function names used as the source of log lines; the Ex names mark the subclass's paths.
constexpr LPCWSTR kConnect = u"URLConnect::Connect";
constexpr LPCWSTR kRead = u"URLConnect::Read";
constexpr LPCWSTR kBegin = u"URLConnect::BeginConnection";
constexpr LPCWSTR kBeginEx = u"URLConnectEx::BeginConnection";
constexpr LPCWSTR kCheckThread = u"URLConnect::checkThread";
constexpr LPCWSTR kTerminate = u"URLConnect::Terminate";
constexpr LPCWSTR kThreadEx = u"URLConnectEx::ThreadObjectProc";
constexpr LPCWSTR kThread = u"URLConnect::ThreadObjectProc";
constexpr LPCWSTR kGetConfig = u"URLConnectEx::GetConfig";
constexpr LPCWSTR kDownload = u"URLConnectEx::DownloadFile";

// Connect checks the done event and pumps messages every 100 ms; with the default 60000 ms budget
// that is 600 rounds while no dialog is up.
constexpr DWORD kConnectStepMs = 100;
// One byte less than the buffers GetConfig allocates, so a terminator always fits after a full
// chunk.
constexpr DWORD kReadChunk = 1023;
// Size of each proxy credential buffer: 1024 WCHARs, queried with one WCHAR held back so the text
// stays terminated.
constexpr DWORD kCredentialBytes = 2048;

// Values above 1000 lose 1000 ms: 60000 becomes 59000 while Connect still waits 60000, so the
// client's own time-out falls inside the caller's wait. A value of 800 stays 800.
DWORD PlatformTimeout(DWORD_PTR option) {
  const DWORD value = static_cast<DWORD>(option);
  return value > 1000 ? value - 1000 : value;
}

// Dispatches every queued message of the calling thread so its windows keep working while it waits
// on the worker.
void PumpMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// Suffix for failure log lines when a proxy was seen during the send, and empty otherwise; the
// flag changes only the capital of "please".
CString ProxyNote(bool detected, bool upper) {
  if (!detected) return CString();
  return upper ? u" Proxy detected, please check your proxy settings" : u" Proxy detected, Please check your proxy settings";
}

}  // namespace

// ---------------------------------------------------------------- UInternetHandle

UInternetHandle& UInternetHandle::operator=(HINTERNET handle) {
  // The atomic exchange hands the old handle to exactly one caller, so a close racing between
  // caller and worker closes it once; assigning the handle already held keeps it open.
  HINTERNET old = m_handle.exchange(handle);
  if (old && old != handle) InternetCloseHandle(old);
  return *this;
}

void UInternetHandle::Close() {
  HINTERNET old = m_handle.exchange(nullptr);
  if (old) InternetCloseHandle(old);
}

// ---------------------------------------------------------------- URLConnect

URLConnect::URLConnect(int accessType) : m_strVerb(u"GET"), m_nAccessType(accessType) {
  // The user agent comes from the 64-bit registry view, falling back to the built-in string.
  m_strUserAgent = SGetRegistryAsString(HKEY_LOCAL_MACHINE, REMOTE_ACCESS_KEY, u"UserAgentString",
                                        URLCONNECT_DEFAULT_USER_AGENT, KEY_WOW64_64KEY);
  m_options[URLCONNECT_OPTION_TIMEOUT] = URLCONNECT_DEFAULT_TIMEOUT;
  m_options[URLCONNECT_OPTION_CONNECT_TIMEOUT] = URLCONNECT_DEFAULT_TIMEOUT;
  m_options[URLCONNECT_OPTION_RECEIVE_TIMEOUT] = URLCONNECT_DEFAULT_TIMEOUT;
  m_options[URLCONNECT_OPTION_REQUEST_FLAGS] = URLCONNECT_DEFAULT_REQUEST_FLAGS;
  // Untrusted-certificate flags are added only when the remote-access setting asks about untrusted
  // certificates.
  m_options[URLCONNECT_OPTION_SECURITY_FLAGS] = IsAskAboutUntrustedSSLCertSet() ? URLCONNECT_UNTRUSTED_SECURITY_FLAGS : 0;
  InitializeCriticalSection(&m_lock);
  // Both events auto-reset: each SetEvent releases one wait, so a command or a completion is
  // consumed once.
  m_hCommandEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  m_hDoneEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

URLConnect::~URLConnect() {
  // Request and session close first, so a transfer still running on the worker fails and the
  // worker reaches its stop check. Errors of the stop are swallowed, because a destructor must not
  // throw. For a URLConnectEx the derived destructor has already stopped the worker, so this stop
  // returns at once.
  m_hRequest.Close();
  m_hSession.Close();
  try {
    checkThread(THREAD_STOP);
  } catch (...) {
  }
  // The worker has ended by now, so the UI mark, the lock and the events can go.
  HANDLE ui = m_hUIMutex.exchange(nullptr);
  if (ui) CloseHandle(ui);
  DeleteCriticalSection(&m_lock);
  if (m_hThread) CloseHandle(m_hThread);
  if (m_hCommandEvent) CloseHandle(m_hCommandEvent);
  if (m_hDoneEvent) CloseHandle(m_hDoneEvent);
}

// Numbers outside 1 to 9 are ignored; m_options has 10 slots and slot 0 is never used.
int URLConnect::SetOption(int option, DWORD_PTR value) {
  if (option >= URLCONNECT_OPTION_TIMEOUT && option <= URLCONNECT_OPTION_SECURITY_FLAGS) m_options[option] = value;
  return 0;
}

DWORD_PTR URLConnect::GetOption(int option) const {
  return option >= URLCONNECT_OPTION_TIMEOUT && option <= URLCONNECT_OPTION_SECURITY_FLAGS ? m_options[option] : 0;
}

int URLConnect::Close() {
  m_hRequest.Close();
  m_hConnection.Close();
  m_hSession.Close();
  return 0;
}

void URLConnect::OpenSession() {
  if (m_hSession.IsSet()) return;
  // Opened only when no session exists, so after CloseSession the next call opens a fresh one. The
  // configured security flags are ORed onto the client's defaults rather than replacing them.
  m_hSession = InternetOpenW(m_strUserAgent, static_cast<DWORD>(m_nAccessType), nullptr, nullptr, 0);
  DWORD flags = 0;
  DWORD size = sizeof(flags);
  if (m_hSession.IsSet() && InternetQueryOptionW(m_hSession, INTERNET_OPTION_SECURITY_FLAGS, &flags, &size)) {
    flags |= static_cast<DWORD>(m_options[URLCONNECT_OPTION_SECURITY_FLAGS]);
    InternetSetOptionW(m_hSession, INTERNET_OPTION_SECURITY_FLAGS, &flags, sizeof(flags));
  }
}

void URLConnect::CloseSession() {
  // Closing the session ends a call running on one of its handles; the handles beneath it go
  // with it, so their owners forget them too.
  m_hSession.Close();
  m_hRequest.Close();
  m_hConnection.Close();
}

// 0 when no request is open or the answer has no numeric Content-Length, so 0 cannot tell an empty
// answer from an unknown length.
DWORD URLConnect::GetContentLength() {
  if (!m_hRequest.IsSet()) return 0;
  DWORD length = 0;
  DWORD size = sizeof(length);
  if (!HttpQueryInfoW(m_hRequest, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &length, &size, nullptr))
    return 0;
  return length;
}

bool URLConnect::IsOpen() { return m_hRequest.IsSet(); }

// Goes through the virtual ThreadObjectProc, so a URLConnectEx worker runs the derived loop.
unsigned __stdcall URLConnect::ThreadEntry(void* self) { return static_cast<URLConnect*>(self)->ThreadObjectProc(); }

int URLConnect::checkThread(int mode) {
  // Start returns at once when a worker exists. Otherwise it clears the done event and the stop
  // and cancel flags, and it opens the session on the calling thread before the worker can use it.
  if (mode == THREAD_START) {
    if (m_hThread) return 0;
    ResetEvent(m_hDoneEvent);
    m_nStop = 0;
    m_nCancel = 0;
    OpenSession();
    m_hThread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &URLConnect::ThreadEntry, this, 0, nullptr));
    return 0;
  }
  // Every stop mode sets m_nStop before it wakes the worker, so the worker's loop test sees the
  // flag after the wake.
  if (!m_hThread) return 0;
  m_nStop = 1;
  if (mode == THREAD_HARD_STOP) {
    // The command is cleared before the session closes, so nothing new is begun on the dying
    // session.
    m_nCommand = COMMAND_NONE;
    CloseSession();
    U_LOG(U_LOG_INFO, kTerminate, u"Performing thread hard stop");
    // The worker is not killed: its transfer ended with the session, its waits end with its
    // stop signal, and it is waited for before anything it uses goes.
    vemto_platform::RaiseThreadStop(m_hThread);
  } else {
    // Soft stops wake the worker through the command event with no command; the worker then
    // signals done, sees m_nStop and leaves. The command must be cleared before the event, or the
    // worker would run the previous command once more.
    CloseSession();
    m_nCommand = COMMAND_NONE;
    SetEvent(m_hCommandEvent);
  }
  if (mode == THREAD_STOP) U_LOG(U_LOG_DEBUG, kCheckThread, u"Waiting for worker thread to finish...");
  {
    vemto_platform::IgnoreStopSignal keepWaiting;
    DWORD overdue = 0;
    for (;;) {
      DWORD wait;
      // Only a normal stop dispatches window messages while it waits. No stop mode has an upper
      // bound: the loop ends only when the thread ends or the wait fails, logging the growing
      // delay each step, e.g. 5000, 10000 and 15000 ms with the default step.
      if (mode == THREAD_STOP)
        wait = MsgWaitForMultipleObjects(1, &m_hThread, FALSE, m_dwJoinStepMs, QS_ALLINPUT);
      else
        wait = WaitForSingleObject(m_hThread, m_dwJoinStepMs);
      if (wait == WAIT_OBJECT_0 || wait == WAIT_FAILED) break;
      // Queued input rather than the thread ending: the messages are dispatched and the wait
      // resumes without counting as overdue.
      if (mode == THREAD_STOP && wait == WAIT_OBJECT_0 + 1) {
        PumpMessages();
        continue;
      }
      overdue += m_dwJoinStepMs;
      U_LOG(U_LOG_WARNING, kCheckThread, formatMessage(u"Worker thread overdue by %1 ms", overdue));
    }
  }
  // The handle is closed and cleared so that a later THREAD_START creates a new worker.
  CloseHandle(m_hThread);
  m_hThread = nullptr;
  if (mode == THREAD_STOP) U_LOG(U_LOG_DEBUG, kCheckThread, u"Worker thread stopped...");
  if (mode == THREAD_HARD_STOP) U_LOG(U_LOG_INFO, kTerminate, u"Thread hard stop done");
  return 0;
}

unsigned URLConnect::ThreadObjectProc() {
  while (!m_nStop) {
    // A failed wait is the stop signal (or a lost event): the loop ends instead of spinning.
    if (WaitForSingleObject(m_hCommandEvent, INFINITE) != WAIT_OBJECT_0) break;
    switch (m_nCommand.load()) {
      case COMMAND_CONNECT:
        BeginConnection();
        // A first failed connect is retried once on the same command unless a stop is under way;
        // the retry reopens the session.
        if (!IsOpen() && !m_nStop) BeginConnection();
        break;
      case COMMAND_READ:
        ReadFromRequest(false);
        break;
      default:
        break;
    }
    // Done is signalled after every wake, including the COMMAND_NONE wake of a stop.
    SetEvent(m_hDoneEvent);
  }
  return 0;
}

void URLConnect::ReadFromRequest(bool extended) {
  DWORD available = 0;
  // Results for the waiting caller: -2 on failure, 0 at the end of the answer, otherwise the bytes
  // read.
  if (!InternetQueryDataAvailable(m_hRequest, &available, 0, 0)) {
    m_dwLastError = GetLastError();
    U_LOG(U_LOG_WARNING, kThread,
          formatMessage(extended ? u"InternetQueryDataAvailable failed (error: %1)"
                                 : u"COMMAND_READ: InternetQueryDataAvailable failed (error: %1)",
                        m_dwLastError.load()));
    m_nReadResult = -2;
    return;
  }
  if (available == 0) {
    m_nReadResult = 0;
    return;
  }
  // Reads no more than is available and no more than the buffer holds: 5000 available with a
  // 1024-byte buffer reads 1024, leaving the rest for later reads.
  const DWORD n = available < m_dwReadSize ? available : m_dwReadSize;
  DWORD got = 0;
  if (!InternetReadFile(m_hRequest, m_pReadBuffer, n, &got)) {
    m_dwLastError = GetLastError();
    U_LOG(U_LOG_WARNING, kThread,
          formatMessage(extended ? u"InternetReadFile failed (error: %1)" : u"COMMAND_READ: InternetReadFile failed (error: %1)",
                        m_dwLastError.load()));
    // The extended variant reports the bytes got before a failure instead of -2.
    m_nReadResult = extended ? static_cast<int>(got) : -2;
    return;
  }
  m_nReadResult = static_cast<int>(got);
}

// While this named mutex exists, Connect stops spending its budget and ignores cancellation. The
// lock pairs with the close after the dialog, so the mark is not created twice or created while it
// is being closed.
void URLConnect::BeginUI() {
  EnterCriticalSection(&m_lock);
  if (!m_hUIMutex.load()) m_hUIMutex = CreateMutexW(nullptr, FALSE, URLCONNECT_UI_MUTEX_NAME);
  LeaveCriticalSection(&m_lock);
  if (m_hOwnerWindow) PostMessageW(m_hOwnerWindow, WM_URLCONNECT_UI, 0, 0);
}

void CALLBACK URLConnect::StatusCallback(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info,
                                         DWORD infoLength) {
  // The context is the URLConnect given to HttpOpenRequestW; a zero context is ignored.
  URLConnect* self = reinterpret_cast<URLConnect*>(context);
  if (!self) return;
  // Proxy detection is kept for the failure messages of the current send, which clears it before
  // each attempt.
  if (status == INTERNET_STATUS_DETECTING_PROXY) self->m_bProxyDetected = true;
  auto callback = reinterpret_cast<INTERNET_STATUS_CALLBACK>(self->m_options[URLCONNECT_OPTION_STATUS_CALLBACK]);
  if (callback) callback(handle, self->m_options[URLCONNECT_OPTION_CALLBACK_CONTEXT], status, info, infoLength);
}

void URLConnect::BeginConnection() {
  m_dwLastError = 0;
  int scheme = 0, port = 0;
  CString host, path;
  // Without a URL or with one that does not parse, the error is set and every handle closes.
  if (!m_pUrl || !ParseURL(*m_pUrl, scheme, host, path, port, false)) {
    m_dwLastError = ERROR_INTERNET_INVALID_URL;
    U_LOG(U_LOG_WARNING, kBegin, formatMessage(u"Invalid URL (%1)", m_pUrl ? *m_pUrl : CString()));
    Close();
    return;
  }
  // A failed first attempt closed the session with its request: the second one opens it
  // again, so that it reaches the server. A stop in progress gets no new session.
  if (m_nStop) {
    m_dwLastError = ERROR_INTERNET_OPERATION_CANCELLED;
    return;
  }
  OpenSession();
  bool askedClientCert = false;
  // The do/while(false) lets each setup failure break to the common exit, where a set last error
  // closes every handle.
  do {
    m_hConnection = InternetConnectW(m_hSession, host, static_cast<INTERNET_PORT>(port), nullptr, nullptr,
                                     INTERNET_SERVICE_HTTP, 0, 0);
    if (!m_hConnection.IsSet()) {
      m_dwLastError = GetLastError();
      U_LOG(U_LOG_WARNING, kBegin, formatMessage(u"InternetConnect failed (error: %1)", m_dwLastError.load()));
      break;
    }
    if (m_strConnectAddress.GetLength() != 0 &&
        !vemto_platform::InternetSetConnectAddress(m_hConnection, m_strConnectAddress)) {
      m_dwLastError = GetLastError();
      U_LOG(U_LOG_WARNING, kBegin,
            formatMessage(u"Connect address %1 refused (error: %2)", m_strConnectAddress, m_dwLastError.load()));
      break;
    }
    DWORD flags = static_cast<DWORD>(m_options[URLCONNECT_OPTION_REQUEST_FLAGS]);
    if (scheme == URL_SCHEME_HTTPS) flags |= INTERNET_FLAG_SECURE;
    m_hRequest = HttpOpenRequestW(m_hConnection, m_strVerb, path, nullptr, nullptr, nullptr, flags,
                                  reinterpret_cast<DWORD_PTR>(this));
    if (!m_hRequest.IsSet()) {
      m_dwLastError = GetLastError();
      U_LOG(U_LOG_WARNING, kBegin, formatMessage(u"HttpOpenRequest failed (error: %1)", m_dwLastError.load()));
      break;
    }
    if (m_strHeaders.GetLength() != 0 &&
        !HttpAddRequestHeadersW(m_hRequest, m_strHeaders, static_cast<DWORD>(-1),
                                HTTP_ADDREQ_FLAG_REPLACE | HTTP_ADDREQ_FLAG_ADD)) {
      m_dwLastError = GetLastError();
      U_LOG(U_LOG_WARNING, kBegin, formatMessage(u"HttpAddRequestHeaders failed (error: %1)", m_dwLastError.load()));
      break;
    }
    DWORD value = PlatformTimeout(m_options[URLCONNECT_OPTION_CONNECT_TIMEOUT]);
    InternetSetOptionW(m_hRequest, INTERNET_OPTION_CONNECT_TIMEOUT, &value, sizeof(value));
    value = PlatformTimeout(m_options[URLCONNECT_OPTION_RECEIVE_TIMEOUT]);
    InternetSetOptionW(m_hRequest, INTERNET_OPTION_RECEIVE_TIMEOUT, &value, sizeof(value));
    value = INTERNET_ERROR_MASK_COMBINED_SEC_CERT;
    InternetSetOptionW(m_hRequest, INTERNET_OPTION_ERROR_MASK, &value, sizeof(value));
    // A failed callback registration is logged, but the request still goes out without status
    // notifications.
    if (InternetSetStatusCallbackW(m_hRequest, &URLConnect::StatusCallback) == INTERNET_INVALID_STATUS_CALLBACK) {
      m_dwLastError = GetLastError();
      U_LOG(U_LOG_WARNING, kBegin, formatMessage(u"InternetSetStatusCallback failed (error: %1)", m_dwLastError.load()));
    }

    // Each pass sends once. A continue resends on the same request after a dialog, a certificate
    // callback or a revocation override; goto done leaves, and m_dwLastError then decides whether
    // the handles close.
    for (;;) {
      m_dwLastError = 0;
      m_bProxyDetected = false;
      // A body goes only with POST or PUT and only when non-empty; other verbs send none even when
      // m_body is set.
      const bool withBody = (m_strVerb == u"POST" || m_strVerb == u"PUT") && !m_body.empty();
      if (!HttpSendRequestW(m_hRequest, nullptr, 0, withBody ? m_body.data() : nullptr,
                            withBody ? static_cast<DWORD>(m_body.size()) : 0)) {
        const DWORD error = GetLastError();
        m_dwLastError = error;
        const bool proxy = m_bProxyDetected;
        if (error >= 12038 && error <= 12169) {
          U_LOG(U_LOG_WARNING, kBegin, formatMessage(u"Invalid certificate (error: %1).%2", error, ProxyNote(proxy, false)));
        } else if (proxy && (error == 2 || error == ERROR_INTERNET_TIMEOUT)) {
          // A proxy seen together with a time-out also prints its message on standard output,
          // besides logging it.
          static const WCHAR kProxyText[] = u"The proxy server isn't responding. Please check your proxy settings.";
          std::printf("%s\n", toStdString(kProxyText).c_str());
          std::fflush(stdout);
          U_LOG(U_LOG_ALWAYS, kBegin, kProxyText);
        } else {
          U_LOG(U_LOG_WARNING, kBegin, formatMessage(u"HttpSendRequest failed (error: %1).%2", error, ProxyNote(proxy, true)));
        }
      }
      // m_dwLastError is 0 after a successful send, so the checks below also run on success and
      // end at the status test.
      const DWORD error = m_dwLastError;
      // Errors from ERROR_INTERNET_INTERNAL_ERROR through ERROR_INTERNET_NAME_NOT_RESOLVED end the
      // attempt with no dialog and no resend.
      if (error >= ERROR_INTERNET_INTERNAL_ERROR && error <= ERROR_INTERNET_NAME_NOT_RESOLVED) goto done;
      // The certificate callback gets one chance per BeginConnection, and a second certificate
      // request ends with ERROR_CANCELLED. When the callback declines or is unset, the error falls
      // through to the dialog below.
      if (error == ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED) {
        if (askedClientCert) {
          m_dwLastError = ERROR_CANCELLED;
          goto done;
        }
        askedClientCert = true;
        auto certCallback = reinterpret_cast<URLCONNECT_CLIENT_CERT_CALLBACK>(m_options[URLCONNECT_OPTION_CLIENT_CERT_CALLBACK]);
        if (certCallback && certCallback(m_hRequest, m_options[URLCONNECT_OPTION_CALLBACK_CONTEXT], host,
                                         static_cast<INTERNET_PORT>(port), path) == URLCONNECT_RESEND)
          continue;
      }
      DWORD status = 0;
      DWORD size = sizeof(status);
      // Status becomes 0 when the query fails, as after a failed send.
      if (!HttpQueryInfoW(m_hRequest, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr))
        status = 0;
      m_dwStatus = status;
      // The counters belong to the object and nothing here resets them. The second invalid-CA
      // error or the second 401/407 over the object's life therefore cancels, even across Connect
      // calls.
      if ((error == ERROR_INTERNET_INVALID_CA && ++m_nInvalidCaRetries >= 2) ||
          ((status == HTTP_STATUS_DENIED || status == HTTP_STATUS_PROXY_AUTH_REQ) && ++m_nAuthRetries >= 2)) {
        m_dwLastError = ERROR_CANCELLED;
        goto done;
      }
      bool ui = false;
      // Only these errors set the UI mark; InternetErrorDlg still runs for every error, filtered
      // by FLAGS_ERROR_UI_FILTER_FOR_ERRORS.
      switch (error) {
        case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
        case ERROR_INTERNET_SEC_CERT_CN_INVALID:
        case ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR:
        case ERROR_INTERNET_INVALID_CA:
        case ERROR_INTERNET_SEC_CERT_ERRORS:
        case ERROR_INTERNET_SEC_CERT_NO_REV:
        case ERROR_INTERNET_SEC_CERT_REV_FAILED:
        case ERROR_INTERNET_INCORRECT_PASSWORD:
        case ERROR_INTERNET_POST_IS_NON_SECURE:
        case ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED:
          ui = true;
          BeginUI();
          break;
        default:
          break;
      }
      const DWORD dialog = InternetErrorDlg(m_hOwnerWindow ? m_hOwnerWindow : GetForegroundWindow(), m_hRequest, error,
                                            FLAGS_ERROR_UI_FILTER_FOR_ERRORS | FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS |
                                                FLAGS_ERROR_UI_FLAGS_GENERATE_DATA,
                                            nullptr);
      // The mark is closed under the lock and the owner is told the dialog is over, so Connect's
      // budget runs again.
      if (ui) {
        EnterCriticalSection(&m_lock);
        HANDLE mutex = m_hUIMutex.exchange(nullptr);
        if (mutex) CloseHandle(mutex);
        LeaveCriticalSection(&m_lock);
        if (m_hOwnerWindow) PostMessageW(m_hOwnerWindow, WM_URLCONNECT_UI, 1, 0);
      }
      // On 401 or 407 the proxy credentials the client holds go to the callback, and the password
      // copy is wiped before the buffer leaves scope.
      if (status == HTTP_STATUS_DENIED || status == HTTP_STATUS_PROXY_AUTH_REQ) {
        WCHAR user[kCredentialBytes / sizeof(WCHAR)] = {};
        WCHAR password[kCredentialBytes / sizeof(WCHAR)] = {};
        DWORD userSize = sizeof(user) - sizeof(WCHAR);
        DWORD passwordSize = sizeof(password) - sizeof(WCHAR);
        InternetQueryOptionW(m_hRequest, INTERNET_OPTION_PROXY_USERNAME, user, &userSize);
        InternetQueryOptionW(m_hRequest, INTERNET_OPTION_PROXY_PASSWORD, password, &passwordSize);
        auto credCallback = reinterpret_cast<URLCONNECT_PROXY_CRED_CALLBACK>(m_options[URLCONNECT_OPTION_PROXY_CRED_CALLBACK]);
        if (credCallback) credCallback(m_hRequest, m_options[URLCONNECT_OPTION_CALLBACK_CONTEXT], user, password);
        SecureZeroMemory(password, sizeof(password));
      }
      // A resend follows a forced retry from the dialog, or a dialog result of 0 for the
      // certificate errors listed. For the revocation errors the request first ignores revocation,
      // so the same failure does not repeat.
      if (dialog == static_cast<DWORD>(ERROR_INTERNET_FORCE_RETRY) ||
          (dialog == 0 && (error == ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED || error == ERROR_INTERNET_INVALID_CA ||
                           error == ERROR_INTERNET_SEC_CERT_ERRORS || error == ERROR_INTERNET_SEC_CERT_NO_REV ||
                           error == ERROR_INTERNET_SEC_CERT_REV_FAILED))) {
        if (error == ERROR_INTERNET_SEC_CERT_NO_REV || error == ERROR_INTERNET_SEC_CERT_REV_FAILED) {
          DWORD flagsRev = SECURITY_FLAG_IGNORE_REVOCATION;
          InternetSetOptionW(m_hRequest, INTERNET_OPTION_SECURITY_FLAGS, &flagsRev, sizeof(flagsRev));
        }
        continue;
      }
      // Any final status other than 200, including 0, becomes ERROR_CANCELLED, so only a 200
      // answer leaves the request open.
      if (status != HTTP_STATUS_OK) {
        m_dwLastError = ERROR_CANCELLED;
        U_LOG(U_LOG_ERROR, kBegin,
              formatMessage(u"HttpSendRequest failed with HTTP %1.%2", status, ProxyNote(m_bProxyDetected, false)));
      }
      goto done;
    }
  } while (false);
done:
  if (m_dwLastError != 0) Close();
}

void URLConnect::PostRead(BYTE* buffer, DWORD size) {
  // Buffer, size and a reset result are in place before the command event, so the worker sees them
  // when it wakes.
  m_dwReadSize = size;
  m_nReadResult = -1;
  m_pReadBuffer = buffer;
  checkThread(THREAD_START);
  m_nCommand = COMMAND_READ;
  SetEvent(m_hCommandEvent);
}

int URLConnect::WaitForRead(LPCWSTR function) {
  // Waits the raw receive option, while the client itself got 1000 ms less. On time-out the worker
  // is stopped hard and the read fails with the object's last error.
  if (WaitForSingleObject(m_hDoneEvent, static_cast<DWORD>(m_options[URLCONNECT_OPTION_RECEIVE_TIMEOUT])) !=
      WAIT_OBJECT_0) {
    U_LOG(U_LOG_WARNING, function, u"Worker thread did not exit. Forcing thread termination");
    checkThread(THREAD_HARD_STOP);
    m_nReadResult = -2;
    SetLastError(m_dwLastError);
    return -2;
  }
  const int result = m_nReadResult;
  // A worker result of 0 means no data is left, which is reported as -1.
  if (result == 0) return -1;
  if (result == -2) SetLastError(m_dwLastError);
  return result;
}

int URLConnect::Read(BYTE* buffer, DWORD size) {
  // Without an open request nothing is posted.
  if (!IsOpen()) return -2;
  PostRead(buffer, size);
  return WaitForRead(kRead);
}

int URLConnect::Connect(const CString& url) {
  // Only the address is kept, and the worker reads the string during BeginConnection.
  m_pUrl = &url;
  checkThread(THREAD_START);
  m_nCommand = COMMAND_CONNECT;
  SetEvent(m_hCommandEvent);
  DWORD wait = WAIT_TIMEOUT;
  // The budget is the raw connect option. Each 100 ms round without a dialog costs 100 ms, and
  // rounds during a dialog cost nothing.
  LONGLONG budget = static_cast<LONGLONG>(m_options[URLCONNECT_OPTION_CONNECT_TIMEOUT]);
  auto waiting = [&] { return !m_nCancel || m_hUIMutex.load() != nullptr; };
  while (waiting() && budget > 0) {
    wait = WaitForSingleObject(m_hDoneEvent, kConnectStepMs);
    if (wait != WAIT_TIMEOUT) break;
    if (!m_hUIMutex.load()) budget -= kConnectStepMs;
    if (waiting()) PumpMessages();
  }
  // Cancellation wins over any result: the worker is stopped without its log lines, and the flag
  // is cleared for the next call.
  if (m_nCancel) {
    checkThread(THREAD_STOP_QUIET);
    m_nCancel = 0;
    return -3;
  }
  // On success the worker stays alive for the reads that follow; an attempt that finished without
  // an open request stops it.
  if (wait == WAIT_OBJECT_0) {
    if (IsOpen()) return 1;
    checkThread(THREAD_STOP);
    return 0;
  }
  // The budget ran out: the stop's session close ends the transfer, and the rest is closed.
  U_LOG(U_LOG_WARNING, kConnect, u"Worker thread did not exit. Force thread termination");
  checkThread(THREAD_STOP);
  Close();
  return -2;
}

// ---------------------------------------------------------------- URLConnectEx

URLConnectEx::URLConnectEx(int accessType) : URLConnect(accessType) {}

URLConnectEx::~URLConnectEx() {
  // The worker runs this class's loop: it ends before any of this class goes.
  try {
    checkThread(THREAD_STOP);
  } catch (...) {
  }
  CloseFile();
  m_hRequest.Close();
  m_hSession.Close();
}

void URLConnectEx::CloseFile() {
  if (m_hFile != INVALID_HANDLE_VALUE) {
    CloseHandle(m_hFile);
    m_hFile = INVALID_HANDLE_VALUE;
  }
}

int URLConnectEx::Close() {
  CloseFile();
  return URLConnect::Close();
}

DWORD URLConnectEx::GetContentLength() {
  // For files the size comes from the handle, low 32 bits only. INVALID_FILE_SIZE counts as
  // failure only when the last error is set, since it is also a valid low part.
  if (m_nScheme == URL_SCHEME_FILE) {
    if (m_hFile == INVALID_HANDLE_VALUE) return 0;
    DWORD high = 0;
    const DWORD low = GetFileSize(m_hFile, &high);
    return low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS ? 0 : low;
  }
  return URLConnect::GetContentLength();
}

bool URLConnectEx::IsOpen() {
  if (m_nScheme == URL_SCHEME_FILE) return m_hFile != INVALID_HANDLE_VALUE;
  return URLConnect::IsOpen();
}

void URLConnectEx::BeginConnection() {
  m_dwLastError = 0;
  int scheme = 0, port = 0;
  CString host, path;
  const CString& url = m_pUrl ? *m_pUrl : CString();
  if (!ParseURL(url, scheme, host, path, port, false)) {
    // A string that is no URL but names an existing path is taken as a local file, with the whole
    // string as its name.
    if (GetFileAttributesW(url) == INVALID_FILE_ATTRIBUTES) {
      m_dwLastError = ERROR_INVALID_PARAMETER;
      U_LOG(U_LOG_WARNING, kBeginEx, formatMessage(u"Invalid URL (%1)", url));
      Close();
      return;
    }
    scheme = URL_SCHEME_FILE;
    host = url;
    path.Empty();
  }
  // The scheme is stored before opening; IsOpen, GetContentLength and the worker's read choose the
  // file or the HTTP path from it.
  m_nScheme = scheme;
  if (scheme == URL_SCHEME_FILE) {
    CString name = host;
    name += path;
    // Any earlier file is closed first; the new one opens read-only and shares reading.
    CloseFile();
    m_hFile = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (m_hFile == INVALID_HANDLE_VALUE) {
      m_dwLastError = GetLastError();
      U_LOG(U_LOG_WARNING, kBeginEx, formatMessage(u"Invalid file (%1)", name));
    }
  } else {
    URLConnect::BeginConnection();
  }
  if (m_dwLastError != 0) Close();
}

// Unlike the base loop, a failed connect is not tried a second time.
unsigned URLConnectEx::ThreadObjectProc() {
  while (!m_nStop) {
    if (WaitForSingleObject(m_hCommandEvent, INFINITE) != WAIT_OBJECT_0) break;
    switch (m_nCommand.load()) {
      case COMMAND_CONNECT:
        BeginConnection();
        break;
      case COMMAND_READ:
        if (m_nScheme == URL_SCHEME_FILE) {
          DWORD got = 0;
          // Reads from the file position; 0 bytes at the end of the file, which WaitForRead turns
          // into -1.
          if (!ReadFile(m_hFile, m_pReadBuffer, m_dwReadSize, &got, nullptr)) {
            m_dwLastError = GetLastError();
            m_nReadResult = -2;
          } else {
            m_nReadResult = static_cast<int>(got);
          }
        } else {
          ReadFromRequest(true);
        }
        break;
      default:
        break;
    }
    SetEvent(m_hDoneEvent);
  }
  return 0;
}

// Each chunk goes into a stack buffer and is dropped, with Sleep(1) yielding between chunks. The
// loop leaves through -1 at the end of the answer or -2 on failure.
int URLConnectEx::Read() {
  BYTE buffer[1024];
  int result = 0;
  while (IsOpen()) {
    PostRead(buffer, sizeof(buffer));
    result = WaitForRead(kThreadEx);
    if (result < 0) return result;
    if (result == 0) return -1;
    Sleep(1);
  }
  return result;
}

int URLConnectEx::GetConfig(const CString& url, CString& text) {
  int total = 0;
  try {
    const int r = Connect(url);
    if (r > 0) {
      char buffer[kReadChunk + 1] = {};
      WCHAR wide[kReadChunk + 1];
      // The reserved size, which starts at the text's present length.
      int capacity = text.GetLength();
      for (;;) {
        const int n = Read(reinterpret_cast<BYTE*>(buffer), kReadChunk);
        // Reads end at -1 (end of answer) or -2, and either way the count so far is returned.
        if (n < 0) return total;
        total += n;
        buffer[n] = 0;
        // mbstowcs stops at the first zero byte, so later bytes of that chunk are not added. A
        // chunk that fails to convert is skipped, but its bytes stay in total.
        const size_t units = mbstowcs(wide, buffer, kReadChunk + 1);
        if (units == static_cast<size_t>(-1)) continue;
        // The text grows by doubling: appending chunk by chunk to an exact-size text would copy
        // the whole of it at every chunk.
        const int length = text.GetLength();
        // With an empty text and 1023-unit chunks, capacity goes 1023, then 2046, then 4092.
        // GetBuffer reserves the space and ReleaseBuffer(length) restores the length, leaving the
        // text unchanged.
        if (length + static_cast<int>(units) > capacity) {
          capacity = std::max(length + static_cast<int>(units), 2 * capacity);
          text.GetBuffer(capacity);
          text.ReleaseBuffer(length);
        }
        text += wide;
      }
    }
    if (r == -3) {
      U_LOG(U_LOG_WARNING, kGetConfig, formatMessage(u"Connection terminated by request (URL: %1)", url));
      return -3;
    }
    U_LOG(U_LOG_WARNING, kGetConfig, formatMessage(u"Connection failed (URL: %1)", url));
    return -1;
  }
  U_CATCH_FORCED_UNWIND
  catch (...) {
    // Any other exception ends the fetch with the count so far, logged as a termination.
    U_LOG(U_LOG_WARNING, kGetConfig, formatMessage(u"Connection terminated by request (URL: %1)", url));
  }
  return total;
}

int URLConnectEx::DownloadFile(const CString& url, const CString& fileName) {
  const int r = Connect(url);
  if (r == -3) {
    U_LOG(U_LOG_WARNING, kDownload, formatMessage(u"Connection terminated by request (URL: %1)", url));
    return -3;
  }
  if (r <= 0) {
    U_LOG(U_LOG_WARNING, kDownload, formatMessage(u"Connection failed (URL: %1)", url));
    return -1;
  }
  // CREATE_ALWAYS replaces an existing file, opened without sharing. On failure the platform error
  // is returned and the request stays open.
  HANDLE file = CreateFileW(fileName, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
  BYTE buffer[1024];
  int n = 0;
  for (;;) {
    // The loop ends at -1 (end) or -2 (failure), and after a failure the file keeps what was
    // written before it.
    n = URLConnect::Read(buffer, sizeof(buffer));
    if (n <= 0) break;
    DWORD written = 0;
    WriteFile(file, buffer, static_cast<DWORD>(n), &written, nullptr);
  }
  CloseHandle(file);
  // -1, a complete answer, maps to 0; -2 is returned as it is.
  return n == -1 ? 0 : n;
}

int URLConnectEx::Post(const CString& url, const std::vector<BYTE>& body) {
  // Verb and body stay set on the object, so later Connect calls on it also send a POST with this
  // body.
  m_strVerb = u"POST";
  m_body = body;
  const int r = Connect(url);
  if (r != 1) U_LOG(U_LOG_ERROR, u"URLConnectEx::Post", formatMessage(u"%1, %2, %3", u"Failed to perform connect", url, r));
  return r;
}
