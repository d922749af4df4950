/*
 * Maps the Windows local, global and process heap allocators onto malloc, calloc and free,
 * accepting only the zero-fill flag and the single process heap handle, and provides secure wiping
 * and block size queries.
 */
#include "platform/memory.h"

#include <malloc.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/errors.h"

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  if (uFlags & ~LMEM_ZEROINIT) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Zero-byte requests get one byte, so success yields a distinct non-null block and null only
  // ever means failure.
  void* p = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, uBytes ? uBytes : 1) : std::malloc(uBytes ? uBytes : 1);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

HLOCAL LocalFree(HLOCAL hMem) {
  std::free(hMem);
  return nullptr;
}

// Global blocks are local blocks, so either free function releases either kind.
HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) { return LocalAlloc(uFlags, dwBytes); }

HGLOBAL GlobalFree(HGLOBAL hMem) { return LocalFree(hMem); }

PVOID SecureZeroMemory(PVOID ptr, SIZE_T cnt) {
  // OPENSSL_cleanse is used because a plain memset before freeing may be optimised away.
  if (ptr && cnt) OPENSSL_cleanse(ptr, cnt);
  return ptr;
}

namespace {
// A distinct address for the one heap's handle.
char g_processHeap;
}  // namespace

HANDLE GetProcessHeap() { return &g_processHeap; }

LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
  if (hHeap != &g_processHeap || (dwFlags & ~HEAP_ZERO_MEMORY)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* p = (dwFlags & HEAP_ZERO_MEMORY) ? std::calloc(1, dwBytes ? dwBytes : 1) : std::malloc(dwBytes ? dwBytes : 1);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

BOOL HeapFree(HANDLE hHeap, DWORD, LPVOID lpMem) {
  if (hHeap != &g_processHeap) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::free(lpMem);
  return TRUE;
}

size_t _msize(void* memblock) {
  if (!memblock) {
    errno = EINVAL;
    return static_cast<size_t>(-1);
  }
  return malloc_usable_size(memblock);
}
