/*
 * Gives a new client_params_t its defaults: loopback hosts, tunnel manager port 9797, both flags
 * off, and a certificate store name built from a resource string plus "\MY".
 */
#include "client/client_params.h"

#include "base/system_texts.h"

namespace vemto {
namespace clientAPI {

namespace {
const UINT kServiceNameResource = 20000;
}

client_params_t::client_params_t()
    : ctrlChannelRemoteHost(u"127.0.0.1"),
      tunnelManagerHost(u"127.0.0.1"),
      tunnelManagerPort(9797),
      reservedFlag(false),
      ignoreSSLErrors(false),
      clientCertStoreLocation(0x50000) {
  CString store = loadStringFromResources(kServiceNameResource, nullptr);
  store += u"\\MY";
  clientCertStoreName = static_cast<LPCWSTR>(store);
}

}  // namespace clientAPI
}  // namespace vemto
