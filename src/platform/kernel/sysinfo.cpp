/*
 * Implements Windows system-information calls on Linux: the current time as FILETIME and
 * SYSTEMTIME, the processor and memory layout from uname and sysconf, and the computer name in
 * NetBIOS and DNS forms from the kernel host name. The name calls share one path. HostNames splits
 * the host name, the chosen form is built, and CopyName applies the Windows size protocol,
 * reporting the needed length when the buffer is short.
 */
#include "platform/sysinfo.h"

#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>

#include "platform/errors.h"
#include "platform/utf.h"

// FILETIME counts 100-nanosecond ticks from 1601, and the added constant moves Unix seconds to
// that start. Nanoseconds are divided by 100 and the rest is dropped, so 1,234,567 ns adds 12,345
// ticks. The 64-bit count is then split into two DWORD halves.
void GetSystemTimeAsFileTime(LPFILETIME ft) {
  if (!ft) return;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  const uint64_t ticks =
      (static_cast<uint64_t>(ts.tv_sec) + 11644473600ULL) * 10000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 100;
  ft->dwLowDateTime = static_cast<DWORD>(ticks);
  ft->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

void GetSystemTime(LPSYSTEMTIME st) {
  if (!st) return;
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  FileTimeToSystemTime(&ft, st);
}

namespace {

void FillSystemInfo(LPSYSTEM_INFO si) {
  if (!si) return;
  // Zeroing first leaves any field not set below at 0, such as the processor type on aarch64 or on
  // an unrecognised machine.
  memset(si, 0, sizeof(*si));
  struct utsname u;
  // A failed uname yields an empty name, which falls through to the unknown architecture.
  std::string machine = uname(&u) == 0 ? u.machine : "";
  if (machine == "x86_64") {
    si->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
    si->dwProcessorType = PROCESSOR_AMD_X8664;
  } else if (machine == "aarch64") {
    si->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
  } else if (machine.size() == 4 && machine[0] == 'i' && machine.compare(2, 2, "86") == 0) {
    si->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
    si->dwProcessorType = PROCESSOR_INTEL_386;
  } else if (machine.compare(0, 3, "arm") == 0) {
    si->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM;
    si->dwProcessorType = PROCESSOR_ARM;
  } else {
    si->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
  }
  long page = sysconf(_SC_PAGESIZE);
  // Falls back to 4096 if sysconf reports no page size; the allocation granularity is set to the
  // same value.
  si->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096;
  si->dwAllocationGranularity = si->dwPageSize;
  si->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(static_cast<uintptr_t>(si->dwPageSize));
  si->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(static_cast<uintptr_t>(0x7ffffffeffffull));
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  si->dwNumberOfProcessors = cpus > 0 ? static_cast<DWORD>(cpus) : 1;
  // Shifting a 64-bit value by 64 is undefined, so 64 or more processors give all bits set; 6
  // processors give (1 << 6) - 1 = 0x3F.
  const unsigned bits = si->dwNumberOfProcessors >= 64 ? 64 : si->dwNumberOfProcessors;
  si->dwActiveProcessorMask = bits == 64 ? ~static_cast<DWORD_PTR>(0) : ((static_cast<DWORD_PTR>(1) << bits) - 1);
}

// The kernel's host name, split at its first dot.
void HostNames(std::string* host, std::string* domain) {
  char buf[256] = {};
  // One byte is held back so the name stays terminated even if gethostname truncates without a
  // terminator; on failure the name is empty, giving an empty host and domain.
  if (gethostname(buf, sizeof(buf) - 1) != 0) buf[0] = 0;
  std::string name = buf;
  // For "a.b.c" the host is "a" and the domain "b.c"; without a dot the domain is empty.
  size_t dot = name.find('.');
  *host = name.substr(0, dot);
  *domain = dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string NetBiosName(const std::string& host) {
  // The name is cut to MAX_COMPUTERNAME_LENGTH before each byte is upper-cased.
  std::string s = host.substr(0, MAX_COMPUTERNAME_LENGTH);
  for (auto& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// Copies name with its terminator when *nSize allows; else the size needed and tooSmall.
BOOL CopyName(const std::string& utf8, LPWSTR buffer, LPDWORD nSize, DWORD tooSmall) {
  const std::u16string name = vemto_platform::Utf8ToUtf16(utf8.c_str());
  const DWORD need = static_cast<DWORD>(name.size() + 1);
  // need counts the terminator, and a null buffer is answered like a short one so callers can ask
  // for the size first. For "HOST" need is 5: with *nSize 4 the call returns FALSE and sets *nSize
  // to 5; with *nSize 5 it copies the name and sets *nSize to 4, the length without the
  // terminator.
  if (!buffer || *nSize < need) {
    *nSize = need;
    SetLastError(tooSmall);
    return FALSE;
  }
  memcpy(buffer, name.c_str(), need * sizeof(WCHAR));
  *nSize = need - 1;
  return TRUE;
}

}  // namespace

// Both calls fill the same record from the host.
void GetSystemInfo(LPSYSTEM_INFO lpSystemInfo) { FillSystemInfo(lpSystemInfo); }

void GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo) { FillSystemInfo(lpSystemInfo); }

BOOL GetComputerNameW(LPWSTR lpBuffer, LPDWORD nSize) {
  // Only the size pointer is required, since the buffer may be null for a size query. The
  // short-buffer error here is ERROR_BUFFER_OVERFLOW, while the Ex form uses ERROR_MORE_DATA.
  if (!nSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string host, domain;
  HostNames(&host, &domain);
  return CopyName(NetBiosName(host), lpBuffer, nSize, ERROR_BUFFER_OVERFLOW);
}

BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT NameType, LPWSTR lpBuffer, LPDWORD nSize) {
  if (!nSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string host, domain;
  HostNames(&host, &domain);
  std::string name;
  // The physical and plain forms give the same names. The fully qualified form joins host and
  // domain with a dot, or is the host alone when there is no domain; any other format is rejected.
  switch (NameType) {
    case ComputerNameNetBIOS:
    case ComputerNamePhysicalNetBIOS:
      name = NetBiosName(host);
      break;
    case ComputerNameDnsHostname:
    case ComputerNamePhysicalDnsHostname:
      name = host;
      break;
    case ComputerNameDnsDomain:
    case ComputerNamePhysicalDnsDomain:
      name = domain;
      break;
    case ComputerNameDnsFullyQualified:
    case ComputerNamePhysicalDnsFullyQualified:
      name = domain.empty() ? host : host + "." + domain;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
  return CopyName(name, lpBuffer, nSize, ERROR_MORE_DATA);
}
