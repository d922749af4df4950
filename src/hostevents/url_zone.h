// The platform's Internet security zones and URL-action policies, as the automatic choice of a
// client certificate consults them. Both expect COM initialised on the calling thread; on a
// platform without the Internet security manager the zone never matches and the policy is
// unknown, which leaves the choice to the user.
#pragma once

#include "platform/windows.h"

// The longest URL either function looks at.
constexpr size_t kMaxZoneUrlLength = 5120;

// True when the security manager maps the URL to the zone; false on any failure (logged).
bool isURLInZone(LPCWSTR url, DWORD zone);
// The manager's policy for the URL action (no context, no user interface), 0xFFFFFFFF on any
// failure (logged).
DWORD checkURLActionFlag(LPCWSTR url, DWORD action);
