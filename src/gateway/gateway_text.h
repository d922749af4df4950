// The small text helpers of every gateway exchange: one XML element's text out of an answer
// (getNode), percent-encoding of form values (SURLEncode), the session cookie of an answer
// (ParseSessionCookie), the process-wide User-Agent text, and the random hex text of the
// cache-busting "unique=" values.
#pragma once

#include "base/cstring.h"
#include "channel/http.h"

// The text of the index-th (from 0) element of that name: from the end of its start tag ("<name>",
// else "<name " with its attributes and ">" kept) to "</name>"; plain case-sensitive searches.
// The default when the element or its end tag is missing. Never raises.
CString getNode(const CString& xml, LPCWSTR name, int index, const CString& defaultValue);

// Every byte of the text's UTF-8 form as "%" and two upper-case hex digits.
CString SURLEncode(const CString& text);

// The "QMXSession" value of the answer's Set-Cookie headers (the last one wins; one whose text
// holds "deleted" empties the session and ends the scan). 1 when a cookie was found, else 0 with
// the session unchanged. A value of more than 999 characters is refused: the session is left as
// it was, as for an answer without the cookie.
int ParseSessionCookie(const UHTTPResponse& response, CString& session);

// The process-wide User-Agent (at most 999 characters), read from the registry value
// UserAgentString on first use. Both take a lock: any thread may set or read it.
CString GetUserAgentString();
void SetUserAgentString(LPCWSTR text);

// count random bytes (rand() % 255, after srand(time)) as lower-case hex digits; empty for 0.
CString SGetRandomHexString(DWORD count);
