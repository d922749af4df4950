// The work of the commands that hand the host settings read from this machine: the user's
// proxy settings in the registry and a client certificate picked by its hash.
#pragma once

#include "base/cstring.h"
#include "channel/event_handler.h"
#include "platform/windows.h"

// The current user's key the proxy settings are read from.
extern const WCHAR kCommandProxySettingsKey[];

// Fills `settings` from the values "ProxyDetectType", "UserProxy", "UserProxyPort" and
// "PACURL" of the current user's kCommandProxySettingsKey; the status of opening that key (0,
// else the platform's error, with `settings` left as constructed).
LONG readCommandProxySettings(UProxyInfo& settings);

// Offers the host, for the tunnel host, every certificate of the current user's "MY" store that
// may authenticate a client and whose hash equals `hash` (case ignored). The result of the last
// offer; 0 when none was made or the store cannot be opened.
int offerClientCertByHash(IUEventHandler* handler, const CString& tunnel, const CString& hash);
