/*
 * Implements the Network Access resource on top of a dialer object. connectInternal runs on the
 * core's worker: it fetches the resource's properties, replaces the dialer, runs the tunnel-crack
 * check against the gateway's pre-configuration, opens a loopback static tunnel, dials, and then
 * polls until the dialer's events settle the state. The Fire_ callbacks write m_bDialerConnected
 * and the state, which the wait loops in connectInternal and disconnectInternal read; waitPass
 * lets the core process events between reads. m_dialerLock guards the dialer pointer against
 * checkBetterRoute, and m_propertiesLock guards the list that properties() copies.
 */
#include "client/zeph_resource_na.h"

#include <chrono>
#include <list>
#include <thread>
#include <utility>

#include "base/exception.h"
#include "base/message_format.h"
#include "base/scope_log.h"
#include "channel/event_handler.h"
#include "gateway/preconfig_check.h"
#include "net/resolve.h"
#include "routing/network_info.h"

namespace vemto {
namespace clientAPI {

namespace {

// Builds each log scope name by joining the instantiated class's full name to the method's name
// through literal concatenation.
#define NA_NAME(method) u"vemto::clientAPI::ZephResourceNA<class vemto::clientAPI::ZephClientCoreBase>::" method
const WCHAR kConnect[] = NA_NAME(u"connectInternal");
const WCHAR kDisconnect[] = NA_NAME(u"disconnectInternal");
const WCHAR kTunnelCrack[] = NA_NAME(u"TunnelCrackCheck");
const WCHAR kWait[] = NA_NAME(u"wait");

// The pre-configuration document lives on the gateway's web port.
constexpr int kPreConfigPort = 443;
// The download is tried at most this many times, and the loop stops at the first attempt that
// returns a positive result.
constexpr int kPreConfigAttempts = 2;
// Used when tcp_reconnect_timeout or tcp_reconnect_delay is absent from the properties; 900000 ms
// is 15 minutes.
constexpr DWORD kDefaultReconnectTimeoutMs = 900000;
constexpr DWORD kDefaultReconnectDelayMs = 200;

// A null BSTR becomes an empty string, so the log formatting always gets text.
CString BstrText(BSTR text) { return CString(text ? static_cast<LPCWSTR>(text) : u""); }

// Keys are numbered from 1: prefix "P" with values {a, b} writes P1=a and P2=b, and there is one
// key per value.
void StoreNumbered(UPropertyList& properties, LPCWSTR prefix, const std::vector<CString>& values) {
  int number = 1;
  for (const CString& value : values) {
    CString key;
    key.Format(u"%s%d", prefix, number++);
    properties.setProperty(key, value);
  }
}

}  // namespace

// The core pointer is kept but never deleted by this class's destructor.
template <class Core>
ZephResourceNA<Core>::ZephResourceNA(const CString& resourceId, Core* core) : ZephResource(resourceId), m_pCore(core) {}

template <class Core>
ZephResourceNA<Core>::~ZephResourceNA() {
  // The dialer's hang-up reports to its sink; nothing may reach an object that is going.
  if (m_pDialer) m_pDialer->m_pEvents = nullptr;
  // Must come after the sink is cleared, because the dialer's teardown may fire
  // Fire_OnDisconnected.
  deleteDialer();
}

template <class Core>
void ZephResourceNA<Core>::deleteDialer() {
  // The dialer is deleted outside the lock, so its teardown never runs while m_dialerLock is held.
  // A second call finds null and deletes nothing.
  CBVDialer* old = nullptr;
  {
    // Once the pointer is swapped under the lock no checkBetterRoute is inside the old dialer.
    std::lock_guard<std::mutex> guard(m_dialerLock);
    std::swap(old, m_pDialer);
  }
  delete old;
}

template <class Core>
void ZephResourceNA<Core>::reset() {
  // The state is stored directly rather than through setState, so nothing is logged as a change
  // and no callback runs. m_listenerOpen stays as it is, which lets the next connectInternal close
  // a listener that is still open.
  U_SCOPE_LOG(U_LOG_INFO, NA_NAME(u"reset"));
  deleteDialer();
  m_state.store(state_t::disconnected);
  m_bDialerConnected.store(false);
}

template <class Core>
int ZephResourceNA<Core>::checkBetterRoute(int value) {
  // Held for the whole call, so deleteDialer cannot free the dialer while put_checkBetterRoute
  // runs. Without a dialer the result is 0.
  std::lock_guard<std::mutex> guard(m_dialerLock);
  if (!m_pDialer) return 0;
  return static_cast<int>(m_pDialer->put_checkBetterRoute(value));
}

template <class Core>
std::future<void> ZephResourceNA<Core>::execute(std::packaged_task<void()>& task) {
  // The future is taken before the core gets the task, since the core runs or consumes it. Taking
  // it a second time from the same task throws std::future_error.
  std::future<void> result = task.get_future();
  m_pCore->execute(task);
  return result;
}

template <class Core>
CBVDialer* ZephResourceNA<Core>::newDialer() {
  return new CBVDialer();
}

template <class Core>
int ZephResourceNA<Core>::downloadPreConfig(HWND owner, const CString& host, const CString& address,
                                            CString& document) {
  return DownLoadPreConfigWithURLConnect(owner, host, address, document, kPreConfigPort, true);
}

template <class Core>
int ZephResourceNA<Core>::verifyPreConfig(const CString& host, const CString& address,
                                          const std::vector<CString>& ipv4s, const std::vector<CString>& ipv6s,
                                          DialerSettings& settings, std::vector<CString>& gatewayAddresses,
                                          const CString* document) {
  // An out-parameter that the caller discards.
  bool serverAddressValid = false;
  return verifyPreConfigLocalAndServerIpInformation(host, address, ipv4s, ipv6s, settings.NetworkVulnerable,
                                                    serverAddressValid, settings.vulnerableIPv4Addresses,
                                                    settings.vulnerableIPv6Addresses, gatewayAddresses, document,
                                                    kPreConfigPort);
}

// Each pass checks the cancel flag, lets the core process events, and then sleeps 10 ms, so the
// wait loops poll about every 10 ms. A cancel or a stopping core throws kResultCancelled, and that
// exception reaches the operation's future.
template <class Core>
void ZephResourceNA<Core>::waitPass(std::atomic<bool>* cancel) {
  // A core that is stopping dispatches nothing any more: waiting on would never end.
  if ((cancel && cancel->load()) || !m_pCore->processEvents()) {
    throw UException(kResultCancelled, UCutSourcePath(__FILE__), kWait, __LINE__, u"EXCEPTION - %s",
                     u"operation cancelled");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

template <class Core>
void ZephResourceNA<Core>::connectInternal(std::atomic<bool>* cancel) {
  U_SCOPE_LOG(U_LOG_INFO, kConnect);
  const client_params_t params = m_pCore->getParams();
  const CString gatewayHost = params.server.host;
  const CString sessionId = params.sessionId;

  // Fetched outside the lock and stored under it, so properties() callers never wait on the core
  // call.
  UPropertyList fetched = m_pCore->getResourceProperties(m_resourceId);
  {
    std::lock_guard<std::mutex> guard(m_propertiesLock);
    m_properties = fetched;
  }
  m_pCore->startPortRedirector(m_resourceId);

  deleteDialer();
  // The flag is the replaced dialer's: a connection that ended in its error never cleared it,
  // and the wait below would then take the new dial for done before it began.
  m_bDialerConnected.store(false);
  {
    // Allocated before the lock is taken, so the lock only covers the store of the pointer.
    CBVDialer* fresh = newDialer();
    std::lock_guard<std::mutex> guard(m_dialerLock);
    m_pDialer = fresh;
  }
  // On failure this returns without throwing and without a state change: the future completes
  // normally and no listener is opened.
  if (!m_pDialer->CreateDialerWindow()) {
    U_LOG(U_LOG_ERROR, kConnect, u"Failed to create UDialerWindow");
    return;
  }
  // The sink is attached only once the window exists.
  m_pDialer->m_pEvents = this;

  CString resolved;
  const int resolveResult = uEventHandlerResolveHostName(UGetDefaultEventHandler(), gatewayHost, 0, &resolved);
  // A failed resolve is only logged: resolved stays empty and the tunnel_host_ip keys are not
  // written.
  if (resolveResult != 0)
    U_LOG(U_LOG_WARNING, kConnect,
          formatMessage(u"Failed to resolve host %1. Return code: %2", gatewayHost, resolveResult));

  DialerSettings& settings = m_pDialer->m_settings;
  {
    std::lock_guard<std::mutex> guard(m_propertiesLock);
    if (resolved.GetLength() != 0) {
      m_properties.setProperty(u"tunnel_host_ip", resolved);
      m_properties.setProperty(u"tunnel_host_ip_real", resolved);
    }
    U_LOG(U_LOG_INFO, kConnect, formatMessage(u"properties,\n%1", m_properties.toString(u'\n', u'=')));
    // Added after the log line, so the session id is not written to the log.
    m_properties.setProperty(u"Session_id", sessionId);
    settings.Load(m_properties);
  }
  // Written after Load, so these values override anything Load read from the properties.
  settings.server = _bstr_t(static_cast<LPCWSTR>(gatewayHost));
  settings.host = _bstr_t(kResourceListenerHost);
  settings.port = kResourceListenerPort;

  const int check = TunnelCrackCheck(gatewayHost, &settings.tunnel_port);
  // Only these two results stop the connect. A vulnerable local network goes on, with
  // NetworkVulnerable recorded. The return happens before any state change, so the future
  // completes without an exception.
  if (check == PRECONFIG_SERVER_IP_INVALID || check == PRECONFIG_BOTH_FAILED) {
    U_LOG(U_LOG_ERROR, kConnect,
          u"The Sentrel will not establish the VPN as suspicious tunnelcrack isue is observed, please change the "
          u"network");
    m_pDialer->Disconnect();
    return;
  }

  // Copied after TunnelCrackCheck, so the copy includes any NetworkVulnerable keys it wrote.
  const UPropertyList properties = this->properties();
  StaticTunnelOptions options;
  // Compression is negotiated only when the property reads exactly "Negotiate".
  options.negotiateCompression = properties.getProperty(u"NegotiateGZIPCompression") == CString(u"Negotiate");
  options.fastPPPMode = settings.fastpppmode;
  options.portAutoIncrement = true;
  options.dtlsPort = settings.tunnel_port_dtls;
  options.reconnectTimeout = properties.getProperty(u"tcp_reconnect_timeout", kDefaultReconnectTimeoutMs);
  options.reconnectDelay = properties.getProperty(u"tcp_reconnect_delay", kDefaultReconnectDelayMs);
  // DTLS 1.2 is enabled only when the property reads 1; an absent property counts as 0.
  options.dtls12Supported = properties.getProperty(u"dtls_v1_2_supported", DWORD{0}) == 1;
  if (m_listenerOpen) {
    // Left by a connection that ended in an error. Open beside it, the new listener would take
    // the next port while the dialer dials 44444, into the old listener and its old tunnel.
    U_LOG(U_LOG_INFO, kConnect, u"close loopback listener");
    m_pCore->closeStaticTunnel(kResourceListenerHost, kResourceListenerPort, 2);
    m_listenerOpen = false;
  }
  U_LOG(U_LOG_INFO, kConnect, u"open loopback listener");
  m_pCore->openStaticTunnel(kResourceListenerHost, kResourceListenerPort, CString(), options);
  m_listenerOpen = true;

  U_LOG(U_LOG_INFO, kConnect, u"dial VPN bookmark");
  // Set to connecting before Connect so the loop condition holds. The loop ends on
  // Fire_OnConnected's flag or on any event that changes the state. For example,
  // Fire_OnReconnecting(0) sets reconnecting, the loop exits, the state is not error, and the
  // resource ends connected.
  setState(state_t::connecting);
  m_pDialer->Connect();
  while (m_state.load() == state_t::connecting && !m_bDialerConnected.load()) waitPass(cancel);

  U_LOG(U_LOG_INFO, kConnect, formatMessage(u"%1, %2", u"status", state_t::valueToString(m_state.load())));
  // Only the error state throws. Every other exit from the wait counts as connected.
  if (m_state.load() == state_t::error) {
    // A disconnect in the error state does nothing, so the listener this connect opened goes now:
    // otherwise every retry would leave one more listener (and its thread) behind.
    m_pCore->closeStaticTunnel(kResourceListenerHost, kResourceListenerPort, 2);
    m_listenerOpen = false;
    throw UException(kResultFailed, UCutSourcePath(__FILE__), kConnect, __LINE__, u"EXCEPTION - %s",
                     u"resource connect operation failed");
  }
  setState(state_t::connected);
}

template <class Core>
void ZephResourceNA<Core>::disconnectInternal(std::atomic<bool>* cancel) {
  U_SCOPE_LOG(U_LOG_INFO, kDisconnect);
  const state_t::value now = m_state.load();
  // Returns at once in these states, so a repeated disconnect does nothing.
  if (now == state_t::disconnected || now == state_t::error) return;
  setState(state_t::disconnecting);
  m_pCore->stopPortRedirector(m_resourceId);
  // The loop ends when Fire_OnDisconnected clears the flag or the state changes. If the flag was
  // already false, there is no wait.
  if (m_pDialer) m_pDialer->Disconnect();
  while (m_state.load() == state_t::disconnecting && m_bDialerConnected.load()) waitPass(cancel);
  U_LOG(U_LOG_INFO, kDisconnect, u"close loopback listener");
  // By the listener's own address: with anything else the manager finds no tunnel and the
  // listener stays open until every tunnel closes.
  m_pCore->closeStaticTunnel(kResourceListenerHost, kResourceListenerPort, 2);
  // Cleared so the next connectInternal does not close the listener a second time.
  m_listenerOpen = false;
  setState(state_t::disconnected);
}

template <class Core>
int ZephResourceNA<Core>::TunnelCrackCheck(const CString& host, USHORT* tunnelPort) {
  U_LOG(U_LOG_INFO, kTunnelCrack, u"==== Countering the Tunnel Crack issue ===============================");
  std::list<CString> adapterIPv4s;
  std::list<CString> adapterIPv6s;
  {
    // Scoped so the network-info object is destroyed before any resolution or download begins.
    CNetworkInfo networkInfo;
    if (networkInfo.GetActiveAdaptersAddresses(adapterIPv4s, adapterIPv6s, 4) != 0)
      U_LOG(U_LOG_INFO, kTunnelCrack, u"Received the IPv4s addressess of LAN Interface");
    else
      U_LOG(U_LOG_INFO, kTunnelCrack, u"Failed to fetch the IPv4s addressess of LAN Interface");
  }

  UArray<CString> addresses;
  // On failure the function records NetworkVulnerable=0 and returns 0 with no download or
  // verification.
  if (!vemto::ResolveHostName(host, addresses) || addresses.GetSize() == 0) {
    U_LOG(U_LOG_ERROR, kTunnelCrack,
          formatMessage(u"%1, %2", u"Host name resolution failed in the TunnelCrack test", host));
    std::lock_guard<std::mutex> guard(m_propertiesLock);
    m_properties.setProperty(u"NetworkVulnerable", u"0");
    return 0;
  }
  // Only the first resolved address is checked.
  const CString address = addresses[0];
  U_LOG(U_LOG_INFO, kTunnelCrack,
        formatMessage(u"TunnelCrack CVE test,  conf.oTunnelUri.host(%1) to address %2 :%3 :", host, address,
                      tunnelPort ? static_cast<int>(*tunnelPort) : 0));

  const HWND owner = m_pDialer ? m_pDialer->m_hWnd : nullptr;
  CString document;
  bool downloaded = false;
  // Each attempt starts from an empty document. A std::exception counts as a failed attempt, while
  // other exception types propagate. For example, if the first attempt returns 0 and the second
  // returns 1, the document from the second is used.
  for (int attempt = 0; attempt < kPreConfigAttempts && !downloaded; ++attempt) {
    document.Empty();
    try {
      downloaded = downloadPreConfig(owner, host, address, document) > 0;
    } catch (const std::exception&) {
      U_LOG(U_LOG_ERROR, kTunnelCrack, u"Exception while down loading the pre/Config response");
    }
  }

  const std::vector<CString> ipv4s(adapterIPv4s.begin(), adapterIPv4s.end());
  const std::vector<CString> ipv6s(adapterIPv6s.begin(), adapterIPv6s.end());
  std::vector<CString> gatewayAddresses;
  DialerSettings scratch;  // without a dialer the check still runs and reports
  // The vulnerable-address lists that verifyPreConfig fills land in the dialer's settings when
  // there is a dialer.
  DialerSettings& settings = m_pDialer ? m_pDialer->m_settings : scratch;
  const int result = verifyPreConfig(host, address, ipv4s, ipv6s, settings, gatewayAddresses,
                                     downloaded ? &document : nullptr);
  switch (result) {
    case PRECONFIG_OK:
      U_LOG(U_LOG_INFO, kTunnelCrack, u"The connected network is safe to the tunnel crack");
      break;
    case PRECONFIG_LOCAL_NET_VULNERABLE: {
      U_LOG(U_LOG_ERROR, kTunnelCrack,
            u" The connected network is vulnerable of tunnel crack as LocalIP falls under the public IPs ");
      // Written under the lock, because properties() may copy the list from another thread at the
      // same time.
      std::lock_guard<std::mutex> guard(m_propertiesLock);
      m_properties.setProperty(u"NetworkVulnerable", u"1");
      StoreNumbered(m_properties, u"NetworkVulnerableIPv4Addresses", settings.vulnerableIPv4Addresses);
      StoreNumbered(m_properties, u"NetworkVulnerableIPv6Addresses", settings.vulnerableIPv6Addresses);
      break;
    }
    // Only logged here; connectInternal is what stops the connect on these results.
    case PRECONFIG_SERVER_IP_INVALID:
    case PRECONFIG_BOTH_FAILED:
      U_LOG(U_LOG_ERROR, kTunnelCrack,
            u"The connected network is vulnerable for tunnel crack attack due to server IP attack, please change "
            u"the network. Stopping the VPN connection initioalization ");
      break;
    // Any other result is logged as a safe network.
    default:
      U_LOG(U_LOG_INFO, kTunnelCrack, u" The VPN will be established as the connected network is safe.");
      break;
  }
  return result;
}

// ---- the dialer's events --------------------------------------------------------------------------

template <class Core>
void ZephResourceNA<Core>::Fire_OnConnected(BSTR vpnAddress) {
  U_LOG(U_LOG_INFO, NA_NAME(u"Fire_OnConnected"), formatMessage(u"%1 (%2)", u"ENTER", BstrText(vpnAddress)));
  // Only the flag is set here; connectInternal's wait reads it and then sets connected itself.
  m_bDialerConnected.store(true);
}

template <class Core>
void ZephResourceNA<Core>::Fire_OnDisconnected() {
  static const WCHAR kName[] = NA_NAME(u"Fire_OnDisconnected");
  U_LOG(U_LOG_INFO, kName, u"ENTER");
  // Cleared first so disconnectInternal's wait can end. A drop during connecting or disconnecting
  // queues nothing, because the state is not connected then.
  m_bDialerConnected.store(false);
  if (m_state.load() != state_t::connected) return;
  // The connection ended under a connected resource: its disconnect runs on the worker, after
  // this event has returned to the dialer.
  try {
    // The reference keeps the resource alive while the task waits in the queue. The returned
    // future is discarded, and the queued disconnectInternal checks the state again when it runs.
    UAutoRefPtr<ZephResource> self(this);
    std::packaged_task<void()> task([self] { self->disconnectInternal(nullptr); });
    execute(task);
  } catch (const UException& e) {
    e.logRecord(u"the disconnect of a dropped resource was not queued");
  }
}

template <class Core>
void ZephResourceNA<Core>::Fire_OnError(BSTR statusText, LONG category) {
  U_LOG(U_LOG_INFO, NA_NAME(u"Fire_OnError"),
        formatMessage(u"%1, %2, %3", u"VPN connection error", BstrText(statusText),
                      static_cast<DWORD>(category)));
  // This ends connectInternal's wait and makes it throw. Error is neither 1 nor 3, so no callback
  // runs.
  setState(state_t::error);
}

template <class Core>
void ZephResourceNA<Core>::Fire_OnStateChanged(BSTR statusText) {
  U_LOG(U_LOG_INFO, NA_NAME(u"Fire_OnStateChanged"), formatMessage(u"%1 (%2)", u"ENTER", BstrText(statusText)));
}

template <class Core>
void ZephResourceNA<Core>::Fire_OnPolicyResult(BSTR first, BSTR second) {
  U_LOG(U_LOG_INFO, NA_NAME(u"Fire_OnPolicyResult"),
        formatMessage(u"%1 (%2, %3)", u"ENTER", BstrText(first), BstrText(second)));
}

template <class Core>
void ZephResourceNA<Core>::Fire_OnReconnecting(LONG value) {
  U_LOG(U_LOG_INFO, NA_NAME(u"Fire_OnReconnecting"), formatMessage(u"%1 (%2)", u"ENTER", static_cast<int>(value)));
  // Any nonzero value maps to connected and zero maps to reconnecting. For example, 0 followed by
  // 1 moves the state to reconnecting and then connected, which calls m_onConnected again.
  setState(value != 0 ? state_t::connected : state_t::reconnecting);
}

// Emits every member defined in this file for ZephClientCoreBase, the only core type instantiated
// here.
template class ZephResourceNA<ZephClientCoreBase>;

}  // namespace clientAPI
}  // namespace vemto
