// URLConnect: one HTTP request through the platform's HTTP client (wininet.h) on a worker thread
// of its own, while the calling thread waits with a time-out and keeps dispatching its window
// messages. URLConnectEx adds local files, a download into a file, a POST and a configuration
// fetch that returns the answer as text.
//
// The caller stores a command (connect or read) and signals the command event; the worker
// carries it out and signals the done event. Errors come back as results, the object's last
// error and log lines; nothing is thrown to the caller.
//
// No thread is killed. Every stop closes the session handle, which ends a transfer running on
// the worker (it fails with ERROR_INTERNET_OPERATION_CANCELLED), raises the worker's stop signal
// so that its waits return, and waits for the worker to end (in rounds, logging each round it is
// overdue) before anything it uses is released.
//
// Threads: the object belongs to its creator's thread; only the worker it starts shares it.
#pragma once

#include <atomic>
#include <vector>

#include "base/cstring.h"
#include "platform/sync.h"
#include "platform/types.h"
#include "platform/wininet.h"
#include "platform/winuser.h"

// Options of SetOption.
enum : int {
  URLCONNECT_OPTION_TIMEOUT = 1,             // stored only
  URLCONNECT_OPTION_CONNECT_TIMEOUT = 2,     // ms Connect waits; the client gets it less 1000 above 1000
  URLCONNECT_OPTION_RECEIVE_TIMEOUT = 3,     // ms a Read waits; the same rule
  URLCONNECT_OPTION_REQUEST_FLAGS = 4,       // HttpOpenRequestW flags (INTERNET_FLAG_SECURE added for https)
  URLCONNECT_OPTION_CLIENT_CERT_CALLBACK = 5,
  URLCONNECT_OPTION_PROXY_CRED_CALLBACK = 6,
  URLCONNECT_OPTION_STATUS_CALLBACK = 7,
  URLCONNECT_OPTION_CALLBACK_CONTEXT = 8,
  URLCONNECT_OPTION_SECURITY_FLAGS = 9,      // ORed into the session's security flags
};

#define URLCONNECT_DEFAULT_TIMEOUT 60000u
#define URLCONNECT_DEFAULT_REQUEST_FLAGS 0x80410100u
#define URLCONNECT_UNTRUSTED_SECURITY_FLAGS 0x3100u
#define URLCONNECT_DEFAULT_USER_AGENT \
  u"Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.1; Trident/6.0; Vemto Networks Client)"
#define URLCONNECT_UI_MUTEX_NAME u"URLConnectUIMutexF34D1E22C73043e795E0AFC769135AAC"
// Posted to the owner window: wParam 0 before a platform dialog, 1 after it.
#define WM_URLCONNECT_UI (WM_USER + 48)
// The client-certificate callback asks for the request to be sent again with this result.
#define URLCONNECT_RESEND 4

// Option 5: (request, context, host, port, path) -> URLCONNECT_RESEND to send again.
typedef int(CALLBACK* URLCONNECT_CLIENT_CERT_CALLBACK)(HINTERNET hRequest, DWORD_PTR context, LPCWSTR host,
                                                       INTERNET_PORT port, LPCWSTR path);
// Option 6: (request, context, proxy user name, proxy password) after a 401 or 407 answer.
typedef void(CALLBACK* URLCONNECT_PROXY_CRED_CALLBACK)(HINTERNET hRequest, DWORD_PTR context, LPCWSTR user,
                                                       LPCWSTR password);
// Option 7 is an INTERNET_STATUS_CALLBACK, called with the context of option 8.

// Owner of one HINTERNET: closes it when replaced, closed or destroyed. Either thread of a
// URLConnect may close it; the handle is closed once.
class UInternetHandle {
 public:
  UInternetHandle() = default;
  ~UInternetHandle() { Close(); }
  UInternetHandle(const UInternetHandle&) = delete;
  UInternetHandle& operator=(const UInternetHandle&) = delete;
  UInternetHandle& operator=(HINTERNET handle);
  operator HINTERNET() const { return m_handle.load(); }
  bool IsSet() const { return m_handle.load() != nullptr; }
  void Close();

 private:
  std::atomic<HINTERNET> m_handle{nullptr};
};

class URLConnect {
 public:
  // The access type goes to InternetOpenW (0: the system's proxy configuration).
  explicit URLConnect(int accessType);
  virtual ~URLConnect();
  URLConnect(const URLConnect&) = delete;
  URLConnect& operator=(const URLConnect&) = delete;

  virtual int Close();
  virtual DWORD GetContentLength();
  virtual bool IsOpen();
  virtual void BeginConnection();
  virtual unsigned ThreadObjectProc();

