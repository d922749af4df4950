// The client core's orders to its tunnel manager, each one command line over a fresh loopback
// connection to the manager's command socket; the port redirector's switch in the filter
// service; a resource's connection parameters; the control channel's reconnection; and the
// test, after a reconnect, whether the primary gateway host now resolves elsewhere.
#include <string>

#include "base/array.h"
#include "base/crypted_string.h"
#include "base/exception.h"
#include "base/m_strings.h"
#include "base/message_format.h"
#include "base/scope_log.h"
#include "client/tunnel_command.h"
#include "client/zeph_client_core_base.h"
#include "gateway/lumbrix.h"
#include "net/overlapped_io_socket.h"
#include "net/resolve.h"
#include "platform/memory.h"
#include "platform/windows.h"
#include "platform/winsock.h"
#include "servicehost/service_module.h"

namespace vemto {
namespace clientAPI {

namespace {

constexpr DWORD kCtrlChannelConnectWaitMs = 30000;
constexpr int kCtrlChannelConnectAttempts = 5;

// A line for whoever watches the console, and for the log whatever its level.
void Report(const CString& text) { PrintAndLog(__FILE__, __LINE__, u"", text); }

// Connects, sends the command, reads one reply line within waitMs and closes. Failures are
// logged by the socket and leave the reply empty.
CString exchangeCommand(const CString& host, USHORT port, const char* bytes, size_t count, DWORD waitMs) {
  static const WCHAR kName[] = u"vemto::clientAPI::ZephClientCoreBase::sendCommand";
  UOverlappedIOSocket socket;
  socket.setHost(host);
  socket.setPort(port);
  // The connect shares the reply's bound, in whole seconds as the socket counts them.
  const DWORD connectSeconds = waitMs / 1000 + 1;
  CString reply;
  if (socket.connect(static_cast<int>(connectSeconds > 3600 ? 3600 : connectSeconds)) == 0 &&
      socket.send(bytes, static_cast<DWORD>(count)) == static_cast<int>(count)) {
    reply = socket.readln(static_cast<int>(waitMs));
    if (reply.GetLength() == 0 && socket.getErrorCode() == WSAETIMEDOUT)
      U_LOG(U_LOG_WARNING, kName, formatMessage(u"%1, %2", u"no reply from the tunnel manager in time (ms)", waitMs));
  }
  socket.shutdown(SD_BOTH);
  socket.close(TRUE);
  return reply;
}

}  // namespace

void ZephClientCoreBase::sendSessionCommand(const CString& host, USHORT port, const CString& sessionId) {
  U_SCOPE_LOG(U_LOG_INFO, u"vemto::clientAPI::ZephClientCoreBase::sendSessionCommand");
  const bool sslEnabled = getParams().server.service == 2;
  // The manager turns the protected text back into the id: the id itself goes neither over the
  // connection nor into the log.
  CString protectedId;
  if (!UCryptedString::EncryptString(protectedId, sessionId)) {
    // The copy is empty then, and the manager would only refuse a session without an id.
    ClearString(protectedId);
    U_THROW(u"vemto::clientAPI::ZephClientCoreBase::sendSessionCommand", u"EXCEPTION - %s",
            u"the session id could not be protected");
  }
  std::string bytes;
  try {
    bytes = makeSessionCommand(host, port, protectedId, sslEnabled, 0).bytes();
  } catch (...) {
    ClearString(protectedId);
    throw;
  }
  // The display form: the same line with the id's last 8 characters in place of the protected
  // text (Base64, so it stands in the line once and unchanged).
  std::string shown = bytes;
  const std::string protectedItem = "&session=" + toStdString(protectedId) + "&";
  ClearString(protectedId);
  const size_t at = shown.find(protectedItem);
  if (at != std::string::npos)
    shown.replace(at, protectedItem.size(), "&session=" + toStdString(sessionId.Right(8)) + "&");
  Report(formatMessage(u"Sending cmd: \"%1\"", toCString(shown)).str());
  sendCommand(bytes.data(), bytes.size(), false);
  SecureZeroMemory(&bytes[0], bytes.size());
}

void ZephClientCoreBase::sendCommand(const char* bytes, size_t count, bool logIt) {
  if (logIt) Report(formatMessage(u"Sending cmd: \"%1\"", showCommandText(std::string(bytes, count))).str());
  CString host;
  USHORT port = 0;
  {
    // Read while a reference holds the manager; the exchange itself does not need it.
    const UAutoRefPtr<UTunnelManager> manager = getTunnelManager();
    host = manager->m_strCommandAddress;
    port = manager->m_nCommandPort;
  }
  const CString reply = exchangeCommand(host, port, bytes, count, m_timings.commandReplyWaitMs);
  Report(formatMessage(u"Received response: %1", showReplyText(reply)).str());
}

void ZephClientCoreBase::openStaticTunnel(const CString& localHost, USHORT localPort, const CString& resourceId,
                                          const StaticTunnelOptions& options) {
  TunnelManagerCommand command =
      makeOpenCommand(2, u"", 0, localHost, localPort, resourceId, options.portAutoIncrement, options.fastPPPMode,
                      options.reconnectTimeout, options.reconnectDelay, 0);
  if (options.dtlsPort != 0) addDtlsItems(command, options.dtlsPort, getParams().server.host, options.dtls12Supported);
  if (options.negotiateCompression) addCompressionItem(command);
  sendCommand(command.bytes().data(), command.bytes().size(), true);
}

void ZephClientCoreBase::closeStaticTunnel(const CString& localHost, USHORT localPort, USHORT type) {
  U_SCOPE_LOG(U_LOG_INFO, u"vemto::clientAPI::ZephClientCoreBase::closeStaticTunnel");
  const TunnelManagerCommand command = makeCloseCommand(localHost, localPort, type);
  sendCommand(command.bytes().data(), command.bytes().size(), true);
}

void ZephClientCoreBase::startPortRedirector(const CString& resourceId) {
  U_SCOPE_LOG(U_LOG_INFO, u"vemto::clientAPI::ZephClientCoreBase::startPortRedirector");
  const TunnelManagerCommand command = makePortRedirectorCommand(true, resourceId);
  sendCommand(command.bytes().data(), command.bytes().size(), true);
}

void ZephClientCoreBase::stopPortRedirector(const CString& resourceId) {
  U_SCOPE_LOG(U_LOG_INFO, u"vemto::clientAPI::ZephClientCoreBase::stopPortRedirector");
  const TunnelManagerCommand command = makePortRedirectorCommand(false, resourceId);
  sendCommand(command.bytes().data(), command.bytes().size(), true);
}

int ZephClientCoreBase::PortRedirectorEnable() {
  static const WCHAR kName[] = u"vemto::clientAPI::ZephClientCoreBase::PortRedirectorEnable";
  U_SCOPE_LOG(U_LOG_INFO, kName);
  const UAutoRefPtr<UTunnelManager> manager = getTunnelManager();
  std::lock_guard<std::mutex> guard(m_filterServiceLock);
  if (!m_filterService) U_THROW(kName, u"EXCEPTION - %s", u"pointer is NULL");
  const LONG connected = m_filterService->Connect();
  if (connected != 0) {
    U_LOG(U_LOG_ERROR, kName, formatMessage(u"%1, %2", u"Service.Connect() failed", connected));
    return -1;
  }
  // The listener's address is a dotted IPv4 text: its characters' low bytes are its ASCII form.
  const CString address = manager->m_strCommandAddress;
  std::string narrow;
  for (int i = 0; i < address.GetLength(); ++i)
    narrow.push_back(static_cast<char>(static_cast<LPCWSTR>(address)[i] & 0xFF));
  const LONG mapped = m_filterService->EnableDynamicMapping(inet_addr(narrow.c_str()), htons(manager->m_nCommandPort),
                                                            GetCurrentProcessId());
  U_LOG(U_LOG_INFO, kName, formatMessage(u"%1, %2", u"Service.EnableDynamicMapping() return code", mapped));
  // The mapping's own answer: a refused mapping is a failed switch, not a success.
  return mapped;
}

int ZephClientCoreBase::PortRedirectorDisable() {
  static const WCHAR kName[] = u"vemto::clientAPI::ZephClientCoreBase::PortRedirectorDisable";
  U_SCOPE_LOG(U_LOG_INFO, kName);
  std::lock_guard<std::mutex> guard(m_filterServiceLock);
  if (!m_filterService) U_THROW(kName, u"EXCEPTION - %s", u"pointer is NULL");
  const LONG result = m_filterService->DisableDynamicMapping();
  U_LOG(U_LOG_INFO, kName, formatMessage(u"%1, %2", u"Service.DisableDynamicMapping() return code", result));
  if (result != 0) return result;
  return m_filterService->Disconnect();
}

UPropertyList ZephClientCoreBase::getResourceProperties(const CString& resourceParameters) {
  static const WCHAR kName[] = u"vemto::clientAPI::ZephClientCoreBase::getResourceProperties";
  U_LOG(U_LOG_INFO, kName, formatMessage(u"%1, %2", u"obtain parameters for selected resource", resourceParameters));
  const client_params_t params = getParams();
  ULumbrix gateway(params.server.host, params.server.port,
                   params.server.service == 1 ? DWORD{REQUEST_PLAIN_HTTP} : DWORD{0});
  gateway.m_strSessionId = params.sessionId;
  UPropertyList answer;
  const int result = gateway.GetLumbrixConnectionParams(resourceParameters, answer);
  if (result != 0) {
    CString code;
    code.Format(u"%d", result);
    throw UException(result, UCutSourcePath(__FILE__), kName, __LINE__, u"EXCEPTION - %s, %s, %s",
                     u"lx.GetLumbrixConnectionParams() failed", static_cast<LPCWSTR>(code),
                     static_cast<LPCWSTR>(resourceParameters));
  }
  if (params.resourcePropertyNames.empty()) return answer;
  UPropertyList named;
  for (const CString& name : params.resourcePropertyNames) {
    const UHashTableItem* item = answer.findItem(name);
    if (item) named.setProperty(name, item->m_value);
  }
  return named;
}

void ZephClientCoreBase::ctrlChannelConnect(std::atomic<bool>& stop) {
  static const WCHAR kName[] = u"vemto::clientAPI::ZephClientCoreBase::ctrlChannelConnect";
  U_SCOPE_LOG(U_LOG_INFO, kName);
  const state::value current = m_session.getState();
  if (current != state::connecting && current != state::connected) {
    U_LOG(U_LOG_WARNING, kName, formatMessage(u"%1, %2", u"wrong state", state::valueToString(current)));
    return;
  }
  for (int attempt = 1; attempt <= kCtrlChannelConnectAttempts; ++attempt) {
    if (stop.load())
      throw UException(kResultCancelled, UCutSourcePath(__FILE__), kName, __LINE__, u"EXCEPTION - %s", u"cancelled");
    if (getParams().sessionId.GetLength() == 0)
      throw UException(kResultNoSession, UCutSourcePath(__FILE__), kName, __LINE__, u"EXCEPTION - %s",
                       u"no valid session id");
    // A counted reference: the start event may replace the client meanwhile.
    const UAutoRefPtr<ULithweaveClient::CtrlChannelClient> client = getCtrlChannelClient();
    const int result = client->connect(kCtrlChannelConnectWaitMs);
    if (result == 0) return;
    U_LOG(U_LOG_ERROR, kName,
          formatMessage(u"%1, %2, %3", u"failed to open control channel to the server (attempt, result)", attempt,
                        result));
  }
  U_THROW(kName, u"EXCEPTION - %s", u"failed to open control channel to the server");
}

void ZephClientCoreBase::OnReconnect() {
  U_SCOPE_LOG(U_LOG_INFO, u"vemto::clientAPI::ZephClientCoreBase::OnReconnect");
  const state::value current = m_session.getState();
  if (current == state::disconnecting || current == state::disconnected) return;
  if (HasPrimaryIPAddressChanged()) m_primaryAddressChanged.store(true);
}

bool ZephClientCoreBase::HasPrimaryIPAddressChanged() {
  static const WCHAR kName[] = u"vemto::clientAPI::ZephClientCoreBase::HasPrimaryIPAddressChanged";
  U_SCOPE_LOG(U_LOG_INFO, kName);
  UArray<CString> addresses;
  if (!vemto::ResolveHostName(m_primaryServer.host, addresses) || addresses.GetSize() == 0) return false;
  CString current;
  for (int i = 0; i < addresses.GetSize(); ++i) {
    if (addresses[i] == static_cast<LPCWSTR>(m_primaryServerAddress)) return false;
    current += addresses[i];
    current += u",";
  }
  U_LOG(U_LOG_INFO, kName,
        formatMessage(u"Primary IP changed. Previous: %1 Current: %2", m_primaryServerAddress, current));
  return true;
}

}  // namespace clientAPI
}  // namespace vemto
