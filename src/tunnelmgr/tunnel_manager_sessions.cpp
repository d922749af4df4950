// Client sessions of the tunnel manager: attaching to the gateway session, the reference counts
// per client process and in total, switching the session id, detaching, and the garbage
// thread's check for client processes that died.
#include <cstdio>
#include <string>

#include "base/crypted_string.h"
#include "base/exception.h"
#include "base/m_strings.h"
#include "base/message_format.h"
#include "base/system_texts.h"
#include "gateway/gateway_text.h"
#include "tunnelmgr/tunnel_manager.h"

namespace {

constexpr LPCWSTR kAttachName = u"UTunnelManager::attachToSession()";
constexpr LPCWSTR kExitName = u"UTunnelManager::exit()";
constexpr LPCWSTR kChangeName = u"UTunnelManager::changeSID()";
constexpr LPCWSTR kDeadName = u"UTunnelManager::CheckForDeadClients()";

// The decimal pid is the key of m_clientRefCounts; pid 0 becomes "0".
CString pidText(DWORD pid) {
  CString text;
  text.Format(u"%u", pid);
  return text;
}

// Two protected session ids name the same session when their plain texts are equal.
bool sameSession(const CString& a, const CString& b) {
  // Compared decrypted, so two separately protected copies of one id still match.
  USecureString plainA(a);
  USecureString plainB(b);
  return static_cast<const CString&>(plainA) == static_cast<LPCWSTR>(plainB);
}

// Each UTF-16 unit is narrowed to a char for printf; the line is also logged at the always level.
void announce(LPCWSTR channel, int enabled) {
  const CString line = CString(channel) + (enabled ? u"enabled" : u"disabled");
  const LPCWSTR text = line;
  std::string narrow;  // the texts are ASCII
  for (int i = 0; i < line.GetLength(); ++i) narrow.push_back(static_cast<char>(text[i]));
  printf("%s\n", narrow.c_str());
  fflush(stdout);
  U_LOG(U_LOG_ALWAYS, kAttachName, line);
}

}  // namespace

// Starts at 0x1 and adds bits per channel: SSL and HTTP give 0x1|0x4|0x2|0x8 = 0xF, and with Twyne
// as well 0x20F.
DWORD UTunnelManager::getSessionChannelFlags() const {
  DWORD flags = 0x1;
  if (m_bSSLEnabled) flags |= 0x4;
  if (m_bHTTPEnabled) flags |= 0x2 | 0x8;
  if (m_bTwyneEnabled) flags |= 0x200;
  return flags;
}

// With no id held the result is false. With an id held, a null or empty argument gives true;
// otherwise the plain texts decide.
bool UTunnelManager::hasOtherSession(const CString* session) {
  if (m_strSessionId.GetLength() == 0) return false;
  if (!session || session->GetLength() == 0) return true;
  return !sameSession(m_strSessionId, *session);
}

