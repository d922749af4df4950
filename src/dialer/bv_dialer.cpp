// The dialer object: construction, the window and its message map, the owner's setters and
// Connect.
#include "dialer/bv_dialer.h"

#include "base/exception.h"
#include "base/message_format.h"
#include "base/system_texts.h"
#include "dialer/end_session_window.h"
#include "platform/oleauto.h"

namespace {
// The longest host text the owner may set.
const UINT kMaxHostLength = 10240;
}  // namespace

CBVDialer::CBVDialer() : m_serviceRestartMonitor(CString(u"VemtoFltSrv")) {
  U_LOG(U_LOG_DEBUG, u"CBVDialer::CBVDialer", u"ENTER");
  const UINT message = RegisterWindowMessageA(BV_RASDIALEVENT_NAME);
  // Without a registered message RAS falls back to its fixed one.
  m_uRasDialEventMsg = message != 0 ? message : BV_WM_RASDIALEVENT;
}

CBVDialer::~CBVDialer() {
  U_LOG(U_LOG_TRACE, u"CBVDialer::~CBVDialer",
        formatMessage(u"hWnd: %1, IsWindow: %2", static_cast<const void*>(m_hWnd), IsWindow() ? 1 : 0));
  U_LOG(U_LOG_DEBUG, u"CBVDialer::~CBVDialer", u"ENTER");
  Disconnect();
  if (m_hWnd != nullptr) DestroyWindow();
  U_LOG(U_LOG_DEBUG, u"CBVDialer::~CBVDialer", u"EXIT");
}

HWND CBVDialer::CreateDialerWindow() {
  return Create(nullptr, u"UDialerWindow", WS_OVERLAPPEDWINDOW, 0, nullptr);
}

BOOL CBVDialer::ProcessWindowMessage(HWND /*hWnd*/, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,
                                     DWORD dwMsgMapID) {
  if (dwMsgMapID != 0) return FALSE;
  if (HandleEntry(uMsg, WM_CREATE, &CBVDialer::OnCreate, wParam, lParam, lResult)) return TRUE;
  if (HandleEntry(uMsg, WM_BV_INITIALIZE_CONNECTION, &CBVDialer::OnInitializeConnectionThreadCallback, wParam,
                  lParam, lResult) ||
      HandleEntry(uMsg, WM_INITIALIZE_CONNECTION_COMPLETED, &CBVDialer::OnInitializeConnectionThreadCallback, wParam,
                  lParam, lResult) ||
      HandleEntry(uMsg, WM_BV_INITIALIZE_CONNECTION_FAILED, &CBVDialer::OnInitializeConnectionThreadCallback, wParam,
                  lParam, lResult))
    return TRUE;
  if (HandleEntry(uMsg, WM_TIMER, &CBVDialer::OnTimer, wParam, lParam, lResult)) return TRUE;
  if (HandleEntry(uMsg, WM_DESTROY, &CBVDialer::OnDestroy, wParam, lParam, lResult)) return TRUE;
  if (HandleEntry(uMsg, WM_BV_POWER_MODE_CHANGED, &CBVDialer::OnPowerModeChanged, wParam, lParam, lResult))
    return TRUE;
  if (uMsg == WM_BV_ADD_IPV4_ROUTE || uMsg == WM_BV_REMOVE_IPV4_ROUTE) {
    // A route request that reaches the window while Cleanup waits for its threads would change
    // a table about to be restored: refused at once, so the caller's call ends too.
    if (m_bCleanupRunning) {
      U_LOG(U_LOG_WARNING, u"CBVDialer::ProcessWindowMessage",
            formatMessage(u"Route request %1 refused: cleanup running", uMsg));
      lResult = 0;
      return TRUE;
    }
    if (HandleEntry(uMsg, WM_BV_ADD_IPV4_ROUTE, &CBVDialer::OnAddIpv4Route, wParam, lParam, lResult) ||
        HandleEntry(uMsg, WM_BV_REMOVE_IPV4_ROUTE, &CBVDialer::OnRemoveIpv4Route, wParam, lParam, lResult))
      return TRUE;
  }
  if (uMsg == WM_BV_END_SESSION && m_bCleanupRunning) {
    // The end of the session while the cleanup answers sent messages: the disconnect is already
    // under way; only the reconnect is turned off.
    m_settings.AutoReconnectIfDropped = false;
    lResult = 0;
    return TRUE;
  }
  if (HandleEntry(uMsg, WM_BV_END_SESSION, &CBVDialer::OnEndSession, wParam, lParam, lResult)) return TRUE;
  if (HandleEntry(uMsg, WM_BV_ADD_EPHEMERAL_IPV4_ROUTE, &CBVDialer::OnAddEphemeralIpv4Route, wParam, lParam,
                  lResult) ||
      HandleEntry(uMsg, WM_BV_REMOVE_EPHEMERAL_IPV4_ROUTE, &CBVDialer::OnRemoveEphemeralIpv4Route, wParam, lParam,
                  lResult))
    return TRUE;
  if (uMsg == WM_BV_ROUTE_CHANGED) {
    lResult = 1;
    return TRUE;
  }
  if (HandleEntry(uMsg, m_uRasDialEventMsg, &CBVDialer::OnRasCallback, wParam, lParam, lResult)) return TRUE;
  if (HandleEntry(uMsg, WM_BV_DNS_RELAY_PROXY_RESTARTED, &CBVDialer::OnDNSRelayProxyServiceRestarted, wParam, lParam,
                  lResult))
    return TRUE;
  return FALSE;
}

