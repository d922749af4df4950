// What the listener lets in: the verified accept of application connections, the account and
// first-byte checks of VPN connections, and the framing set-up after a VPN accept.
#include <algorithm>

#include "adapter/vpn_driver_helper.h"
#include "base/exception.h"
#include "base/message_format.h"
#include "base/system_texts.h"
#include "platform/accounts.h"
#include "tunnel/ip_server.h"
#include "tunnel/tie.h"

namespace {

// Names under which the condition and the admission steps log. Admission runs on the accept
// thread, so it logs under RunObjectProc's name.
constexpr LPCWSTR kConditionName = u"UIPServer::acceptCondition()";
constexpr LPCWSTR kAdmitName = u"UIPServer::RunObjectProc()";
// The longest single select in waitFirstByte. A stop request is checked between slices, so a stop
// waits at most about this long for the peek to notice it.
constexpr DWORD kPeekSliceMs = 250;

}  // namespace

// Returns CF_ACCEPT only when the pending tie's channel 1 opens with 0, so the application's
// connection is taken only once its tunnel exists. Every other outcome gives CF_REJECT and refuses
// the connection: a null context, a missing tie or channel, a stop request, a failed open or an
// exception.
int CALLBACK UIPServer::acceptCondition(LPWSABUF callerId, LPWSABUF, LPQOS, LPQOS, LPWSABUF, LPWSABUF, GROUP*,
                                        DWORD_PTR callbackData) {
  // callbackData carries the listener given to WSAAccept; null leaves no context to work with.
  UIPServer* self = reinterpret_cast<UIPServer*>(callbackData);
  if (!self) {
    U_LOG(U_LOG_ERROR, kConditionName, u"Invalid context pointer. Rejecting connection");
    return CF_REJECT;
  }
  // Receives whatever the boundary catches, so no exception crosses back into Winsock; control
  // then falls to the final CF_REJECT.
  UException saved;
  try {
    // The accept thread runs this inside its own WSAAccept: the pending tie cannot change.
    IUTie* tie = self->m_pPendingTie;
    if (!tie) {
      U_LOG(U_LOG_ERROR, kConditionName, u"Invalid handler pointer. Rejecting connection");
      return CF_REJECT;
    }
    // The caller text is for the log only. A failed conversion into the 64-character buffer leaves
    // it empty, and the request goes on.
    WCHAR caller[64] = {};
    DWORD length = 64;
    if (!callerId || !callerId->buf ||
        WSAAddressToStringW(reinterpret_cast<LPSOCKADDR>(callerId->buf), callerId->len, nullptr, caller, &length) != 0) {
      U_LOG(U_LOG_WARNING, kConditionName, u"Cannot obtain caller address");
      caller[0] = 0;
    }
    ERRORLOGLEVEL48(u"UIPServer::acceptCondition() - request received from (%s) to (%s:%d)\n", caller,
                    static_cast<LPCWSTR>(self->m_strHost), static_cast<int>(self->m_nPort));
    IUChannel* channel = tie->getChannel(1);
    if (!channel) {
      U_LOG(U_LOG_ERROR, kConditionName, u"Request failed. Rejecting connection");
      return CF_REJECT;
    }
    // Checked before Open, so a stop that has already arrived rejects at once. A stop that comes
    // later closes this channel under the pending lock, which ends a slow open.
    if (self->m_bRequestToStop) {
      ERRORLOGLEVEL48(u"UIPServer::acceptCondition: Requested to stop \n");
      return CF_REJECT;
    }
    // TunnelVerifiedAccept=1 is set on the channel before Open, so it is in place when the open
    // runs.
    UPropertyList one;
    one.setProperty(u"TunnelVerifiedAccept", 1);
    channel->setProperties(&one, 0);
    const int opened = channel->Open();
    U_LOG(U_LOG_INFO, kConditionName, formatMessage(u"%1, %2", u"Open() return", opened));
    return opened == 0 ? CF_ACCEPT : CF_REJECT;
  }
  U_CATCH_BOUNDARY(kConditionName, u"UIPServer::acceptCondition() - EXCEPTION", saved)
  return CF_REJECT;
}

