// The Network Access resource: the gateway's full-tunnel VPN. Its connect, on the client core's
// worker thread, fetches the resource's settings, starts the port redirector, creates the dialer
// and its (never shown) window on the worker, checks the local network and the gateway's
// resolved address against the gateway's pre-configuration, has the tunnel manager open the
// loopback listener on 127.0.0.1:44444 and lets the dialer dial into it. The dialer reports
// through IBVDialerEvents, which this class turns into resource states.
//
// Threads: connect, disconnect and the dialer's events run on the worker (the waits pump the
// worker's window messages every 10 ms); the state and the dialer-connected flag are read from
// other threads; checkBetterRoute comes from the tunnel manager's threads and reaches the dialer
// under m_dialerLock, which also covers every replacement of the dialer.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "base/cstring.h"
#include "client/zeph_client_core_base.h"
#include "client/zeph_resource.h"
#include "dialer/bv_dialer.h"
#include "platform/windows.h"

namespace vemto {
namespace clientAPI {

// The loopback listener the dialer dials into.
constexpr WCHAR kResourceListenerHost[] = u"127.0.0.1";
constexpr USHORT kResourceListenerPort = 44444;

template <class Core>
class ZephResourceNA : public ZephResource, public IBVDialerEvents {
 public:
  // state 1, no dialer; the core is not owned and must outlive the resource's work.
  ZephResourceNA(const CString& resourceId, Core* core);
  // Deletes the dialer (which hangs up).
  ~ZephResourceNA() override;

  void reset() override;
  int type() override { return 1; }
  // The dialer's put_checkBetterRoute, or 0 without a dialer. Any thread.
  int checkBetterRoute(int value) override;
  std::future<void> execute(std::packaged_task<void()>& task) override;
  void connectInternal(std::atomic<bool>* cancel) override;
  void disconnectInternal(std::atomic<bool>* cancel) override;

  // The pre-connection check: 0 safe (also when the host does not resolve), 1 local network
  // vulnerable (marked in the properties, the connect goes on), 2 or 3 the gateway's address
  // is not valid (the connect refuses), other values as the check gives them.
  int TunnelCrackCheck(const CString& host, USHORT* tunnelPort);

  // ---- IBVDialerEvents, on the worker ----
  void Fire_OnConnected(BSTR vpnAddress) override;
  void Fire_OnDisconnected() override;
  void Fire_OnError(BSTR statusText, LONG category) override;
  void Fire_OnStateChanged(BSTR statusText) override;
  void Fire_OnPolicyResult(BSTR first, BSTR second) override;
  void Fire_OnReconnecting(LONG state) override;

  bool dialerConnected() const { return m_bDialerConnected.load(); }

 protected:
  // The seams of the connect: a new dialer, the pre-configuration download (bytes, 0, or a
  // negative failure as DownLoadPreConfigWithURLConnect answers) and the check over it. Tests
  // replace them; the product uses the real ones.
  virtual CBVDialer* newDialer();
  virtual int downloadPreConfig(HWND owner, const CString& host, const CString& address, CString& document);
  virtual int verifyPreConfig(const CString& host, const CString& address, const std::vector<CString>& ipv4s,
                              const std::vector<CString>& ipv6s, DialerSettings& settings,
                              std::vector<CString>& gatewayAddresses, const CString* document);
  // The dialer, or null (worker thread; others go through checkBetterRoute).
  CBVDialer* dialer() const { return m_pDialer; }

  // One pass of the waits: throws "operation cancelled" when cancel is set, else sleeps 10 ms
  // and dispatches the worker's window messages.
  void waitPass(std::atomic<bool>* cancel);
  // Deletes the dialer, if any; the pointer is empty when it goes.
  void deleteDialer();

  CBVDialer* m_pDialer = nullptr;  // owned; replaced under m_dialerLock
  std::mutex m_dialerLock;
  std::atomic<bool> m_bDialerConnected{false};
  // The loopback listener this resource opened and has not closed (worker thread only): a
  // connection that ended in the dialer's error leaves it open.
  bool m_listenerOpen = false;
  Core* const m_pCore;
};

extern template class ZephResourceNA<ZephClientCoreBase>;

}  // namespace clientAPI
}  // namespace vemto