LRESULT CBVDialer::OnDestroy(UINT, WPARAM, LPARAM, BOOL&) {
  if (m_pDummyWindow != nullptr) {
    delete m_pDummyWindow;
    m_pDummyWindow = nullptr;
  }
  return 0;
}

void CBVDialer::SetStatusText(BSTR text) {
  // The current text's own pointer leaves it as it is.
  if (text != nullptr && text == static_cast<BSTR>(m_bstrStatusText)) return;
  m_bstrStatusText = _bstr_t(text);
  // The window paints nothing, so there is no client area to invalidate here.
}

_bstr_t CBVDialer::LoadStatusText(UINT id) {
  const CString text = loadStringFromResources(id);
  return text.GetLength() == 0 ? _bstr_t() : _bstr_t(static_cast<LPCWSTR>(text));
}

HRESULT CBVDialer::put_checkBetterRoute(LONG value) {
  m_bCheckBetterRoute = value != 0;
  if (value != 0) m_bBetterRouteCheckPending = true;
  return S_OK;
}

HRESULT CBVDialer::put_proxy_host(BSTR text) {
  m_settings.proxyHost = _bstr_t(text);
  const int family = m_settings.tunnelAddress.ss_family;
  if (text != nullptr && text[0] != 0 && family != AF_INET && family != AF_INET6)
    U_LOG(U_LOG_ERROR, u"CBVDialer::put_proxy_host", formatMessage(u"Tunnel IP Address not set, %1", text));
  return S_OK;
}

HRESULT CBVDialer::put_proxy_port(USHORT value) {
  m_proxyPort = value;
  return S_OK;
}

HRESULT CBVDialer::get_port(USHORT* value) {
  if (value == nullptr) return E_POINTER;
  *value = m_settings.port;
  return S_OK;
}

HRESULT CBVDialer::put_port(USHORT value) {
  m_settings.port = value;
  return S_OK;
}

HRESULT CBVDialer::get_reserved(LONG* value) {
  if (value != nullptr) *value = 0;
  return S_OK;
}

HRESULT CBVDialer::put_host(BSTR text) {
  UException saved;
  try {
    if (text != nullptr && SysStringLen(text) > kMaxHostLength)
      throw UException(-1, UCutSourcePath(__FILE__), u"CBVDialer::put_host", __LINE__, u"%s",
                       u"CBVDialer::put_host:invalid value");
    m_settings.host = _bstr_t(text);
    return S_OK;
  }
  U_CATCH_BOUNDARY(u"CBVDialer::put_host", u"CBVDialer::put_host:Exception!!!", saved)
  return E_FAIL;
}

HRESULT CBVDialer::Connect() {
  U_LOG(U_LOG_INFO, u"CBVDialer::Connect()", u"enter");
  HRESULT hr = S_OK;
  UException saved;
  try {
    m_bDisconnectRequested = false;
    if (m_bConnected) {
      U_LOG(U_LOG_WARNING, u"CBVDialer::Connect()", u"Already connected");
      return E_FAIL;
    }
    if (!m_bWindowCreated) {
      // WM_CREATE starts it.
      m_bConnectPending = true;
      return S_OK;
    }
    return OnConnect();
  }
  U_CATCH_BOUNDARY_RESULT(u"CBVDialer::Connect()", u"CBVDialer::Connect:Exception!!!", saved, hr)
  // A UException with code 0 is no failure; anything else is.
  return hr == 0 && saved.isFilled() ? S_OK : E_FAIL;
}
