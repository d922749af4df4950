// The client parameters the Sentrel core hands to the client core.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "base/cstring.h"
#include "net/uri.h"

namespace vemto {
namespace clientAPI {

struct client_params_t {
  client_params_t();

  CString ctrlChannelRemoteHost;  // "127.0.0.1": what the control channel's session asks the gateway to reach
  CString clientUUID;             // read or made by the client core
  CString clientType;
  CString clientVersion;
  CString clientId;               // the client core sets it to clientUUID
  vemto::Uri server;              // the gateway in use
  CString sessionId;              // the gateway session cookie; empty: no session
  CString userName;
  CString password;
  CString tunnelManagerHost;      // "127.0.0.1"
  uint16_t tunnelManagerPort;     // 9797
  CString sessionAux;
  bool reservedFlag;
  bool ignoreSSLErrors;
  std::list<CString> resourcePropertyNames;
  uint32_t clientCertStoreLocation;     // 0x50000
  std::u16string clientCertStoreName;   // the service name + "\MY"
};

}  // namespace clientAPI
}  // namespace vemto
