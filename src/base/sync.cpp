/*
 * Implements the handle-based synchronisation objects. The constructors create unnamed or named
 * kernel objects and throw UException through U_THROW when creation fails. The destructors release
 * once, then close the handle. The waits pass the platform result through, except in UMutex, which
 * narrows it to a fixed set plus kWaitFailed. acquireFailed is the throw that UAutoSync's mutex
 * constructor calls.
 */
#include "base/sync.h"

#include "base/exception.h"

UEvent::UEvent(bool manualReset, bool initialState)
    : m_handle(CreateEventW(nullptr, manualReset, initialState, nullptr)) {
  if (!m_handle) U_THROW(u"UEvent::UEvent", u"EXCEPTION - %s", u"CreateEvent() failed");
}

UEvent::~UEvent() { CloseHandle(m_handle); }

BOOL UEvent::set() { return SetEvent(m_handle); }

BOOL UEvent::reset() { return ResetEvent(m_handle); }

DWORD UEvent::wait(DWORD milliseconds) { return WaitForSingleObject(m_handle, milliseconds); }

UMutex::UMutex(bool initialOwner) : m_handle(CreateMutexW(nullptr, initialOwner, nullptr)) {
  if (!m_handle) U_THROW(u"UMutex::UMutex", u"EXCEPTION - %s", u"CreateMutex() failed");
}

UMutex::UMutex(LPSECURITY_ATTRIBUTES attributes, bool initialOwner, LPCWSTR name)
    : m_handle(CreateMutexW(attributes, initialOwner, name)) {
  if (!m_handle) U_THROW(u"UMutex::UMutex", u"EXCEPTION - %s", u"CreateMutex() failed");
}

UMutex::~UMutex() {
  if (m_handle) {
    ReleaseMutex(m_handle);
    CloseHandle(m_handle);
    m_handle = nullptr;
  }
}

// A mutex whose creation failed has no handle, so the wait is reported as failed without calling
// the platform.
DWORD UMutex::Acquire(HANDLE other, DWORD milliseconds) {
  if (!m_handle) return kWaitFailed;
  HANDLE handles[2] = {m_handle, other};
  // Waits for any one handle. When both are signalled, the lower index, the mutex, is reported.
  // With other null only one handle is waited on, so WAIT_OBJECT_0 + 1 cannot come back.
  DWORD result = WaitForMultipleObjects(other ? 2 : 1, handles, FALSE, milliseconds);
  switch (result) {
    case WAIT_OBJECT_0:
    case WAIT_OBJECT_0 + 1:
    // The mutex's previous owner ended without releasing it, so this thread now owns it.
    case WAIT_ABANDONED_0:
    case WAIT_TIMEOUT:
      return result;
    default:  // a failed wait, or the second handle an abandoned mutex
      return kWaitFailed;
  }
}

USemaphore::USemaphore(LONG initialCount, LONG maximumCount)
    : m_handle(CreateSemaphoreW(nullptr, initialCount, maximumCount, nullptr)) {
  if (!m_handle) U_THROW(u"USemaphore::USemaphore", u"EXCEPTION - %s", u"CreateSemaphore() failed");
}

USemaphore::~USemaphore() {
  if (m_handle) {
    ReleaseSemaphore(m_handle, 1, nullptr);
    CloseHandle(m_handle);
  }
}

DWORD USemaphore::Acquire(DWORD milliseconds) { return WaitForSingleObject(m_handle, milliseconds); }

BOOL USemaphore::Release() { return ReleaseSemaphore(m_handle, 1, nullptr); }

// Never returns, because U_THROW always raises, which matches the [[noreturn]] declaration.
void UAutoSync::acquireFailed() { U_THROW(u"UAutoSync::UAutoSync", u"EXCEPTION - %s", u"Acquire() failed"); }
