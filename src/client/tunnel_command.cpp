/*
 * Builds tunnel-manager command lines in a std::string that ends in one line feed after every
 * completed call. The constructor writes "cmd=<name>\n". Each item method removes that line feed,
 * through openItem or directly in literal, appends its "&key=value", and closeItem puts the line
 * feed back. The make functions chain these methods in the order the manager receives the keys,
 * and they skip optional items by zero or empty tests. addDtlsItems and addCompressionItem extend
 * an open command the caller has already built. text refuses '&', CR and LF, while encoded
 * percent-encodes them. The show functions escape line breaks for the log.
 */
#include "client/tunnel_command.h"

#include <utility>

#include "base/exception.h"
#include "base/m_strings.h"

namespace vemto {
namespace clientAPI {

// This is sent as the value of the session command's ua item. literal appends it right after
// "&ua=", so it must hold no '&' or line break.
const char kSessionCommandUserAgent[] =
    "Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.1; Trident/6.0; Vemto Networks Client)";
// literal appends this as it stands, so it must begin with '&' and hold whole key=value items.
const char kSessionCommandFixedItems[] = "&HTTPEnabled=1&TWyneEnabled=1&CtrlChannelEnabled=1";

namespace {

constexpr LPCWSTR kBuilderName = u"vemto::clientAPI::TunnelManagerCommand";

// encoded copies these bytes as they are. Every other byte, including each byte of a multi-byte
// UTF-8 sequence, is percent-encoded.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

TunnelManagerCommand::TunnelManagerCommand(const char* name) {
  // Reserves 256 bytes up front. Longer lines still grow as needed.
  m_line.reserve(256);
  m_line.append("cmd=").append(name).push_back('\n');
}

void TunnelManagerCommand::openItem(const char* key) {
  m_line.pop_back();  // the line feed, put back by closeItem
  m_line.append("&").append(key).push_back('=');
}

TunnelManagerCommand& TunnelManagerCommand::text(const char* key, const CString& value) {
  // The text is converted once, so the check and the append see the same bytes.
  const std::string bytes = toStdString(value);
  // Checked on the bytes that would go out: nothing of the line changes when it is refused.
  if (bytes.find_first_of("&\r\n") != std::string::npos)
    throw UException(-1, UCutSourcePath(__FILE__), kBuilderName, __LINE__, u"EXCEPTION - %s, %S",
                     u"command value holds '&', CR or LF (key)", key);
  openItem(key);
  m_line.append(bytes);
  closeItem();
  return *this;
}

TunnelManagerCommand& TunnelManagerCommand::encoded(const char* key, const CString& value) {
  static const char kDigits[] = "0123456789ABCDEF";
  const std::string bytes = toStdString(value);
  // Nothing is refused here: '&', CR and LF become %26, %0D and %0A, so no id can split the line.
  openItem(key);
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      m_line.push_back(ch);
    } else {
      m_line.push_back('%');
      // For example, é is UTF-8 C3 A9. For 0xC3, c >> 4 is 12, which gives 'C', and c & 15 is 3,
      // which gives '3', so the byte is written as "%C3".
      m_line.push_back(kDigits[c >> 4]);
      m_line.push_back(kDigits[c & 15]);
    }
  }
  closeItem();
  return *this;
}

TunnelManagerCommand& TunnelManagerCommand::number(const char* key, int64_t value) {
  openItem(key);
  // Negatives are written in decimal with a leading '-'. A DWORD such as 4294967295 fits in
  // int64_t and prints unchanged.
  m_line.append(std::to_string(value));
  closeItem();
  return *this;
}

TunnelManagerCommand& TunnelManagerCommand::flag(const char* key, bool value) {
  openItem(key);
  m_line.push_back(value ? '1' : '0');
  closeItem();
  return *this;
}

TunnelManagerCommand& TunnelManagerCommand::literal(const char* items) {
  // This drops the line feed without writing a key. The items must therefore begin with '&'
  // themselves; otherwise they run on into the previous value. The second literal call in
  // makeSessionCommand relies on this to place the user agent after "&ua=".
  m_line.pop_back();
  m_line.append(items);
  closeItem();
  return *this;
}

TunnelManagerCommand makeSessionCommand(const CString& host, USHORT port, const CString& session, bool sslEnabled,
                                        DWORD pid) {
  TunnelManagerCommand command("session");
  // The keys reach the manager in this order: host, port, ua, session, SSLEnabled, then the fixed
  // items, then pid.
  command.text("host", host).number("port", port);
  command.literal("&ua=").literal(kSessionCommandUserAgent);
  command.text("session", session).flag("SSLEnabled", sslEnabled).literal(kSessionCommandFixedItems);
  // A pid of 0 means no pid item at all, not "pid=0".
  if (pid != 0) command.number("pid", pid);
  return command;
}

TunnelManagerCommand makeOpenCommand(int type, const CString& host, USHORT port, const CString& localHost,
                                     USHORT localPort, const CString& resourceId, bool portAutoIncrement,
                                     bool fastPPPMode, DWORD reconnectTimeout, DWORD reconnectDelay, DWORD pid) {
  TunnelManagerCommand command("open");
  command.number("type", type).text("host", host);
  // A zero port still writes the key with an empty value, "&port=", so port is always present.
  // local_port and pid are left out instead when they are 0.
  if (port != 0)
    command.number("port", port);
  else
    command.literal("&port=");
  if (localHost.GetLength() != 0) command.text("local_host", localHost);
  if (localPort != 0) command.number("local_port", localPort);
  // The manager keeps the open command's resource id as it reads it, so it goes in unencoded.
  if (resourceId.GetLength() != 0) command.text("resource_id", resourceId);
  command.flag("port_auto_increment", portAutoIncrement).flag("fastpppmode", fastPPPMode);
  command.number("tcp_reconnect_timeout", reconnectTimeout).number("tcp_reconnect_delay", reconnectDelay);
  if (pid != 0) command.number("pid", pid);
  return command;
}

void addDtlsItems(TunnelManagerCommand& command, USHORT dtlsPort, const CString& realIp, bool dtls12Supported) {
  // Built on a copy: a refused address leaves the command as it was.
  TunnelManagerCommand added = command;
  added.number("tunnel_port_dtls", dtlsPort).text("real_ip", realIp).flag("dtls_v1_2_supported", dtls12Supported);
  command = std::move(added);
}

// Appends one item with a fixed value to a command that already exists.
void addCompressionItem(TunnelManagerCommand& command) { command.literal("&compression=NegotiateGZIPCompression"); }

TunnelManagerCommand makeCloseCommand(const CString& localHost, USHORT localPort, USHORT type) {
  TunnelManagerCommand command("close");
  // Unlike open, every item here is written even when empty or zero, as in
  // "local_host=&local_port=0".
  command.text("local_host", localHost).number("local_port", localPort).number("type", type);
  return command;
}

TunnelManagerCommand makePortRedirectorCommand(bool start, const CString& resourceId) {
  // The command name is the only difference between start and stop.
  TunnelManagerCommand command(start ? "start_port_redirector" : "stop_port_redirector");
  command.encoded("resource_id", resourceId);
  return command;
}

CString showCommandText(const std::string& utf8Bytes) {
  CString text = toCString(utf8Bytes);
  // Commands hold no CR, so only the line feed is escaped, which keeps a whole command on one log
  // line.
  text.Replace(u"\n", u"\\n");
  return text;
}

CString showReplyText(const CString& reply) {
  CString text = reply;
  text.Replace(u"\n", u"\\n");
  // A reply such as "result=0\r\n" is logged as result=0\r\n written with literal backslashes.
  text.Replace(u"\r", u"\\r");
  return text;
}

}  // namespace clientAPI
}  // namespace vemto
