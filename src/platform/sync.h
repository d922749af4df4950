// Events, mutexes, semaphores, critical sections, threads, waits, sleeping and ticks, and the
// multimedia timer's period functions.
//
// Every waitable object is a kernel object of platform/handles.h backed by an eventfd; waits are
// poll over those descriptors (platform/blocking.h), with their time-outs on the process's clock
// (platform/clock.h). A mutex still owned by a thread when it ends is abandoned: the next wait
// that takes it reports WAIT_ABANDONED. Named mutexes serialise across processes through a file
// lock. Threads are never killed: there is no TerminateThread; an owner that gives up waiting
// for a thread raises its stop signal (RaiseThreadStop), and the thread's waits and sleeps then
// return instead of blocking.
//
// Sources by concept: sync_event, sync_mutex, sync_semaphore, sync_wait, sync_critical_section,
// sync_thread, sync_time.
#pragma once

#include <pthread.h>

#include <ctime>

#include "platform/handles.h"
#include "platform/types.h"

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64
#define STILL_ACTIVE 259u

#define CREATE_SUSPENDED 0x00000004u
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u

typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

// Events, mutexes, semaphores.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);
BOOL ReleaseMutex(HANDLE hMutex);
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount, LONG lMaximumCount,
                        LPCWSTR lpName);
BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount);

// Waits.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);

// Asynchronous procedure calls. Each thread has a queue of them; they run on that thread only,
// in the order queued, while it is in an alertable wait (the Ex waits and SleepEx below with
// bAlertable TRUE). An alertable wait that finds calls queued, on entry or while it blocks, runs
// them all (and those they queue) and returns WAIT_IO_COMPLETION; a signalled object found first
// ends it as usual and leaves the calls queued. Calls still queued when a thread ends never run.
// Non-alertable waits never run them. Alertable wait-all is not provided (WAIT_FAILED with
// ERROR_NOT_SUPPORTED): nothing here waits for all objects alertably.
#define WAIT_IO_COMPLETION 0x000000C0u
typedef void(CALLBACK* PAPCFUNC)(ULONG_PTR Parameter);
// Non-zero on success; 0 with ERROR_INVALID_HANDLE for a handle that is no thread's (the
// pseudo handle of GetCurrentThread names the caller), ERROR_INVALID_PARAMETER for a null
// routine, ERROR_GEN_FAILURE for a thread that has ended.
DWORD QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData);
DWORD WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable);
DWORD WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                               BOOL bAlertable);
// 0 when the time has passed (or the thread's stop signal ended it), WAIT_IO_COMPLETION when
// queued calls ran.
DWORD SleepEx(DWORD dwMilliseconds, BOOL bAlertable);

// Critical sections: re-entrant locks owned by a thread.
typedef struct _RTL_CRITICAL_SECTION {
  pthread_mutex_t Mutex;
  ULONG_PTR SpinCount;
} CRITICAL_SECTION, *LPCRITICAL_SECTION, *PCRITICAL_SECTION;

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount, DWORD Flags);
void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// Threads. The handle becomes signalled when the thread has ended.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                    LPDWORD lpThreadId);
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
DWORD GetCurrentThreadId();
// The pseudo handle (-2) that stands for the calling thread, in the calls that take a thread.
HANDLE GetCurrentThread();
// Whether the scheduler may raise the thread's priority for a while after it waited. Linux has
// no such boost to turn off: the setting is kept per thread and read back (FALSE, boost allowed,
// until set). FALSE with ERROR_INVALID_HANDLE for a handle that is no thread's.
BOOL SetThreadPriorityBoost(HANDLE hThread, BOOL bDisablePriorityBoost);
BOOL GetThreadPriorityBoost(HANDLE hThread, PBOOL pDisablePriorityBoost);
DWORD GetCurrentProcessId();
// The pseudo handle (-1) that stands for the calling process.
HANDLE GetCurrentProcess();

// The C run-time's thread functions: failure gives 0 and sets errno.
uintptr_t _beginthreadex(void* security, unsigned stack_size, unsigned(__stdcall* start_address)(void*),
                         void* arglist, unsigned initflag, unsigned* thrdaddr);
// Ends the calling thread with the exit code; the thread's stack unwinds (destructors run).
// On a thread the layer started, the unwind is a ThreadExitUnwind exception that the thread's
// start routine ends; catch-all boundaries on the way must rethrow it.
[[noreturn]] void _endthreadex(unsigned retval);

namespace vemto_platform {
struct ThreadExitUnwind {
  DWORD exitCode;
};

// The cooperative stop that stands in for TerminateThread. Raises the stop signal of the thread
// behind a thread handle: from now on its waits fail with ERROR_OPERATION_ABORTED instead of
// blocking, its sleeps end at once, and so do its socket calls (WSAEINTR); calls that need not
// block still work. FALSE with ERROR_INVALID_HANDLE when the handle is no thread's. Only
// threads the layer started have a stop signal.
BOOL RaiseThreadStop(HANDLE hThread);
// True when the calling thread's stop signal is raised.
bool ThreadStopRaised();

// While it exists, the calling thread's blocking calls block even when its stop signal is
// raised. For a thread that must not go on before another thread has ended (an owner waiting
// for its worker before freeing what the worker uses), whatever its own owner wants of it.
class IgnoreStopSignal {
 public:
  IgnoreStopSignal();
  ~IgnoreStopSignal();
  IgnoreStopSignal(const IgnoreStopSignal&) = delete;
  IgnoreStopSignal& operator=(const IgnoreStopSignal&) = delete;
};
}  // namespace vemto_platform

// Time.
void Sleep(DWORD dwMilliseconds);
DWORD GetTickCount();
ULONGLONG GetTickCount64();
// A counter of fixed frequency 10 MHz (100 ns ticks) on the process's clock, so a test's
// ManualClock moves it too. Never fails for a non-null pointer; FALSE with
// ERROR_INVALID_PARAMETER for a null one.
BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
// The C run time's time() (seconds since 1970, UTC) is the layer's, defined over the process's
// clock (platform/clock.h) in place of the C library's: under a test's manual clock the
// calendar moves only as the test moves time. Declared by <ctime>.
//
// The C run time's rand() and srand() are the layer's too, with the Windows run time's
// generator: a linear congruence whose state is per thread, seeded 1 until srand, each value
// 0 to RAND_MAX (32767). Code that draws values by rand() % n sees the same sequences as there.
// Declared by <cstdlib>.
#include <cstdlib>
#undef RAND_MAX
#define RAND_MAX 0x7fff

// Multimedia timer periods.
typedef UINT MMRESULT;
#define TIMERR_NOERROR 0u
#define TIMERR_NOCANDO 97u

typedef struct timecaps_tag {
  UINT wPeriodMin;
  UINT wPeriodMax;
} TIMECAPS, *PTIMECAPS, *LPTIMECAPS;

MMRESULT timeGetDevCaps(LPTIMECAPS ptc, UINT cbtc);
MMRESULT timeBeginPeriod(UINT uPeriod);
MMRESULT timeEndPeriod(UINT uPeriod);

namespace vemto_platform {

// The timer capabilities timeGetDevCaps reports (1 and 1000000 ms unless changed, for tests).
void SetTimerDevCaps(UINT periodMin, UINT periodMax);
// How many timeBeginPeriod(period) calls are not yet ended.
int ActiveTimerPeriodCount(UINT period);

}  // namespace vemto_platform
