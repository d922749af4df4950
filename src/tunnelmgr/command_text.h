// The texts of the tunnel manager's command socket: how a line read off a client connection
// becomes a command (a raw line, or the query of an HTTP GET), which HTTP requests a command
// reader refuses, and the checks on command values that end up inside gateway and tunnel-open
// requests.
#pragma once

#include "base/cstring.h"
#include "platform/types.h"

// True when the line, leading white space removed, begins with "get" or "GET" (exactly these
// two forms): the line is an HTTP request line. "Get" begins a raw command.
bool isCommandHttpRequest(const CString& line);

// The command an HTTP request line carries: the part after its last '?' up to its last space,
// followed by "&transport=http"; the whole request line, trimmed, when nothing follows a '?'.
CString commandFromHttpRequestLine(const CString& requestLine);

// The value a request's Host header must have: the bound address (an IPv6 address between
// brackets) and the port, joined by ':'.
CString commandHostHeaderValue(const CString& boundAddress, USHORT boundPort);

// One header line of an HTTP request to the command socket, looked at before the command runs.
// A web page in a local browser may send requests to loopback; the browser marks them with an
// Origin header, or names another host in Host (a name rebound to loopback). Answers the
// reason the request is refused ("Origin header", "Host header"), or the empty text.
// `expectedHost` is commandHostHeaderValue's answer; names compare without regard to case.
CString commandHttpHeaderRefusal(const CString& headerLine, const CString& expectedHost);

// The complete reply to a refused HTTP request; the connection closes after it.
extern const char kCommandHttpForbidden[];

// True for an IPv4 or IPv6 address (an IPv6 one may stand between brackets) or a host name:
// dot-separated labels of ASCII letters, digits, '-' and '_', at most 63 characters each and
// 253 in all, a label not beginning with '-'; one trailing dot is allowed.
bool isCommandHostText(const CString& host);

// True when the extra tunnel-open parameters hold no blank, no line end and no other control
// character: a request built with them keeps its lines and items.
bool isCommandParamsText(const CString& params);
