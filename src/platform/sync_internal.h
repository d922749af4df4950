// What the synchronisation family's files share among themselves.
#pragma once

namespace vemto_platform {

// Abandons the mutexes the calling thread still owns (it is ending): the next wait that takes
// one reports WAIT_ABANDONED.
void AbandonOwnedMutexes();

}  // namespace vemto_platform
