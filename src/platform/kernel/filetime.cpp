/*
 * Converts FILETIME values, counts of 100-nanosecond ticks since 1601 in UTC, into calendar fields
 * through gmtime_r, and shifts them to local time by the zone offset localtime_r reports for the
 * current moment. Null pointers give ERROR_INVALID_PARAMETER and FALSE.
 */
#include <time.h>

#include "platform/errors.h"
#include "platform/sysinfo.h"

namespace {

const int64_t kTicksPerSecond = 10000000;
const int64_t kSecondsFrom1601To1970 = 11644473600LL;

uint64_t Ticks(const FILETIME* ft) {
  return (static_cast<uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
}

}  // namespace

BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
  // Values with the top bit set are refused, which keeps the signed conversion below non-negative.
  if (!lpFileTime || !lpSystemTime || Ticks(lpFileTime) >= 0x8000000000000000ULL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const uint64_t ticks = Ticks(lpFileTime);
  // Whole seconds since 1601 minus the 1601 to 1970 gap give Unix seconds; for example
  // 116444736000000000 ticks become Unix second 0.
  const time_t seconds = static_cast<time_t>(static_cast<int64_t>(ticks / kTicksPerSecond) - kSecondsFrom1601To1970);
  struct tm tm;
  if (!gmtime_r(&seconds, &tm)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  lpSystemTime->wYear = static_cast<WORD>(tm.tm_year + 1900);
  lpSystemTime->wMonth = static_cast<WORD>(tm.tm_mon + 1);
  lpSystemTime->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  lpSystemTime->wDay = static_cast<WORD>(tm.tm_mday);
  lpSystemTime->wHour = static_cast<WORD>(tm.tm_hour);
  lpSystemTime->wMinute = static_cast<WORD>(tm.tm_min);
  lpSystemTime->wSecond = static_cast<WORD>(tm.tm_sec);
  // The leftover ticks within the second, divided by 10000, give milliseconds: 1234567 leftover
  // ticks give 123.
  lpSystemTime->wMilliseconds = static_cast<WORD>(ticks % kTicksPerSecond / 10000);
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime) {
  if (!lpFileTime || !lpLocalFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  time_t now = time(nullptr);
  struct tm local;
  long offset = localtime_r(&now, &local) ? local.tm_gmtoff : 0;
  const uint64_t ticks = Ticks(lpFileTime) + static_cast<uint64_t>(static_cast<int64_t>(offset) * kTicksPerSecond);
  lpLocalFileTime->dwLowDateTime = static_cast<DWORD>(ticks);
  lpLocalFileTime->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return TRUE;
}
