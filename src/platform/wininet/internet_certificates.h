// The check of a server's certificate in the TLS handshake, by the one chain engine.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

#include "platform/types.h"

namespace vemto_platform {
namespace wininet {

// CURLOPT_SSL_CTX_FUNCTION: installs the check on the handshake's context (user: the Request).
CURLcode InstallCertificateCheck(CURL* curl, void* sslContext, void* user);

// The error of a server chain (DER certificates, the server's first) for `host` under the
// security flags and error mask (0: good); see wininet.h for the classes.
DWORD CheckServerChain(const std::vector<std::vector<unsigned char>>& chain, const std::u16string& host,
                       DWORD securityFlags, DWORD errorMask);

}  // namespace wininet
}  // namespace vemto_platform
