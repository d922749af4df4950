// Numeric IP address texts.
#pragma once

#include <string>

namespace Sentrels {

// True when text is an IPv6 address (a scope suffix allowed) or a dotted IPv4 address.
bool isIpAddressLiteral(const std::string& text);

}  // namespace Sentrels
