// A gateway client for the tunnel manager's session: built from the manager's gateway host,
// port and SSL flag (read under the manager lock), it holds the session id in clear text only
// as long as it lives. Its requests run without the manager lock.
#pragma once

#include "base/crypted_string.h"
#include "base/cstring.h"
#include "base/sync.h"
#include "gateway/lumbrix.h"
#include "tunnelmgr/tunnel_manager.h"

class SessionGateway {
 public:
  explicit SessionGateway(UTunnelManager& manager) : SessionGateway(read(manager)) {}
  ~SessionGateway() { ClearString(m_gateway.m_strSessionId); }
  SessionGateway(const SessionGateway&) = delete;
  SessionGateway& operator=(const SessionGateway&) = delete;
  ULumbrix* operator->() { return &m_gateway; }

 private:
  struct Session {
    CString host;
    USHORT port = 0;
    DWORD flags = 0;
    CString id;  // protected form
    IUEventHandler* handler = nullptr;
  };
  static Session read(UTunnelManager& manager) {
    Session s;
    UAutoSync lock(manager.m_lock.getCriticalSection(), INFINITE);
    s.host = manager.m_strGatewayHost;
    s.port = manager.m_nGatewayPort;
    s.flags = manager.m_bSSLEnabled ? 0u : static_cast<DWORD>(REQUEST_PLAIN_HTTP);
    s.id = manager.m_strSessionId;
    s.handler = manager.m_pEventHandler;
    return s;
  }
  explicit SessionGateway(Session s) : m_gateway(s.host, s.port, s.flags) {
    m_gateway.m_pEventHandler = s.handler;
    m_gateway.m_strSessionId = s.id;
    ClearString(s.id);
    UCryptedString::DecryptString(m_gateway.m_strSessionId);
  }

  ULumbrix m_gateway;
};
