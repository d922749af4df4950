// Connection set-up and dialing: the connection thread that readies the adapter, the entry
// name, the phone number and the phonebook entry, then the dial on the window's thread, the
// redial, and the switch to another adapter device when the device is in use.
#include <cstring>

#include "adapter/device_setup.h"
#include "adapter/driver_state.h"
#include "adapter/vpn_driver_helper.h"
#include "base/error_log.h"
#include "base/exception.h"
#include "base/message_format.h"
#include "base/system_texts.h"
#include "dialer/bv_dialer.h"
#include "hostevents/process_check.h"
#include "platform/module.h"
#include "platform/objbase.h"
#include "platform/shell.h"
#include "platform/sync.h"
#include "platform/utf.h"
#include "platform/winsock.h"

namespace {

const UINT kTextConnecting = 30266;
const UINT kTextDeviceNotFound = 30272;
const UINT kTextDeviceBusy = 30262;
const int kMaxEntryName = 123;
const int kMaxPhoneNumber = 128;

const char16_t kThreadLog[] = u"CBVDialer::InitializeConnectionThreadProc";
const char16_t kCallbackLog[] = u"CBVDialer::OnInitializeConnectionThreadCallback()";

typedef BOOL(WINAPI* InternetGetConnectedStateExFn)(LPDWORD, LPSTR, DWORD, DWORD);

// The connection name the HTTP client reports when the machine reaches the network only
// through a modem; "LAN Connection" otherwise.
CString ProxyConnectionName() {
  // This is the default whenever the library, the function or the modem-only test is missing.
  CString name(u"LAN Connection");
  HMODULE library = LoadLibraryW(u"wininet.dll");
  if (library == nullptr) return name;
  auto connectedState = reinterpret_cast<InternetGetConnectedStateExFn>(
      reinterpret_cast<void*>(GetProcAddress(library, "InternetGetConnectedStateEx")));
  if (connectedState != nullptr) {
    DWORD flags = 0;
    char buffer[2048];
    std::memset(buffer, 0, sizeof(buffer));
    // Bit 0 of the flags is the modem bit and bit 1 the LAN bit, so only a modem connection with
    // no LAN uses the reported name. For example, flags 3 keeps "LAN Connection".
    if (connectedState(&flags, buffer, sizeof(buffer), 0) && (flags & 3) == 1) {
      // Terminates the buffer even if the call filled it to the last byte.
      buffer[sizeof(buffer) - 1] = 0;
      name = CString(static_cast<LPCSTR>(buffer));
    }
  }
  // The name was copied into the CString first, so freeing the library leaves it valid.
  FreeLibrary(library);
  return name;
}

}  // namespace

// Starts a connection without blocking the caller. It only checks the server setting and posts
// WM_BV_INITIALIZE_CONNECTION; the window's handler then starts the connection thread, and that
// thread posts back either a failure or WM_INITIALIZE_CONNECTION_COMPLETED, which leads to
// DialConnection.
HRESULT CBVDialer::OnConnect() {
  U_LOG(U_LOG_DEBUG, u"CBVDialer::OnConnect()", u"ENTER");
  m_bConnectPending = false;
  // Cleared so that OnDisconnected can fire its event again for this new connection.
  m_bDisconnectFired = false;
  const BSTR server = m_settings.server;
  if (server == nullptr || server[0] == 0) {
    U_LOG(U_LOG_ERROR, u"CBVDialer::OnConnect()", u"Invalid property - SERVER");
    return Failed();
  }
  SetStatusText(LoadStatusText(kTextConnecting));
  PostMessageW(m_hWnd, WM_BV_INITIALIZE_CONNECTION, 0, 0);
  U_LOG(U_LOG_DEBUG, u"CBVDialer::OnConnect()", u"EXIT");
  return S_OK;
}

