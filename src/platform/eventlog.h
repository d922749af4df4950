// The event log: events go to the host's syslog under the event source's name.
//
// The syslog socket is VEMTO_SYSLOG_SOCKET when that is set (a test's own socket), else /dev/log.
// Each event is one datagram in the traditional syslog form, facility daemon:
// "<priority>Mmm dd hh:mm:ss source[pid]: text", the severity following the event type (error,
// warning, information; audit success as notice, audit failure as warning). The text is the
// event's strings joined by blanks, control characters shown as blanks, then " data=" and the raw
// data in hexadecimal when there is any. The source need not be registered, as on Windows.
#pragma once

#include "platform/security.h"
#include "platform/types.h"

#define EVENTLOG_SUCCESS 0x0000u
#define EVENTLOG_ERROR_TYPE 0x0001u
#define EVENTLOG_WARNING_TYPE 0x0002u
#define EVENTLOG_INFORMATION_TYPE 0x0004u
#define EVENTLOG_AUDIT_SUCCESS 0x0008u
#define EVENTLOG_AUDIT_FAILURE 0x0010u

// The local computer's event log only (lpUNCServerName null or empty).
HANDLE RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName);
BOOL DeregisterEventSource(HANDLE hEventLog);
// Fails with the error of the send when syslog cannot be reached.
BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid, WORD wNumStrings,
                  DWORD dwDataSize, LPCWSTR* lpStrings, LPVOID lpRawData);
