// The client core as the service builds it: the gateway session's owner of zeph_client_core_base.h
// and, at the same time, the process-wide host event handler through which the tunnel stack
// asks for the control channel, resource configuration, host resolution over the gateway, the
// port redirector's switch, credentials and client certificates.
//
// The overrides run on whatever thread raises the event (tunnel and tie threads, the tunnel
// manager's threads, the control channel's thread, the worker). They change the session only
// by posting messages to the worker, and reach the control channel only through the counted
// references the base hands out under its lock.
//
// Lifetime: the creator supplies onDestroy, which must point the process-wide handler away
// from this object; the destructor calls it first, then stops the worker, the control channel
// and the tunnel manager while the handler part still lives.
#pragma once

#include <atomic>
#include <functional>

#include "base/cstring.h"
#include "base/hash_table.h"
#include "channel/event_handler.h"
#include "client/zeph_client_core_base.h"
#include "hostevents/event_handler_impl.h"
#include "platform/sspi.h"
#include "platform/wincrypt.h"
#include "platform/windows.h"

namespace vemto {
namespace clientAPI {

class ZephClientCore : public ZephClientCoreBase, public UEventHandlerImpl {
 public:
  // Builds the core and its handler, then sets the handler's silent client-certificate
  // selection. Throws UException (code -1) when onDestroy is empty, std::system_error when
  // the worker cannot start.
  ZephClientCore(const client_params_t& params, std::function<void()> onDestroy,
                 const timings_t& timings = timings_t());
  ~ZephClientCore() override;
  ZephClientCore(const ZephClientCore&) = delete;
  ZephClientCore& operator=(const ZephClientCore&) = delete;

  // When the primary address changed: empties the DNS cache and the accepted server
  // certificates, then puts the configured gateway back. Always installs the process-wide
  // cache lock as the handler's lock callback.
  void restorePrimaryServer() override;

  // Set by the first configuration a control channel of this core delivered.
  bool configurationReceived() const { return m_bConfigurationReceived.load(); }

  // ---- host events ----------------------------------------------------------------------------
  // Event 16 answers 3 silently; the exit command sets m_stop and answers 0; every other type
  // no slot takes is logged as unknown and answered 3.
  int mEventHandlerUnknownEvent(UEventType type, DWORD number, void* pContext1, void* pContext2,
                                LPCWSTR szDescr) override;
  // Opens a new control channel over a new chain to host:port; throws on failure.
  int mEventHandlerLithweaveStart(const CString& host, USHORT port, const CString& session, DWORD flags) override;
  int mEventHandlerLithweaveStop() override;
  // Logs the configuration and marks it received; wakes the connect waiting for it.
  int mEventHandlerLithweaveCtrlChannelOnNewConfiguration() override;
  int mEventHandlerLithweaveConfGenerationGet(int* generation) override;
  int mEventHandlerTunnelSettingsGet(CString* settings) override;
  // settings: the layer-4 UPropertyList, second: the DNS UPropertyList.
  int mEventHandlerNAResourceConfigGet(const CString& resourceId, void* settings, void* second) override;
  int mEventHandlerAppResourceConfigGet(const CString& resourceId, UPropertyList* settings) override;
  // Asks the gateway over the control channel: family 0 A, 1 AAAA then A, others nothing.
  int mEventHandlerTunnelRemoteHostResolve(const CString& host, DWORD family, CString* address,
                                           int* resultCode) override;
  // Posts the session's follow-up for the close reason.
  int mEventHandlerLithweaveCtrlChannelOnClose(DWORD reason) override;
  int mEventHandlerFECConfigGet(UPropertyList* settings) override;
  // The base selection with the configured store in place of the event's.
  int mEventHandlerSelectClientCert(LPCWSTR host, SecPkgContext_IssuerListInfoEx* issuers, DWORD storeLocation,
                                    PCCERT_CONTEXT* certificate, LPCWSTR storeName) override;
  // Never asks a user: the non-asking chain check.
  int mEventHandlerVerifyServerChainUI(LPCWSTR host, const _CERT_CHAIN_CONTEXT* chain) override;
  // Posts a tunnel-reconnect message and lets each resource check for a better route.
  int mEventHandlerNotifyReconnect(WPARAM value, HWND window) override;
  // Switches the port redirector through the filter service; 0 or -1.
  int mEventHandlerPortRedirectorStateSet(int enable) override;
  // The configured user name and password; 0.
  int GetStringPair(CString& first, CString& second) override;
  // The device record: empty except the client type and version; 0.
  int GetInfoRecord(UEventInfoRecord& record) override;

 protected:
  std::atomic<bool> m_bConfigurationReceived{false};
  std::function<void()> m_onDestroy;

  // ---- tunnel-manager commands ----------------------------------------------------------------
  // (members the command work needs beyond the base's section of the same name)

  // ---- host-event overrides -------------------------------------------------------------------
  // (members the overrides need beyond those declared above)
  // Non-zero while the start event closes the control channel it replaced: that channel's
  // close is not a reason to reconnect the new one.
  std::atomic<int> m_replacingCtrlChannel{0};
  // The control channel and the chain under it, taken together under the base's lock. The
  // client goes first: its destructor closes its transport, which must still be there.
  struct CtrlChannelRef {
    UAutoRefPtr<UChannelChain> transport;
    UAutoRefPtr<ULithweaveClient::CtrlChannelClient> client;
  };
  CtrlChannelRef takeCtrlChannel() const;
  // Closes a control channel the start event replaced (its close asks for no reconnect) and
  // takes its transport from it, before the caller lets the transport's chain go.
  void retireCtrlChannel(const UAutoRefPtr<ULithweaveClient::CtrlChannelClient>& client);
};

}  // namespace clientAPI
}  // namespace vemto
