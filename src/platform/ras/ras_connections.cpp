/*
 * Keeps the process-wide list of remote-access connections and answers the RAS enumeration and
 * status calls from it. RasAddConnection, RasSetConnectionState and RasRemoveConnection change
 * entries under the list's mutex. RasEnumConnectionsW and RasGetConnectStatusW copy entries out
 * into the caller's fixed-size records, cutting text to each field. The status call releases the
 * list's lock before asking the link for its endpoints, since the dialer takes the list's lock
 * while it holds the links' lock.
 */
#include "platform/ras.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/errors.h"
#include "platform/handle_table.h"
#include "platform/ras/ras_link.h"

namespace vemto_platform {

namespace {

struct RasList {
  std::mutex lock;
  std::vector<std::pair<HRASCONN, RasConnectionInfo>> connections;  // in the order they were dialled
};
RasList& List() {
  // Allocated once and never destroyed, so the list stays usable by code that runs during static
  // destruction.
  static auto* list = new RasList;
  return *list;
}

template <size_t N>
void CopyText(WCHAR (&field)[N], const std::u16string& text) {
  // Keeps one slot for the terminator: with N = 5, "abcdefg" becomes "abcd" followed by a zero.
  size_t n = std::min(text.size(), N - 1);
  memcpy(field, text.data(), n * sizeof(WCHAR));
  field[n] = 0;
}

}  // namespace

HRASCONN RasAddConnection(const RasConnectionInfo& info) {
  // The handle is taken before the lock. The entry stores its own copy of info, so later changes
  // have to go through RasSetConnectionState.
  HRASCONN h = reinterpret_cast<HRASCONN>(NewHandleValue());
  RasList& list = List();
  std::lock_guard<std::mutex> guard(list.lock);
  list.connections.emplace_back(h, info);
  return h;
}

bool RasSetConnectionState(HRASCONN connection, RASCONNSTATE state, DWORD error) {
  RasList& list = List();
  std::lock_guard<std::mutex> guard(list.lock);
  // Only the first entry with this handle changes; false means the handle is not listed.
  for (auto& c : list.connections)
    if (c.first == connection) {
      c.second.state = state;
      c.second.error = error;
      return true;
    }
  return false;
}

bool RasRemoveConnection(HRASCONN connection) {
  RasList& list = List();
  std::lock_guard<std::mutex> guard(list.lock);
  for (auto it = list.connections.begin(); it != list.connections.end(); ++it)
    if (it->first == connection) {
      list.connections.erase(it);
      return true;
    }
  return false;
}

}  // namespace vemto_platform


DWORD RasEnumConnectionsW(LPRASCONNW lpRasConn, LPDWORD lpcb, LPDWORD lpcConnections) {
  if (!lpcb || !lpcConnections) return ERROR_INVALID_PARAMETER;
  // Only the first record's dwSize is checked, and only when a buffer is given.
  if (lpRasConn && lpRasConn->dwSize != sizeof(RASCONNW)) return ERROR_INVALID_SIZE;
  auto& list = vemto_platform::List();
  std::lock_guard<std::mutex> guard(list.lock);
  const size_t count = list.connections.size();
  const size_t needed = count * sizeof(RASCONNW);
  // With no connections the call succeeds even without a buffer and reports 0 and 0. Otherwise a
  // null or short buffer gets back the needed size and count; for example, two connections need 2
  // * sizeof(RASCONNW).
  if (count > 0 && (!lpRasConn || *lpcb < needed)) {
    *lpcb = static_cast<DWORD>(needed);
    *lpcConnections = static_cast<DWORD>(count);
    return ERROR_BUFFER_TOO_SMALL;
  }
  for (size_t i = 0; i < count; ++i) {
    RASCONNW& r = lpRasConn[i];
    // Zeroing first leaves the unset fields and the tails of the text fields at zero.
    memset(&r, 0, sizeof r);
    r.dwSize = sizeof(RASCONNW);
    r.hrasconn = list.connections[i].first;
    const auto& info = list.connections[i].second;
    vemto_platform::CopyText(r.szEntryName, info.entryName);
    vemto_platform::CopyText(r.szDeviceType, info.deviceType);
    vemto_platform::CopyText(r.szDeviceName, info.deviceName);
  }
  *lpcb = static_cast<DWORD>(needed);
  *lpcConnections = static_cast<DWORD>(count);
  return 0;
}

DWORD RasGetConnectStatusW(HRASCONN hrasconn, LPRASCONNSTATUSW lprasconnstatus) {
  if (!lprasconnstatus) return ERROR_INVALID_PARAMETER;
  // The older record ends after szDeviceName; the caller's buffer may be no larger.
  const DWORD size = lprasconnstatus->dwSize;
  // Only the current size and the older one are accepted, and the caller's dwSize is echoed back
  // in the record.
  if (size != sizeof(RASCONNSTATUSW) && size != RASCONNSTATUSW_V400_SIZE) return ERROR_INVALID_SIZE;
  RASCONNSTATUSW status;
  memset(&status, 0, sizeof status);
  {
    auto& list = vemto_platform::List();
    std::lock_guard<std::mutex> guard(list.lock);
    auto c = list.connections.begin();
    while (c != list.connections.end() && c->first != hrasconn) ++c;
    if (c == list.connections.end()) return ERROR_INVALID_HANDLE;
    status.dwSize = size;
    status.rasconnstate = c->second.state;
    status.dwError = c->second.error;
    vemto_platform::CopyText(status.szDeviceType, c->second.deviceType);
    vemto_platform::CopyText(status.szDeviceName, c->second.deviceName);
    vemto_platform::CopyText(status.szPhoneNumber, c->second.phoneNumber);
  }
  // Runs after the list's lock is released, because it takes the links' lock, which RasDialW holds
  // while taking the list's lock. A connection without a link keeps zeroed endpoints.
  vemto_platform::RasLinkEndpoints(hrasconn, &status.localEndPoint, &status.remoteEndPoint);
  // Copies only dwSize bytes, so an older record gets the prefix and nothing past its end is
  // written.
  memcpy(lprasconnstatus, &status, size);
  return 0;
}
