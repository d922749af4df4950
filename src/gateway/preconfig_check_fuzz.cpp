// Any pre-configuration document, interface address lists and subnet texts through the check
// (the document is given, so nothing is downloaded), and extractPrefixLength and
// isIPv6AddressInSubnet over any texts. Invariants: a subnet whose prefix is above 128 holds
// no address; a subnet of prefix 128 holds only addresses equal to its own; ASan sees any read
// outside an address. The Part lets the conversions of interface texts raise standard
// exceptions out of the check: those are the only ones caught here.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error_log.h"
#include "base/m_strings.h"
#include "gateway/preconfig_check.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

CString Wide(const std::string& bytes) {
  // Byte by byte, as the download widens the document.
  std::u16string wide;
  for (char c : bytes) wide += static_cast<char16_t>(static_cast<unsigned char>(c));
  return CString(wide.c_str(), static_cast<int>(wide.size()));
}

std::vector<CString> List(const std::string& text) {
  std::vector<CString> out;
  if (text.empty()) return out;
  for (const std::string& item : Split(text, ',')) out.push_back(Wide(item));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Fields: document, IPv4 list, IPv6 list, server URL, resolved address, two subnet texts.
  const std::vector<std::string> fields = Split(std::string(reinterpret_cast<const char*>(data), size), '\x01');
  auto field = [&](size_t i) { return i < fields.size() ? fields[i] : std::string(); };

  const CString a = Wide(field(5)), b = Wide(field(6));
  CString address;
  const int prefix = extractPrefixLength(b, address);
  const bool inside = isIPv6AddressInSubnet(a, b);
  if (prefix > 128) Check(!inside);
  if (prefix == 128 && inside) {
    CString again;
    extractPrefixLength(b, again);
    Check(isIPv6AddressInSubnet(address + CString(u"/128"), CString(a) + CString(u"/128")));
  }
  (void)prefixLengthToDottedMask(prefix);

  const CString document = Wide(field(0));
  bool vulnerable = false, valid = false;
  std::vector<CString> public4, public6, gateways;
  try {
    const int result = verifyPreConfigLocalAndServerIpInformation(Wide(field(3)), Wide(field(4)), List(field(1)),
                                                                  List(field(2)), vulnerable, valid, public4,
                                                                  public6, gateways, &document, 443);
    Check(result == 0 || result == 1 || result == 2 || result == 3 || result == 4 || result == 6);
    Check(vulnerable == (result == 1 || result == 3));
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  } catch (const std::range_error&) {
  }
  return 0;
}