DWORD CBVDialer::InitializeConnectionThread() {
  // Only one connection thread may exist at a time. A handle whose thread has already ended is
  // closed and replaced, while a running one makes the caller report "Unknown error".
  if (m_hInitThread != nullptr) {
    if (WaitForSingleObject(m_hInitThread, 0) == WAIT_TIMEOUT) {
      U_LOG(U_LOG_WARNING, u"CBVDialer::InitializeConnectionThread",
            u"Can not start connection thread - thread is still active");
      return ERROR_IO_PENDING;
    }
    CloseHandle(m_hInitThread);
    m_hInitThread = nullptr;
  }
  m_hInitThread = CreateThread(nullptr, 0, &CBVDialer::InitializeConnectionThreadProc, this, 0, nullptr);
  if (m_hInitThread == nullptr) {
    DWORD error = GetLastError();
    // Forces a nonzero code, because the caller treats 0 as a started thread.
    if (error == 0) error = ERROR_OPERATION_ABORTED;
    U_LOG(U_LOG_ERROR, u"CBVDialer::InitializeConnectionThread",
          formatMessage(u"Failed to start connection thread (error: %1)", error));
    return error;
  }
  return 0;
}

// This handler covers three cases: the start request, the thread's failure report, and any other
// message, which dials.
LRESULT CBVDialer::OnInitializeConnectionThreadCallback(UINT uMsg, WPARAM wParam, LPARAM, BOOL& bHandled) {
  bHandled = TRUE;
  if (uMsg == WM_BV_INITIALIZE_CONNECTION) {
    if (InitializeConnectionThread() == 0) return 0;
    const _bstr_t text(u"Unknown error");
    SetStatusText(text);
    m_bErrorReported = true;
    FireError(text, BV_ERROR_CATEGORY_GENERAL);
    return Failed();
  }
  if (uMsg == WM_BV_INITIALIZE_CONNECTION_FAILED) {
    // The thread has set the status text and m_bErrorReported already.
    FireError(m_bstrStatusText, static_cast<LONG>(wParam));
    return 0;
  }
  return DialConnection();
}

