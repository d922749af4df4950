// The names of the event numbers, as the handler's log lines spell them.
#pragma once

#include "base/cstring.h"
#include "platform/types.h"

// The event's name, or "EVENT_TYPE_UNKNOWN(<number in decimal>)" for a number without one.
CString EventTypeToString(DWORD type);
