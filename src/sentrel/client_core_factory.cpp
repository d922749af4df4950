#include "sentrel/client_core_factory.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "base/exception.h"
#include "net/ip_address.h"
#include "net/resolve.h"
#include "platform/winsock.h"
#include "tunnel/tie_pool.h"
#include "twyne/codec_manager.h"

namespace {

using vemto::clientAPI::ZephClientCore;

std::mutex g_clientCoreMutex;
UAutoRefPtr<ZephClientCore> g_clientCore;

}  // namespace

UAutoRefPtr<ZephClientCore> AcquireClientCore(const vemto::clientAPI::client_params_t& params) {
  std::lock_guard<std::mutex> guard(g_clientCoreMutex);
  if (g_clientCore) return g_clientCore;
  vemto::WSAStartuper winsock(2, 2);  // for the duration of the client core's creation
  // The handler the process had before (the start-up one) takes over again when the core goes,
  // unless someone else has been named meanwhile.
  IUEventHandler* previous = UGetDefaultEventHandler();
  auto self = std::make_shared<std::atomic<IUEventHandler*>>(nullptr);
  UAutoRefPtr<ZephClientCore> core(check_new(new (std::nothrow) ZephClientCore(params, [previous, self]() {
    // Runs first in the core's destructor, while its handler part still lives; a pointer that
    // names another handler by then is left alone.
    IUEventHandler* current = self->load();
    if (current != nullptr && UGetDefaultEventHandler() == current) USetDefaultEventHandler(previous);
  })));
  self->store(core.get());
  // Every channel, chain and gateway client built from now on asks the client core.
  USetDefaultEventHandler(core.get());
  // The tie pools of this core's tunnels, asking the host through the client core.
  UTiePoolManager::setInstance(check_new(new (std::nothrow) UTiePoolManager(UGetDefaultEventHandler())));
  // The codecs of the tunnels' sessions, once per process.
  static std::once_flag codecs;
  std::call_once(codecs, [] { UCodecManager::Init(); });
  if (params.ignoreSSLErrors) core->HandleEvent(EVENT_TYPE_SET_SSL_CERT_POLICY, 0, nullptr, nullptr, nullptr);
  g_clientCore = core;
  return g_clientCore;
}

void ReleaseClientCore() {
  UAutoRefPtr<ZephClientCore> last;
  {
    std::lock_guard<std::mutex> guard(g_clientCoreMutex);
    last = std::move(g_clientCore);
  }
  // Released outside the lock: the destructor joins the client core's threads.
}

std::list<CString> GetNAResourcePropertyNames() {
  static const LPCWSTR kNames[] = {
      u"Add2Hosts", u"AllowLocalDHCPAccess", u"AllowLocalDNSServersAccess", u"AllowLocalSubnetAccess",
      u"NetworkVulnerable", u"NetworkVulnerableIPv4Addresses", u"NetworkVulnerableIPv6Addresses", u"AppLaunch0",
      u"AutoReconnectIfDropped", u"ClientForMicrosoftNetworks", u"connection_name_txt", u"DisplayedBandwidth",
      u"DNS", u"DNS6", u"DNS_SPLIT", u"DNSRegisterConnection", u"DNSSuffix", u"DNSUseDNSSuffixForRegistration",
      u"EnforceDNSOrder", u"EnforceRouteTable", u"EnforceStoneWall", u"ExcludeDomainNames", u"ExcludeSubnets",
      u"ExcludeSubnets6", u"fastpppmode", u"FileAndPrinterSharingForMicrosoftNetworks", u"IPV4", u"IPV6", u"LAN",
      u"LAN6", u"SplitTunneling", u"tcp_reconnect_delay", u"tcp_reconnect_timeout", u"TrafficControl",
      u"tunnel_dtls", u"tunnel_host", u"tunnel_port", u"tunnel_port_dtls", u"bv_CtrlChannelEnabled",
      u"bv_disableClientCerts", u"bv_TWyneEnabled", u"bv_NetworkTunnelEnabled", u"bv_OptimizedAppsEnabled", u"WINS",
      u"bv_Z", u"enableNetBios", u"dynamicUpdatePacketFilter", u"NegotiateGZIPCompression", u"dtls_v1_2_supported",
  };
  std::list<CString> names;
  for (LPCWSTR name : kNames) names.emplace_back(name);
  return names;
}

CString FormatUrlHost(const CString& host) {
  if (HostAddressType::Parse(host) != HostAddressType::HOST_ADDRESS_IPV6) return host;
  CString bare = host;
  if (bare.GetLength() > 0 && bare[0] == u'[') bare = bare.Mid(1);
  const int length = bare.GetLength();
  if (length > 0 && bare[length - 1] == u']') bare = bare.Left(length - 1);
  CString result(u"[");
  result += bare;
  result += u"]";
  return result;
}

CString FormatServerUrl(const vemto::Uri& server) {
  const vemto::InternetService& service = vemto::GetInternetServiceById(server.service);
  CString url(service.scheme);
  url += u"://";
  url += FormatUrlHost(server.host);
  if (server.port != 0 && server.port != service.defaultPort) {
    CString port;
    port.Format(u":%u", static_cast<unsigned>(server.port));
    url += port;
  }
  url += u"/";
  CString path = server.path;
  if (server.service == 4) {
    while (path.GetLength() > 0 && path[0] == u'\\') path = path.Mid(1);
    path.Replace(u"\\", u"/");
  }
  url += path;
  return url;
}