// Runs off the window thread. It sets shared dialer members, then reports back only by posting one
// message to the window, so the dialing itself happens on the window's thread.
DWORD WINAPI CBVDialer::InitializeConnectionThreadProc(LPVOID context) {
  auto* dialer = static_cast<CBVDialer*>(context);
  if (dialer == nullptr) {
    U_LOG(U_LOG_ERROR, kThreadLog, u"Invalid context pointer. Aborting");
    return static_cast<DWORD>(-1);
  }
  DialerSettings& settings = dialer->m_settings;

  {
    // The scope releases the device setup object before the driver state is read. Failures here
    // are only logged; the driver state check below decides whether to go on.
    DeviceSetup setup;
    bool enabled = false;
    if (!setup.OpenDevice(VPN_ADAPTER_NAME)) {
      U_LOG(U_LOG_ERROR, kThreadLog, u"VPNDeviceSetup.OpenDevice failed");
    } else if (!setup.IsDeviceEnabled(enabled)) {
      U_LOG(U_LOG_ERROR, kThreadLog, u"VPNDeviceSetup.IsDeviceEnabled failed");
    } else if (!enabled && !dialer->EnableVPNDevice()) {
      U_LOG(U_LOG_ERROR, kThreadLog, u"EnableVPNDevice failed");
    }
  }

  DWORD driverState = 0;
  const CString deviceName = GetVPNDriverStateAndName(&driverState);
  try {
    // If this throws, the list from the previous connection stays in place.
    dialer->m_rasDeviceNames = EnumRASDeviceInstalled();
  } catch (const UException& caught) {
    U_LOG(U_LOG_ERROR, kThreadLog,
          formatMessage(u"%1 %2%3", u"CBVDialer::InitializeConnectionThreadProc - failed to get list of installed devices",
                        u"EXCEPTION caught: ", caught.getMessage()));
  }
  // The adapter's device is looked for from the end; position 0 stands for "none found" too.
  dialer->m_currentDevice = 0;
  // For example, with names [A, B, adapter, C] and the adapter's name in deviceName, the loop
  // stops at index 2. With no match the index stays 0.
  for (size_t i = dialer->m_rasDeviceNames.size(); i-- > 0;) {
    if (std::u16string(static_cast<LPCWSTR>(dialer->m_rasDeviceNames[i])) ==
        std::u16string(static_cast<LPCWSTR>(deviceName))) {
      dialer->m_currentDevice = i;
      break;
    }
  }
  if (driverState != 0)
    U_LOG(U_LOG_ERROR, kThreadLog, formatMessage(u"VPN device damaged (current state: %1)", driverState));

  // Cleared so that a failure below leaves no values from an earlier connection for DialConnection
  // or TryNextDevice.
  dialer->m_strPhonebookPath = CString();
  dialer->m_strEntryName = CString();
  dialer->m_strPhoneNumber = CString();
  // Uninitialized only when this succeeded, which includes S_FALSE, on every exit path below.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);

  LONG category = BV_ERROR_CATEGORY_GENERAL;
  DWORD result = 0;
  bool failed = false;
  if (driverState != 0) {
    U_LOG(U_LOG_ERROR, kThreadLog, u"VPN device not found");
    dialer->SetStatusText(LoadStatusText(kTextDeviceNotFound));
    dialer->m_bErrorReported = true;
    category = BV_ERROR_CATEGORY_DRIVER;
    failed = true;
  } else {
    U_LOG(U_LOG_INFO, kThreadLog, u"VPN device found");
    // A non-null result means a connection already uses the device, so it is reported as busy
    // instead of dialed.
    if (dialer->CheckConnected(deviceName) != nullptr) {
      _bstr_t text = LoadStatusText(kTextDeviceBusy);
      dialer->bvGetRasErrorString(text, ERROR_PORT_NOT_AVAILABLE);
      U_LOG(U_LOG_ERROR, kThreadLog, u"VPN device is busy");
      dialer->SetStatusText(text);
      dialer->m_bErrorReported = true;
      category = BV_ERROR_CATEGORY_DEVICE_BUSY;
      failed = true;
    }
  }

  if (!failed) {
    U_LOG(U_LOG_INFO, kThreadLog, u"VPN device ready");
    dialer->ResolveGatewayAddress();
    dialer->AddGatewayHostsEntry();

    // Each step runs only if the previous one returned 0, and the first nonzero code becomes the
    // RAS error text.
    result = dialer->PrepareEntryName(dialer->m_strEntryName, kMaxEntryName);
    if (result == 0) {
      U_LOG(U_LOG_INFO, kThreadLog, u"entryprocessed");
      result = dialer->PreparePhoneNumber(dialer->m_strPhoneNumber, kMaxPhoneNumber);
      U_LOG(U_LOG_INFO, kThreadLog, u"phoneprocessed");
    }
    if (result == 0) {
      // If the folder is unknown, the path stays empty and is passed on as it is.
      const CString appData = SSHGetSpecialFolderPath(nullptr, CSIDL_APPDATA, FALSE);
      if (appData.GetLength() != 0)
        dialer->m_strPhonebookPath = appData + u"\\Microsoft\\Network\\Connections\\Pbk\\rasphone.pbk";
      result = dialer->PrepareRasEntry(dialer->m_strPhonebookPath, dialer->m_strEntryName, deviceName);
      // -1: the entry could not be examined; RAS dials with what the phonebook holds.
      if (result == static_cast<DWORD>(-1)) result = 0;
    }
    if (result != 0) {
      U_LOG(U_LOG_ERROR, kThreadLog,
            formatMessage(u"Failed to set entry properties in %1 (error: %2)", dialer->m_strPhonebookPath, result));
      _bstr_t text(u"Unknown RAS error");
      dialer->bvGetRasErrorString(text, result);
      dialer->SetStatusText(text);
      dialer->m_bErrorReported = true;
      failed = true;
    }
  }

  if (failed) {
    U_LOG(U_LOG_DEBUG, kThreadLog, u"Initialization failure - exit");
    // The category travels in wParam, and the callback hands it to FireError.
    PostMessageW(dialer->m_hWnd, WM_BV_INITIALIZE_CONNECTION_FAILED, static_cast<WPARAM>(category), 0);
    if (SUCCEEDED(com)) CoUninitialize();
    return static_cast<DWORD>(-1);
  }

  // Set only on success. The cleanup restores the proxy registry value under this name unless it
  // is "LAN Connection".
  settings.proxyConnectionName = _bstr_t(static_cast<LPCWSTR>(ProxyConnectionName()));
  PostMessageW(dialer->m_hWnd, WM_INITIALIZE_CONNECTION_COMPLETED, 0, 0);
  if (SUCCEEDED(com)) CoUninitialize();
  return 0;
}

