// Numeric IP address texts. Kept apart from the Windows socket declarations of the platform
// layer, whose names clash with the host's socket headers that the address parser includes.
#pragma once

#include <string>

namespace Sentrels {

// True when text is an IPv6 address (a scope suffix allowed) or a dotted IPv4 address.
bool isIpAddressLiteral(const std::string& text);

}  // namespace Sentrels