// The whole body runs under the lock. It counts one reference in total and one for pid; the first
// attach fixes gateway, id and channels, and later ones must bring the same id.
int UTunnelManager::attachToSession(LPCWSTR host, USHORT port, LPCWSTR session, LPCWSTR userAgent, int sslEnabled,
                                    int httpEnabled, int twyneEnabled, int ctrlChannelEnabled, DWORD pid) {
  int result = 0;
  UException saved;
  try {
    UAutoSync lock(&m_lock, INFINITE);
    const CString given(session ? session : u"");
    // Once an id is held, an empty or different one throws before anything is counted.
    if (m_strSessionId.GetLength() != 0 && (given.GetLength() == 0 || !sameSession(m_strSessionId, given)))
      U_THROW(kAttachName, u"EXCEPTION - %s", u"wrong session id");

    U_LOG(U_LOG_INFO, kAttachName, formatMessage(u"Current reference count", m_cumulativeRefCount));
    // The total throws at its maximum instead of wrapping; a per-process count just stays at
    // 0xFFFFFFFF.
    if (m_cumulativeRefCount == 0xFFFFFFFFu) U_THROW(kAttachName, u"EXCEPTION - %s", u"reference counter overflow");
    ++m_cumulativeRefCount;
    const CString key = pidText(pid);
    const DWORD count = m_clientRefCounts.getProperty(key, 0u);
    m_clientRefCounts.setProperty(key, count == 0xFFFFFFFFu ? count : count + 1);

    // Counting comes first, so a refused control channel start below throws with the reference
    // still counted.
    if (m_cumulativeRefCount == 1) {
      SetUserAgentString(userAgent);
      m_strGatewayHost = host ? host : u"";
      m_nGatewayPort = port;
      m_strSessionId = given;
      m_bSSLEnabled = sslEnabled;
      m_bHTTPEnabled = httpEnabled;
      m_bTwyneEnabled = twyneEnabled;
      m_bCtrlChannelEnabled = ctrlChannelEnabled;
      // The session is not connected, and its settings stay stale until updateSettings runs.
      m_bConnected = 0;
      m_nConfGeneration = 0;
      m_bSettingsStale = 1;
      m_resolvedHosts.deleteAll();
      m_strResourceId.Empty();
      announce(u"HTTP channel: ", m_bHTTPEnabled);
      announce(u"SSL channel: ", m_bSSLEnabled);
      announce(u"Twyne channel: ", m_bTwyneEnabled);
      announce(u"control channel: ", m_bCtrlChannelEnabled);
      if (m_bCtrlChannelEnabled) {
        const int answer = uEventHandlerStartQELD(m_pEventHandler, m_strGatewayHost, m_nGatewayPort, m_strSessionId,
                                                  getSessionChannelFlags());
        if (answer != 0) U_THROW(kAttachName, u"EXCEPTION - %s, %d", u"checkAndStartQELD() failed", answer);
        updateSettings();
      }
    } else if (m_strSessionId.GetLength() == 0) {
      U_THROW(kAttachName, u"EXCEPTION - %s", u"EXCEPTION!!! Internal error. Wrong reference counter");
    }
  }
  U_CATCH_BOUNDARY_RESULT(kAttachName, u"UTunnelManager::attachToSession() - EXCEPTION", saved, result)
  U_LOG(U_LOG_INFO, kAttachName, formatMessage(u"new reference count", m_cumulativeRefCount));
  return result;
}

int UTunnelManager::raiseExit() {
  if (!m_pEventHandler) {
    U_LOG(U_LOG_INFO, kExitName, u"event handler pointer not supplied");
    return -1;
  }
  return m_pEventHandler->HandleEvent(EVENT_TYPE_EXIT_CMD, 0, nullptr, nullptr, nullptr);
}

// Lowers the pid's count and the total, each only when above 0. With counts 10:2 and 20:1 and a
// total of 3, exit(10) gives 2, exit(99) gives 1, and exit(20) posts the exit and gives its
// answer.
int UTunnelManager::exit(DWORD pid) {
  int result = 0;
  UException saved;
  try {
    UAutoSync lock(&m_lock, INFINITE);
    U_LOG(U_LOG_INFO, kExitName, formatMessage(u"Current reference count", m_cumulativeRefCount));
    const CString key = pidText(pid);
    const DWORD count = m_clientRefCounts.getProperty(key, 0u);
    if (m_clientRefCounts.findItem(key) && count > 0)
      m_clientRefCounts.setProperty(key, count - 1);
    else
      U_LOG(U_LOG_WARNING, kExitName, formatMessage(u"reference counter for the provided pid is already ZERO", pid));
    if (m_cumulativeRefCount > 0)
      --m_cumulativeRefCount;
    else
      U_LOG(U_LOG_WARNING, kExitName, formatMessage(u"cumulative reference counter is already ZERO", m_cumulativeRefCount));
    // At 0 the exit is posted on every call, also when the total already was 0.
    if (m_cumulativeRefCount == 0) {
      U_LOG(U_LOG_INFO, kExitName, u"Last client terminated. Post exit command");
      result = raiseExit();
    } else {
      result = static_cast<int>(m_cumulativeRefCount);
    }
  }
  U_CATCH_BOUNDARY_RESULT(kExitName, u"UTunnelManager::exit: EXCEPTION!!!", saved, result)
  U_LOG(U_LOG_INFO, kExitName, formatMessage(u"new reference count", m_cumulativeRefCount));
  return result;
}

