// The tunnel-manager command builders over any values: a command that is built is one line
// (one line feed, at its end; no carriage return, no zero byte) whose items are exactly the
// command's keys in their order, and the port-redirector id comes back whole through the
// manager's percent-decoding. A command is refused only for a value the manager would read as
// more than one item or line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/m_strings.h"
#include "base/url.h"
#include "client/tunnel_command.h"
#include "net/fuzz_text.h"

namespace {

namespace api = vemto::clientAPI;

void Check(bool condition) {
  if (!condition) abort();
}

// The keys of the line's items, as the manager splits them.
std::vector<std::string> Keys(const std::string& line) {
  Check(!line.empty() && line.back() == '\n');
  const std::string body = line.substr(0, line.size() - 1);
  Check(body.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
  std::vector<std::string> keys;
  size_t start = 0;
  for (;;) {
    const size_t end = body.find('&', start);
    const std::string item = body.substr(start, end == std::string::npos ? std::string::npos : end - start);
    keys.push_back(item.substr(0, item.find('=')));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return keys;
}

bool Breaks(const CString& value) { return toStdString(value).find_first_of("&\r\n") != std::string::npos; }

// The value of the item with the key, as text with one unit per byte (the reader's readln).
CString ReadValue(const std::string& line, const std::string& key) {
  const size_t at = line.find("&" + key + "=");
  Check(at != std::string::npos);
  const size_t from = at + key.size() + 2;
  const size_t end = line.find_first_of("&\n", from);
  std::u16string units;
  for (size_t i = from; i < end; ++i) units.push_back(static_cast<unsigned char>(line[i]));
  return CString(units.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const USHORT port = static_cast<USHORT>(data[0] | data[1] << 8);
  const USHORT localPort = static_cast<USHORT>(data[2] | data[3] << 8);
  const uint8_t flags = data[4];
  const std::u16string text = FuzzText(data + 5, size - 5);
  // Four values separated by U+001F.
  std::vector<CString> values;
  size_t start = 0;
  while (values.size() < 3) {
    const size_t end = text.find(u'\x1f', start);
    if (end == std::u16string::npos) break;
    values.emplace_back(text.substr(start, end - start).c_str());
    start = end + 1;
  }
  values.emplace_back(text.substr(start).c_str());
  while (values.size() < 4) values.emplace_back();
  const CString& host = values[0];
  const CString& localHost = values[1];
  const CString& resourceId = values[2];
  const CString& realIp = values[3];

  try {
    const std::string line = api::makeSessionCommand(host, port, resourceId, flags & 1, flags & 2 ? 7u : 0u).bytes();
    std::vector<std::string> expected = {
        "cmd", "host", "port", "ua", "session", "SSLEnabled", "HTTPEnabled", "TWyneEnabled", "CtrlChannelEnabled"};
    if (flags & 2) expected.push_back("pid");
    Check(Keys(line) == expected);
  } catch (const UException&) {
    Check(Breaks(host) || Breaks(resourceId));
  }

  try {
    api::TunnelManagerCommand command =
        api::makeOpenCommand(2, host, port, localHost, localPort, resourceId, flags & 4, flags & 8, 900000, 200, 0);
    std::vector<std::string> expected = {"cmd", "type", "host", "port"};
    if (localHost.GetLength() != 0) expected.push_back("local_host");
    if (localPort != 0) expected.push_back("local_port");
    if (resourceId.GetLength() != 0) expected.push_back("resource_id");
    for (const char* key : {"port_auto_increment", "fastpppmode", "tcp_reconnect_timeout", "tcp_reconnect_delay"})
      expected.push_back(key);
    if (flags & 16) {
      try {
        api::addDtlsItems(command, localPort, realIp, flags & 32);
        for (const char* key : {"tunnel_port_dtls", "real_ip", "dtls_v1_2_supported"}) expected.push_back(key);
      } catch (const UException&) {
        Check(Breaks(realIp));
      }
    }
    if (flags & 64) {
      api::addCompressionItem(command);
      expected.push_back("compression");
    }
    Check(Keys(command.bytes()) == expected);
  } catch (const UException&) {
    Check(Breaks(host) || Breaks(localHost) || Breaks(resourceId));
  }

  try {
    const std::string line = api::makeCloseCommand(host, port, localPort).bytes();
    Check(Keys(line) == std::vector<std::string>({"cmd", "local_host", "local_port", "type"}));
  } catch (const UException&) {
    Check(Breaks(host));
  }

  // Never refused: the id is encoded, and decodes to its bytes.
  const std::string line = api::makePortRedirectorCommand(flags & 1, resourceId).bytes();
  Check(Keys(line) == std::vector<std::string>({"cmd", "resource_id"}));
  const std::string bytes = toStdString(resourceId);
  std::u16string units;
  for (const char c : bytes) units.push_back(static_cast<unsigned char>(c));
  Check(URLDecode(ReadValue(line, "resource_id")) == static_cast<LPCWSTR>(CString(units.c_str())));
  return 0;
}
