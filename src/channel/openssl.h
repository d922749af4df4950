// The crypto library's process-wide set-up and the count of its users.
//
// The access mutex serialises the one-time initialisation and the user count across all channels
// and threads. The program keeps one UOpenSSL object for as long as it runs: it counts as a user,
// and when the last user goes, the lock table made by the initialisation is freed.
#pragma once

#include "platform/windows.h"

class UOpenSSL {
 public:
  // One more user (under the lock); raises a UException when the lock cannot be had.
  UOpenSSL();
  // One less user; the last one frees the lock table. A lock that cannot be had is logged.
  ~UOpenSSL();
  UOpenSSL(const UOpenSSL&) = delete;
  UOpenSSL& operator=(const UOpenSSL&) = delete;

  // Takes the access mutex; the caller releases it with ReleaseMutex(accessHandle()). A wait that
  // fails or times out raises "m_clAccess.Acquire() failed" with the wait's result.
  static void lock();
  static HANDLE accessHandle();
  // Initialises the library once; raises "failed" when that did not succeed.
  static void init();

  static LONG users();
  static bool initialized();
  // How long lock() waits: 30,000 ms unless a test shortens it.
  static void setLockTimeout(DWORD milliseconds);

 private:
  static LONG m_nUsers;
  static CRITICAL_SECTION* m_pLocks;  // the lock table; present once initialised
  static int m_nLocks;
};