// Needs a handler. A held session without listeners is closed and disconnected, and the local
// state is reset; then the host clears its caches and proxy before it is asked to change the id.
int UTunnelManager::changeSID(LPCWSTR newSession) {
  if (!m_pEventHandler) {
    U_LOG(U_LOG_WARNING, kChangeName, u"Cannot complete");
    return -1;
  }
  int result = 0;
  UException saved;
  try {
    // True whenever any id is held.
    if (hasOtherSession(nullptr)) {
      if (getListenerCount() != 0) {
        U_LOG(U_LOG_WARNING, kChangeName, u"Current session has active connections. Deny request");
        return -1;
      }
      U_LOG(U_LOG_INFO, kChangeName, u"Disconnect current session");
      closeTunnels(255);
      disconnect();
    }
    {
      UAutoSync lock(&m_lock, INFINITE);
      m_nConfGeneration = 0;
      m_bSettingsStale = 1;
      m_bSSLEnabled = 1;
      m_cumulativeRefCount = 0;
    }
    uEventHandlerClearLocalDNSCache(m_pEventHandler);
    uEventHandlerClearLocalURLCache(m_pEventHandler);
    uEventHandlerSetProxy(m_pEventHandler, nullptr);
    const int answer = m_pEventHandler->HandleEvent(EVENT_TYPE_CHANGE_TUNNEL_SID, 0, nullptr, nullptr, newSession);
    // Only 4 counts as success; anything else posts the exit and gives -1.
    if (answer != 4) {
      U_LOG(U_LOG_WARNING, kChangeName, u"Change SID fatal failure. Post exit command");
      raiseExit();
      result = -1;
    }
  }
  U_CATCH_BOUNDARY_RESULT(kChangeName, u"UTunnelManager::changeSID() - EXCEPTION", saved, result)
  U_LOG(U_LOG_INFO, kChangeName, formatMessage(u"Completed. Code", result));
  return result;
}

// An invalid-parameter failure means there is no such process. Any other failure to open is logged
// and taken as running, so the client keeps its count.
bool UTunnelManager::IsProcessRunning(DWORD pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!process) {
    const DWORD error = GetLastError();
    if (error == ERROR_INVALID_PARAMETER) return false;
    U_LOG(U_LOG_WARNING, kDeadName, formatMessage(u"filed to open process, PID, error", pid, SGetErrorMessage(error)));
    return true;
  }
  // A zero timeout only polls; an ended process, an unreaped one included, is signalled.
  const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  if (!ended) U_LOG(U_LOG_DEBUG, kDeadName, formatMessage(u"Process is still running", pid));
  return !ended;
}

// Under the lock, drops each dead client's entry and subtracts its count from the total; pid 0 or
// an unparsable key is never checked.
void UTunnelManager::CheckForDeadClients() {
  UAutoSync lock(&m_lock, INFINITE);
  if (m_cumulativeRefCount == 0) return;
  for (int i = 0; i < m_clientRefCounts.getCount();) {
    UHashTableItem* item = m_clientRefCounts.getItem(i);
    const DWORD pid = toDWORD(item->m_key, 0, nullptr);
    // i stays put after a deletion, so that index is read again.
    if (pid == 0 || IsProcessRunning(pid)) {
      ++i;
      continue;
    }
    U_LOG(U_LOG_WARNING, kDeadName, formatMessage(u"process is dead, PID", pid));
    // exit lowers the total also for a process without a count of its own, so a dead
    // process's count may exceed what the total still holds: the total stops at 0.
    const DWORD count = toDWORD(item->m_value, 0, nullptr);
    // E.g. a count of 3 against a total of 1 subtracts 1, leaving 0.
    m_cumulativeRefCount -= count < m_cumulativeRefCount ? count : m_cumulativeRefCount;
    // Copied so deleteItem gets no string owned by the item it removes.
    const CString key = item->m_key;
    m_clientRefCounts.deleteItem(key);
    U_LOG(U_LOG_WARNING, kDeadName, formatMessage(u"new global reference counter", m_cumulativeRefCount));
  }
  // This can only be 0 if the pass removed the last references, since a total of 0 returns early.
  if (m_cumulativeRefCount == 0) {
    U_LOG(U_LOG_WARNING, kDeadName, u"All clients died. Post exit command");
    if (m_pEventHandler) m_pEventHandler->HandleEvent(EVENT_TYPE_EXIT_CMD, 0, nullptr, nullptr, nullptr);
  }
}
