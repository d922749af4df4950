/*
 * Defines the process-wide restart request, which starts out unset.
 */
#include "base/restart_flag.h"

std::atomic<bool> bCanRestartSNService{false};
