// Numeric settings of the client, under "SOFTWARE\Vemto Networks\RemoteAccess".
#pragma once

#include "base/cstring.h"
#include "platform/windows.h"

#define REMOTE_ACCESS_KEY u"SOFTWARE\\Vemto Networks\\RemoteAccess"

struct RemoteAccessDword {
  bool found = false;
  DWORD value = 0;  // meaningful only when found
};

// Reads one value of the settings key of one hive (HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE)
// into four bytes that start as 0, whatever its type; the extra access flags pick the view.
// A missing key or value, a refused access and data longer than four bytes are "not found".
// Never logs or throws.
RemoteAccessDword ReadRemoteAccessDword(const CString& valueName, HKEY hive, REGSAM extraAccess);

// The same value from the current user's hive, else from the machine's, both with the same
// flags: a value the user has wins even when it is 0.
RemoteAccessDword ReadRemoteAccessDwordUserFirst(const CString& valueName, REGSAM extraAccess);

// "EnableOptimizedTunnelCompression" in the 64-bit view, user first; true when set nowhere.
bool IsOptimizedTunnelCompressionEnabled();

// "AskAboutUntrustedSSLCert" from the machine's 32-bit view; false when missing. When set, the
// HTTP client ignores certificate date, name and authority errors.
bool IsAskAboutUntrustedSSLCertSet();

// "DoNotTryNextDevice", user first, 64-bit view; false when missing.
bool IsDoNotTryNextDeviceSet();

// "ReconnectFailureRetrialCounter", user first, 64-bit view; the caller's default when missing.
DWORD GetReconnectFailureRetrialCounter(DWORD defaultCount);

// "DTLSRecvTimeout" / "DTLSSendTimeout" from the machine's 64-bit view, in microseconds:
// 3000000 when missing, held within 500000 to 30000000.
DWORD GetDTLSRecvTimeout();
DWORD GetDTLSSendTimeout();

// "EnableTlsPing" from the machine's 64-bit view; true when missing.
bool IsTlsPingEnabled();
