// The command reader's part of the command socket: who may drive the manager, and how an HTTP
// request's header is read and judged before its command runs.
#include <cstring>

#include "base/exception.h"
#include "base/message_format.h"
#include "net/socket.h"
#include "platform/accounts.h"
#include "tunnelmgr/command_text.h"
#include "tunnelmgr/tunnel_manager.h"

namespace {

constexpr LPCWSTR kAdmitName = u"UTunnelManager::admitCommandClient()";
constexpr LPCWSTR kHttpName = u"UTunnelManager::readHttpRequest()";

}  // namespace

bool UTunnelManager::admitCommandClient(SOCKET client) {
  // Commands log the manager on, open tunnels under its session and hand the host proxy
  // credentials and certificates: only the service's own account may give them. Its in-process
  // writers (the client core, the passive-FTP channel) connect as that account.
  uid_t peer = 0;
  const uid_t own = vemto_platform::ThreadAccountUid();
  if (!vemto_platform::LoopbackPeerUid(client, &peer)) {
    U_LOG(U_LOG_WARNING, kAdmitName,
          formatMessage(u"%1, %2", u"command connection refused, peer account unknown (error)", WSAGetLastError()));
    return false;
  }
  if (peer != own) {
    U_LOG(U_LOG_WARNING, kAdmitName,
          formatMessage(u"%1, %2", u"command connection of another account refused (uid)",
                        static_cast<unsigned int>(peer)));
    return false;
  }
  return true;
}

bool UTunnelManager::readHttpRequest(CommandSlot* slot, USocketBlocking& socket, const CString& requestLine,
                                     CString& command) {
  if (slot) slot->activity = u"reading an HTTP request header";
  const CString expectedHost = commandHostHeaderValue(m_strCommandAddress, m_nCommandPort);
  CString refusal;
  for (;;) {
    if (isStopping()) {
      U_LOG(U_LOG_INFO, kHttpName, u"request to stop");
      return false;
    }
    const CString line = socket.readln(static_cast<int>(kReadStepMs));
    if (line.GetLength() == 0) {
      // A quiet client keeps its connection; the stop is looked at between the steps.
      if (socket.getErrorCode() == WSAETIMEDOUT) continue;
      U_LOG(U_LOG_INFO, kHttpName, u"header line is empty, exit");
      return false;
    }
    if (line.GetLength() > kMaxLineBytes) {
      U_LOG(U_LOG_WARNING, kHttpName,
            formatMessage(u"%1, %2", u"header line too long, exit (length)", line.GetLength()));
      return false;
    }
    if (line == u"\r\n") break;
    if (refusal.GetLength() == 0) refusal = commandHttpHeaderRefusal(line, expectedHost);
  }
  if (refusal.GetLength() != 0) {
    U_LOG(U_LOG_WARNING, kHttpName, formatMessage(u"%1, %2", u"HTTP request refused", refusal));
    socket.send(kCommandHttpForbidden, static_cast<DWORD>(strlen(kCommandHttpForbidden)));
    return false;
  }
  command = commandFromHttpRequestLine(requestLine);
  return true;
}
