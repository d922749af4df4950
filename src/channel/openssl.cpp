/*
 * Keeps the crypto library's one-time set-up, its user count and its lock table behind the single
 * mutex from Access(). Each method takes it through lock() and gives it back with
 * ReleaseMutex(accessHandle()). init() loads the library and builds one CRITICAL_SECTION per
 * CRYPTO_num_locks() entry. Constructors and destructors count users, and the last destructor
 * frees the table, so a later init() builds a new one.
 */
#include "channel/openssl.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstring>
#include <exception>

#include "base/exception.h"
#include "base/message_format.h"
#include "base/sync.h"

LONG UOpenSSL::m_nUsers = 0;
CRITICAL_SECTION* UOpenSSL::m_pLocks = nullptr;
int UOpenSSL::m_nLocks = 0;

namespace {

// Atomic, so that a test can shorten the wait while other threads call lock(). It starts at 30,000
// ms.
std::atomic<DWORD> g_lockTimeoutMs{30000};

// Built on first use, which is inside the first UOpenSSL's construction, so it goes after the
// last UOpenSSL at exit.
UMutex& Access() {
  static UMutex access(false);
  return access;
}

// count is the number of entries already initialised, so a table that failed halfway deletes only
// those entries. The memory goes back through OPENSSL_free to match OPENSSL_malloc.
void FreeLockTable(CRITICAL_SECTION* locks, int count) {
  for (int i = 0; i < count; ++i) DeleteCriticalSection(&locks[i]);
  OPENSSL_free(locks);
}

}  // namespace

HANDLE UOpenSSL::accessHandle() { return Access().getHandle(); }

void UOpenSSL::setLockTimeout(DWORD milliseconds) { g_lockTimeoutMs = milliseconds; }

void UOpenSSL::lock() {
  HANDLE handle = accessHandle();
  // With no handle, the result counts as WAIT_FAILED, so lock() raises instead of waiting.
  const DWORD result =
      handle ? WaitForMultipleObjects(1, &handle, FALSE, g_lockTimeoutMs.load()) : static_cast<DWORD>(WAIT_FAILED);
  // WAIT_ABANDONED still means this thread owns the mutex, so it is accepted. A timeout raises
  // with its wait result, which is 258.
  if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED)
    U_THROW(u"UOpenSSL::lock", u"EXCEPTION - %s, %lu", u"m_clAccess.Acquire() failed",
            static_cast<unsigned long>(result));
}

UOpenSSL::UOpenSSL() {
  lock();
  ++m_nUsers;
  ReleaseMutex(accessHandle());
}

UOpenSSL::~UOpenSSL() {
  try {
    lock();
  } catch (const UException&) {
    return;  // logged where it was raised; the table stays rather than be freed unguarded
  }
  // The table is freed only when the count drops to zero and a table exists.
  if (--m_nUsers <= 0 && m_pLocks) {
    FreeLockTable(m_pLocks, m_nLocks);
    m_pLocks = nullptr;
    m_nLocks = 0;
  }
  ReleaseMutex(accessHandle());
}

void UOpenSSL::init() {
  lock();
  int code = 0;
  // Exceptions from the block stop at the catch boundary and leave code non-zero. The mutex is
  // therefore released before init() raises its plain "failed".
  UException saved;
  try {
    // Only the first call builds the table, so later calls change nothing until the last user
    // frees it.
    if (!m_pLocks) {
      if (!OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                                OPENSSL_INIT_ENGINE_ALL_BUILTIN,
                            nullptr))
        U_THROW(u"UOpenSSL::init", u"EXCEPTION - %s", u"OPENSSL_init_ssl() failed");
      if (ULogEnabled(U_LOG_INFO))
        ULogWrite(U_LOG_INFO, __FILE__, __LINE__, u"UOpenSSL::init",
                  formatMessage(u"OpenSSL version", OpenSSL_version(OPENSSL_VERSION)));
      const int count = CRYPTO_num_locks();
      auto* locks = static_cast<CRITICAL_SECTION*>(OPENSSL_malloc(sizeof(CRITICAL_SECTION) * static_cast<size_t>(count)));
      if (!locks) U_THROW(u"UOpenSSL::init", u"EXCEPTION - %s", u"OPENSSL_malloc() failed");
      memset(static_cast<void*>(locks), 0, sizeof(CRITICAL_SECTION) * static_cast<size_t>(count));
      for (int i = 0; i < count; ++i) {
        if (!InitializeCriticalSectionAndSpinCount(&locks[i], 1024)) {
          const DWORD error = GetLastError();
          FreeLockTable(locks, i);  // a later init tries again
          U_THROW(u"UOpenSSL::init", u"EXCEPTION - %s, %d, %lu", u"InitializeCriticalSectionAndSpinCount() failed", i,
                  static_cast<unsigned long>(error));
        }
      }
      // The table is published only after every entry is initialised, so initialized() never sees
      // a partly built one.
      m_pLocks = locks;
      m_nLocks = count;
    }
  }
  U_CATCH_BOUNDARY_RESULT(u"UOpenSSL::init", u"UOpenSSL::init() - EXCEPTION", saved, code)
  ReleaseMutex(accessHandle());
  if (code != 0) U_THROW(u"UOpenSSL::init", u"EXCEPTION - %s", u"failed");
}

LONG UOpenSSL::users() {
  lock();
  const LONG n = m_nUsers;
  ReleaseMutex(accessHandle());
  return n;
}

bool UOpenSSL::initialized() {
  lock();
  const bool done = m_pLocks != nullptr;
  ReleaseMutex(accessHandle());
  return done;
}
