// The synchronisation objects over the platform's critical sections, events, mutexes and
// semaphores, and the scoped lock UAutoSync.
#pragma once

#include "base/cstring.h"
#include "platform/windows.h"

class UCriticalSection {
 public:
  UCriticalSection() { InitializeCriticalSection(&m_cs); }
  ~UCriticalSection() { DeleteCriticalSection(&m_cs); }
  UCriticalSection(const UCriticalSection&) = delete;
  UCriticalSection& operator=(const UCriticalSection&) = delete;

  void Lock() { EnterCriticalSection(&m_cs); }
  void Unlock() { LeaveCriticalSection(&m_cs); }
  CRITICAL_SECTION* getCriticalSection() { return &m_cs; }

 private:
  CRITICAL_SECTION m_cs;
};

class UEvent {
 public:
  // Unnamed, no security attributes; raises UException when the event cannot be made.
  UEvent(bool manualReset, bool initialState);
  ~UEvent();
  UEvent(const UEvent&) = delete;
  UEvent& operator=(const UEvent&) = delete;

  BOOL set();
  BOOL reset();
  // The platform wait result.
  DWORD wait(DWORD milliseconds);
  HANDLE getHandle() const { return m_handle; }

 private:
  HANDLE m_handle;
  CString m_name;
};

class UMutex {
 public:
  // Unnamed; raises UException when the mutex cannot be made.
  explicit UMutex(bool initialOwner);
  // Named: one object per name, serialising across processes.
  UMutex(LPSECURITY_ATTRIBUTES attributes, bool initialOwner, LPCWSTR name);
  // Releases the mutex (harmless when this thread does not own it) and closes it.
  virtual ~UMutex();
  UMutex(const UMutex&) = delete;
  UMutex& operator=(const UMutex&) = delete;

  // WAIT_OBJECT_0, WAIT_ABANDONED (acquired all the same), WAIT_TIMEOUT, or -1 for a failed
  // wait or no handle. Inline: the scoped lock's path.
  DWORD Acquire(DWORD milliseconds) {
    if (!m_handle) return kWaitFailed;
    const DWORD result = WaitForSingleObject(m_handle, milliseconds);
    return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED || result == WAIT_TIMEOUT ? result : kWaitFailed;
  }
  // Waits for the mutex or, when `other` is not null, for that handle: 0 (mutex acquired),
  // 1 (`other` signalled, the mutex not held), WAIT_ABANDONED, WAIT_TIMEOUT, or -1 for
  // anything else.
  DWORD Acquire(HANDLE other, DWORD milliseconds);
  void Release() {
    if (m_handle) ReleaseMutex(m_handle);
  }
  HANDLE getHandle() const { return m_handle; }

  static constexpr DWORD kWaitFailed = static_cast<DWORD>(-1);

 private:
  HANDLE m_handle;
};

class USemaphore {
 public:
  // Unnamed; raises UException when the semaphore cannot be made.
  USemaphore(LONG initialCount, LONG maximumCount);
  // Releases one count and closes the semaphore.
  virtual ~USemaphore();
  USemaphore(const USemaphore&) = delete;
  USemaphore& operator=(const USemaphore&) = delete;

  // The platform wait result.
  DWORD Acquire(DWORD milliseconds);
  // Releases one count; a release beyond the maximum changes nothing and gives FALSE.
  BOOL Release();
  HANDLE getHandle() const { return m_handle; }

 private:
  HANDLE m_handle;
  CString m_name;
};

// Holds a mutex or a critical section for its lifetime. The name is a label for the caller's
// reading only: nothing reads it, so it is not kept. Inline: the lock's cost is the wait's.
class UAutoSync {
 public:
  // Raises UException "Acquire() failed" when the mutex is not acquired within the time (an
  // abandoned mutex counts as acquired).
  UAutoSync(UMutex* mutex, DWORD milliseconds, LPCWSTR name = nullptr) : m_mutex(mutex), m_criticalSection(nullptr) {
    (void)name;
    const DWORD result = m_mutex ? m_mutex->Acquire(milliseconds) : UMutex::kWaitFailed;
    if (result == WAIT_TIMEOUT || result == UMutex::kWaitFailed) acquireFailed();
  }
  // Enters without a time limit; the milliseconds are ignored.
  UAutoSync(CRITICAL_SECTION* criticalSection, DWORD milliseconds, LPCWSTR name = nullptr)
      : m_mutex(nullptr), m_criticalSection(criticalSection) {
    (void)milliseconds;
    (void)name;
    EnterCriticalSection(m_criticalSection);
  }
  UAutoSync(UCriticalSection* criticalSection, DWORD milliseconds, LPCWSTR name = nullptr)
      : UAutoSync(criticalSection->getCriticalSection(), milliseconds, name) {}
  ~UAutoSync() {
    if (m_mutex)
      m_mutex->Release();
    else
      LeaveCriticalSection(m_criticalSection);
  }
  UAutoSync(const UAutoSync&) = delete;
  UAutoSync& operator=(const UAutoSync&) = delete;

 private:
  [[noreturn]] static void acquireFailed();

  UMutex* m_mutex;
  CRITICAL_SECTION* m_criticalSection;
};
