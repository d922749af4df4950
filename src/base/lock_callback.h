// The lock callback an event handler starts with: one process-wide critical section of its own.
#pragma once

// Acquire non-zero enters the critical section, 0 leaves it; the context and the reserved
// value are ignored. Answers 0.
int DefaultLockCallback(int acquire, void* context, int reserved);
