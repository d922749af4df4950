// Connecting the tunnel manager to the gateway itself, disconnecting it, and closing one, a
// type's or a resource's listeners. Listeners are taken off the list under the manager lock and
// closed after it is released, so that a close never waits on a thread that needs the lock.
#include "base/crypted_string.h"
#include "base/exception.h"
#include "base/message_format.h"
#include "gateway/lumbrix.h"
#include "tunnel/ip_server.h"
#include "tunnelmgr/tunnel_manager.h"

namespace {

constexpr LPCWSTR kConnectName = u"UTunnelManager::connect";
constexpr LPCWSTR kDisconnectName = u"UTunnelManager::disconnect";
constexpr LPCWSTR kCloseTunnelName = u"UTunnelManager::closeTunnel";
constexpr LPCWSTR kCloseTunnelsName = u"UTunnelManager::closeTunnels";

// Moves the listeners the test picks from one list to the other, in list order.
template <class Pick>
void moveListeners(UList& from, UList& to, Pick pick) {
  // i advances only past kept entries, as removing entry i brings the next one into slot i; with
  // [A, B, C] and only B picked, B moves at i = 1 and C is then tested at i = 1.
  for (int i = 0; i < from.getCount();) {
    UIPServer* listener = static_cast<UIPServer*>(from.getObject(i));
    if (pick(listener)) {
      to.addObject(listener);
      from.removeObject(i);
    } else {
      ++i;
    }
  }
}

// With SSL on no flag is passed; with SSL off the gateway is asked for plain HTTP.
DWORD gatewayFlags(int sslEnabled) { return sslEnabled ? 0u : static_cast<DWORD>(REQUEST_PLAIN_HTTP); }

}  // namespace

// Logs on, keeps the returned id only in protected form, and on success resets the per-session
// state; a failed logon or encryption is thrown and comes back as a nonzero result, with no id
// held.
int UTunnelManager::connect(LPCWSTR host, USHORT port, LPCWSTR user, LPCWSTR password, int sslEnabled) {
  int result = 0;
  UException saved;
  CString session;
  try {
    {
      // The old id is dropped and the SSL choice set before the logon; the lock is not held across
      // the network logon.
      UAutoSync lock(&m_lock, INFINITE);
      ClearString(m_strSessionId);
      m_bSSLEnabled = sslEnabled;
    }
    ULumbrix gateway(CString(host ? host : u""), port, gatewayFlags(sslEnabled));
    gateway.m_pEventHandler = m_pEventHandler;
    const int logon = gateway.DoLumbrixLogin(user, password, session);
    CString stored;
    // Encryption is only tried after a successful logon, so false here covers both a failed logon
    // and a failed encryption.
    const bool isProtected = logon == 0 && UCryptedString::EncryptString(stored, session);
    // The gateway's plain copy of the id is wiped before either check below can throw.
    ClearString(gateway.m_strSessionId);
    if (logon != 0) U_THROW(u"UTunnelManager::connect()", u"EXCEPTION - %s, %d", u"logon failed", logon);
    if (!isProtected) U_THROW(u"UTunnelManager::connect()", u"EXCEPTION - %s", u"session id could not be protected");
    UAutoSync lock(&m_lock, INFINITE);
    m_strGatewayHost = host ? host : u"";
    m_nGatewayPort = port;
    m_strSessionId = stored;
    m_bConnected = 1;
    // Cached host look-ups, the resource id and the configuration generation of any earlier
    // session are dropped.
    m_resolvedHosts.deleteAll();
    m_strResourceId.Empty();
    m_nConfGeneration = 0;
    m_bSettingsStale = 0;
  }
  U_CATCH_BOUNDARY_RESULT(kConnectName, u"UTunnelManager::connect - EXCEPTION", saved, result)
  ClearString(session);
  return result;
}

// Copies the details under the lock and logs out without it. It then clears the local session
// state and stops the control channel in every case: not connected, logout failed or done. It
// always returns 0.
int UTunnelManager::disconnect() {
  CString host, session;
  USHORT port = 0;
  int connected = 0, sslEnabled = 1;
  {
    UAutoSync lock(&m_lock, INFINITE);
    connected = m_bConnected;
    if (connected) {
      host = CString(static_cast<LPCWSTR>(m_strGatewayHost));
      port = m_nGatewayPort;
      session = CString(static_cast<LPCWSTR>(m_strSessionId));
      sslEnabled = m_bSSLEnabled;
    }
  }
  if (connected) {
    UException saved;
    try {
      ULumbrix gateway(host, port, gatewayFlags(sslEnabled));
      gateway.m_pEventHandler = m_pEventHandler;
      {
        USecureString plain(session);
        // The decrypted id is confined to this block; the gateway's copy is wiped right after the
        // logout.
        gateway.m_strSessionId = CString(static_cast<LPCWSTR>(plain));
      }
      gateway.DoLumbrixLogout(0);
      ClearString(gateway.m_strSessionId);
    }
    U_CATCH_BOUNDARY(kDisconnectName, u"UTunnelManager::disconnect - EXCEPTION", saved)
    ClearString(session);
  }
  {
    UAutoSync lock(&m_lock, INFINITE);
    ClearString(m_strSessionId);
    m_bConnected = 0;
    m_resolvedHosts.deleteAll();
    m_strResourceId.Empty();
  }
  uEventHandlerStopQELD(m_pEventHandler);
  return 0;
}