void CBVDialer::ResolveGatewayAddress() {
  const BSTR host = m_settings.tunnel_host;
  // Runs only while no address is known (0xFFFFFFFF) and a tunnel host is set. It tries a literal
  // address first, then a name lookup.
  if (m_settings.tunnelIPv4 != 0xFFFFFFFFu || host == nullptr || host[0] == 0) return;
  m_settings.tunnelIPv4 = UIpForwardTable::InetAddrFromWide(host);
  if (m_settings.tunnelIPv4 != 0xFFFFFFFFu) return;
  // The name's characters cut to their low byte, as the resolver takes narrow text.
  std::string narrow;
  for (const WCHAR* p = host; *p != 0; ++p) narrow.push_back(static_cast<char>(*p & 0xFF));
  const hostent* entry = gethostbyname(narrow.c_str());
  if (entry != nullptr && entry->h_addr_list != nullptr && entry->h_addr_list[0] != nullptr) {
    DWORD address = 0;
    // Copied as four bytes from the lookup result, in the byte order that result holds. A failed
    // lookup leaves 0xFFFFFFFF.
    std::memcpy(&address, entry->h_addr_list[0], sizeof(address));
    m_settings.tunnelIPv4 = address;
  }
}

void CBVDialer::AddGatewayHostsEntry() {
  const BSTR proxyHost = m_settings.proxyHost;
  const CString name = proxyHost != nullptr && proxyHost[0] != 0 ? CString(static_cast<LPCWSTR>(proxyHost))
                                                                 : CString(static_cast<LPCWSTR>(m_settings.tunnel_host));
  CString entry;
  if (m_settings.tunnelIPv4 != 0xFFFFFFFFu) {
    in_addr address;
    address.s_addr = m_settings.tunnelIPv4;
    entry = name + u"|" + CString(static_cast<LPCSTR>(inet_ntoa(address)));
  } else if (m_settings.tunnel_host_ip.GetLength() != 0) {
    CString ip = m_settings.tunnel_host_ip;
    // "[v6 address]" loses its brackets.
    if (ip[0] == u'[') ip = ip.Mid(1, ip.GetLength() - 2);
    entry = name + u"|" + ip;
  }
  if (entry.GetLength() != 0) {
    const BSTR hosts = m_settings.Add2Hosts;
    CString all = hosts != nullptr ? CString(static_cast<LPCWSTR>(hosts)) : CString();
    if (all.GetLength() != 0) all += u"|";
    all += entry;
    m_settings.Add2Hosts = _bstr_t(static_cast<LPCWSTR>(all));
  }
  U_LOG(U_LOG_INFO, u"CBVDialer::InitializeConnectionThreadProc()", u"hosts processed");
}

// Both failures are thrown so that they share one log path, and the caller sees only false.
bool CBVDialer::EnableVPNDevice() {
  try {
    DeviceSetup setup;
    if (!setup.OpenDevice(VPN_ADAPTER_NAME))
      U_THROW(u"CBVDialer::EnableVPNDevice", u"%s", u"CBVDialer::EnableVPNDevice - VPNDeviceSetup.OpenDevice failed");
    if (!setup.EnableDevice(true))
      U_THROW(u"CBVDialer::EnableVPNDevice", u"%s", u"CBVDialer::EnableVPNDevice - VPNDeviceSetup.EnableDevice failed");
    return true;
  } catch (const UException& caught) {
    U_LOG(U_LOG_ERROR, u"CBVDialer::EnableVPNDevice",
          formatMessage(u"%1 %2%3", u"CBVDialer::EnableVPNDevice - EXCEPTION", u"EXCEPTION caught: ",
                        caught.getMessage()));
    return false;
  }
}

