// Process-wide texts of the service program, built before its entry point.
#pragma once

#include "base/cstring.h"
#include "platform/windows.h"

// The names of the service states, indexed by the state's value.
extern const CString g_serviceStateNames[8];
// The state's name; a value of 8 or more is "SERVICE_UNKNOWN".
const CString& ServiceStateName(DWORD state);

// The key of the network location test's configuration.
extern const CString g_nlaConfigurationKey;
