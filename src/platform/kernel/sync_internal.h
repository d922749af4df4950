// What the synchronisation family's files share among themselves.
#pragma once

#include "platform/types.h"

namespace vemto_platform {

// Abandons the mutexes the calling thread still owns (it is ending): the next wait that takes
// one reports WAIT_ABANDONED.
void AbandonOwnedMutexes();

// The calling thread's fast path for an unnamed mutex it waited for before: takes it without
// the handle table or the wait lock when it is free or already the thread's. True when taken
// (*result WAIT_OBJECT_0 or WAIT_ABANDONED_0); false: take the wait's own path.
bool TakeCachedMutex(HANDLE h, DWORD* result);
// The same for its release: true when done (*ok, and the last error on failure).
bool ReleaseCachedMutex(HANDLE h, BOOL* ok);

// A wait-any for manual-reset events alone, without the handle table or the wait lock: true
// when it answered (*result as WaitForMultipleObjects'); false when a handle is no such event
// (the general wait then answers).
bool WaitManualResetEvents(DWORD count, const HANDLE* handles, DWORD ms, DWORD* result);

}  // namespace vemto_platform
