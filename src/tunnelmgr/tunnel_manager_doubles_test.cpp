// Stand-ins for the operations the manager's threads and sessions call in this folder's command,
// settings and report code, linked into the manager's tests only while that code is missing
// (CMakeLists.txt defines TUNNELMGR_DOUBLE_<operation> for each one). Each answers the inputs
// the tests use as the real operation does, so the tests hold unchanged once it is linked.
#include "base/hash_table.h"
#include "net/socket.h"
#include "tunnelmgr/tunnel_manager.h"

#ifdef TUNNELMGR_DOUBLE_executeCommand
// "isWaitUI" and "connect" (without the checks of empty values), else the unknown command.
int UTunnelManager::executeCommand(const CString& line, UTunnelManager* manager, CString& reply) {
  UPropertyList items;
  items.ParsePairs(line, u'&', u'=');
  const CString command = items.getProperty(u"cmd");
  if (command == u"isWaitUI") {
    reply = manager->m_bWaitUI.load() ? u"result=0&isWaitUI=true" : u"result=0&isWaitUI=false";
    return 0;
  }
  if (command == u"connect") {
    const int code = manager->connect(items.getProperty(u"host"), static_cast<USHORT>(items.getProperty(u"port", 443)),
                                      items.getProperty(u"user"), items.getProperty(u"password"),
                                      items.getProperty(u"SSLEnabled", 1));
    reply = code == 0 ? u"result=0" : u"result=-1&error=logon failed";
    return code;
  }
  reply = CString(u"result=-1&error=unknown command = ") + command;
  return 0;
}
#endif

#ifdef TUNNELMGR_DOUBLE_admitCommandClient
// The tests' clients are this process, which the real check admits.
bool UTunnelManager::admitCommandClient(SOCKET) { return true; }
#endif

#ifdef TUNNELMGR_DOUBLE_readHttpRequest
// Header lines up to the empty one; the query of the request line before its last blank.
bool UTunnelManager::readHttpRequest(CommandSlot*, USocketBlocking& socket, const CString& requestLine,
                                     CString& command) {
  for (;;) {
    const CString header = socket.readln(static_cast<int>(kReadStepMs));
    if (header.GetLength() == 0) {
      if (socket.getErrorCode() == WSAETIMEDOUT && !isStopping()) continue;
      return false;
    }
    if (header == u"\r\n") break;
  }
  const int question = requestLine.ReverseFind(u'?');
  if (question < 0) {
    command = requestLine;
    command.TrimRight();
    return true;
  }
  CString query = requestLine.Mid(question + 1);
  query.TrimLeft();
  query.TrimRight();
  const int blank = query.ReverseFind(u' ');
  command = (blank < 0 ? query : query.Left(blank)) + u"&transport=http";
  return true;
}
#endif

#ifdef TUNNELMGR_DOUBLE_UpdateStats
// Nothing to count without listeners of the tests' own.
void UTunnelManager::UpdateStats() {}
#endif

#ifdef TUNNELMGR_DOUBLE_updateSettings
// The tests' sessions have no settings to read.
void UTunnelManager::updateSettings() {}
#endif
