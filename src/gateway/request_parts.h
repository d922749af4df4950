// The pieces of the gateway request layer that the request operations, the logon forms and the
// resource list share: checks of the values that join a request text, the channel flags and
// properties of a request, the Host header, the logon POST, and one exchange over a fresh chain.
#pragma once

#include "base/auto_memory.h"
#include "base/cstring.h"
#include "base/hash_table.h"
#include "channel/event_handler.h"
#include "channel/http.h"

namespace gateway_detail {

constexpr WCHAR kLogonPath[] = u"/my.activation.php3";

// UException with "EXCEPTION - what, detail[, more]".
[[noreturn]] void Raise(int code, unsigned int line, LPCWSTR function, LPCWSTR what, LPCWSTR detail,
                        LPCWSTR more = nullptr);
// Nothing the caller hands in may end the request line or a header early; blanks are allowed
// only in header values.
void CheckRequestText(const CString& text, LPCWSTR what, bool blanksAllowed = false);
DWORD ChannelFlags(DWORD requestFlags);
// "Host: host" on the scheme's own port (443 with TLS, 80 without), else "Host: host:port".
CString HostHeader(const CString& host, USHORT port, DWORD flags);
// Host text "host[/virtual host]" into its trimmed parts.
void SplitHost(const CString& text, CString& host, CString& virtualHost);
UPropertyList ChainProperties(const CString& host, USHORT port, const CString& path);

// The answer's status, the request maker's result and the top channel's error, for one request
// sent over a fresh chain that is destroyed before this returns.
struct Exchange {
  int status = 0;
  int result = 0;
  int channelError = 0;
};
Exchange Send(DWORD channelFlags, const UPropertyList& properties, const CString& request, AutoMemory& body,
              UHTTPResponse& response, IUEventHandler* handler);

// A request text that is wiped when it goes out of scope.
class RequestText {
 public:
  CString text;
  ~RequestText() { ClearString(text); }
};

// The logon POST to kLogonPath with its form body (user and password percent-encoded, client
// data appended as it came) into request, which is wiped first. Raises for a value that would
// break the request text.
void BuildLogonRequest(const CString& host, const CString& virtualHost, USHORT port, DWORD flags, LPCWSTR user,
                       LPCWSTR password, const CString& clientData, CString& request);

}  // namespace gateway_detail