  // Stores options 1 to 9; other numbers change nothing. Always 0.
  int SetOption(int option, DWORD_PTR value);
  DWORD_PTR GetOption(int option) const;
  void SetOwnerWindow(HWND window) { m_hOwnerWindow = window; }
  // Requests connect to this numeric address while naming the URL's host (server name,
  // certificate name, Host header); empty: the host's own addresses.
  void SetConnectAddress(const CString& address) { m_strConnectAddress = address; }
  void SetExtraHeaders(const CString& headers) { m_strHeaders = headers; }

  // 1 connected (status 200, request open); 0 the worker finished without an open request;
  // -2 time-out; -3 cancelled. The URL must live until the call returns.
  int Connect(const CString& url);
  // Bytes read (above 0); -1 at the end of the answer; -2 on failure or time-out (the thread's
  // last error is then the object's).
  int Read(BYTE* buffer, DWORD size);

  DWORD LastError() const { return m_dwLastError.load(); }
  DWORD HttpStatus() const { return m_dwStatus.load(); }
  // Whether a worker thread is running (for tests and the owner's shutdown checks).
  bool WorkerRunning() const { return m_hThread != nullptr; }

  // How long a stop waits for the worker before each "overdue" line (ms).
  void SetJoinStepForTest(DWORD ms) { m_dwJoinStepMs = ms; }

 protected:
  enum ThreadMode : int { THREAD_START = 0, THREAD_STOP = 1, THREAD_HARD_STOP = 2, THREAD_STOP_QUIET = 3 };
  enum Command : int { COMMAND_NONE = 0, COMMAND_CONNECT = 1, COMMAND_READ = 2 };

  int checkThread(int mode);
  void BeginUI();
  // The worker's read step on the request (messages of URLConnect or URLConnectEx).
  void ReadFromRequest(bool extended);
  // Waits for a read command to finish, as Read does; the result or -2.
  int WaitForRead(LPCWSTR function);
  // Hands one read command to the worker.
  void PostRead(BYTE* buffer, DWORD size);
  void OpenSession();
  void CloseSession();
  static void CALLBACK StatusCallback(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info,
                                      DWORD infoLength);
  static unsigned __stdcall ThreadEntry(void* self);

  HWND m_hOwnerWindow = nullptr;
  CString m_strUserAgent;
  CString m_strHeaders;
  CString m_strVerb;
  CString m_strConnectAddress;
  std::atomic<DWORD> m_dwStatus{0};
  std::atomic<DWORD> m_dwLastError{0};
  int m_nAuthRetries = 0;
  int m_nInvalidCaRetries = 0;
  DWORD_PTR m_options[10] = {};
  int m_nAccessType;
  UInternetHandle m_hSession;
  UInternetHandle m_hConnection;
  UInternetHandle m_hRequest;
  HANDLE m_hCommandEvent = nullptr;
  HANDLE m_hDoneEvent = nullptr;
  HANDLE m_hThread = nullptr;
  const CString* m_pUrl = nullptr;
  std::atomic<int> m_nStop{0};
  std::atomic<int> m_nCancel{0};
  BYTE* m_pReadBuffer = nullptr;
  DWORD m_dwReadSize = 0;
  std::atomic<int> m_nReadResult{0};
  std::atomic<int> m_nCommand{COMMAND_NONE};
  std::atomic<bool> m_bProxyDetected{false};
  std::vector<BYTE> m_body;
  CRITICAL_SECTION m_lock;
  std::atomic<HANDLE> m_hUIMutex{nullptr};
  DWORD m_dwJoinStepMs = 5000;
};

class URLConnectEx : public URLConnect {
 public:
  explicit URLConnectEx(int accessType);
  ~URLConnectEx() override;

  int Close() override;
  DWORD GetContentLength() override;
  bool IsOpen() override;
  void BeginConnection() override;
  unsigned ThreadObjectProc() override;
  // 0 after a complete download, -2 when a read failed, -1 when the connection failed, -3 when
  // cancelled, or the platform error when the file cannot be created.
  virtual int DownloadFile(const CString& url, const CString& fileName);
  // The result of Connect with the verb "POST" and a copy of the body.
  virtual int Post(const CString& url, const std::vector<BYTE>& body);
  // Reads and discards the rest of the answer: -1 at its end, -2 on failure, 0 when no request
  // is open.
  virtual int Read();
  using URLConnect::Read;

  // Connect, then every chunk of the answer (at most 1023 bytes each) widened byte by byte in
  // the "C" locale and appended to text: the bytes read (0 or more), -1 when the connection
  // failed, -3 when cancelled.
  int GetConfig(const CString& url, CString& text);

  int Scheme() const { return m_nScheme; }

 protected:
  void CloseFile();

  int m_nScheme = 0;
  HANDLE m_hFile = INVALID_HANDLE_VALUE;
};
