// The process-wide request that the service be restarted from outside: set by the parts that
// find the machine or its services changed under them (resume from standby, a network change,
// the port redirector's host lost), taken by the client core on an invalid session and by the
// Sentrel core on a network-location change. Atomic: it is set and taken on different threads.
#pragma once

#include <atomic>

extern std::atomic<bool> bCanRestartSNService;