// Takes the connection first and checks it afterwards. Every refusal closes the socket here, so
// the caller only ever gets an admitted socket or INVALID_SOCKET.
SOCKET UIPServer::admitVpnConnection() {
  static const WCHAR kDeny[] =
      u"Unexpected type of traffic detected on VPN driver connection. This can be caused by interference with other "
      u"software on loopbcak interface. Deny connection request.";
  const SOCKET s = WSAAccept(m_listenSocket, nullptr, nullptr, nullptr, 0);
  if (s == INVALID_SOCKET) {
    U_LOG(U_LOG_ERROR, kAdmitName,
          formatMessage(u"%1, %2", u"WSAAccept() failed (error)", SGetErrorMessage(static_cast<DWORD>(WSAGetLastError()))));
    U_LOG(U_LOG_WARNING, kAdmitName, kDeny);
    return INVALID_SOCKET;
  }
  // The adapter's link is dialed from this process: a peer of another account is not it.
  uid_t peer = 0;
  const uid_t own = vemto_platform::ThreadAccountUid();
  if (!vemto_platform::LoopbackPeerUid(s, &peer) || peer != own) {
    U_LOG(U_LOG_WARNING, kAdmitName,
          formatMessage(u"%1, %2", u"connection of another account refused (uid)", static_cast<unsigned int>(peer)));
    closesocket(s);
    return INVALID_SOCKET;
  }
  // The first connection is the driver's; a second one must show PPP framing at once.
  if (m_nActiveCount <= 0) return s;
  BYTE first = 0;
  if (!waitFirstByte(s, &first)) {
    U_LOG(U_LOG_ERROR, kAdmitName,
          formatMessage(u"%1, %2", u"recv(,,1,MSG_PEEK) failed (error)",
                        SGetErrorMessage(static_cast<DWORD>(WSAGetLastError()))));
    U_LOG(U_LOG_WARNING, kAdmitName,
          u"recv failure may indicate interference with other software on loopback interface (for example port "
          u"scanner or antivirus/firewall software).");
  } else if (first == 0x7E || first == 0xB7) {
    // One of the two admitted first-byte values. The socket goes to the caller with that byte
    // still unread.
    return s;
  } else {
    CString hex;
    // Two lowercase hex digits: a first byte of 0x45 logs as "45".
    hex.Format(u"%02x", static_cast<unsigned int>(first));
    U_LOG(U_LOG_WARNING, kAdmitName,
          formatMessage(u"%1, %2",
                        u"Unexpected type of traffic detected on VPN driver connection. This may indicate "
                        u"interference with other software on loopback interface (first byte)",
                        hex));
  }
  // Reached on a failed peek, a timed-out peek, a stop, or an unexpected byte; each of them closes
  // the socket.
  U_LOG(U_LOG_WARNING, kAdmitName, kDeny);
  closesocket(s);
  return INVALID_SOCKET;
}

// A silent local client must not hold the accept thread: the peek waits at most the set time,
// in slices that let a stop through.
bool UIPServer::waitFirstByte(SOCKET s, BYTE* first) {
  // Read once per call, through the overridable peekTimeoutMs.
  const DWORD limit = peekTimeoutMs();
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    if (m_bRequestToStop) {
      WSASetLastError(WSAEINTR);
      return false;
    }
    // GetTickCount64 does not wrap in practice, so this difference is the real elapsed time.
    const ULONGLONG spent = GetTickCount64() - start;
    if (spent >= limit) {
      WSASetLastError(WSAETIMEDOUT);
      return false;
    }
    // Each slice is the smaller of 250 ms and the time left. With a limit of 5000 and 4900 spent,
    // the last select waits 100 ms, as timeval {0, 100000}.
    const DWORD slice = static_cast<DWORD>(std::min<ULONGLONG>(kPeekSliceMs, limit - spent));
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval timeout{static_cast<long>(slice / 1000), static_cast<long>((slice % 1000) * 1000)};
    // n is 0 on a timeout, which loops again. It is above 0 when the socket is readable, and that
    // includes a peer that closed.
    const int n = select(0, &readable, nullptr, nullptr, &timeout);
    if (n == SOCKET_ERROR) return false;
    if (n > 0) break;
  }
  char byte = 0;
  // On a peer that closed, recv returns 0 with no error code, so WSAECONNRESET is set for the
  // caller's log. MSG_PEEK leaves the byte queued for the tie.
  if (recv(s, &byte, 1, MSG_PEEK) != 1) {
    if (WSAGetLastError() == 0) WSASetLastError(WSAECONNRESET);
    return false;
  }
  *first = static_cast<BYTE>(byte);
  return true;
}

// Fast framing is 1 only when the driver is reachable, reports bit 0x10, and FastPPPMode asks for
// it. The result goes to channel 1, to m_properties and to the driver, so all three agree. For
// example, caps 0x18 with FastPPPMode=1 gives 1, while caps 0x08 gives 0 whatever was asked.
void UIPServer::setUpFraming(IUTie* tie) {
  UVPNDriverHelper* driver = UVPNDriverHelper::GetInstance(TRUE);
  const int wanted = m_properties.getProperty(u"FastPPPMode", 0);
  int mode = 0;
  if (driver) {
    U_LOG(U_LOG_INFO, kAdmitName, u"Connected to the driver");
    const DWORD caps = driver->getCapabilities();
    if (caps & 0x10) U_LOG(U_LOG_INFO, kAdmitName, u"driver supports fast framing");
    if (caps & 0x08) U_LOG(U_LOG_INFO, kAdmitName, u"driver supports fast communication");
    mode = (caps & 0x10) && wanted != 0 ? 1 : 0;
  } else {
    U_LOG(U_LOG_WARNING, kAdmitName, u"cannot connect to driver");
  }
  U_LOG(U_LOG_INFO, kAdmitName, mode ? u"fast framing is enabled" : u"fast framing is disabled");
  if (IUChannel* channel = tie->getChannel(1)) {
    UPropertyList one;
    one.setProperty(u"FastPPPMode", mode);
    channel->setProperties(&one, 0);
  } else {
    U_LOG(U_LOG_ERROR, kAdmitName, u"cannot obtain channel to set property");
    // Without a channel, 0 is what gets stored and sent to the driver.
    mode = 0;
  }
  m_properties.setProperty(u"FastPPPMode", mode);
  if (driver) driver->DisableEnableFastPPPMode(mode);
}
