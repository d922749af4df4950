// The command lines the client core writes to the tunnel manager's command socket, and their
// display forms for the log.
//
// A line is items "key=value" joined by '&', led by "cmd=<name>" and ended by one line feed;
// no carriage return, no terminating zero. Texts go in as UTF-8, numbers in decimal, flags as
// "1" or "0".
//
// A value can never add an item or a line: the manager reads the line up to its line feed and
// splits it at every '&', so a text that it takes unchanged (a host, an address, the open
// command's resource id) and that holds '&', CR or LF makes the builder raise UException
// before any byte is sent. The port-redirector commands' resource id is a gateway text that may
// hold such characters; the manager percent-decodes that value, so it is percent-encoded here.
#pragma once

#include <cstdint>
#include <string>

#include "base/cstring.h"
#include "platform/types.h"

namespace vemto {
namespace clientAPI {

class TunnelManagerCommand {
 public:
  // "cmd=<name>" and the line feed.
  explicit TunnelManagerCommand(const char* name);

  // "&key=" and the text's UTF-8 bytes; raises (code -1, nothing changed) for a text holding
  // '&', CR or LF.
  TunnelManagerCommand& text(const char* key, const CString& value);
  // "&key=" and the text's UTF-8 bytes percent-encoded: every byte but ASCII letters, digits
  // and "-._~" becomes '%' and two upper-case hexadecimal digits.
  TunnelManagerCommand& encoded(const char* key, const CString& value);
  TunnelManagerCommand& number(const char* key, int64_t value);
  TunnelManagerCommand& flag(const char* key, bool value);
  // Items written out by the caller, each led by '&'.
  TunnelManagerCommand& literal(const char* items);

  // The bytes to send, line feed included.
  const std::string& bytes() const { return m_line; }

 private:
  // Opens "&key=" in front of the line feed; the caller appends the value and closeItem puts the
  // line feed back.
  void openItem(const char* key);
  void closeItem() { m_line.push_back('\n'); }

  std::string m_line;
};

// The fixed items of the session command after "SSLEnabled".
extern const char kSessionCommandFixedItems[];
// The user agent the session command carries (not the configurable one of the gateway requests).
extern const char kSessionCommandUserAgent[];

// The session command; the session value as given (the caller protects it first).
TunnelManagerCommand makeSessionCommand(const CString& host, USHORT port, const CString& session, bool sslEnabled,
                                        DWORD pid);

// The open command; "port", "local_port" and "pid" have values only when not 0, "local_host" and
// "resource_id" appear only when not empty.
TunnelManagerCommand makeOpenCommand(int type, const CString& host, USHORT port, const CString& localHost,
                                     USHORT localPort, const CString& resourceId, bool portAutoIncrement,
                                     bool fastPPPMode, DWORD reconnectTimeout, DWORD reconnectDelay, DWORD pid);
// The DTLS items and the compression item that follow an open command.
void addDtlsItems(TunnelManagerCommand& command, USHORT dtlsPort, const CString& realIp, bool dtls12Supported);
void addCompressionItem(TunnelManagerCommand& command);

// Names the tunnel by its listener's local address and port, the items the manager looks up.
TunnelManagerCommand makeCloseCommand(const CString& localHost, USHORT localPort, USHORT type);

// "start_port_redirector" or "stop_port_redirector" with the encoded resource id.
TunnelManagerCommand makePortRedirectorCommand(bool start, const CString& resourceId);

// The texts the log shows: a command's UTF-8 bytes with each line feed as the two characters
// "\n"; a reply with each line feed as "\n" and each carriage return as "\r".
CString showCommandText(const std::string& utf8Bytes);
CString showReplyText(const CString& reply);

}  // namespace clientAPI
}  // namespace vemto