// Defaults to "server - tunnel_host". The name is cut to maxLength before the replacements, which
// keep its length. For example, ".a:b" becomes "_a_b". An empty result yields
// ERROR_CANNOT_FIND_PHONEBOOK_ENTRY.
DWORD CBVDialer::PrepareEntryName(CString& entryName, int maxLength) {
  const BSTR configured = m_settings.connection_name_txt;
  CString name;
  if (configured != nullptr && configured[0] != 0) {
    name = CString(static_cast<LPCWSTR>(configured));
  } else {
    name.Format(u"%s - %s", static_cast<LPCWSTR>(m_settings.server), static_cast<LPCWSTR>(m_settings.tunnel_host));
  }
  if (name.GetLength() > maxLength) name = name.Left(maxLength);
  // Characters the phonebook's section name or RAS's entry-name check would not take.
  if (name.GetLength() > 0 && name[0] == u'.') name.SetAt(0, u'_');
  for (const WCHAR bad : {u'|', u'<', u'>', u'?', u'*', u'\\', u'/', u':'}) name.Replace(bad, u'_');
  entryName = name;
  return name.GetLength() == 0 ? ERROR_CANNOT_FIND_PHONEBOOK_ENTRY : 0;
}

// Builds the decimal value of the DWORD that InetAddrFromWide returns, followed by ":port". The
// port is stored in network order, so ntohs gives the usual number. A host that is a name rather
// than a literal address adds no address part. An empty result yields ERROR_PHONE_NUMBER_TOO_LONG.
DWORD CBVDialer::PreparePhoneNumber(CString& phoneNumber, int maxLength) {
  CString number;
  const BSTR host = m_settings.host;
  if (host != nullptr && host[0] != 0) {
    const DWORD address = UIpForwardTable::InetAddrFromWide(host);
    if (address != 0xFFFFFFFFu) number.Format(u"%lu", static_cast<unsigned long>(address));
  }
  if (m_settings.port != 0) {
    CString part;
    part.Format(u":%hu", static_cast<unsigned short>(ntohs(m_settings.port)));
    number += part;
  }
  // No part of this system gives the listener a connection identifier, so the third number
  // never appears.
  if (number.GetLength() > maxLength) number = number.Left(maxLength);
  phoneNumber = number;
  return number.GetLength() == 0 ? ERROR_PHONE_NUMBER_TOO_LONG : 0;
}

// Walks down from m_currentDevice, checking the current index first, to the nearest adapter
// device. It then steps the index down for the next call. For example, with [x, A, y, B] where A
// and B are adapters and current is 3, the first call uses B and sets current to 2, the next uses
// A and sets it to 0, and the third returns false, since 0 also means none.
bool CBVDialer::TryNextDevice() {
  if (m_currentDevice == 0 || m_currentDevice >= m_rasDeviceNames.size()) return false;
  size_t position = m_currentDevice + 1;
  bool found = false;
  while (position-- > 0) {
    if (IsVPNAdapterName(m_rasDeviceNames[position])) {
      found = true;
      break;
    }
  }
  if (!found) return false;
  m_currentDevice = position;
  // Hangs up the current attempt before the phonebook entry is pointed at the other device.
  InternalDisconnect();
  const CString device = m_rasDeviceNames[position];
  U_LOG(U_LOG_INFO, u"CBVDialer::TryNextDevice", formatMessage(u"Try to use next device %1", device));
  if (PrepareRasEntry(m_strPhonebookPath, m_strEntryName, device) != 0) {
    U_LOG(U_LOG_ERROR, u"CBVDialer::TryNextDevice", u"Failed to modify ras entry. Failing");
    return false;
  }
  // Redials through the same completion message the connection thread uses.
  PostMessageW(m_hWnd, WM_INITIALIZE_CONNECTION_COMPLETED, 0, 0);
  if (m_currentDevice > 0) --m_currentDevice;
  return true;
}

