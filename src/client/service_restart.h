// The restart of the service from outside, asked for when its session was lost after the machine
// or its services changed.
#pragma once

// Starts the restart without waiting; a failure is logged.
void RestartSNService();
