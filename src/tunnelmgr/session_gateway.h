// A gateway client for the tunnel manager's session: built from the manager's gateway host,
// port and SSL flag, it holds the session id in clear text only as long as it lives.
#pragma once

#include "base/crypted_string.h"
#include "base/cstring.h"
#include "channel/event_handler.h"
#include "gateway/lumbrix.h"

class SessionGateway {
 public:
  // protectedSession is the session id in the manager's protected form.
  SessionGateway(const CString& host, USHORT port, int sslEnabled, const CString& protectedSession,
                 IUEventHandler* handler)
      : m_gateway(host, port, sslEnabled ? 0u : static_cast<DWORD>(REQUEST_PLAIN_HTTP)) {
    m_gateway.m_pEventHandler = handler;
    m_gateway.m_strSessionId = protectedSession;
    UCryptedString::DecryptString(m_gateway.m_strSessionId);
  }
  ~SessionGateway() { ClearString(m_gateway.m_strSessionId); }
  SessionGateway(const SessionGateway&) = delete;
  SessionGateway& operator=(const SessionGateway&) = delete;
  ULumbrix* operator->() { return &m_gateway; }

 private:
  ULumbrix m_gateway;
};