// Runs on the window thread once the entry is prepared. A disconnect request, standby or a running
// adapter installer each stop the dial; the last two retry from the START_CONNECTION timer.
LRESULT CBVDialer::DialConnection() {
  if (m_bDisconnectRequested) {
    U_LOG(U_LOG_INFO, kCallbackLog, u"WM_INITIALIZE_CONNECTION_COMPLETED there is a request to disconnect - do nothing");
    return 0;
  }
  if (m_bStartConnectionSuspended) {
    U_LOG(U_LOG_INFO, kCallbackLog, u"WM_INITIALIZE_CONNECTION_COMPLETED exit - system going into standby");
    StartTimer(START_CONNECTION, kRedialDelayMs);
    return 0;
  }
  {
    CProcessCheck installer;
    if (installer.CheckExpression(u"NdisInstall.exe", nullptr, 0, 0, 0) == 1) {
      // The adapter's installer may reset it: wait without counting an attempt.
      U_LOG(U_LOG_WARNING, kCallbackLog, u"McAfee NDIS installer running - wait");
      if (m_bReconnecting) PatchRouting(FALSE, TRUE);
      StartTimer(START_CONNECTION, kRedialDelayMs);
      return 0;
    }
  }
  // The driver connection is only logged; dialing goes ahead either way.
  if (UVPNDriverHelper::GetInstance(TRUE) != nullptr)
    U_LOG(U_LOG_INFO, kCallbackLog, u"Connected to driver");
  else
    U_LOG(U_LOG_WARNING, kCallbackLog, u"Error connecting to driver");

  CString line;
  if (m_bReconnecting) {
    line.Format(u"[DIALER RECONNECT (Entry: %s, Attempt #%d)] - BEGINS", m_strEntryName,
                static_cast<int>(m_nReconnectAttempts));
    WriteConsoleAndLog(line);
  } else {
    U_LOG(U_LOG_INFO, u"CDialer::OnConnect()", u"Dialing the connection");
  }

  RASDIALPARAMSW params;
  // Zeroing supplies the terminators, because copy writes none and stops at the RAS maximum
  // lengths.
  std::memset(&params, 0, sizeof(params));
  params.dwSize = sizeof(params);
  std::u16string entry(static_cast<LPCWSTR>(m_strEntryName));
  std::u16string phone(static_cast<LPCWSTR>(m_strPhoneNumber));
  entry.copy(params.szEntryName, RAS_MaxEntryName);
  phone.copy(params.szPhoneNumber, RAS_MaxPhoneNumber);
  // The notifier type 0xFFFFFFFF makes RAS send its progress to m_hWnd as window messages. A 0
  // result means only that the asynchronous dial started.
  const DWORD result = RasDialW(nullptr, m_strPhonebookPath, &params, 0xFFFFFFFFu, m_hWnd, &m_hRasCon);
  if (result == 0) {
    U_LOG(U_LOG_INFO, u"CDialer::OnConnect()", u"Dial succeeded. Monitoring status");
    StartTimer(CHECK_CONNECTION, kWatchPeriodMs);
    return 0;
  }

  U_LOG(U_LOG_ERROR, kCallbackLog, formatMessage(u"Failed to connect entry (error: %1)", result));
  _bstr_t text(u"Unknown RAS error");
  bvGetRasErrorString(text, result);
  SetStatusText(text);
  if (m_bReconnecting) {
    line.Format(u"[DIALER RECONNECT (Entry: %s, Attempt #%d)] - ENDS (FAILED - Code: %d, Reason: %s)", m_strEntryName,
                static_cast<int>(m_nReconnectAttempts), static_cast<int>(result), static_cast<LPCWSTR>(text));
    // When CountFailedReconnect returns true, this failure is left to the reconnect logic and
    // nothing is reported.
    if (CountFailedReconnect(line)) return 0;
  }
  // Set before InternalDisconnect so that OnDisconnected, which skips its event when an error was
  // reported, does not fire a disconnect on top of the error.
  m_bErrorReported = true;
  InternalDisconnect();
  FireError(text, BV_ERROR_CATEGORY_GENERAL);
  // Hangs up a handle that is still set after InternalDisconnect.
  if (m_hRasCon != nullptr) {
    RasHangUpW(m_hRasCon);
    m_hRasCon = nullptr;
  }
  line.Format(u"[DIALER RECONNECT (Entry: %s, Attempt #%d)] - Critical Error Encountered...Giving up retry...",
              m_strEntryName, static_cast<int>(m_nReconnectAttempts));
  WriteConsoleAndLog(line);
  return Failed();
}
