/*
 * LocalAlloc takes blocks from the C run-time's heap, zeroed through calloc when LMEM_ZEROINIT is
 * set, and LocalFree hands them back to free.
 */
#include "platform/memory.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "platform/errors.h"

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  if (uFlags & ~LMEM_ZEROINIT) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A request for 0 bytes takes 1, so success always returns a non-null pointer.
  void* p = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, uBytes ? uBytes : 1) : std::malloc(uBytes ? uBytes : 1);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

HLOCAL LocalFree(HLOCAL hMem) {
  std::free(hMem);
  return nullptr;
}

PVOID SecureZeroMemory(PVOID ptr, SIZE_T cnt) {
  if (ptr && cnt) OPENSSL_cleanse(ptr, cnt);
  return ptr;
}
