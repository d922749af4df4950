#include "sentrel/ip_literal.h"

#include <boost/asio/ip/address.hpp>

namespace Sentrels {

bool isIpAddressLiteral(const std::string& text) {
  boost::system::error_code ec;
  boost::asio::ip::make_address_v6(text, ec);
  if (!ec) return true;
  boost::asio::ip::make_address_v4(text, ec);
  return !ec;
}

}  // namespace Sentrels