// Drops one reference from the listener at localHost:localPort and closes it at 0 or below. Type 0
// closes nothing, and other types are not compared with the listener's own type.
int UTunnelManager::closeTunnel(int type, LPCWSTR localHost, int localPort) {
  if (type == 0) {
    U_LOG(U_LOG_INFO, kCloseTunnelName, u"dont close tunnel for vpn/static type");
    return 0;
  }
  int result = 0;
  UException saved;
  UIPServer* closing = nullptr;
  try {
    {
      UAutoSync lock(&m_lock, INFINITE);
      int index = -1;
      // A port outside 0..65535 skips the search and ends as "does not exist".
      if (localPort >= 0 && localPort <= 65535) {
        for (int i = 0; i < m_listeners.getCount(); ++i) {
          UIPServer* listener = static_cast<UIPServer*>(m_listeners.getObject(i));
          // The host is compared without case, a null host as empty; the first match in list order
          // wins.
          if (listener->m_nPort == localPort && listener->m_strHost.CompareNoCase(localHost ? localHost : u"") == 0) {
            index = i;
            break;
          }
        }
      }
      if (index < 0) {
        U_LOG(U_LOG_WARNING, kCloseTunnelName,
              formatMessage(u"specified tunnel does not exist", CString(localHost ? localHost : u""), localPort));
        return 0;
      }
      UIPServer* listener = static_cast<UIPServer*>(m_listeners.getObject(index));
      // A count of 2 only drops on the first close; the listener leaves the list on the second.
      if (listener->Release() <= 0) {
        m_listeners.removeObject(index);
        closing = listener;
      }
    }
    if (closing) {
      // Close and delete run outside the lock, the listener being off the list already.
      closing->Close();
      delete closing;
    }
  }
  U_CATCH_BOUNDARY_RESULT(kCloseTunnelName, u"UTunnelManager::closeTunnel() - EXCEPTION", saved, result)
  return result;
}

// 255 takes every listener, any other value only those of that type, whatever their reference
// counts.
int UTunnelManager::closeTunnels(int typeFilter) {
  int result = 0;
  UException saved;
  UList closing;
  try {
    {
      UAutoSync lock(&m_lock, INFINITE);
      moveListeners(m_listeners, closing,
                    [&](UIPServer* listener) { return typeFilter == 255 || listener->m_nTunnelType == typeFilter; });
    }
    closeListeners(closing);
    // Posted only for 255 or 0, when a window is set and still exists, and even if nothing was
    // closed; PostMessageW does not wait for the window.
    HWND window = m_hNotifyWindow.load();
    if ((typeFilter == 255 || typeFilter == 0) && window && IsWindow(window)) {
      U_LOG(U_LOG_INFO, kCloseTunnelsName, u"notify default stats window");
      PostMessageW(window, kTunnelsClosedMessage, 0, 0);
    }
  }
  U_CATCH_BOUNDARY_RESULT(kCloseTunnelsName, u"UTunnelManager::closeTunnels() - EXCEPTION", saved, result)
  closeListeners(closing);  // those left after a failure half-way
  return result;
}

// Only exact matches of resourceId lose a reference. Those at 0 or below move out to be closed;
// the others stay listed with the lower count.
int UTunnelManager::closeTunnels(const CString& resourceId) {
  int result = 0;
  UException saved;
  UList closing;
  try {
    {
      UAutoSync lock(&m_lock, INFINITE);
      moveListeners(m_listeners, closing, [&](UIPServer* listener) {
        return listener->m_properties.getProperty(u"TwyneResourceID") == static_cast<LPCWSTR>(resourceId) &&
               listener->Release() <= 0;
      });
    }
    closeListeners(closing);
  }
  U_CATCH_BOUNDARY_RESULT(kCloseTunnelsName, u"UTunnelManager::closeTunnels() - EXCEPTION", saved, result)
  closeListeners(closing);
  return result;
}
