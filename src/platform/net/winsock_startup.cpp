// Socket-library start-up: a process-wide count of WSAStartup calls not yet undone, and the
// last-error pair the socket calls share with GetLastError.
#include <atomic>
#include <cstring>

#include "platform/errors.h"
#include "platform/net/winsock_startup.h"
#include "platform/winsock.h"

namespace {

std::atomic<int> g_startups{0};

const WORD kHighestVersion = MAKEWORD(2, 2);

}  // namespace

int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
  if (!lpWSAData) return WSAEFAULT;
  BYTE major = LOBYTE(wVersionRequested), minor = HIBYTE(wVersionRequested);
  memset(lpWSAData, 0, sizeof *lpWSAData);
  lpWSAData->wHighVersion = kHighestVersion;
  // A request above what is served gets the highest version; the caller compares and decides.
  bool above = major > 2 || (major == 2 && minor > 2);
  lpWSAData->wVersion = above ? kHighestVersion : wVersionRequested;
  strcpy(lpWSAData->szDescription, "WinSock 2.0");
  if (major < 1) {
    strcpy(lpWSAData->szSystemStatus, "Not supported");
    return WSAVERNOTSUPPORTED;
  }
  strcpy(lpWSAData->szSystemStatus, "Running");
  g_startups.fetch_add(1);
  return 0;
}

int WSACleanup() {
  int count = g_startups.load();
  while (count > 0 && !g_startups.compare_exchange_weak(count, count - 1)) {
  }
  if (count <= 0) {
    SetLastError(WSANOTINITIALISED);
    return SOCKET_ERROR;
  }
  return 0;
}

namespace vemto_platform {

bool WinsockStarted() {
  if (g_startups.load() > 0) return true;
  SetLastError(WSANOTINITIALISED);
  return false;
}

}  // namespace vemto_platform

int WSAGetLastError() { return static_cast<int>(GetLastError()); }

void WSASetLastError(int iError) { SetLastError(static_cast<DWORD>(iError)); }
